#!/usr/bin/env bash
# Checks a Debian package of Orvane as a user meets it: installs it with
# apt-get, runs the demo scenario with the installed programs in a temporary
# directory (nothing of a build tree on PATH), checks that the results equal
# those of the build tree's orvane when there is one, that `man orvane`
# renders without warnings and that the completion loads, and removes the
# package again, also when a check fails. Run as root or with sudo.
#
# Usage: scripts/check_package.sh <orvane_*.deb>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 1 ] && [ -f "$1" ] || { echo "Usage: scripts/check_package.sh <orvane_*.deb>" >&2; exit 2; }
deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
fail() { echo "check_package.sh: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' orvane 2>/dev/null | grep -q "install ok installed"; then
  fail "a package orvane is installed already; remove it first (this check removes what it installs)"
fi
"$root/scripts/install-deps.sh" man-db

work="$(mktemp -d)"
cleanup() {
  $sudo apt-get remove -y --purge orvane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Slim Debian images may drop manual pages on install (dpkg path-exclude);
# Orvane's are part of what is checked.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
  -o Dpkg::Options::=--path-include=/usr/share/man/man1/orvane* "$deb"

# Only the system's directories on PATH: the programs must be the installed ones.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
for program in $(dpkg -L orvane | grep '^/usr/bin/'); do
  name="$(basename "$program")"
  [ "$(command -v "$name")" = "/usr/bin/$name" ] || fail "$name is not the installed /usr/bin/$name"
  "$name" --version >/dev/null || fail "$name --version failed"
  [ -f "/usr/share/man/man1/$name.1" ] || fail "no manual page for $name"
  [ -f "/usr/share/bash-completion/completions/$name" ] || fail "no bash completion for $name"
done
orvane --version

# The demo scenario, as README's demo runs it, in a fresh directory.
demo_args=(developed=developed subregions=subregions predictors=slope,elevation
  "devpot_params=$root/demo/potential.csv" development_pressure=devpressure
  development_pressure_approach=gravity n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1
  "demand=$root/demo/demand.csv" "patch_sizes=$root/demo/patch_sizes.csv" discount_factor=1
  num_neighbors=4 seed_search=probability compactness_mean=0.4 compactness_range=0.1
  random_seed=42 output=final output_series=step)
mkdir "$work/installed"
(cd "$work/installed" && VESKAR_MAPSETS="$work/installed:$root/demo" orvane "${demo_args[@]}")
for map in final step_1 step_2 step_3 step_4 step_5; do
  [ -f "$work/installed/$map.tif" ] || fail "the demo run wrote no $map.tif"
done
checksums() { for m in final step_1 step_5; do gdalinfo -checksum "$1/$m.tif" | grep Checksum; done; }
if [ -x "$root/build/orvane" ]; then
  mkdir "$work/built"
  (cd "$work/built" && VESKAR_MAPSETS="$work/built:$root/demo" "$root/build/orvane" --quiet "${demo_args[@]}")
  [ "$(checksums "$work/installed")" = "$(checksums "$work/built")" ] ||
    fail "the installed orvane's demo maps differ from the build tree's"
  echo "Demo maps of the installed orvane equal the build tree's."
fi

# The manual page renders, without warnings from the formatter.
page="$(MANWIDTH=100 man --warnings orvane 2>"$work/man.err")" || fail "man orvane failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man orvane warns: $(cat "$work/man.err")"
for text in SYNOPSIS OPTIONS ENVIRONMENT VESKAR_MAPSETS EXAMPLES development_pressure_approach; do
  grep -q "$text" <<<"$page" || fail "man orvane shows no $text"
done
echo "man orvane renders ($(wc -l <<<"$page") lines)."

# The completion offers the allowed values of an option.
replies="$(bash -c 'source /usr/share/bash-completion/completions/orvane
  COMP_LINE="orvane seed_search=r"; COMP_POINT=${#COMP_LINE}; _orvane_complete; echo "${COMPREPLY[*]}"')"
[ "$replies" = "random" ] || fail "completion of seed_search=r gave <$replies>"

$sudo apt-get remove -y --purge orvane
[ ! -e /usr/bin/orvane ] || fail "/usr/bin/orvane is still there after removing the package"
echo "Package $(basename "$deb"): installed, demo run, manual and completion checked, removed."
