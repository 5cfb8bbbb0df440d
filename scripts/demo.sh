#!/usr/bin/env bash
# The demo: installs what is missing, builds, simulates 20 years of urban
# growth around Olinda, Brazil (five steps of five years, demo/), and renders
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

# The pictures need ImageMagick and a font for the labels.
"$root/scripts/install-deps.sh" imagemagick fonts-dejavu-core

"$root/scripts/build.sh" "$root/build"

# A new run writes new maps: clear what an earlier demo left.
rm -f "$out"/final.{tif,clr,qml,png} "$out"/step_*.{tif,clr,qml,png} "$out"/demo_{final,steps}.png
rm -f "$out"/devpressure.{tif,clr,qml} "$out"/potential{,_report}.csv

# The output directory is the current mapset, demo/ the second mapset on the
# search path, where the input maps are found by name; the pressure map and
# the coefficients just made are found first, in the output directory.
demo="$root/demo"
echo "Making the development pressure and the coefficients with orvane-pressure and orvane-potential..."
"$root/scripts/make_demo_model.sh" "$root/build" "$out"
echo "Running orvane on the Olinda demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo" "$root/build/orvane" \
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

# Pictures. Each map is coloured through its own colour file; excluded cells
# (water) are transparent in <map>.png and white in the two pictures.
years=($(tail -n +2 "$demo/demand.csv" | cut -d, -f1 | grep -v '^$'))
steps=${#years[@]}
font=DejaVu-Sans
render() {  # map name -> <name>.png
  gdaldem color-relief -q -alpha -of PNG "$out/$1.tif" "$out/$1.clr" "$out/$1.png"
  rm -f "$out/$1.png.aux.xml"
}

# Colour of a value in a colour-relief file, interpolated like gdaldem does.
color_of() {  # file value -> "#rrggbb"
  awk -v v="$2" '
    $1 == "nv" { next }
    { n++; x[n] = $1; r[n] = $2; g[n] = $3; b[n] = $4 }
    END {
      if (v <= x[1]) { i = 1; j = 1 } else if (v >= x[n]) { i = n; j = n }
      else { for (k = 1; k < n; k++) if (v >= x[k] && v <= x[k + 1]) { i = k; j = k + 1; break } }
      t = (j == i) ? 0 : (v - x[i]) / (x[j] - x[i])
      printf "#%02x%02x%02x\n", r[i] + t * (r[j] - r[i]) + 0.5, g[i] + t * (g[j] - g[i]) + 0.5,
             b[i] + t * (b[j] - b[i]) + 0.5
    }' "$1"
}

render final
legend=(-1 "undeveloped" 0 "developed before ${years[0]}")
for ((s = 1; s <= steps; s++)); do legend+=("$s" "developed in step $s (${years[s-1]})"); done
legend_args=()
for ((i = 0; i < ${#legend[@]}; i += 2)); do
  legend_args+=(\( \( -size 18x18 "xc:$(color_of "$out/final.clr" "${legend[i]}")" +size
                      -bordercolor gray40 -border 1 \)
                   \( -font "$font" -pointsize 15 "label:  ${legend[i]}   ${legend[i+1]}" \)
                   -gravity center +append +repage -gravity west -extent 330x26 \))
done
convert -respect-parentheses -background white \
  \( "$out/final.png" -filter point -resize 200% -background white -flatten \) \
  \( "${legend_args[@]}" -append \
     \( -font "$font" -pointsize 13 -fill gray30 \
        "label:\nOlinda, Brazil, ${years[0]} to ${years[steps-1]}\nwhite: water and other excluded cells" \) \
     -gravity west -append -bordercolor white -border 12 \) \
  -gravity north +append -depth 8 "$out/demo_final.png"

panels=()
for ((s = 1; s <= steps; s++)); do
  render "step_$s"
  panels+=(-label "step $s: ${years[s-1]}" "$out/step_$s.png")
done
montage -font "$font" -pointsize 16 -background white "${panels[@]}" \
  -tile "${steps}x1" -geometry +6+6 "$out/demo_steps.png"

mkdir -p "$root/docs"
cp "$out/demo_final.png" "$root/docs/demo_final.png"
cp "$out/demo_steps.png" "$root/docs/demo_steps.png"

echo
echo "Demo outputs in $out:"
echo "  final development map:  $out/final.tif (colours: final.clr, QGIS style: final.qml)"
echo "  per-step maps:          $out/step_1.tif .. step_$steps.tif"
echo "  pictures:               $out/demo_final.png, $out/demo_steps.png (copied to docs/)"
echo "Metadata (history, time stamp): gdalinfo $out/final.tif"
