"""Orvane's programs as QGIS Processing algorithms."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import OrvanePlugin

    return OrvanePlugin(iface)
