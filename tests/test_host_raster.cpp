// Raster maps through GDAL: lookup on the mapset search path, the current
// region, reading through the region, writing, colours, history, and the
// orvane-region command.
#include <gtest/gtest.h>

#include <gdal.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t N = RASTER_INT_NULL;
// NaN is unequal even to itself, so this value serves as input only, and results are tested with
// std::isnan.
const float FN = std::numeric_limits<float>::quiet_NaN();

// Builds the region that covers a grid cell for cell, with x0 and y0 as its north-west corner. For
// 4 rows of 30 m, south is y0 - 120. Tests that change rows, columns or bounds afterwards leave
// ns_res and ew_res as set here.
Region region_of(const Grid& g) {
    Region r;
    r.rows = g.rows;
    r.cols = g.cols;
    r.north = g.y0;
    r.south = g.y0 - g.rows * g.res;
    r.west = g.x0;
    r.east = g.x0 + g.cols * g.res;
    r.ns_res = r.ew_res = g.res;
    // A grid without a reference system gives an empty text, which the region treats as having
    // none.
    r.crs_wkt = g.srs.empty() ? "" : wkt_of(g.srs);
    return r;
}

// Directory iteration has no fixed order, so the names are sorted for comparison. Subdirectories
// and names starting with a dot are listed too, which lets tests notice leftover temporary files.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads through the current window, not the map's own grid, so rows and cols must be those of the
// window: each row read fills one value per window column.
std::vector<int32_t> read_all_int(const std::string& name, int rows, int cols) {
    std::vector<int32_t> out(size_t(rows) * cols);
    int fd = raster_open_old(name, "");
    for (int r = 0; r < rows; ++r) raster_get_row(fd, out.data() + size_t(r) * cols, r, CELL_INT);
    raster_close(fd);
    return out;
}

// Each test gets its own mapset and forgets the region and options of the
// previous one.
class RasterTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so files written in one test
    // are not seen by the next.
    TempMapset mapset;
    // The window, the options and the environment belong to the process, so they are cleared here
    // in case an earlier test outside this fixture left something behind.
    void SetUp() override {
        raster_reset_window();
        host_reset_options();
        unsetenv("VESKAR_OVERWRITE");
    }
    // Clears the same state again, so that tests outside this fixture do not inherit a region or
    // options.
    void TearDown() override {
        raster_reset_window();
        host_reset_options();
        unsetenv("VESKAR_OVERWRITE");
    }
};

// ---------------------------------------------------------------------------
// Names and mapsets

TEST_F(RasterTest, SplitsAndJoinsQualifiedNames) {
    // The last @ divides the name, so a@b@c gives a@b and c. If either side would be empty, as in
    // @m or dev@, the text is returned whole as an unqualified name.
    struct Case {
        const char* full;
        bool qualified;
        const char* name;
        const char* mapset;
    } cases[] = {
        {"dev@PERMANENT", true, "dev", "PERMANENT"},
        {"dev", false, "dev", ""},
        {"a@b@c", true, "a@b", "c"},
        {"@m", false, "@m", ""},
        {"dev@", false, "dev@", ""},
    };
    for (const auto& c : cases) {
        std::string name, ms;
        EXPECT_EQ(host_unqualified_name(c.full, "", name, ms), c.qualified) << c.full;
        EXPECT_EQ(name, c.name) << c.full;
        EXPECT_EQ(ms, c.mapset) << c.full;
    }
    EXPECT_EQ(host_fully_qualified_name("dev", "PERMANENT"), "dev@PERMANENT");
    // A mapset already in the name wins over the one passed in.
    EXPECT_EQ(host_fully_qualified_name("dev@other", "PERMANENT"), "dev@other");
    EXPECT_EQ(host_fully_qualified_name("dev", ""), "dev");
    EXPECT_EQ(host_fully_qualified_name("data/dev.tif", "."), "data/dev.tif");  // a file has no mapset
}

TEST_F(RasterTest, FindsMapsOnTheSearchPathCurrentMapsetFirst) {
    std::string first = mapset.path("first"), second = mapset.path("second");
    fs::create_directories(first);
    fs::create_directories(second + "/");
    // The second directory is given with a trailing slash, which must change neither the mapset
    // name second nor the path expected from host_raster_path().
    setenv("VESKAR_MAPSETS", (first + ":" + second + "/").c_str(), 1);
    Grid g;
    // Each map is filled with a value of its own, so that the reads at the end show which file was
    // really opened.
    write_int_tif(first + "/both.tif", g, std::vector<int32_t>(16, 1));
    write_int_tif(second + "/both.tif", g, std::vector<int32_t>(16, 2));
    write_int_tif(second + "/only2.tif", g, std::vector<int32_t>(16, 3));
    fs::create_directories(mapset.path("data"));
    write_int_tif(mapset.path("data/dev.tif"), g, std::vector<int32_t>(16, 4));
    write_text(mapset.path("data/notes.txt"), "hello world\n");

    EXPECT_EQ(host_current_mapset_dir(), first);
    EXPECT_EQ(host_find_raster("both", ""), "first");
    EXPECT_EQ(host_find_raster("only2", ""), "second");
    EXPECT_EQ(host_find_raster("both@second", ""), "second");
    EXPECT_EQ(host_find_raster("both", "second"), "second");
    // A qualified name confines the search to that mapset: the map exists in second, but is not
    // looked for there.
    EXPECT_EQ(host_find_raster("only2@first", ""), "");
    EXPECT_EQ(host_find_raster("missing", ""), "");
    EXPECT_EQ(host_find_file("cell", "only2", ""), "second");
    // A map given as a path is reported with the mapset ".", the same mark that
    // host_fully_qualified_name() leaves off.
    EXPECT_EQ(host_find_raster(mapset.path("data/dev.tif"), ""), ".");
    EXPECT_EQ(host_find_raster("data/dev.tif", ""), ".");   // relative to the working directory
    EXPECT_EQ(host_find_raster("data/notes.txt", ""), "");  // not a raster
    EXPECT_EQ(host_raster_path("both@second", ""), second + "/both.tif");

    EXPECT_TRUE(host_raster_exists_in_current("both"));
    EXPECT_TRUE(host_raster_exists_in_current("both@first"));
    // Looks in the first mapset only, although a search along the whole path finds this map in
    // second.
    EXPECT_FALSE(host_raster_exists_in_current("only2"));

    raster_set_window(region_of(g));
    EXPECT_EQ(read_all_int("both", 4, 4)[0], 1);
    EXPECT_EQ(read_all_int("both@second", 4, 4)[0], 2);
    EXPECT_EQ(read_all_int("data/dev.tif", 4, 4)[0], 4);
}

