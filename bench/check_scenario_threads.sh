#!/usr/bin/env bash
# The scenario generator writes the same files for a seed whatever its
# thread count: two small scenarios (several strips, a partial last one),
# made with 1 and 3 threads, must match byte for byte.
# usage: bench/check_scenario_threads.sh path/to/make_scenario
set -euo pipefail
make_scenario="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for t in 1 3; do
  "$make_scenario" --out "$work/t$t" --rows 600 --cols 345 --seed 11 --threads "$t" 2> "$work/t$t.log"
done
status=0
count=0
for f in "$work"/t1/*; do
  name="$(basename "$f")"
  other="$work/t3/$name"
  if [ "$name" = orvane.args ]; then
    # The inputs are named by their paths, which differ by the directory.
    if ! diff <(sed "s|$work/t1|DIR|g" "$f") <(sed "s|$work/t3|DIR|g" "$other") > /dev/null; then
      echo "orvane.args differs between 1 and 3 threads" >&2
      status=1
    fi
  elif ! cmp -s "$f" "$other"; then
    echo "$name differs between 1 and 3 threads" >&2
    status=1
  fi
  count=$((count + 1))
done
[ "$(ls "$work/t3" | wc -l)" -eq "$count" ] || { echo "the two scenarios have different files" >&2; status=1; }
[ "$count" -ge 10 ] || { echo "only $count files written" >&2; status=1; }
exit "$status"
