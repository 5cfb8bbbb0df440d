// Flood scenarios: the flood maps file and the flood layers of each step, HUC
// boxes, flood depth and damage, the depth-damage functions and their
// regions, and the flood log.
#include "src/climate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/flood_inputs.h"
#include "src/flood_stage.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/map.h"
#include "src/main.h"
#include "src/run.h"
#include "src/simulation.h"
#include "tests/fixtures.h"

namespace {

// Marks a no-data cell in the integer cell lists below. Its float counterpart NUL_F is a NaN,
// which does not compare equal even to itself, so layers that may hold it are compared with
// expect_same_floats and not as plain vectors.
constexpr int32_t NUL = RASTER_INT_NULL;
const float NUL_F = std::numeric_limits<float>::quiet_NaN();

// Keeps the verbosity of the test binary as it was.
struct VerboseScope {
    // The member initialiser runs before the constructor body, so this holds the level in force
    // before Verbose is set; the destructor puts it back even when an ASSERT leaves the test
    // early.
    host::Verbosity saved = host_verbosity();
    VerboseScope() { host_set_verbosity(host::Verbosity::Verbose); }
    ~VerboseScope() { host_set_verbosity(saved); }
};

// A mapset with fixture rasters of one grid, the current region set to it,
// and layers filled from literal cell lists.
struct FloodFixture : ::testing::Test {
    // Declared first and so destroyed last, after the layers and maps below it.
    TempMapset mapset;
    Grid grid;
    LayerStore layers;
    SegmentGeometry geometry;
    StringMap huc_flood_map;

