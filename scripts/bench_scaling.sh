#!/usr/bin/env bash
# How a whole run scales with the grid: generates scenarios of 1, 4, 16, 64
# and 256 million cells (quick mode: 1/16 of the first four), runs orvane for
# 20 steps on each with every thread count of THREADS, once without a memory
# limit and once with `memory` set to a quarter of the unlimited run's peak
# resident memory; with BASELINE set, the same runs of that executable come
# right after each, so every figure has its baseline from the same run and
# the same machine load. The huge mode is the billion-cell case, run by hand
# (not in CI): one 32768 x 32768 scenario (about 6 GB of inputs, and a
# limited run pages about 20 bytes a cell to its temporary files), run only
# with `memory` set, once at each limit of HUGE_MEMORY, since without a limit
# it needs more memory than the 24 GB machine has. Every run's final map is
# checksummed (md5 of its band data): the runs of one size, with and without
# a limit, at every thread count and of the baseline, must agree. Writes
#   out/bench/scaling.csv   one line per run
#   out/bench/scaling.png   time and memory against cells
#   out/bench/logs/         the runs' messages and /usr/bin/time reports, and
#                           the time each scenario took to generate
#
# usage: scripts/bench_scaling.sh [full|quick|huge|plot]
#   huge: 1073741824 cells (32768 x 32768) with `memory` at each HUGE_MEMORY;
#         with SIZES, the same runs on those sizes instead (to try it small)
#   plot: only redraw the plot and the target summary from scaling.csv
# environment:
#   SIZES="1000000 4000000"  cells per scenario (square grids), overrides the mode
#   HUGE_MEMORY="16 8"       the memory limits (GB) of the huge mode's runs
#   BUILD_DIR                build directory (default build-bench, Release)
#   OUT                      output directory (default out/bench)
#   TIMEOUT=600              stop a run after that many seconds (default: none);
#                            the CSV then holds what it reached (status timeout)
#   APPEND=1                 add to scaling.csv instead of starting it anew
#   KEEP_SCENARIOS=1         keep the generated inputs (deleted by default);
#                            a kept scenario of the same size is reused
#   STEPS=20  SEED=7         steps simulated, scenario and run seed
#   THREADS="1 2"            nprocs of the runs (default: 1 and all cores;
#                            huge mode: all cores)
#   QUARTER=0                skip the runs with `memory` at a quarter
#   BASELINE=path/orvane     another build to measure against (its thread
#                            count is its own when it has no nprocs option)
#
# A run's time also moves with what fresh memory costs to touch: on a virtual
# machine whose host takes freed memory back, the first touch of each page
# can cost more than the work done in it. The rate of that first touch (dd
# filling a new 512 MiB buffer) is measured before the runs and after them,
# into logs/machine.txt and the summary.
# The machine may be shared: every line records the load average at the start
# of the run and the CPU time (user + system) next to the wall time. The
# phases come from the run's --verbose messages: reading the inputs, the
# first probability scan, the slowest step (probabilities + conversion) and
# writing the final map.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-full}"
case "$mode" in
  full)  default_sizes="1000000 4000000 16000000 64000000 256000000" ;;
  quick) default_sizes="62500 250000 1000000 4000000" ;;
  huge)  default_sizes="1073741824" ;;
  plot)  default_sizes="" ;;
  *) echo "usage: $0 [full|quick|huge|plot]" >&2; exit 2 ;;
esac
sizes="${SIZES:-$default_sizes}"
build="${BUILD_DIR:-$root/build-bench}"
out="${OUT:-$root/out/bench}"
steps="${STEPS:-20}"
seed="${SEED:-7}"
keep="${KEEP_SCENARIOS:-0}"
run_timeout="${TIMEOUT:-0}"
csv="$out/scaling.csv"
default_threads="1 $(nproc)"
[ "$mode" = huge ] && default_threads="$(nproc)"
threads_list="${THREADS:-$default_threads}"
huge_memory="${HUGE_MEMORY:-16 8}"
baseline="${BASELINE:-}"
mkdir -p "$out/logs"

