#!/usr/bin/env bash
# The demo: installs what is missing for it (scripts/install-deps.sh demo),
# builds the programs alone into build-demo/, simulates 20 years of urban
# growth around Olinda, Brazil (five steps of five years, demo/), and draws
# the results as pictures.
#
# Usage: scripts/demo.sh [output directory, default out/demo]
# The output directory is the current mapset of the run: the maps
# (final.tif, step_1.tif .. step_5.tif), their colour files (.clr) and QGIS
# styles (.qml) and the pictures are written there; the pictures are also
# copied to docs/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out/demo}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

"$root/scripts/install-deps.sh" demo
build="$root/build-demo"
# The programs alone: the tests and benchmarks are the test command's.
"$root/scripts/build.sh" "$build" -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF

# A new run writes new maps: clear what an earlier demo left.
rm -f "$out"/final.{tif,clr,qml} "$out"/step_*.{tif,clr,qml} "$out"/demo_{final,steps}.png
rm -f "$out"/devpressure.{tif,clr,qml} "$out"/potential{,_report}.csv

# The output directory is the current mapset, demo/ the second mapset on the
# search path, where the input maps are found by name; the pressure map and
# the coefficients just made are found first, in the output directory.
demo="$root/demo"
echo "Making the development pressure and the coefficients with orvane-pressure and orvane-potential..."
"$root/scripts/make_demo_model.sh" "$build" "$out"
echo "Running orvane on the Olinda demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo" "$build/orvane" \
  developed=developed \
  subregions=subregions \
  predictors=slope,elevation \
  devpot_params=potential.csv \
  development_pressure=devpressure \
  development_pressure_approach=gravity n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 \
  demand="$demo/demand.csv" \
  patch_sizes="$demo/patch_sizes.csv" discount_factor=1 \
  num_neighbors=4 seed_search=probability compactness_mean=0.4 compactness_range=0.1 \
  random_seed=42 \
  output=final output_series=step)

# The pictures, with a legend each: the final map and the map after each
# step, drawn with matplotlib.
echo "Drawing the pictures..."
years=($(tail -n +2 "$demo/demand.csv" | cut -d, -f1 | grep -v '^$'))
steps=${#years[@]}
/usr/bin/python3 "$root/scripts/pictures.py" demo "$out" "$demo"

mkdir -p "$root/docs"
cp "$out/demo_final.png" "$root/docs/demo_final.png"
cp "$out/demo_steps.png" "$root/docs/demo_steps.png"

echo
echo "Demo outputs in $out:"
echo "  final development map:  $out/final.tif (colours: final.clr, QGIS style: final.qml)"
echo "  per-step maps:          $out/step_1.tif .. step_$steps.tif"
echo "  pictures:               $out/demo_final.png, $out/demo_steps.png (copied to docs/)"
echo "Metadata (history, time stamp): gdalinfo $out/final.tif"
