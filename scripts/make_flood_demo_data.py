#!/usr/bin/python3
"""Derives the coastal flood inputs of the Olinda demo (demo/flood/) from the
committed demo maps demo/elevation.tif and demo/developed.tif.

Usage: scripts/make_flood_demo_data.py [demo directory, default demo/]

Needs only python3-gdal and python3-numpy (Debian packages). The results are
committed, so the flood demo itself does not need this script. The same
inputs give the same files on every run.
"""
import math
import os
import sys
from collections import deque

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

# Bathtub water levels (m above the elevation model's zero) per return period
# (years). Illustrative: chosen to flood a visible but small part of the
# developed coast, not taken from a tide or surge study.
LEVELS = {10: 2.0, 50: 3.0, 100: 4.0}

# HUCs: bands of rows across the map. The coast runs north to south along the
# eastern edge, so each band is a strip of land draining east to the sea,
# like a string of small coastal catchments.
HUC_BANDS = 8

# Illustrative adaptive capacity: -1 in the north to +1 in the south of the
# map, plus up to 0.5 with distance from the sea (0 at the shore, full at
# DIST_FULL metres), clipped to [-1, 1].
DIST_FULL = 3000.0

# Depth-damage function: residential buildings, South America, of the JRC
# global flood depth-damage functions (Huizinga, de Moel & Szewczyk 2017,
# JRC105688): damage factor at each flood depth (m), in percent here.
DDF_DEPTHS = [0, 0.5, 1, 1.5, 2, 3, 4, 5, 6]
DDF_DAMAGE = [0, 49, 71, 84, 95, 98, 100, 100, 100]

# Illustrative persons per developed cell and subregion, for the population
# demand (same years and cells as demo/demand.csv).
PERSONS_PER_CELL = {1: 60, 2: 80, 3: 50, 4: 70}

# Illustrative redistribution matrix: percent of the households retreating
# from a subregion (rows) that move to each subregion (columns); OUTSIDE
# stands for leaving the demo area.
OUTSIDE = 9
REDISTRIBUTION = {
    1: {1: 60, 2: 10, 3: 15, 4: 5, OUTSIDE: 10},
    2: {1: 25, 2: 40, 3: 10, 4: 10, OUTSIDE: 15},
    3: {1: 10, 2: 5, 3: 70, 4: 5, OUTSIDE: 10},
    4: {1: 5, 2: 10, 3: 25, 4: 45, OUTSIDE: 15},
}

BYTE_NULL = 255
NEIGHBOURS4 = ((-1, 0), (1, 0), (0, -1), (0, 1))


def write_tif(path, ref, array, dtype, nodata):
    """One-band GeoTIFF on the grid of `ref`, DEFLATE-compressed."""
    opts = ["COMPRESS=DEFLATE", "ZLEVEL=9"]
    if dtype == gdal.GDT_Float32:
        opts.append("PREDICTOR=3")
    rows, cols = array.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, dtype, opts)
    ds.SetGeoTransform(ref.GetGeoTransform())
    ds.SetProjection(ref.GetProjection())
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(nodata)
    band.WriteArray(array)
    ds.FlushCache()
    ds = None


def components(mask):
    """4-connected components of `mask`: label array (0 outside) and sizes."""
    rows, cols = mask.shape
    labels = np.zeros(mask.shape, dtype=np.int32)
    sizes = [0]
    for r0, c0 in zip(*np.nonzero(mask)):
        if labels[r0, c0]:
            continue
        lab = len(sizes)
        labels[r0, c0] = lab
        queue = deque([(r0, c0)])
        count = 0
        while queue:
            r, c = queue.popleft()
            count += 1
            for dr, dc in NEIGHBOURS4:
                rr, cc = r + dr, c + dc
                if 0 <= rr < rows and 0 <= cc < cols and mask[rr, cc] and not labels[rr, cc]:
                    labels[rr, cc] = lab
                    queue.append((rr, cc))
        sizes.append(count)
    return labels, sizes


