#!/usr/bin/env bash
# Installs what building and testing needs, where a fresh Debian machine lacks it, in one
# apt-get run; as root or with sudo. Without arguments: the compiler, CMake and GoogleTest. More
# groups by name:
#   --package   building the Debian package (dpkg-dev, file)
#   --clang     the sanitizer, fuzz and ThreadSanitizer builds (clang and its runtimes)
#   --windows   the Windows builds, their signing and their tests under wine (mingw-w64, wine,
#               msitools, wixl, osslsigncode, openssl)
#   --all       all of them, and what CI's check of the package needs besides (adduser for its
#               postinst, lintian)
# The 32-bit wine of the i686 tests needs the i386 architecture: tools/wine-tests.sh adds it.
set -euo pipefail
want=(g++ cmake make libgtest-dev libgmock-dev python3)
windows=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64
         msitools wixl osslsigncode openssl)
for group in "$@"; do
  case "$group" in
    --package) want+=(dpkg-dev file) ;;
    --clang) want+=(clang libclang-rt-dev) ;;
    --windows) want+=("${windows[@]}") ;;
    --all) want+=(dpkg-dev file adduser lintian clang libclang-rt-dev "${windows[@]}") ;;
    *) echo "install-deps: unknown group $group (--package, --clang, --windows, --all)" >&2; exit 64 ;;
  esac
done
need=()
for pkg in "${want[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"
