/*
 * Drives the raster output routines over small layers and checks what ends up in the mapset: cell
 * values, colour rules, time stamps, history and log messages. The layer tests build an
 * OutputFixture, put cells through the segment cache, call output_developed_step or output_step,
 * and read the map back by name. The developed layer has two roles: it is the data of the first
 * routine and the null mask of the second, so tests of output_step have to set it up as well.
 * Failure cases expect host::FatalError and no map left behind.
 */
#include "src/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/mapset.h"
#include "host/messages.h"
#include "tests/fixtures.h"

namespace {

constexpr int32_t N = RASTER_INT_NULL;

// A store of rows x cols cells in a private mapset; `developed` (and
// `adaptation`, `probability`) opened with small tiles and one cached tile, so
// reading back goes through the temporary file.
struct OutputFixture {
    TempMapset mapset;
    LayerStore layers;
    int rows, cols;

    OutputFixture(int r, int c) : rows(r), cols(c) {
        Region region;
        region.rows = r;
        region.cols = c;
        region.north = 9000000;
        region.south = 9000000 - 30.0 * r;
        region.west = 500000;
        region.east = 500000 + 30.0 * c;
        // The window is set before the layers are opened, because open_layer is given tile sizes
        // but neither the rows nor the columns of the grid.
        raster_set_window(region);
        SegmentGeometry g;
        g.rows_per_segment = 1;
        g.cols_per_segment = 2;
        g.segments_in_memory = 1;
        open_layer(layers.developed, g, 4, "developed");
        open_layer(layers.adaptation, g, 4, "adaptation");
        open_layer(layers.probability, g, 4, "probability");
    }
    // The body runs before the members are destroyed, so the layers are closed while the mapset
    // still exists. The window is shared state and has to be reset, or it would carry over into
    // the next test.
    ~OutputFixture() {
        close_layers(layers);
        raster_reset_window();
    }

    // Takes the cells row by row. The index is unchecked, so values must hold at least rows * cols
    // entries; in a 2 x 4 grid, cell (1, 2) takes values[6].
    void fill_int(Segment& layer, const std::vector<int32_t>& values) {
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) segment_put_value<int32_t>(layer, r, c, values[r * cols + c]);
    }
    void fill_float(Segment& layer, const std::vector<float>& values) {
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) segment_put_value<float>(layer, r, c, values[r * cols + c]);
    }
    std::vector<int32_t> read_map(const std::string& name) {
        int r = 0, c = 0;
        std::vector<int32_t> v = read_int_tif(host_raster_path(name, ""), &r, &c);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(r, rows);
        EXPECT_EQ(c, cols);
        return v;
    }
};

}  // namespace

// The step counts from 0 and the name from 1, padded to as many digits as num_steps has: step 4 of
// 1000 gives 5 in four digits, out_0005. The pairs 9 and 10, and 99 and 100, sit on either side of
// a change of width.
TEST(NameForStep, ZeroFilledToTheDigitsOfTheStepCount) {
    struct Case {
        int step, num_steps;
        const char* name;
    };
    const Case cases[] = {
        {0, 1, "out_1"},     {0, 9, "out_1"},      {8, 9, "out_9"},
        {0, 10, "out_01"},   {9, 10, "out_10"},    {98, 99, "out_99"},
        {0, 100, "out_001"}, {99, 100, "out_100"}, {4, 1000, "out_0005"},
    };
    for (const Case& c : cases) EXPECT_EQ(name_for_step("out", c.step, c.num_steps), c.name);
}

TEST(Timestamps, SingleYearAndRange) {
    TimeStamp one;
    create_timestamp(2021, one);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.dt[0].year, 2021);
    EXPECT_EQ(one.dt[0].mode, DATETIME_ABSOLUTE);
    EXPECT_EQ(one.dt[0].from, DATETIME_YEAR);
    EXPECT_EQ(one.dt[0].to, DATETIME_YEAR);
    EXPECT_EQ(one.dt[0].fracsec, 0);

    TimeStamp range;
    create_timestamp_range(2020, 2022, range);
    EXPECT_EQ(range.count, 2);
    EXPECT_EQ(range.dt[0].year, 2020);
    EXPECT_EQ(range.dt[1].year, 2022);
    EXPECT_EQ(range.dt[1].mode, DATETIME_ABSOLUTE);
    EXPECT_EQ(host_format_timestamp(range), "2020 / 2022");
}

// Developed before (0), undeveloped (-1), steps 1..3, excluded (null),
// abandoned in steps 1 and 2 (-2, -3).
const std::vector<int32_t> kDeveloped = {0, -1, 1, 2, 3, N, -2, -3};

TEST(OutputDevelopedStep, WithoutFloodInputsWritesTheStoredValues) {
    OutputFixture f(2, 4);
    f.fill_int(f.layers.developed, kDeveloped);
    // Has to exist before the call, or the message would already have gone to the real stderr.
    StderrCapture err;
    output_developed_step(f.layers, "final", 2020, 2022, 3, false);
    std::string messages = err.text();
    EXPECT_EQ(f.read_map("final"), (std::vector<int32_t>{0, -1, 1, 2, 3, N, -2, -3}));
    EXPECT_NE(messages.find("Raster map <final> created"), std::string::npos) << messages;

    // The last ramp ends at 3, the step count passed in. Without flood inputs the rules cover -1,
    // 0 and the steps, and none is written for -2 and below.
    EXPECT_EQ(raster_read_metadata("final", "COLOR_RULES"),
              "-1 180:255:160 -1 180:255:160; 0 200:200:200 0 200:200:200; 1 255:100:50 3 255:255:0");
    EXPECT_EQ(raster_read_metadata("final", "TIMESTAMP"), "2020 / 2022");
    EXPECT_EQ(raster_read_metadata("final", "HISTORY_MAP_TYPE"), "raster");
    // The colour file sits beside the raster under the same base name, so the four characters of
    // the extension are swapped for .clr.
    std::string tif = host_raster_path("final", "");
    EXPECT_TRUE(file_exists(tif.substr(0, tif.size() - 4) + ".clr"));
}

