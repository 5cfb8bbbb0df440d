// Golden outputs: a small scenario run through the built executable with a
// fixed seed, its step maps pinned by checksum and a few cell values. Any
// change of behaviour shows up here. The literals are the reference output of
// the code as it stood when they were pinned (checked once against a checksum
// of the same cell values computed outside the code, from gdal_translate's raw
// output); they are not derived from the code under test.
//
// The grid is 100 x 140 cells, two by three tiles of 64 x 64, so patches,
// pressure and the paged store all cross tile borders.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t NUL = INT32_MIN;
constexpr int kRows = 100;
constexpr int kCols = 140;
constexpr int kSteps = 4;

// Three subregions (3 above, 1 lower left, 2 lower right: 3 comes first in
// the row-major scan), two developed cores, a slanted river and a lake that
// are excluded.
struct GoldenScenario {
    TempMapset mapset;
    ScenarioFiles scenario;

    GoldenScenario() {
        scenario.dir = mapset.dir;
        scenario.grid.rows = kRows;
        scenario.grid.cols = kCols;
        scenario.tmp = mapset.path("tmp");
        write_scenario_int_map(scenario, "developed", [](int r, int c) {
            if (c == 90 + r / 10 || (r >= 85 && r < 96 && c >= 10 && c < 26)) return NUL;
            return (r >= 55 && r < 69 && c >= 55 && c < 71) || (r >= 20 && r < 28 && c >= 100 && c < 111) ? 1
                                                                                                          : 0;
        });
        write_scenario_int_map(scenario, "subregions",
                               [](int r, int c) { return r < 30 ? 3 : (c < 70 ? 1 : 2); });
        write_scenario_float_map(scenario, "pressure", [](int r, int c) {
            const float d1 = float((r - 62) * (r - 62) + (c - 63) * (c - 63));
            const float d2 = float((r - 24) * (r - 24) + (c - 105) * (c - 105));
            return 20.0f / (1.0f + d1 / 16.0f) + 8.0f / (1.0f + d2 / 9.0f);
        });
        write_scenario_float_map(scenario, "slope", [](int r, int c) { return float((r * 7 + c * 3) % 11); });
        write_scenario_float_map(scenario, "roads", [](int r, int c) {
            return float(std::abs(r - 50) + std::abs(c - 30)) / 10.0f;
        });
        write_scenario_float_map(scenario, "weight",
                                 [](int r, int c) { return float((r + 2 * c) % 21 - 10) / 10.0f; });
        write_scenario_int_map(scenario, "zoning",
                               [](int r, int c) { return 10 * (1 + (r / 25 + c / 35) % 3); });
        write_scenario_int_map(scenario, "potential_regions", [](int r, int) { return r < 50 ? 10 : 20; });
        write_scenario_file(scenario, "potential.csv",
                            "ID,intercept,devpressure,slope,roads\n"
                            "1,-2.0,0.30,-0.05,-0.2\n"
                            "2,-1.5,0.25,-0.10,-0.1\n"
                            "3,-2.5,0.40,-0.02,-0.3\n");
        write_scenario_file(scenario, "potential_by_area.csv",
                            "ID,intercept,devpressure,slope,roads\n"
                            "10,-1.8,0.35,-0.04,-0.15\n"
                            "20,-2.2,0.20,-0.08,-0.25\n");
        write_scenario_file(scenario, "demand.csv",
                            "year,1,2,3\n2020,60,40,30\n2025,55,45,25\n2030,70,35,30\n2035,50,40,20\n");
        write_scenario_file(scenario, "patches.csv", "1,2,3\n1,2,1\n3,5,2\n8,,4\n12,,\n");
        write_scenario_file(scenario, "zoning.csv",
                            "ID,stringency,10,20,30\n"
                            "1,1.2,0.3,-0.5,0\n"
                            "2,0.8,-0.2,0.4,0.1\n"
                            "3,1.0,0,-1,0.6\n");
        fs::create_directory(scenario.tmp);
        // Relative file names keep the verbose messages free of the temporary path.
        scenario.args = {"developed=developed",
                         "subregions=subregions",
                         "predictors=slope,roads",
                         "development_pressure=pressure",
                         "n_dev_neighbourhood=3",
                         "development_pressure_approach=gravity",
                         "gamma=1.5",
                         "scaling_factor=1",
                         "demand=demand.csv",
                         "patch_sizes=patches.csv",
                         "discount_factor=1",
                         "compactness_mean=0.4",
                         "compactness_range=0.1",
                         "random_seed=42"};
    }

    std::string command(const std::string& extra) const {
        return scenario_command(scenario, ORVANE_BINARY, extra);
    }

    uint64_t checksum(const std::string& map) const { return raster_checksum(mapset.path(map + ".tif")); }
    int32_t cell(const std::string& map, int row, int col) const {
        return raster_cell(mapset.path(map + ".tif"), row, col);
    }
};