TEST_F(RasterTest, WithoutTheVariableTheWorkingDirectoryIsTheOnlyMapset) {
    unsetenv("VESKAR_MAPSETS");
    ASSERT_EQ(host_mapset_dirs().size(), 1u);
    // Compared as paths rather than as text.
    EXPECT_EQ(fs::path(host_current_mapset_dir()), fs::current_path());
    write_int_tif(mapset.path("here.tif"), Grid{}, std::vector<int32_t>(16, 1));
    EXPECT_EQ(host_find_raster("here", ""), host_mapset_name(mapset.dir));
}

TEST_F(RasterTest, ReadsAnyGdalFormatGivenAsAPath) {
    // An ASCII grid has no coordinate reference system, which is accepted.
    write_text(mapset.path("grid.asc"),
               "ncols 2\nnrows 2\nxllcorner 500000\nyllcorner 8999940\ncellsize 30\n"
               "NODATA_value -9999\n1 2\n-9999 4\n");
    // The grid must lie exactly on the ASCII map: its lower edge 8999940 plus 2 cells of 30 gives
    // 9000000, the grid's north edge. A shifted window would read nulls.
    Grid g;
    g.rows = g.cols = 2;
    raster_set_window(region_of(g));
    EXPECT_EQ(read_all_int("grid.asc", 2, 2), (std::vector<int32_t>{1, 2, N, 4}));
}

TEST_F(RasterTest, MapsThatCannotBeOpenedAreFatalAndNamed) {
    // Sets a window first, so that the fatal message is about the map and not about a missing
    // region.
    raster_set_window(region_of(Grid{}));
    EXPECT_NE(fatal_message([] { raster_open_old("nowhere", ""); }).find("<nowhere>"), std::string::npos);
    // This file exists but cannot be read, a different failure from the missing map above; both
    // messages must name the map.
    write_text(mapset.path("broken.tif"), "not a tiff at all");
    std::string msg = fatal_message([] { raster_open_old("broken", ""); });
    EXPECT_NE(msg.find("<broken>"), std::string::npos) << msg;
}

// ---------------------------------------------------------------------------
// The current region

TEST_F(RasterTest, RegionFileRoundTripsAndComesBeforeTheFirstInput) {
    Grid g;
    write_int_tif(mapset.path("dev.tif"), g, std::vector<int32_t>(16, 1));
    Region r = region_of(g);
    r.rows = 2;
    r.cols = 3;
    // Cells that are not square, and steps such as 0.1 that have no exact binary form, show
    // whether the file keeps full precision: the bounds are compared below for equality.
    r.south = r.north - 2 * 45.5;
    r.east = r.west + 3 * 0.1;
    raster_put_region_file(r);
    // Forgets the region held in memory, so that the next request has to read the file.
    raster_reset_window();

    Option* opt = host_define_standard_option(StandardOption::RasterInput);
    opt->key = "developed";
    std::vector<std::string> args = {"prog", "developed=dev"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_EQ(host_parser(int(argv.size()), argv.data()), 0);

    // The input map would give 4 by 4 cells; 2 by 3 shows that the region file was used instead.
    const Region& w = raster_get_window();
    EXPECT_EQ(w.rows, 2);
    EXPECT_EQ(w.cols, 3);
    EXPECT_EQ(w.north, r.north);
    EXPECT_EQ(w.south, r.south);
    EXPECT_EQ(w.east, r.east);
    // ns_res in r was still 30, so 45.5 must come from the bounds and the row count: 91 / 2.
    EXPECT_DOUBLE_EQ(w.ns_res, 45.5);
    // Near 500000 neighbouring doubles are about 6e-11 apart, so the east bound is rounded and the
    // width recovered from it is only close to 0.1.
    EXPECT_NEAR(w.ew_res, 0.1, 1e-9);
    EXPECT_EQ(raster_crs_name(w.crs_wkt), "WGS 84 / UTM zone 25S");
}

TEST_F(RasterTest, WithoutRegionFileTheFirstRasterInputGivesTheRegion) {
    Grid g;
    // 3 by 5 differs from the default grid and would reveal rows and columns exchanged.
    g.rows = 3;
    g.cols = 5;
    write_int_tif(mapset.path("dev.tif"), g, std::vector<int32_t>(15, 1));
    host_define_standard_option(StandardOption::RasterInput)->key = "developed";
    std::vector<std::string> args = {"prog", "developed=dev", "--verbose"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_EQ(host_parser(int(argv.size()), argv.data()), 0);
    host_set_verbosity(host::Verbosity::Verbose);

    // Capturing starts before the first request for the window, because that request is what
    // chooses the region and reports the map it came from.
    StderrCapture capture;
    EXPECT_EQ(raster_window_rows(), 3);
    EXPECT_EQ(raster_window_cols(), 5);
    EXPECT_NE(capture.text().find("<dev>"), std::string::npos);
    EXPECT_EQ(raster_get_window().west, g.x0);
}

// The fixture leaves no region file, no window and no answered input, so there is nothing to take
// a region from.
TEST_F(RasterTest, NoRegionAtAllIsFatal) {
    EXPECT_NE(fatal_message([] { raster_get_window(); }), "");
}

TEST_F(RasterTest, BrokenRegionFilesNameTheFileAndLine) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"rows: 2\ncols: 2\nnorth: 10\nsouth: 0\neast: 10\nwest: 0\nheight: 3\n", "line 7"},
        {"rows: two\n", "line 1"},
        {"rows: 2\ncols: 2\nnorth: 10\nsouth: 0\neast: 10\n", "'west' is missing"},
        {"rows: 2\ncols: 2\nnorth: 0\nsouth: 10\neast: 10\nwest: 0\n", "north must be above south"},
        {"rows: 2\ncols: 2\nnorth: 10\nsouth: 0\neast: 10\nwest: 0\ncrs: nonsense\n", "line 7"},
    };
    for (const auto& c : cases) {
        write_text(mapset.path("REGION"), c.text);
        // Without the reset a region already in memory could be returned and the new text would go
        // unread.
        raster_reset_window();
        std::string msg = fatal_message([] { raster_get_window(); });
        EXPECT_NE(msg.find("REGION"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
    // A reference system given as an authority code is accepted, in contrast to the nonsense value
    // on the same line of the last case.
    write_text(mapset.path("REGION"),
               "rows: 2\ncols: 2\nnorth: 10\nsouth: 0\neast: 10\nwest: 0\ncrs: EPSG:32725\n");
    raster_reset_window();
    EXPECT_EQ(raster_crs_name(raster_get_window().crs_wkt), "WGS 84 / UTM zone 25S");
}

// ---------------------------------------------------------------------------
// Reading through the region

TEST_F(RasterTest, ConvertsCellsTruncatingTowardZeroWithNodataAndNanAsNull) {
    Grid g;
    g.rows = 1;
    g.cols = 6;
    raster_set_window(region_of(g));
    write_float_tif(mapset.path("f.tif"), g, {2.7f, -2.7f, FN, 0.5f, 3e9f, -1.0f});
    // A float map whose nodata is an ordinary value, and an integer map with nodata -9999.
    {
        GDALAllRegister();
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), mapset.path("g.tif").c_str(), 6, 1, 1,
                                     GDT_Float32, nullptr);
        // In GDAL's order: west edge, cell width, 0, north edge, 0, and a negative cell height
        // because rows run southwards.
        double gt[6] = {g.x0, g.res, 0, g.y0, 0, -g.res};
        GDALSetGeoTransform(ds, gt);
        GDALSetProjection(ds, wkt_of(g.srs).c_str());
        // The nodata value is set as a double, while the cells hold the nearest float, which is a
        // slightly different number. The cell is recognised as null only if the two are compared
        // in float precision.
        GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), -3.4e38);
        float v[6] = {-3.4e38f, 1.5f, FN, 7.25f, -0.0f, 100.9f};
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 6, 1, v, 6, 1, GDT_Float32, 0, 0),
                  CE_None);
        GDALClose(ds);
    }
    {
        std::vector<int32_t> iv = {-9999, 5, -7, 0, 2147483647, -9999};
        write_int_tif(mapset.path("i.tif"), g, iv, false);
        GDALDatasetH ds = GDALOpen(mapset.path("i.tif").c_str(), GA_Update);
        // Added to the finished file through an update, so that the cells hold plain -9999 and
        // only the band's setting turns them into nulls.
        GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), -9999);
        GDALClose(ds);
    }

    std::vector<int32_t> ci(6);
    std::vector<float> cf(6);
    std::vector<double> cd(6);

    int fd = raster_open_old("f", "");
    raster_get_row(fd, ci.data(), 0, CELL_INT);
    EXPECT_EQ(ci, (std::vector<int32_t>{2, -2, N, 0, N, -1}));  // 3e9 has no 32-bit integer
    raster_get_row(fd, cd.data(), 0, CELL_DOUBLE);
    // Reading as double widens the stored float; the expected value is therefore double(2.7f) and
    // not 2.7.
    EXPECT_EQ(cd[0], double(2.7f));
    EXPECT_TRUE(std::isnan(cd[2]));
    raster_close(fd);

    fd = raster_open_old("g", "");
    raster_get_row(fd, cf.data(), 0, CELL_FLOAT);
    EXPECT_TRUE(std::isnan(cf[0]));
    EXPECT_EQ(cf[1], 1.5f);
    EXPECT_TRUE(std::isnan(cf[2]));
    EXPECT_EQ(cf[5], 100.9f);
    raster_get_row(fd, cd.data(), 0, CELL_DOUBLE);
    EXPECT_TRUE(std::isnan(cd[0]));
    EXPECT_EQ(cd[3], 7.25);
    raster_get_row(fd, ci.data(), 0, CELL_INT);
    // Both the declared nodata value and NaN become null, in the first and third cells. The others
    // are truncated: 1.5 to 1, 7.25 to 7 and 100.9 to 100, and negative zero becomes 0.
    EXPECT_EQ(ci, (std::vector<int32_t>{N, 1, N, 7, 0, 100}));
    raster_close(fd);

    fd = raster_open_old("i", "");
    raster_get_row(fd, ci.data(), 0, CELL_INT);
    // The largest 32-bit integer is an ordinary value and must not be mistaken for null.
    EXPECT_EQ(ci, (std::vector<int32_t>{N, 5, -7, 0, 2147483647, N}));
    raster_get_row(fd, cf.data(), 0, CELL_FLOAT);
    EXPECT_TRUE(std::isnan(cf[0]));
    EXPECT_EQ(cf[2], -7.0f);
    EXPECT_TRUE(std::isnan(cf[5]));
    raster_close(fd);
}

