#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# once in the normal build and once with address and undefined-behaviour
# sanitizers. Both builds treat compiler warnings as errors. Then every fuzz
# harness runs for ORVANE_FUZZ_SECONDS seconds (default 60; 0 skips them).
# With ORVANE_FORMAT_CHECK=1 it first checks that clang-format finds nothing
# to change (scripts/format.sh --check).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
if [ "${ORVANE_FORMAT_CHECK:-0}" = "1" ]; then
  "$root/scripts/format.sh" --check
fi
"$root/scripts/build.sh" "$root/build" -DORVANE_WERROR=ON
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)")
"$root/scripts/build.sh" "$root/build-sanitize" -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF -DORVANE_WERROR=ON
(cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
   ctest --output-on-failure -j"$(nproc)")
fuzz_seconds="${ORVANE_FUZZ_SECONDS:-60}"
if [ "$fuzz_seconds" != "0" ]; then
  "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
echo "All tests passed (normal and sanitizer builds, fuzz harnesses)."
