// The orvane executable end to end on a small scenario written by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/raster.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Value that read_int_tif is expected to return for null cells. As INT32_MIN it lies below -1, 0
// and the step numbers, so tests on ranges of steps skip nulls without a special case.
constexpr int32_t NUL = INT32_MIN;

// The small scenario with patches of one cell.
struct Scenario : SmallScenario {
    Scenario() : SmallScenario("1\n") {}
    // Full command line for a run: the environment prefix, the binary, the scenario's own options,
    // then extra. Tests that must change an option already in options() build this line
    // themselves, since extra can only append.
    std::string command(const std::string& extra) const {
        return env() + ORVANE_BINARY + " " + options() + " " + extra;
    }
};

// Cells developed in steps 1..S per subregion value.
std::map<int, int> developed_per_region(const std::vector<int32_t>& out, int S) {
    // Only regions with at least one converted cell get an entry, so a caller using at() on a
    // region without any gets an exception, not a silent zero.
    std::map<int, int> counts;
    // The 20 by 20 map is stored row by row, so i % 20 is the column: columns 0 to 9 count as
    // region 1, the others as region 2. Cell 213 is row 10, column 13, hence region 2. Values of
    // 0, -1 and null fall outside 1..S and are not counted.
    for (int i = 0; i < 400; ++i)
        if (out[i] >= 1 && out[i] <= S) counts[(i % 20) < 10 ? 1 : 2]++;
    return counts;
}

TEST(Cli, HelpListsEveryOptionAndExitsZero) {
    std::string out;
    EXPECT_EQ(run_command(std::string(ORVANE_BINARY) + " --help", &out), 0);
    // Each key is searched for as a plain substring of the whole help text. EXPECT does not stop
    // the loop, so one run reports every missing key by name.
    for (const char* key : {"developed",
                            "subregions",
                            "subregions_potential",
                            "predictors",
                            "development_pressure",
                            "n_dev_neighbourhood",
                            "development_pressure_approach",
                            "gamma",
                            "scaling_factor",
                            "output",
                            "output_series",
                            "devpot_params",
                            "demand",
                            "population_demand",
                            "separator",
                            "patch_sizes",
                            "redistribution_matrix",
                            "redistribution_output",
                            "hand",
                            "hand_percentile",
                            "flood_maps_file",
                            "flood_logfile",
                            "huc",
                            "adaptive_capacity",
                            "adaptation",
                            "output_adaptation",
                            "depth_damage_functions",
                            "ddf_subregions",
                            "response_func",
                            "response_stddev",
                            "num_neighbors",
                            "discount_factor",
                            "seed_search",
                            "compactness_mean",
                            "compactness_range",
                            "num_steps",
                            "potential_weight",
                            "zoning",
                            "zoning_effects",
                            "incentive_power",
                            "random_seed",
                            "memory"})
        EXPECT_NE(out.find(key), std::string::npos) << key;
    EXPECT_NE(out.find("Simulates landuse change using Orvane."), std::string::npos);
}

TEST(Cli, SimulatesTheDemandOfEveryRegionAndWritesTheSeries) {
    Scenario sc;
    std::string log;
    // ASSERT ends the test here on failure, as the maps read below exist only after a successful
    // run. The log is attached to show why the run failed.
    ASSERT_EQ(run_command(sc.command("random_seed=42 output=final output_series=step"), &log), 0) << log;
    const auto final_map = read_int_tif(sc.mapset.path("final.tif"));
    // Patches of one cell never spill, so each region converts its demand exactly.
    const auto counts = developed_per_region(final_map, 3);
    // Totals over all three steps, since the helper counts every value from 1 to 3 and does not
    // separate the steps.
    EXPECT_EQ(counts.at(1), 14);
    EXPECT_EQ(counts.at(2), 10);
    // Initial state: developed core 0, excluded null, the rest undeveloped or developed in 1..3.
    for (int i = 0; i < 400; ++i) {
        // Row and column from the flat index: i = 168 gives r = 8, c = 8, the first cell of the 4
        // by 4 core. The core spans columns 8 to 11, so both regions hold two columns of it.
        const int r = i / 20, c = i % 20;
        if (r == 0 && c < 3)
            EXPECT_EQ(final_map[i], NUL);
        else if (r >= 8 && r < 12 && c >= 8 && c < 12)
            EXPECT_EQ(final_map[i], 0);
        else
            EXPECT_TRUE(final_map[i] == -1 || (final_map[i] >= 1 && final_map[i] <= 3)) << final_map[i];
    }
    // One map per step; each shows development up to its step only.
    for (int s = 1; s <= 3; ++s) {
        // Series files take the option's value, an underscore and the step counted from 1, here
        // step_1.tif to step_3.tif.
        const std::string name = sc.mapset.path("step_" + std::to_string(s) + ".tif");
        ASSERT_TRUE(file_exists(name)) << name;
        const auto step_map = read_int_tif(name);
        // Starting at -1 is enough because nulls are far below it. Equality with s proves two
        // things: no cell carries a later step, and step s itself converted at least one cell.
        int max_value = -1;
        for (int32_t v : step_map) max_value = std::max(max_value, v);
        EXPECT_EQ(max_value, s);
    }
    EXPECT_TRUE(file_exists(sc.mapset.path("final.clr")));
    EXPECT_TRUE(fs::is_empty(sc.tmp)) << "temporary files left behind";
}