TEST_F(RasterTest, ResamplesAnotherExtentAndResolutionByNearestNeighbour) {
    // Map: 4 x 4 cells of 30 m, value 10 * row + column.
    Grid g;
    // Each value tells its own position, so a wrong cell in the result shows where it was taken
    // from.
    std::vector<int32_t> values;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) values.push_back(10 * r + c);
    write_int_tif(mapset.path("m.tif"), g, values);

    // Finer region, one map cell larger on the north and west sides and
    // half a map cell short of the south and east edges: 15 m cells.
    Region fine = region_of(g);
    fine.north += 30;
    fine.west -= 30;
    fine.rows = 9;
    fine.cols = 9;
    fine.south = fine.north - 9 * 15;
    fine.east = fine.west + 9 * 15;
    raster_set_window(fine);
    std::vector<int32_t> got(81);
    int fd = raster_open_old("m", "");
    for (int r = 8; r >= 0; --r)  // rows in any order
        raster_get_row(fd, got.data() + r * 9, r, CELL_INT);
    raster_close(fd);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c) {
            // The first two rows and columns lie in the 30 m margin outside the map. After that,
            // two region cells share one map cell: row 5 and column 8 give map row 3 / 2 = 1 and
            // column 6 / 2 = 3, so 13.
            int32_t expected = (r < 2 || c < 2) ? N : 10 * ((r - 2) / 2) + (c - 2) / 2;
            EXPECT_EQ(got[size_t(r) * 9 + c], expected) << r << "," << c;
        }

    // Coarser region: 60 m cells whose centres fall on map cell corners,
    // which belong to the cell to their south-east.
    Region coarse = region_of(g);
    // Only the counts change, so the cell size follows from the bounds: 120 / 2 = 60 m. The
    // centres lie 30 m and 90 m from the north and west edges and fall in map rows and columns 1
    // and 3, giving 11, 13, 31 and 33.
    coarse.rows = coarse.cols = 2;
    raster_set_window(coarse);
    EXPECT_EQ(read_all_int("m", 2, 2), (std::vector<int32_t>{11, 13, 31, 33}));

    // A region entirely beside the map reads null only.
    Region away = region_of(g);
    // 1000 m is well beyond the map's width of 120 m. Such a region is no error.
    away.west += 1000;
    away.east += 1000;
    raster_set_window(away);
    EXPECT_EQ(read_all_int("m", 4, 4), std::vector<int32_t>(16, N));
}

