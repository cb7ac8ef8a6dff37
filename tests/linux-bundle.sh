#!/usr/bin/env bash
# The portable Linux download where the system has no Qt, as on a Steam Deck. scripts/build-linux
# makes it from the build; it is unpacked into a player's home in a root that holds nothing else
# but the libraries it leaves to the system (scripts/linux-system-libraries.sh), /dev and /proc.
# There, with Steam's LD_LIBRARY_PATH pointing at a stranger's Qt, it prints its version and TLS
# backend, shows its window on X (when Xvfb is here), and checks and installs a release served
# on 127.0.0.1 with its own 7zz, the root having no other. Without its lib/ folder it cannot
# start, and without its 7zz it installs nothing: it is the download's own files that do it.
#
#   tests/linux-bundle.sh BUILD-DIR          (as root: it uses chroot and mounts)
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" ${server_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "linux-bundle: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "linux-bundle: skipped, chroot needs root"; exit 77; }

VARN_BUILD_DIR=$build VARN_LINUX_BUILD_DIR=$work/dist "$root/scripts/build-linux" >/dev/null
tarball=$(echo "$work"/dist/VarnUpdater-*-linux-x86_64.tar.gz)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $tarball == */VarnUpdater-$version-linux-x86_64.tar.gz ]] || fail "no download of $version: $tarball"

jail=$work/root
home=/home/player
mkdir -p "$jail$home" "$jail/tmp" "$jail/dev" "$jail/proc"
tar -xzf "$tarball" -C "$jail$home"
bundle=$jail$home/VarnUpdater
[[ -z $(tar -tzf "$tarball" | grep -v '^VarnUpdater/') ]] || fail "the download holds more than VarnUpdater/"
for file in Notices.txt "7-Zip License.txt" share/applications/varn-updater.desktop \
            share/icons/hicolor/256x256/apps/varn-updater.png; do
  [[ -s $bundle/$file ]] || fail "the download lacks $file"
done
for component in qt6-base libsodium libzstd 7zip; do
  grep -q "^$component " "$bundle/Notices.txt" || fail "Notices.txt does not name $component"
done
! readelf -S "$bundle/VarnUpdater" | grep -q debug_info || fail "the program carries its debug information"

# What the download's files load from outside itself: the libraries left to the system and,
# loaded through those, theirs. Anything else is a library the download should carry.
source "$root/scripts/linux-system-libraries.sh"
resolved() { # ELF files...: "soname path" for each library they load, "soname not" when missing
  ldd "$@" 2>/dev/null | awk '$2 == "=>" { print $1, $3 } $1 ~ /^\// { print $1, $1 }' | sort -u
}
mapfile -t elf_files < <(find "$bundle/lib" "$bundle/plugins" -name '*.so*' -type f;
                         echo "$bundle/VarnUpdater"; echo "$bundle/7zz")
outside=$(resolved "${elf_files[@]}" | grep -v " $bundle/") || true
grep ' not$' <<<"$outside" && fail "libraries found nowhere (above)"
allowed=$(while read -r soname path; do
            if is_system_library "$soname" || is_system_library "${soname##*/}"; then
              echo "$soname $path"
              resolved "$path"
            fi
          done <<<"$outside" | sort -u)
strays=$(comm -23 <(echo "$outside") <(echo "$allowed"))
[[ -z $strays ]] || fail "the download takes these from the system: $strays"
while read -r _ path; do install -D -m 755 "$(realpath "$path")" "$jail$path"; done <<<"$outside"
[[ -z $(find "$jail" -path "$bundle" -prune -o -name 'libQt6*' -print) ]] || fail "Qt outside the download"

# Steam starts non-Steam games with its runtime's libraries on LD_LIBRARY_PATH; a library of the
# same name but another kind stands for them, and must not be loaded.
mkdir -p "$jail/steam-runtime"
cp "$bundle/lib/libz.so.1" "$jail/steam-runtime/libQt6Core.so.6"

