"""The plugin: registers the provider with the Processing registry."""

from qgis.core import QgsApplication

from .provider import OrvaneProvider


class OrvanePlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802 (QGIS's name)
        # Called by qgis_process too, which never calls initGui.
        if self.provider is None:
            self.provider = OrvaneProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