TEST_F(RasterTest, RefusesAnotherCoordinateReferenceSystem) {
    Grid utm, geo, bare;
    geo.srs = "EPSG:4326";
    geo.x0 = -40;
    geo.y0 = -10;
    geo.res = 0.001;
    bare.srs = "";
    write_int_tif(mapset.path("utm.tif"), utm, std::vector<int32_t>(16, 1));
    write_int_tif(mapset.path("geo.tif"), geo, std::vector<int32_t>(16, 1));
    write_int_tif(mapset.path("bare.tif"), bare, std::vector<int32_t>(16, 1));
    // The reference system is compared between map and window, so the window has to be set before
    // a map is opened.
    raster_set_window(region_of(utm));
    std::string msg = fatal_message([] { raster_open_old("geo", ""); });
    EXPECT_NE(msg.find("<geo>"), std::string::npos) << msg;
    EXPECT_NE(msg.find("coordinate reference system"), std::string::npos) << msg;
    EXPECT_NE(msg.find("WGS 84 / UTM zone 25S"), std::string::npos) << msg;
    // Maps without a coordinate reference system are taken as they are.
    EXPECT_EQ(read_all_int("bare", 4, 4), std::vector<int32_t>(16, 1));
    Region no_crs = region_of(utm);
    // The other direction: a region without a reference system accepts any map, so geo opens this
    // time.
    no_crs.crs_wkt.clear();
    raster_set_window(no_crs);
    EXPECT_EQ(read_all_int("geo", 4, 4)[0], N);  // accepted, but far outside the region
}

// ---------------------------------------------------------------------------
// Writing

struct TypeCase {
    RasterType type;
    GDALDataType gdal_type;
    // Left at standard unless a case names another. Both settings must give a file that reports
    // DEFLATE.
    RasterCompression compression = RasterCompression::standard;
};

// Joins the fixture, with its mapset and resets, to a test parameter, so the test body runs once
// for each TypeCase.
class RoundTrip : public RasterTest, public ::testing::WithParamInterface<TypeCase> {};

// Larger than one 256 x 256 tile in both directions, so rows span strips.
TEST_P(RoundTrip, EveryCellTypeSurvivesAGeoTiffWithNulls) {
    const TypeCase tc = GetParam();
    Grid g;
    g.rows = 300;
    g.cols = 270;
    Region region = region_of(g);
    raster_set_window(region);
    const size_t cell = raster_cell_size(tc.type);
    // The cells are kept as raw bytes of the type's size, so that one test body serves all three
    // types. Values go in through memcpy, which needs no aligned pointer.
    std::vector<unsigned char> all(size_t(g.rows) * g.cols * cell);
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            unsigned char* p = all.data() + (size_t(r) * g.cols + c) * cell;
            // Spreads nulls over about one cell in eleven and moves them along from row to row:
            // row 0 has them at columns 0, 11, 22 and so on, row 1 at 5, 16, 27.
            bool null = (r * 7 + c * 3) % 11 == 0;
            if (null) {
                raster_set_null_value(p, 1, tc.type);
            } else if (tc.type == CELL_INT) {
                // Runs from -15000000 to 14900269, so both signs occur and nothing overflows.
                int32_t v = (r - 150) * 100000 + c;
                std::memcpy(p, &v, 4);
            } else if (tc.type == CELL_FLOAT) {
                float v = float(r) / 7.0f - float(c) * 1e-3f;
                std::memcpy(p, &v, 4);
            } else {
                // The column part is far too small for a float to hold next to the row part, so a
                // double map that passed through float anywhere would fail the byte comparison.
                double v = double(r) / 7.0 - double(c) * 1e-13;
                std::memcpy(p, &v, 8);
            }
        }
    int fd = raster_open_new("out", tc.type, tc.compression);
    // raster_put_row() takes no row number, so rows have to be written from north to south.
    for (int r = 0; r < g.rows; ++r) raster_put_row(fd, all.data() + size_t(r) * g.cols * cell, tc.type);
    raster_close(fd);

    std::vector<unsigned char> back(all.size());
    fd = raster_open_old("out", "");
    for (int r = 0; r < g.rows; ++r) raster_get_row(fd, back.data() + size_t(r) * g.cols * cell, r, tc.type);
    raster_close(fd);
    for (size_t i = 0; i < size_t(g.rows) * g.cols; ++i) {
        const unsigned char* a = all.data() + i * cell;
        const unsigned char* b = back.data() + i * cell;
        // Nulls are compared through the predicate, since NaN has many bit patterns; only the
        // other cells are compared byte for byte.
        ASSERT_EQ(raster_is_null_value(a, tc.type), raster_is_null_value(b, tc.type)) << i;
        if (!raster_is_null_value(a, tc.type)) {
            ASSERT_EQ(std::memcmp(a, b, cell), 0) << i;
        }
    }

    // What other GDAL programs see.
    GDALDatasetH ds = GDALOpen(mapset.path("out.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), tc.gdal_type);
    const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_STREQ(compression ? compression : "", "DEFLATE");
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    EXPECT_LT(bx, g.cols);  // tiles, not strips
    EXPECT_LT(by, g.rows);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    // The corner is compared without tolerance, because a shift of even a tiny fraction could move
    // cell centres that lie on a boundary.
    EXPECT_EQ(gt[0], region.west);
    EXPECT_EQ(gt[3], region.north);
    EXPECT_EQ(gt[1], 30.0);
    EXPECT_EQ(gt[5], -30.0);
    EXPECT_EQ(raster_crs_name(GDALGetProjectionRef(ds)), "WGS 84 / UTM zone 25S");
    int has = 0;
    double nodata = GDALGetRasterNoDataValue(band, &has);
    EXPECT_TRUE(has);
    if (tc.type == CELL_INT) {
        // The smallest 32-bit integer marks null in integer maps; float and double maps use NaN.
        EXPECT_EQ(nodata, -2147483648.0);
    } else {
        EXPECT_TRUE(std::isnan(nodata));
    }
    GDALClose(ds);
}

INSTANTIATE_TEST_SUITE_P(CellTypes, RoundTrip,
                         ::testing::Values(TypeCase{CELL_INT, GDT_Int32}, TypeCase{CELL_FLOAT, GDT_Float32},
                                           TypeCase{CELL_DOUBLE, GDT_Float64},
                                           TypeCase{CELL_FLOAT, GDT_Float32, RasterCompression::fast}));

TEST_F(RasterTest, PutRowConvertsToTheMapTypeAndUnwrittenRowsAreNull) {
    Grid g;
    g.rows = 3;
    g.cols = 2;
    raster_set_window(region_of(g));
    int fd = raster_open_new("conv", CELL_INT);
    // Writing converts as reading does: -2.9 is truncated to -2, and NaN becomes the integer null.
    float row[2] = {-2.9f, FN};
    raster_put_row(fd, row, CELL_FLOAT);
    raster_close(fd);  // after one of three rows
    EXPECT_EQ(read_all_int("conv", 3, 2), (std::vector<int32_t>{-2, N, N, N, N, N}));
}

TEST_F(RasterTest, WritesUnderATemporaryNameAndRenamesAtClose) {
    Grid g;
    raster_set_window(region_of(g));
    std::vector<int32_t> row(4, 7);
    int fd = raster_open_new("dev", CELL_INT);
    raster_put_c_row(fd, row.data());
    // A map must not be visible under its own name before it is complete.
    EXPECT_FALSE(file_exists(mapset.path("dev.tif")));
    std::vector<std::string> during = files_in(mapset.dir);
    ASSERT_EQ(during.size(), 1u);
    // Named for users to recognise, and never the name of a map.
    const std::string unfinished = ".dev.tif.unfinished-" + std::to_string(getpid()) + "-";
    EXPECT_EQ(during[0].rfind(unfinished, 0), 0u) << during[0];
    // Starts at 1, because row 0 was written before the directory was listed.
    for (int r = 1; r < 4; ++r) raster_put_c_row(fd, row.data());
    raster_close(fd);
    EXPECT_EQ(files_in(mapset.dir), std::vector<std::string>{"dev.tif"});
    EXPECT_EQ(read_int_tif(mapset.path("dev.tif")), std::vector<int32_t>(16, 7));
}

TEST_F(RasterTest, AbandonedAndFailedMapsLeaveNoFile) {
    Grid g;
    raster_set_window(region_of(g));
    std::vector<int32_t> row(4, 1);

    int fd = raster_open_new("abandoned", CELL_INT);
    raster_put_c_row(fd, row.data());
    // Gives the map up: unlike raster_close(), this discards the file instead of renaming it into
    // place.
    raster_unopen(fd);
    EXPECT_TRUE(files_in(mapset.dir).empty());

    fd = raster_open_new("too_long", CELL_INT);
    for (int r = 0; r < 4; ++r) raster_put_c_row(fd, row.data());
    // The window has four rows, so the fifth is fatal. The error itself must clean up, since
    // neither close nor unopen follows here.
    EXPECT_THROW(raster_put_c_row(fd, row.data()), host::FatalError);
    EXPECT_TRUE(files_in(mapset.dir).empty());

    // Bad names must be refused before a file is created, as the empty directory afterwards shows.
    for (const char* bad : {"a/b", ".hidden", "x y", "", "m@elsewhere"})
        EXPECT_NE(fatal_message([&] { raster_open_new(bad, CELL_INT); }), "") << bad;
    EXPECT_TRUE(files_in(mapset.dir).empty());
}

// A run that ends while a map is open, by an interrupt or by leaving main
// (as after a fatal error), leaves neither the map nor its temporary file.
TEST_F(RasterTest, AnInterruptedOrFailedRunLeavesNoFile) {
    Grid g;
    raster_set_window(region_of(g));
    for (bool interrupt : {true, false}) {
        // The child inherits the mapset and the window, and its end can be observed without ending
        // the test program.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<int32_t> row(4, 1);
            int fd = raster_open_new("unfinished", CELL_INT);
            raster_put_c_row(fd, row.data());
            // The clean-up must not swallow the signal: the parent expects to see a process ended
            // by SIGTERM, not one that exited normally.
            if (interrupt) raise(SIGTERM);
            // std::exit() runs exit handlers and static destructors but not those of local
            // objects. The temporary file must therefore be removed by the library's own exit
            // handling, and the child does not take down the fixture's mapset.
            std::exit(1);
        }
        int status = 0;
        // Waits for the child to end before looking at the directory, and leaves no zombie
        // process.
        waitpid(child, &status, 0);
        if (interrupt) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        }
        EXPECT_TRUE(files_in(mapset.dir).empty()) << (interrupt ? "interrupted" : "exited");
    }
}