# A release of Base 1.0, Patch 1.1 and Fix 1.1.1 on 127.0.0.1; the player has 1.0.
release=$work/release
for part in base:1.0 patch:1.1 fix:1.1.1; do
  mkdir -p "$release/${part%%:*}/varngame/bin"
  printf 'version=%s\r\n' "${part#*:}" >"$release/${part%%:*}/varngame/version.txt"
  head -c 4096 /dev/urandom >"$release/${part%%:*}/varngame/bin/client.so"
done
printf 'Patch 1.1.\nFix 1.1.1.\n' >"$release/changes.txt"
source "$root/scripts/loopback-server.sh"
port=$(free_port)
"$build/tools/varn-release" --base-url "http://127.0.0.1:$port/" --out "$work/www" \
  --base "$release/base" --patch "$release/patch" --fix "$release/fix" \
  --changelog "$release/changes.txt" --updater "$bundle/VarnUpdater" --updater-version "$version" \
  --quick >/dev/null
start_loopback_server "$work/www" "$port" "$work/server.log"
sourcemods=$home/.local/share/Steam/steamapps/sourcemods
mkdir -p "$jail$sourcemods"
cp -R "$release/base/varngame" "$jail$sourcemods/"
update_url=http://127.0.0.1:$port/updatevarn.cfg

# The download's program in the root, as the player; it takes the shell's place, so that its
# process is the one started.
root_program() { # arguments...
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount sh -c \
    'mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" && shift && exec "$@"' sh "$jail" \
    env -i HOME=$home XDG_RUNTIME_DIR=/tmp PATH=/usr/bin:/bin LD_LIBRARY_PATH=/steam-runtime \
    ${DISPLAY:+DISPLAY=$DISPLAY} "$(command -v chroot)" "$jail" "$home/VarnUpdater/VarnUpdater" "$@"
}
status=0
in_root() { # arguments...: the output in $work/out, the exit code in status
  status=0
  (root_program "$@") </dev/null >"$work/out" 2>&1 || status=$?
}
expect() { # exit-code description
  [[ $status -eq $1 ]] || fail "$2: exit code $status, not $1; output: $(cat "$work/out")"
}
says() { grep -qF -- "$1" "$work/out" || fail "$2 did not say \"$1\": $(cat "$work/out")"; }
installed_is() { [[ $(cat "$jail$sourcemods/varngame/version.txt") == "version=$1"$'\r' ]]; }

in_root --version
expect 0 "--version"
says "VarnUpdater $version" "--version"
says "TLS: openssl (OpenSSL 3" "--version"

# Without its libraries nothing starts: none of the root's is Qt.
mv "$bundle/lib" "$bundle/lib.away"
in_root --version
mv "$bundle/lib.away" "$bundle/lib"
[[ $status -ne 0 ]] || fail "the program started without the download's libraries"
says "error while loading shared libraries" "the program without its libraries"

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  # The root reaches the X server through its abstract socket, which a chroot does not hide.
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  (root_program --update-url "$update_url") </dev/null >"$work/out" 2>&1 &
  window_run=$!
  pids+=("$window_run")
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '^VarnUpdater v' 2>/dev/null | head -1) || true
    [[ -n $window ]] && break
    kill -0 "$window_run" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n ${window:-} ]] || fail "no window on X: $(cat "$work/out")"
  kill "$window_run"
  wait "$window_run" 2>/dev/null || true
  unset DISPLAY
fi

in_root --check --game-folder "$sourcemods" --update-url "$update_url"
expect 10 "--check with updates offered"
says "Installed version: 1.0" "--check"

# The root has no 7-Zip but the download's.
mv "$bundle/7zz" "$bundle/7zz.away"
in_root --install --game-folder "$sourcemods" --update-url "$update_url"
mv "$bundle/7zz.away" "$bundle/7zz"
expect 1 "--install without the download's 7zz"
says "7-Zip is not installed" "--install without the download's 7zz"
installed_is 1.0 || fail "the game changed without a 7-Zip"

in_root --install --game-folder "$sourcemods" --update-url "$update_url"
expect 0 "--install"
installed_is 1.1.1 || fail "--install ended at $(cat "$jail$sourcemods/varngame/version.txt")"
in_root --check --game-folder "$sourcemods" --update-url "$update_url"
expect 0 "--check once up to date"
echo "linux-bundle: without the system's Qt: version, window, check and install as expected"
