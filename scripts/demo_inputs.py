#!/usr/bin/python3
"""Array work behind scripts/make_demo_data.sh: derives the Olinda demo inputs.

Sub-commands (called in this order by make_demo_data.sh):
  grid LANDSAT                      print "-te xmin ymin xmax ymax -ts cols rows"
  classify LANDSAT OUT              developed 1 / undeveloped 0 / water 255
  finish --classes .. --elevation .. --slope .. --distance .. --out DIR
                                    writes every demo input into DIR

Needs only python3-gdal and python3-numpy (Debian packages).
"""
import argparse
import os
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

# Band order of the scene: Landsat 7 ETM+ bands 1, 2, 3, 4, 5, 7.
BLUE, GREEN, RED, NIR, SWIR1, SWIR2 = range(6)

# Spectral thresholds. Water first (excluded), then built-up land: little
# vegetation and more short-wave than near-infrared reflectance.
NDWI_WATER = 0.3
NDVI_BUILT_MAX = 0.25
NDBI_BUILT_MIN = -0.05

WATER = 255

# Subregions: four blocks split at this row and column, ids row-major.
SPLIT_ROW = 120
SPLIT_COL = 180

# Demand: share of each subregion's undeveloped cells converted per step.
YEARS = [2025, 2030, 2035, 2040, 2045]
STEP_SHARES = [0.040, 0.045, 0.050, 0.050, 0.055]

# Observed patches larger than this are the continuous urban fabric, not
# patches of new development.
MAX_PATCH = 150

INT_NULL = 255


def read(path):
    ds = gdal.Open(path)
    return ds, ds.ReadAsArray()


def nodata_of(path):
    ds = gdal.Open(path)
    value = ds.GetRasterBand(1).GetNoDataValue()
    ds = None
    return value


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


def cmd_grid(args):
    ds = gdal.Open(args.landsat)
    x0, dx, _, y0, _, dy = ds.GetGeoTransform()
    cols, rows = ds.RasterXSize, ds.RasterYSize
    print("-te %.6f %.6f %.6f %.6f -ts %d %d" % (x0, y0 + rows * dy, x0 + cols * dx, y0, cols, rows))


