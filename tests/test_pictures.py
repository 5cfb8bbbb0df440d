#!/usr/bin/python3
"""The demos' pictures (scripts/pictures.py) on small maps made here: the
same maps give the same bytes, the files carry no time or software name,
every class keeps a colour of its own, probability 0 is not a small
probability, and flooded cells are framed in groups.

Run by CTest; needs python3-gdal, python3-numpy and python3-matplotlib
(scripts/install-deps.sh installs them) and is skipped without them.
"""
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts")

try:
    import numpy as np
    from osgeo import gdal

    sys.path.insert(0, SCRIPTS)
    import pictures
    MISSING = None
except ImportError as e:  # pragma: no cover - only without the packages
    MISSING = str(e)


def chunks(path):
    """The PNG chunk types of a file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    types, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        types.append(kind.decode("ascii"))
        at += 12 + length
    return types


def write_map(path, values, gdal_type, nodata=None):
    rows, cols = values.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal_type)
    ds.SetGeoTransform((0, 30, 0, 0, 0, -30))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(values)
    ds = None


def distance(a, b):
    return sum((x - y) ** 2 for x, y in zip(a[:3], b[:3])) ** 0.5


@unittest.skipIf(MISSING is not None, "scripts/pictures.py needs %s (scripts/install-deps.sh demo)" % MISSING)
class Pictures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.demo = os.path.join(self.dir, "demo")
        os.mkdir(self.demo)
        # 20 x 20 cells: the last column water, the top-left block developed
        # before the run, then one band of cells per step.
        developed = np.zeros((20, 20), dtype=np.uint8)
        developed[:, 19] = 255
        developed[:5, :5] = 1
        write_map(os.path.join(self.demo, "developed.tif"), developed, gdal.GDT_Byte, 255)
        with open(os.path.join(self.demo, "demand.csv"), "w") as f:
            f.write("year,1\n2025,5\n2030,5\n2035,5\n")
        final = np.full((20, 20), -1, dtype=np.int32)
        final[:5, :5] = 0
        for s in (1, 2, 3):
            final[5 + s, :10] = s
        final[:, 19] = pictures.INT_NULL
        write_map(os.path.join(self.dir, "final.tif"), final, gdal.GDT_Int32, pictures.INT_NULL)
        for s in (1, 2, 3):
            step = np.where((final > s), -1, final).astype(np.int32)
            write_map(os.path.join(self.dir, "step_%d.tif" % s), step, gdal.GDT_Int32, pictures.INT_NULL)

    def tearDown(self):
        self.tmp.cleanup()

    def test_same_maps_give_the_same_bytes_without_time_or_software(self):
        pictures.draw_demo(self.dir, self.demo)
        first = {n: open(os.path.join(self.dir, n), "rb").read() for n in ("demo_final.png", "demo_steps.png")}
        pictures.draw_demo(self.dir, self.demo)
        for name, data in first.items():
            self.assertEqual(open(os.path.join(self.dir, name), "rb").read(), data, name)
            kinds = chunks(os.path.join(self.dir, name))
            for text_chunk in ("tIME", "tEXt", "iTXt", "zTXt"):
                self.assertNotIn(text_chunk, kinds, name)

    def test_committed_pictures_carry_no_time_or_text(self):
        docs = os.path.join(HERE, "..", "docs")
        names = [n for n in ("demo_final.png", "demo_steps.png", "ensemble_demo.png", "flood_demo_final.png",
                             "flood_demo_steps.png") if os.path.exists(os.path.join(docs, n))]
        self.assertTrue(names)
        for name in names:
            kinds = chunks(os.path.join(docs, name))
            for text_chunk in ("tIME", "tEXt", "iTXt", "zTXt"):
                self.assertNotIn(text_chunk, kinds, name)

    def test_every_class_of_a_development_map_has_a_distinct_colour(self):
        colours = [pictures.matplotlib.colors.to_rgba(c) for c in (pictures.UNDEVELOPED, pictures.BEFORE)]
        colours += list(pictures.step_colors(5)) + [(1.0, 1.0, 1.0, 1.0)]
        for i in range(len(colours)):
            for j in range(i + 1, len(colours)):
                # At least 0.15 apart in RGB (0..1 per channel): told apart at a glance.
                self.assertGreater(distance(colours[i], colours[j]), 0.15, (i, j))
        # The steps run from dark to light, so that their order reads in grey too.
        luminance = [0.2126 * r + 0.7152 * g + 0.0722 * b for r, g, b, _ in pictures.step_colors(5)]
        self.assertEqual(luminance, sorted(luminance))

    def test_the_classes_of_a_map_follow_its_values(self):
        land = np.array([[True, True, True, True, False]])
        values = np.array([[-1, 0, 1, 3, pictures.INT_NULL]], dtype=np.int32)
        np.testing.assert_array_equal(pictures.development_classes(values, land, 3), [[0, 1, 2, 4, -1]])

    def test_probability_zero_is_not_a_small_probability(self):
        prob = np.array([[0.0, 0.01, 0.05, 1.0, 0.0, np.nan]], dtype=np.float32)
        land = np.array([[True, True, True, True, True, False]])
        before = np.array([[False, False, False, False, True, False]])
        rgba = pictures.probability_rgba(prob, None, land, before)
        zero, small, smallish, one, developed, water = rgba[0]
        self.assertGreater(distance(zero, small), 0.5)
        self.assertGreater(distance(zero, smallish), 0.5)
        self.assertGreater(distance(small, one), 0.5)
        self.assertGreater(distance(developed, zero), 0.15)
        self.assertEqual(water[3], 0.0)  # excluded cells clear, white on the page
        self.assertEqual(zero[3], 1.0)

    def test_flooded_cells_are_framed_in_groups_apart(self):
        mask = np.zeros((200, 50), dtype=bool)
        mask[10:15, 40:45] = True
        mask[150:160, 20:30] = True
        self.assertEqual(pictures.affected_boxes(mask, margin=2, gap=30), [(8, 16, 38, 46), (148, 161, 18, 31)])
        self.assertEqual(pictures.affected_boxes(np.zeros((5, 5), dtype=bool)), [])


if __name__ == "__main__":
    if MISSING is not None:
        print("skipped: scripts/pictures.py needs %s (scripts/install-deps.sh demo)" % MISSING)
        sys.exit(77)  # CTest's skip
    unittest.main(verbosity=2)
