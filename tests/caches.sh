#!/usr/bin/env bash
# Players behind a shared cache, as on release day: a school's caching proxy (Squid, the
# players' http_proxy pointing at it) or a CDN's edge (nginx proxy_cache in front of the team's
# nginx). The team's host here is careless: it lets caches keep every file for an hour, the
# manifest included, so only what the updater asks keeps a release from going stale.
#
#   - a second pair of players (an update from 1.0, a fresh installation) is served from the
#     cache: the team's host serves each file named by its content once in all;
#   - a new release is seen at once behind the cache, though the cache still holds the old
#     manifest and serves it to anyone who does not ask for a fresh one;
#   - the cache holding damaged copies of the new release's files (same size, same time, same
#     ETag as the good ones, as a cache's damaged disk would leave them) costs retries past the
#     cache, never an update: every player ends with the new release, whole.
#
#   tests/caches.sh BUILD-DIR squid|edge
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
chmod 755 "$work" # Squid's own user reads its configuration and writes its cache in here
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n ${VARN_KEEP_CACHES_TEST:-} ]]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() { echo "caches ($kind): $*" >&2; exit 1; }
source "$root/scripts/loopback-server.sh"
wait_for_port() { # port what
  for _ in $(seq 300); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)" "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  fail "$2 did not come up on port $1: $(cat "$work"/*/error.log "$work"/squid/cache.log 2>/dev/null | tail -20)"
}

# nginx in FOLDER (www/ served, access.log of the paths asked), with SERVER-BLOCK's lines.
start_nginx() { # folder port http-lines server-lines
  mkdir -p "$1/www" "$1/tmp"
  "$root/scripts/nginx-config" --connections 256 \
    --log access.log '$request_method $uri $status $upstream_cache_status' \
    --http 'keepalive_requests 10000;' --http "$3" --listen "127.0.0.1:$2" --server "$4" >"$1/nginx.conf"
  nginx -p "$1" -c nginx.conf -e error.log &
  pids+=($!)
  wait_for_port "$2" "nginx in $1"
}

# The team's host: every file may be kept for an hour by any cache.
origin=$work/origin
origin_port=$(free_port)
start_nginx "$origin" "$origin_port" "" 'add_header Cache-Control "public, max-age=3600";'

proxy_env=()
case $kind in
squid)
  command -v squid >/dev/null || fail "Squid is not installed (scripts/bootstrap installs it)"
  # Set up as a school's: memory and disk cache, large files kept, a player's range request
  # fetching the whole file once for everyone, what clients ask of freshness honoured. It knows
  # the team's host by a name the players cannot resolve, so their requests reach it only
  # through the proxy (Qt never sends loopback addresses through one).
  squid_dir=$work/squid
  squid_port=$(free_port)
  mkdir -p "$squid_dir/cache"
  echo "127.0.0.1 updates.varn.test" > "$squid_dir/hosts"
  cat > "$squid_dir/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