TEST(Cli, TheSameSeedGivesTheSameMapAndAnotherSeedAnotherMap) {
    Scenario sc;
    // Replaces the one-cell patch list of the scenario. It has to be written after the constructor
    // and before the first run, and all three runs then share it.
    write_text(sc.mapset.path("patches.txt"), "1\n2\n3\n4\n");
    std::string log;
    ASSERT_EQ(run_command(sc.command("random_seed=7 output=a"), &log), 0) << log;
    ASSERT_EQ(run_command(sc.command("random_seed=7 output=b memory=0.000001"), &log), 0) << log;
    // Each run has its own output name, because a second run onto an existing map without
    // --overwrite is refused.
    ASSERT_EQ(run_command(sc.command("random_seed=8 output=c"), &log), 0) << log;
    const auto a = read_int_tif(sc.mapset.path("a.tif"));
    EXPECT_EQ(a, read_int_tif(sc.mapset.path("b.tif")));  // a one-tile cache changes nothing
    // The whole maps are compared, so a single differing cell is enough to tell the seeds apart.
    EXPECT_NE(a, read_int_tif(sc.mapset.path("c.tif")));
}

TEST(Cli, RefusesAnExistingOutputUnlessOverwriteIsGiven) {
    Scenario sc;
    std::string log;
    ASSERT_EQ(run_command(sc.command("random_seed=1 output=final"), &log), 0) << log;
    // The time stamp is taken between the two runs, so that an unchanged value afterwards shows
    // the refused run did not rewrite the map.
    const auto before = fs::last_write_time(sc.mapset.path("final.tif"));
    EXPECT_EQ(run_command(sc.command("random_seed=2 output=final"), &log), 1);
    EXPECT_NE(log.find("final"), std::string::npos) << log;
    EXPECT_EQ(fs::last_write_time(sc.mapset.path("final.tif")), before);
    // Same command as the refused one plus the flag, so the flag alone accounts for the different
    // exit status.
    EXPECT_EQ(run_command(sc.command("random_seed=2 output=final --overwrite"), &log), 0) << log;
}

