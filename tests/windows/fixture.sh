# Sourced by the tests of the Windows release under Wine: a prefix of the test's own
# (prefix.sh), and the sample release served on loopback. With "https", nginx serves it over
# TLS with HTTP/2, as release hosts do, with the certificate of an authority made for the test
# ($work/tls/authority.pem) that nothing trusts yet; else Python's HTTP server serves it.
#
#   source fixture.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR [https]
# Sets, beside what prefix.sh sets: host_build, dist (the portable folder), port, base_url (where
# the release lies), update_url, home, sourcemods; the server logs each request to
# $work/server.log, its request line in quotes ("GET /patch-1.1.7z HTTP/2.0").
set -euo pipefail
host_build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" "$2"
dist=$windows_build/dist/VarnUpdater
[[ -f $dist/VarnUpdater.exe ]] || fail "no Windows release in $dist (scripts/build-windows makes it)"

source "$root/scripts/loopback-server.sh"
source "$root/tests/support/certificates.sh"

# nginx on loopback, as NginxServer runs it for the Linux tests: one process, everything it
# writes in $work/nginx. Returns once it answers over TLS.
start_https_server() { # folder port log
  local prefix=$work/nginx
  mkdir -p "$prefix/tmp"
  "$root/scripts/nginx-config" --log "$3" '"$request" $status' --listen "127.0.0.1:$2" --root "$1" \
    --tls "$work/tls/server.pem" "$work/tls/server.key" >"$prefix/nginx.conf"
  /usr/sbin/nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" </dev/null >/dev/null 2>&1 &
  server_pid=$!
  wait_for "nginx on port $2" curl -s --max-time 5 --cacert "$work/tls/authority.pem" -o /dev/null "https://127.0.0.1:$2/"
}

port=$(free_port)
if [[ ${3:-} == https ]]; then
  make_authority "$work/tls"
  issue_certificate "$work/tls" server server || fail "no certificate for the server"
  base_url=https://127.0.0.1:$port/
else
  base_url=http://127.0.0.1:$port/
fi
"$root/scripts/sample-release" "$host_build" "$work" "$base_url"
if [[ ${3:-} == https ]]; then
  start_https_server "$work/www" "$port" "$work/server.log"
else
  start_loopback_server "$work/www" "$port" "$work/server.log"
fi
: >"$work/server.log"

# The sample home's Steam, found by a Windows program through the registry.
home=$work/home
sourcemods=$home/.local/share/Steam/steamapps/sourcemods
rm -f "$sourcemods/varngame/bin/client.so"
: >"$sourcemods/varngame/bin/client.dll"
reg_add 'HKCU\Software\Valve\Steam' SteamPath "$(windows_path "$home/.local/share/Steam")"
update_url=${base_url}updatevarn.cfg

# Publishes a newer updater, 2.0.0.57: a copy of the real executable told apart by a byte after
# its end, which Windows ignores. Sets newer, its path on the server.
offer_newer_updater() { # executable
  newer=$work/www/VarnUpdater-2.0.0.57.exe
  cp "$1" "$newer"
  printf 'x' >>"$newer"
  sed -i -e "s|^VersionUpdater=.*|VersionUpdater=2.0.0.57|" \
    -e "s|^FileUpdater=.*|FileUpdater=${base_url}VarnUpdater-2.0.0.57.exe|" \
    -e "s|^SizeUpdater=.*|SizeUpdater=$(stat -c %s "$newer")|" \
    -e "s|^SHA256Updater=.*|SHA256Updater=$(sha256sum "$newer" | cut -d' ' -f1)|" "$work/www/updatevarn.cfg"
}

installed_is() { [[ $(cat "$sourcemods/varngame/version.txt") == "version=$1"$'\r' ]]; }
