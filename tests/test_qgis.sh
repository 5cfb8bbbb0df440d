#!/usr/bin/env bash
# The QGIS Processing provider in a real, headless QGIS: on the Olinda demo,
# pressure, potential, the simulation, a 3-replicate ensemble and the
# validation run through qgis_process give the same maps and tables as the
# programs run on the command line; the graphical model chaining them runs;
# a bad option and a map on another grid end with the program's own message;
# a canceled run leaves nothing.
#
# Usage: tests/test_qgis.sh <build directory>   (exit 77: QGIS is missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"

# Debian's /usr/bin/qgis_process passes --noversioncheck, which qgis_process
# refuses: the binary is run itself.
qgis_process="$(command -v qgis_process.bin || true)"
[ -n "$qgis_process" ] || qgis_process=/usr/lib/qgis/qgis_process.bin
if [ ! -x "$qgis_process" ] || ! /usr/bin/python3 -c 'import qgis.core, osgeo.gdal' 2>/dev/null; then
  echo "SKIPPED: qgis_process.bin or PyQGIS not found: install qgis, python3-qgis and qgis-providers"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A private QGIS: its own profile with the plugin enabled, no display.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
export PATH="$build:$PATH" PYTHONDONTWRITEBYTECODE=1
unset VESKAR_MAPSETS VESKAR_OVERWRITE QGIS_PLUGINPATH
profile="$HOME/.local/share/QGIS/QGIS3/profiles/default"
mkdir -p "$XDG_RUNTIME_DIR" "$profile/QGIS" "$profile/python/plugins"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[PythonPlugins]\norvane_processing=true\n' >"$profile/QGIS/QGIS3.ini"
# The plugin as the plugin manager installs it: its zip unpacked in the profile.
zip="$("$root/scripts/package_qgis_plugin.sh" "$work/zip")"
/usr/bin/python3 -m zipfile -e "$zip" "$profile/python/plugins/"

