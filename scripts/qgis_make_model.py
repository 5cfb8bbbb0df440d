"""Writes qgis/orvane_chain.model3: the graphical model chaining
orvane-pressure -> orvane-potential -> orvane (simulate) -> orvane-validate
with the demo's settings, built through the QGIS model API from the
provider's algorithms (so their parameters are the programs' own).

Usage: /usr/bin/python3 scripts/qgis_make_model.py   (the programs on PATH)
"""

import os
import sys

from qgis.core import (
    QgsApplication,
    QgsProcessingModelAlgorithm,
    QgsProcessingModelChildAlgorithm,
    QgsProcessingModelChildParameterSource as Source,
    QgsProcessingModelOutput,
    QgsProcessingModelParameter,
    QgsProcessingParameterFile,
    QgsProcessingParameterMultipleLayers,
    QgsProcessingParameterRasterLayer,
    QgsProcessing,
)
from qgis.PyQt.QtCore import QPointF

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
app = QgsApplication([], False)
app.initQgis()
sys.path[:0] = [os.path.join(root, "qgis"), "/usr/share/qgis/python/plugins"]
from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
from orvane_processing.provider import OrvaneProvider  # noqa: E402

QgsApplication.processingRegistry().addProvider(OrvaneProvider())

model = QgsProcessingModelAlgorithm("orvane_chain", "Orvane")
model.setHelpContent({"ALG_DESC": "Development pressure and potential from the developed map, a simulation "
                                  "with them, and its validation against an observed map: the Olinda "
                                  "demo's settings (scripts/demo.sh)."})
inputs = [
    (QgsProcessingParameterRasterLayer("developed", "Developed map at the start"), 0),
    (QgsProcessingParameterRasterLayer("subregions", "Subregions"), 1),
    (QgsProcessingParameterMultipleLayers("predictors", "Predictor maps", QgsProcessing.TypeRaster), 2),
    (QgsProcessingParameterFile("demand", "Demand table (CSV)"), 3),
    (QgsProcessingParameterFile("patch_sizes", "Patch sizes (CSV)"), 4),
    (QgsProcessingParameterRasterLayer("reference", "Observed developed map at the end"), 5),
]
for parameter, row in inputs:
    component = QgsProcessingModelParameter(parameter.name())
    component.setPosition(QPointF(120, 60 + 70 * row))
    model.addModelParameter(parameter, component)

kernel = {"development_pressure_approach": "gravity", "n_dev_neighbourhood": 10, "gamma": 1.5,
          "scaling_factor": 1}


def child(algorithm, child_id, position, sources, outputs=None):
    step = QgsProcessingModelChildAlgorithm(algorithm)
    step.setChildId(child_id)
    step.setDescription(child_id)
    step.setPosition(QPointF(*position))
    for key, value in sources.items():
        if isinstance(value, Source):
            step.addParameterSources(key, [value])
        else:
            step.addParameterSources(key, [Source.fromStaticValue(value)])
    for name, (output, title) in (outputs or {}).items():
        out = QgsProcessingModelOutput(name, title)
        out.setChildId(child_id)
        out.setChildOutputName(output)
        out.setPosition(QPointF(position[0] + 200, position[1] + 60))
        step.setModelOutputs({**step.modelOutputs(), name: out})
    model.addChildAlgorithm(step)


def given(name):
    return Source.fromModelParameter(name)


def made(child_id, output):
    return Source.fromChildOutput(child_id, output)


child("orvane:pressure", "pressure", (420, 60), {"developed": given("developed"), **kernel})
child("orvane:potential", "potential", (420, 200),
      {"start": given("developed"), "subregions": given("subregions"),
       "development_pressure": made("pressure", "output"), "predictors": given("predictors"),
       "random_seed": 42})
child("orvane:simulate", "simulate", (420, 340),
      {"developed": given("developed"), "subregions": given("subregions"), "predictors": given("predictors"),
       "devpot_params": made("potential", "output"), "development_pressure": made("pressure", "output"),
       **kernel, "demand": given("demand"), "patch_sizes": given("patch_sizes"), "discount_factor": 1,
       "num_neighbors": "4", "seed_search": "probability", "compactness_mean": 0.4, "compactness_range": 0.1,
       "random_seed": 42},
      {"final": ("output", "Final development map")})
child("orvane:validate", "validate", (420, 480),
      {"start": given("developed"), "reference": given("reference"),
       "simulated": made("simulate", "output"), "factors": "1,4,16"},
      {"validation": ("output", "Validation table (CSV)")})
model.updateDestinationParameters()
target = os.path.join(root, "qgis", "orvane_chain.model3")
if not model.toFile(target):
    sys.exit("cannot write " + target)
print("wrote", target)
app.exitQgis()
