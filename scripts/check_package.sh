#!/usr/bin/env bash
# Checks a Debian package of Orvane as a user meets it: its relations to
# other packages, installs it with apt-get, checks the copyright file, the
# README, the demo's inputs and the QGIS provider it installs, runs the
# examples of `man orvane` as printed with the installed programs in a
# temporary directory (nothing of a build tree on PATH), checks that the
# results equal those of the build tree's orvane when there is one, that
# `man orvane` renders without warnings and that the completion loads, and
# removes the package again, also when a check fails. Run as root or with
# sudo.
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
"$root/scripts/install-deps.sh" package man-db gdal-bin

work="$(mktemp -d)"
cleanup() {
  $sudo apt-get remove -y --purge orvane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the package asks of others: GNU parallel is orvane-ensemble's default
# engine, Slurm's client and QGIS are optional.
relations="Recommends: $(dpkg-deb -f "$deb" Recommends) Suggests: $(dpkg-deb -f "$deb" Suggests)"
for wanted in "Recommends: parallel" "slurm-client" "qgis"; do
  grep -q "$wanted" <<<"$relations" || fail "the package's relations lack $wanted: $relations"
done

# Slim Debian images may drop manual pages and documentation on install
# (dpkg path-exclude); Orvane's are part of what is checked.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
  -o Dpkg::Options::=--path-include=/usr/share/man/man1/orvane* \
  -o Dpkg::Options::=--path-include=/usr/share/doc/orvane/* "$deb"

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

# The copyright file, in Debian's machine-readable format.
copyright=/usr/share/doc/orvane/copyright
[ -f "$copyright" ] || fail "no $copyright"
head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$copyright does not start with the machine-readable format's Format line"
grep -q '^Files: \*' "$copyright" || fail "$copyright has no paragraph for all files"

# The README speaks of installed paths, not of the sources' folders.
readme=/usr/share/doc/orvane/README.md
[ -f "$readme" ] || fail "no $readme"
for source_path in "scripts/" "<repository>" "out/demo"; do
  ! grep -qF "$source_path" "$readme" || fail "$readme names the sources' $source_path"
done

# The demo's inputs, the same as the sources'.
share=/usr/share/orvane/demo
for f in $(cd "$root/demo" && find . -type f | sort); do
  cmp -s "$root/demo/$f" "$share/$f" || fail "$share/${f#./} is missing or differs from demo/${f#./}"
done

# The QGIS provider, where QGIS looks for system plugins.
plugin=/usr/share/qgis/python/plugins/orvane_processing
if [ -f "$root/qgis/orvane_processing/metadata.txt" ]; then
  cmp -s "$root/qgis/orvane_processing/metadata.txt" "$plugin/metadata.txt" ||
    fail "$plugin/metadata.txt is missing or differs from qgis/orvane_processing/metadata.txt"
  echo "QGIS provider installed in $plugin."
else
  echo "check_package.sh: the sources have no qgis/orvane_processing/metadata.txt; no provider to check" >&2
fi

# The examples of orvane's manual page, as printed, one after the other in
# an empty directory: the lines between .nf and .fi, roff escapes undone.
examples="$work/examples.sh"
awk '/^\.nf$/ { on = 1; next } /^\.fi$/ { on = 0; print ""; next }
     on { gsub(/\\e/, "\\"); gsub(/\\-/, "-"); gsub(/\\&/, ""); print }' \
  /usr/share/man/man1/orvane.1 >"$examples"
grep -q '/usr/share/orvane/demo' "$examples" || fail "the examples of man orvane do not use $share"
mkdir "$work/installed"
(cd "$work/installed" && bash -euo pipefail "$examples") || fail "an example of man orvane failed as printed"
for map in final step_1 step_2 step_3 step_4 step_5; do
  [ -f "$work/installed/$map.tif" ] || fail "the demo example wrote no $map.tif"
done
[ -f "$work/installed/final.png" ] || fail "the rendering example wrote no final.png"
echo "The examples of man orvane ran as printed."
checksums() { for m in final step_1 step_5; do gdalinfo -checksum "$1/$m.tif" | grep Checksum; done; }
if [ -x "$root/build/orvane" ]; then
  mkdir "$work/built"
  (cd "$work/built" && PATH="$root/build:$PATH" bash -euo pipefail "$examples" >/dev/null) ||
    fail "the examples of man orvane failed with the build tree's orvane"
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
[ ! -e "$share" ] || fail "$share is still there after removing the package"
echo "Package $(basename "$deb"): relations, copyright, README, demo inputs, provider, manual examples and completion checked, removed."
