# shellcheck shell=bash
# Sourced by scripts/build-linux and tests/linux-bundle.sh: the libraries the portable Linux
# download leaves to the player's system, as patterns of sonames. scripts/build-linux copies
# every other library the updater needs into the download; the test starts the download in a
# root that holds only these.

system_libraries=(
  # The C library: it must be the system's own, and sets the floor (glibc 2.36, Debian 12's).
  ld-linux-x86-64.so.2
  libc.so.6
  libm.so.6
  libmvec.so.1
  libdl.so.2
  libpthread.so.0
  librt.so.1
  libresolv.so.2
  libutil.so.1
  libanl.so.1

  # The compiler's runtime. The graphics drivers load it too (Mesa through LLVM), and an older copy
  # loaded first would break a newer driver; every system with glibc 2.36 has GCC 12's or newer.
  libstdc++.so.6
  libgcc_s.so.1

  # The graphics stack: libglvnd loads the system's own drivers (a Steam Deck has its own), and
  # the X and Wayland client libraries the drivers share with Qt must be the ones they were built
  # against. Qt's other xcb libraries (cursor, icccm, keysyms, xinput, xkb, ...) travel with the
  # download: a system without Qt often lacks them.
  libGL.so.1
  libGLX.so.0
  libEGL.so.1
  libOpenGL.so.0
  libGLdispatch.so.0
  libgbm.so.1
  libdrm.so.2
  libvulkan.so.1
  libX11.so.6
  libX11-xcb.so.1
  libXext.so.6
  libxcb.so.1
  libxcb-dri2.so.0
  libxcb-dri3.so.0
  libxcb-glx.so.0
  libxcb-present.so.0
  libxcb-randr.so.0
  libxcb-shm.so.0
  libxcb-sync.so.1
  libxcb-xfixes.so.0
  libwayland-client.so.0
  libwayland-cursor.so.0
  libwayland-egl.so.1

  # Fonts: fontconfig reads the system's font configuration and caches, written in the format of
  # the system's own version.
  libfontconfig.so.1
  libfreetype.so.6
)

is_system_library() { # soname
  local pattern
  for pattern in "${system_libraries[@]}"; do
    # shellcheck disable=SC2053 # the list holds patterns
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}
