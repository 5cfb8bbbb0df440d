// The module's memory budget and the conversion of its command line.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"
#include "src/main.h"
#include "tests/fixtures.h"

namespace {

// Builds a window whose extent agrees with its cell counts: the south-west corner is at 0,0 and
// cells are 10 units wide, so 1000 rows give north = 10000 and (north - south) / ns_res is 1000
// again.
Region region_of(int rows, int cols) {
    Region r;
    r.rows = rows;
    r.cols = cols;
    r.north = rows * 10.0;
    r.south = 0;
    r.west = 0;
    r.east = cols * 10.0;
    r.ns_res = r.ew_res = 10.0;
    return r;
}

// One row of the budget table: the inputs of manage_memory, then what it must return and print.
// The members are filled by position in the instantiation below, so a new one in the middle shifts
// the values of every row.
struct MemoryCase {
    const char* name;
    int rows, cols;
    // In units of 10^9 bytes: 0.001 allows 1000000. Negative means no limit, while 0 is a real
    // limit that leaves one tile and, with these inputs, gives no warning.
    float limit;
    // A count of candidates, not of bytes: 200000 of them at 9 bytes need 1800000.
    uint64_t estimate;
    bool weight, zoning, potential;
    // In the cases below 0 stands for a run without floods; a count above 0 brings in the flood
    // layers, whose size per cell depends on depth_maps and probabilities.
    int flood_entries;
    bool depth_maps;
    int probabilities;
    int expected_tiles;
    int expected_total;
    // In units of 10^6 bytes, rounded down: 83200 bytes for 64 x 65 cells read as 0.
    int expected_footprint_mb;
    const char* expected_warning;  // nullptr: no warning
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// MemoryCase. Without it a failing case is shown as the raw bytes of the struct.
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class ManageMemory : public ::testing::TestWithParam<MemoryCase> {};

// Runs manage_memory once per table row and checks the returned tile count, the tile size it
// stores in the geometry, and the figures and warning it prints to standard error.
TEST_P(ManageMemory, SpendsTheLimitOnCandidatesFirstThenOnTiles) {
    const MemoryCase& c = GetParam();
    // The grid size is not an argument of manage_memory; it comes from the current window, which
    // therefore has to be set before the call.
    raster_set_window(region_of(c.rows, c.cols));
    LayerStore layers;
    layers.use_weight = c.weight;
    layers.use_zoning = c.zoning;
    layers.use_potential_subregions = c.potential;
    FloodInputs floods;
    floods.num_entries = c.flood_entries;
    floods.depth_maps = c.depth_maps;
    floods.num_probabilities = c.probabilities;
    SegmentGeometry geometry;
    // Starts from a size that is not the expected 64, so the checks below show that manage_memory
    // itself sets both sides of the tile.
    geometry.rows_per_segment = geometry.cols_per_segment = 1;

    // Verbosity is a process-wide setting: it is raised for the messages read below and put back
    // to Normal right after the call, so that later tests do not inherit it.
    host_set_verbosity(host::Verbosity::Verbose);
    StderrCapture capture;
    const int n = manage_memory(geometry, layers, floods, c.limit, c.estimate);
    const std::string err = capture.text();
    host_set_verbosity(host::Verbosity::Normal);

    EXPECT_EQ(n, c.expected_tiles);
    // The tile size is the same in every case; the limit changes how many tiles stay in memory,
    // not how large they are.
    EXPECT_EQ(geometry.rows_per_segment, 64);
    EXPECT_EQ(geometry.cols_per_segment, 64);
    EXPECT_NE(err.find("Number of segments in memory: " + std::to_string(c.expected_tiles) + " of " +
                       std::to_string(c.expected_total) + " total"),
              std::string::npos)
        << err;
    // The footprint covers all cells and candidates whatever the limit is: 10^6 cells x 20 bytes +
    // 1800000 = 21800000 bytes, printed as 21 MB.
    EXPECT_NE(err.find("Estimated minimum memory footprint without using disk cache: " +
                       std::to_string(c.expected_footprint_mb) + " MB"),
              std::string::npos)
        << err;
    // A case without an expected warning must print none at all, so an unrelated warning fails it
    // too.
    if (c.expected_warning)
        EXPECT_NE(err.find(c.expected_warning), std::string::npos) << err;
    else
        EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

// In ten_mb the limit is 10000000 bytes; the candidates take 1800000 and a tile takes 64 x 64 x 20
// = 81920, so 8200000 / 81920 gives 100 tiles. In one_mb the candidates alone exceed the limit,
// which leaves the minimum of one tile and a warning. The total is 16 x 16 = 256, as 1000 / 64
// rounds up to 16, and one_gb_capped stops there although its budget would hold over 12000 tiles.
INSTANTIATE_TEST_SUITE_P(
    Budget, ManageMemory,
    // 9 bytes per candidate, 20 per cell of the five layers.
    ::testing::Values(
        MemoryCase{"no_limit", 1000, 1000, -1, 200000, false, false, false, 0, false, 0, 256, 256, 21,
                   nullptr},
        MemoryCase{"zero_limit", 1000, 1000, 0, 200000, false, false, false, 0, false, 0, 1, 256, 21,
                   nullptr},
        MemoryCase{"ten_mb", 1000, 1000, 0.01f, 200000, false, false, false, 0, false, 0, 100, 256, 21,
                   nullptr},
        MemoryCase{"one_mb", 1000, 1000, 0.001f, 200000, false, false, false, 0, false, 0, 1, 256, 21,
                   "Will need at least 2 MB (memory=0.001 GB allows 1000000 bytes, the candidate "
                   "lists need 1800000)"},
        // Under 1 MB the need still reads as at least 1 MB, never 0.
        MemoryCase{"tenth_mb", 1000, 1000, 0.0001f, 20000, false, false, false, 0, false, 0, 1, 256, 20,
                   "Will need at least 1 MB (memory=0.0001 GB allows 100000 bytes, the candidate "
                   "lists need 180000)"},
        MemoryCase{"one_gb_capped", 1000, 1000, 1, 200000, false, false, false, 0, false, 0, 256, 256, 21,
                   nullptr},
        MemoryCase{"partial_tiles", 64, 65, -1, 0, false, false, false, 0, false, 0, 2, 2, 0, nullptr},
        // 20 + 4 + 4 + 4 bytes per cell over 10^6 cells.
        MemoryCase{"optional_layers", 1000, 1000, -1, 0, true, true, true, 0, false, 0, 256, 256, 32,
                   nullptr},
        // Depth form with 3 probabilities: 20 + 12 + 12 bytes per cell.
        MemoryCase{"flood_depth_form", 1000, 1000, -1, 0, false, false, false, 4, true, 3, 256, 256, 44,
                   nullptr},
        // Probability form: 20 + 12 + 8.
        MemoryCase{"flood_probability_form", 1000, 1000, -1, 0, false, false, false, 2, false, 0, 256, 256,
                   40, nullptr}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

// Parses a command line of the module with the given extra arguments.
struct ParsedModule {
    ModuleOptions opts;
    // Stays -1 until host_parser has returned, a value distinct from the 0 of an accepted and the
    // 1 of a refused command line.
    int status = -1;
};

// The base arguments are complete except for the seed: a caller has to add random_seed=... or -s,
// or the parser refuses the line. This lets a test break one rule at a time.
ParsedModule parse_module(std::vector<std::string> extra) {
    // Options are registered globally, so those of an earlier parse are dropped before
    // define_options registers them anew. The parser must run after both steps, since it fills the
    // answers that opts gives access to.
    host_reset_options();
    ParsedModule p;
    p.opts = define_options();
    std::vector<std::string> args = {"orvane",
                                     "developed=dev",
                                     "subregions=sub",
                                     "predictors=slope,roads",
                                     "development_pressure=pressure",
                                     "n_dev_neighbourhood=3",
                                     "gamma=1.5",
                                     "scaling_factor=2",
                                     "output=out",
                                     "devpot_params=p.csv",
                                     "demand=d.csv",
                                     "patch_sizes=ps.txt",
                                     "discount_factor=0.5",
                                     "compactness_mean=0.4",
                                     "compactness_range=0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // must outlive the parser call; a later insert could move the strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Ends the array with a null pointer as in main; the count passed to the parser leaves it out.
    argv.push_back(nullptr);
    // Holds back the parser's error messages, which the refused command lines would otherwise mix
    // into the test output.
    StderrCapture quiet;
    p.status = host_parser(static_cast<int>(args.size()), argv.data());
    return p;
}

// Follows given answers through parsing and convert_answers into typed settings. Values from the
// base arguments, such as gamma and n_dev_neighbourhood, are checked beside those added here.
TEST(ModuleCommandLine, ConvertsAnswersIntoSettings) {
    TempMapset mapset;
    ParsedModule p =
        parse_module({"random_seed=42", "development_pressure_approach=kernel", "seed_search=random",
                      "num_neighbors=8", "num_steps=3", "memory=0.5", "zoning=z", "potential_weight=w"});
    // convert_answers reads the parsed answers, so the test ends here if the parser refused the
    // line.
    ASSERT_EQ(p.status, 0);
    RunSettings s;
    LayerStore layers;
    StderrCapture capture;
    convert_answers(p.opts, s, layers);
    const std::string err = capture.text();
    EXPECT_NE(err.find("Read random seed from random_seed option: 42"), std::string::npos) << err;
    EXPECT_EQ(s.seed, 42);
    EXPECT_EQ(s.devpressure.approach, DevPressureApproach::kernel);
    EXPECT_EQ(s.devpressure.neighbourhood, 3);
    EXPECT_FLOAT_EQ(s.devpressure.gamma, 1.5f);
    EXPECT_FLOAT_EQ(s.devpressure.scaling_factor, 2.0f);
    EXPECT_TRUE(s.devpressure.matrix.empty());  // built at set-up, once the grid is known
    EXPECT_EQ(s.seed_search, SeedSearch::random);
    EXPECT_EQ(s.patch.num_neighbors, 8);
    EXPECT_FLOAT_EQ(s.patch.compactness_mean, 0.4f);
    EXPECT_DOUBLE_EQ(s.discount_factor, 0.5);
    EXPECT_EQ(s.num_steps, 3);
    // Counted from the list in the base arguments, "slope,roads".
    EXPECT_EQ(s.num_predictors, 2);
    EXPECT_FLOAT_EQ(s.memory_limit, 0.5f);
    EXPECT_TRUE(layers.use_zoning);
    EXPECT_TRUE(layers.use_weight);
    // Neither potential subregions nor climate appear among the arguments, so their layers must
    // stay switched off.
    EXPECT_FALSE(layers.use_potential_subregions);
    EXPECT_FALSE(layers.use_climate);
}

// Adds nothing but a seed, so the values checked are what the options fall back to. The seed is
// negative to show that the sign survives the conversion.
TEST(ModuleCommandLine, DefaultsGiveGravityProbabilitySearchAndNoLimit) {
    TempMapset mapset;
    ParsedModule p = parse_module({"random_seed=-7"});
    ASSERT_EQ(p.status, 0);
    RunSettings s;
    LayerStore layers;
    StderrCapture quiet;
    convert_answers(p.opts, s, layers);
    EXPECT_EQ(s.seed, -7);
    EXPECT_EQ(s.devpressure.approach, DevPressureApproach::gravity);
    EXPECT_EQ(s.seed_search, SeedSearch::probability);
    EXPECT_EQ(s.patch.num_neighbors, 4);
    EXPECT_EQ(s.num_steps, 0);
    // The same negative value that manage_memory takes as "no limit" in the budget cases above.
    EXPECT_FLOAT_EQ(s.memory_limit, -1.0f);
    // These two are checked on the options themselves, as answer text and as separator, not in the
    // converted settings.
    EXPECT_EQ(p.opts.incentive_power->answer, "1");
    EXPECT_EQ(host_option_to_separator(p.opts.separator), ",");
}

TEST(ModuleCommandLine, RulesRefuseInconsistentCommandLines) {
    TempMapset mapset;
    // Each entry is added to a base line that lacks just the seed. That is why all but the first
    // bring random_seed=1: the refusal then has to come from the other argument. hand=h
    // accompanies hand_percentile=101 for the same reason, leaving the range as the cause.
    const std::vector<std::vector<std::string>> refused = {
        {},                                          // neither seed nor -s
        {"random_seed=1", "-s"},                     // both
        {"random_seed=1", "flood_maps_file=f.csv"},  // only one of the eight flood options
        {"random_seed=1", "flood_logfile=log.csv"},  // needs flood_maps_file
        {"random_seed=1", "zoning_effects=z.csv"},   // needs zoning
        {"random_seed=1", "hand=h"},                 // needs hand_percentile
        {"random_seed=1", "output_adaptation=a"},    // needs adaptive_capacity
        {"random_seed=1", "num_neighbors=6"},        // not among 4,8
        {"random_seed=1", "seed_search=uniform"},    // not among random,probability
        {"random_seed=1", "incentive_power=11"},     // outside 0-10
        {"random_seed=1", "hand_percentile=101", "hand=h"},
        {"random_seed=1", "gamma=abc"},  // type
        {"random_seed=1", "no_such_option=1"},
    };
    for (const auto& extra : refused) {
        ParsedModule p = parse_module(extra);
        // Joins the extra arguments for the failure message, as the status alone would not tell
        // which entry was accepted. It is empty for the first entry.
        std::string line;
        for (const auto& e : extra) line += e + " ";
        EXPECT_EQ(p.status, 1) << line;
    }
    // The counterparts of refused lines: -s alone replaces the seed, and zoning_effects and hand
    // pass once the option they need is there.
    EXPECT_EQ(parse_module({"-s"}).status, 0);
    EXPECT_EQ(parse_module({"random_seed=1", "zoning=z", "zoning_effects=z.csv"}).status, 0);
    EXPECT_EQ(parse_module({"random_seed=1", "hand=h", "hand_percentile=50"}).status, 0);
}

}  // namespace

namespace {

// The result is the larger of the budget's tile count and the tiles in one row, columns / 64
// rounded up: 1000 columns need 16, so a budget of 1 becomes 16 and one of 80 stays 80.
TEST(TileCache, KeepsAtLeastOneRowOfTiles) {
    struct Case {
        int segments, cols, expected;
    };
    for (const Case& c : std::vector<Case>{
             {1, 8000, 125},      // one tile left by the budget: a row of 125 tiles
             {3000, 8000, 3000},  // the budget already holds a row
             {80, 1000, 80},
             {1, 1000, 16},
             {1, 65, 2},  // a partial tile counts
             {1, 64, 1},
         })
        EXPECT_EQ(keep_one_tile_row(c.segments, c.cols, 64), c.expected) << c.segments << " " << c.cols;
}

}  // namespace

// ---- Flood set-up ------------------------------------------------------------------

namespace {

// A 2 x 4 flood scenario in depth form: two HUCs (10 on the left half, 20 on
// the right), maps for steps 1 and 2 at probabilities 0.02 and 0.1.
struct FloodRun {
    // Declared first, so it is destroyed last of the members; the constructor needs its directory
    // before it can write any file.
    TempMapset mapset;
    Grid grid;
    ScenarioFiles scenario;

    // Writes every input into the mapset but runs nothing. Tests may still replace files or add
    // arguments before they call set_up_run or start the program.
    FloodRun() {
        grid.rows = 2;
        grid.cols = 4;
        scenario.dir = mapset.dir;
        scenario.grid = grid;
        // One cell, the upper left, is developed from the start, and the lower right is no data
        // (INT32_MIN). The rest is undeveloped.
        write_scenario_int_map(scenario, "dev", [](int r, int c) {
            return r == 1 && c == 3 ? INT32_MIN : r == 0 && c == 0 ? 1 : 0;
        });
        write_scenario_int_map(scenario, "sub", [](int, int) { return 1; });
        write_scenario_float_map(scenario, "pressure", [](int, int) { return 0.0f; });
        write_scenario_float_map(scenario, "slope", [](int, int) { return 0.0f; });
        write_scenario_int_map(scenario, "huc", [](int, int c) { return c < 2 ? 10 : 20; });
        write_scenario_float_map(scenario, "capacity", [](int, int) { return 0.5f; });
        // A depth tells which map it came from: step 2 at probability 0.1 gives 2 x 100 + 10 =
        // 210. A mixed-up step or probability therefore shows in the number itself.
        for (int step : {1, 2})
            for (int k : {2, 10})
                write_scenario_float_map(scenario, "d" + std::to_string(step) + "_" + std::to_string(k),
                                         [step, k](int, int) { return float(step * 100 + k); });
        // Step 1 lists 0.1 before 0.02 on purpose for the order check: the loaded probabilities
        // must come out ascending whatever the order of the lines. Step 3 has no line although the
        // demand covers three years.
        write_scenario_file(scenario, "floods.csv",
                            "step,probability,map\n1,0.1,d1_10\n1,0.02,d1_2\n2,0.02,d2_2\n2,0.1,d2_10\n");
        write_scenario_file(scenario, "ddf.csv", "depth,0.5,1\n1,10,50\n");
        write_scenario_file(scenario, "demand.csv", "year,1\n2030,1\n2040,1\n2050,1\n");
        write_scenario_file(scenario, "population.csv", "year,1\n2030,5\n2040,5\n2050,5\n");
        write_scenario_file(scenario, "potential.csv", "ID,intercept,devpressure,slope\n1,0,0,0\n");
        write_scenario_file(scenario, "patches.csv", "1\n");
        write_scenario_file(scenario, "matrix.csv", "from,1\n1,1\n");
        scenario.args = {"developed=dev",
                         "subregions=sub",
                         "predictors=slope",
                         "development_pressure=pressure",
                         "n_dev_neighbourhood=1",
                         "gamma=1",
                         "scaling_factor=1",
                         "output=final",
                         "devpot_params=" + mapset.path("potential.csv"),
                         "demand=" + mapset.path("demand.csv"),
                         "patch_sizes=" + mapset.path("patches.csv"),
                         "discount_factor=1",
                         "compactness_mean=0.4",
                         "compactness_range=0.1",
                         "random_seed=1",
                         "flood_maps_file=" + mapset.path("floods.csv"),
                         "redistribution_matrix=" + mapset.path("matrix.csv"),
                         "population_demand=" + mapset.path("population.csv"),
                         "adaptive_capacity=capacity",
                         "huc=huc",
                         "depth_damage_functions=" + mapset.path("ddf.csv"),
                         "response_func=1,0,1,0",
                         "response_stddev=0",
                         "flood_logfile=" + mapset.path("floods.log")};
    }
    // Takes a Run through the stages in the order they depend on: options, parsed answers,
    // settings, then layers. It returns void because ASSERT_EQ needs that; a failed assertion
    // leaves this method but not the calling test.
    void set_up_run(Run& run) {
        host_reset_options();
        // The window is process-wide as well, and the budget tests above leave theirs set, with up
        // to 1000 x 1000 cells, so it is cleared before this 2 x 4 run.
        raster_reset_window();
        const ModuleOptions options = define_options();
        std::vector<std::string> args = scenario_argv(scenario);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        StderrCapture quiet;
        ASSERT_EQ(host_parser(static_cast<int>(args.size()), argv.data()), 0);
        convert_answers(options, run.settings, run.layers);
        set_up(run);
    }
};

// Reads all depths of one cell, one per probability. segment_get fills the buffer with the whole
// cell value, so its size of 2 must match the two probabilities of FloodRun.
std::vector<float> depths_of(Run& run, int row, int col) {
    std::vector<float> depths(2);
    segment_get(run.layers.flood_depth, depths.data(), row, col);
    return depths;
}

}  // namespace

TEST(FloodSetUp, LoadsEachStepsDepthMapsBuildsBoxesAndWritesTheLog) {
    // Declared before the Run, so the mapset with its files outlives the Run that uses them.
    FloodRun f;
    ::Run run;
    f.set_up_run(run);
    ASSERT_TRUE(run.floods.inputs.depth_maps);
    EXPECT_EQ(run.floods.inputs.probabilities, (std::vector<float>{0.02f, 0.1f}));
    EXPECT_EQ(run.floods.ddf.source, DDFRegionSource::single);
    EXPECT_EQ(run.floods.ddf.damage, (std::vector<std::vector<double>>{{10, 50}}));
    EXPECT_FALSE(segment_is_open(run.layers.HAND));  // depth form
    EXPECT_EQ(run.index.huc_map.entry_count, 2u);
    // HUC 20 lost its excluded lower-right cell: rows 0-1, columns 2-3 all the same.
    for (const auto& [huc, west, east] : {std::tuple{0, 0, 1}, {1, 2, 3}}) {
        // The lookup takes the index of a HUC, not its raster value: 10 has index 0 and 20 has
        // index 1. The bounds of a box include its last row and column.
        const HucBox* box = find_huc_box(run.floods.boxes, huc);
        // Must be an ASSERT, because the next lines dereference the pointer.
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->west_col, west);
        EXPECT_EQ(box->east_col, east);
        EXPECT_EQ(box->north_row, 0);
        EXPECT_EQ(box->south_row, 1);
    }

    StderrCapture quiet;
    // Steps count from 0 here and from 1 in floods.csv, so step 0 uses the maps listed for step 1.
    run_step(run, 0);
    EXPECT_EQ(depths_of(run, 0, 1), (std::vector<float>{102, 110}));  // ascending probability
    // With seed 1, HUC 10 floods in step 1 at r = 0.0018: 102 under water,
    // 50 % damage, on the line 0.5 of capacity 0.5, so the cell developed
    // before the run adapts to the longest return period.
    EXPECT_EQ(segment_get_value<int32_t>(run.layers.adaptation, 0, 0), 100);
    run_step(run, 1);
    EXPECT_EQ(depths_of(run, 1, 2), (std::vector<float>{202, 210}));
    run_step(run, 2);  // not listed: the maps of step 2 stay in force
    EXPECT_EQ(depths_of(run, 1, 2), (std::vector<float>{202, 210}));
    finish(run);
    EXPECT_TRUE(file_exists(f.mapset.path("final.tif")));
    // The run's reference output for seed 1: HUC 10 floods in the first two steps.
    ASSERT_TRUE(file_exists(f.mapset.path("floods.log")));
    // Each line holds the step counted from 0, the raster value of the HUC rather than its index,
    // and the probability drawn. The third step leaves no line.
    EXPECT_EQ(read_text(f.mapset.path("floods.log")), "0,10,0.0018\n1,10,0.0642\n");
    // Adapted to 100 years, the cell withstands the second flood.
    EXPECT_EQ(raster_cell(f.mapset.path("final.tif"), 0, 0), 0);
}

// Replaces floods.csv by one without a probability column, which selects the probability form,
// while the arguments still name no HAND raster. set_up_run must then end in a fatal error.
TEST(FloodSetUp, ProbabilityMapsNeedHand) {
    FloodRun f;
    write_float_tif(f.mapset.path("p1.tif"), f.grid, std::vector<float>(8, 0.1f));
    write_text(f.mapset.path("floods.csv"), "step,map\n1,p1\n");
    ::Run run;
    const std::string message = fatal_message([&] { f.set_up_run(run); });
    EXPECT_EQ(message, "When using flood probability rasters, HAND raster is required");
    // Shows the order inside the set-up: the inputs are checked first, so a refused run has no
    // open layers behind it.
    EXPECT_FALSE(segment_is_open(run.layers.developed));  // before any layer is created
}

// ---- A flood run of the binary --------------------------------------------------------

namespace {

// 70 x 130 cells (two by three tiles): subregion 1 on the left, 2 on the
// right; HUCs 10, 20, 30, 40 by quadrant; developed blocks in every HUC;
// depth maps at probabilities 0.5 and 0.9, deeper towards the bottom, so
// that most HUCs flood in most steps. Every file but the outputs of one run
// lives in its own mapset.
struct FloodBinaryRun {
    TempMapset mapset;
    Grid grid;
    // Exit status of the program. The constructor does not check it, so a test has to assert 0
    // before it relies on outputs().
    int status = -1;
    std::string log;

    // Depth maps by default; with `probability_form` one flood probability
    // map per step and depths from HAND at its 50th percentile.
    explicit FloodBinaryRun(const std::string& extra, bool probability_form = false) {
        grid.rows = 70;
        grid.cols = 130;
        ScenarioFiles scenario{mapset.dir, grid, "", "", false, {}};
        // Blocks of 6 x 8 developed cells repeat every 20 rows and 30 columns. The last nine cells
        // of the bottom row are no data.
        write_scenario_int_map(scenario, "dev", [](int r, int c) {
            if (r == 69 && c > 120) return INT32_MIN;
            return (r % 20 < 6 && c % 30 < 8) ? 1 : 0;
        });
        write_scenario_int_map(scenario, "sub", [](int, int c) { return c < 65 ? 1 : 2; });
        // Row 40, column 70 gives 30 + 10 = 40. The borders at row 35 and column 65 do not fall on
        // the 64-cell tile borders, so HUCs span several tiles and tiles hold several HUCs.
        write_scenario_int_map(scenario, "huc",
                               [](int r, int c) { return (r < 35 ? 10 : 30) + (c < 65 ? 0 : 10); });
        write_scenario_float_map(scenario, "pressure", [](int r, int c) { return float((r * 3 + c) % 7); });
        write_scenario_float_map(scenario, "slope", [](int r, int c) { return float((r + 2 * c) % 5); });
        // Covers -1 to 1 in steps of 0.2: remainder 0 gives -1, 5 gives 0 and 10 gives 1.
        write_scenario_float_map(scenario, "capacity",
                                 [](int r, int c) { return float((r * 7 + c * 5) % 11 - 5) / 5.0f; });
        // The rarer flood is twice as deep: in row 60 it reaches 3, the frequent one 1.5.
        write_scenario_float_map(scenario, "rare", [](int r, int) { return float(r) / 20.0f; });
        write_scenario_float_map(scenario, "often", [](int r, int) { return float(r) / 40.0f; });
        write_scenario_float_map(scenario, "hand", [](int r, int) { return float(69 - r) / 10.0f; });
        // Rows 51 to 69 have a flood probability of 0.6 and the others 0. HUCs 10 and 20 end at
        // row 34, so no cell of theirs can flood in this form.
        write_scenario_float_map(scenario, "chance", [](int r, int) { return r > 50 ? 0.6f : 0.0f; });
        // Neither form lists the third step, which goes on with the maps listed last.
        write_scenario_file(scenario, "floods.csv",
                            probability_form
                                ? "step,map\n1,chance\n"
                                : "step,probability,map\n1,0.5,rare\n1,0.9,often\n2,0.5,rare\n2,0.9,often\n");
        write_scenario_file(scenario, "ddf.csv", "depth,0.5,1,2\n1,10,30,60\n");
        write_scenario_file(scenario, "demand.csv", "year,1,2\n2030,40,30\n2040,40,30\n2050,40,30\n");
        write_scenario_file(scenario, "population.csv",
                            "year,1,2\n2030,400,150\n2040,400,150\n2050,400,150\n");
        write_scenario_file(scenario, "potential.csv",
                            "ID,intercept,devpressure,slope\n1,-1,0.2,-0.1\n2,-1.5,0.3,-0.2\n");
        // Columns may differ in length: subregion 1 has the sizes 1, 2 and 4, subregion 2 only 1
        // and 3, with an empty last field.
        write_scenario_file(scenario, "patches.csv", "1,2\n1,1\n2,3\n4,\n");
        // Each row adds up to 100. Target 99 is no value of the subregion map and has no row of
        // its own, so it can receive households but not send them.
        write_scenario_file(scenario, "matrix.csv", "from,1,2,99\n1,40,40,20\n2,30,30,40\n");
        scenario.args = {"developed=dev",
                         "subregions=sub",
                         "predictors=slope",
                         "development_pressure=pressure",
                         "n_dev_neighbourhood=2",
                         "gamma=1",
                         "scaling_factor=1",
                         "output=final",
                         "output_series=step",
                         "devpot_params=potential.csv",
                         "demand=demand.csv",
                         "patch_sizes=patches.csv",
                         "discount_factor=1",
                         "compactness_mean=0.4",
                         "compactness_range=0.1",
                         "random_seed=7",
                         "flood_maps_file=floods.csv",
                         "redistribution_matrix=matrix.csv",
                         "redistribution_output=moves",
                         "population_demand=population.csv",
                         "adaptive_capacity=capacity",
                         "huc=huc",
                         "depth_damage_functions=ddf.csv",
                         "response_func=0.5,0.1,0.2,0.3",
                         "response_stddev=0.1",
                         "flood_logfile=floods.log",
                         "output_adaptation=adapt"};
        // The probability form is refused without HAND, so both of its options are added just
        // there.
        if (probability_form) scenario.args.insert(scenario.args.end(), {"hand=hand", "hand_percentile=50"});
        status = run_command(scenario_command(scenario, ORVANE_BINARY, extra), &log);
    }
    // A file that was not written gives a marker text instead of an error, so a failed comparison
    // or message shows which one is absent.
    std::string text(const std::string& file) const {
        return file_exists(mapset.path(file)) ? read_text(mapset.path(file)) : "(missing)";
    }
    // Everything the run wrote, maps by checksum.
    std::vector<std::string> outputs() const {
        std::vector<std::string> out;
        // One map per demand year. These names count steps from 1, while floods.log counts them
        // from 0.
        for (const std::string map : {"final", "step_1", "step_2", "step_3", "adapt_1", "adapt_2", "adapt_3"})
            out.push_back(map + " " + std::to_string(raster_checksum(mapset.path(map + ".tif"))));
        for (const std::string file : {"moves_1.csv", "moves_2.csv", "moves_3.csv", "floods.log"})
            out.push_back(file + "\n" + text(file));
        return out;
    }
};

}  // namespace

TEST(FloodRunBinary, WritesMapsMatricesAndLogReproduciblyWithAnyMemoryLimit) {
    // Lives outside the blocks, so the first run's results remain after its mapset is gone and can
    // be compared with the later runs.
    std::vector<std::string> first;
    {
        FloodBinaryRun run("");
        ASSERT_EQ(run.status, 0) << run.log;
        first = run.outputs();
        // Households left flooded cells: abandoned cells show as -1 .. -3.
        int abandoned = 0;
        // No data has to be left out first: INT32_MIN is below 0 too and would count as abandoned.
        for (int32_t v : read_int_tif(run.mapset.path("final.tif")))
            if (v != INT32_MIN && v < 0) {
                EXPECT_GE(v, -3);
                abandoned++;
            }
        EXPECT_GT(abandoned, 0);
        // Abandoned cells have a colour class of their own below 0.
        const std::string clr = run.text("final.clr");
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // further classes of the file are left open.
        EXPECT_EQ(clr.rfind("-3 230 163 255\n-1 60 0 80\n0 200 200 200\n", 0), 0u) << clr;
        // One line per flood: step, HUC raster value, probability.
        const std::string floods = run.text("floods.log");
        EXPECT_NE(floods.find("0,10,0."), std::string::npos) << floods;
        // Cumulative moves, one file per step, sources in file order.
        for (const std::string file : {"moves_1.csv", "moves_2.csv", "moves_3.csv"}) {
            const std::string moves = run.text(file);
            EXPECT_EQ(moves.rfind("ID,1,2,99\n1,", 0), 0u) << moves;
            EXPECT_NE(moves.find("\n2,"), std::string::npos) << moves;
        }
        // The matrices add up over the steps, so the last one would still be all zeros only if no
        // household had moved in the whole run.
        EXPECT_NE(run.text("moves_3.csv"), "ID,1,2,99\n1,0,0,0\n2,0,0,0\n");
    }
    {
        FloodBinaryRun again("");
        ASSERT_EQ(again.status, 0) << again.log;
        EXPECT_EQ(again.outputs(), first);
    }
    {
        // The limit allows 100000 bytes. With two depth maps a cell takes 20 + 12 + 8 = 40 bytes,
        // so a single 64 x 64 tile already needs 163840. The run has to work through the disk
        // cache and must still give the same results.
        FloodBinaryRun small("memory=0.0001");
        ASSERT_EQ(small.status, 0) << small.log;
        EXPECT_EQ(small.outputs(), first);
    }
}

// Uses FloodRun for its input files alone and starts the program on them, so the exit status and
// the files left behind can be checked.
TEST(FloodRunBinary, RefusesExistingMatrixOutputsBeforeWritingAnything) {
    FloodRun f;
    // The file in the way belongs to the second of three steps. It is found before the first step
    // writes only if the names of all steps are checked at the start.
    write_text(f.mapset.path("moves_2.csv"), "old");
    // Must remain the last argument, since the second half of this test replaces it through
    // back().
    f.scenario.args.push_back("redistribution_output=" + f.mapset.path("moves"));
    std::string command = scenario_command(f.scenario, ORVANE_BINARY);
    std::string log;
    EXPECT_NE(run_command(command, &log), 0);
    EXPECT_NE(log.find("At least one of the requested matrix output files exists. Use --o to overwrite."),
              std::string::npos)
        << log;
    EXPECT_FALSE(file_exists(f.mapset.path("final.tif")));
    EXPECT_FALSE(file_exists(f.mapset.path("moves_1.csv")));
    EXPECT_EQ(read_text(f.mapset.path("moves_2.csv")), "old");

    // The same command passes once overwriting is allowed, so the existing file was the sole
    // reason for the refusal.
    ASSERT_EQ(run_command(command + " --o", &log), 0) << log;
    EXPECT_EQ(read_text(f.mapset.path("moves_2.csv")).rfind("ID,1\n1,", 0), 0u);

    // A directory that does not exist is found at set-up too.
    f.scenario.args.back() = "redistribution_output=" + f.mapset.path("missing/moves");
    // The command is a finished string and does not follow later changes to args, so it is built
    // again.
    command = scenario_command(f.scenario, ORVANE_BINARY);
    // With --o existing files are no obstacle, which leaves the absent directory as the cause. The
    // message names the file of the first step.
    EXPECT_NE(run_command(command + " --o", &log), 0);
    EXPECT_NE(log.find("Cannot create redistribution matrix output file <" +
                       f.mapset.path("missing/moves_1.csv") + ">"),
              std::string::npos)
        << log;
}

// The probability-form counterpart of the reproducibility test: same seed, a repeated run, then a
// small limit. The three runs can exist side by side because each has its own mapset.
TEST(FloodRunBinary, ProbabilityMapsWithHandRunReproduciblyWithAnyMemoryLimit) {
    std::vector<std::string> first;
    {
        FloodBinaryRun run("", true);
        ASSERT_EQ(run.status, 0) << run.log;
        first = run.outputs();
        // Only the southern HUCs (rows 35 and below) can flood.
        const std::string floods = run.text("floods.log");
        EXPECT_NE(floods, "") << floods;
        // The commas on both sides tie the match to the middle field, the HUC, so digits of a step
        // or probability cannot match.
        EXPECT_EQ(floods.find(",10,"), std::string::npos) << floods;
        EXPECT_EQ(floods.find(",20,"), std::string::npos) << floods;
    }
    FloodBinaryRun again("", true);
    ASSERT_EQ(again.status, 0) << again.log;
    EXPECT_EQ(again.outputs(), first);
    // Here too a cell takes 20 + 12 + 8 bytes, so the limit is below the size of one tile.
    FloodBinaryRun small("memory=0.0001", true);
    ASSERT_EQ(small.status, 0) << small.log;
    EXPECT_EQ(small.outputs(), first);
}
