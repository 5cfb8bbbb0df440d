#!/usr/bin/env bash
# The ensemble demo: 20 replicates of the Olinda scenario (seeds 42 to 61)
# through orvane-ensemble, aggregated into the probability of development,
# and a picture of the final probability map beside one replicate.
#
# Usage: scripts/ensemble_demo.sh [output directory, default out/ensemble_demo]
#                                 [further orvane-ensemble options]
# runs= and seed= replace the demo's 20 replicates and first seed 42; every
# other option goes to orvane-ensemble as it is. On a laptop the replicates
# run through GNU parallel; on a Slurm cluster give the engine and its
# options, e.g.
#   scripts/ensemble_demo.sh /shared/olinda engine=slurm partition=short time=0:10:00 runs=100
# (the output directory, the repository's demo/ and build-demo/ must be on a file
# system every node sees).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out/ensemble_demo}"
shift || true
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# The demo's own runs= and seed= give way to the caller's: orvane-ensemble
# takes each option once.
runs=20
seed=42
passed=()
for arg in "$@"; do
  case "$arg" in
    runs=*) runs="${arg#runs=}" ;;
    seed=*) seed="${arg#seed=}" ;;
    *) passed+=("$arg") ;;
  esac
done

# GNU parallel runs the replicates on this machine.
"$root/scripts/install-deps.sh" demo parallel
build="$root/build-demo"
"$root/scripts/build.sh" "$build" -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF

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

echo "Running $runs replicates of the Olinda demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo" "$build/orvane-ensemble" \
  runs="$runs" seed="$seed" output=olinda scenario="$out/olinda.scenario" --overwrite ${passed[@]+"${passed[@]}"})
[ -f "$out/olinda_prob.tif" ] || exit 0  # submitted without waiting (-n): aggregate later

# The picture: the share of replicates that develop each cell beside
# replicate 0's final map, each with its legend; probability 0 has a colour
# of its own, apart from the ramp of the probabilities above it.
/usr/bin/python3 "$root/scripts/pictures.py" ensemble "$out" "$demo" "$runs"
mkdir -p "$root/docs"
cp "$out/ensemble_demo.png" "$root/docs/ensemble_demo.png"

echo
echo "Ensemble outputs in $out:"
echo "  replicates:        $out/olinda_runs/olinda_*.tif, $runs of them (logs beside them)"
echo "  probability maps:  $out/olinda_prob.tif, olinda_prob_1.tif .. olinda_prob_5.tif"
echo "  mean step:         $out/olinda_mean_step.tif"
echo "  summary:           $out/olinda_summary.csv"
echo "  picture:           $out/ensemble_demo.png (copied to docs/)"
