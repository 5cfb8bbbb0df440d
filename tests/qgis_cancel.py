"""Cancels orvane:simulate in a real QGIS at its first progress report and
checks that the run ends as canceled, that the program has stopped, and
that nothing was written: no map, no series folder, no working directory.

Usage: /usr/bin/python3 tests/qgis_cancel.py <plugin folder> <output base> --key=value...
"""

import glob
import os
import sys

from qgis.core import (
    QgsApplication,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsProcessingUtils,
)

plugins, base = sys.argv[1], sys.argv[2]
parameters = {}
for argument in sys.argv[3:]:
    key, value = argument[2:].split("=", 1)
    if key in parameters:
        previous = parameters[key]
        parameters[key] = (previous if isinstance(previous, list) else [previous]) + [value]
    else:
        parameters[key] = value
parameters.update(random_seed="42", output=base + ".tif", output_series=base + "_series")

app = QgsApplication([], False)
app.initQgis()
sys.path[:0] = [plugins, "/usr/share/qgis/python/plugins"]
from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
from orvane_processing.provider import OrvaneProvider  # noqa: E402

provider = OrvaneProvider()
QgsApplication.processingRegistry().addProvider(provider)
algorithm = QgsApplication.processingRegistry().createAlgorithmById("orvane:simulate")
assert algorithm is not None, "orvane:simulate is not registered"

feedback = QgsProcessingFeedback()
progress = []


def cancel_at_first(percent):
    progress.append(percent)
    feedback.cancel()


feedback.progressChanged.connect(cancel_at_first)
context = QgsProcessingContext()
before = set(glob.glob(os.path.join(QgsProcessingUtils.tempFolder(), "orvane-run-*")))
try:
    results, ok = algorithm.run(parameters, context, feedback)
except QgsProcessingException as error:
    results, ok = {}, False
    print("ended with:", error)
errors = []
if ok:
    errors.append("the canceled run reported success: {}".format(results))
if not progress:
    errors.append("no progress was reported before the end")
for path in (base + ".tif", base + ".qml", base + "_series"):
    if os.path.exists(path):
        errors.append("{} was written".format(path))
# The program and whatever it started have ended.
series = "output_series=" + os.path.basename(base + "_series")
for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
    try:
        with open(cmdline, "rb") as f:
            words = f.read().decode("utf-8", "replace").split("\0")
    except OSError:
        continue
    if series in words:
        errors.append("a program still runs: {}".format(" ".join(words)))
left = set(glob.glob(os.path.join(QgsProcessingUtils.tempFolder(), "orvane-run-*"))) - before
if left:
    errors.append("working directories left: {}".format(sorted(left)))
app.exitQgis()
if errors:
    print("\n".join(errors))
    sys.exit(1)
print("canceled after {}% with nothing written".format(progress[0]))
