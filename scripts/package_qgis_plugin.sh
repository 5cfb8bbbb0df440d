#!/usr/bin/env bash
# Makes the zip QGIS's plugin manager installs (Plugins > Manage and Install
# Plugins > Install from ZIP): the folder qgis/orvane_processing/ at the top
# of the archive, without Python caches. The programs themselves are not in
# it: they come from the Orvane package or build.
#
# Usage: scripts/package_qgis_plugin.sh [output directory, default out/]
# Writes orvane_processing-<version>.zip, the version read from the plugin's
# metadata.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
version="$(sed -n 's/^version=//p' "$root/qgis/orvane_processing/metadata.txt")"
[ -n "$version" ] || { echo "package_qgis_plugin.sh: no version in metadata.txt" >&2; exit 1; }
zip="$out/orvane_processing-$version.zip"
# Written beside its place and renamed, so that no half-written zip is left.
trap 'rm -f "$zip.partial"' EXIT
python3 - "$root/qgis" "$zip.partial" <<'PY'
import os, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    for folder, folders, files in os.walk(os.path.join(source, "orvane_processing")):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(files):
            if name.endswith(".pyc"):
                continue
            path = os.path.join(folder, name)
            archive.write(path, os.path.relpath(path, source))
PY
mv "$zip.partial" "$zip"
echo "$zip"
