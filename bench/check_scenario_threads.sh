#!/usr/bin/env bash
# The scenario generator writes the same files for a seed whatever its
# thread count: two small scenarios (several strips, a partial last one),
# made with 1 and 3 threads, must match byte for byte. And it writes the same
# cells and tables for a seed as it always has, so that benchmark scenarios
# stay comparable: the md5 of each map's band data and of each table are
# pinned (from the generator as it was before its strips were made and
# written in parallel). A run that fails leaves none of its files, and no
# scenario.txt that would make the directory look like a finished scenario.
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

pinned="b090c06f0987aa8b11224bb3619e02f2 developed.tif
be9ddfef158656c68d7ed92dbb9f9d09 subregions.tif
61e1e860cc51e1c0e7c901ed74033e68 devpressure.tif
5be323003f46fd84ea6872824ac66291 pred_slope.tif
ccf85727832b14f66e95673ea56ddffe pred_roads.tif
67e9a29e9407e2e9818554c5b9ff1a61 pred_soil.tif
48fa013b31832cbbaa2a8ddf641467f6 potential.csv
4d7fa70359b12402617b21c0b68ef68d demand.csv
48d0e115fb9837a7567ce927f364c1b9 patch_sizes.csv"
if ! command -v gdal_translate > /dev/null; then
  echo "gdal_translate not found (package gdal-bin): the pinned cells are not checked" >&2
else
  while read -r sum name; do
    file="$work/t1/$name"
    if [[ "$name" == *.tif ]]; then
      gdal_translate -q -of ENVI "$file" "$work/band.bin" > /dev/null
      file="$work/band.bin"
    fi
    got="$(md5sum < "$file" | cut -d' ' -f1)"
    [ "$got" = "$sum" ] || { echo "$name: md5 $got, pinned $sum" >&2; status=1; }
  done <<< "$pinned"
fi

# A directory where a map should go: the maps before it are written first.
mkdir -p "$work/failed/pred_soil.tif"
echo "rows=600" > "$work/failed/scenario.txt"
if "$make_scenario" --out "$work/failed" --rows 600 --cols 345 --seed 11 2> "$work/failed.log"; then
  echo "a run writing onto a directory succeeded" >&2
  status=1
fi
grep -q "pred_soil.tif" "$work/failed.log" || { echo "the failed run's message names no file:" >&2; cat "$work/failed.log" >&2; status=1; }
left="$(ls "$work/failed")"
[ "$left" = pred_soil.tif ] || { echo "a failed run left: $left" >&2; status=1; }
exit "$status"
