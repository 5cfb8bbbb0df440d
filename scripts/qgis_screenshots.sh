#!/usr/bin/env bash
# Regenerates the README's pictures of Orvane in QGIS: a real QGIS window on
# a virtual display (Xvfb) with the plugin from qgis/, the simulation's
# dialog and the Olinda demo's result styled on the map, saved as
# docs/qgis_simulate_dialog.png and docs/qgis_demo_map.png.
#
# Usage: scripts/qgis_screenshots.sh [build directory, default build/]
# Needs qgis, python3-qgis, qgis-providers, xvfb and xauth.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for tool in qgis xvfb-run; do
  command -v "$tool" >/dev/null || { echo "qgis_screenshots.sh: $tool not found" >&2; exit 2; }
done
private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
# A private profile with the plugin enabled, so the user's own QGIS
# settings are neither read nor changed.
export HOME="$private/home" XDG_RUNTIME_DIR="$private/run" PYTHONDONTWRITEBYTECODE=1
export QGIS_PLUGINPATH="$root/qgis" PATH="$build:$PATH" ORVANE_ROOT="$root"
export ORVANE_SHOTS_STATUS="$private/status"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/QGIS/QGIS3/profiles/default/QGIS"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[PythonPlugins]\norvane_processing=true\n' \
  >"$HOME/.local/share/QGIS/QGIS3/profiles/default/QGIS/QGIS3.ini"
timeout 600 xvfb-run -a -s "-screen 0 1280x800x24" \
  qgis --nologo --noversioncheck --code "$root/scripts/qgis_screenshots.py" || true
status="$(cat "$ORVANE_SHOTS_STATUS" 2>/dev/null || echo "QGIS ended before the pictures were taken")"
if [ "$status" != ok ]; then
  echo "qgis_screenshots.sh: $status" >&2
  exit 1
fi
echo "Wrote $root/docs/qgis_simulate_dialog.png and $root/docs/qgis_demo_map.png"