    // A fixture that overrides this has to call it as well, since the framework runs only the most
    // derived TearDown. The region set by set_grid is process-wide state and would otherwise carry
    // over into the next test.
    void TearDown() override {
        close_layers(layers);
        raster_reset_window();
    }
    // Has to run before any other helper that uses the grid: write_float, fill, values_of and
    // depth_values take their size from it, and fill opens layers with the geometry prepared here.
    void set_grid(int rows, int cols) {
        grid.rows = rows;
        grid.cols = cols;
        // The zeros are never looked at. The raster exists so that its header can be read back on
        // the next line and made the current region, which ties region and grid together.
        write_float_tif(mapset.path("region_grid.tif"), grid,
                        std::vector<float>(size_t(rows) * size_t(cols), 0));
        raster_set_window(raster_get_cellhd("region_grid", ""));
        geometry.segments_in_memory = 4;
    }
    // Returns the name without the extension, the form in which the flood files refer to a map.
    // Writing a name again replaces the raster, which lets a loop reuse one map for several cases.
    std::string write_float(const std::string& name, const std::vector<float>& values) {
        write_float_tif(mapset.path(name + ".tif"), grid, values);
        return name;
    }
    std::string write_file(const std::string& name, const std::string& text) {
        write_text(mapset.path(name), text);
        return mapset.path(name);
    }
    template <class T>
    void fill(Segment& layer, const std::vector<T>& values) {
        // The layer is opened on the first fill only, with cells the size of T. Later fills
        // overwrite the open layer in place, so a test can swap a layer's contents between two
        // calls of the code under test.
        if (!segment_is_open(layer)) open_layer(layer, geometry, sizeof(T), "fixture layer");
        // On a wrong list length ASSERT_EQ returns from fill alone: the failure is recorded,
        // nothing is written, and the calling test carries on.
        ASSERT_EQ(values.size(), size_t(grid.rows) * size_t(grid.cols));
        // The lists are row-major: with 4 columns, row 1 column 2 is value 1 * 4 + 2 = 6.
        for (int r = 0; r < grid.rows; r++)
            for (int c = 0; c < grid.cols; c++)
                segment_put_value<T>(layer, r, c, values[size_t(r) * grid.cols + c]);
    }
    template <class T>
    std::vector<T> values_of(Segment& layer) {
        std::vector<T> values;
        for (int r = 0; r < grid.rows; r++)
            for (int c = 0; c < grid.cols; c++) values.push_back(segment_get_value<T>(layer, r, c));
        return values;
    }
    // The flood depth layer's cells, P floats each, row by row.
    std::vector<float> depth_values(int P) {
        std::vector<float> values, cell(static_cast<size_t>(P));
        for (int r = 0; r < grid.rows; r++)
            for (int c = 0; c < grid.cols; c++) {
                // One get copies a whole cell, so P has to equal the number of floats per cell the
                // layer was opened with, or the buffer has the wrong size.
                segment_get(layers.flood_depth, cell.data(), r, c);
                values.insert(values.end(), cell.begin(), cell.end());
            }
        return values;
    }
    // A value's position in the list is its HUC index: {0, 0} creates entries for HUCs 0 and 1 and
    // for no others.
    void set_huc_probabilities(const std::vector<float>& values) {
        for (size_t h = 0; h < values.size(); h++)
            map_set_int_float_value(huc_flood_map, int32_t(h), values[h]);
    }
    float huc_probability(int32_t huc) {
        const float* p = map_get_int_float_value(huc_flood_map, huc);
        // -999 lies outside the range of probabilities, so a missing entry cannot pass for a HUC
        // whose probability is 0.
        return p ? *p : -999.0f;
    }
    // Each call rewrites the same floods.csv, so the expected messages can name one path, and
    // results of an earlier call survive only in the FloodInputs it returned.
    FloodInputs read_floods(const std::string& text, const std::string& separator = ",") {
        FloodInputs inputs;
        inputs.filename = write_file("floods.csv", text);
        inputs.separator = separator;
        read_flood_file(inputs);
        return inputs;
    }
    // Gives the text of the fatal error that ends the reading, or an empty string when the file is
    // accepted.
    std::string flood_failure(const std::string& text) {
        return fatal_message([&] { read_floods(text); });
    }
};

// ---- Flood maps file -----------------------------------------------------------

TEST_F(FloodFixture, DepthFormSortsDistinctStepsAndProbabilities) {
    set_grid(1, 1);
    for (const char* name : {"d2a", "d2b", "d2c", "d4a", "d4b", "d4c"}) write_float(name, {0});
    const FloodInputs inputs = read_floods(
        "step;probability;map\n"
        "4;0.02;d4b\n"
        "2; 0.01 ;\" d2a \"\n"
        "2;0.1;d2c\n"
        "2;0.02;d2b\n"
        "4;0.1;\"d4c\"\n"
        "4;0.01;d4a\n"
        "4;0.01;d2a\n",
        ";");
    // Three columns select the depth form; the two-column header of the next test selects the
    // probability form.
    EXPECT_TRUE(inputs.depth_maps);
    ASSERT_EQ(inputs.num_entries, 7);
    // The pair of step 4 and probability 0.01 is listed twice. Both rows stay as entries, giving 7
    // entries for 2 steps and 3 probabilities, while the step and probability lists below hold
    // each value once.
    ASSERT_EQ(inputs.entries.size(), 7u);
    // Steps count from 1 in the file and from 0 in memory, so the file's 2 becomes 1 and its 4
    // becomes 3. This row also has blanks around the number and inside the quoted map name, and
    // both are trimmed.
    EXPECT_EQ(inputs.entries[1].step, 1);
    EXPECT_EQ(inputs.entries[1].probability, 0.01f);
    EXPECT_EQ(inputs.entries[1].map_name, "d2a");
    EXPECT_EQ(inputs.entries[4].map_name, "d4c");
    EXPECT_EQ(inputs.entries[0].step, 3);
    EXPECT_EQ(inputs.steps, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(inputs.num_flood_steps, 2);
    EXPECT_EQ(inputs.probabilities, (std::vector<float>{0.01f, 0.02f, 0.1f}));
    EXPECT_EQ(inputs.num_probabilities, 3);
}

// Only the list of steps is sorted and freed of duplicates. The entries keep the order of the
// file, which matters because the first map listed for a step is the one that gets loaded.
TEST_F(FloodFixture, ProbabilityFormKeepsFileOrder) {
    set_grid(1, 1);
    for (const char* name : {"p1", "p3", "p3b"}) write_float(name, {0});
    const FloodInputs inputs = read_floods("step,map\n3,p3\n1,p1\n3,p3b\n");
    EXPECT_FALSE(inputs.depth_maps);
    ASSERT_EQ(inputs.num_entries, 3);
    EXPECT_EQ(inputs.entries[0].step, 2);
    EXPECT_EQ(inputs.entries[0].map_name, "p3");
    EXPECT_EQ(inputs.entries[2].map_name, "p3b");
    EXPECT_EQ(inputs.steps, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(inputs.num_probabilities, 0);
    EXPECT_TRUE(inputs.probabilities.empty());

    // A probability-form file without data lines means no floods.
    const FloodInputs none = read_floods("step,map\n");
    EXPECT_FALSE(none.depth_maps);
    EXPECT_EQ(none.num_entries, 0);
    EXPECT_EQ(none.num_flood_steps, 0);
}

// Line numbers in the messages count from 1 and include the header and blank lines. A blank line
// is itself an error here, as it does not have the header's number of columns.
TEST_F(FloodFixture, FloodMapsFileErrors) {
    set_grid(1, 1);
    for (const char* name : {"a", "b"}) write_float(name, {0});
    const std::string file = mapset.path("floods.csv");
    struct Case {
        std::string text;
        std::string message;
    };
    // The last case needs a map for each pairing of a listed step with a listed probability: steps
    // 1 and 3 with 0.01 and 0.1 make four, and the file gives three. A header alone is an error in
    // the depth form, whereas in the two-column form it means no floods.
    const Case cases[] = {
        {"", "Flood inputs file <" + file + "> contains less than one line"},
        {"step\n1\n", "Incorrect number of columns (1) detected in file <" + file + ">"},
        {"step,probability,map,x\n", "Incorrect number of columns (4) detected in file <" + file + ">"},
        {"step,map\n\n1,a\n", "Flood input file <" + file + "> has inconsistent number of columns (line 2)"},
        {"step,probability,map\n1,0.1,a\n1,b\n",
         "Flood input file <" + file + "> has inconsistent number of columns (line 3)"},
        {"step,map\n1,a\n1,a,b\n",
         "Flood input file <" + file + "> has inconsistent number of columns (line 3)"},
        // Fields the reader cannot take: fractions of steps, and probabilities
        // outside 0 to 1 (2 would flood every HUC in every step, -0.1 none).
        {"step,map\n1.5,a\n", "File <" + file + ">, line 2, field 1 (\"1.5\"): not a whole number"},
        {"step,probability,map\n1,0.1,a\n2.25,0.1,a\n",
         "File <" + file + ">, line 3, field 1 (\"2.25\"): not a whole number"},
        {"step,map\n1e0,a\n", "File <" + file + ">, line 2, field 1 (\"1e0\"): not a number"},
        {"step,probability,map\n1,2,a\n",
         "File <" + file + ">, line 2, field 2 (\"2\"): a probability must be from 0 to 1"},
        {"step,probability,map\n1,0.1,a\n1,1e300,b\n",
         "File <" + file + ">, line 3, field 2 (\"1e300\"): a probability must be from 0 to 1"},
        {"step,probability,map\n1, -0.1 ,a\n",
         "File <" + file + ">, line 2, field 2 (\" -0.1 \"): a probability must be from 0 to 1"},
        {"step,probability,map\n1,1.0000001,a\n",
         "File <" + file + ">, line 2, field 2 (\"1.0000001\"): a probability must be from 0 to 1"},
        {"step,probability,map\n", "Flood inputs file <" + file + "> lists no flood depth maps"},
        {"step,probability,map\n1,0.1,a\n1,0.01,b\n3,0.01,a\n",
         "Flood inputs file <" + file + "> has no flood depth map for step 3 and probability 0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(flood_failure(c.text), c.message);
    }
    // The absent file cannot be tested through read_floods, which writes the file before reading
    // it.
    FloodInputs inputs;
    inputs.filename = mapset.path("absent.csv");
    inputs.separator = ",";
    EXPECT_EQ(fatal_message([&] { read_flood_file(inputs); }),
              "Cannot open file <" + inputs.filename + "> with flood inputs");
}

// A step may be written with a fraction of zero, as 2.0 or 3.00, and surrounding blanks do not
// matter. Both bounds of a probability, 0 and 1, belong to the accepted range.
TEST_F(FloodFixture, WholeStepsAndProbabilitiesAtTheBoundsAreRead) {
    set_grid(1, 1);
    const FloodInputs inputs = read_floods("step,probability,map\n2.0,0,a\n2,1,b\n 3.00 ,0,a\n3,1.0,b\n");
    EXPECT_EQ(inputs.steps, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(inputs.probabilities, (std::vector<float>{0, 1}));
    EXPECT_EQ(inputs.entries[2].line_number, 4);
}

// Rows of steps the run never loads (step 0, or beyond the run) may name maps
// that do not exist; rows inside the run may not.
TEST_F(FloodFixture, OnlyMapsOfStepsInsideTheRunMustExist) {
    set_grid(1, 1);
    write_float("a", {0});
    const std::string file = mapset.path("floods.csv");
    const FloodInputs inputs = read_floods("step,map\n0,nosuchmap\n1,a\n3,a\n-2,gone\n5,nosuchmap\n");
    for (int steps : {1, 2, 3, 4}) {
        SCOPED_TRACE(steps);
        EXPECT_EQ(fatal_message([&] { check_flood_maps_exist(inputs, steps); }), "");
    }
    for (int steps : {5, 9})
        EXPECT_EQ(fatal_message([&] { check_flood_maps_exist(inputs, steps); }),
                  "Flood inputs file <" + file + ">, line 6: raster map <nosuchmap> not found");
}

// ---- Flood layers of each step ---------------------------------------------------

TEST_F(FloodFixture, DepthLayerFollowsTheLastListedStep) {
    set_grid(1, 2);
    // Depth d in map "<step>_<probability>": step * 10 + rank of the probability.
    write_float("s2_p001", {21, NUL_F});
    write_float("s2_p002", {22, 2.5f});
    write_float("s2_p01", {23, 2.75f});
    write_float("s4_p001", {41, 4});
    write_float("s4_p002", {42, 4.5f});
    write_float("s4_p01", {43, NUL_F});
    // The probabilities are listed out of order, 0.01, 0.1, 0.02, yet each cell has to hold its
    // depths by rising probability. In step 2 the left cell becomes 21, 22, 23 and not 21, 23, 22.
    const FloodInputs inputs = read_floods(
        "step,probability,map\n"
        "2,0.01,s2_p001\n2,0.1,s2_p01\n2,0.02,s2_p002\n"
        "4,0.1,s4_p01\n4,0.02,s4_p002\n4,0.01,s4_p001\n");
    // The form of the file decides which of the two flood layers is opened; the other stays
    // closed.
    init_flood_segment(inputs, layers, geometry);
    ASSERT_TRUE(segment_is_open(layers.flood_depth));
    EXPECT_FALSE(segment_is_open(layers.flood_probability));
    // With depth maps no cell gives a probability of its own, so each HUC already in this map
    // receives the largest listed one, 0.1. The entries have to exist before the update.
    set_huc_probabilities({0, 0});
    // No map holds -1, so a layer still full of -1 after step 0 shows that an update before the
    // first listed step writes nothing.
    const std::vector<float> before = {-1, -1, -1, -1, -1, -1};
    for (int c = 0; c < 2; c++) segment_put(layers.flood_depth, &before[size_t(c) * 3], 0, c);

    const std::vector<float> step2 = {21, 22, 23, NUL_F, 2.5f, 2.75f};
    const std::vector<float> step4 = {41, 42, 43, 4, 4.5f, NUL_F};
    struct Expected {
        const std::vector<float>* depths;
        float huc_probability;
    };
    // Five steps: nothing before the first listed one, then the latest listed.
    const Expected expected[] = {
        {&before, 0}, {&step2, 0.1f}, {&step2, 0.1f}, {&step4, 0.1f}, {&step4, 0.1f}};
    // The test searches stderr for the loading messages, so verbosity has to be raised for the
    // length of the loop.
    VerboseScope verbose;
    for (int s = 0; s < 5; s++) {
        SCOPED_TRACE(s);
        StderrCapture capture;
        update_flood_depth(s, inputs, layers, huc_flood_map);
        const std::string messages = capture.text();
        expect_same_floats(depth_values(3), *expected[s].depths);
        EXPECT_EQ(huc_probability(0), expected[s].huc_probability);
        EXPECT_EQ(huc_probability(1), expected[s].huc_probability);
        if (s == 1) {
            // The three searches cannot hit each other's message, because no one name is the
            // beginning of another: s2_p01 differs from s2_p001 at the fifth character after the
            // s.
            const size_t a = messages.find("Loading flood depth raster s2_p001");
            const size_t b = messages.find("Loading flood depth raster s2_p002");
            const size_t c = messages.find("Loading flood depth raster s2_p01");
            EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b &&
                        b < c)
                << messages;
        }
        // In these steps the layer keeps what it had. Index 0 comes before the first listed step,
        // and 2 and 4 follow steps whose maps are already in place, so nothing may be read again.
        if (s == 0 || s == 2 || s == 4) {
            EXPECT_EQ(messages.find("Loading"), std::string::npos) << messages;
        }
    }
}

TEST_F(FloodFixture, ProbabilityLayerAndHucProbabilities) {
    set_grid(2, 4);
    // HUC indices; null where the cell is outside the simulation. HUC 3 is
    // not in the map yet; HUC 2's cells are all null in the rasters.
    fill<int32_t>(layers.HUC, {0, 0, 1, NUL, 2, 1, 3, 3});
    write_float("first", {0.25f, NUL_F, 0.125f, 0.9f, NUL_F, 0.0625f, 0.5f, 0.75f});
    // A second map for step 2 that must never be loaded. If it were, HUC 0 would show 0.5 below
    // and not 0.25.
    write_float("second", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    write_float("later", {0.03f, 0.04f, NUL_F, 0.9f, NUL_F, 0.01f, 0.02f, NUL_F});
    const FloodInputs inputs = read_floods("step,map\n2,first\n4,later\n2,second\n");
    init_flood_segment(inputs, layers, geometry);
    ASSERT_TRUE(segment_is_open(layers.flood_probability));
    EXPECT_FALSE(segment_is_open(layers.flood_depth));
    set_huc_probabilities({0, 0, 0});

    // No map is in force yet, so the probabilities stay 0 and the map keeps its three entries; HUC
    // 3 is added only when a raster is loaded.
    update_flood_probability(0, inputs, layers, huc_flood_map);
    EXPECT_EQ(huc_flood_map.entry_count, 3u);
    for (int h = 0; h < 3; h++) EXPECT_EQ(huc_probability(h), 0.0f);

    {
        VerboseScope verbose;
        StderrCapture capture;
        update_flood_probability(1, inputs, layers, huc_flood_map);
        EXPECT_NE(capture.text().find("Loading flood probability raster first"), std::string::npos);
    }
    expect_same_floats(values_of<float>(layers.flood_probability),
                       {0.25f, NUL_F, 0.125f, 0.9f, NUL_F, 0.0625f, 0.5f, 0.75f});
    // The 0.9 cell is outside the simulation and raises no HUC.
    EXPECT_EQ(huc_probability(0), 0.25f);
    EXPECT_EQ(huc_probability(1), 0.125f);
    EXPECT_EQ(huc_probability(2), 0.0f);
    // HUC 3 had no entry and gets one here, with the larger of its two cells, 0.5 and 0.75. A
    // HUC's probability is the highest value among its cells, as for HUC 1 with 0.125 and 0.0625.
    EXPECT_EQ(huc_probability(3), 0.75f);

    update_flood_probability(2, inputs, layers, huc_flood_map);  // step 2's maps stay
    EXPECT_EQ(huc_probability(0), 0.25f);

    // The new map's values are lower than the old ones, so the drop of HUC 0 from 0.25 to 0.04 is
    // visible only if the old maximum is cleared before the cells are read.
    update_flood_probability(3, inputs, layers, huc_flood_map);
    expect_same_floats(values_of<float>(layers.flood_probability),
                       {0.03f, 0.04f, NUL_F, 0.9f, NUL_F, 0.01f, 0.02f, NUL_F});
    // Every HUC starts again from 0.
    EXPECT_EQ(huc_probability(0), 0.04f);
    EXPECT_EQ(huc_probability(1), 0.01f);
    EXPECT_EQ(huc_probability(2), 0.0f);
    EXPECT_EQ(huc_probability(3), 0.02f);
}

// ---- Flood maps checked at set-up ---------------------------------------------------

// 2 x 3 cells, the lower middle one outside the simulation (null developed
// and HUC); messages of check_flood_maps for a run of `steps` steps.
struct FloodMapCheck : FloodFixture {
    void SetUp() override {
        set_grid(2, 3);
        fill<int32_t>(layers.developed, {0, -1, -1, 0, NUL, 1});
        fill<int32_t>(layers.HUC, {0, 0, 1, 0, NUL, 1});
    }
    // Yields the fatal message, or an empty string if the check passes. The capture keeps warnings
    // printed along the way out of the test output.
    std::string failure(const std::string& text, int steps) {
        const FloodInputs inputs = read_floods(text);
        StderrCapture quiet;
        return fatal_message([&] { check_flood_maps(inputs, layers, "huc", steps); });
    }
    // Yields what the check prints when it does not stop the run; an empty string means that no
    // map was worth a warning.
    std::string warnings(const std::string& text, int steps) {
        const FloodInputs inputs = read_floods(text);
        StderrCapture capture;
        check_flood_maps(inputs, layers, "huc", steps);
        return capture.text();
    }
};

TEST_F(FloodMapCheck, ProbabilityMapsHoldOnlyProbabilities) {
    const std::string file = mapset.path("floods.csv");
    const float inf = std::numeric_limits<float>::infinity();
    // Holds both bounds and a null, which all have to be accepted, so a failure can come only from
    // the map called bad.
    write_float("ok", {0, 1, NUL_F, 0.5f, 1, 0});
    struct Case {
        std::vector<float> values;
        std::string found;
    };
    // The cell outside the simulation counts too: water levels take in
    // every cell of a HUC's box.
    const Case cases[] = {
        {{0, 0.5f, 2, 0, 0, 0}, "holds 2 at row 0, column 2"},
        {{0, 0, 0, 0, 0, inf}, "holds inf at row 1, column 2"},
        {{NUL_F, -0.5f, 3, 0, 0, 0}, "holds -0.5 at row 0, column 1"},
        {{0, 0, 0, 0, 1.5f, 0}, "holds 1.5 at row 1, column 1"},
    };
    // The check names the first offending cell in row order, counting rows and columns from 0: the
    // third case reports the -0.5 in column 1 and not the 3 after it, and passes over the null in
    // column 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        write_float("bad", c.values);
        EXPECT_EQ(failure("step,map\n1,ok\n3,bad\n", 3), "Raster map <bad> (flood inputs file <" + file +
                                                             ">, line 3) " + c.found +
                                                             ": a flood probability must be from 0 to 1");
        // Never loaded: a step beyond the run, or a second map of a step.
        EXPECT_EQ(failure("step,map\n1,ok\n3,bad\n", 2), "");
        EXPECT_EQ(failure("step,map\n1,ok\n1,bad\n", 3), "");
    }
    // Depth maps hold depths, not probabilities.
    EXPECT_EQ(failure("step,probability,map\n1,0.1,bad\n", 1), "");
}

TEST_F(FloodMapCheck, MapsWithoutValuesOnTheSimulationAreNamed) {
    const std::string file = mapset.path("floods.csv");
    // Values only on the cell outside the simulation.
    write_float("dry", {NUL_F, NUL_F, NUL_F, NUL_F, 0.5f, NUL_F});
    write_float("wet", {NUL_F, NUL_F, NUL_F, NUL_F, NUL_F, 0.25f});
    const std::string dry_warning = "WARNING: Raster map <dry> (flood inputs file <" + file +
                                    ">, line 2) has no value on any cell taking part in the simulation: no "
                                    "cell is flooded while it is in force";
    for (const char* text : {"step,probability,map\n1,0.01,dry\n1,0.1,wet\n", "step,map\n1,dry\n2,wet\n"}) {
        SCOPED_TRACE(text);
        const std::string messages = warnings(text, 2);
        EXPECT_NE(messages.find(dry_warning), std::string::npos) << messages;
        // A single value on a cell of the simulation is enough to keep a map out of the warnings.
        EXPECT_EQ(messages.find("<wet>"), std::string::npos) << messages;
        EXPECT_EQ(messages.find("HUCs"), std::string::npos) << messages;
    }
    // The dry map of a step beyond the run is never loaded.
    EXPECT_EQ(warnings("step,map\n1,wet\n3,dry\n", 2), "");

    // HUCs only where the simulation has no cell: no HUC can flood.
    fill<int32_t>(layers.HUC, {NUL, NUL, NUL, NUL, 4, NUL});
    // Index 4 of the list is row 1, column 1, where developed is null. The whole output is
    // compared, so this also shows that the map called wet causes no warning of its own.
    EXPECT_EQ(warnings("step,map\n1,wet\n", 1),
              "WARNING: Raster map <huc> of HUCs has no value on any cell taking part in the simulation: "
              "no HUC can flood\n");
}

TEST_F(FloodMapCheck, MapsThatMissPartOfTheRegionAreNamed) {
    // Works on a copy, because grid itself has to keep describing the region and the other
    // rasters.
    Grid shifted = grid;
    shifted.x0 += grid.res;  // one column to the east
    write_float_tif(mapset.path("shifted.tif"), shifted, std::vector<float>(6, 0.5f));
    Grid cropped = grid;
    cropped.rows = 1;
    write_float_tif(mapset.path("cropped.tif"), cropped, std::vector<float>(3, 0.5f));
    write_float("whole", std::vector<float>(6, 0.5f));
    // The depth form has to pair both steps with both probabilities, so the map called whole fills
    // the remaining rows.
    for (const char* text : {"step,probability,map\n1,0.1,shifted\n1,0.5,cropped\n2,0.1,whole\n2,0.5,whole\n",
                             "step,map\n1,shifted\n2,cropped\n3,whole\n"}) {
        SCOPED_TRACE(text);
        const std::string messages = warnings(text, 3);
        // Moving a 2 x 3 map one column east leaves the region's first column uncovered, which is
        // 2 of 6 cells. The cropped map lacks the lower row, 3 of 6.
        EXPECT_NE(messages.find("WARNING: Raster map <shifted> covers only part of the current region: 2 of "
                                "the region's 6 cells lie outside the map and read as no data"),
                  std::string::npos)
            << messages;
        EXPECT_NE(messages.find("Raster map <cropped> covers only part of the current region: 3 of"),
                  std::string::npos)
            << messages;
        EXPECT_EQ(messages.find("<whole>"), std::string::npos) << messages;
    }
}

// ---- HUC boxes --------------------------------------------------------------------

TEST_F(FloodFixture, BoxesCoverOnlySimulatedCellsOfEachHuc) {
    set_grid(4, 5);
    // Read the two lists together: a cell counts only where both are non-null. HUC 0 fills the
    // start of column 0, but developed is null there, so its box starts at column 1 and is spanned
    // by the cells (0,1), (2,1) and (3,2).
    fill<int32_t>(layers.HUC, {0, 0, 1, 1, NUL, 0, NUL, 1, 1, 2, 0, 0, NUL, 1, 2, 3, 1, 0, 1, 1});
    fill<int32_t>(layers.developed,
                  {NUL, 0, -1, 0, 0, NUL, -1, -1, -1, 0, NUL, 1, -1, NUL, -1, NUL, -1, 0, 0, -1});
    HucBoxes boxes;
    create_bboxes(layers.HUC, layers.developed, boxes);
    ASSERT_EQ(boxes.num_boxes, 3);
    // The box array starts with room for 100 and grows only when more HUCs are met.
    EXPECT_EQ(boxes.capacity, 100);
    struct Expected {
        // East comes before west here, the same order as in HucBox; swapping them would turn a box
        // inside out.
        int32_t huc, index, north, south, east, west;
    };
    for (const Expected& e :
         {Expected{0, 0, 0, 3, 2, 1}, Expected{1, 1, 0, 3, 4, 1}, Expected{2, 2, 1, 2, 4, 4}}) {
        SCOPED_TRACE(e.huc);
        const int32_t* index = map_get_int_value(boxes.box_index, e.huc);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(*index, e.index);
        const HucBox* box = find_huc_box(boxes, e.huc);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->north_row, e.north);
        EXPECT_EQ(box->south_row, e.south);
        EXPECT_EQ(box->east_col, e.east);
        EXPECT_EQ(box->west_col, e.west);
    }
    // HUC 3's only cell is excluded.
    EXPECT_EQ(find_huc_box(boxes, 3), nullptr);
}

TEST_F(FloodFixture, BoxArrayDoublesPastAHundredHucs) {
    set_grid(2, 250);
    std::vector<int32_t> hucs, developed(500, -1);
    // Column c holds HUC 249 - c, so the cells are met in the reverse order of the HUC numbers and
    // a box index can be told from a HUC number.
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 250; c++) hucs.push_back(249 - c);
    fill(layers.HUC, hucs);
    fill(layers.developed, developed);
    HucBoxes boxes;
    create_bboxes(layers.HUC, layers.developed, boxes);
    EXPECT_EQ(boxes.num_boxes, 250);
    // The capacity doubles from 100 to 200 and then to 400 before 250 boxes fit.
    EXPECT_EQ(boxes.capacity, 400);
    const HucBox* box = find_huc_box(boxes, 0);
    ASSERT_NE(box, nullptr);
    // Boxes are numbered in the order their HUCs are first met. HUC 0 sits in the last column, is
    // met as the 250th and gets index 249, so a box has to be looked up through box_index.
    EXPECT_EQ(*map_get_int_value(boxes.box_index, 0), 249);
    EXPECT_EQ(box->north_row, 0);
    EXPECT_EQ(box->south_row, 1);
    EXPECT_EQ(box->west_col, 249);
    EXPECT_EQ(box->east_col, 249);
}

// ---- Floods, depth and water level --------------------------------------------------

TEST_F(FloodFixture, GenerateFloodDrawsOnlyForHucsThatCanFlood) {
    const int32_t seed = 42;
    const std::vector<double> draws = reference_draws(seed, 2);
    // Position is the HUC index. Zero, negative and NaN probabilities rule a flood out before any
    // random number is taken, while 1e-30 is still positive and therefore costs a draw.
    set_huc_probabilities({0.0f, 1.0f, -0.5f, NUL_F, 1e-30f});
    host_srand48(seed);
    // No draw can be -1, so the checks below show that r is written only when a flood occurs.
    float r = -1;
    EXPECT_FALSE(generate_flood(huc_flood_map, 0, r));
    EXPECT_FALSE(generate_flood(huc_flood_map, 2, r));
    EXPECT_FALSE(generate_flood(huc_flood_map, 3, r));
    EXPECT_FALSE(generate_flood(huc_flood_map, 9, r));  // no such HUC
    EXPECT_EQ(r, -1.0f);
    ASSERT_TRUE(generate_flood(huc_flood_map, 1, r));
    EXPECT_EQ(r, static_cast<float>(draws[0]));
    r = -1;
    EXPECT_FALSE(generate_flood(huc_flood_map, 4, r));  // the draw is spent
    EXPECT_EQ(r, -1.0f);
    // Exactly two draws, for HUCs 1 and 4. A draw for a HUC that cannot flood would shift the
    // random sequence and change every later result of a seeded run.
    expect_draws_made(seed, 2);
}

TEST_F(FloodFixture, DepthOfTheMostFrequentEventStillRarerThanTheFlood) {
    set_grid(1, 4);
    // Filled by hand without a file: opening the layer takes its cell size from the number of
    // probabilities, here three floats per cell.
    FloodInputs inputs;
    inputs.depth_maps = true;
    inputs.probabilities = {0.01f, 0.02f, 0.1f};
    inputs.num_probabilities = 3;
    init_flood_segment(inputs, layers, geometry);
    const float cells[4][3] = {
        {1.5f, 0.75f, 0.25f}, {NUL_F, 0.75f, 0.25f}, {1.5f, NUL_F, 0.25f}, {1.5f, 0.75f, NUL_F}};
    for (int c = 0; c < 4; c++) segment_put(layers.flood_depth, cells[c], 0, c);
    struct Case {
        int col;
        float r;
        float depth;
    };
    // The map taken is the one with the largest probability strictly below r. For r = 0.05 that is
    // 0.02 and depth 0.75; r = 0.02 is not below itself and falls back to 0.01 and depth 1.5. When
    // none is below, as for 0.005, the rarest map serves.
    const Case cases[] = {
        {0, 0.05f, 0.75f}, {0, 0.015f, 1.5f}, {0, 0.02f, 1.5f}, {0, 0.005f, 1.5f},
        {0, 0.5f, 0.25f},  {0, 0.1f, 0.75f},  {1, 0.05f, 0},  // no depth for the rarest event: dry
        {2, 0.05f, 0},                                        // null in the map taken
        {2, 0.015f, 1.5f}, {3, 0.5f, 0},
    };
    // Shared by all calls as scratch space for one cell's depths, which avoids an allocation per
    // cell.
    std::vector<float> buffer;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "col " << c.col << " r " << c.r);
        EXPECT_EQ(get_depth(layers.flood_depth, c.r, 0, c.col, buffer, inputs), c.depth);
    }
}

