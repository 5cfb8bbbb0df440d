#!/usr/bin/env bash
# The ensemble demo: 20 replicates of the Olinda scenario (seeds 42 to 61)
# through orvane-ensemble, aggregated into the probability of development,
# and a picture of the final probability map beside one replicate.
#
# Usage: scripts/ensemble_demo.sh [output directory, default out/ensemble_demo]
#                                 [further orvane-ensemble options]
# On a laptop the replicates run through GNU parallel; on a Slurm cluster
# give the engine and its options, e.g.
#   scripts/ensemble_demo.sh /shared/olinda engine=slurm partition=short time=0:10:00
# (the output directory, the repository's demo/ and build/ must be on a file
# system every node sees).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out/ensemble_demo}"
shift || true
mkdir -p "$out"
out="$(cd "$out" && pwd)"

"$root/scripts/install-deps.sh" imagemagick fonts-dejavu-core
"$root/scripts/build.sh" "$root/build"

# The scenario file: the demo's orvane options, one per line, without the
# seed and the output, which the ensemble sets for every replicate.
demo="$root/demo"
cat > "$out/olinda.scenario" <<EOF
# The Olinda demo scenario (see README, "The demo command line").
developed=developed
subregions=subregions
predictors=slope,elevation
devpot_params=$demo/potential.csv
development_pressure=devpressure
development_pressure_approach=gravity
n_dev_neighbourhood=10
gamma=1.5
scaling_factor=1
demand=$demo/demand.csv
patch_sizes=$demo/patch_sizes.csv
discount_factor=1
num_neighbors=4
seed_search=probability
compactness_mean=0.4
compactness_range=0.1
EOF

echo "Running 20 replicates of the Olinda demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo" "$root/build/orvane-ensemble" \
  runs=20 seed=42 output=olinda scenario="$out/olinda.scenario" --overwrite "$@")
[ -f "$out/olinda_prob.tif" ] || exit 0  # submitted without waiting (-n): aggregate later

# The picture: the final probability of development beside replicate 0's
# final map, each through its own colour file; excluded cells white. Cells
# developed before the run (mean step 0) are grey in both, so that the
# probability shows where new development goes.
font=DejaVu-Sans
years=($(tail -n +2 "$demo/demand.csv" | cut -d, -f1 | grep -v '^$'))
render() {  # map file, colour file, picture
  gdaldem color-relief -q -alpha -of PNG "$1" "$2" "$3"
  rm -f "$3.aux.xml"
}
printf '0 200 200 200 255\n0.001 0 0 0 0\nnv 0 0 0 0\n' > "$out/before.clr"
render "$out/olinda_mean_step.tif" "$out/before.clr" "$out/before.png"
render "$out/olinda_prob.tif" "$out/olinda_prob.clr" "$out/olinda_prob.png"
convert "$out/olinda_prob.png" "$out/before.png" -composite "$out/olinda_prob.png"
render "$out/olinda_runs/olinda_00.tif" "$out/olinda_runs/olinda_00.clr" "$out/olinda_00.png"
panel() {  # picture, title, panel picture
  convert -background white \( "$1" -filter point -resize 200% -background white -flatten \) \
    \( -font "$font" -pointsize 17 "label:$2" \) -gravity center -append -bordercolor white -border 8 "$3"
}
panel "$out/olinda_prob.png" "Probability of development by ${years[-1]}, 20 replicates" "$out/panel_prob.png"
panel "$out/olinda_00.png" "One replicate (seed 42): step of development" "$out/panel_one.png"
# The ramp of olinda_prob.clr: 0 light yellow, 0.5 orange, 1 dark red.
convert \( -size 22x150 gradient:'#fd8d3c-#ffffcc' -rotate 90 \) \
  \( -size 22x150 gradient:'#800026-#fd8d3c' -rotate 90 \) +append "$out/ramp.png"
convert -respect-parentheses -background white \
  \( "$out/panel_prob.png" "$out/panel_one.png" +append \) \
  \( \( -font "$font" -pointsize 14 "label:0  " \) \
     \( "$out/ramp.png" -bordercolor gray40 -border 1 \) \
     \( -font "$font" -pointsize 14 "label:  1   share of the replicates that develop the cell;   " \) \
     \( -size 18x18 xc:'#c8c8c8' -bordercolor gray40 -border 1 \) \
     \( -font "$font" -pointsize 14 "label:  developed before ${years[0]}" \) \
     -gravity center +append \) \
  -gravity center -append -bordercolor white -border 10 -depth 8 "$out/ensemble_demo.png"
rm -f "$out/ramp.png" "$out/panel_prob.png" "$out/panel_one.png" "$out/before.png" "$out/before.clr"
mkdir -p "$root/docs"
cp "$out/ensemble_demo.png" "$root/docs/ensemble_demo.png"

echo
echo "Ensemble outputs in $out:"
echo "  replicates:        $out/olinda_runs/olinda_00.tif .. olinda_19.tif (logs beside them)"
echo "  probability maps:  $out/olinda_prob.tif, olinda_prob_1.tif .. olinda_prob_5.tif"
echo "  mean step:         $out/olinda_mean_step.tif"
echo "  summary:           $out/olinda_summary.csv"
echo "  picture:           $out/ensemble_demo.png (copied to docs/)"
