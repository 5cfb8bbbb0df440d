#!/usr/bin/env bash
# Rebuilds the demo inputs in demo/ from public data: the Landsat 7 ETM+
# scene and the elevation model of Olinda, Brazil, shipped in Debian's
# package r-cran-stars. The package is only downloaded and unpacked in a
# temporary directory, never installed. The results are committed, so the
# demo itself does not need this script.
#
# Usage: scripts/make_demo_data.sh [output directory, default demo/]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/demo}"
py=/usr/bin/python3   # Debian's interpreter, which sees python3-gdal

packages=(gdal-bin python3 python3-gdal python3-numpy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# apt's unprivileged download user must be able to write where it downloads.
mkdir "$tmp/deb"
chmod 755 "$tmp"
chmod 777 "$tmp/deb"
if ! (cd "$tmp/deb" && apt-get download r-cran-stars >/dev/null 2>&1); then
  $sudo apt-get update   # a fresh machine may not know the package yet
  (cd "$tmp/deb" && apt-get download r-cran-stars >/dev/null)
fi
dpkg -x "$tmp"/deb/r-cran-stars_*.deb "$tmp/pkg"
tif="$tmp/pkg/usr/lib/R/site-library/stars/tif"
landsat="$tif/L7_ETMs.tif"
dem="$tif/olinda_dem_utm25s.tif"
[ -f "$landsat" ] && [ -f "$dem" ] || { echo "r-cran-stars does not hold the expected files" >&2; exit 1; }
cp "$tmp/pkg/usr/share/doc/r-cran-stars/copyright" "$tmp/copyright"

# Every input on the Landsat grid (349 x 352 cells of 28.5 m, SIRGAS 2000 /
# UTM zone 25S, EPSG:31985). The elevation model (90 m) is the same zone.
read -r -a grid <<<"$($py "$root/scripts/demo_inputs.py" grid "$landsat")"
gdalwarp -q -overwrite -s_srs EPSG:31985 -t_srs EPSG:31985 "${grid[@]}" -r bilinear \
  -ot Float32 -dstnodata -9999 "$dem" "$tmp/elevation.tif"
gdaldem slope -q -compute_edges "$tmp/elevation.tif" "$tmp/slope.tif"

$py "$root/scripts/demo_inputs.py" classify "$landsat" "$tmp/classes.tif"
# Distance to developed land in metres (class 1); water cells get a distance
# too and are masked later.
gdal_proximity.py -q "$tmp/classes.tif" "$tmp/distance.tif" -values 1 -distunits GEO \
  -ot Float32 >/dev/null

mkdir -p "$out"
$py "$root/scripts/demo_inputs.py" finish --classes "$tmp/classes.tif" \
  --elevation "$tmp/elevation.tif" --slope "$tmp/slope.tif" --distance "$tmp/distance.tif" \
  --out "$out"
# The development model: pressure and coefficients made by the companion
# programs from the maps above.
"$root/scripts/build.sh" "$root/build"
"$root/scripts/make_demo_model.sh" "$root/build" "$out"
echo "Demo inputs written to $out"
