// What the maps say about themselves: classes (an attribute table GDAL
// reads, a paletted QGIS style), labelled ramps, the coding in metadata,
// and the file format chosen with format= and creation_options=.
#include <gtest/gtest.h>

#include <gdal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/mapset.h"
#include "host/messages.h"
#include "host/raster.h"
#include "src/output.h"
#include "tests/fixtures.h"
#include "tools/ensemble.h"

namespace fs = std::filesystem;

namespace {

// Stands for a null cell, both in the layers filled below and in the cell lists read back from the
// maps.
constexpr int32_t N = RASTER_INT_NULL;

// One row of an attribute table as read back through GDAL.
struct ClassRead {
    // Compared exactly by the defaulted operator. That works because class values are small whole
    // numbers, which a double holds without rounding.
    double value;
    std::string name;
    int r, g, b;
    bool operator==(const ClassRead&) const = default;
};

// Lets a failed EXPECT_EQ print the classes in readable form. It has to stand in the same
// namespace as ClassRead, or gtest would not find it and would print raw bytes.
std::ostream& operator<<(std::ostream& os, const ClassRead& c) {
    return os << c.value << " '" << c.name << "' " << c.r << "," << c.g << "," << c.b;
}

// What GDAL reads of a map file: its attribute table by column usage, the
// band's description, dataset and image-structure metadata.
struct MapRead {
    // Stays false if GDAL cannot open the file, which tells a missing map from one that has no
    // attribute table.
    bool opened = false;
    std::vector<ClassRead> classes;
    std::string description;
    std::string values, timestamp, history, layout, compression;
    int block_cols = 0, block_rows = 0;
};

// GDAL returns null for an item that is not there, and a std::string must not be built from null.
// The text belongs to the dataset, so it is copied before the caller closes it. A null domain
// means the default one.
std::string item(GDALDatasetH ds, const char* key, const char* domain = nullptr) {
    const char* v = GDALGetMetadataItem(ds, key, domain);
    return v ? v : "";
}

// Reads through GDAL alone, so neither the current region nor the chosen output format affects the
// result. All fields are copied out before GDALClose, after which the band and table handles are
// dead.
MapRead read_map(const std::string& path) {
    GDALAllRegister();
    MapRead m;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return m;
    m.opened = true;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    m.description = GDALGetDescription(band);
    m.values = item(ds, "VALUES");
    m.timestamp = item(ds, "TIMESTAMP");
    m.history = item(ds, "HISTORY_MAP_TYPE");
    m.layout = item(ds, "LAYOUT", "IMAGE_STRUCTURE");
    m.compression = item(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    GDALGetBlockSize(band, &m.block_cols, &m.block_rows);
    // The table belongs to the band and is not freed here. Without one the class list stays empty,
    // which is how the tests recognise a ramp.
    if (GDALRasterAttributeTableH rat = GDALGetDefaultRAT(band)) {
        // Columns are looked up by usage, as a GDAL reader would, so their names and order in the
        // file do not matter. GFU_MinMax marks a column whose single number is the whole class
        // range.
        const int value = GDALRATGetColOfUsage(rat, GFU_MinMax), name = GDALRATGetColOfUsage(rat, GFU_Name);
        const int r = GDALRATGetColOfUsage(rat, GFU_Red), g = GDALRATGetColOfUsage(rat, GFU_Green),
                  b = GDALRATGetColOfUsage(rat, GFU_Blue);
        // Rows keep the order of the table, and the tests compare whole lists, so a table with its
        // classes in another order fails.
        for (int row = 0; row < GDALRATGetRowCount(rat); ++row)
            m.classes.push_back({GDALRATGetValueAsDouble(rat, row, value),
                                 GDALRATGetValueAsString(rat, row, name), GDALRATGetValueAsInt(rat, row, r),
                                 GDALRATGetValueAsInt(rat, row, g), GDALRATGetValueAsInt(rat, row, b)});
    }
    GDALClose(ds);
    return m;
}

// Cuts the four characters of ".tif", so that ".clr" or ".qml" can be put on: a path ending in
// "m.tif" gives one ending in "m".
std::string base_of(const std::string& name) {
    const std::string tif = host_raster_path(name, "");
    return tif.substr(0, tif.size() - 4);
}

// A layer store of 1 x cols cells in a private mapset, the region set to it.
struct Store {
    // Declared before the layers, so it is destroyed after them and the directory is still there
    // when they go.
    TempMapset mapset;
    LayerStore layers;
    int cols;
    // Cells are 30 units square, so 8 columns span 240 units from west to east. The window is set
    // before the layers are opened.
    explicit Store(int c) : cols(c) {
        Region region;
        region.rows = 1;
        region.cols = c;
        region.north = 9000000;
        region.south = 9000000 - 30.0;
        region.west = 500000;
        region.east = 500000 + 30.0 * c;
        raster_set_window(region);
        SegmentGeometry g;
        open_layer(layers.developed, g, 4, "developed");
        open_layer(layers.adaptation, g, 4, "adaptation");
        host_set_verbosity(host::Verbosity::Quiet);
    }
    // Window and output format are shared by the whole process. Restoring them here works even
    // when a failed ASSERT leaves the test early, so the next test starts from plain GTiff without
    // options.
    ~Store() {
        close_layers(layers);
        raster_reset_window();
        raster_set_output_format("GTiff", {});
    }
    // Needs at least cols values, since the index is not checked. Only row 0 is written, the one
    // row the region has.
    void fill(Segment& layer, const std::vector<int32_t>& values) {
        for (int c = 0; c < cols; ++c) segment_put_value<int32_t>(layer, 0, c, values[size_t(c)]);
    }
};

// Developed before, undeveloped, steps 1 .. 3, excluded, abandoned in steps 1 and 2.
const std::vector<int32_t> kDeveloped = {0, -1, 1, 2, 3, N, -2, -3};

// The class list, description and time stamp must match in full; values_part and qml_entry need
// only occur somewhere in the longer text.
struct StyleCase {
    const char* what;
    std::function<void(Store&)> write;  // writes the map "m"
    std::vector<ClassRead> classes;
    const char* description;
    const char* values_part;  // a part of the VALUES item
    const char* timestamp;
    const char* qml_entry;  // a palette entry of the style, with its label
};

}  // namespace

// Each kind of class map: the attribute table GDAL reads (values, names,
// colours of the colour rules), the paletted style with the same labels,
// the coding in metadata, history and time stamp beside the colour file.
TEST(MapStyles, ClassMapsNameTheirValuesForGdalAndQgis) {
    // Entry n - 1 is the year step n ends. Step 1 has no year before it and reads "to 2030"; step
    // 2 takes two neighbours and reads "2030–2035". The lambdas capture this list by reference, so
    // it has to outlive the cases.
    const std::vector<int> years = {2030, 2035, 2040};
    const StyleCase cases[] = {
        {"development map without floods",
         [&](Store& s) {
             s.fill(s.layers.developed, kDeveloped);
             // Two years give the time stamp "2030 / 2040"; a second year of -1, as in the cases
             // below, gives a single year. The 3 is the last step with a class. Colours run evenly
             // from the first step to the last: step 2 lies halfway between (255,100,50) and
             // (255,255,0), which rounds to (255,178,25).
             output_developed_step(s.layers, "m", 2030, 2040, 3, false, years);
         },
         {{-1, "undeveloped", 180, 255, 160},
          {0, "developed before step 1", 200, 200, 200},
          {1, "developed in step 1 (to 2030)", 255, 100, 50},
          {2, "developed in step 2 (2030\u20132035)", 255, 178, 25},
          {3, "developed in step 3 (2035\u20132040)", 255, 255, 0}},
         "development state",
         "-1: undeveloped",
         "2030 / 2040",
         "<paletteEntry value=\"2\" color=\"#ffb219\" alpha=\"255\" label=\"developed in step 2 "
         "(2030\u20132035)\"/>"},
        {"development map of a flood run",
         [&](Store& s) {
             s.fill(s.layers.developed, kDeveloped);
             // With the flood flag set, abandoned classes appear and the undeveloped class goes.
             // Class -3 is listed though no cell will hold it, so the table comes from the step
             // count and not from the cells. The abandoned colours are spread like the step
             // colours: -2 is the midpoint of -1 and -3.
             output_developed_step(s.layers, "m", 2035, -1, 3, true, years);
         },
         {{-3, "abandoned in step 3 (2035\u20132040)", 230, 163, 255},
          {-2, "abandoned in step 2 (2030\u20132035)", 145, 82, 168},
          {-1, "abandoned in step 1 (to 2030)", 60, 0, 80},
          {0, "developed before step 1", 200, 200, 200},
          {1, "developed in step 1 (to 2030)", 255, 100, 50},
          {2, "developed in step 2 (2030\u20132035)", 255, 178, 25},
          {3, "developed in step 3 (2035\u20132040)", 255, 255, 0}},
         "development state (flood run: undeveloped cells are no data, cells abandoned in step n are -n)",
         "null: excluded or undeveloped",
         "2035",
         "<paletteEntry value=\"-1\" color=\"#3c0050\" alpha=\"255\" label=\"abandoned in step 1 (to 2030)\"/>"},
        {"development map without the steps' years",
         [&](Store& s) {
             s.fill(s.layers.developed, kDeveloped);
             // The last step is 2 here although one cell holds 3, so the table stops at 2, and
             // step 2 now gets the end colour (255,255,0). Without years the labels carry the step
             // number alone.
             output_developed_step(s.layers, "m", 2030, -1, 2, false);
         },
         {{-1, "undeveloped", 180, 255, 160},
          {0, "developed before step 1", 200, 200, 200},
          {1, "developed in step 1", 255, 100, 50},
          {2, "developed in step 2", 255, 255, 0}},
         "development state",
         "n (1 to 2): developed in step n",
         "2030",
         "label=\"developed in step 2\"/>"},
        {"adaptation map",
         [&](Store& s) {
             // The developed layer matters for this map too: its sixth cell is excluded, which
             // makes the 50 beneath it null in the output. The 50-year class is listed all the
             // same, because the table names the standard levels whether or not a cell has them.
             s.fill(s.layers.developed, kDeveloped);
             s.fill(s.layers.adaptation, {0, 2, 5, 10, 20, 50, 100, 0});
             output_adaptation_step(s.layers, "m", 2035);
         },
         {{0, "not adapted", 220, 220, 220},
          {2, "adapted to 2-year floods", 198, 219, 239},
          {5, "adapted to 5-year floods", 158, 202, 225},
          {10, "adapted to 10-year floods", 107, 174, 214},
          {20, "adapted to 20-year floods", 66, 146, 198},
          {50, "adapted to 50-year floods", 33, 113, 181},
          {100, "adapted to 100-year floods", 8, 69, 148}},
         "flood adaptation: return period in years of the floods a cell withstands",
         "0: not adapted",
         "2035",
         "<paletteEntry value=\"100\" color=\"#084594\" alpha=\"255\" label=\"adapted to 100-year floods\"/>"},
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case gives an empty directory, so a file left by the case before
        // cannot satisfy the checks. Its 8 cells match the length of the value lists.
        Store s(8);
        c.write(s);
        const MapRead m = read_map(host_raster_path("m", ""));
        ASSERT_TRUE(m.opened);
        EXPECT_EQ(m.classes, c.classes);
        EXPECT_EQ(m.description, c.description);
        EXPECT_NE(m.values.find(c.values_part), std::string::npos) << m.values;
        EXPECT_EQ(m.timestamp, c.timestamp);
        EXPECT_EQ(m.history, "raster");
        // The colour file is still written beside the newer style file; neither takes the other's
        // place.
        EXPECT_TRUE(file_exists(base_of("m") + ".clr"));
        const std::string qml = read_text(base_of("m") + ".qml");
        EXPECT_NE(qml.find("type=\"paletted\""), std::string::npos);
        EXPECT_NE(qml.find(c.qml_entry), std::string::npos) << qml;
    }
}

// The cells keep their values and type: only descriptions are added.
TEST(MapStyles, DescriptionsLeaveTheCellsAsTheyWere) {
    Store s(8);
    s.fill(s.layers.developed, kDeveloped);
    s.fill(s.layers.adaptation, {7, 2, 5, 10, 20, 50, 100, 0});
    output_developed_step(s.layers, "dev", 2030, 2040, 3, true, {2030, 2035, 2040});
    output_adaptation_step(s.layers, "adapt", 2030);
    // How a flood run codes its cells: undeveloped -1 becomes null, and the layer's -2 and -3,
    // abandoned in steps 1 and 2, become -1 and -2. Developed steps pass through unchanged.
    EXPECT_EQ(read_int_tif(host_raster_path("dev", "")), (std::vector<int32_t>{0, N, 1, 2, 3, N, -1, -2}));
    // A return period outside the standard levels is kept, not mapped to a class.
    EXPECT_EQ(read_int_tif(host_raster_path("adapt", "")),
              (std::vector<int32_t>{7, 2, 5, 10, 20, N, 100, 0}));
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(host_raster_path("dev", "").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    // Adding a table or metadata must not change the cell type; it stays a signed 32-bit integer,
    // which negative states need.
    EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)), GDT_Int32);
    GDALClose(ds);
}

