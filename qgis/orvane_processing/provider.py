"""The Orvane provider: one algorithm per program found."""

from qgis.core import Qgis, QgsMessageLog, QgsProcessingProvider

from . import programs
from .algorithm import OrvaneAlgorithm

FOLDER_SETTING = "ORVANE_FOLDER"
LOG_TAG = "Orvane"


def _config():
    # The Processing plugin's settings; imported late, as QGIS loads it
    # before the providers of other plugins.
    from processing.core.ProcessingConfig import ProcessingConfig, Setting

    return ProcessingConfig, Setting


class OrvaneProvider(QgsProcessingProvider):
    def load(self):
        config, setting = _config()
        config.addSetting(setting(self.name(), FOLDER_SETTING,
                                  "Folder of the Orvane programs (empty: found on PATH)", "",
                                  valuetype=setting.FOLDER))
        config.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        config, _ = _config()
        config.removeSetting(FOLDER_SETTING)

    def id(self):
        return "orvane"

    def name(self):
        return "Orvane"

    def longName(self):
        return "Orvane land-use change simulation"

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802 (QGIS's name)
        # The programs write GeoTIFF maps only.
        return ["tif"]

    def loadAlgorithms(self):  # noqa: N802
        config, _ = _config()
        folder = (config.getSetting(FOLDER_SETTING) or "").strip()
        for name, program in programs.PROGRAMS:
            try:
                path = programs.find_program(program, folder)
                description = programs.read_description(path)
            except programs.ProgramProblem as problem:
                QgsMessageLog.logMessage(str(problem), LOG_TAG, Qgis.Warning)
                continue
            self.addAlgorithm(OrvaneAlgorithm(name, program, path, description))