TEST_F(FloodFixture, WaterLevelIsAPercentileOfTheReachedHandValues) {
    set_grid(4, 5);
    // The box is rows 1-2, columns 1-3; cells outside it never count.
    fill<float>(layers.flood_probability, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.2f, NUL_F, 0.9f,
                                           0.9f, 0.3f, 0.3f, 0.6f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f,  0.9f});
    fill<float>(layers.HAND, {0.5f, 0.5f, 0.5f,  0.5f, 0.5f, 0.5f, 5,    9,    9,    0.5f,
                              0.5f, 2,    NUL_F, 4,    0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    // The fields are north row, south row, east column and west column.
    const HucBox box{1, 2, 3, 1};
    // Scratch space for the HAND values collected from the box.
    std::vector<float> buffer;
    // r = 0.3 reaches the cells of probability 0.3 and more: HAND 5, 2, 4 (the
    // 0.3 cell with null HAND is skipped), sorted 2, 4, 5.
    struct Case {
        float r;
        float percentile;
        float level;
    };
    // Position trunc(percentile * 0.03 - 0.5) for three values.
    const Case cases[] = {
        {0.3f, 0, 2},    {0.3f, 60, 4},    {0.3f, 84, 5},
        {0.3f, 100, 5},  {0.3f, 83.9f, 4},  // taken as 83: 2.49 - 0.5 gives position 1
        {0.2f, 60, 4},                      // 2, 4, 5, 9: trunc(2.4 - 0.5) = 1
        {0.55f, 100, 4},                    // only the 0.6 cell
        {0.95f, 50, 0},                     // nothing reached
    };
    // For percentile 60 with three values, 1.8 - 0.5 = 1.3 gives position 1, the value 4. For
    // percentile 0 the result -0.5 is cut towards zero, so the lowest value is taken and not a
    // position before the start.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "r " << c.r << " percentile " << c.percentile);
        EXPECT_EQ(get_max_HAND(layers, box, c.r, buffer, c.percentile), c.level);
    }
    // The buffer has to offer room for each cell of the box, 2 rows by 3 columns, even if fewer
    // are reached.
    EXPECT_GE(buffer.size(), 6u);
}

