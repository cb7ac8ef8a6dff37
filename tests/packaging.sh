#!/usr/bin/env bash
# Installs the build into a throw-away prefix and builds the Debian package; checks what a user
# gets from each.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/usr" >/dev/null
for file in bin/VarnUpdater bin/varn-release share/applications/varn-updater.desktop \
            share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/varn-updater.png; do
  [[ -f $work/usr/$file ]] || { echo "not installed: $file"; exit 1; }
done
grep -qx 'Categories=Game;' "$work/usr/share/applications/varn-updater.desktop"
grep -qx 'Exec=VarnUpdater' "$work/usr/share/applications/varn-updater.desktop"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/varn-updater_*_amd64.deb)
[[ $(dpkg-deb -f "$deb" Version) == 2.0.0.56 ]]
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6'
dpkg-deb -f "$deb" Depends | grep -q '7zip | p7zip-full'
dpkg-deb -c "$deb" > "$work/contents"
grep -q './usr/bin/VarnUpdater$' "$work/contents"
echo "packaging: install and .deb as expected"
