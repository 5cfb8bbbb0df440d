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

# The pictures need ImageMagick, a font for the labels, and Python with GDAL
# for the class maps they show.
"$root/scripts/install-deps.sh" imagemagick fonts-dejavu-core python3-gdal python3-numpy

"$root/scripts/build.sh" "$root/build"

# A new run writes new maps and matrices: clear what an earlier run left.
rm -f "$out"/final.{tif,clr,qml} "$out"/step_*.{tif,clr,qml} "$out"/adaptation_*.tif \
  "$out"/moves_*.csv "$out"/floods.log "$out"/flood_*.{tif,png}

# The output directory is the current mapset; demo/ and demo/flood/ follow on
# the search path, where the input maps are found by name.
demo="$root/demo"
flood="$demo/flood"
echo "Running orvane on the Olinda flood demo..."
(cd "$out" && VESKAR_MAPSETS="$out:$demo:$flood" "$root/build/orvane" \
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

# Pictures, from class maps of the outputs; water is white.
years=($(tail -n +2 "$demo/demand.csv" | cut -d, -f1 | grep -v '^$'))
steps=${#years[@]}
font=DejaVu-Sans
mapfile -t counts < <($py "$root/scripts/flood_demo_maps.py" "$out" "$demo" "$steps")

render() {  # class map, colour file -> PNG beside the map (classes are the colour entries)
  gdaldem color-relief -q -alpha -of PNG "$out/$1.tif" "$2" "$out/$1.png"
  rm -f "$out/$1.png.aux.xml"
}
final_colors="$out/flood_final_classes.txt"
cat >"$final_colors" <<'COLOURS'
1 180 255 160
2 200 200 200
3 255 160 50
4 30 100 230
5 150 0 170
nv 255 255 255 0
COLOURS
affected_colors="$out/flood_affected.txt"
cat >"$affected_colors" <<'COLOURS'
1 235 245 230
2 200 200 200
3 30 100 230
4 150 0 170
nv 255 255 255 0
COLOURS

abandoned=0 adapted=0
for line in "${counts[@]}"; do
  read -r _ a b <<<"$line"
  abandoned=$((abandoned + a)) adapted=$((adapted + b))
done
floods=$(wc -l <"$out/floods.log")

render flood_final_classes "$final_colors"
legend=("180 255 160" "undeveloped" "200 200 200" "developed before ${years[0]}"
        "255 160 50" "developed ${years[0]} to ${years[steps-1]}" "30 100 230" "adapted to floods"
        "150 0 170" "abandoned after a flood")
legend_args=()
for ((i = 0; i < ${#legend[@]}; i += 2)); do
  read -r r g b <<<"${legend[i]}"
  legend_args+=(\( \( -size 18x18 "xc:rgb($r,$g,$b)" +size -bordercolor gray40 -border 1 \)
                   \( -font "$font" -pointsize 15 "label:  ${legend[i+1]}" \)
                   -gravity center +append +repage -gravity west -extent 330x26 \))
done
convert -respect-parentheses -background white \
  \( "$out/flood_final_classes.png" -filter point -resize 200% -background white -flatten \) \
  \( "${legend_args[@]}" -append \
     \( -font "$font" -pointsize 13 -fill gray30 \
        "label:\nOlinda, Brazil, ${years[0]} to ${years[steps-1]}, with coastal floods\n$floods floods, $abandoned cells abandoned, $adapted adapted\nwhite: sea, rivers and other excluded cells" \) \
     -gravity west -append -bordercolor white -border 12 \) \
  -gravity north +append -depth 8 "$out/flood_demo_final.png"

panels=()
for ((s = 1; s <= steps; s++)); do
  read -r _ a b <<<"${counts[s-1]}"
  render "flood_affected_$s" "$affected_colors"
  panels+=(-label "step $s (${years[s-1]}): $a abandoned, $b adapted" "$out/flood_affected_$s.png")
done
montage -font "$font" -pointsize 14 -background white "${panels[@]}" \
  -tile "${steps}x1" -geometry +6+6 "$out/flood_demo_steps.png"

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