// The depth is the water level minus HAND, 3.5 - 1 = 2.5. A cell above the level, exactly at it or
// without HAND is dry and gives 0, never a negative depth or a NaN.
TEST_F(FloodFixture, DepthBelowTheWaterLevel) {
    set_grid(1, 4);
    fill<float>(layers.HAND, {1, 4, NUL_F, 3.5f});
    EXPECT_EQ(get_depth_flood_level(layers.HAND, 3.5f, 0, 0), 2.5f);
    EXPECT_EQ(get_depth_flood_level(layers.HAND, 3.5f, 0, 1), 0.0f);
    EXPECT_EQ(get_depth_flood_level(layers.HAND, 3.5f, 0, 2), 0.0f);
    EXPECT_EQ(get_depth_flood_level(layers.HAND, 3.5f, 0, 3), 0.0f);
}

// ---- Damage ----------------------------------------------------------------------

// Levels 0, 0.5, 1, 2; region 0 damages 0, 10, 25, 50 percent, region 1
// 5, 20, 40, 80.
DepthDamageFunctions example_functions() {
    // The outer index of damage is the region and the inner one the depth level, in the order of
    // depths. The counts are stored separately and have to match the vector sizes.
    DepthDamageFunctions ddf;
    ddf.filename = "ddf.csv";
    ddf.depths = {0, 0.5, 1, 2};
    ddf.num_depths = 4;
    ddf.damage = {{0, 10, 25, 50}, {5, 20, 40, 80}};
    ddf.num_ddf_regions = 2;
    ddf.has_ddf = {true, true};
    return ddf;
}

