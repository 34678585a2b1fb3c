#!/usr/bin/env bash
# Installs what building and testing needs, where a fresh Debian machine lacks it; with
# --package, also what building the Debian package needs. As root or with sudo.
set -euo pipefail
want=(g++ cmake make libgtest-dev libgmock-dev python3)
[ "${1:-}" = --package ] && want+=(dpkg-dev file)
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
