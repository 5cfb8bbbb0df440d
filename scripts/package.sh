#!/usr/bin/env bash
# Builds the Debian package orvane_<version>_<arch>.deb: a Release build of
# the programs alone (no tests, no benchmarks) in build-package/ (or the
# directory given), installed under /usr, its run-time dependencies worked
# out by dpkg-shlibdeps. A library no Debian package provides stops it.
# The path of the package is the last line printed.
#
# Usage: scripts/package.sh [build directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-package}"
"$root/scripts/install-deps.sh" package
# The manual pages carry the date of the last commit, not of the build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
  export SOURCE_DATE_EPOCH
fi
# Warnings are not errors here: GCC 12 at -O3 warns falsely about string
# copies (-Wrestrict); the test builds hold the code to no warnings.
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_WERROR=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/orvane_*.deb
(cd "$dir" && cpack -G DEB)
debs=("$dir"/orvane_*_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: cpack made no orvane_*.deb in $dir" >&2; exit 1; }
echo "${debs[0]}"