TEST(OutputDevelopedStep, WithFloodInputsUndevelopedIsNullAndAbandonedIsMinusTheStep) {
    OutputFixture f(2, 4);
    f.fill_int(f.layers.developed, kDeveloped);
    output_developed_step(f.layers, "final", 2020, 2022, 3, true);
    // Abandoned cells move up by one: -2, abandoned in step 1, is written as -1, and -3 as -2.
    // With undeveloped cells null, -1 is free for this, and the abandoned ramp runs from -3, minus
    // the step count, to -1.
    EXPECT_EQ(f.read_map("final"), (std::vector<int32_t>{0, N, 1, 2, 3, N, -1, -2}));
    EXPECT_EQ(raster_read_metadata("final", "COLOR_RULES"),
              "-3 230:163:255 -1 60:0:80; 0 200:200:200 0 200:200:200; 1 255:100:50 3 255:255:0");
}

TEST(OutputDevelopedStep, StepMapHasASingleYearAndTheRunsColourScale) {
    OutputFixture f(1, 3);
    f.fill_int(f.layers.developed, {-1, 0, 1});
    std::string name = name_for_step("series", 1, 10);
    // An end year of -1 asks for a single-year stamp. The ramp ends at 10, the step count,
    // although the largest cell here is 1, so a colour means the same step in each map of the run.
    output_developed_step(f.layers, name, 2021, -1, 10, false);
    EXPECT_EQ(name, "series_02");
    EXPECT_EQ(f.read_map(name), (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(raster_read_metadata(name, "TIMESTAMP"), "2021");
    EXPECT_EQ(raster_read_metadata(name, "COLOR_RULES"),
              "-1 180:255:160 -1 180:255:160; 0 200:200:200 0 200:200:200; 1 255:100:50 10 255:255:0");
}

TEST(OutputStep, MaskedByDevelopedWithoutColoursOrTimestamp) {
    OutputFixture f(2, 3);
    f.fill_int(f.layers.developed, {-1, N, 0, N, 2, -2});
    // Where developed is null the value is dropped: 100 and 25 become null. The null in the fifth
    // cell is the layer's own, and 10 is kept, since an abandoned cell (-2) is not masked.
    f.fill_int(f.layers.adaptation, {0, 100, 50, 25, N, 10});
    StderrCapture err;
    output_step(f.layers.adaptation, f.layers, "adapt_1", CELL_INT);
    EXPECT_NE(err.text().find("Raster map <adapt_1> created"), std::string::npos);
    EXPECT_EQ(f.read_map("adapt_1"), (std::vector<int32_t>{0, N, 50, N, N, 10}));
    EXPECT_EQ(raster_read_metadata("adapt_1", "COLOR_RULES"), "");
    EXPECT_EQ(raster_read_metadata("adapt_1", "TIMESTAMP"), "");
}

TEST(OutputStep, FloatLayer) {
    OutputFixture f(1, 4);
    f.fill_int(f.layers.developed, {-1, N, 3, -1});
    // These values are exact in binary, so they can be compared with EXPECT_EQ after the round
    // trip.
    f.fill_float(f.layers.probability, {0.25f, 0.5f, 0.75f, 1.0f});
    output_step(f.layers.probability, f.layers, "prob", CELL_FLOAT);
    std::vector<float> v = read_float_tif(host_raster_path("prob", ""));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 0.25f);
    // Null in a float map reads back as NaN, which is unequal even to itself, so EXPECT_EQ could
    // not check it.
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], 0.75f);
    EXPECT_EQ(v[3], 1.0f);
}

TEST(OutputStep, LayerCellsWiderThanTheMapTypeAreRefused) {
    OutputFixture f(1, 2);
    f.fill_int(f.layers.developed, {0, 0});
    SegmentGeometry g;
    // Eight bytes a cell, where the fixture's layers have four.
    open_layer(f.layers.flood_depth, g, 8, "flood depth");
    EXPECT_THROW(output_step(f.layers.flood_depth, f.layers, "depth", CELL_INT), host::FatalError);
    EXPECT_EQ(host_find_raster("depth", ""), "");
}

TEST(OutputStep, AFailureWhileWritingLeavesNoMap) {
    OutputFixture f(2, 2);
    f.fill_int(f.layers.adaptation, {1, 2, 3, 4});
    segment_close(f.layers.developed);  // reading the mask now ends the run
    EXPECT_THROW(output_step(f.layers.adaptation, f.layers, "adapt", CELL_INT), host::FatalError);
    EXPECT_EQ(host_find_raster("adapt", ""), "");
    std::vector<std::string> left;
    // Looks at the directory itself, not only at the map lookup, so a half-written or temporary
    // file would show too.
    for (const auto& e : std::filesystem::directory_iterator(f.mapset.dir)) left.push_back(e.path().string());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}