// The ensemble's maps: the most likely map is a class map coded as a run's;
// the probability and mean-step maps keep their ramps, labelled.
TEST(MapStyles, EnsembleMapsClassesAndLabelledRamps) {
    TempMapset mapset;
    Grid g;
    g.rows = 1;
    g.cols = 3;
    // The replicates agree on the first two cells, undeveloped and developed in step 1, and differ
    // on the third. The checks below look at tables, labels and styles, so they do not depend on
    // which state wins there.
    write_int_tif(mapset.path("r0.tif"), g, {-1, 1, 2});
    write_int_tif(mapset.path("r1.tif"), g, {-1, 1, 0});
    write_int_tif(mapset.path("sub.tif"), g, {1, 1, 1});
    AggregateInputs in;
    in.name = "agg";
    in.replicates = {mapset.path("r0.tif"), mapset.path("r1.tif")};
    in.num_steps = 2;
    // One year for each of the two steps, so step 2 is labelled 2030–2040.
    in.years = {2030, 2040};
    in.subregions = "sub";
    in.region_ids = {1};
    in.demand = {{1, 1}};
    in.summary_path = mapset.path("agg_summary.csv");
    host_set_verbosity(host::Verbosity::Quiet);
    aggregate_ensemble(in);
    // The window is process-wide, so it is put back for later tests. Reading the maps below does
    // not use it.
    raster_reset_window();

    const MapRead likely = read_map(mapset.path("agg_likely.tif"));
    // All four states of a two-step run are listed, in the same names and colours as a single
    // run's development map, so the two can be compared by eye.
    EXPECT_EQ(likely.classes,
              (std::vector<ClassRead>{{-1, "undeveloped", 180, 255, 160},
                                      {0, "developed before step 1", 200, 200, 200},
                                      {1, "developed in step 1 (to 2030)", 255, 100, 50},
                                      {2, "developed in step 2 (2030\u20132040)", 255, 255, 0}}));
    EXPECT_EQ(likely.description, "most likely development state");
    EXPECT_NE(read_text(mapset.path("agg_likely.qml")).find("type=\"paletted\""), std::string::npos);

    // Probabilities and mean steps vary continuously, so an attribute table would be wrong for
    // them. Their meaning has to come from the description, the VALUES item and the labelled ramp.
    for (const char* map : {"agg_prob", "agg_prob_1", "agg_mean_step"}) {
        SCOPED_TRACE(map);
        const MapRead m = read_map(mapset.path(std::string(map) + ".tif"));
        EXPECT_TRUE(m.classes.empty());  // a ramp, not classes
        EXPECT_FALSE(m.description.empty());
        EXPECT_FALSE(m.values.empty());
        EXPECT_NE(read_text(mapset.path(std::string(map) + ".qml")).find("type=\"singlebandpseudocolor\""),
                  std::string::npos);
    }
    // The searched text stops after the colour, so further attributes of the item may follow
    // without failing the test. The same holds for the other ramp entries.
    const std::string prob = read_text(mapset.path("agg_prob.qml"));
    EXPECT_NE(prob.find("<item value=\"0\" label=\"0: developed in no replicate\" color=\"#ffffcc\""),
              std::string::npos)
        << prob;
    EXPECT_NE(prob.find("<item value=\"1\" label=\"1: developed in every replicate\" color=\"#800026\""),
              std::string::npos);
    EXPECT_EQ(read_map(mapset.path("agg_prob_1.tif")).description,
              "probability of development by the end of step 1");
    // The ramp's top end has the yellow that the class map gives its last step, and its label
    // carries the same years.
    const std::string mean = read_text(mapset.path("agg_mean_step.qml"));
    EXPECT_NE(mean.find("<item value=\"2\" label=\"step 2 (2030\u20132040)\" color=\"#ffff00\""),
              std::string::npos)
        << mean;
}