// Damage is a step function without interpolation: depth 0.3 lies below level 0.5 and takes its 10
// percent. A depth equal to a level belongs to the next one, so 0.5 takes the 25 percent of level
// 1. From the last level on the last damage holds, and results are fractions, not percentages.
TEST(DepthToDamage, DamageOfTheFirstLevelAboveTheDepth) {
    const DepthDamageFunctions ddf = example_functions();
    struct Case {
        float depth;
        int32_t region;
        float damage;
    };
    const Case cases[] = {
        {0.3f, 0, 0.1f}, {0.5f, 0, 0.25f}, {0.75f, 0, 0.25f}, {1, 0, 0.5f}, {1.999f, 0, 0.5f}, {2, 0, 0.5f},
        {5, 0, 0.5f},    {-1, 0, 0},       {0.3f, 1, 0.2f},   {5, 1, 0.8f}, {0.5f, 1, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " region " << c.region);
        EXPECT_EQ(depth_to_damage(c.depth, c.region, ddf), c.damage);
    }
}

// A flood of probability r has return period 1 / r, and a cell withstands it when its adaptation
// is at least that long. For r = 0.05 the period is 20 years, so 20 is enough; for r = 0.19 it is
// about 5.3 and 5 is not. Cells with 0 or null are not adapted to anything.
TEST_F(FloodFixture, AdaptedCellsWithstandFloodsUpToTheirReturnPeriod) {
    set_grid(1, 6);
    fill<int32_t>(layers.adaptation, {100, 20, 50, 0, NUL, 5});
    struct Case {
        int col;
        float r;
        bool adapted;
    };
    const Case cases[] = {
        {0, 0.02f, true}, {1, 0.02f, false}, {1, 0.05f, true}, {2, 0.05f, true},  {2, 0.01f, false},
        {3, 0.9f, false}, {4, 0.9f, false},  {5, 0.2f, true},  {5, 0.19f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "col " << c.col << " r " << c.r);
        EXPECT_EQ(is_adapted(layers.adaptation, c.r, 0, c.col), c.adapted);
    }
}

TEST_F(FloodFixture, DamageOfDryAdaptedAndFloodedCells) {
    set_grid(1, 4);
    DepthDamageFunctions ddf = example_functions();
    // Makes get_damage take the region index from the subregions layer, the only region layer
    // filled here.
    ddf.source = DDFRegionSource::subregions;
    fill<int32_t>(layers.adaptation, {0, 100, 0, 0});
    // Column 3 has a region the table does not know: only a lookup would fail.
    fill<int32_t>(layers.subregions, {1, 1, 0, 7});
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, 0.75f, 0, 0), 0.4f);
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, 0.75f, 0, 1), 0.0f);   // adapted to 100
    EXPECT_EQ(get_damage(layers, ddf, 0.005f, 0.75f, 0, 1), 0.4f);  // rarer than 1 in 100
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, 0.75f, 0, 2), 0.25f);
    // A depth of zero, below zero or NaN returns 0 before the region is looked up, so the unknown
    // region 7 does no harm. The last check shows that the same cell ends the run once it is under
    // water.
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, 0.0f, 0, 3), 0.0f);
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, -0.5f, 0, 3), 0.0f);
    EXPECT_EQ(get_damage(layers, ddf, 0.02f, NUL_F, 0, 3), 0.0f);
    EXPECT_NE(fatal_message([&] { get_damage(layers, ddf, 0.02f, 0.75f, 0, 3); }), "");
}

// ---- Depth-damage regions ---------------------------------------------------------

TEST(DDFRegionSource, ChosenFromTheRasterNamesAsText) {
    struct Case {
        const char* ddf;
        const char* subregions;
        const char* potential;
        DDFRegionSource source;
    };
    // The names are compared as plain text: counties@PERMANENT does not match counties and counts
    // as a raster of its own. An empty first name means one region for all, and a name equal to
    // both others goes to the subregions, which are tried first.
    const Case cases[] = {
        {"", "counties", "", DDFRegionSource::single},
        {"", "counties", "zones", DDFRegionSource::single},
        {"counties", "counties", "", DDFRegionSource::subregions},
        {"counties", "counties", "counties", DDFRegionSource::subregions},
        {"zones", "counties", "zones", DDFRegionSource::potential_subregions},
        {"zones", "counties", "", DDFRegionSource::own_raster},
        {"counties@PERMANENT", "counties", "", DDFRegionSource::own_raster},
        {"basins", "counties", "zones", DDFRegionSource::own_raster},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ddf << " / " << c.subregions << " / " << c.potential);
        EXPECT_EQ(choose_ddf_region_source(c.ddf, c.subregions, c.potential), c.source);
    }
    // Pins the numeric values of the sources, so reordering or renumbering the enumeration fails
    // here.
    EXPECT_EQ(static_cast<int32_t>(DDFRegionSource::single), -3);
    EXPECT_EQ(static_cast<int32_t>(DDFRegionSource::subregions), 0);
    EXPECT_EQ(static_cast<int32_t>(DDFRegionSource::potential_subregions), -1);
    EXPECT_EQ(static_cast<int32_t>(DDFRegionSource::own_raster), -2);
}

// One cell whose region differs in each of the three region layers.
struct DDFSourceFixture : FloodFixture {
    StringMap region_map, potential_region_map, ddf_region_map;
    DepthDamageFunctions ddf;