// Cells pinned in every run: developed in step 1, developed in step 2 (both
// in subregion 3), never developed, developed before the run, excluded (lake,
// river).
struct Cell {
    int row, col;
};
constexpr Cell kStep1Cell{0, 26}, kStep2Cell{1, 36}, kUndeveloped{50, 0}, kDevelopedBefore{60, 60},
    kLake{95, 20}, kRiver{0, 90};

// The plain run: random seed search, 8 neighbours, all tiles in memory.
const std::string kPlainOptions =
    "devpot_params=potential.csv seed_search=random num_neighbors=8 output=final output_series=step";

// step_1 .. step_4, then final (the same cells as step_4).
constexpr std::array<uint64_t, kSteps + 1> kPlainChecksums = {
    12552670581711223632ull, 13699705175613618216ull, 3813569382249971983ull, 16722625876159960807ull,
    16722625876159960807ull};

void expect_plain_maps(const GoldenScenario& sc) {
    for (int s = 1; s <= kSteps; ++s)
        EXPECT_EQ(sc.checksum("step_" + std::to_string(s)), kPlainChecksums[s - 1]) << "step_" << s;
    EXPECT_EQ(sc.checksum("final"), kPlainChecksums[kSteps]) << "final";

    EXPECT_EQ(sc.cell("step_1", kStep1Cell.row, kStep1Cell.col), 1);
    EXPECT_EQ(sc.cell("step_1", kStep2Cell.row, kStep2Cell.col), -1);
    EXPECT_EQ(sc.cell("step_2", kStep2Cell.row, kStep2Cell.col), 2);
    EXPECT_EQ(sc.cell("final", kStep1Cell.row, kStep1Cell.col), 1);
    EXPECT_EQ(sc.cell("final", kStep2Cell.row, kStep2Cell.col), 2);
    EXPECT_EQ(sc.cell("final", kUndeveloped.row, kUndeveloped.col), -1);
    EXPECT_EQ(sc.cell("final", kDevelopedBefore.row, kDevelopedBefore.col), 0);
    EXPECT_EQ(sc.cell("final", kLake.row, kLake.col), NUL);
    EXPECT_EQ(sc.cell("step_1", kRiver.row, kRiver.col), NUL);
}

TEST(Golden, PlainRunStepMapsAndCells) {
    GoldenScenario sc;
    std::string log;
    ASSERT_EQ(run_command(sc.command(kPlainOptions), &log), 0) << log;
    expect_plain_maps(sc);
    // The colour file carries no date: pinned byte for byte; the style by checksum.
    EXPECT_EQ(read_text(sc.mapset.path("final.clr")),
              "-1 180 255 160\n0 200 200 200\n1 255 100 50\n4 255 255 0\nnv 0 0 0 0\n");
    EXPECT_EQ(fnv1a64(read_text(sc.mapset.path("final.qml"))), 12148139510553203022ull);
    EXPECT_EQ(read_text(sc.mapset.path("step_3.qml")), read_text(sc.mapset.path("final.qml")));
}

// With a memory limit far below the grid, tiles are written to disk and read
// back; the maps must not change by a single cell.
TEST(Golden, PagedTilesGiveTheSameMaps) {
    GoldenScenario sc;
    std::string log;
    ASSERT_EQ(run_command(sc.command(kPlainOptions + " memory=0.00001 --verbose"), &log), 0) << log;
    // Proof that the run did page: fewer tiles kept than the grid has.
    EXPECT_NE(log.find("Number of segments in memory: 1 of 6 total\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Keeping one row of tiles per layer in memory: 3 segments\n"), std::string::npos)
        << log;
    // Without zoning there is no stringency to report.
    EXPECT_NE(log.find("Computing step 1 (out of 4), region "), std::string::npos) << log;
    EXPECT_EQ(log.find("stringency"), std::string::npos) << log;
    expect_plain_maps(sc);
    EXPECT_TRUE(fs::is_empty(sc.scenario.tmp)) << "tile files left behind";
}

// The thread count changes nothing: one thread, and more threads than the
// machine has cores.
TEST(Golden, SameMapsOnAnyNumberOfThreads) {
    for (const char* nprocs : {"nprocs=1", "nprocs=3", "nprocs=-1"}) {
        GoldenScenario sc;
        std::string log;
        ASSERT_EQ(run_command(sc.command(kPlainOptions + " " + nprocs), &log), 0) << nprocs << "\n" << log;
        SCOPED_TRACE(nprocs);
        expect_plain_maps(sc);
    }
}

// Every scenario modifier at once: potential subregions of their own, a
// weight raster, zoning with per-region effects and stringency, and an
// incentive power; probability seed search with 4 neighbours.
const std::string kModifierOptions =
    "devpot_params=potential_by_area.csv subregions_potential=potential_regions potential_weight=weight"
    " zoning=zoning zoning_effects=zoning.csv incentive_power=2 output=final output_series=step";

