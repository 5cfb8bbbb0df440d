"""Screenshots of Orvane inside a real QGIS window: the simulation's dialog
and the demo's result styled on the map (docs/qgis_simulate_dialog.png,
docs/qgis_demo_map.png).

Run by scripts/qgis_screenshots.sh, which starts QGIS under Xvfb with this
file as its start-up code; the programs must be on PATH.
"""

import os
import shutil
import tempfile

import processing
from qgis.core import QgsApplication, QgsProject, QgsRasterLayer
from qgis.PyQt.QtCore import QSize, QTimer
from qgis.utils import iface

root = os.environ["ORVANE_ROOT"]
docs = os.path.join(root, "docs")
work = tempfile.mkdtemp(prefix="orvane-shots-")
# QGIS keeps statistics beside the layers it opens: it reads a copy.
demo = os.path.join(work, "demo")
shutil.copytree(os.path.join(root, "demo"), demo, ignore=shutil.ignore_patterns("flood", "*.md", "LICENSE*"))


def path(name):
    return os.path.join(demo, name)


def make_parameters(layers, potential):
    return {
        "developed": layers["developed"], "subregions": layers["subregions"],
        "predictors": [layers["slope"], layers["elevation"]], "devpot_params": potential,
        "development_pressure": layers["devpressure"], "development_pressure_approach": "gravity",
        "n_dev_neighbourhood": 10, "gamma": 1.5, "scaling_factor": 1, "demand": path("demand.csv"),
        "patch_sizes": path("patch_sizes.csv"), "discount_factor": 1, "num_neighbors": "4",
        "seed_search": "probability", "compactness_mean": 0.4, "compactness_range": 0.1, "random_seed": 42,
    }


parameters = {}


def prepare():
    # The inputs as a person has them: layers of the project, by name.
    layers = {}
    for name in ("developed", "subregions", "slope", "elevation", "devpressure"):
        layers[name] = QgsRasterLayer(path(name + ".tif"), name)
        QgsProject.instance().addMapLayer(layers[name], name == "developed")
    # The coefficients name their predictors as the run is given them (here the
    # layers' files), so they are fitted through QGIS too.
    potential = processing.run("orvane:potential", {
        "start": layers["developed"], "subregions": layers["subregions"],
        "development_pressure": layers["devpressure"], "predictors": [layers["slope"], layers["elevation"]],
        "random_seed": 42, "output": os.path.join(work, "potential.csv")})["output"]
    parameters.update(make_parameters(layers, potential))


problems = []


def finish():
    shutil.rmtree(work, ignore_errors=True)
    with open(os.environ["ORVANE_SHOTS_STATUS"], "w") as f:
        f.write("\n".join(problems) if problems else "ok")
    QgsApplication.exit(1 if problems else 0)


def shoot_map():
    try:
        iface.mainWindow().grab().save(os.path.join(docs, "qgis_demo_map.png"))
    except Exception as error:  # noqa: BLE001 (reported, then QGIS quits)
        problems.append("map: {}".format(error))
    finish()


def show_map():
    try:
        results = processing.runAndLoadResults(
            "orvane:simulate", dict(parameters, output=os.path.join(work, "final.tif")))
        loaded = [layer for layer in QgsProject.instance().mapLayers().values()
                  if layer.source() == results.get("output")]
        if not loaded:
            raise RuntimeError("the simulation's map was not loaded: {}".format(results))
        layer = loaded[0]
        iface.setActiveLayer(layer)
        # The legend shows the style's classes.
        tree = QgsProject.instance().layerTreeRoot()
        tree.findLayer(layer.id()).setExpanded(True)
        tree.findLayer(parameters["developed"].id()).setExpanded(False)
        iface.mapCanvas().setExtent(layer.extent())
        iface.mapCanvas().refreshAllLayers()
    except Exception as error:  # noqa: BLE001
        problems.append("run: {}".format(error))
        finish()
        return
    # Rendering takes its time on a virtual display.
    QTimer.singleShot(4000, shoot_map)


def shoot_dialog():
    try:
        prepare()
        dialog = processing.createAlgorithmDialog("orvane:simulate", parameters)
        dialog.resize(QSize(1100, 820))
        dialog.show()
        QTimer.singleShot(1500, lambda: (dialog.grab().save(os.path.join(docs, "qgis_simulate_dialog.png")),
                                         dialog.close(), show_map()))
    except Exception as error:  # noqa: BLE001
        problems.append("dialog: {}".format(error))
        finish()


iface.mainWindow().resize(QSize(1280, 800))
iface.mainWindow().showNormal()
QTimer.singleShot(3000, shoot_dialog)
# Whatever happens, QGIS does not stay open.
QTimer.singleShot(300000, lambda: (problems.append("timed out"), finish()))