TEST(Cli, SetUpErrorsNameTheCulpritAndWriteNothing) {
    struct Case {
        const char* what;
        std::string extra;
        // A file to write into the mapset before the run, either new or in place of one the
        // scenario uses. An empty name means the case needs options only.
        std::string prepare_file, prepare_text;
        const char* expected;
    };
    // Each case breaks one thing in an otherwise working scenario. The flood case writes f.csv but
    // not m.csv, p.csv or d.csv, and the message must name p.csv. In the series case old_1.tif
    // holds just "x": it is no raster, and the existence of the name alone must cause the refusal.
    const std::vector<Case> cases = {
        {"too many steps", "num_steps=4", "", "", "num_steps"},
        {"negative steps", "num_steps=-1", "", "", "num_steps"},
        {"demand without data", "", "demand.csv", "year,1,2\n", "demand.csv"},
        {"region missing from demand header", "", "demand.csv", "year,1,3\n2020,1,1\n", "2"},
        {"flood scenario",
         "flood_maps_file=f.csv redistribution_matrix=m.csv population_demand=p.csv"
         " adaptive_capacity=dev huc=sub depth_damage_functions=d.csv"
         " response_func=1,2,3,4 response_stddev=0.1",
         "f.csv", "step,map\n1,dev\n", "Option <population_demand>: file <p.csv> not found"},
        {"missing predictor raster", "", "potential.csv",
         "ID,intercept,devpressure,roads\n1,0,0,0\n2,0,0,0\n", "roads"},
        {"series name exists", "output_series=old", "old_1.tif", "x", "old_1"},
    };
    for (const Case& c : cases) {
        // A new scenario for each case, so files prepared for one cannot influence the next. The
        // prepared file comes after it, to replace the scenario's version where both have the same
        // name.
        Scenario sc;
        if (!c.prepare_file.empty()) write_text(sc.mapset.path(c.prepare_file), c.prepare_text);
        std::string log;
        EXPECT_EQ(run_command(sc.command("random_seed=1 output=final " + c.extra), &log), 1) << c.what << "\n"
                                                                                             << log;
        EXPECT_NE(log.find("ERROR: "), std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.what << "\n" << log;
        // The name was free at the start, so a map found here would mean the run had begun writing
        // output before it noticed the error.
        EXPECT_FALSE(file_exists(sc.mapset.path("final.tif"))) << c.what;
        EXPECT_TRUE(fs::is_empty(sc.tmp)) << c.what << ": temporary files left behind";
    }
}

// A name that cannot be found is refused before the first raster is read,
// naming its option and the name; nothing is written.
TEST(Cli, MissingInputsAreNamedBeforeAnyRasterIsRead) {
    struct Case {
        const char* what;
        // The first string must occur literally in the scenario's options.
        std::string replace, with;  // an option of the scenario and its new answer
        const char* expected;
    };
    // Most entries are misspelt names. The second predictor case keeps a valid slope in front of
    // the wrong name, so checking only the first entry of the list would not pass.
    const std::vector<Case> cases = {
        {"demand file", "demand=demand.csv", "demand=demnad.csv",
         "Option <demand>: file <demnad.csv> not found"},
        {"potential file", "devpot_params=potential.csv", "devpot_params=potentail.csv",
         "Option <devpot_params>: file <potentail.csv> not found"},
        {"patch file", "patch_sizes=patches.txt", "patch_sizes=patch.txt",
         "Option <patch_sizes>: file <patch.txt> not found"},
        {"file is a directory", "demand=demand.csv", "demand=tmp", "Option <demand>: <tmp> is a directory"},
        {"predictor map", "predictors=slope", "predictors=slpoe",
         "Option <predictors>: raster map <slpoe> not found"},
        {"second predictor map", "predictors=slope", "predictors=slope,elevaton",
         "Option <predictors>: raster map <elevaton> not found"},
        {"pressure map", "development_pressure=pressure", "development_pressure=presure",
         "Option <development_pressure>: raster map <presure> not found"},
        {"subregions map", "subregions=sub", "subregions=subs",
         "Option <subregions>: raster map <subs> not found"},
    };
    for (const Case& c : cases) {
        Scenario sc;
        std::string options = Scenario::options();
        const size_t at = options.find(c.replace);
        // Guards the replacement below, which would throw on npos. If the scenario's options
        // change their wording, the test stops here and names the case that no longer fits.
        ASSERT_NE(at, std::string::npos) << c.what;
        // The two texts may differ in length: the 16 characters of "predictors=slope" give way to
        // the 25 of "predictors=slope,elevaton", and the options after them are kept.
        options.replace(at, c.replace.size(), c.with);
        std::string log;
        EXPECT_EQ(run_command(sc.env() + ORVANE_BINARY + " " + options +
                                  " random_seed=1 output=final output_series=s summary=summary.csv --verbose",
                              &log),
                  1)
            << c.what << "\n"
            << log;
        EXPECT_NE(log.find("ERROR: " + std::string(c.expected)), std::string::npos) << c.what << "\n" << log;
        // The run asks for --verbose, so the absence of this message is taken as the sign that the
        // check came before the reading.
        EXPECT_EQ(log.find("Reading input rasters"), std::string::npos) << c.what << "\n" << log;
        // The command requested a final map, a series and a summary, so each of these three files
        // is one the run could have written.
        EXPECT_FALSE(file_exists(sc.mapset.path("final.tif"))) << c.what;
        EXPECT_FALSE(file_exists(sc.mapset.path("s_1.tif"))) << c.what;
        EXPECT_FALSE(file_exists(sc.mapset.path("summary.csv"))) << c.what;
        EXPECT_TRUE(fs::is_empty(sc.tmp)) << c.what << ": temporary files left behind";
    }
}

// A predictor map that the potential file has no column for is named with
// the file in a warning, and changes nothing: the map is the one without it.
TEST(Cli, APredictorThePotentialFileDoesNotUseIsToldAndTakesNoPart) {
    Scenario sc;
    std::string log;
    ASSERT_EQ(run_command(sc.command("random_seed=4 output=plain"), &log), 0) << log;
    // The baseline run must be free of warnings, so that the one expected below can be put down to
    // the added map.
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    std::string options = Scenario::options();
    // 16 is the length of "predictors=slope". The added map, pressure, exists in the mapset as the
    // development pressure input, so it is found and merely lacks a column. The reverse, a column
    // without a raster such as roads above, is an error.
    options.replace(options.find("predictors=slope"), 16, "predictors=slope,pressure");
    ASSERT_EQ(run_command(sc.env() + ORVANE_BINARY + " " + options + " random_seed=4 output=extra", &log), 0)
        << log;
    EXPECT_NE(log.find("WARNING: Option <predictors>: raster map <pressure> is not a column of development "
                       "potential file <potential.csv> (its predictors: slope)"),
              std::string::npos)
        << log;
    // Both runs use seed 4, so equality cell by cell also means that the extra map does not shift
    // the random draws.
    EXPECT_EQ(read_int_tif(sc.mapset.path("plain.tif")), read_int_tif(sc.mapset.path("extra.tif")));
    // A map listed twice is used, through one of its places.
    options = Scenario::options();
    // Starts again from the unedited options, as the previous string already had pressure in its
    // list.
    options.replace(options.find("predictors=slope"), 16, "predictors=slope,slope");
    ASSERT_EQ(run_command(sc.env() + ORVANE_BINARY + " " + options + " random_seed=4 output=twice", &log), 0)
        << log;
    // Works because run_command replaces the contents of log on each call; the warning of the
    // previous run would otherwise still be found.
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

// The summary of a run, checked against the maps it wrote: the cells of
// value n in each subregion are the cells converted in step n; the demand
// is the file's; what is not met accumulates.
TEST(Cli, SummaryAccountsForEveryStepAndSubregion) {
    Scenario sc;
    // Patches of up to four cells spill over and overshoot; subregion 2 asks
    // in the last step for more than it has.
    write_text(sc.mapset.path("patches.txt"), "1\n4\n");
    // Subregion 2 has 20 x 10 = 200 cells, and its demand adds up to 3 + 3 + 300 = 306, so at
    // least 106 must remain unmet whatever the seed does.
    write_text(sc.mapset.path("demand.csv"), "year,1,2\n2020,5,3\n2021,5,3\n2022,4,300\n");
    // The same figures as in the file above, indexed by step and then subregion, both from 0. The
    // two must be changed together.
    const int demand[3][2] = {{5, 3}, {5, 3}, {4, 300}};
    std::string log;
    ASSERT_EQ(run_command(sc.command("random_seed=5 output=final summary=summary.csv"), &log), 0) << log;
    // Normal mode keeps one progress line over the three steps.
    EXPECT_NE(log.find("Simulating 3 steps:\n0..33..66.."), std::string::npos) << log;
    // The percentages are those of finished steps, rounded down: 1 of 3 gives 33 and 2 of 3 gives
    // 66. The closing 100 is expected on a line of its own.
    EXPECT_NE(log.find("\n100\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Summary <summary.csv> written"), std::string::npos) << log;

    const auto final_map = read_int_tif(sc.mapset.path("final.tif"));
    // Indexed like demand: a cell of value 2 in column 13 adds to converted[1][1], which is step 2
    // in subregion 2.
    int converted[3][2] = {};
    for (int i = 0; i < 400; ++i)
        if (final_map[i] >= 1 && final_map[i] <= 3) converted[final_map[i] - 1][(i % 20) < 10 ? 0 : 1]++;
    // The expected file is built as exact text, with steps in the outer loop and subregions in the
    // inner one, so row order and line ends are checked along with the numbers.
    std::string expected = "step,year,subregion,converted,unmet,demand\n";
    int cumulative_demand[2] = {}, cumulative_converted[2] = {};
    bool overshoot = false, unmet_seen = false;
    for (int step = 0; step < 3; ++step)
        for (int r = 0; r < 2; ++r) {
            cumulative_demand[r] += demand[step][r];
            cumulative_converted[r] += converted[step][r];
            // Computed from running totals, so a surplus in one step pays for later ones. With
            // demand 5 and 5 and conversions 7 and 3, the totals are 5 against 7, then 10 against
            // 10, and unmet is 0 both times. A surplus is shown as 0, not as a negative number.
            const int unmet = std::max(0, cumulative_demand[r] - cumulative_converted[r]);
            // Compared within the single step, unlike unmet, because patches overshoot the demand
            // of the step in which they grow.
            overshoot = overshoot || converted[step][r] > demand[step][r];
            unmet_seen = unmet_seen || unmet > 0;
            expected += std::to_string(step + 1) + "," + std::to_string(2020 + step) + "," +
                        std::to_string(r + 1) + "," + std::to_string(converted[step][r]) + "," +
                        std::to_string(unmet) + "," + std::to_string(demand[step][r]) + "\n";
        }
    EXPECT_EQ(read_text(sc.mapset.path("summary.csv")), expected);
    // The case is one where the columns differ: more than asked somewhere,
    // demand left over somewhere.
    EXPECT_TRUE(overshoot) << expected;
    EXPECT_TRUE(unmet_seen) << expected;

    // An existing summary is refused before anything runs, and kept.
    ASSERT_EQ(run_command(sc.command("random_seed=6 output=second summary=summary.csv"), &log), 1) << log;
    EXPECT_NE(log.find("ERROR: Option <summary>: file <summary.csv> exists. Use --overwrite to replace it."),
              std::string::npos)
        << log;
    // The name second was free, so the existing summary alone stops this run, and it must do so
    // before the map is written.
    EXPECT_FALSE(file_exists(sc.mapset.path("second.tif")));
    EXPECT_EQ(read_text(sc.mapset.path("summary.csv")), expected);
    // Quiet runs print no progress; --overwrite replaces the file.
    ASSERT_EQ(
        run_command(sc.command("random_seed=5 output=third summary=summary.csv --overwrite --quiet"), &log),
        0)
        << log;
    EXPECT_EQ(log.find("Simulating"), std::string::npos) << log;
    EXPECT_EQ(log.find("0.."), std::string::npos) << log;
    // Seed 5 repeats the first run under another map name, so the replaced file must match the
    // same text. This also shows that --quiet does not affect the results.
    EXPECT_EQ(read_text(sc.mapset.path("summary.csv")), expected);
    EXPECT_TRUE(fs::is_empty(sc.tmp)) << "temporary files left behind";
}

}  // namespace

namespace {

// The region commands of the README, then a run on the coarser grid.
TEST(Cli, RunsOnTheRegionSetByOrvaneRegion) {
    Scenario sc;
    // The region tool is run from inside the mapset directory, with the search path pointing there
    // too. The trailing space lets the binary's path follow directly.
    const std::string env = "cd " + sc.mapset.dir + " && VESKAR_MAPSETS=" + sc.mapset.dir + " ";
    std::string log;
    ASSERT_EQ(run_command(env + ORVANE_REGION_BINARY + " raster=dev", &log), 0) << log;
    // Each command is a separate process, so the region has to be stored between them. At this
    // resolution the 20 by 20 grid becomes 10 by 10.
    ASSERT_EQ(run_command(env + ORVANE_REGION_BINARY + " raster=dev res=60", &log), 0) << log;
    // Without arguments the tool prints the current region, and the two checks below look at that
    // output.
    ASSERT_EQ(run_command(env + ORVANE_REGION_BINARY, &log), 0) << log;
    EXPECT_NE(log.find("rows"), std::string::npos) << log;
    EXPECT_NE(log.find("10"), std::string::npos) << log;
    // A single data row makes a run of one step, so converted cells can only have the value 1.
    write_text(sc.mapset.path("demand.csv"), "year,1,2\n2020,2,2\n");
    ASSERT_EQ(run_command(sc.command("random_seed=3 output=coarse"), &log), 0) << log;
    int rows = 0, cols = 0;
    const auto coarse = read_int_tif(sc.mapset.path("coarse.tif"), &rows, &cols);
    EXPECT_EQ(rows, 10);
    EXPECT_EQ(cols, 10);
    int developed_now = 0;
    for (int32_t v : coarse) developed_now += v == 1;
    // Two cells for each of the two subregions. The patches are still of one cell, so the demand
    // is met without overshoot on the coarse grid as well.
    EXPECT_EQ(developed_now, 4);
}

}  // namespace
