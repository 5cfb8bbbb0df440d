// GeoTIFF blocks decoded without GDAL: every sample type, coding, predictor
// and block layout against what GDAL reads from the same file, rows through
// the region against a copy only GDAL reads, and damaged blocks.
#include <gtest/gtest.h>

#include <gdal.h>
#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/raster.h"
#include "host/tiff_read.h"
#include "tests/fixtures.h"

namespace {

// 37 x 23 cells: tiles of 16 x 16 and strips of 5 rows both end part-way.
constexpr int COLS = 37;
constexpr int ROWS = 23;

// The test maps' grid as the current region.
Region test_region() {
    Region region;
    region.rows = ROWS;
    region.cols = COLS;
    region.north = 9000000;
    region.south = 9000000 - ROWS * 30.0;
    region.west = 500000;
    region.east = 500000 + COLS * 30.0;
    region.ns_res = region.ew_res = 30;
    region.crs_wkt = wkt_of("EPSG:32725");
    return region;
}

struct Coding {
    const char* compress;
    int predictor;
};

struct Layout {
    bool tiled;
    const char* name;
};

// Cell values covering a type's whole range (so that differencing wraps),
// with NaN, infinities, negative zero and tiny numbers in float maps.
std::vector<double> cell_values(GDALDataType type) {
    std::vector<double> v(size_t(ROWS) * COLS);
    uint64_t state = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint32_t r = uint32_t(state >> 32);
        switch (type) {
        case GDT_Byte:
            v[i] = r & 0xff;
            break;
        case GDT_UInt16:
            v[i] = r & 0xffff;
            break;
        case GDT_Int16:
            v[i] = int16_t(r & 0xffff);
            break;
        case GDT_UInt32:
            v[i] = r;
            break;
        case GDT_Int32:
            v[i] = int32_t(r);
            break;
        default:
            v[i] = (double(int32_t(r)) / 977.0) * (i % 3 == 0 ? 1e-3 : 1.0);
            break;
        }
    }
    if (type == GDT_Float32 || type == GDT_Float64) {
        v[3] = std::numeric_limits<double>::quiet_NaN();
        v[40] = std::numeric_limits<double>::infinity();
        v[41] = -std::numeric_limits<double>::infinity();
        v[77] = -0.0;
        v[78] = 1e-40;  // below float's normal range
    }
    return v;
}

// The map written by GDAL with the given coding and layout; the nodata
// value (when `nodata`) is the value of the first cell.
void write_map(const std::string& path, GDALDataType type, const Coding& coding, const Layout& layout,
               bool nodata) {
    GDALAllRegister();
    char** options = nullptr;
    options = CSLSetNameValue(options, "COMPRESS", coding.compress);
    if (coding.predictor > 1)
        options = CSLSetNameValue(options, "PREDICTOR", std::to_string(coding.predictor).c_str());
    if (layout.tiled) {
        options = CSLSetNameValue(options, "TILED", "YES");
        options = CSLSetNameValue(options, "BLOCKXSIZE", "16");
        options = CSLSetNameValue(options, "BLOCKYSIZE", "16");
    } else {
        options = CSLSetNameValue(options, "BLOCKYSIZE", "5");
    }
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), COLS, ROWS, 1, type, options);
    CSLDestroy(options);
    ASSERT_NE(ds, nullptr) << path;
    double gt[6] = {500000, 30, 0, 9000000, 0, -30};
    GDALSetGeoTransform(ds, gt);
    GDALSetProjection(ds, wkt_of("EPSG:32725").c_str());
    std::vector<double> values = cell_values(type);
    if (nodata) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), values[0]);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, COLS, ROWS, values.data(), COLS, ROWS,
                           GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
}

const GDALDataType TYPES[] = {GDT_Byte,  GDT_UInt16,  GDT_Int16,  GDT_UInt32,
                              GDT_Int32, GDT_Float32, GDT_Float64};
const Coding CODINGS[] = {{"NONE", 1}, {"DEFLATE", 1}, {"DEFLATE", 2}, {"DEFLATE", 3}};
const Layout LAYOUTS[] = {{true, "tiles of 16 x 16"}, {false, "strips of 5 rows"}};

bool is_float(GDALDataType type) { return type == GDT_Float32 || type == GDT_Float64; }

class TiffReadTest : public ::testing::Test {
protected:
    TempMapset mapset;
    void SetUp() override { raster_reset_window(); }
    void TearDown() override {
        raster_set_threads(1);
        raster_reset_window();
    }
};