// A label between the stops of a ramp is drawn in the ramp's colour there.
TEST(MapStyles, RampLabelsBetweenStopsTakeTheRampsColour) {
    TempMapset mapset;
    set_unit_region(1, 2);
    const std::vector<float> cells = {0.0f, 4.0f};
    int fd = raster_open_new("ramp", CELL_FLOAT);
    raster_put_row(fd, cells.data(), CELL_FLOAT);
    Colors colors;
    raster_init_colors(colors);
    // A straight ramp from black at 0 to (200,100,40) at 4. The label at 1 lies a quarter of the
    // way along, so its colour is (50,25,10), written #32190a.
    raster_add_d_color_rule(0, 0, 0, 0, 4, 200, 100, 40, colors);
    // The characters &, < and > have meaning in XML, so they must be escaped in the style file or
    // it could not be parsed.
    raster_add_color_label(1, "one & <more>", colors);
    // Colours are attached while the map is still open; the style is read only after the close.
    raster_set_colors(fd, colors);
    raster_close(fd);
    raster_reset_window();
    const std::string qml = read_text(mapset.path("ramp.qml"));
    EXPECT_NE(qml.find("<item value=\"1\" label=\"one &amp; &lt;more&gt;\" color=\"#32190a\""),
              std::string::npos)
        << qml;
    // A stop that was given no label is labelled with its own number.
    EXPECT_NE(qml.find("<item value=\"4\" label=\"4\" color=\"#c86428\""), std::string::npos) << qml;
    // A ramp has no attribute table, so GDAL leaves no side file.
    EXPECT_FALSE(file_exists(mapset.path("ramp.tif.aux.xml")));
}