// The verbose messages of the run above, less the lines that carry timings.
const char* const kModifierMessages =
    "Read random seed from random_seed option: 42\n"
    "Current region taken from raster map <developed>: 100 rows, 140 columns\n"
    "Number of segments in memory: 6 of 6 total\n"
    "Estimated minimum memory footprint without using disk cache: 0 MB\n"
    "Reading input rasters...\n"
    "0..5..10..15..20..25..30..35..40..45..50..55..60..65..70..75..80..85..90..95..100\n"
    "Reading potential file...\n"
    "Reading predictors...\n"
    "Reading demand file...\n"
    "Number of steps in area demand file: 4\n"
    "region 1, index 1, stringency 1.20\n"
    "region 2, index 2, stringency 0.80\n"
    "region 3, index 0, stringency 1.00\n"
    "Region 1, zone 10, effect 0.300\n"
    "Region 1, zone 20, effect -0.500\n"
    "Region 1, zone 30, effect 0.000\n"
    "Region 2, zone 10, effect -0.200\n"
    "Region 2, zone 20, effect 0.400\n"
    "Region 2, zone 30, effect 0.100\n"
    "Region 0, zone 10, effect 0.000\n"
    "Region 0, zone 20, effect -1.000\n"
    "Region 0, zone 30, effect 0.600\n"
    "Reading patch size file...\n"
    "Starting simulation...\n"
    "Computing step 1 (out of 4), region 3 (1 out of 3), stringency 1.00\n"
    "Computing step 1 (out of 4), region 1 (2 out of 3), stringency 1.20\n"
    "Computing step 1 (out of 4), region 2 (3 out of 3), stringency 0.80\n"
    "Raster map <step_1> created\n"
    "Computing step 2 (out of 4), region 3 (1 out of 3), stringency 1.00\n"
    "Computing step 2 (out of 4), region 1 (2 out of 3), stringency 1.20\n"
    "Computing step 2 (out of 4), region 2 (3 out of 3), stringency 0.80\n"
    "Raster map <step_2> created\n"
    "Computing step 3 (out of 4), region 3 (1 out of 3), stringency 1.00\n"
    "Computing step 3 (out of 4), region 1 (2 out of 3), stringency 1.20\n"
    "Computing step 3 (out of 4), region 2 (3 out of 3), stringency 0.80\n"
    "Raster map <step_3> created\n"
    "Computing step 4 (out of 4), region 3 (1 out of 3), stringency 1.00\n"
    "Computing step 4 (out of 4), region 1 (2 out of 3), stringency 1.20\n"
    "Computing step 4 (out of 4), region 2 (3 out of 3), stringency 0.80\n"
    "Raster map <step_4> created\n"
    "Raster map <final> created\n";

// True for a line that reports elapsed seconds: a digit, " s", then a comma
// or the end of the line ("... 0.09 s", "... 0.002 s, ...").
bool reports_seconds(const std::string& line) {
    for (size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] != ' ' || line[i + 1] != 's' || !std::isdigit(static_cast<unsigned char>(line[i - 1])))
            continue;
        if (i + 2 == line.size() || line[i + 2] == ',') return true;
    }
    return false;
}

std::string without_timings(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (!reports_seconds(line)) kept += line + "\n";
    return kept;
}

TEST(Golden, ScenarioModifiersStepMapsCellsAndMessages) {
    GoldenScenario sc;
    std::string out;
    // Standard error on its own: the messages go there, nothing to standard output.
    ASSERT_EQ(run_command("{ " + sc.command(kModifierOptions + " --verbose") + " 2>stderr.txt; }", &out), 0)
        << read_text(sc.mapset.path("stderr.txt"));
    EXPECT_EQ(out, "");
    const std::string messages = read_text(sc.mapset.path("stderr.txt"));
    EXPECT_EQ(without_timings(messages), kModifierMessages);
    // The timing lines dropped above are still there: one for the inputs, one per step.
    EXPECT_NE(messages.find("Inputs read in "), std::string::npos) << messages;
    EXPECT_NE(messages.find("Step 4 timing: probabilities "), std::string::npos) << messages;

    constexpr std::array<uint64_t, kSteps + 1> checksums = {14895574770537087912ull, 11088352860241774744ull,
                                                            11006719174391192160ull, 17489965388532062424ull,
                                                            17489965388532062424ull};
    for (int s = 1; s <= kSteps; ++s)
        EXPECT_EQ(sc.checksum("step_" + std::to_string(s)), checksums[s - 1]) << "step_" << s;
    EXPECT_EQ(sc.checksum("final"), checksums[kSteps]) << "final";

    EXPECT_EQ(sc.cell("step_1", 1, 8), 1);
    EXPECT_EQ(sc.cell("step_1", 3, 93), -1);
    EXPECT_EQ(sc.cell("final", 3, 93), 2);
    EXPECT_EQ(sc.cell("final", kUndeveloped.row, kUndeveloped.col), -1);
    EXPECT_EQ(sc.cell("final", kDevelopedBefore.row, kDevelopedBefore.col), 0);
    EXPECT_EQ(sc.cell("final", kLake.row, kLake.col), NUL);
    EXPECT_EQ(sc.cell("final", kRiver.row, kRiver.col), NUL);
}

}  // namespace