    void SetUp() override {
        set_grid(1, 1);
        // The cell's index differs between the layers, and with the maps below it stands for
        // region 20, region 6 or region 77, so reading the wrong layer or the wrong map gives a
        // different damage.
        fill<int32_t>(layers.subregions, {2});
        fill<int32_t>(layers.potential_subregions, {1});
        fill<int32_t>(layers.DDF_subregions, {0});
        int32_t index = 0;
        // Indices follow the order of insertion and not the size of the ids: 30 gets 0, 10 gets 1
        // and 20 gets 2.
        for (int32_t id : {30, 10, 20}) map_set_int_value(region_map, id, index++);
        index = 0;
        for (int32_t id : {5, 6}) map_set_int_value(potential_region_map, id, index++);
        map_set_int_value(ddf_region_map, 77, 0);
        ddf.filename = write_file("ddf.csv", "");
        ddf.separator = ",";
    }
    // Reads the table against the source's map; the cell's damage at depth 1.5.
    float damage_with(DDFRegionSource source, const std::string& text) {
        ddf.source = source;
        write_text(ddf.filename, text);
        // The same ddf is read again for each source, so what an earlier table left in it has to
        // be replaced. The map picked here has to belong to the same source as the layer
        // get_damage reads.
        read_DDF_file(ddf, select_ddf_region_map(source, region_map, potential_region_map, ddf_region_map));
        // Depth 1.5 lies between the levels 1 and 2 of the tables used here, so the second damage
        // of a row applies.
        return get_damage(layers, ddf, 0.5f, 1.5f, 0, 0);
    }
};

TEST_F(DDFSourceFixture, EachSourceReadsItsMapAndItsLayer) {
    // get_damage also consults the adaptation layer; 0 keeps the cell unadapted, so the table
    // alone decides the result.
    fill<int32_t>(layers.adaptation, {0});
    // No two rows share a second damage, so the result tells which row was used. Each read takes
    // only the rows whose ids are in its map, which gives 3, 2 and 1 regions from one table.
    const std::string table =
        "depth,1,2\n30,10,11\n10,20,21\n20,30,31\n5,40,41\n6,50,51\n77,60,61\n1,70,71\n";
    EXPECT_EQ(damage_with(DDFRegionSource::subregions, table), 0.31f);  // region 20, index 2
    EXPECT_EQ(ddf.num_ddf_regions, 3);
    EXPECT_EQ(damage_with(DDFRegionSource::potential_subregions, table), 0.51f);  // zone 6
    EXPECT_EQ(ddf.num_ddf_regions, 2);
    EXPECT_EQ(damage_with(DDFRegionSource::own_raster, table), 0.61f);  // basin 77
    EXPECT_EQ(ddf.num_ddf_regions, 1);
    // Reading with an own raster must not add region 1 to the map; only the single source in the
    // next test does that.
    EXPECT_EQ(ddf_region_map.entry_count, 1u);
    EXPECT_EQ(map_get_int_(ddf_region_map, 1), nullptr);
}

TEST_F(DDFSourceFixture, SingleSourceIsRegionOneEverywhere) {
    fill<int32_t>(layers.adaptation, {0});
    // Starts from an empty map, as no raster has supplied any ids.
    map_deinit_(ddf_region_map);
    EXPECT_EQ(damage_with(DDFRegionSource::single, "depth,1,2\n1,70,71\n"), 0.71f);
    // Choosing the single source enters region 1 with index 0, so the table is expected to carry a
    // row for id 1.
    EXPECT_EQ(ddf_region_map.entry_count, 1u);
    EXPECT_EQ(*map_get_int_value(ddf_region_map, 1), 0);
    EXPECT_EQ(get_DDF_region_index(layers, ddf, 0, 0), 0);
    // With the single source the only region is 1, so a table holding only region 2 leaves it
    // without a function.
    EXPECT_EQ(fatal_message([&] { damage_with(DDFRegionSource::single, "depth,1,2\n2,70,71\n"); }),
              "DDF: not all subregions have associated DDF");
}

// Covers what the reader tolerates: another separator, Windows line ends, quoted fields, blanks
// around numbers and blank lines. The first header field is only a label and is not read as a
// number.
TEST_F(DDFSourceFixture, TableRowsByRegionAndHeaderLevels) {
    ddf.separator = ";";
    ddf.source = DDFRegionSource::subregions;
    write_text(ddf.filename,
               "\"depth (m)\"; 0 ;0.5;\"1\";2.5\r\n"
               "\r\n"
               "10;0;1;2;3\r\n"
               "30;9;9;9;9\r\n"
               "\"20\";4; 5 ;6;7\r\n"
               "9;8;8;8;8\r\n"        // not a region
               "020;8;8;8;8\r\n"      // matched as text: no region
               "30;0;12.5;25;50\r\n"  // a later row replaces the earlier one
               "\r\n");
    read_DDF_file(ddf, region_map);
    EXPECT_EQ(ddf.num_depths, 4);
    EXPECT_EQ(ddf.depths, (std::vector<double>{0, 0.5, 1, 2.5}));
    EXPECT_EQ(ddf.num_ddf_regions, 3);
    ASSERT_EQ(ddf.damage.size(), 3u);
    // Rows are stored under the region's index and not in file order, so region 30 comes first
    // although the table lists region 10 before it.
    EXPECT_EQ(ddf.damage[0], (std::vector<double>{0, 12.5, 25, 50}));
    EXPECT_EQ(ddf.damage[1], (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(ddf.damage[2], (std::vector<double>{4, 5, 6, 7}));
    EXPECT_EQ(ddf.has_ddf, (std::vector<bool>{true, true, true}));
}

TEST_F(DDFSourceFixture, TableErrors) {
    const std::string file = ddf.filename;
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "Depth-damage functions file <" + file + "> contains less than one line"},
        {"depth\n30,1\n", "Incorrect header in depth-damage functions file <" + file + ">"},
        {"\n30,1\n", "Incorrect header in depth-damage functions file <" + file + ">"},
        {"depth,1,2\n30,1,2\n10,1\n", "DDF: wrong number of columns: 10,1 (file <" + file + ">, line 3)"},
        {"depth,1,2\n30,1,2,3\n", "DDF: wrong number of columns: 30,1,2,3 (file <" + file + ">, line 2)"},
        {"depth,1,2\n30,1,2\n20,1,2\n", "DDF: not all subregions have associated DDF"},
        // Numbers that are not numbers end the run naming the place.
        {"depth,1,abc\n30,1,2\n", "File <" + file + ">, line 1, field 3 (\"abc\"): not a number"},
        {"depth,1,2\n\n30,1,nan\n", "File <" + file + ">, line 3, field 3 (\"nan\"): not a number"},
        // The lookup walks the levels in header order: they must increase.
        {"depth,6,5,4,0\n30,100,98,95,0\n",
         "File <" + file + ">, line 1, field 3 (\"5\"): depth levels must increase from left to right"},
        {"depth,0,0.5,0.5,1\n30,0,1,2,3\n",
         "File <" + file + ">, line 1, field 4 (\"0.5\"): depth levels must increase from left to right"},
        // Damages are percentages.
        {"depth,1,2\n10,1,2\n30,1,200\n",
         "File <" + file + ">, line 3, field 3 (\"200\"): a damage must be a percentage from 0 to 100"},
        {"depth,1,2\n30,-49,2\n",
         "File <" + file + ">, line 2, field 2 (\"-49\"): a damage must be a percentage from 0 to 100"},
        {"depth,1,2\n30,0,100.5\n",
         "File <" + file + ">, line 2, field 3 (\"100.5\"): a damage must be a percentage from 0 to 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file, c.text);
        EXPECT_EQ(fatal_message([&] { read_DDF_file(ddf, region_map); }), c.message);
    }
    // Comes after the loop, since the cases above depend on the file name set by the fixture.
    ddf.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_DDF_file(ddf, region_map); }),
              "Cannot open file <" + ddf.filename + "> with depth-damage functions");
}

// ---- Flood log ---------------------------------------------------------------------