# ---- tools -----------------------------------------------------------------
need=()
[ -x /usr/bin/time ] || need+=(time)
command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
command -v gdal_translate >/dev/null 2>&1 || need+=(gdal-bin)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# ---- helpers ---------------------------------------------------------------
# Seconds from the "h:mm:ss" or "m:ss.ss" of /usr/bin/time.
to_seconds() {
  awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else if (NF == 2) print $1 * 60 + $2; else print $1 }' <<<"$1"
}

time_field() {  # file, label
  sed -n "s/^[[:space:]]*$2: //p" "$1" | head -1
}

scenario_field() {  # dir, key
  sed -n "s/^$2=//p" "$1/scenario.txt"
}

# md5 of a raster's band data: its cells in row order, as raw values (the
# file's own bytes also hold its tile layout and time stamps).
band_md5() {
  local tmp sum="?"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/bench-md5.XXXXXX")
  if gdal_translate -q -of ENVI "$1" "$tmp/band.bin" >/dev/null 2>&1; then
    sum=$(md5sum < "$tmp/band.bin" | cut -d' ' -f1)
  fi
  rm -rf "$tmp"
  echo "$sum"
}

# Runs orvane on a scenario; $3 is the memory option ("" for none). Appends a
# CSV line and prints the peak RSS in kB.
# $4 is the thread count, $5 the executable (default: this build's).
run_case() {
  local dir="$1" label="$2" memory="$3" threads="${4:-1}" exe="${5:-$orvane}"
  local binary=new
  [ "$exe" != "$orvane" ] && binary=baseline
  local log="$out/logs/run-$(scenario_field "$dir" cells)-$label-t$threads-$binary"
  local args=()
  mapfile -t args < "$dir/orvane.args"
  args=("${args[@]/#num_steps=*/num_steps=$steps}")
  [ -n "$memory" ] && args+=("memory=$memory")
  # The help is read whole first: under pipefail, grep -q leaving early would
  # fail the pipe at random (the writer's SIGPIPE) and drop nprocs.
  local help; help=$("$exe" --help 2>&1 || true)
  if grep -q '^ *nprocs' <<<"$help"; then args+=("nprocs=$threads"); else threads=own; fi
  local limit=()
  [ "$run_timeout" -gt 0 ] && limit=(timeout --signal=TERM "$run_timeout")
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  local status=ok rc=0
  # A stopped run writes no final map: none of an earlier run may stand in.
  rm -f "$dir"/bench_final.*
  VESKAR_MAPSETS="$dir" /usr/bin/time -v -o "$log.time" \
    "${limit[@]}" "$exe" "${args[@]}" output=bench_final --overwrite --verbose 2> "$log.err" >/dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    # timeout's status for a stopped command, as passed on by /usr/bin/time
    if [ "$run_timeout" -gt 0 ] && [ "$rc" -eq 124 ]; then
      status=timeout
    else
      echo "orvane failed on $dir ($label, status $rc); last messages:" >&2
      tail -20 "$log.err" >&2
      exit 1
    fi
  fi
  local load_s prob_sum conv_sum prob_mean="" conv_mean="" nsteps seg_in seg_total
  load_s=$(sed -n 's/.*Inputs read in \([0-9.]*\) s.*/\1/p' "$log.err" | tail -1)
  read -r nsteps prob_sum conv_sum < <(awk '/Step [0-9]+ timing: probabilities/ {
      for (i = 1; i <= NF; ++i) { if ($i == "probabilities") p += $(i + 1); if ($i == "conversion") c += $(i + 1) }
      n++ } END { printf "%d %.3f %.3f\n", n, p, c }' "$log.err")
  if [ "$nsteps" -gt 0 ]; then
    prob_mean=$(awk -v a="$prob_sum" -v n="$nsteps" 'BEGIN { printf "%.4f", a / n }')
    conv_mean=$(awk -v a="$conv_sum" -v n="$nsteps" 'BEGIN { printf "%.4f", a / n }')
  fi
  local first_scan final_write max_step final_md5=""
  first_scan=$(sed -n 's/.*Initial probabilities computed in \([0-9.]*\) s.*/\1/p' "$log.err" | tail -1)
  final_write=$(sed -n 's/.*Final map written in \([0-9.]*\) s.*/\1/p' "$log.err" | tail -1)
  max_step=$(awk '/Step [0-9]+ timing: probabilities/ {
      s = 0; for (i = 1; i <= NF; ++i) if ($i == "probabilities" || $i == "conversion") s += $(i + 1)
      if (s > m) m = s; n++ } END { if (n) printf "%.3f\n", m }' "$log.err")
  [ "$status" = ok ] && [ -f "$dir/bench_final.tif" ] && final_md5=$(band_md5 "$dir/bench_final.tif")
  read -r seg_in seg_total < <(sed -n 's/.*Number of segments in memory: \([0-9]*\) of \([0-9]*\) total.*/\1 \2/p' "$log.err" | tail -1) || true
  # The run may raise the budget's count to keep a whole row of tiles.
  local kept
  kept=$(sed -n 's/.*Keeping one row of tiles per layer in memory: \([0-9]*\) segments.*/\1/p' "$log.err" | tail -1)
  [ -n "$kept" ] && seg_in="$kept"
  local wall user sys rss cpu estimate
  wall=$(to_seconds "$(time_field "$log.time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")
  user=$(time_field "$log.time" 'User time (seconds)')
  sys=$(time_field "$log.time" 'System time (seconds)')
  rss=$(time_field "$log.time" 'Maximum resident set size (kbytes)')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  # A stopped run's wall time if it had finished: load plus every step at
  # the mean of the steps it completed (the final map not counted).
  estimate="$wall"
  if [ "$status" = timeout ]; then
    estimate=""
    [ "$nsteps" -gt 0 ] && estimate=$(awk -v l="$load_s" -v p="$prob_mean" -v c="$conv_mean" -v s="$steps" \
      'BEGIN { printf "%.1f", l + s * (p + c) }')
  fi
  local cells rows cols undeveloped candidate_mb
  cells=$(scenario_field "$dir" cells); rows=$(scenario_field "$dir" rows); cols=$(scenario_field "$dir" cols)
  undeveloped=$(scenario_field "$dir" undeveloped)
  # Filled candidate entries: 9 bytes each (a 5-byte id with its tried flag,
  # the probability).
  candidate_mb=$(awk -v u="$undeveloped" 'BEGIN { printf "%.1f", u * 9 / 1e6 }')
  echo "$cells,$rows,$cols,$label,$status,$nsteps,$memory,$seg_in,$seg_total,$load_s,$prob_mean,$conv_mean,$prob_sum,$conv_sum,$wall,$estimate,$user,$sys,$cpu,$(awk -v k="$rss" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'),$undeveloped,$candidate_mb,$load,$threads,$binary,$first_scan,$max_step,$final_write,$final_md5" >> "$csv"
  echo "  $binary $label, $threads threads${memory:+ (memory=$memory GB)}: $status after $nsteps steps; load ${load_s:-?}s, first scan ${first_scan:-?}s, per step ${prob_mean:-?}s + ${conv_mean:-?}s (slowest ${max_step:-?}s), wall ${wall}s (cpu ${cpu}s), peak $((rss / 1024)) MiB, final map md5 ${final_md5:-none} (load average $load)" >&2
  echo "$rss"
}

# MB/s at which a new buffer is first filled (dd's one 512 MiB block).
fresh_memory_rate() {
  dd if=/dev/zero of=/dev/null bs=512M count=1 2>&1 |
    awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") { printf "%.0f", $1 / $(i - 1) / 1e6; exit } }'
}

header="cells,rows,cols,mode,status,steps_done,memory_gb,segments_in_memory,segments_total,load_s,probability_step_s,conversion_step_s,probability_total_s,conversion_total_s,wall_s,wall_estimate_s,user_s,sys_s,cpu_s,peak_rss_mb,undeveloped,candidate_mb,loadavg,threads,binary,first_scan_s,max_step_s,final_write_s,final_md5"

if [ "$mode" != plot ]; then
  # ---- build ---------------------------------------------------------------
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$out/logs/build.log" 2>&1
  fi
  cmake --build "$build" --target orvane make_scenario -j2 >> "$out/logs/build.log" 2>&1 ||
    { tail -30 "$out/logs/build.log" >&2; echo "build failed (see $out/logs/build.log)" >&2; exit 1; }
  orvane="$build/orvane"
  make_scenario="$build/make_scenario"

  if [ "${APPEND:-0}" != 1 ] || [ ! -f "$csv" ]; then echo "$header" > "$csv"; fi
  fresh_before=$(fresh_memory_rate)

  # What the process holds whatever the grid (libraries, GDAL's drivers and
  # tables): the peak of a run on 128 x 128 cells.
  base_dir="$out/scenario-base"
  "$make_scenario" --out "$base_dir" --rows 128 --cols 128 --seed "$seed" --steps "$steps" 2> "$out/logs/scenario-base.log"
  run_case "$base_dir" base "" >/dev/null
  rm -rf "$base_dir"

  # ---- runs ----------------------------------------------------------------
  for cells in $sizes; do
    side=$(awk -v c="$cells" 'BEGIN { printf "%d", sqrt(c) + 0.5 }')
    dir="$out/scenario-$cells"
    if [ -f "$dir/scenario.txt" ] && [ "$(scenario_field "$dir" rows)" = "$side" ] &&
       [ "$(scenario_field "$dir" steps)" -ge "$steps" ]; then
      echo "== $cells cells ($side x $side), inputs reused" >&2
    else
      # Inputs take about 6 bytes a cell compressed; a limited run pages up
      # to 20 bytes a cell to its temporary files.
      need_mb=$(( cells * 40 / 1000000 + 500 ))
      for d in "$out" "${TMPDIR:-/tmp}"; do
        avail_mb=$(df -Pm "$d" | awk 'NR == 2 { print $4 }')
        if [ "$avail_mb" -lt "$need_mb" ]; then
          echo "not enough disk for $cells cells under $d: $avail_mb MB free, about $need_mb MB needed" >&2
          exit 1
        fi
      done
      echo "== $cells cells ($side x $side)" >&2
      /usr/bin/time -o "$out/logs/scenario-$cells.time" -f "scenario $cells cells: wall %e s, cpu %U + %S s, peak %M kB" \
        "$make_scenario" --out "$dir" --rows "$side" --cols "$side" --seed "$seed" --steps "$steps" \
        2> "$out/logs/scenario-$cells.log"
      cat "$out/logs/scenario-$cells.time" >&2
    fi
    for t in $threads_list; do
      if [ "$mode" = huge ]; then
        for memory in $huge_memory; do
          run_case "$dir" "limit$memory" "$memory" "$t" >/dev/null
          [ -n "$baseline" ] && run_case "$dir" "limit$memory" "$memory" "$t" "$baseline" >/dev/null
        done
        continue
      fi
      peak_kb=$(run_case "$dir" unlimited "" "$t")
      [ -n "$baseline" ] && run_case "$dir" unlimited "" "$t" "$baseline" >/dev/null
      [ "${QUARTER:-1}" = 0 ] && continue
      memory=$(awk -v k="$peak_kb" 'BEGIN { printf "%.4f", k * 1024 / 4 / 1e9 }')
      run_case "$dir" quarter "$memory" "$t" >/dev/null
      [ -n "$baseline" ] && run_case "$dir" quarter "$memory" "$t" "$baseline" >/dev/null
    done
    [ "$keep" = 1 ] || rm -rf "$dir"
  done
  fresh_after=$(fresh_memory_rate)
  fresh="fresh memory first touched at ${fresh_before:-?} MB/s before the runs, ${fresh_after:-?} MB/s after (dd, 512 MiB)"
  echo "$(date -u +%FT%TZ) $fresh" >> "$out/logs/machine.txt"
  echo "$fresh" >&2
fi
[ -f "$csv" ] || { echo "no $csv to plot" >&2; exit 1; }

# ---- plot ------------------------------------------------------------------
# One file per mode, so that each series is a connected line. Columns: 1
# cells, 7 memory_gb, 10 load_s, 13/14 step totals, 15 wall, 16 wall estimate
# (a stopped run: from its completed steps), 19 cpu, 20 peak RSS, 22 candidates.
plot_dir=$(mktemp -d)
trap 'rm -rf "$plot_dir"' EXIT
top_threads=$(awk -F, 'NR > 1 && $25 == "new" && $24 + 0 > t { t = $24 + 0 } END { print t + 0 }' "$csv")
for m in unlimited quarter; do
  awk -F, -v m="$m" -v t="$top_threads" 'NR > 1 && $4 == m && $24 == t && $25 == "new"' "$csv" | sort -t, -k1,1n > "$plot_dir/$m.csv"
done
# The huge mode's runs, at its largest limit.
awk -F, -v t="$top_threads" 'NR > 1 && $4 ~ /^limit/ && $24 == t && $25 == "new" && $7 + 0 >= m[$1] + 0 { m[$1] = $7; row[$1] = $0 }
  END { for (c in row) print row[c] }' "$csv" | sort -t, -k1,1n > "$plot_dir/limited.csv"
gnuplot <<EOF
set datafile separator ","
set terminal pngcairo size 1400,560 font ",10"
set output "$out/scaling.png"
set multiplot layout 1,2 title "orvane, $steps steps: time and memory against cells"
set logscale xy
set grid
set key top left
set xlabel "cells"
set ylabel "seconds"
set title "time"
u = "$plot_dir/unlimited.csv"
q = "$plot_dir/quarter.csv"
l = "$plot_dir/limited.csv"
plot u using 1:15 with linespoints lw 2 title "wall, no limit", \
     l using 1:16 with points pt 7 ps 1.5 title "wall, memory set (huge mode)", \
     u using 1:19 with linespoints title "cpu, no limit", \
     q using 1:16 with linespoints lw 2 title "wall, memory = peak/4 (estimated if stopped)", \
     u using 1:10 with linespoints title "loading inputs, no limit", \
     u using 1:13 with linespoints title "probabilities (all steps), no limit", \
     u using 1:14 with linespoints title "conversion (all steps), no limit", \
     q using 1:13 with linespoints dt 2 title "probabilities (all steps), peak/4"
set ylabel "MB"
set title "peak resident memory"
plot u using 1:20 with linespoints lw 2 title "peak RSS, no limit", \
     l using 1:20 with points pt 7 ps 1.5 title "peak RSS, memory set (huge mode)", \
     q using 1:20 with linespoints lw 2 title "peak RSS, memory = peak/4", \
     q using 1:(\$7 * 1000) with linespoints dt 2 title "memory limit", \
     u using 1:22 with linespoints dt 3 title "candidate lists (filled entries)"
unset multiplot
EOF

# ---- targets ---------------------------------------------------------------
# Columns: 1 cells, 4 mode, 5 status, 7 memory, 10 reading, 15 wall, 19 cpu,
# 20 peak RSS, 24 threads, 25 binary, 26 first scan, 27 slowest step,
# 29 final map md5.
awk -F, -v steps="$steps" -v t="$top_threads" '
  # "12.3 s (0.45 x baseline)": a figure and its ratio to the baseline run.
  function figure(v, b, unit, digits) {
    if (v == "") return "?"
    r = sprintf("%." digits "f%s", v, unit)
    if (b != "" && b + 0 > 0) r = r sprintf(" (%.2f x baseline)", v / b)
    return r
  }
  function verdict(ok) { return ok ? "ok" : "MISSED" }
  NR == 1 { next }
  $4 == "base" { base = $20; next }
  # Every run of a size, whatever its threads and binary, for the identity check.
  $5 == "ok" { runs[$1]++; label = $4 " " $24 " threads " $25; if ($29 == "" || $29 == "?") unsummed[$1] = unsummed[$1] " " label
               else { if (!(($1 SUBSEP $29) in sums)) { sums[$1 SUBSEP $29] = 1; distinct[$1]++; which[$1] = which[$1] "\n      " $29 ":" } which[$1] = which[$1] " " label; summed[$1]++ } }
  $25 == "baseline" && ($24 == "own" || $24 == t) { bkey = $1 SUBSEP $4; bwall[bkey] = $15; bcpu[bkey] = $19; brss[bkey] = $20
    bread[bkey] = $10; bfirst[bkey] = $26; bmax[bkey] = $27; next }
  $24 != t || $25 != "new" { next }
  { key = $1 SUBSEP $4; seen[$1] = 1; status[key] = $5; done[key] = $6; wall[key] = $15; est[key] = $16
    cpu[key] = $19; rss[key] = $20; mem[key] = $7; cand[key] = $22; read_s[key] = $10; first[key] = $26; maxstep[key] = $27
    if (!(key in modes_seen)) { modes_seen[key] = 1; modes[$1] = modes[$1] " " $4 } }
  END {
    n = 0
    for (c in seen) sorted[++n] = c + 0
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { x = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = x }
    printf "\nFigures at %d threads, each with its ratio to the baseline run of the same size and mode:\n", t
    for (i = 1; i <= n; ++i) {
      c = sorted[i]; m = split(modes[c], list, " ")
      for (j = 1; j <= m; ++j) {
        k = c SUBSEP list[j]
        printf "  %d cells, %s%s: %s; wall %s, reading %s, first scan %s, slowest step %s, peak RSS %s\n", c, list[j],
          (mem[k] != "" ? " (memory " mem[k] " GB)" : ""), status[k],
          figure(wall[k], bwall[k], " s", 1), figure(read_s[k], bread[k], " s", 2), figure(first[k], bfirst[k], " s", 2),
          figure(maxstep[k], bmax[k], " s", 3), figure(rss[k], brss[k], " MB", 0)
      }
    }
    printf "\nFinal maps (md5 of the band data) of the finished runs of each size, every mode, thread count and binary:\n"
    for (i = 1; i <= n; ++i) {
      c = sorted[i]
      if (distinct[c] == 1 && summed[c] == 1) printf "  %d cells: one checksummed run (%s), nothing to compare\n", c, substr(which[c], 8, 32)
      else if (distinct[c] == 1) printf "  %d cells: the %d checksummed runs agree (%s)\n", c, summed[c], substr(which[c], 8, 32)
      else if (distinct[c] > 1) printf "  %d cells: DIFFER, %d different maps:%s\n", c, distinct[c], which[c]
      if (c in unsummed) printf "  %d cells: no checksum for%s\n", c, unsummed[c]
    }

    printf "\nTargets (fixed process memory %.0f MB, from a 128 x 128 run):\n", base
    for (i = 1; i <= n; ++i) {
      c = sorted[i]; u = c SUBSEP "unlimited"; q = c SUBSEP "quarter"
      if (!(q in wall) || !(u in wall)) continue
      limit_mb = mem[q] * 1000
      bound = 1.1 * (limit_mb + cand[q])
      if (status[q] == "ok")
        ratio = sprintf("%.2f (cpu %.2f)", wall[q] / wall[u], cpu[q] / cpu[u])
      else
        ratio = sprintf("stopped after %d steps at %.0f s; estimated %s", done[q], wall[q], est[q] == "" ? "?" : sprintf("%.1f", est[q] / wall[u]))
      printf "  %d cells: limited/unlimited time %s (target <= 1.5); peak %.0f MB vs 1.1 x (limit %.0f + candidates %.0f) = %.0f MB: %s; without the fixed memory %.0f MB: %s\n",
        c, ratio, rss[q], limit_mb, cand[q], bound, (rss[q] <= bound ? "ok" : "MISSED"),
        rss[q] - base, (rss[q] - base <= bound ? "ok" : "MISSED")
    }
    for (i = 1; i <= n; ++i) for (j = 1; j <= n; ++j) {
      a = sorted[i]; b = sorted[j]; ua = a SUBSEP "unlimited"; ub = b SUBSEP "unlimited"
      if (b == 16 * a && status[ua] == "ok" && status[ub] == "ok")
        printf "  linearity %d / %d cells: wall %.2f x 16, cpu %.2f x 16 (target <= 1.2 x 16)\n", b, a,
          wall[ub] / wall[ua] / 16, cpu[ub] / cpu[ua] / 16
    }
    # Looking a figure up adds an empty entry: only runs with a baseline run.
    for (k in bwall) if (k in wall && bwall[k] + 0 > 0)
      { split(k, part, SUBSEP); printf "  %d cells, %s: wall %.1f s / baseline %.1f s = %.2f; cpu %.2f; peak RSS %.2f\n", part[1], part[2],
          wall[k], bwall[k], wall[k] / bwall[k], cpu[k] / bcpu[k], rss[k] / brss[k] }
    u = 64000000 SUBSEP "unlimited"
    if (status[u] == "ok") {
      printf "  64M cells, %d steps, no limit: wall %.1f s (target < 8 s: %s", steps, wall[u], verdict(wall[u] < 8)
      if (bwall[u] != "") printf "; %.2f x baseline, target <= 0.45: %s", wall[u] / bwall[u], verdict(wall[u] <= 0.45 * bwall[u])
      printf "), cpu %.1f s, reading %s s (target < 2.5: %s), first scan %s s (target < 1.5: %s), slowest step %s s (target < 0.2: %s)\n",
        cpu[u], read_s[u], verdict(read_s[u] != "" && read_s[u] < 2.5), first[u], verdict(first[u] != "" && first[u] < 1.5),
        maxstep[u], verdict(maxstep[u] != "" && maxstep[u] < 0.2)
    }
    if (status[256000000 SUBSEP "unlimited"] == "ok")
      printf "  256M cells, %d steps, no limit: wall %.1f s, cpu %.1f s (target < 120 s), peak RSS %.0f MB (target <= 8850)\n", steps,
        wall[256000000 SUBSEP "unlimited"], cpu[256000000 SUBSEP "unlimited"], rss[256000000 SUBSEP "unlimited"]
    for (i = 1; i <= n; ++i) {
      c = sorted[i]; u = c SUBSEP "unlimited"
      if ((c == 64000000 || c == 256000000) && status[u] == "ok" && brss[u] != "")
        printf "  %d cells, no limit: peak RSS %.0f MB against the baseline %.0f MB (target: no higher): %s\n", c, rss[u], brss[u], verdict(rss[u] <= brss[u])
      m = split(modes[c], list, " ")
      for (j = 1; j <= m; ++j) {
        k = c SUBSEP list[j]
        if (list[j] !~ /^limit/) continue
        if (status[k] == "ok")
          printf "  %d cells, memory %s GB: wall %.1f s (target < 600 s with memory <= 16 GB: %s), peak RSS %.0f MB\n", c, mem[k], wall[k],
            verdict(wall[k] < 600 && mem[k] <= 16), rss[k]
        else
          printf "  %d cells, memory %s GB: %s after %d steps at %.0f s (estimated %s s; target < 600 s)\n", c, mem[k], status[k], done[k], wall[k], est[k] == "" ? "?" : est[k]
      }
    }
  }' "$csv" >&2
echo "wrote $csv and $out/scaling.png" >&2
