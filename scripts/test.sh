#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# once in the normal build and once with address and undefined-behaviour
# sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)")
"$root/scripts/build.sh" "$root/build-sanitize" -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF
(cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)")
echo "All tests passed (normal and sanitizer builds)."
