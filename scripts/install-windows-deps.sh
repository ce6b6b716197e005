#!/usr/bin/env bash
# Installs what the Windows build and its Wine tests need, only what is missing: the i686 mingw-w64 cross
# compiler with POSIX threads, its zlib, Wine with its 32-bit part (through the i386 architecture, which
# is added first), and GoogleTest's sources (built with the cross compiler). Debian packages only.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix libz-mingw-w64-dev googletest wine wine32:i386)

. "$(dirname "$0")/apt-missing.sh"
missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0

# wine32 is an i386 package: the architecture comes first.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
apt_install "${missing[@]}"