TEST_F(RasterTest, ExistingMapsAreReplacedOnlyWhenOverwritingIsAllowed) {
    Grid g;
    raster_set_window(region_of(g));
    std::vector<int32_t> ones(4, 1), twos(4, 2);
    auto write_map = [&](const std::vector<int32_t>& row) {
        int fd = raster_open_new("m", CELL_INT);
        for (int r = 0; r < 4; ++r) raster_put_c_row(fd, row.data());
        raster_close(fd);
    };
    write_map(ones);
    // Gives the first map colour files, so that their removal can be seen after the replacement.
    Colors colors;
    raster_init_colors(colors);
    raster_add_c_color_rule(1, 0, 0, 0, 2, 255, 255, 255, colors);
    raster_write_colors("m", "", colors);
    ASSERT_TRUE(file_exists(mapset.path("m.qml")));

    // The refusal comes when the map is opened, before any row is written, which is why the old
    // cells are unchanged below.
    EXPECT_EQ(fatal_message([&] { write_map(twos); }),
              "Raster map <m> exists. Use --overwrite to replace it.");
    EXPECT_EQ(read_int_tif(mapset.path("m.tif")), std::vector<int32_t>(16, 1));

    // The environment is used because no command line is parsed in this test.
    setenv("VESKAR_OVERWRITE", "1", 1);
    write_map(twos);
    EXPECT_EQ(read_int_tif(mapset.path("m.tif")), std::vector<int32_t>(16, 2));
    // The old map's colours do not describe the new one.
    EXPECT_FALSE(file_exists(mapset.path("m.qml")));
    EXPECT_FALSE(file_exists(mapset.path("m.clr")));
    EXPECT_EQ(files_in(mapset.dir), std::vector<std::string>{"m.tif"});
}

// ---------------------------------------------------------------------------
// Colours, history, metadata

