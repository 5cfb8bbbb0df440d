#!/usr/bin/python3
"""Class maps behind the pictures of scripts/flood_demo.sh.

Usage: scripts/flood_demo_maps.py OUTDIR DEMO_DIR STEPS

Reads the run's final.tif, step_<s>.tif and adaptation_<s>.tif in OUTDIR and
demo/developed.tif, and writes two kinds of Byte maps (no data 0: water and
other excluded cells):
  flood_final_classes.tif   1 undeveloped, 2 developed before the run,
                            3 developed during the run, 4 adapted, 5 abandoned
  flood_affected_<s>.tif    1 land, 2 developed, 3 adapted in step s,
                            4 abandoned in step s
and prints one line per step: "step abandoned adapted".
Needs only python3-gdal and python3-numpy.
"""
import os
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

INT_NULL = -2147483648


def read(path):
    ds = gdal.Open(path)
    return ds, ds.ReadAsArray()


def write_classes(path, ref, classes):
    rows, cols = classes.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal.GDT_Byte, ["COMPRESS=DEFLATE"])
    ds.SetGeoTransform(ref.GetGeoTransform())
    ds.SetProjection(ref.GetProjection())
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(0)
    band.WriteArray(classes.astype(np.uint8))
    ds.FlushCache()
    ds = None


def main():
    out, demo, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ref, developed = read(os.path.join(demo, "developed.tif"))
    land = developed != 255
    at = lambda name: os.path.join(out, name)
    digits = len(str(steps))
    step_map = lambda s: read(at("step_%0*d.tif" % (digits, s)))[1]
    adaptation = lambda s: read(at("adaptation_%0*d.tif" % (digits, s)))[1]

    # In a flood run undeveloped cells show no data, abandoned cells -n.
    final = read(at("final.tif"))[1]
    adapted_last = adaptation(steps)
    classes = np.zeros(final.shape, dtype=np.uint8)
    classes[land] = 1
    classes[land & (final == 0)] = 2
    classes[land & (final >= 1)] = 3
    classes[land & (final >= 0) & (final != INT_NULL) & (adapted_last > 0)] = 4
    classes[land & (final < 0) & (final != INT_NULL)] = 5
    write_classes(at("flood_final_classes.tif"), ref, classes)

    before = np.zeros(final.shape, dtype=np.int32)
    for s in range(1, steps + 1):
        state = step_map(s)
        now = adaptation(s)
        abandoned = land & (state == -s)
        adapted = land & (now > 0) & (now != before) & ~abandoned
        c = np.zeros(final.shape, dtype=np.uint8)
        c[land] = 1
        c[land & (state >= 0) & (state != INT_NULL)] = 2
        c[adapted] = 3
        c[abandoned] = 4
        write_classes(at("flood_affected_%d.tif" % s), ref, c)
        print("%d %d %d" % (s, abandoned.sum(), adapted.sum()))
        before = np.where(now == INT_NULL, 0, now)


if __name__ == "__main__":
    sys.exit(main())