# QGIS keeps statistics beside the layers it opens (.aux.xml): it reads a
# copy of the demo's inputs, not the source tree's.
demo="$work/demo"
mkdir -p "$demo"
cp "$root"/demo/*.tif "$root"/demo/*.csv "$demo/"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

qgis() {  # algorithm, arguments...; output in $work/qgis.log
  "$qgis_process" run "$@" >"$work/qgis.log" 2>&1
}

# Pixel data and georeferencing of two maps, compared cell by cell.
same_maps() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
from osgeo import gdal
a, b = (gdal.Open(p) for p in sys.argv[1:3])
assert a.GetGeoTransform() == b.GetGeoTransform(), "grids differ"
assert a.RasterCount == b.RasterCount
for i in range(1, a.RasterCount + 1):
    x, y = a.GetRasterBand(i), b.GetRasterBand(i)
    nx, ny = x.GetNoDataValue(), y.GetNoDataValue()
    assert x.DataType == y.DataType, "cell types differ"
    assert nx == ny or (nx != nx and ny != ny), "no-data values differ"  # NaN: no data
    assert x.ReadRaster() == y.ReadRaster(), "cells differ"
EOF
}

expect_same_map() {  # command-line map, QGIS map
  [ -f "$2" ] || { fail "QGIS wrote no $2"; return; }
  same_maps "$1" "$2" 2>"$work/compare.log" || fail "$2 differs from $1: $(tail -1 "$work/compare.log")"
}

expect_same_file() {
  [ -f "$2" ] || { fail "QGIS wrote no $2"; return; }
  cmp -s "$1" "$2" || fail "$2 differs from $1"
}

# --- On the command line ---------------------------------------------------
cli="$work/cli"
mkdir -p "$cli"
scenario=(developed="$demo/developed.tif" subregions="$demo/subregions.tif"
  predictors="$demo/slope.tif,$demo/elevation.tif" devpot_params="$cli/potential.csv"
  development_pressure="$cli/devpressure.tif" development_pressure_approach=gravity
  n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 demand="$demo/demand.csv"
  patch_sizes="$demo/patch_sizes.csv" discount_factor=1 num_neighbors=4 seed_search=probability
  compactness_mean=0.4 compactness_range=0.1)
(
  cd "$cli"
  export VESKAR_MAPSETS="$cli"
  orvane-pressure developed="$demo/developed.tif" development_pressure_approach=gravity \
    n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 output=devpressure --quiet
  orvane-potential start="$demo/developed.tif" subregions="$demo/subregions.tif" \
    development_pressure="$cli/devpressure.tif" predictors="$demo/slope.tif,$demo/elevation.tif" \
    random_seed=42 output="$cli/potential.csv" report="$cli/potential_report.csv" --quiet
  orvane "${scenario[@]}" random_seed=42 output=final output_series=step --quiet
  # The "observed" end for the validation: another seed's run, as 1/0.
  orvane "${scenario[@]}" random_seed=7 output=other --quiet
  printf '%s\n' "${scenario[@]}" >"$work/scenario.txt"
  orvane-ensemble runs=3 seed=42 output=ens scenario="$work/scenario.txt" jobs=2 --quiet
) >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; echo "FAILED: the command-line runs"; exit 1; }
/usr/bin/python3 - "$cli/other.tif" "$work/observed.tif" <<'EOF'
import sys
from osgeo import gdal
src = gdal.Open(sys.argv[1])
cells = src.GetRasterBand(1).ReadAsArray()
nodata = src.GetRasterBand(1).GetNoDataValue()
out = gdal.GetDriverByName("GTiff").Create(sys.argv[2], src.RasterXSize, src.RasterYSize, 1, gdal.GDT_Byte)
out.SetGeoTransform(src.GetGeoTransform())
out.SetProjection(src.GetProjection())
observed = (cells >= 0).astype("uint8")
observed[cells == nodata] = 255
out.GetRasterBand(1).SetNoDataValue(255)
out.GetRasterBand(1).WriteArray(observed)
EOF
validate=(start="$demo/developed.tif" reference="$work/observed.tif" factors=1,4,16)
(cd "$cli" && VESKAR_MAPSETS="$cli" orvane-validate "${validate[@]}" simulated="$cli/final.tif" \
  output="$cli/validation.csv" --quiet) >>"$work/cli.log" 2>&1 || { cat "$work/cli.log"; exit 1; }

# --- Through QGIS ------------------------------------------------------------
q="$work/q"
mkdir -p "$q"
"$qgis_process" list >"$work/list.log" 2>&1
for id in simulate ensemble calibrate validate pressure potential demand patches region; do
  grep -q "orvane:$id" "$work/list.log" || fail "qgis_process lists no orvane:$id"
done

qgis orvane:pressure --developed="$demo/developed.tif" --development_pressure_approach=gravity \
  --n_dev_neighbourhood=10 --gamma=1.5 --scaling_factor=1 --output="$q/devpressure.tif" ||
  fail "pressure: $(cat "$work/qgis.log")"
expect_same_map "$cli/devpressure.tif" "$q/devpressure.tif"
[ -f "$q/devpressure.qml" ] || fail "pressure: no style beside the map"

qgis orvane:potential --start="$demo/developed.tif" --subregions="$demo/subregions.tif" \
  --development_pressure="$q/devpressure.tif" --predictors="$demo/slope.tif" \
  --predictors="$demo/elevation.tif" --random_seed=42 --output="$q/potential.csv" \
  --report="$q/potential_report.csv" || fail "potential: $(cat "$work/qgis.log")"
expect_same_file "$cli/potential.csv" "$q/potential.csv"
expect_same_file "$cli/potential_report.csv" "$q/potential_report.csv"

simulate=(--developed="$demo/developed.tif" --subregions="$demo/subregions.tif"
  --predictors="$demo/slope.tif" --predictors="$demo/elevation.tif"
  --devpot_params="$q/potential.csv" --development_pressure="$q/devpressure.tif"
  --development_pressure_approach=gravity --n_dev_neighbourhood=10 --gamma=1.5 --scaling_factor=1
  --demand="$demo/demand.csv" --patch_sizes="$demo/patch_sizes.csv" --discount_factor=1
  --num_neighbors=4 --seed_search=probability --compactness_mean=0.4 --compactness_range=0.1)
qgis orvane:simulate "${simulate[@]}" --random_seed=42 --output="$q/final.tif" \
  --output_series="$q/step" || fail "simulate: $(cat "$work/qgis.log")"
expect_same_map "$cli/final.tif" "$q/final.tif"
for s in 1 2 3 4 5; do expect_same_map "$cli/step_$s.tif" "$q/step/step_$s.tif"; done

qgis orvane:ensemble --runs=3 --seed=42 --output=ens --scenario="$work/scenario.txt" --jobs=2 \
  --MAPSET="$q/ensemble" || fail "ensemble: $(cat "$work/qgis.log")"
maps=0
for map in "$cli"/ens_*.tif; do
  expect_same_map "$map" "$q/ensemble/$(basename "$map")"
  maps=$((maps + 1))
done
[ "$maps" -ge 3 ] || fail "ensemble: the command line made only $maps maps"
expect_same_file "$cli/ens_summary.csv" "$q/ensemble/ens_summary.csv"

qgis orvane:validate --start="$demo/developed.tif" --reference="$work/observed.tif" \
  --simulated="$q/final.tif" --factors=1,4,16 --output="$q/validation.csv" ||
  fail "validate: $(cat "$work/qgis.log")"
# The tables name the simulated map by its path; the figures must agree.
sed "s|$cli/final.tif|MAP|g" "$cli/validation.csv" >"$work/cli_validation.csv"
sed "s|$q/final.tif|MAP|g" "$q/validation.csv" >"$work/q_validation.csv" 2>/dev/null || true
expect_same_file "$work/cli_validation.csv" "$work/q_validation.csv"

# The graphical model: pressure -> potential -> simulate -> validate.
qgis "$root/qgis/orvane_chain.model3" --developed="$demo/developed.tif" \
  --subregions="$demo/subregions.tif" --predictors="$demo/slope.tif" \
  --predictors="$demo/elevation.tif" --demand="$demo/demand.csv" \
  --patch_sizes="$demo/patch_sizes.csv" --reference="$work/observed.tif" \
  --simulate:final="$q/model_final.tif" --validate:validation="$q/model_validation.csv" ||
  fail "model: $(cat "$work/qgis.log")"
expect_same_map "$cli/final.tif" "$q/model_final.tif"
sed "s|$q/model_final.tif|MAP|g" "$q/model_validation.csv" >"$work/model_validation.csv" 2>/dev/null || true
expect_same_file "$work/cli_validation.csv" "$work/model_validation.csv"

# --- Refusals: the program's own message -------------------------------------
message() {  # the ERROR line of a command-line run
  (cd "$cli" && VESKAR_MAPSETS="$cli" "$@" 2>&1 >/dev/null | grep '^ERROR:' | head -1) || true
}
expected="$(message orvane "${scenario[@]}" random_seed=42 -s output=bad)"
[ -n "$expected" ] || fail "orvane accepts random_seed= with -s"
if qgis orvane:simulate "${simulate[@]}" --random_seed=42 --flag_s=true --output="$q/bad.tif"; then
  fail "simulate with random_seed and -s succeeded in QGIS"
fi
grep -qF -- "$expected" "$work/qgis.log" || fail "bad option: QGIS did not show <$expected>: $(cat "$work/qgis.log")"
[ ! -e "$q/bad.tif" ] || fail "bad option: a map was written"

# A subregion map on another grid (a window of the demo's).
gdal_translate -q -srcwin 10 10 100 100 "$demo/subregions.tif" "$work/window.tif"
expected="$(message orvane-potential start="$demo/developed.tif" subregions="$work/window.tif" \
  development_pressure="$cli/devpressure.tif" predictors="$demo/slope.tif" random_seed=42 \
  output="$cli/never.csv")"
[ -n "$expected" ] || fail "orvane-potential accepts a map on another grid"
if qgis orvane:potential --start="$demo/developed.tif" --subregions="$work/window.tif" \
  --development_pressure="$q/devpressure.tif" --predictors="$demo/slope.tif" --random_seed=42 \
  --output="$q/never.csv"; then
  fail "potential with a map on another grid succeeded in QGIS"
fi
grep -qF -- "${expected//$cli\/devpressure.tif/$q/devpressure.tif}" "$work/qgis.log" ||
  fail "another grid: QGIS did not show <$expected>: $(cat "$work/qgis.log")"
[ ! -e "$q/never.csv" ] || fail "another grid: a table was written"

# --- Cancel: PyQGIS drives the algorithm and cancels at the first progress ---
/usr/bin/python3 "$root/tests/qgis_cancel.py" "$root/qgis" "$q/canceled" "${simulate[@]}" \
  >"$work/cancel.log" 2>&1 || fail "cancel: $(cat "$work/cancel.log")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "QGIS provider: all checks passed"