// ---- Output format ----------------------------------------------------------------

// COG: the layout GDAL recognises, the creation options given, the same
// cells, the attribute table kept, and nothing unfinished left beside it.
TEST(MapFormat, CloudOptimizedGeoTiffWithTheClassesKept) {
    Store s(8);
    s.fill(s.layers.developed, kDeveloped);
    // The setting holds for every map opened afterwards, hence the reset as soon as the map is
    // written.
    raster_set_output_format("COG", {"COMPRESS=ZSTD"});
    output_developed_step(s.layers, "cog", 2030, 2040, 3, false, {2030, 2035, 2040});
    raster_set_output_format("GTiff", {});
    const MapRead m = read_map(host_raster_path("cog", ""));
    EXPECT_EQ(m.layout, "COG");
    EXPECT_EQ(m.compression, "ZSTD");
    EXPECT_EQ(m.classes.size(), 5u);
    EXPECT_EQ(m.timestamp, "2030 / 2040");
    // Without the flood flag the layer's states are written as they are. The cells -2 and -3
    // therefore survive although the table has only the five classes -1 to 3.
    EXPECT_EQ(read_int_tif(host_raster_path("cog", "")), (std::vector<int32_t>{0, -1, 1, 2, 3, N, -2, -3}));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(s.mapset.dir)) files.push_back(e.path().filename().string());
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(files.begin(), files.end());
    // The full listing is compared, so a temporary file left behind by the COG writing would fail
    // the test as surely as a missing side file.
    EXPECT_EQ(files, (std::vector<std::string>{"cog.clr", "cog.qml", "cog.tif", "cog.tif.aux.xml"}));
}