TEST_F(RasterTest, ColoursReachGdaldemAndQgis) {
    Grid g;
    g.rows = 1;
    g.cols = 6;
    raster_set_window(region_of(g));
    // One cell for each kind of rule: two single values, the start, middle and end of a ramp, and
    // a null.
    std::vector<int32_t> row = {-1, 0, 1, 2, 3, N};
    int fd = raster_open_new("dev", CELL_INT);
    raster_put_c_row(fd, row.data());
    raster_close(fd);

    Colors colors;
    raster_init_colors(colors);
    // The same value at both ends makes a rule for a single value, while the third rule spans 1 to
    // 3 and is a ramp.
    raster_add_c_color_rule(-1, 180, 255, 160, -1, 180, 255, 160, colors);
    raster_add_c_color_rule(0, 200, 200, 200, 0, 200, 200, 200, colors);
    raster_add_c_color_rule(1, 255, 100, 50, 3, 255, 255, 0, colors);
    raster_write_colors("dev", host_find_file("cell", "dev", ""), colors);
    raster_free_colors(colors);

    // A single value gives one line and a ramp gives one for each end. The final nv line makes
    // null cells fully transparent.
    EXPECT_EQ(read_text(mapset.path("dev.clr")),
              "-1 180 255 160\n0 200 200 200\n1 255 100 50\n3 255 255 0\nnv 0 0 0 0\n");
    std::string qml = read_text(mapset.path("dev.qml"));
    EXPECT_NE(qml.find("type=\"singlebandpseudocolor\""), std::string::npos);
    EXPECT_NE(qml.find("colorRampType=\"INTERPOLATED\""), std::string::npos);
    // The same colour in hexadecimal: 180, 255, 160 is b4, ff, a0.
    EXPECT_NE(qml.find("<item value=\"-1\" label=\"-1\" color=\"#b4ffa0\""), std::string::npos);
    EXPECT_NE(qml.find("<item value=\"3\" label=\"3\" color=\"#ffff00\""), std::string::npos);
    // The rules are also kept in the map itself, where each has both ends written out, even for a
    // single value.
    EXPECT_EQ(raster_read_metadata("dev", "COLOR_RULES"),
              "-1 180:255:160 -1 180:255:160; 0 200:200:200 0 200:200:200; 1 255:100:50 3 255:255:0");

    std::string out;
    // The tool is optional; the checks of the files above have already run by then.
    if (run_command("command -v gdaldem", &out) != 0) GTEST_SKIP() << "gdaldem is not installed";
    ASSERT_EQ(run_command("gdaldem color-relief -q dev.tif dev.clr rgba.tif -alpha", &out), 0) << out;
    GDALDatasetH ds = GDALOpen(mapset.path("rgba.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 4);
    int px[4][6];
    for (int b = 0; b < 4; ++b)
        ASSERT_EQ(
            GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, 6, 1, px[b], 6, 1, GDT_Int32, 0, 0),
            CE_None);
    GDALClose(ds);
    // Collects the four bands of one column into a single colour for comparison.
    auto rgba = [&](int c) { return std::vector<int>{px[0][c], px[1][c], px[2][c], px[3][c]}; };
    EXPECT_EQ(rgba(0), (std::vector<int>{180, 255, 160, 255}));
    EXPECT_EQ(rgba(1), (std::vector<int>{200, 200, 200, 255}));
    EXPECT_EQ(rgba(2), (std::vector<int>{255, 100, 50, 255}));
    // Value 2 is midway between 1 and 3: green is (100 + 255) / 2 = 177.5 and blue (50 + 0) / 2 =
    // 25. The tolerance of 1 allows for either rounding.
    EXPECT_NEAR(px[1][3], 177, 1);  // halfway along the ramp
    EXPECT_NEAR(px[2][3], 25, 1);
    EXPECT_EQ(rgba(4), (std::vector<int>{255, 255, 0, 255}));
    EXPECT_EQ(px[3][5], 0);  // null is transparent
}

TEST_F(RasterTest, HistoryAndMetadataAreVisibleWithGdalinfo) {
    Grid g;
    raster_set_window(region_of(g));
    host_define_standard_option(StandardOption::RasterOutput)->key = "output";
    std::vector<std::string> args = {"orvane", "output=hist", "--overwrite"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The parse records the command line that the history is compared with below.
    ASSERT_EQ(host_parser(int(argv.size()), argv.data()), 0);

    std::vector<int32_t> row(4, 0);
    int fd = raster_open_new("hist", CELL_INT);
    for (int r = 0; r < 4; ++r) raster_put_c_row(fd, row.data());
    raster_close(fd);

    History history;
    // The order matters: the history is filled, then the command is added, and only then is it
    // written to the map.
    raster_short_history("hist", "raster", history);
    raster_command_history(history);
    raster_write_history("hist", history);
    // The value contains the characters = and ;, which must come back unchanged and not be taken
    // for separators.
    raster_write_metadata("hist", "NOTE", "a=b; c");

    EXPECT_EQ(raster_read_metadata("hist", "HISTORY_COMMAND"), host_command_line());
    EXPECT_NE(host_command_line().find("output=hist"), std::string::npos);
    EXPECT_EQ(raster_read_metadata("hist", "HISTORY_MAP_TYPE"), "raster");
    EXPECT_NE(raster_read_metadata("hist", "HISTORY_VERSION").find(' '), std::string::npos);
    // The time differs on every run, so only the length of the text is compared with a sample in
    // the same layout.
    EXPECT_EQ(raster_read_metadata("hist", "HISTORY_DATE").size(),
              std::string("2026-01-01 00:00:00 +0000").size());
    EXPECT_EQ(raster_read_metadata("hist", "NOTE"), "a=b; c");
    // A key that was never set reads as an empty string, not as an error.
    EXPECT_EQ(raster_read_metadata("hist", "ABSENT"), "");
    // Stored inside the GeoTIFF, not in a side-car file.
    EXPECT_EQ(files_in(mapset.dir), std::vector<std::string>{"hist.tif"});
    // The map is still readable after the metadata was added.
    EXPECT_EQ(read_all_int("hist", 4, 4), std::vector<int32_t>(16, 0));

    std::string out;
    if (run_command("command -v gdalinfo", &out) != 0) GTEST_SKIP() << "gdalinfo is not installed";
    ASSERT_EQ(run_command("gdalinfo hist.tif", &out), 0) << out;
    EXPECT_NE(out.find("HISTORY_COMMAND=" + host_command_line()), std::string::npos) << out;
    EXPECT_NE(out.find("NOTE=a=b; c"), std::string::npos) << out;
}

// Colours, history and metadata set on a map being written arrive with it:
// until the close nothing of the new map is in place, and an older map of the
// name keeps its own colours.
TEST_F(RasterTest, ColoursHistoryAndMetadataArriveWithTheMapAtClose) {
    Grid g;
    raster_set_window(region_of(g));
    setenv("VESKAR_OVERWRITE", "1", 1);
    // Returns the map still open with everything set, so that the caller decides whether it is
    // closed or given up.
    auto write_map = [&](int32_t value, bool with_colours) {
        std::vector<int32_t> row(4, value);
        int fd = raster_open_new("m", CELL_INT);
        for (int r = 0; r < 4; ++r) raster_put_c_row(fd, row.data());
        if (with_colours) {
            Colors colors;
            raster_init_colors(colors);
            raster_add_c_color_rule(value, 0, 0, 0, value + 1, 255, 255, 255, colors);
            // The raster_set functions take the handle of a map being written, whereas the
            // raster_write functions take the name of a finished one.
            raster_set_colors(fd, colors);
        }
        History history;
        raster_short_history("m", "raster", history);
        raster_set_history(fd, history);
        raster_set_metadata(fd, "NOTE", "value " + std::to_string(value));
        return fd;
    };
    raster_close(write_map(1, true));
    EXPECT_EQ(files_in(mapset.dir), (std::vector<std::string>{"m.clr", "m.qml", "m.tif"}));
    const std::string old_clr = read_text(mapset.path("m.clr"));
    EXPECT_EQ(old_clr, "1 0 0 0\n2 255 255 255\nnv 0 0 0 0\n");

    int fd = write_map(2, true);
    // Before the close: the old map, whole, and one unfinished file.
    EXPECT_EQ(raster_read_metadata("m", "NOTE"), "value 1");
    EXPECT_EQ(read_text(mapset.path("m.clr")), old_clr);
    // The three old files and one unfinished map: the new colour files are not there yet, not even
    // under temporary names.
    EXPECT_EQ(files_in(mapset.dir).size(), 4u);
    raster_close(fd);
    EXPECT_EQ(files_in(mapset.dir), (std::vector<std::string>{"m.clr", "m.qml", "m.tif"}));
    EXPECT_EQ(read_int_tif(mapset.path("m.tif")), std::vector<int32_t>(16, 2));
    EXPECT_EQ(raster_read_metadata("m", "NOTE"), "value 2");
    EXPECT_EQ(raster_read_metadata("m", "COLOR_RULES"), "2 0:0:0 3 255:255:255");
    EXPECT_EQ(raster_read_metadata("m", "HISTORY_MAP_TYPE"), "raster");
    EXPECT_EQ(read_text(mapset.path("m.clr")), "2 0 0 0\n3 255 255 255\nnv 0 0 0 0\n");
    EXPECT_NE(read_text(mapset.path("m.qml")).find("<item value=\"3\""), std::string::npos);

    // Abandoned after everything was set: the map of value 2 stays.
    raster_unopen(write_map(3, true));
    EXPECT_EQ(files_in(mapset.dir), (std::vector<std::string>{"m.clr", "m.qml", "m.tif"}));
    EXPECT_EQ(raster_read_metadata("m", "NOTE"), "value 2");
}

// Colour and style files are written through new files of unique names: a
// symbolic link left at any name beside the map is never followed, and the
// colour file becomes a file of its own.
TEST_F(RasterTest, ColourFilesNeverFollowALinkLeftBesideTheMap) {
    Grid g;
    raster_set_window(region_of(g));
    std::filesystem::create_directory(mapset.path("elsewhere"));
    const std::string victim = mapset.path("elsewhere/victim.txt");
    write_text(victim, "precious\n");
    // Besides the final colour file these are fixed names that a simple temporary file might use.
    // All of them point at the same text, so writing through any of them would change it.
    for (const char* link : {"m.clr.tmp", "m.qml.tmp", "m.clr", ".m.clr.tmp"})
        ASSERT_EQ(symlink(victim.c_str(), mapset.path(link).c_str()), 0) << link;
    Colors colors;
    raster_init_colors(colors);
    raster_add_c_color_rule(0, 0, 0, 0, 1, 255, 255, 255, colors);
    std::vector<int32_t> row(4, 1);
    int fd = raster_open_new("m", CELL_INT);
    for (int r = 0; r < 4; ++r) raster_put_c_row(fd, row.data());
    raster_set_colors(fd, colors);
    raster_close(fd);
    // Goes through the second way of writing colours, by name, which must treat links as the close
    // above does.
    raster_write_colors("m", "", colors);  // the form that updates an existing map
    EXPECT_EQ(read_text(victim), "precious\n");
    for (const char* file : {"m.clr", "m.qml"}) {
        struct stat st {};
        // lstat() looks at the name itself rather than at what it points to, so a link still in
        // place would not count as a regular file.
        ASSERT_EQ(lstat(mapset.path(file).c_str(), &st), 0) << file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    }
    EXPECT_EQ(read_text(mapset.path("m.clr")), "0 0 0 0\n1 255 255 255\nnv 0 0 0 0\n");
    // The unrelated links are left alone; only the one at m.clr has been replaced by a real file.
    EXPECT_EQ(files_in(mapset.dir), (std::vector<std::string>{".m.clr.tmp", "elsewhere", "m.clr", "m.clr.tmp",
                                                              "m.qml", "m.qml.tmp", "m.tif"}));
}

TEST_F(RasterTest, NewMapNamesAreRefusedWithTheirReason) {
    Grid g;
    raster_set_window(region_of(g));
    // A directory with the file name that a map called dir would need, so the name is well formed
    // but cannot be used.
    std::filesystem::create_directory(mapset.path("dir.tif"));
    // A qualified name is accepted when it names the current mapset, so the accepted case needs
    // its real name.
    const std::string current = host_mapset_name(mapset.dir);
    struct Case {
        std::string name;
        std::string reason;  // "" when the name is fine
    } cases[] = {
        {"final", ""},
        {"final@" + current, ""},
        {std::string(RASTER_MAX_NAME_LENGTH, 'a'), ""},
        {"sub/final", "must not contain '/'"},
        {"../x", "must not start with '.'"},
        {"/abs", "must not contain '/'"},
        {"my final", "must not contain a space"},
        {".", "must not start with '.'"},
        {"fi*nal", "must not contain '*'"},
        {"fi\nnal", "must not contain the character 0x0a"},
        {std::string(RASTER_MAX_NAME_LENGTH + 1, 'a'), "at most 200 are allowed"},
        {std::string(250, 'a'), "the name has 250 characters"},
        {"", "the name is empty"},
        {"final@other", "maps are written in the current mapset"},
        {"dir", "<" + mapset.path("dir.tif") + "> is in the way and is not a map file"},
    };
    for (const Case& c : cases) {
        const std::string problem = raster_new_name_problem(c.name);
        if (c.reason.empty()) {
            EXPECT_EQ(problem, "") << c.name;
            continue;
        }
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;
        EXPECT_NE(problem.find("<" + c.name + ">"), std::string::npos) << problem;
        // Opening must fail with exactly the same text, so a caller can ask about a name
        // beforehand and report what the open itself would have said.
        EXPECT_EQ(fatal_message([&] { raster_open_new(c.name, CELL_INT); }), problem);
    }
    // A base name for a series is only a name: nothing is in the way of it.
    EXPECT_EQ(raster_name_problem("dir"), "");
    // None of the refused names left a file behind.
    EXPECT_EQ(files_in(mapset.dir), std::vector<std::string>{"dir.tif"});
}

// ---------------------------------------------------------------------------
// orvane-region

TEST_F(RasterTest, OrvaneRegionSetsTheRegionFromARasterAndFromBounds) {
    Grid g;
    g.rows = 8;
    g.cols = 10;
    write_int_tif(mapset.path("base.tif"), g, std::vector<int32_t>(80, 1));
    // The command runs as a separate program, so it and this process share only the files in the
    // mapset.
    const std::string bin = ORVANE_REGION_BINARY;
    std::string out;
    Region r;

    // No region file yet: said so, as the region in force, not as an error.
    EXPECT_EQ(run_command(bin, &out), 0) << out;
    EXPECT_NE(out.find("No region file in the current mapset"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR:"), std::string::npos) << out;
    // A missing region file gives false here instead of a fatal error.
    EXPECT_FALSE(raster_read_region_file(r));

    ASSERT_EQ(run_command(bin + " raster=base", &out), 0) << out;
    ASSERT_TRUE(raster_read_region_file(r));
    EXPECT_EQ(r.rows, 8);
    EXPECT_EQ(r.cols, 10);
    EXPECT_EQ(r.north, g.y0);
    EXPECT_EQ(r.west, g.x0);
    EXPECT_EQ(r.south, g.y0 - 8 * 30);
    EXPECT_EQ(r.east, g.x0 + 10 * 30);
    EXPECT_EQ(raster_crs_name(r.crs_wkt), "WGS 84 / UTM zone 25S");

    ASSERT_EQ(run_command(bin, &out), 0) << out;
    EXPECT_NE(out.find("rows:  8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("north: 9000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("crs:   WGS 84 / UTM zone 25S"), std::string::npos) << out;

    // Coarser grid on the raster's extent: 240 m / 70 m does not divide, so
    // the south and east bounds move outwards to whole cells.
    ASSERT_EQ(run_command(bin + " raster=base res=70 -p", &out), 0) << out;
    EXPECT_NE(out.find("rows:  4\n"), std::string::npos) << out;
    ASSERT_TRUE(raster_read_region_file(r));
    // 240 / 70 is about 3.4, so 4 rows reaching 280 m south; 300 / 70 is about 4.3, so 5 columns
    // reaching 350 m east. The north-west corner stays fixed.
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 5);
    EXPECT_EQ(r.south, g.y0 - 280);
    EXPECT_EQ(r.east, g.x0 + 350);

    // A sub-area by bounds; the CRS stays that of the current region.
    ASSERT_EQ(run_command(bin + " n=8999970 s=8999850 w=500030 e=500090 res=30", &out), 0) << out;
    ASSERT_TRUE(raster_read_region_file(r));
    // 120 m between the north and south bounds gives 4 rows of 30 m, and 60 m between west and
    // east gives 2 columns.
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 2);
    EXPECT_EQ(r.ns_res, 30);
    EXPECT_EQ(raster_crs_name(r.crs_wkt), "WGS 84 / UTM zone 25S");

    // The new region is the one maps are read through.
    raster_reset_window();
    EXPECT_EQ(read_all_int("base", 4, 2), std::vector<int32_t>(8, 1));

    // In turn: north below south, a zero cell size, a bound that is no number, an unknown option,
    // a missing map, and a cell size given in two ways at once.
    for (const char* bad : {"n=1 s=2", "res=0", "n=abc", "bogus=1", "raster=missing", "res=10 nsres=10"}) {
        EXPECT_EQ(run_command(bin + " " + bad, &out), 1) << bad;
        EXPECT_NE(out.find("ERROR:"), std::string::npos) << bad << ": " << out;
    }
    ASSERT_TRUE(raster_read_region_file(r));  // untouched by the refusals
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 2);
}

// Bounds and cell sizes that give no sane grid are refused before anything
// is converted to a number of cells; the region file stays as it was.
TEST_F(RasterTest, OrvaneRegionRefusesBoundsThatGiveNoGrid) {
    Grid g;
    write_int_tif(mapset.path("base.tif"), g, std::vector<int32_t>(16, 1));
    const std::string bin = ORVANE_REGION_BINARY;
    std::string out;
    ASSERT_EQ(run_command(bin + " raster=base", &out), 0) << out;
    // Bounds that are not given come from the current region, so the first case pairs e=1e300 with
    // the base map's west edge, and the third divides its 120 m extent by 1e-300.
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"e=1e300",
         "ERROR: A cell size of 30 over the east-west extent 1e+300 would give more than 1000000000 cells"},
        {"n=1e308 s=-1e308", "ERROR: The north-south extent (-1e+308 to 1e+308) is too large to hold a grid"},
        {"res=1e-300", "ERROR: A cell size of 1e-300 over the north-south extent 120 would give more than"},
        {"w=1e17 e=100000000000001000 res=10",
         "ERROR: A cell size of 10 is too small for east-west coordinates of magnitude"},
    };
    // 1e308 - (-1e308) exceeds the largest double. Near 1e17 neighbouring doubles are 16 apart, so
    // a step of 10 cannot be expressed there, although 1000 / 10 would be a modest 100 columns.
    for (const auto& c : cases) {
        EXPECT_EQ(run_command(bin + " " + c.args, &out), 1) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
    }
    Region r;
    ASSERT_TRUE(raster_read_region_file(r));
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 4);

    // A region file written by hand is held to a finite extent as well.
    write_text(mapset.path("REGION"),
               "rows: 1\ncols: 1\nnorth: 1e308\nsouth: -1e308\neast: 1\nwest: 0\ncrs:\n");
    // Each bound is finite by itself, but their difference overflows; the extent has to be
    // checked, not only the single values.
    EXPECT_NE(fatal_message([&] { raster_read_region_file(r); }).find("within a finite extent"),
              std::string::npos);
}

