#!/usr/bin/env bash
# The coastal flood demo: the Olinda demo (demo/) with floods. Installs what
# is missing, builds, simulates 20 years of urban growth in five steps with
# bathtub floods of three return periods from the sea (demo/flood/), lets the
# households of flooded cells retreat, adapt or stay, and renders pictures.
#
# Usage: scripts/flood_demo.sh [output directory, default out/flood_demo]
# The output directory is the current mapset of the run: the maps (final.tif,
# step_1.tif .. step_5.tif, adaptation_1.tif .. adaptation_5.tif), the
# redistribution matrices (moves_1.csv .. moves_5.csv), the flood log
# (floods.log) and the pictures are written there; the pictures are also
# copied to docs/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out/flood_demo}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
py=/usr/bin/python3   # Debian's interpreter, which sees python3-gdal

"$root/scripts/install-deps.sh" demo
build="$root/build-demo"
"$root/scripts/build.sh" "$build" -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF

# A new run writes new maps and matrices: clear what an earlier run left.
rm -f "$out"/final.{tif,clr,qml} "$out"/step_*.{tif,clr,qml} "$out"/adaptation_*.tif \
  "$out"/moves_*.csv "$out"/floods.log "$out"/flood_*.png

# The output directory is the current mapset; demo/ and demo/flood/ follow on
# the search path, where the input maps are found by name.
demo="$root/demo"
flood="$demo/flood"
echo "Running orvane on the Olinda flood demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo:$flood" "$build/orvane" \
  developed=developed \
  subregions=subregions \
  predictors=slope,elevation \
  devpot_params="$demo/potential.csv" \
  development_pressure=devpressure \
  development_pressure_approach=gravity n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 \
  demand="$demo/demand.csv" \
  patch_sizes="$demo/patch_sizes.csv" discount_factor=1 \
  num_neighbors=4 seed_search=probability compactness_mean=0.4 compactness_range=0.1 \
  random_seed=42 \
  flood_maps_file="$flood/floods.csv" huc=huc adaptive_capacity=adaptive_capacity \
  depth_damage_functions="$flood/ddf.csv" \
  response_func=0.5,0.8,0.5,0.8 response_stddev=0.1 \
  redistribution_matrix="$flood/redistribution.csv" population_demand="$flood/population.csv" \
  flood_logfile=floods.log redistribution_output=moves output_adaptation=adaptation \
  output=final output_series=step)

# Pictures of the final map and of the cells affected in each step, each
# with its legend and the affected coast enlarged.
years=($(tail -n +2 "$demo/demand.csv" | cut -d, -f1 | grep -v '^$'))
steps=${#years[@]}
mapfile -t counts < <($py "$root/scripts/pictures.py" flood "$out" "$demo")
abandoned=0 adapted=0
for line in "${counts[@]}"; do
  read -r _ a b <<<"$line"
  abandoned=$((abandoned + a)) adapted=$((adapted + b))
done
floods=$(grep -c '^[0-9]' "$out/floods.log" || true)

mkdir -p "$root/docs"
cp "$out/flood_demo_final.png" "$root/docs/flood_demo_final.png"
cp "$out/flood_demo_steps.png" "$root/docs/flood_demo_steps.png"

echo
echo "Flood demo outputs in $out:"
echo "  final map:          $out/final.tif (undeveloped: no data; abandoned in step n: -n)"
echo "  per-step maps:      $out/step_1.tif .. step_$steps.tif, adaptation_1.tif .. adaptation_$steps.tif"
echo "  moved cells:        $out/moves_1.csv .. moves_$steps.csv"
echo "  flood log:          $out/floods.log ($floods floods: step from 0, HUC, event probability)"
echo "  pictures:           $out/flood_demo_final.png, $out/flood_demo_steps.png (copied to docs/)"
echo "$abandoned cells abandoned, $adapted adapted over $steps steps."
