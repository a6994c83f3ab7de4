#!/bin/sh
# Installs what building and testing tovix needs on Debian 12, when it is
# missing.  Runs apt-get as root, or through sudo for other users.
set -eu

packages="binutils binutils-dev cmake make g++"
if [ "${1:-}" = "--tests" ]; then
  packages="$packages libgtest-dev libbenchmark-dev clang libclang-rt-14-dev valgrind"
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "setup: need root (or sudo) to install:$missing" >&2
  exit 1
fi
echo "setup: installing$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
