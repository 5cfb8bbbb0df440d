#!/usr/bin/env bash
# The demo's development model, made from its developed map with the
# companion programs rather than set by hand: the initial development
# pressure with exactly the run's kernel, and per-subregion coefficients
# fitted on where land is developed (presence against absence; one map
# gives no change to fit). A distance to developed land cannot take part: it
# is 0 exactly on the developed cells, so it would separate them completely.
#
# Usage: scripts/make_demo_model.sh <build directory> <output directory>
# Writes devpressure.tif (with .clr, .qml), potential.csv and
# potential_report.csv. scripts/demo.sh makes them in its output directory;
# with demo/ as the output this remakes the copies committed there, which
# the flood and ensemble demos read (a test checks they are the same).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
out="$2"
demo="$root/demo"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
mapsets="$out"
[ "$out" = "$demo" ] || mapsets="$out:$demo"

cd "$out"
VESKAR_MAPSETS="$mapsets" "$build/orvane-pressure" developed=developed \
  development_pressure_approach=gravity n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 \
  output=devpressure --overwrite --quiet
VESKAR_MAPSETS="$mapsets" "$build/orvane-potential" start=developed subregions=subregions \
  development_pressure=devpressure predictors=slope,elevation random_seed=42 \
  output=potential.csv report=potential_report.csv --overwrite --quiet