// Creation options replace the defaults of their name only: the map stays
// tiled when only the compression is chosen.
TEST(MapFormat, CreationOptionsReplaceOnlyTheirOwnDefaults) {
    TempMapset mapset;
    // Wider than one 256-cell tile, so that the block width tells the layouts apart: 256 when
    // tiled, 300 when strips run across the map.
    set_unit_region(300, 300);
    raster_set_output_format("GTiff", {"COMPRESS=ZSTD"});
    int fd = raster_open_new("z", CELL_INT);
    // Closed without a row being written; only the file's structure is examined.
    raster_close(fd);
    // Each call replaces the whole option list. ZSTD from the call before must not linger, which
    // is why the second map is expected to be DEFLATE again.
    raster_set_output_format("GTiff", {"TILED=NO"});
    fd = raster_open_new("strips", CELL_INT);
    raster_close(fd);
    raster_set_output_format("GTiff", {});
    raster_reset_window();
    const MapRead z = read_map(mapset.path("z.tif"));
    EXPECT_EQ(z.compression, "ZSTD");
    EXPECT_EQ(z.block_cols, 256);  // tiled, as by default
    const MapRead strips = read_map(mapset.path("strips.tif"));
    EXPECT_EQ(strips.compression, "DEFLATE");
    EXPECT_EQ(strips.block_cols, 300);  // strips across the whole width
}

