# Sourced by the tests of the Windows release under Wine: a prefix of the test's own
# (prefix.sh), and the sample release served on loopback.
#
#   source fixture.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
# Sets, beside what prefix.sh sets: host_build, dist (the portable folder), port, home,
# sourcemods.
set -euo pipefail
host_build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" "$2"
dist=$windows_build/dist/VarnUpdater
[[ -f $dist/VarnUpdater.exe ]] || fail "no Windows release in $dist (scripts/build-windows makes it)"

source "$root/scripts/loopback-server.sh"
port=$(free_port)
"$root/scripts/sample-release" "$host_build" "$work" "$port"
start_loopback_server "$work/www" "$port" "$work/server.log"
: >"$work/server.log"

# The sample home's Steam, found by a Windows program through the registry.
home=$work/home
sourcemods=$home/.local/share/Steam/steamapps/sourcemods
rm -f "$sourcemods/varngame/bin/client.so"
: >"$sourcemods/varngame/bin/client.dll"
reg_add 'HKCU\Software\Valve\Steam' SteamPath "$(windows_path "$home/.local/share/Steam")"
update_url=http://127.0.0.1:$port/updatevarn.cfg

# Publishes a newer updater, 2.0.0.57: a copy of the real executable told apart by a byte after
# its end, which Windows ignores. Sets newer, its path on the server.
offer_newer_updater() { # executable
  newer=$work/www/VarnUpdater-2.0.0.57.exe
  cp "$1" "$newer"
  printf 'x' >>"$newer"
  sed -i -e "s|^VersionUpdater=.*|VersionUpdater=2.0.0.57|" \
    -e "s|^FileUpdater=.*|FileUpdater=http://127.0.0.1:$port/VarnUpdater-2.0.0.57.exe|" \
    -e "s|^SizeUpdater=.*|SizeUpdater=$(stat -c %s "$newer")|" \
    -e "s|^SHA256Updater=.*|SHA256Updater=$(sha256sum "$newer" | cut -d' ' -f1)|" "$work/www/updatevarn.cfg"
}

installed_is() { [[ $(cat "$sourcemods/varngame/version.txt") == "version=$1"$'\r' ]]; }