TEST_F(FloodFixture, FloodLogLinesHoldStepHucValueAndProbability) {
    StringMap huc_map;
    int32_t index = 0;
    // The log takes HUC indices and the file shows the ids, so index 2 is written as -12.
    for (int32_t id : {7, 3, -12}) map_set_int_value(huc_map, id, index++);
    FloodLog log;
    initialize_flood_log(log, 3 * 2);
    EXPECT_EQ(log.log_count, 0);
    log_flood(log, 2, 0, 0.05f);
    log_flood(log, 0, 2, 0.123456f);
    log_flood(log, 4, 1, 0.00004f);
    EXPECT_EQ(log.log_count, 3);
    const std::string path = mapset.path("floods.log");
    // The check tries whether the log can be created and leaves no file behind, which the next
    // line confirms; otherwise an aborted run would leave an empty log.
    check_flood_log_file(path);
    EXPECT_FALSE(file_exists(path));
    write_flood_log(log, path, huc_map);
    // The lines keep the order in which the floods were logged, not the order of steps.
    // Probabilities are rounded to four decimals, so 0.123456 becomes 0.1235 and 0.00004 becomes
    // 0.0000.
    EXPECT_EQ(read_text(path), "2,7,0.0500\n0,-12,0.1235\n4,3,0.0000\n");

    // A run without floods replaces the old file with an empty one.
    initialize_flood_log(log, 0);
    write_flood_log(log, path, huc_map);
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(read_text(path), "");
}

TEST_F(FloodFixture, FloodLogThatCannotBeWritten) {
    StringMap huc_map;
    FloodLog log;
    initialize_flood_log(log, 0);
    const std::string path = mapset.path("missing/floods.log");
    // The early check and the final write both have to fail with the system's reason, and for a
    // missing directory the message names that directory after the log's path.
    EXPECT_EQ(fatal_message([&] { check_flood_log_file(path); }), "Cannot create flood log file <" + path +
                                                                      ">: " + mapset.path("missing") +
                                                                      ": No such file or directory");
    EXPECT_EQ(fatal_message([&] { write_flood_log(log, path, huc_map); }),
              "Cannot write flood log file <" + path + ">: " + mapset.path("missing") +
                  ": No such file or directory");
    // The path is an existing directory here, which cannot be opened as a file.
    EXPECT_EQ(fatal_message([&] { check_flood_log_file(mapset.dir); }),
              "Cannot create flood log file <" + mapset.dir + ">: Is a directory");
}

// ---- Flood response ---------------------------------------------------------------

FloodResponse response_of(std::vector<double> values, float stddev) {
    FloodResponse response;
    initialize_flood_response(response, values, stddev);
    return response;
}

TEST(FloodResponse, ThresholdLinesWithoutNoiseDrawNothing) {
    // vuln_a 0, vuln_b 0.2, resil_a 0, resil_b 0.5.
    const FloodResponse flat = response_of({0, 0.2, 0, 0.5}, 0);
    // The values arrive as doubles and are stored as floats, so the comparison is with 0.2f.
    EXPECT_EQ(flat.vuln_b, 0.2f);
    EXPECT_EQ(flat.resil_b, 0.5f);
    // vuln_a 1, vuln_b 0.1, resil_a -0.5, resil_b 0.9: lines over the capacity.
    const FloodResponse sloped = response_of({1, 0.1, -0.5, 0.9}, 0);
    struct Case {
        const FloodResponse* response;
        float damage, capacity;
        FloodAction expected;
    };
    // The line is a * capacity + b, with the vuln pair for a capacity of 0 or less and the resil
    // pair above 0. Damage strictly over the line means retreat; otherwise vulnerable cells stay
    // and the others adapt. On the sloped lines, capacity 0.5 gives -0.5 * 0.5 + 0.9 = 0.65, so
    // 0.66 retreats and 0.64 adapts.
    const Case cases[] = {
        {&flat, 0.3f, 1, FloodAction::adapt},
        {&flat, 0.6f, 1, FloodAction::retreat},
        {&flat, 0.1f, -1, FloodAction::stay},
        {&flat, 0.3f, 0, FloodAction::retreat},        // capacity 0 is vulnerable
        {&flat, 0.5f, 1, FloodAction::adapt},          // on the line: never retreats
        {&flat, 0.2f, -3, FloodAction::stay},          // 0.2f on the 0.2f line
        {&sloped, 0.66f, 0.5f, FloodAction::retreat},  // line 0.9 - 0.25 = 0.65
        {&sloped, 0.64f, 0.5f, FloodAction::adapt},
        {&sloped, 0.05f, 0, FloodAction::stay},         // line 0.1
        {&sloped, 0.01f, -0.5f, FloodAction::retreat},  // line 0.1 - 0.5 = -0.4
    };
    host_srand48(9);
    for (const Case& c : cases)
        EXPECT_EQ(flood_response(c.damage, c.capacity, *c.response), c.expected)
            << c.damage << " " << c.capacity;
    // A standard deviation of 0 must skip the noise altogether and leave the random sequence where
    // it was.
    expect_draws_made(9, 0);
}

TEST(FloodResponse, NoiseDrawsOnePolarPairPerResponse) {
    // Pairs of draws are made until one falls inside the unit circle.
    const int32_t seed = 4;
    // The 40 numbers have to cover the rejected pairs too. Another seed or more responses may need
    // a longer list, because the loop below does not check its end.
    const std::vector<double> u = reference_draws(seed, 40);
    long draws = 0;
    for (int responses = 0; responses < 5; responses++) {
        // Repeats the polar method's rejection rule: both numbers are mapped to -1 to 1, and the
        // pair is dropped when it falls outside the unit circle or on its centre. About 79 percent
        // of the pairs are kept.
        for (;;) {
            const double a = 2 * u[size_t(draws)] - 1, b = 2 * u[size_t(draws) + 1] - 1;
            draws += 2;
            const double s = a * a + b * b;
            if (s < 1 && s != 0) break;
        }
    }
    host_srand48(seed);
    const FloodResponse noisy = response_of({0, 0.2, 0, 0.5}, 0.1f);
    // The polar method yields two normal values per accepted pair, but each response starts with a
    // new pair, which is why the count above adds one accepted pair for each of the five.
    for (int i = 0; i < 5; i++) flood_response(0.3f, 1, noisy);
    expect_draws_made(seed, draws);
}

TEST(FloodResponse, InitialisationNeedsFourValues) {
    FloodResponse response;
    EXPECT_EQ(fatal_message([&] {
                  initialize_flood_response(response, {1, 2, 3}, 0);
              }),
              "Option <response_func> takes exactly 4 values (3 given)");
    // The order of the values is vuln_a, vuln_b, resil_a, resil_b. They are not restricted in sign
    // or size.
    response = response_of({1.5, -2, 3.25, 4}, 0.5);
    EXPECT_EQ(response.vuln_a, 1.5f);
    EXPECT_EQ(response.vuln_b, -2.0f);
    EXPECT_EQ(response.resil_a, 3.25f);
    EXPECT_EQ(response.resil_b, 4.0f);
    EXPECT_EQ(response.stddev, 0.5f);
}

TEST_F(FloodFixture, AdaptationTakesTheFirstLevelAboveTheReturnPeriod) {
    set_grid(1, 1);
    fill<int32_t>(layers.adaptation, {7});
    struct Case {
        float r;
        int32_t expected;
    };
    // The return period is 1 / r, and the level has to lie strictly above it: r = 0.05 means 20
    // years and gives 50, while 0.099 means about 10.1 and gives 20. Beyond the highest level the
    // result stays at 100, even for r = 0, where the period has no limit.
    for (const Case& c : {Case{0.05f, 50},
                          {0.3f, 5},
                          {0.6f, 2},
                          {0.01f, 100},
                          {0.005f, 100},
                          {0.0f, 100},
                          {0.099f, 20},
                          {1.0f, 2}}) {
        // Each call overwrites the cell, so a later, more frequent flood can lower the level, as
        // from 100 to 20 in this list.
        adapt(layers.adaptation, c.r, 0, 0);
        EXPECT_EQ(segment_get_value<int32_t>(layers.adaptation, 0, 0), c.expected) << c.r;
    }
    // Staying gives up earlier adaptation by writing 0.
    stay(layers.adaptation, 0, 0);
    EXPECT_EQ(segment_get_value<int32_t>(layers.adaptation, 0, 0), 0);
}

// ---- Climate step -------------------------------------------------------------------

// The first seed from 1 up whose first draw lies in (low, high).
int32_t seed_with_first_draw(double low, double high) {
    // The search has no upper limit and relies on the interval being wide enough: a width of 0.05
    // is hit by about one seed in twenty.
    for (int32_t seed = 1;; seed++) {
        const double u = reference_draws(seed, 1)[0];
        if (u > low && u < high) return seed;
    }
}

// One HUC's flood in one step over the run's layers and flood state.
void climate_step_of(::Run& run, int step, int huc) {
    // Gathers what one step needs from the run; the tests afterwards read the results from the run
    // itself.
    FloodStep flood = flood_step_of(run);
    climate_step(flood, step, huc);
}

