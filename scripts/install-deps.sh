#!/usr/bin/env bash
# Installs the Debian packages that are missing for one use of the sources,
# and any further packages named after it:
#
#   scripts/install-deps.sh demo [package...]     build the programs, run the
#                                                 demos, draw their pictures
#   scripts/install-deps.sh package [package...]  build the Debian package
#   scripts/install-deps.sh [test] [package...]   everything the test suite
#                                                 needs (the default)
#
# The programs need a compiler, CMake, GDAL, libdeflate, Eigen, and cairo
# with pango for the companions' plots. matplotlib draws the demos' pictures,
# reading the maps through GDAL's Python bindings. The tests add GoogleTest,
# Google Benchmark, GNU parallel and Slurm with munge (the engines of
# orvane-ensemble; the Slurm tests start their own daemons), clang and its
# libFuzzer runtime for the fuzz harnesses, and QGIS with a virtual X server
# for the QGIS provider. The package adds dpkg-dev and file, with which
# CPack works out its dependencies.
#
# No service is started or left enabled: Slurm's and munge's daemons would
# otherwise start at once and at every boot, with a configuration meant for
# no cluster.
set -euo pipefail
build=(build-essential cmake pkg-config libgdal-dev libdeflate-dev libeigen3-dev libcairo2-dev libpango1.0-dev)
pictures=(python3 python3-gdal python3-numpy python3-matplotlib)
set_name=test
case "${1:-}" in
  demo | package | test) set_name="$1"; shift ;;
esac
case "$set_name" in
  demo) packages=("${build[@]}" "${pictures[@]}") ;;
  package) packages=("${build[@]}" dpkg-dev file) ;;
  test)
    packages=("${build[@]}" "${pictures[@]}" gdal-bin libgtest-dev googletest libbenchmark-dev gettext
              clang-format dpkg-dev file parallel slurm-wlm munge clang-14 libclang-rt-14-dev
              qgis python3-qgis qgis-providers xvfb xauth)
    ;;
esac
packages+=("$@")
# The packages whose daemons Debian starts and enables on install.
service_packages=(munge slurmctld slurmd)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# invoke-rc.d asks policy-rc.d before it starts a service; 101 forbids it.
# An administrator's own policy is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by orvane scripts/install-deps.sh while it installs packages.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { [ "$own_policy" = 0 ] || $sudo rm -f "$policy"; }
trap remove_policy EXIT

present_before=()
for p in "${service_packages[@]}"; do
  ! installed "$p" || present_before+=("$p")
done

$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"

# Disable only the services this run installed: a machine's own Slurm stays
# as it was. Without systemd (containers) nothing starts them at boot.
installed_now=()
for p in "${service_packages[@]}"; do
  if installed "$p" && [[ " ${present_before[*]:-} " != *" $p "* ]]; then installed_now+=("$p"); fi
done
if [ -d /run/systemd/system ] && [ ${#installed_now[@]} -gt 0 ]; then
  for unit in "${installed_now[@]}"; do
    $sudo systemctl disable --now "$unit.service" >/dev/null 2>&1 ||
      echo "install-deps.sh: could not disable $unit.service; stop it with: systemctl disable --now $unit" >&2
  done
fi