pid_filename $squid_dir/squid.pid
cache_log $squid_dir/cache.log
access_log stdio:$squid_dir/access.log squid
cache_store_log none
coredump_dir $squid_dir
netdb_filename none
pinger_enable off
visible_hostname varn-test-cache
hosts_file $squid_dir/hosts
dns_nameservers 127.0.0.1
acl players src 127.0.0.1/32
acl team_port port $origin_port
http_access allow players team_port
http_access deny all
cache_mem 64 MB
maximum_object_size_in_memory 8 MB
cache_dir ufs $squid_dir/cache 256 16 256
maximum_object_size 512 MB
range_offset_limit -1
quick_abort_min -1 KB
collapsed_forwarding on
refresh_pattern . 0 20% 4320
shutdown_lifetime 0 seconds
EOF
  # Started as root, Squid runs as its own user.
  if [[ $(id -u) -eq 0 ]]; then chown -R proxy:proxy "$squid_dir"; fi
  squid -N -z -f "$squid_dir/squid.conf" >/dev/null 2>&1 || fail "squid -z: $(tail -5 "$squid_dir/cache.log")"
  squid -N -f "$squid_dir/squid.conf" &
  pids+=($!)
  wait_for_port "$squid_port" "Squid"
  base_url=http://updates.varn.test:$origin_port/varn/
  proxy_env=(http_proxy=http://127.0.0.1:$squid_port/ no_proxy= HTTP_PROXY= NO_PROXY=)
  fetch_through_cache() { curl -sf -x "http://127.0.0.1:$squid_port" "$base_url$1"; }
  cache_hits() { grep -c -E "TCP_(MEM_)?HIT/" "$squid_dir/access.log" || true; }
  ;;
edge)
  # A CDN's edge: every file kept (the team's headers say for how long), one request to the
  # team's host for a file many players ask at once, and a client's "no-cache" honoured.
  edge=$work/edge
  edge_port=$(free_port)
  start_nginx "$edge" "$edge_port" \
    "proxy_cache_path $edge/cache keys_zone=edge:10m max_size=1g inactive=1d;
    map \$http_cache_control \$client_no_cache { ~*no-cache 1; default \"\"; }
    map \$http_pragma \$client_pragma_no_cache { ~*no-cache 1; default \"\"; }" \
    "location / {
            proxy_pass http://127.0.0.1:$origin_port;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_cache edge;
            proxy_cache_key \$uri;
            proxy_cache_lock on;
            proxy_cache_lock_timeout 60s;
            proxy_cache_bypass \$client_no_cache \$client_pragma_no_cache;
        }"
  base_url=http://127.0.0.1:$edge_port/varn/
  fetch_through_cache() { curl -sf "$base_url$1"; }
  cache_hits() { grep -c ' HIT$' "$edge/access.log" || true; }
  ;;
*) fail "unknown cache kind: $kind" ;;
esac
www=$origin/www/varn

# The mod: 1.0, its Patch 1.1 and Fix 1.1.1 (the tree of release A), then release B's Fix 1.2.
python3 - "$work/mod" <<'EOF'
import os, random, sys
out = sys.argv[1]
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
rng = random.Random("caches")
noise = lambda n: rng.randbytes(n)
files = {"varngame/maps/harbour.bsp": noise(900_000), "varngame/maps/quarry.bsp": noise(600_000),
         "varngame/scripts/weapons.txt": b"pistol 12\n" * 40, "varngame/gameinfo.txt": b"game varn\n"}
def release(folder, version, changed):
    for path, data in changed.items():
        write(f"{out}/{folder}/{path}", data)
    write(f"{out}/{folder}/varngame/version.txt", f"version={version}\r\n".encode())
release("base", "1.0", files)
patch = {"varngame/maps/quarry.bsp": files["varngame/maps/quarry.bsp"][:300_000] + noise(50_000)
         + files["varngame/maps/quarry.bsp"][300_000:]}
release("patch", "1.1", patch)
fix = {"varngame/maps/lighthouse.bsp": noise(700_000)}
release("fix", "1.1.1", fix)
release("treeA", "1.1.1", {**files, **patch, **fix})
fix12 = {"varngame/maps/harbour.bsp": files["varngame/maps/harbour.bsp"][:500_000] + noise(120_000)}
release("fixB", "1.2", {**fix, **fix12})
release("treeB", "1.2", {**files, **patch, **fix, **fix12})
EOF
version=$(QT_QPA_PLATFORM=offscreen "$build/app/VarnUpdater" --version 2>/dev/null | head -n1 | cut -d' ' -f2)
publish() { # fix-folder tree-folder
  "$build/tools/varn-release" --base-url "$base_url" --out "$www" --store "$www/store" \
    --base "$work/mod/base" --patch "$work/mod/patch" --fix "$1" --tree "$2" \
    --updater "$build/app/VarnUpdater" --updater-version "$version" --quick >/dev/null
}
publish "$work/mod/fix" "$work/mod/treeA"