// A run record with the layers of one step filled from literal cell lists:
// one subregion (id 5, index 0), flood response 0, 0.2, 0, 0.5 without
// noise, damages 10 % below depth 0.5, 50 % from there on.
struct ClimateFixture : FloodFixture {
    ::Run run;
    // The run has layers of its own besides the inherited ones, and both sets have to be closed.
    void TearDown() override {
        close_layers(run.layers);
        FloodFixture::TearDown();
    }
    void set_up(const std::vector<int32_t>& developed, const std::vector<int32_t>& hucs,
                const std::vector<float>& capacity, const std::vector<int32_t>& adaptation) {
        // Call set_grid first, since fill takes its size and geometry from there.
        run.layers.use_climate = true;
        fill<int32_t>(run.layers.developed, developed);
        fill<int32_t>(run.layers.HUC, hucs);
        fill<float>(run.layers.adaptive_capacity, capacity);
        fill<int32_t>(run.layers.adaptation, adaptation);
        fill<int32_t>(run.layers.subregions, std::vector<int32_t>(developed.size(), 0));
        // Has to follow the filling of HUC and developed, because the boxes cover only cells that
        // are non-null in both.
        create_bboxes(run.layers.HUC, run.layers.developed, run.floods.boxes);
        map_set_int_value(run.index.region_map, 5, 0);
        run.index.region_ids = {5};
        DepthDamageFunctions& ddf = run.floods.ddf;
        // A depth on or above level 0.5 moves on to level 1, which also serves all greater depths,
        // so these two levels give 10 and 50 percent.
        ddf.depths = {0.5, 1};
        ddf.damage = {{10, 50}};
        ddf.num_depths = 2;
        ddf.num_ddf_regions = 1;
        run.floods.response = response_of({0, 0.2, 0, 0.5}, 0);
        // One row for the single subregion and one value for each of four steps.
        run.demand.use_population = true;
        run.demand.cells = {{10, 10, 10, 10}};
        run.demand.population = {{10, 10, 10, 10}};
        run.demand.years = {1, 2, 3, 4};
        // Every retreat from subregion 5 leaves the simulated area.
        write_text(mapset.path("matrix.csv"), "from,99\n5,100\n");
        // The matrix sends all moves from region 5 to region 99, which is not among the region ids
        // of the run.
        run.redistribution.filename = mapset.path("matrix.csv");
        read_redistribution_matrix(run.redistribution);
    }
};

TEST_F(ClimateFixture, DamagedDevelopedCellsRetreatAdaptOrStay) {
    set_grid(2, 4);
    // HUC 0 everywhere but the lower right cell. Row 0: adapts (damage
    // 0.1), adapts (0.5 on the line), a candidate, a cell adapted to 100
    // years. Row 1: retreats (0.5 over the vulnerable line 0.2), stays (0.1),
    // a cell abandoned earlier, a cell of HUC 1.
    set_up({0, 1, -1, 0, 2, 0, -3, 0}, {0, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 1, 1, -1, -1, -1, -1},
           {0, 0, 0, 100, 0, 5, 0, 0});
    FloodInputs& inputs = run.floods.inputs;
    inputs.depth_maps = true;
    inputs.probabilities = {0.02f, 0.1f};
    inputs.num_probabilities = 2;
    // Opened by hand because fill writes one value per cell, while a depth cell holds one float
    // for each of the two probabilities.
    open_layer(run.layers.flood_depth, geometry, 2 * sizeof(float), "fixture layer");
    // Depths of the 0.02 event; the 0.1 event's depths (9) must not be used.
    const std::vector<float> depths = {0.3f, 0.7f, 2, 2, 2, 0.1f, 2, 2};
    for (int c = 0; c < 8; c++) {
        // A draw between 0.05 and 0.1 has only 0.02 below it, so the first float is the depth that
        // counts. Using the 9 would flood every cell to the highest damage.
        const float cell[2] = {depths[size_t(c)], 9};
        segment_put(run.layers.flood_depth, cell, c / 4, c % 4);
    }
    // The HUC floods when the draw falls below this probability, which the seed chosen below
    // ensures.
    map_set_int_float_value(run.index.huc_flood_map, 0, 0.1f);
    map_set_int_float_value(run.index.huc_flood_map, 1, 0.1f);

    // A flood of probability between 0.05 and 0.1: return period 10 to 20.
    const int32_t seed = seed_with_first_draw(0.05, 0.1);
    // Restarts the sequence after the search for a seed, so the flood gets exactly the draw that
    // was looked for.
    host_srand48(seed);
    StderrCapture quiet;
    climate_step_of(run, 2, 0);
    // A retreated cell records its step as a negative number: step 2 gives -4 here, and step 0
    // gives -2 in the next test. The candidate, the cell abandoned earlier and the cell of HUC 1
    // keep their values.
    EXPECT_EQ(values_of<int32_t>(run.layers.developed), (std::vector<int32_t>{0, 1, -1, 0, -4, 0, -3, 0}));
    // The return period lies between 10 and 20 years, so adapting cells get 20. The cell adapted
    // to 100 years keeps its level, while 5 years is too little: that cell is damaged, stays and
    // drops to 0.
    EXPECT_EQ(values_of<int32_t>(run.layers.adaptation), (std::vector<int32_t>{20, 20, 0, 100, 0, 0, 0, 0}));
    // One cell left subregion index 0, the one that retreated.
    EXPECT_EQ(run.redistribution.moved_cells[0], (std::vector<float>{1}));
    ASSERT_EQ(run.floods.log.log_count, 1);
    EXPECT_EQ(run.floods.log.log_steps[0], 2);
    EXPECT_EQ(run.floods.log.log_hucs[0], 0);
    // The log holds the drawn probability of the flood, not the HUC's own probability of 0.1.
    EXPECT_EQ(run.floods.log.log_probabilities[0], static_cast<float>(reference_draws(seed, 1)[0]));
    expect_draws_made(seed, 2);  // the flood and the retreat's destination
}

TEST_F(ClimateFixture, ProbabilityMapsFloodUpToTheWaterLevelOfTheCellsReached) {
    set_grid(1, 3);
    set_up({0, 0, 0}, {0, 0, 0}, {-1, -1, -1}, {0, 0, 0});
    // With the two reached cells of the second part, the position is trunc(50 * 0.02 - 0.5) = 0,
    // the lower of two equal HAND values.
    run.floods.hand_percentile = 50;
    fill<float>(run.layers.HAND, {1, 1, 0.2f});
    // Set by hand and not derived from the layer, so the HUC can draw a flood even when no cell of
    // the layer reaches it.
    map_set_int_float_value(run.index.huc_flood_map, 0, 0.5f);
    const int32_t seed = seed_with_first_draw(0.01, 0.5);

    // No cell reaches the flood: the draw is spent, nothing is logged.
    fill<float>(run.layers.flood_probability, {0, 0, NUL_F});
    // The same seed serves both parts, so they differ only in the flood probability layer.
    host_srand48(seed);
    climate_step_of(run, 0, 0);
    EXPECT_EQ(run.floods.log.log_count, 0);
    expect_draws_made(seed, 1);

    // The two left cells are reached: water level 1, so only the right
    // cell, 0.8 under water, is damaged (50 %) and retreats.
    fill<float>(run.layers.flood_probability, {1, 1, NUL_F});
    host_srand48(seed);
    StderrCapture quiet;
    climate_step_of(run, 0, 0);
    EXPECT_EQ(run.floods.log.log_count, 1);
    // The left cells lie exactly at the water level and stay dry. The right cell has no flood
    // probability of its own but lies below the level, and 50 percent damage is over its line of
    // 0.2.
    EXPECT_EQ(values_of<int32_t>(run.layers.developed), (std::vector<int32_t>{0, 0, -2}));
    // One draw for the flood and one for the destination of the retreating cell.
    expect_draws_made(seed, 2);
}

TEST_F(ClimateFixture, HucsThatCannotFloodDrawNothing) {
    set_grid(1, 2);
    set_up({0, 0}, {0, 1}, {1, 1}, {0, 0});
    // The depth layer is not opened in this test: a HUC that cannot flood has to be dismissed
    // before any flood layer is read.
    run.floods.inputs.depth_maps = true;
    map_set_int_float_value(run.index.huc_flood_map, 0, 0.0f);  // probability 0
    host_srand48(3);
    climate_step_of(run, 0, 0);
    climate_step_of(run, 0, 1);  // not in the map
    // HUC 7 has neither a probability nor a box and is passed over in the same way.
    climate_step_of(run, 0, 7);
    EXPECT_EQ(run.floods.log.log_count, 0);
    expect_draws_made(3, 0);
}

}  // namespace
