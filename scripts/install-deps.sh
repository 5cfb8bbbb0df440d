#!/usr/bin/env bash
# Installs the Debian packages Orvane needs to build, test, package (dpkg-dev
# and file for the package's dependencies) and run the demo, and any further
# packages named as arguments. GNU parallel and Slurm (with munge) are the
# engines of orvane-ensemble; its tests start a real single-node Slurm cluster.
# clang and its libFuzzer runtime build the fuzz harnesses. cairo and pango
# draw the companions' plots.
set -euo pipefail
packages=(build-essential cmake pkg-config libgdal-dev gdal-bin libgtest-dev googletest
          libbenchmark-dev libeigen3-dev libcairo2-dev libpango1.0-dev gettext python3 clang-format
          dpkg-dev file parallel slurm-wlm munge clang-14 libclang-rt-14-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