// Each combination, decoded here on one thread and on two (the next block
// row read ahead), rows of the whole width and of a window across block
// edges, in every target type that holds the samples exactly: the bytes
// must be GDAL's.
TEST_F(TiffReadTest, DecodedRowsAreGdalsForEveryTypeCodingAndLayout) {
    const std::string path = mapset.path("m.tif");
    const int windows[][2] = {{0, COLS}, {13, 20}, {36, 1}};
    for (GDALDataType type : TYPES)
        for (const Coding& coding : CODINGS)
            for (const Layout& layout : LAYOUTS) {
                if (coding.predictor == 3 && !is_float(type)) continue;  // floats only
                SCOPED_TRACE(std::string(GDALGetDataTypeName(type)) + ", " + coding.compress + " predictor " +
                             std::to_string(coding.predictor) + ", " + layout.name);
                write_map(path, type, coding, layout, false);
                GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
                ASSERT_NE(ds, nullptr);
                GDALRasterBandH band = GDALGetRasterBand(ds, 1);
                for (GDALDataType target : {GDT_Int32, GDT_Float32, GDT_Float64}) {
                    if (!tiff_converts_exactly(type, target)) continue;
                    const int size = GDALGetDataTypeSizeBytes(target);
                    for (int threads : {1, 2}) {
                        TiffBlocks blocks;
                        ASSERT_TRUE(tiff_open_blocks(ds, path, blocks));
                        for (const auto& w : windows)
                            for (int row = 0; row < ROWS; ++row) {
                                std::vector<unsigned char> ours(size_t(w[1]) * size),
                                    gdal(size_t(w[1]) * size);
                                tiff_decode_rows(blocks, row, w[0], w[1], threads, "m");
                                tiff_copy_row(blocks, row, w[0], w[1], ours.data(), target);
                                ASSERT_EQ(GDALRasterIO(band, GF_Read, w[0], row, w[1], 1, gdal.data(), w[1],
                                                       1, target, 0, 0),
                                          CE_None);
                                ASSERT_EQ(std::memcmp(ours.data(), gdal.data(), ours.size()), 0)
                                    << "row " << row << ", columns from " << w[0] << " as "
                                    << GDALGetDataTypeName(target) << " on " << threads << " threads";
                            }
                    }
                }
                GDALClose(ds);
            }
}

// Rows through the region (nodata to null, each cell type) of a map this
// decoder reads and of the same map in LZW, which only GDAL reads.
TEST_F(TiffReadTest, RowsThroughTheRegionMatchAMapOnlyGdalReads) {
    Grid g;
    g.rows = ROWS;
    g.cols = COLS;
    raster_set_window(test_region());
    raster_set_threads(2);
    for (GDALDataType type : TYPES)
        for (bool nodata : {false, true}) {
            const Coding coding = is_float(type) ? Coding{"DEFLATE", 3} : Coding{"DEFLATE", 2};
            SCOPED_TRACE(std::string(GDALGetDataTypeName(type)) +
                         (nodata ? " with nodata" : " without nodata"));
            write_map(mapset.path("ours.tif"), type, coding, LAYOUTS[0], nodata);
            write_map(mapset.path("gdal.tif"), type, {"LZW", coding.predictor}, LAYOUTS[0], nodata);
            for (const auto& [name, decoded_here] : {std::pair{"ours", true}, std::pair{"gdal", false}}) {
                GDALDatasetH ds = GDALOpen(mapset.path(std::string(name) + ".tif").c_str(), GA_ReadOnly);
                TiffBlocks blocks;
                EXPECT_EQ(tiff_open_blocks(ds, mapset.path(std::string(name) + ".tif"), blocks),
                          decoded_here);
                GDALClose(ds);
            }
            for (RasterType cell : {CELL_INT, CELL_FLOAT, CELL_DOUBLE}) {
                const int ours_fd = raster_open_old("ours", "");
                const int gdal_fd = raster_open_old("gdal", "");
                for (int row = 0; row < ROWS; ++row) {
                    std::vector<unsigned char> ours = raster_allocate_buf(cell),
                                               gdal = raster_allocate_buf(cell);
                    raster_get_row(ours_fd, ours.data(), row, cell);
                    raster_get_row(gdal_fd, gdal.data(), row, cell);
                    ASSERT_EQ(ours, gdal) << "row " << row << " as cell type " << cell;
                }
                raster_close(ours_fd);
                raster_close(gdal_fd);
            }
        }
}

// A block whose stored bytes are damaged ends the run with a message naming
// the map and its file, not with a crash or wrong cells; the blocks before
// it read as they are.
TEST_F(TiffReadTest, DamagedBlockIsFatalAndNamesTheFile) {
    const std::string path = mapset.path("bad.tif");
    write_map(path, GDT_Float32, {"DEFLATE", 3}, LAYOUTS[0], false);
    uint64_t offset = 0, size = 0;
    {
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        offset = std::stoull(GDALGetMetadataItem(band, "BLOCK_OFFSET_1_1", "TIFF"));
        size = std::stoull(GDALGetMetadataItem(band, "BLOCK_SIZE_1_1", "TIFF"));
        GDALClose(ds);
    }
    ASSERT_GT(size, 8u);
    {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, long(offset + 2), SEEK_SET);
        const std::vector<unsigned char> junk(size_t(size - 2), 0xff);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    raster_set_window(test_region());
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        raster_set_threads(threads);
        const int fd = raster_open_old("bad", "");
        std::vector<float> row(COLS);
        const std::vector<double> values = cell_values(GDT_Float32);
        raster_get_row(fd, row.data(), 0, CELL_FLOAT);
        EXPECT_EQ(row[5], float(values[5]));
        const std::string message = fatal_message([&] { raster_get_row(fd, row.data(), 16, CELL_FLOAT); });
        EXPECT_NE(message.find("<bad>"), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        raster_close(fd);
    }
}

}  // namespace