// A path that names something other than a map says what it names.
TEST_F(RasterTest, MapPathThatIsNoMapSaysWhatItIs) {
    write_text(mapset.path("empty.tif"), "");
    write_text(mapset.path("notes.txt"), "not a map\n");
    // The whole message is compared, with the path in it twice: once as the map asked for and once
    // as the file that was found.
    EXPECT_EQ(fatal_message([&] { raster_get_cellhd(mapset.path("empty.tif"), ""); }),
              "Raster map <" + mapset.path("empty.tif") + "> not found: <" + mapset.path("empty.tif") +
                  "> is an empty file, not a raster map");
    EXPECT_EQ(fatal_message([&] { raster_get_cellhd(mapset.path("notes.txt"), ""); }),
              "Raster map <" + mapset.path("notes.txt") + "> not found: <" + mapset.path("notes.txt") +
                  "> is a file, but in no raster format that can be read");
    EXPECT_EQ(
        fatal_message([&] { raster_get_cellhd(mapset.dir, ""); }),
        "Raster map <" + mapset.dir + "> not found: <" + mapset.dir + "> is a directory, not a raster map");
    // A plain name that is found nowhere has no file to describe, so the message ends without a
    // reason.
    EXPECT_EQ(fatal_message([&] { raster_get_cellhd("absent", ""); }), "Raster map <absent> not found");
}

}  // namespace