// A driver or creation option that cannot be used is refused before
// anything is read or written, naming the option.
TEST(MapFormat, BadFormatOrCreationOptionRefusedNamingTheOption) {
    // The arguments are pasted into a command line, and the message must occur word for word in
    // what the program prints.
    struct Case {
        const char* args;
        const char* message;
        bool every_program;  // else orvane only: the check is one shared function
    };
    // The cases separate kinds of refusal: a name GDAL does not know, a real driver that writes
    // another format, a known option with a bad value, and text without "=". In ZLEVEL=1,BOGUS=2
    // the second item is the one named, so a good first option does not end the check. TILED=YES
    // is refused for COG although GTiff takes TILED, so options are checked against the chosen
    // driver.
    const Case cases[] = {
        {"format=nosuch",
         "Option <format>: <nosuch> is not a GDAL raster driver; maps can be written by GTiff, COG", true},
        {"format=HFA", "Option <format>: GDAL driver HFA does not write GeoTIFF files", false},
        {"creation_options=COMPRESS=NOPE",
         "Option <creation_options>: GDAL driver GTiff refuses the creation "
         "option <COMPRESS=NOPE>",
         true},
        {"creation_options=ZLEVEL=1,BOGUS=2",
         "Option <creation_options>: GDAL driver GTiff refuses the creation "
         "option <BOGUS=2>",
         false},
        {"format=COG creation_options=TILED=YES",
         "Option <creation_options>: GDAL driver COG refuses the creation "
         "option <TILED=YES>",
         false},
        {"creation_options=COMPRESS",
         "Option <creation_options>: <COMPRESS> is not a creation option of the form "
         "NAME=VALUE",
         false},
    };
    // One scenario serves all the cases. That works because a refused run writes none of the maps
    // looked for, so each case finds the directory as the last one left it.
    SmallScenario s("1\n");
    const std::string pressure = std::string(ORVANE_TOOLS_DIR) + "/orvane-pressure";
    const std::string pressure_args =
        " developed=dev n_dev_neighbourhood=2 gamma=1.5 scaling_factor=1 output=p ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The same bad arguments go to the simulation, the pressure tool and the ensemble program,
        // each with its own output name, so that the check below can look for a map from any of
        // them.
        for (const std::string& command :
             {s.env() + ORVANE_BINARY + " " + SmallScenario::options() + " random_seed=1 output=final " +
                  c.args,
              s.env() + pressure + pressure_args + c.args,
              s.env() + ORVANE_ENSEMBLE_BINARY + " output=ens stage=aggregate " + c.args}) {
            std::string out;
            // Standard error is joined to standard output, so the message is caught whichever of
            // the two it is printed on.
            EXPECT_NE(run_command(command + " 2>&1", &out), 0);
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        for (const char* written : {"final.tif", "p.tif", "ens_prob.tif", "final.tif.aux.xml"})
            EXPECT_FALSE(file_exists(s.mapset.path(written))) << written;
    }
}

// The same options take effect in the programs: orvane-pressure writes a COG.
TEST(MapFormat, ProgramsWriteTheFormatAsked) {
    SmallScenario s("1\n");
    const std::string pressure = std::string(ORVANE_TOOLS_DIR) + "/orvane-pressure";
    const std::string args = " developed=dev n_dev_neighbourhood=2 gamma=1.5 scaling_factor=1 ";
    std::string out;
    // The plain map is the reference for the comparison at the end, so the test stops here if it
    // cannot be made.
    ASSERT_EQ(run_command(s.env() + pressure + args + "output=plain 2>&1", &out), 0) << out;
    ASSERT_EQ(
        run_command(s.env() + pressure + args + "output=cog format=COG creation_options=COMPRESS=LZW 2>&1",
                    &out),
        0)
        << out;
    const MapRead cog = read_map(s.mapset.path("cog.tif"));
    EXPECT_EQ(cog.layout, "COG");
    EXPECT_EQ(cog.compression, "LZW");
    EXPECT_EQ(cog.description, "development pressure");
    // Both runs have the same inputs, and LZW loses nothing, so format and compression must not
    // alter a single value.
    expect_same_floats(read_float_tif(s.mapset.path("cog.tif")), read_float_tif(s.mapset.path("plain.tif")));
    // The style file is written for a COG as well, with the pressure map's own labels.
    EXPECT_NE(read_text(s.mapset.path("cog.qml")).find("label=\"0: no developed cell within reach\""),
              std::string::npos);
}