def find_sea(water):
    """The largest water body touching the eastern edge."""
    labels, sizes = components(water)
    edge = set(int(v) for v in labels[:, -1] if v)
    if not edge:
        sys.exit("no water on the eastern edge of the map")
    sea = max(edge, key=lambda lab: sizes[lab])
    return labels == sea


def bathtub(elevation, water, sea, level):
    """Cells connected to the sea through water or land below `level`."""
    rows, cols = elevation.shape
    passable = water | (np.nan_to_num(elevation, nan=np.inf) < level)
    flooded = sea.copy()
    queue = deque(zip(*np.nonzero(sea)))
    while queue:
        r, c = queue.popleft()
        for dr, dc in NEIGHBOURS4:
            rr, cc = r + dr, c + dc
            if 0 <= rr < rows and 0 <= cc < cols and passable[rr, cc] and not flooded[rr, cc]:
                flooded[rr, cc] = True
                queue.append((rr, cc))
    return flooded & ~water


def nearest_source(sources, values, cell):
    """Distance (m) to the nearest source cell and that cell's value, by a
    two-pass chamfer transform (3-4 weights, near-Euclidean)."""
    rows, cols = sources.shape
    big = np.inf
    dist = np.where(sources, 0.0, big)
    val = np.where(sources, values, np.nan)
    forward = ((-1, -1, 4), (-1, 0, 3), (-1, 1, 4), (0, -1, 3))
    backward = ((1, 1, 4), (1, 0, 3), (1, -1, 4), (0, 1, 3))
    d = dist.tolist()
    v = val.tolist()
    for offsets, rng_r, rng_c in ((forward, range(rows), range(cols)),
                                  (backward, range(rows - 1, -1, -1), range(cols - 1, -1, -1))):
        for r in rng_r:
            dr_row = d[r]
            for c in rng_c:
                best = dr_row[c]
                for dr, dc, w in offsets:
                    rr, cc = r + dr, c + dc
                    if 0 <= rr < rows and 0 <= cc < cols and d[rr][cc] + w < best:
                        best = d[rr][cc] + w
                        v[r][c] = v[rr][cc]
                dr_row[c] = best
    return np.array(d) / 3.0 * cell, np.array(v)