# A player: a home of their own and a sourcemods folder, with 1.0 or nothing installed.
new_player() { # name with-1.0
  mkdir -p "$work/players/$1/home" "$work/players/$1/sourcemods"
  [[ $2 == yes ]] && cp -R "$work/mod/base/varngame" "$work/players/$1/sourcemods/"
  return 0
}
install() { # name
  local player=$work/players/$1
  if ! env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${proxy_env[@]}" HOME="$player/home" \
      XDG_DATA_HOME="$player/home/.local/share" "$build/app/VarnUpdater" --install \
      --game-folder "$player/sourcemods" --update-url "${base_url}updatevarn.cfg" \
      >"$player/install.log" 2>&1; then
    fail "$1's install failed: $(tail -5 "$player/install.log")"
  fi
}
holds() { # name tree
  diff -r "$work/mod/$2/varngame" "$work/players/$1/sourcemods/varngame" >/dev/null \
    || fail "$1 does not hold $2: $(diff -rq "$work/mod/$2/varngame" "$work/players/$1/sourcemods/varngame" | head -5)"
}
# The GETs the team's host served of files named by their content or checked by their hash:
# everything but the manifest and its signature.
fixed_gets() { awk '$1 == "GET" && $2 !~ /updatevarn\.cfg/ {print $2}' "$origin/access.log"; }

new_player first yes
new_player first-fresh no
install first
install first-fresh
before=$(fixed_gets | wc -l)
hits_before=$(cache_hits)
new_player second yes
new_player second-fresh no
install second
install second-fresh
for player in first first-fresh second second-fresh; do holds "$player" treeA; done
[[ $before -gt 0 ]] || fail "the first players fetched nothing from the team's host"
[[ $(fixed_gets | wc -l) -eq $before ]] \
  || fail "the second players were not served from the cache: $(fixed_gets | tail -n +$((before + 1)) | head -5)"
[[ $(cache_hits) -gt $hits_before ]] || fail "the cache answered none of the second players' requests"
twice=$(fixed_gets | sort | uniq -d)
[[ -z $twice ]] || fail "the team's host served these more than once: $twice"

# Release B. The cache still holds A's manifest, and hands it to whoever does not ask afresh.
published() { find "$www" -type f ! -name 'updatevarn.cfg*' | sort; }
published > "$work/files-a"
publish "$work/mod/fixB" "$work/mod/treeB"
fetch_through_cache updatevarn.cfg | grep -q '^VersionFix=1.1.1' \
  || fail "the cache does not hold the old manifest: the test would prove nothing"
# Its new files (store and packages), damaged in the cache: each served once damaged (same size, time and ETag) and
# kept there, then made good on the team's host.
published | comm -13 "$work/files-a" - > "$work/files-b"
grep -q /store/ "$work/files-b" || fail "release B added nothing to the store"
while read -r file; do
  cp -p "$file" "$file.good"
  python3 -c '
import sys
with open(sys.argv[1], "r+b") as f:
    data = bytearray(f.read()); data[len(data) // 2] ^= 0x55; f.seek(0); f.write(data)' "$file"
  touch -r "$file.good" "$file"
  fetch_through_cache "${file#"$www/"}" >/dev/null || fail "the cache did not serve ${file#"$www/"}"
  mv "$file.good" "$file"
done < "$work/files-b"
primed=$(fixed_gets | wc -l)

for player in first first-fresh second second-fresh; do
  install "$player"
  holds "$player" treeB
done
# Every damaged copy was fetched again at most once past the cache, and at least one was.
retried=$(fixed_gets | tail -n +$((primed + 1)) | sort)
[[ -n $retried ]] || fail "no damaged copy was met: the test would prove nothing"
[[ -z $(uniq -d <<<"$retried") ]] || fail "fetched past the cache more than once: $(uniq -d <<<"$retried")"
while read -r path; do
  grep -qx "$www${path#/varn}" "$work/files-b" || fail "a file of release A was fetched again: $path"
done <<<"$retried"
# The store met them and went past the cache itself: no update fell back to a package.
! grep -q '\.7z$' <<<"$retried" || fail "a package was fetched: $(grep '\.7z$' <<<"$retried")"
echo "caches ($kind): $before files from the team's host for the first players, none for the second;" \
  "release B seen at once; $(wc -l <<<"$retried") damaged copies fetched again past the cache"