def index(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        v = (a - b) / (a + b)
    return np.nan_to_num(v, nan=0.0)


def majority3(mask):
    """3 x 3 majority filter: removes single-cell speckle of the classes."""
    p = np.pad(mask.astype(np.int32), 1, mode="edge")
    rows, cols = mask.shape
    s = sum(p[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols] for dr in (-1, 0, 1) for dc in (-1, 0, 1))
    return s >= 5


def cmd_classify(args):
    ds, bands = read(args.landsat)
    b = bands.astype(np.float64)
    ndvi = index(b[NIR], b[RED])
    ndbi = index(b[SWIR1], b[NIR])
    ndwi = index(b[GREEN], b[NIR])
    water = ndwi > NDWI_WATER
    built = majority3((ndvi < NDVI_BUILT_MAX) & (ndbi > NDBI_BUILT_MIN))
    classes = np.where(built, 1, 0).astype(np.uint8)
    classes[water] = WATER
    write_tif(args.out, ds, classes, gdal.GDT_Byte, WATER)
    print("classes: %d developed, %d undeveloped, %d water"
          % ((classes == 1).sum(), (classes == 0).sum(), (classes == WATER).sum()))


def components(mask):
    """4-connected components of `mask`: label array and sizes (label 1..)."""
    rows, cols = mask.shape
    labels = np.zeros(mask.shape, dtype=np.int32)
    sizes = [0]
    for r0, c0 in zip(*np.nonzero(mask)):
        if labels[r0, c0]:
            continue
        lab = len(sizes)
        labels[r0, c0] = lab
        stack = [(r0, c0)]
        count = 0
        while stack:
            r, c = stack.pop()
            count += 1
            for rr, cc in ((r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1)):
                if 0 <= rr < rows and 0 <= cc < cols and mask[rr, cc] and not labels[rr, cc]:
                    labels[rr, cc] = lab
                    stack.append((rr, cc))
        sizes.append(count)
    return labels, np.array(sizes)


def cmd_finish(args):
    ref, classes = read(args.classes)
    _, elevation = read(args.elevation)
    _, slope = read(args.slope)
    _, distance = read(args.distance)
    rows, cols = classes.shape

    # One mask of excluded cells for every input: water and cells the DEM
    # does not cover.
    dem_nodata = nodata_of(args.elevation)
    slope_nodata = nodata_of(args.slope)
    excluded = (classes == WATER) | ~np.isfinite(elevation) | ~np.isfinite(slope)
    if dem_nodata is not None:
        excluded |= elevation == dem_nodata
    if slope_nodata is not None:
        excluded |= slope == slope_nodata
    developed = (classes == 1) & ~excluded
    undeveloped = (classes == 0) & ~excluded

    os.makedirs(args.out, exist_ok=True)
    out = lambda name: os.path.join(args.out, name)

    dev = np.where(developed, 1, 0).astype(np.uint8)
    dev[excluded] = INT_NULL
    write_tif(out("developed.tif"), ref, dev, gdal.GDT_Byte, INT_NULL)

    ids = np.zeros((rows, cols), dtype=np.uint8)
    ids[:SPLIT_ROW, :SPLIT_COL] = 1
    ids[:SPLIT_ROW, SPLIT_COL:] = 2
    ids[SPLIT_ROW:, :SPLIT_COL] = 3
    ids[SPLIT_ROW:, SPLIT_COL:] = 4
    ids[excluded] = INT_NULL
    write_tif(out("subregions.tif"), ref, ids, gdal.GDT_Byte, INT_NULL)
    region_ids = [1, 2, 3, 4]

    def float_map(name, values, decimals):
        v = np.round(values.astype(np.float64), decimals).astype(np.float32)
        v[excluded] = np.nan
        write_tif(out(name + ".tif"), ref, v, gdal.GDT_Float32, float("nan"))
        return v

    float_map("slope", slope, 1)
    float_map("elevation", np.maximum(elevation, 0.0), 1)
    float_map("dist_developed", distance, 1)

    # Demand: whole cells per subregion and step, well inside what each
    # subregion can offer.
    available = {r: int((undeveloped & (ids == r)).sum()) for r in region_ids}
    with open(out("demand.csv"), "w") as f:
        f.write("year," + ",".join(str(r) for r in region_ids) + "\n")
        for year, share in zip(YEARS, STEP_SHARES):
            f.write("%d,%s\n" % (year, ",".join(str(int(round(available[r] * share))) for r in region_ids)))

    # Patch sizes: the developed patches found in the scene, by the subregion
    # holding the patch's first cell; the continuous urban fabric is left out.
    labels, sizes = components(developed)
    first = {}
    for r, c in zip(*np.nonzero(labels)):
        first.setdefault(labels[r, c], ids[r, c])
    columns = {r: [] for r in region_ids}
    for lab in range(1, len(sizes)):
        if sizes[lab] <= MAX_PATCH:
            columns[int(first[lab])].append(int(sizes[lab]))
    length = max(len(v) for v in columns.values())
    with open(out("patch_sizes.csv"), "w") as f:
        f.write(",".join(str(r) for r in region_ids) + "\n")
        for i in range(length):
            f.write(",".join(str(columns[r][i]) if i < len(columns[r]) else "" for r in region_ids) + "\n")

    # Report: what the scenario looks like.
    print("cells: %d developed, %d undeveloped, %d excluded"
          % ((dev == 1).sum(), undeveloped.sum(), excluded.sum()))
    for r in region_ids:
        demand = sum(int(round(available[r] * s)) for s in STEP_SHARES)
        print("subregion %d: %5d undeveloped, demand %4d in %d steps, %2d patches (max %3d)"
              % (r, available[r], demand, len(YEARS), len(columns[r]),
                 max(columns[r]) if columns[r] else 0))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("grid")
    g.add_argument("landsat")
    c = sub.add_parser("classify")
    c.add_argument("landsat")
    c.add_argument("out")
    f = sub.add_parser("finish")
    for name in ("classes", "elevation", "slope", "distance", "out"):
        f.add_argument("--" + name, required=True)
    args = ap.parse_args()
    {"grid": cmd_grid, "classify": cmd_classify, "finish": cmd_finish}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