def water_surface(water, sea, elevation, labels_sizes):
    """Surface elevation of every water cell: 0 for the sea, the lowest land
    elevation on its shore for any other water body."""
    labels, sizes = labels_sizes
    rows, cols = water.shape
    surface = np.full(water.shape, np.nan)
    surface[sea] = 0.0
    for lab in range(1, len(sizes)):
        body = labels == lab
        if (body & sea).any():
            continue
        shore = np.zeros(water.shape, dtype=bool)
        shore[1:, :] |= body[:-1, :]
        shore[:-1, :] |= body[1:, :]
        shore[:, 1:] |= body[:, :-1]
        shore[:, :-1] |= body[:, 1:]
        shore &= ~water & np.isfinite(elevation)
        surface[body] = elevation[shore].min() if shore.any() else 0.0
    return surface


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    demo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "demo")
    out = os.path.join(demo, "flood")
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)

    ref = gdal.Open(os.path.join(demo, "developed.tif"))
    developed = ref.ReadAsArray()
    elevation = gdal.Open(os.path.join(demo, "elevation.tif")).ReadAsArray().astype(np.float64)
    subregions = gdal.Open(os.path.join(demo, "subregions.tif")).ReadAsArray()
    rows, cols = developed.shape
    cell = ref.GetGeoTransform()[1]
    excluded = developed == BYTE_NULL
    # Excluded cells are water, except the last row, which the elevation
    # model does not cover.
    water = excluded.copy()
    water[-1, :] = False
    labels_sizes = components(water)
    sea = find_sea(water)
    land = ~excluded

    # HAND: height above the nearest water cell's surface.
    surface = water_surface(water, sea, elevation, labels_sizes)
    dist_water, nearest_surface = nearest_source(water, surface, cell)
    hand = np.maximum(elevation - nearest_surface, 0.0)
    hand = np.round(hand, 1).astype(np.float32)
    hand[excluded] = np.nan
    write_tif(path("hand.tif"), ref, hand, gdal.GDT_Float32, float("nan"))

    # Bathtub depth maps.
    for period, level in sorted(LEVELS.items()):
        flooded = bathtub(elevation, water, sea, level)
        depth = np.where(flooded, level - elevation, 0.0)
        depth = np.round(depth, 1).astype(np.float32)
        depth[excluded] = np.nan
        write_tif(path("depth_%d.tif" % period), ref, depth, gdal.GDT_Float32, float("nan"))
        print("%3d-year flood, level %.1f m: %5d cells flooded, %5d of them developed, max depth %.1f m"
              % (period, level, flooded.sum(), (flooded & (developed == 1)).sum(), depth[land].max()))

    # HUCs: equal bands of rows, numbered from the north.
    band = (np.arange(rows) * HUC_BANDS) // rows + 1
    huc = np.repeat(band[:, None], cols, axis=1).astype(np.uint8)
    huc[excluded] = BYTE_NULL
    write_tif(path("huc.tif"), ref, huc, gdal.GDT_Byte, BYTE_NULL)

    # Adaptive capacity (illustrative).
    dist_sea, _ = nearest_source(sea, np.zeros(sea.shape), cell)
    north_south = -1.0 + 2.0 * np.arange(rows)[:, None] / (rows - 1)
    capacity = north_south + 0.5 * np.minimum(dist_sea / DIST_FULL, 1.0)
    capacity = np.round(np.clip(capacity, -1.0, 1.0), 2).astype(np.float32)
    capacity[excluded] = np.nan
    write_tif(path("adaptive_capacity.tif"), ref, capacity, gdal.GDT_Float32, float("nan"))

    with open(path("floods.csv"), "w") as f:
        f.write("step,probability,map\n")
        for period in sorted(LEVELS):
            f.write("1,%s,depth_%d\n" % (repr(1.0 / period), period))

    with open(path("ddf.csv"), "w") as f:
        f.write("depth," + ",".join("%g" % d for d in DDF_DEPTHS) + "\n")
        f.write("1," + ",".join("%g" % d for d in DDF_DAMAGE) + "\n")

    ids = sorted(REDISTRIBUTION)
    columns = ids + [OUTSIDE]
    with open(path("redistribution.csv"), "w") as f:
        f.write("from," + ",".join(str(c) for c in columns) + "\n")
        for r in ids:
            row = REDISTRIBUTION[r]
            assert sum(row.values()) == 100
            f.write("%d,%s\n" % (r, ",".join(str(row[c]) for c in columns)))

    # Population demand: the area demand's cells times persons per cell.
    with open(os.path.join(demo, "demand.csv")) as f:
        lines = [line.strip().split(",") for line in f if line.strip()]
    header = [int(v) for v in lines[0][1:]]
    with open(path("population.csv"), "w") as f:
        f.write("year," + ",".join(str(r) for r in header) + "\n")
        for line in lines[1:]:
            values = [int(round(float(v) * PERSONS_PER_CELL[r])) for r, v in zip(header, line[1:])]
            f.write("%s,%s\n" % (line[0], ",".join(str(v) for v in values)))

    print("sea: %d cells; hand on land: median %.1f m; capacity on land: %.2f .. %.2f"
          % (sea.sum(), float(np.median(hand[land])), float(np.nanmin(capacity)), float(np.nanmax(capacity))))
    for h in range(1, HUC_BANDS + 1):
        m = (huc == h) & land
        flooded = bathtub(elevation, water, sea, LEVELS[100]) & m
        print("HUC %d: %5d land cells, %4d developed under the 100-year flood"
              % (h, m.sum(), (flooded & (developed == 1)).sum()))
    print("Flood inputs written to %s" % out)


if __name__ == "__main__":
    sys.exit(main())
