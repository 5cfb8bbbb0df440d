// orvane-ensemble end to end through GNU parallel, its refusals, and the
// aggregation of hand-made replicate maps.
#include <gtest/gtest.h>

#include <gdal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "host/files.h"
#include "host/messages.h"
#include "host/process.h"
#include "host/raster.h"
#include "host/threads.h"
#include "tests/ensemble_fixture.h"
#include "tests/hostile_fixture.h"
#include "tools/ensemble.h"

namespace fs = std::filesystem;
using namespace ensemble_test;

namespace {

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
    return names;
}

// Files of a runs directory other than the replicates' maps and logs, the
// manifest, the job script and the region.
std::set<std::string> leftovers(const std::string& runs_dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(runs_dir)) {
        const std::string name = e.path().filename().string(), ext = e.path().extension().string();
        const bool map_side_file =
            name.size() > 12 && name.compare(name.size() - 12, 12, ".tif.aux.xml") == 0;
        if (ext == ".tif" || map_side_file || ext == ".clr" || ext == ".qml" || ext == ".log" ||
            ext == ".sh" || name == "ensemble.txt" || name == "REGION")
            continue;
        names.insert(name);
    }
    return names;
}

bool have_parallel() { return !host_find_program("parallel").empty(); }

}  // namespace

TEST(EnsembleLocal, ThreeReplicatesThroughParallelAggregateAndResume) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    std::string out;
    ASSERT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens jobs=2"), &out), 0) << out;
    EXPECT_NE(out.find("Replicates: 3 done, 0 failed, 0 running, 0 waiting"), std::string::npos) << out;

    // Replicate i is orvane with random_seed = 7 + i, its log beside it.
    ASSERT_EQ(run_command(s.orvane("random_seed=8 output=direct"), &out), 0) << out;
    EXPECT_EQ(raster_checksum(s.mapset.path("ens_runs/ens_1.tif")),
              raster_checksum(s.mapset.path("direct.tif")));
    EXPECT_NE(read_text(s.mapset.path("ens_runs/ens_2.log")).find("random seed from random_seed option: 9"),
              std::string::npos);
    const auto maps = replicate_maps(s, "ens", 3);
    EXPECT_NE(maps[0], maps[1]);
    expect_aggregate(s, "ens", maps);
    // What only the run needed is gone: the engine's list and output, the
    // exit status of the complete replicates.
    EXPECT_EQ(leftovers(s.mapset.path("ens_runs")), std::set<std::string>{});

    // A scenario's own thread count is kept, not given twice.
    ASSERT_EQ(
        run_command(s.ensemble("runs=1 seed=8 output=threads", Scenario::options() + " nprocs=1"), &out), 0)
        << out;
    EXPECT_EQ(raster_checksum(s.mapset.path("threads_runs/threads_0.tif")),
              raster_checksum(s.mapset.path("direct.tif")));
    // The most likely map of one replicate is that replicate's map.
    EXPECT_EQ(read_int_tif(s.mapset.path("threads_likely.tif")), read_int_tif(s.mapset.path("direct.tif")));

    // A lost replicate is run again alone; the others are kept as they are.
    const auto kept = fs::last_write_time(s.mapset.path("ens_runs/ens_0.tif"));
    fs::remove(s.mapset.path("ens_runs/ens_1.tif"));
    ASSERT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens jobs=2 --overwrite"), &out), 0) << out;
    EXPECT_NE(out.find("2 of 3 replicates are complete already"), std::string::npos) << out;
    EXPECT_EQ(fs::last_write_time(s.mapset.path("ens_runs/ens_0.tif")), kept);
    EXPECT_EQ(raster_checksum(s.mapset.path("ens_runs/ens_1.tif")),
              raster_checksum(s.mapset.path("direct.tif")));
    expect_aggregate(s, "ens", maps);

    // A replicate cut short still opens and carries its stamp: it is run
    // again all the same, never aggregated.
    const std::string cut = s.mapset.path("ens_runs/ens_2.tif");
    const uint64_t whole = raster_checksum(cut);
    fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
    ASSERT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens jobs=2 --overwrite"), &out), 0) << out;
    EXPECT_NE(out.find("2 of 3 replicates are complete already"), std::string::npos) << out;
    EXPECT_EQ(raster_checksum(cut), whole);
    expect_aggregate(s, "ens", maps);

    // Another scenario under the same name is not mixed with these replicates.
    EXPECT_EQ(run_command(s.ensemble("runs=3 seed=8 output=ens stage=run"), &out), 1);
    EXPECT_NE(out.find("holds replicates of another ensemble"), std::string::npos) << out;
}

TEST(EnsembleLocal, ScenarioRefusedOnceBeforeOtherReplicatesStart) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    std::string out;
    EXPECT_EQ(run_command(s.ensemble("runs=4 seed=7 output=ens", Scenario::options() + " gamma=abc"), &out),
              1);
    EXPECT_NE(out.find("Replicate 0 (seed 7) failed, so no other replicate was started"), std::string::npos)
        << out;
    EXPECT_NE(out.find("<gamma>"), std::string::npos) << out;
    EXPECT_TRUE(file_exists(s.mapset.path("ens_runs/ens_0.log")));
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(file_exists(s.mapset.path("ens_runs/ens_" + std::to_string(i) + ".log")));
    EXPECT_FALSE(file_exists(s.mapset.path("ens_prob.tif")));
}

TEST(EnsembleLocal, FailedReplicatesAreReportedAndNeverSilentlyLeftOut) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    std::string out;
    ASSERT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens stage=run"), &out), 0) << out;
    EXPECT_FALSE(file_exists(s.mapset.path("ens_prob.tif")));
    // Replicate 2 fails when it runs again: its map is gone and it cannot be written.
    fs::remove(s.mapset.path("ens_runs/ens_2.tif"));
    fs::create_directory(s.mapset.path("ens_runs/ens_2.tif"));
    EXPECT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens"), &out), 1);
    EXPECT_NE(out.find("Replicate 2 (seed 9) failed"), std::string::npos) << out;
    EXPECT_NE(out.find(s.mapset.path("ens_runs/ens_2.log")), std::string::npos) << out;
    EXPECT_FALSE(file_exists(s.mapset.path("ens_prob.tif")));
    // The failed replicate's exit status stays to explain it, and GNU
    // parallel's output when it said anything.
    std::set<std::string> kept{"ens_2.exit"};
    if (file_exists(s.mapset.path("ens_runs/parallel.out"))) {
        EXPECT_NE(read_text(s.mapset.path("ens_runs/parallel.out")), "");
        kept.insert("parallel.out");
    }
    EXPECT_EQ(leftovers(s.mapset.path("ens_runs")), kept);

    EXPECT_EQ(run_command(s.ensemble("output=ens stage=aggregate", ""), &out), 1);
    EXPECT_NE(out.find("1 of 3 replicates are missing or incomplete"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(s.mapset.path("ens_prob.tif")));

    ASSERT_EQ(run_command(s.ensemble("output=ens stage=aggregate -p", ""), &out), 0) << out;
    EXPECT_NE(out.find("Aggregating 2 of 3 replicates"), std::string::npos) << out;
    expect_aggregate(s, "ens", replicate_maps(s, "ens", 2));
}

// stage=aggregate reads each replicate once: a map whose blocks do not read
// behind an intact stamp (a tile zeroed) ends the aggregation with the
// same account of incomplete replicates, nothing written, and -p leaves it
// out.
TEST(EnsembleLocal, ReplicateCutShortIsFoundByTheAggregationsOwnRead) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    std::string out;
    ASSERT_EQ(run_command(s.ensemble("runs=3 seed=7 output=ens stage=run"), &out), 0) << out;
    const auto maps = replicate_maps(s, "ens", 3);
    const std::string broken = s.mapset.path("ens_runs/ens_1.tif");
    {
        // The first tile's stored bytes zeroed: no longer a DEFLATE stream.
        GDALDatasetH ds = GDALOpen(broken.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        const char* offset = GDALGetMetadataItem(band, "BLOCK_OFFSET_0_0", "TIFF");
        const char* size = GDALGetMetadataItem(band, "BLOCK_SIZE_0_0", "TIFF");
        ASSERT_TRUE(offset && size);
        const std::streamoff at = std::stoll(offset);
        const std::string zeros(std::stoul(size), '\0');
        GDALClose(ds);
        std::fstream file(broken, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(at);
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    ASSERT_TRUE(replicate_map_stamped(broken));
    ASSERT_FALSE(replicate_map_complete(broken));

    const std::set<std::string> before = files_in(s.mapset.dir);
    EXPECT_EQ(run_command(s.ensemble("output=ens stage=aggregate", ""), &out), 1);
    EXPECT_NE(out.find("1 of 3 replicates are missing or incomplete (first: replicate 1, log " +
                       s.mapset.path("ens_runs/ens_1.log")),
              std::string::npos)
        << out;
    EXPECT_EQ(files_in(s.mapset.dir), before);

    ASSERT_EQ(run_command(s.ensemble("output=ens stage=aggregate -p", ""), &out), 0) << out;
    EXPECT_NE(out.find("Aggregating 2 of 3 replicates"), std::string::npos) << out;
    expect_aggregate(s, "ens", {maps[0], maps[2]});
}

// Each refusal names its cause and leaves the mapset as it was.
TEST(EnsembleRefusals, BadInputEndsWithAMessageAndNothingWritten) {
    Scenario s;
    const std::string opts = Scenario::options();
    struct Case {
        std::string args, scenario, message;
    } cases[] = {
        {"runs=0 seed=1 output=e", opts, "Option <runs>: value <0> is out of range"},
        {"runs=2 seed=1 output=e engine=cloud", opts, "Option <engine>: value <cloud> is not allowed"},
        {"runs=2 seed=1 output=e", opts + " random_seed=3", "Scenario option <random_seed=3>"},
        {"runs=2 seed=1 output=e", opts + " output_series=s", "Scenario option <output_series=s>"},
        {"runs=2 seed=1 output=e", opts + " summary=s.csv",
         "Scenario option <summary=s.csv>: replicates write"},
        {"runs=2 seed=1 output=e", opts + " -s", "Scenario option <-s>"},
        {"runs=2 seed=1 output=e", opts + " --help",
         "Scenario option <--help>: orvane would print and not run"},
        {"runs=2 seed=1 output=e", opts + " --manual", "Scenario option <--manual>"},
        {"runs=2 seed=1 output=e engine=slurm -d partition=a/b", opts, "Option <partition>: <a/b> is not"},
        {"runs=2 seed=1 output=e engine=slurm -d time=1h", opts, "Option <time>: <1h> is not"},
        {"runs=2 seed=1 output=e engine=slurm -d mem=4GB", opts, "Option <mem>: <4GB> is not"},
        {"runs=2 seed=1 output=.e", opts, "Option <output>: <.e> is an illegal raster map name"},
        {"runs=3 seed=2147483646 output=e", opts, "Option <seed>: seeds 2147483646 to 2147483648"},
        {"runs=2 seed=1 output=e", "", "No scenario"},
        {"runs=2 seed=1 output=e scenario=missing.txt", "", "missing.txt"},
        {"runs=2 output=e", opts, "Options <runs> and <seed> are required"},
        {"output=e stage=aggregate", "", "No ensemble <e> to aggregate"},
        {"runs=2 seed=1 output=dir/e", opts, "Option <output>: <dir/e> is a map name"},
        {"runs=2 seed=1 output=e -n", opts, "Flag -n (return without waiting) applies to engine=slurm"},
    };
    const auto before = files_in(s.mapset.dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " -- " + c.scenario);
        std::string out;
        EXPECT_EQ(run_command(s.ensemble(c.args, c.scenario), &out), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(files_in(s.mapset.dir), before);
    }
    // engine=slurm without sbatch on PATH (orvane is found beside the program).
    std::string out;
    EXPECT_EQ(run_command(s.env() + "PATH=/nonexistent " + ORVANE_ENSEMBLE_BINARY +
                              " runs=2 seed=1 output=e engine=slurm -- " + opts,
                          &out),
              1);
    EXPECT_NE(out.find("engine=slurm needs sbatch"), std::string::npos) << out;
    EXPECT_EQ(files_in(s.mapset.dir), before);
}

TEST(EnsembleRefusals, ReplicateMapsOfDifferentGridsAreRefused) {
    Scenario s;
    fs::create_directory(s.mapset.path("e_runs"));
    write_text(s.mapset.path("e_runs/ensemble.txt"),
               "runs 2\nseed 1\noption demand=demand.csv\noption subregions=sub\n");
    std::vector<int32_t> values(kSize * kSize, -1);
    write_int_tif(s.mapset.path("e_runs/e_0.tif"), s.grid, values);
    Grid other = s.grid;
    other.res = 60;
    write_int_tif(s.mapset.path("e_runs/e_1.tif"), other, values);
    for (const char* m : {"e_runs/e_0.tif", "e_runs/e_1.tif"}) {
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(s.mapset.path(m).c_str(), GA_Update);
        GDALSetMetadataItem(ds, "TIMESTAMP", "2020", nullptr);
        GDALClose(ds);
    }
    const auto before = files_in(s.mapset.dir);
    std::string out;
    EXPECT_EQ(run_command(s.ensemble("output=e stage=aggregate", ""), &out), 1);
    EXPECT_NE(out.find("are on different grids"), std::string::npos) << out;
    EXPECT_EQ(files_in(s.mapset.dir), before);
}

TEST(EnsembleDryRun, PrintsTheJobArrayScriptAndWritesNothing) {
    Scenario s;
    const auto before = files_in(s.mapset.dir);
    std::string out;
    ASSERT_EQ(
        run_command(s.ensemble("runs=20 seed=5 output=e engine=slurm jobs=4 partition=short time=1:00:00 "
                               "mem=2G cpus=2 -d"),
                    &out),
        0)
        << out;
    for (const char* line :
         {"#SBATCH --array=0-19%4\n", "#SBATCH --partition=short\n", "#SBATCH --time=1:00:00\n",
          "#SBATCH --mem=2G\n", "#SBATCH --cpus-per-task=2\n", "SLURM_ARRAY_TASK_ID",
          "\"random_seed=$((5 + i))\"", "'developed=dev'", "printf '%02d'", "'nprocs=2'"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(files_in(s.mapset.dir), before);
}

// Hand-made replicates: the counts, probabilities and mean steps are literal,
// and a band of one row gives what one band of the whole grid gives.
TEST(EnsembleAggregate, LiteralCountsWhateverTheBandHeight) {
    for (int64_t band_bytes : {int64_t(1), int64_t(64) << 20}) {
        TempMapset mapset;
        Grid g;
        g.rows = 2;
        g.cols = 3;
        // Values: null excluded, -1 undeveloped, 0 developed before, s developed in step s.
        write_int_tif(mapset.path("r0.tif"), g, {NUL, -1, 0, 1, 2, -1});
        write_int_tif(mapset.path("r1.tif"), g, {NUL, 2, 0, 1, -1, -1});
        write_int_tif(mapset.path("r2.tif"), g, {NUL, 1, 0, 2, 2, -1});
        write_int_tif(mapset.path("sub.tif"), g, {1, 1, 1, 2, 2, 2});
        AggregateInputs in;
        in.name = "agg";
        in.replicates = {mapset.path("r0.tif"), mapset.path("r1.tif"), mapset.path("r2.tif")};
        in.num_steps = 2;
        in.years = {2030, 2040};
        in.subregions = "sub";
        in.region_ids = {2, 1};
        in.demand = {{1, 2}, {1, 1}};  // subregion 2, then 1
        in.summary_path = mapset.path("agg_summary.csv");
        in.band_bytes = band_bytes;
        host_set_verbosity(host::Verbosity::Quiet);
        aggregate_ensemble(in);
        const float n = std::nanf(""), third = float(1.0 / 3.0), two_thirds = float(2.0 / 3.0);
        expect_same_floats(read_float_tif(mapset.path("agg_prob_1.tif")), {n, third, 1, two_thirds, 0, 0});
        expect_same_floats(read_float_tif(mapset.path("agg_prob_2.tif")),
                           {n, two_thirds, 1, 1, two_thirds, 0});
        expect_same_floats(read_float_tif(mapset.path("agg_mean_step.tif")),
                           {n, 1.5f, 0, float(4.0 / 3.0), 2, n});
        // Subregion 1: converted in step 1 per replicate 0,0,1; step 2: 0,1,0.
        // Subregion 2: step 1: 1,1,0; step 2: 1,0,2 against demand 1 then 2.
        EXPECT_EQ(read_text(mapset.path("agg_summary.csv")),
                  "step,year,subregion,converted_mean,converted_sd,converted_min,converted_max,"
                  "unmet_mean,unmet_sd,unmet_min,unmet_max,demand\n"
                  "1,2030,1,0.333333,0.57735,0,1,0.666667,0.57735,0,1,1\n"
                  "1,2030,2,0.666667,0.57735,0,1,0.333333,0.57735,0,1,1\n"
                  "2,2040,1,0.333333,0.57735,0,1,1.33333,0.57735,1,2,1\n"
                  "2,2040,2,1,1,0,2,1.33333,0.57735,1,2,2\n");
        // Subregion 1: means 1/3 then 2/3 converted by the steps round to 0
        // and 1, so step 2 takes cell 1. Subregion 2: 2/3 and 5/3 round to
        // 1 and 2: cell 3 (two replicates by step 1), then cell 4.
        EXPECT_EQ(read_int_tif(mapset.path("agg_likely.tif")), (std::vector<int32_t>{NUL, 2, 0, 1, 2, -1}));
        raster_reset_window();
    }
}

// A replicate's state from its files: a complete map is done without an
// exit status (tidied away once the run ends); an exit status other than 0
// is a failure whatever else is there.
TEST(EnsemblePlan, ReplicateStateFromItsFiles) {
    TempMapset mapset;
    EnsemblePlan plan;
    plan.name = "e";
    plan.runs = 6;
    plan.runs_dir = mapset.dir;
    Grid g;
    g.rows = 2;
    g.cols = 2;
    auto complete_map = [&](int i) {
        const std::string path = replicate_map_path(plan, i);
        write_int_tif(path, g, {0, 1, -1, NUL});
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
        GDALSetMetadataItem(ds, "TIMESTAMP", "2020", nullptr);
        GDALClose(ds);
    };
    auto write = [&](const std::string& path, const std::string& text) { write_text(path, text); };
    complete_map(0);  // done and tidied: map and log only
    write(replicate_log_path(plan, 0), "");
    write(replicate_log_path(plan, 1), "ERROR: no\n");  // failed
    write(replicate_exit_path(plan, 1), "1\n");
    complete_map(2);  // an old map, but this run failed
    write(replicate_exit_path(plan, 2), "2\n");
    write(replicate_log_path(plan, 3), "");  // running
    write(replicate_log_path(plan, 4), "");  // ended well but wrote no map
    write(replicate_exit_path(plan, 4), "0\n");
    const struct {
        ReplicateState checked, cheap;
    } expected[] = {
        {ReplicateState::done, ReplicateState::running},  {ReplicateState::failed, ReplicateState::failed},
        {ReplicateState::failed, ReplicateState::failed}, {ReplicateState::running, ReplicateState::running},
        {ReplicateState::failed, ReplicateState::done},   {ReplicateState::waiting, ReplicateState::waiting},
    };
    for (int i = 0; i < plan.runs; ++i) {
        SCOPED_TRACE("replicate " + std::to_string(i));
        EXPECT_EQ(replicate_state(plan, i, true), expected[i].checked);
        EXPECT_EQ(replicate_state(plan, i, false), expected[i].cheap);
    }
}

// Tidying keeps what resuming and the account of a failure need.
TEST(EnsemblePlan, TidyingRemovesOnlyWhatCompleteReplicatesAndEndedEnginesLeft) {
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "engines ended" : "an array may still run");
        TempMapset mapset;
        EnsemblePlan plan;
        plan.name = "e";
        plan.runs = 3;
        plan.runs_dir = mapset.dir;
        for (const char* name :
             {"e_0.exit", "e_1.exit", "e_2.exit", "e_0.log", "pending.txt", "ensemble.txt"})
            write_text(mapset.path(name), "0\n");
        write_text(mapset.path("slurm-12_0.out"), "");
        write_text(mapset.path("slurm-12_1.out"), "slurmstepd: error: time limit\n");
        write_text(mapset.path("slurm-13_2.out"), "");
        write_text(mapset.path("slurm-x_1.out"), "");
        write_text(mapset.path("parallel.out"), "parallel: Error\n");
        tidy_runs_dir(plan, {0, 2}, ended);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(mapset.dir)) left.insert(e.path().filename().string());
        std::set<std::string> expected{"e_1.exit",       "e_0.log",       "ensemble.txt",
                                       "slurm-12_1.out", "slurm-x_1.out", "parallel.out"};
        if (!ended) expected.insert("pending.txt");
        EXPECT_EQ(left, expected);

        // Every replicate complete: the engine's output goes whatever it says.
        tidy_runs_dir(plan, {0, 1, 2}, ended);
        left.clear();
        for (const auto& e : fs::directory_iterator(mapset.dir)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"e_0.log", "ensemble.txt", "slurm-x_1.out"}));
    }
}

TEST(EnsemblePlan, NamesRangesAndManifest) {
    EXPECT_EQ(replicate_name("e", 3, 10), "e_3");
    EXPECT_EQ(replicate_name("e", 3, 11), "e_03");
    EXPECT_EQ(replicate_name("e", 0, 1), "e_0");
    EXPECT_EQ(array_ranges({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
    EXPECT_EQ(array_ranges({4}), "4");
    EnsemblePlan plan;
    plan.runs = 12;
    plan.seed = -3;
    plan.scenario = {"developed=a b", "demand=d.csv"};
    EnsemblePlan back;
    ASSERT_TRUE(parse_manifest(manifest_text(plan), back));
    EXPECT_EQ(back.runs, 12);
    EXPECT_EQ(back.seed, -3);
    EXPECT_EQ(back.scenario, plan.scenario);
    EXPECT_FALSE(parse_manifest("runs 0\nseed 1\n", back));
}

// ---- What orvane describes ---------------------------------------------------------

namespace {

// orvane's --describe cut to what matters here, with one more per-step
// output than orvane has, and text that holds braces, brackets and quotes.
const char* const kDescription = R"({
  "program": "orvane",
  "description": "a \"quoted\" {brace} [bracket], \\ and \u00e9\n",
  "keywords": ["raster", "land use"],
  "options": [
    {"key": "developed", "type": "map input", "value": "name", "required": true, "repeated": false, "values": 1, "default": null, "section": "Basic input", "label": "", "description": "Developed map"},
    {"key": "output", "type": "map output", "value": "name", "required": true, "default": null},
    {"key": "output_series", "type": "map output", "series": true, "default": null},
    {"key": "output_flood_depth", "type": "map output", "series": true},
    {"key": "summary", "type": "file output"},
    {"key": "memory", "type": "number", "allowed": "0.1-", "minimum": 0.1, "maximum": 1e3},
    {"key": "nprocs", "type": "integer", "allowed": "1-", "minimum": 1}
  ],
  "flags": [{"key": "s", "section": "Random numbers", "label": "", "description": "Generate a seed"}],
  "rules": [],
  "standard_flags": [{"name": "--overwrite", "short": "--o", "description": "Allow output files to overwrite existing files"}]
}
)";

std::vector<DescribedOption> described(const std::string& text) {
    std::vector<DescribedOption> options;
    std::string error;
    EXPECT_TRUE(parse_described_options(text, options, error)) << error;
    return options;
}

}  // namespace

// The outputs are whatever orvane describes as map or file outputs: a new
// per-step output is refused with no list edited; the seed, the printing
// flags and --overwrite are the ensemble's own.
TEST(EnsembleScenario, OwnedOptionsAreTheOutputsOrvaneDescribes) {
    const std::vector<DescribedOption> orvane = described(kDescription);
    ASSERT_EQ(orvane.size(), 7u);
    EXPECT_EQ(orvane[3].key, "output_flood_depth");
    EXPECT_EQ(orvane[3].type, "map output");
    const std::string over = "every replicate would write this output over the others";
    const struct {
        std::string argument, refusal;  // empty: taken
    } cases[] = {
        {"output_series=s", over},
        {"output_flood_depth=d", over},
        {"summary=s.csv", over},
        {"output=o", "names every replicate's map"},
        {"random_seed=3", "gives every replicate its seed"},
        {"-s", "gives every replicate its seed"},
        {"--overwrite", "decides which replicate maps are replaced"},
        {"--o", "decides which replicate maps are replaced"},
        {"--describe", "orvane would print and not run"},
        {"developed=a\nb", "control character 0x0a"},
        {"developed=dev", ""},
        {"nprocs=2", ""},
        {"memory=2", ""},
        {"--verbose", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string why = scenario_refusal(c.argument, orvane);
        if (c.refusal.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    // Without orvane describing it, the option is orvane's to judge.
    EXPECT_EQ(scenario_refusal("output_flood_depth=d", {{"output_series", "map output"}}), "");
    EXPECT_EQ(scenario_refusal("random_seed=3", {}),
              "the ensemble gives every replicate its seed (seed= of "
              "orvane-ensemble)");
}

// The real orvane: every output it writes but the final map is refused,
// and it takes nprocs.
TEST(EnsembleScenario, TheRealOrvaneDescribesItsOutputsAndThreads) {
    std::string text;
    ASSERT_EQ(host_run_program({ORVANE_BINARY, "--describe"}, text), 0) << text;
    const std::vector<DescribedOption> orvane = described(text);
    for (const char* key :
         {"output_series", "output_adaptation", "redistribution_output", "flood_logfile", "summary"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(has_option(orvane, key));
        EXPECT_NE(scenario_refusal(std::string(key) + "=x", orvane).find("over the others"),
                  std::string::npos);
    }
    for (const char* key : {"developed", "demand", "memory", "format"})
        EXPECT_EQ(scenario_refusal(std::string(key) + "=x", orvane), "") << key;
    EXPECT_TRUE(has_option(orvane, "nprocs"));
}

// Whether orvane takes nprocs is read from its options, not from its text.
TEST(EnsembleScenario, NprocsFromTheDescribedOptions) {
    EXPECT_TRUE(has_option(described(kDescription), "nprocs"));
    const std::string without = R"({"description": "no \"key\": \"nprocs\" option here",
        "options": [{"key": "memory", "type": "number"}, {"key": "nprocs_note", "type": "text"}]})";
    const std::vector<DescribedOption> orvane = described(without);
    ASSERT_EQ(orvane.size(), 2u);
    EXPECT_FALSE(has_option(orvane, "nprocs"));
    // Another spacing and field order, after a warning the program printed.
    const std::vector<DescribedOption> packed =
        described("WARNING: a locale is missing\n{\"options\":[{\"type\":\"integer\",\"key\":\"nprocs\"}]}");
    EXPECT_TRUE(has_option(packed, "nprocs"));
}

TEST(EnsembleScenario, TextThatIsNotADescriptionIsRefused) {
    const std::string deep =
        "{\"options\": [], \"x\": " + std::string(200, '[') + std::string(200, ']') + "}";
    for (const std::string& text :
         {std::string(), std::string("Unknown flag --describe"), std::string("{\"program\": \"orvane\"}"),
          std::string("{\"options\": [{\"key\": \"output\"}]}"),
          std::string("{\"options\": [{\"key\": \"o\", "), std::string("{\"options\": []"),
          std::string("{\"options\": [{\"key\": \"o\", \"type\": \"x\"} 1]}"),
          std::string("{\"options\": [], \"x\": \"\\q\"}"), std::string("{\"options\": [], \"x\": nul}"),
          deep}) {
        SCOPED_TRACE(text);
        std::vector<DescribedOption> options;
        std::string error;
        EXPECT_FALSE(parse_described_options(text, options, error));
        EXPECT_FALSE(error.empty());
    }
}

// ---- Hostile values ----------------------------------------------------------------

namespace {

using hostile_test::hostile_values;
using hostile_test::payload_files;
using hostile_test::run_in;
using hostile_test::StubPrograms;

bool has_control(const std::string& v) {
    for (unsigned char c : v)
        if (c < 0x20) return true;
    return false;
}

struct HostileRoot {
    std::string dir;
    HostileRoot() {
        char tmpl[] = "/tmp/orvane-hostile-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~HostileRoot() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// What replicate i of `runs` must be started with: the stand-in, the
// scenario as given, its seed and name, and nothing else.
std::vector<std::string> expected_argv(const StubPrograms& stub, const std::vector<std::string>& scenario,
                                       long seed, const std::string& name) {
    std::vector<std::string> argv{stub.dir + "/orvane"};
    argv.insert(argv.end(), scenario.begin(), scenario.end());
    argv.push_back("random_seed=" + std::to_string(seed));
    argv.push_back("output=" + name);
    argv.push_back("--overwrite");
    return argv;
}

// Runs a 2-replicate ensemble (seed 5) and checks that each value reached
// the stand-in byte for byte, or that the run was refused naming `names`.
struct HostileCase {
    std::string what, value;
    std::string cwd;           // working directory
    std::string mapsets;       // VESKAR_MAPSETS, empty: unset
    std::string output = "e";  // the ensemble's name
    std::vector<std::string> scenario{"developed=dev"};
};

HostileCase make_case(const std::string& what, const std::string& value, const std::string& cwd,
                      const std::string& mapsets = "") {
    HostileCase c;
    c.what = what;
    c.value = value;
    c.cwd = cwd;
    c.mapsets = mapsets;
    return c;
}

void check_case(const StubPrograms& stub, const HostileCase& c, const std::string& root,
                const std::string& refusal_names) {
    SCOPED_TRACE(c.what + " <" + c.value + ">");
    stub.clear_records();
    auto env = stub.env();
    if (!c.mapsets.empty()) env["VESKAR_MAPSETS"] = c.mapsets;
    std::vector<std::string> argv{stub.ensemble, "runs=2", "seed=5", "output=" + c.output,
                                  "stage=run",   "jobs=1", "--"};
    argv.insert(argv.end(), c.scenario.begin(), c.scenario.end());
    std::string out;
    const int status = run_in(c.cwd, env, argv, out);
    EXPECT_TRUE(payload_files(root).empty()) << out;
    if (status != 0) {
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(refusal_names), std::string::npos) << out;
        EXPECT_TRUE(stub.runs().empty());
        return;
    }
    const std::string mapset = c.mapsets.empty() ? fs::canonical(c.cwd).string() : c.mapsets;
    const auto runs = stub.runs();
    ASSERT_EQ(runs.size(), 2u) << out;
    std::set<std::vector<std::string>> seen, expected;
    for (const auto& r : runs) {
        seen.insert(r.argv);
        EXPECT_EQ(r.mapsets, mapset + "/" + c.output + "_runs:" + mapset);
        EXPECT_EQ(r.cwd, fs::canonical(c.cwd).string());
    }
    for (int i = 0; i < 2; ++i)
        expected.insert(expected_argv(stub, c.scenario, 5 + i, c.output + "_" + std::to_string(i)));
    EXPECT_EQ(seen, expected);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(
            file_exists(mapset + "/" + c.output + "_runs/" + c.output + "_" + std::to_string(i) + ".tif"));
}

}  // namespace

// Every value that reaches a job script, a command line or a replicate
// either arrives byte for byte or is refused, naming what holds it; no
// payload runs anywhere.
TEST(EnsembleHostile, ValuesReachReplicatesByteForByteOrAreRefused) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    HostileRoot root;
    StubPrograms stub(root.dir);
    int n = 0;
    for (const std::string& v : hostile_values()) {
        const std::string tag = std::to_string(n++);
        HostileCase scenario = make_case("scenario value", v, root.dir);
        scenario.scenario = {"developed=" + v, v.rfind("--", 0) == 0 ? "demand=" + v : v + "=1"};
        check_case(stub, scenario, root.dir, has_control(v) ? "Scenario option <" : "");

        HostileCase output = make_case("output name", v, root.dir);
        output.output = v;
        check_case(stub, output, root.dir, "Option <output>");

        if (v.find('/') != std::string::npos) continue;
        const std::string cwd = root.dir + "/w" + tag + v;
        fs::create_directory(cwd);
        check_case(stub, make_case("working directory", v, cwd), root.dir, "<never refused>");

        const std::string mapset = root.dir + "/m" + tag + v;
        fs::create_directory(mapset);
        HostileCase in_mapset = make_case("mapset", v, root.dir, mapset);
        check_case(stub, in_mapset, root.dir, "<never refused>");
    }
    // ':' cannot be carried by the search path: refused naming the mapset.
    const std::string colon = root.dir + "/a:b";
    fs::create_directory(colon);
    check_case(stub, make_case("working directory", ":", colon), root.dir, "Mapset <" + colon + ">");
}

// Slurm's options go into #SBATCH lines: a value that is not of the
// characters sbatch takes for it is refused naming the option, and what is
// taken is written as given; the script always parses.
TEST(EnsembleHostile, SlurmOptionsAreRefusedOrWrittenAsGiven) {
    HostileRoot root;
    StubPrograms stub(root.dir);
    std::vector<std::string> values = hostile_values();
    for (const char* fine : {"short", "gpu-a,gpu-b", "1:00:00", "2-12", "4G", "4000", "UNLIMITED"})
        values.emplace_back(fine);
    for (const std::string& v : values)
        for (const char* key : {"partition", "time", "mem"}) {
            SCOPED_TRACE(std::string(key) + " <" + v + ">");
            std::string out;
            const int status = run_in(root.dir, stub.env(),
                                      {stub.ensemble, "runs=3", "seed=1", "output=e", "engine=slurm",
                                       "stage=run", std::string(key) + "=" + v, "-d", "--", "developed=dev"},
                                      out);
            EXPECT_TRUE(payload_files(root.dir).empty());
            if (status != 0) {
                EXPECT_NE(out.find(std::string("Option <") + key + ">"), std::string::npos) << out;
                continue;
            }
            EXPECT_FALSE(has_control(v));
            EXPECT_EQ(v.find_first_of(" ;&|$`'\"*\\"), std::string::npos) << "accepted: " << out;
            const std::string directive = std::string("#SBATCH --") + key + "=" + v + "\n";
            EXPECT_NE(out.find(directive), std::string::npos) << out;
            write_text(root.dir + "/script.sh", out);
            std::string parsed;
            EXPECT_EQ(run_in(root.dir, {}, {"/bin/sh", "-n", root.dir + "/script.sh"}, parsed), 0) << parsed;
        }
}

// An orvane that cannot state its options cannot be given a scenario:
// what it would write over the replicates' outputs is unknown.
TEST(EnsembleHostile, AnOrvaneThatDoesNotDescribeItselfIsRefused) {
    HostileRoot root;
    StubPrograms stub(root.dir);
    const struct {
        std::string stand_in, message;
    } cases[] = {
        {"echo 'Unknown flag --describe' >&2; exit 2",
         "--describe ended with status 2: Unknown flag --describe"},
        {"echo 'usage: orvane ...'", "--describe> did not state its options: no JSON object"},
        {"echo '{\"options\": [{\"key\": \"output\"}]}'", "did not state its options: an option without"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stand_in);
        write_text(stub.dir + "/orvane", "#!/bin/sh\n" + c.stand_in + "\n");
        std::string out;
        EXPECT_EQ(run_in(root.dir, stub.env(),
                         {stub.ensemble, "runs=2", "seed=5", "output=e", "--", "developed=dev"}, out),
                  1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(root.dir + "/e_runs"));
    }
}

// ---- Cancelling --------------------------------------------------------------------

namespace {

// SIGTERM once the first replicate has started; afterwards no process of
// the run is left and no replicate starts any more.
void expect_cancel_stops_everything(const std::string& root, const StubPrograms& stub,
                                    const std::vector<std::string>& argv, const std::string& cwd,
                                    std::map<std::string, std::string> env) {
    env["ORVANE_STUB_SLEEP"] = "60";
    const std::string log = root + "/cancel.log";
    const pid_t pid = hostile_test::start_in(cwd, env, argv, log);
    for (int i = 0; i < 600 && stub.runs().empty(); ++i) host_sleep_ms(100);
    ASSERT_FALSE(stub.runs().empty()) << read_text(log);
    kill(pid, SIGTERM);
    EXPECT_EQ(hostile_test::wait_status(pid), 128 + SIGTERM) << read_text(log);
    EXPECT_EQ(hostile_test::processes_with(stub.records), std::vector<std::string>{});
    const size_t started = stub.runs().size();
    host_sleep_ms(3000);
    EXPECT_EQ(stub.runs().size(), started);
    EXPECT_EQ(hostile_test::processes_with(stub.records), std::vector<std::string>{});
}

}  // namespace

TEST(EnsembleCancel, SigtermStopsParallelAndEveryReplicate) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    HostileRoot root;
    StubPrograms stub(root.dir);
    expect_cancel_stops_everything(
        root.dir, stub,
        {stub.ensemble, "runs=6", "seed=1", "output=e", "stage=run", "jobs=2", "--", "developed=dev"},
        root.dir, stub.env());
}

// orvane-calibrate stops its ensemble, which stops GNU parallel and the
// replicates.
TEST(EnsembleCancel, SigtermToACalibrationStopsItsEnsembleToo) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    HostileRoot root;
    StubPrograms stub(root.dir);
    fs::copy_file(std::string(ORVANE_TOOLS_DIR) + "/orvane-calibrate", stub.dir + "/orvane-calibrate");
    Scenario s;
    std::vector<int32_t> ref = read_int_tif(s.mapset.path("dev.tif"));
    for (size_t i = 0; i < ref.size(); ++i)
        if (ref[i] == 0 && i % 7 == 0) ref[i] = 1;
    write_int_tif(s.mapset.path("ref.tif"), s.grid, ref);
    auto env = stub.env();
    env["VESKAR_MAPSETS"] = s.mapset.dir;
    std::vector<std::string> argv{stub.dir + "/orvane-calibrate",
                                  "start=dev",
                                  "reference=ref",
                                  "seed=1",
                                  "runs=4",
                                  "jobs=2",
                                  "gamma=1,2",
                                  "output=best.txt",
                                  "--"};
    std::istringstream options(Scenario::options());
    for (std::string o; options >> o;) argv.push_back(o);
    expect_cancel_stops_everything(root.dir, stub, argv, s.mapset.dir, env);
}

// ---- Aggregation: what no run writes, and outputs that appear together -----------

namespace {

// Three replicates of 2 x 3 cells of a two-step scenario, aggregated as "agg".
struct SmallAggregation {
    TempMapset mapset;
    Grid grid;
    AggregateInputs in;
    SmallAggregation() {
        grid.rows = 2;
        grid.cols = 3;
        write_int_tif(mapset.path("sub.tif"), grid, {1, 1, 1, 2, 2, 2});
        in.name = "agg";
        in.num_steps = 2;
        in.years = {2030, 2040};
        in.subregions = "sub";
        in.region_ids = {1, 2};
        in.demand = {{1, 1}, {1, 1}};
        in.summary_path = mapset.path("agg_summary.csv");
        host_set_verbosity(host::Verbosity::Quiet);
    }
    ~SmallAggregation() {
        unsetenv("VESKAR_OVERWRITE");
        raster_reset_window();
    }
    void set_replicates(const std::vector<std::vector<int32_t>>& maps) {
        in.replicates.clear();
        for (size_t i = 0; i < maps.size(); ++i) {
            in.replicates.push_back(mapset.path("r" + std::to_string(i) + ".tif"));
            write_int_tif(in.replicates.back(), grid, maps[i]);
        }
    }
    // Every output of the aggregation, with its bytes.
    std::map<std::string, std::string> outputs() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(mapset.dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("agg", 0) == 0 || name.find(".unfinished-") != std::string::npos)
                files[name] = e.is_regular_file() ? read_text(e.path()) : "(directory)";
        }
        return files;
    }
};

}  // namespace

// A run of S steps writes -(S + 1) .. S and null (abandoned cells: -1 .. -S
// with floods, -2 .. -(S + 1) without): anything else, or a map of nulls
// only, is refused naming the replicate and the value, and nothing is written.
TEST(EnsembleAggregate, ValuesNoRunWritesAreRefusedNamingTheReplicate) {
    const struct {
        std::vector<int32_t> bad;
        std::string message;  // "" when the map is sound
    } cases[] = {
        {{NUL, -3, -2, -1, 0, 2}, ""},
        {{NUL, -4, 0, 1, 2, -1},
         "holds -4 at row 0, column 1, but a run of the scenario's 2 steps writes only "
         "values from -3 to 2"},
        {{NUL, -1, 0, 1, 2, 3}, "holds 3 at row 1, column 2"},
        {{NUL, -1, 0, -2147483647, 2, -1}, "holds -2147483647 at row 1, column 0"},
        {{NUL, NUL, NUL, NUL, NUL, NUL}, "holds no cell but nulls; no run writes such a map"},
    };
    const float third = float(1.0 / 3.0), two_thirds = float(2.0 / 3.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SmallAggregation a;
        a.set_replicates({{NUL, -1, 0, 1, 2, -1}, c.bad, {NUL, 1, 0, 2, 2, -1}});
        const std::string message = fatal_message([&] { aggregate_ensemble(a.in); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "");
            // Abandoned cells count as not developed, as undeveloped ones do.
            expect_same_floats(read_float_tif(a.mapset.path("agg_prob_2.tif")),
                               {std::nanf(""), third, two_thirds, two_thirds, 1, third});
            continue;
        }
        EXPECT_EQ(message.rfind("Replicate map <" + a.in.replicates[1] + "> " + c.message, 0), 0u) << message;
        EXPECT_TRUE(a.outputs().empty()) << a.outputs().begin()->first;
    }
}

// The maps and the summary are put in place together: when one of them
// cannot be (here a directory stands where a colour file goes), those put
// in place before it are taken back and the older outputs are as they were.
TEST(EnsembleAggregate, AFailureInPlacingTheOutputsLeavesTheOlderOnes) {
    SmallAggregation a;
    a.set_replicates({{NUL, -1, 0, 1, 2, -1}, {NUL, 2, 0, 1, -1, -1}});
    aggregate_ensemble(a.in);
    const auto old = a.outputs();
    // 5 maps with 2 colour files each, the likely map's attribute table, the summary.
    ASSERT_EQ(old.size(), 17u);

    setenv("VESKAR_OVERWRITE", "1", 1);
    a.set_replicates({{NUL, 1, 0, 1, 2, 1}, {NUL, 2, 0, 1, 1, 1}});
    fs::remove(a.mapset.path("agg_prob_2.qml"));
    fs::create_directory(a.mapset.path("agg_prob_2.qml"));
    write_text(a.mapset.path("agg_prob_2.qml/keep"), "");
    const std::string message = fatal_message([&] { aggregate_ensemble(a.in); });
    EXPECT_NE(message.find("Unable to write colour file <" + a.mapset.path("agg_prob_2.qml") + ">"),
              std::string::npos)
        << message;
    auto expected = old;
    expected["agg_prob_2.qml"] = "(directory)";
    EXPECT_EQ(a.outputs(), expected);

    // Once the way is clear the new outputs replace every old one.
    fs::remove_all(a.mapset.path("agg_prob_2.qml"));
    aggregate_ensemble(a.in);
    const auto now = a.outputs();
    ASSERT_EQ(now.size(), old.size());
    // The attribute table names the classes, which do not depend on the cells.
    for (const auto& [name, bytes] : now)
        if ((name.find(".tif") != std::string::npos && name.find(".aux.xml") == std::string::npos) ||
            name == "agg_summary.csv") {
            EXPECT_NE(bytes, old.at(name)) << name;
        }
    expect_same_floats(read_float_tif(a.mapset.path("agg_prob_1.tif")), {std::nanf(""), 0.5, 1, 1, 0.5, 1});
}

// ---- The most likely map --------------------------------------------------------

// Three replicates of 2 x 4 cells of one subregion, two steps. Step 1: the
// mean converted is 5/3, so 2 cells: cell 1 (two replicates) and one of
// cells 2, 4 and 5 (one replicate each), the middle one of the three in
// row-major order. Step 2: mean 9/3 by then, so 1 more: cell 2, developed
// by step 2 in two replicates. With floods undeveloped cells are null,
// and a starting cell abandoned in fewer than half the replicates stays 0.
TEST(EnsembleLikely, LiteralMapWithATieWhateverTheReplicateOrder) {
    const struct {
        bool floods;
        std::vector<std::vector<int32_t>> maps;
        std::vector<int32_t> likely;
    } cases[] = {
        {false,
         {{0, 1, 2, -1, 1, -1, -1, NUL}, {0, 1, -1, 2, -1, 1, -1, NUL}, {0, 2, 1, -1, -1, -1, 2, NUL}},
         {0, 1, 2, -1, 1, -1, -1, NUL}},
        {true,
         {{0, 1, 2, NUL, 1, NUL, NUL, 0}, {0, 1, NUL, 2, NUL, 1, NUL, -2}, {-1, 2, 1, NUL, NUL, NUL, 2, -1}},
         {0, 1, 2, NUL, 1, NUL, NUL, NUL}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> order{0, 1, 2};
        do {
            SCOPED_TRACE(std::string(c.floods ? "floods, " : "") + "order " + std::to_string(order[0]) +
                         std::to_string(order[1]) + std::to_string(order[2]));
            for (int64_t band_bytes : {int64_t(1), int64_t(64) << 20}) {
                SmallAggregation a;
                a.grid.cols = 4;
                write_int_tif(a.mapset.path("sub.tif"), a.grid, std::vector<int32_t>(8, 1));
                a.in.region_ids = {1};
                a.in.demand = {{2, 1}};
                a.in.floods = c.floods;
                a.in.band_bytes = band_bytes;
                a.set_replicates({c.maps[order[0]], c.maps[order[1]], c.maps[order[2]]});
                aggregate_ensemble(a.in);
                EXPECT_EQ(read_int_tif(a.mapset.path("agg_likely.tif")), c.likely);
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// Three replicates of 4 x 4 cells, one step: two develop the north-west
// quadrant, one the south-east, so the mean of 4 cells is owed 8/3 to the
// north-west and 4/3 to the south-east. Taking the cells most replicates
// developed would put all four in the north-west; the blocks get 3 and 1,
// the shares rounded by largest remainder, and within a block of equal
// cells the first in row then column order.
TEST(EnsembleLikely, EveryBlockGetsItsShareOfTheQuantity) {
    constexpr int32_t U = -1;
    const std::vector<int32_t> north_west{1, 1, U, U, 1, 1, U, U, U, U, U, U, U, U, U, U};
    const std::vector<int32_t> south_east{U, U, U, U, U, U, U, U, U, U, 1, 1, U, U, 1, 1};
    SmallAggregation a;
    a.grid.rows = 4;
    a.grid.cols = 4;
    write_int_tif(a.mapset.path("sub.tif"), a.grid, std::vector<int32_t>(16, 1));
    a.in.num_steps = 1;
    a.in.years = {2030};
    a.in.region_ids = {1};
    a.in.demand = {{4}};
    a.set_replicates({north_west, south_east, north_west});
    aggregate_ensemble(a.in);
    EXPECT_EQ(read_int_tif(a.mapset.path("agg_likely.tif")),
              (std::vector<int32_t>{1, 1, U, U, 1, U, U, U, U, U, 1, U, U, U, U, U}));
}

// 256 replicates: counts of developed replicates no longer fit a byte. The
// mean converted, 511/256, rounds to 2: the cells developed in 256 and in
// 255 replicates.
TEST(EnsembleLikely, CountsBeyondAByte) {
    SmallAggregation a;
    a.grid.rows = 1;
    write_int_tif(a.mapset.path("sub.tif"), a.grid, {1, 1, 1});
    a.in.num_steps = 1;
    a.in.years = {2030};
    a.in.region_ids = {1};
    a.in.demand = {{2}};
    std::vector<std::vector<int32_t>> maps(256, std::vector<int32_t>{1, 1, -1});
    maps[7][1] = -1;
    a.set_replicates(maps);
    aggregate_ensemble(a.in);
    EXPECT_EQ(read_int_tif(a.mapset.path("agg_likely.tif")), (std::vector<int32_t>{1, 1, -1}));
}

// ---- Threads and bands --------------------------------------------------------------

namespace {

// Replicates of `rows` x 7 cells (three slices of 256 rows and more), three
// steps: every value a run writes, and nulls, from a hash of the cell.
std::vector<int32_t> hashed_replicate(int rep, int rows) {
    std::vector<int32_t> cells;
    for (int i = 0; i < rows * 7; ++i) {
        const uint32_t h = (uint32_t(i) * 2654435761u) ^ (uint32_t(rep + 1) * 40503u * uint32_t(i % 97 + 1));
        const int32_t v = int32_t((h >> 7) % 9) - 4;  // -4 .. 4: 4 is null
        cells.push_back(i % 11 == 0 || v == 4 ? NUL : v);
    }
    return cells;
}

struct ThreadsSetting {
    explicit ThreadsSetting(int n) { host_set_threads(n); }
    ~ThreadsSetting() { host_set_threads(host_resolve_nprocs(0)); }
};

}  // namespace

// The replicates are read a slice of rows per thread and the maps written a
// map per thread: every output is the same on any number of threads and for
// any band height, and the final probability is the share of replicates
// holding a value from 0 to 3, counted here cell by cell.
TEST(EnsembleAggregate, SameOutputsOnAnyThreadsAndBandHeight) {
    constexpr int rows = 600, runs = 5;
    SmallAggregation a;
    a.grid.rows = rows;
    a.grid.cols = 7;
    std::vector<int32_t> sub;
    for (int i = 0; i < rows * 7; ++i) sub.push_back(1 + (i / 7 >= 300) + 2 * (i % 7 >= 4));
    write_int_tif(a.mapset.path("sub.tif"), a.grid, sub);
    a.in.num_steps = 3;
    a.in.years = {2030, 2040, 2050};
    a.in.region_ids = {1, 2, 3, 4};
    a.in.demand.assign(4, {50, 50, 50});
    std::vector<std::vector<int32_t>> maps;
    for (int rep = 0; rep < runs; ++rep) maps.push_back(hashed_replicate(rep, rows));
    a.set_replicates(maps);
    std::vector<float> final_prob;
    for (int i = 0; i < rows * 7; ++i) {
        int valid = 0, developed = 0;
        for (const auto& m : maps) {
            valid += m[size_t(i)] != NUL;
            developed += m[size_t(i)] >= 0 && m[size_t(i)] != NUL;
        }
        final_prob.push_back(valid ? float(double(developed) / runs) : std::nanf(""));
    }

    setenv("VESKAR_OVERWRITE", "1", 1);
    std::map<std::string, std::string> first;
    // 64 MB: one band of three slices; 42000 bytes: bands of 256 rows; 1 byte: bands of one row.
    for (const auto& [threads, band_bytes] : std::vector<std::pair<int, int64_t>>{
             {1, int64_t(64) << 20}, {2, int64_t(64) << 20}, {3, 42000}, {2, 1}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, bands of " + std::to_string(band_bytes) + " bytes");
        ThreadsSetting setting(threads);
        a.in.band_bytes = band_bytes;
        aggregate_ensemble(a.in);
        expect_same_floats(read_float_tif(a.mapset.path("agg_prob.tif")), final_prob);
        std::map<std::string, std::string> now;
        for (const std::string& name : aggregate_map_names("agg", 3)) {
            const std::string path = a.mapset.path(name + ".tif");
            if (name == "agg_likely") {
                const std::vector<int32_t> cells = read_int_tif(path);
                now[name] = std::string(reinterpret_cast<const char*>(cells.data()), cells.size() * 4);
            } else {
                const std::vector<float> cells = read_float_tif(path);
                now[name] = std::string(reinterpret_cast<const char*>(cells.data()), cells.size() * 4);
            }
        }
        now["summary"] = read_text(a.in.summary_path);
        if (first.empty()) first = now;
        for (const auto& [name, bytes] : first) EXPECT_EQ(now.at(name), bytes) << name;
    }
}

// Refused values in two slices read by different threads: the one reported
// is the first in replicate order, then row order, as one thread finds it.
TEST(EnsembleAggregate, TheFirstRefusedValueWhateverTheThreads) {
    constexpr int rows = 600;
    SmallAggregation a;
    a.grid.rows = rows;
    write_int_tif(a.mapset.path("sub.tif"), a.grid, std::vector<int32_t>(rows * 3, 1));
    a.in.region_ids = {1};
    a.in.demand = {{1, 1}};
    std::vector<std::vector<int32_t>> maps(3, std::vector<int32_t>(rows * 3, -1));
    maps[1][500 * 3 + 1] = 5;  // replicate 1, row 500 (the second slice)
    maps[2][10 * 3] = 7;       // replicate 2, row 10 (the first)
    a.set_replicates(maps);
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ThreadsSetting setting(threads);
        const std::string message = fatal_message([&] { aggregate_ensemble(a.in); });
        EXPECT_EQ(message.rfind("Replicate map <" + a.in.replicates[1] + "> holds 5 at row 500, column 1", 0),
                  0u)
            << message;
        EXPECT_TRUE(a.outputs().empty());
    }
}

// ---- The per-step plot ------------------------------------------------------------

// Rows are subregions 1 and 2. Step 1 converts 2 cells in every replicate,
// split differently between the subregions, so the band of the sums is
// 2 to 2 where summing per-subregion extremes would give 0 to 4. Step 2
// converts 1, 1 and 2 cells.
TEST(EnsemblePlot, StepChartOfTheSumsIsWrittenWithTheSummary) {
    SmallAggregation a;
    a.set_replicates({{1, 1, 2, -1, -1, -1}, {-1, -1, -1, 1, 1, 2}, {1, -1, -1, 1, 2, 2}});
    ConversionCounts counts;
    counts.regions = 2;
    counts.steps = 2;
    // [replicate][subregion][step]
    counts.cells = {2, 1, 0, 0, 0, 0, 2, 1, 1, 0, 1, 2};
    const LineChart chart = ensemble_step_chart(a.in, counts);
    EXPECT_EQ(chart.x.title, "year");
    EXPECT_EQ(chart.y.title, "cells per step");
    EXPECT_EQ(chart.x.ticks, (std::vector<double>{2030, 2040}));
    ASSERT_EQ(chart.series.size(), 3u);
    const PlotSeries &band = chart.series[0], &demand = chart.series[1], &mean = chart.series[2];
    EXPECT_EQ(band.style, PlotStyle::band);
    EXPECT_EQ(band.y, (std::vector<double>{2, 1}));
    EXPECT_EQ(band.y_high, (std::vector<double>{2, 2}));
    EXPECT_TRUE(demand.dashed);
    EXPECT_EQ(demand.y, (std::vector<double>{2, 2}));
    ASSERT_EQ(mean.y.size(), 2u);
    EXPECT_DOUBLE_EQ(mean.y[0], 2);
    EXPECT_DOUBLE_EQ(mean.y[1], 4.0 / 3.0);
    EXPECT_NE(chart.note.find("3 replicates"), std::string::npos) << chart.note;
    EXPECT_NE(chart.note.find("2 subregions summed"), std::string::npos) << chart.note;

    // The aggregation places the picture with its maps and summary.
    a.in.plot_path = a.mapset.path("agg_steps.png");
    aggregate_ensemble(a.in);
    const PictureRead picture = read_picture(a.in.plot_path, {mean.rgb[0], mean.rgb[1], mean.rgb[2]});
    EXPECT_GE(picture.width, 720);
    EXPECT_GE(picture.height, 480);
    EXPECT_GT(picture.matching, 20u);  // the mean's markers and line
    EXPECT_TRUE(file_exists(a.in.summary_path));
    for (const auto& [name, bytes] : a.outputs()) EXPECT_EQ(name.find(".unfinished-"), std::string::npos);
}

// The plot is refused before any replicate runs, like the summary.
TEST(EnsemblePlot, RefusedBeforeAnyRun) {
    Scenario s;
    write_text(s.mapset.path("taken.png"), "old");
    const std::string opts = Scenario::options();
    const struct {
        std::string args, message;
    } cases[] = {
        {"runs=2 seed=1 output=e plot=taken.png", "Option <plot>: file <taken.png> exists"},
        {"runs=2 seed=1 output=e plot=no/such/dir/p.png", "Option <plot>: cannot write <no/such/dir/p.png>"},
        {"runs=2 seed=1 output=e stage=run plot=p.png", "Option <plot>: drawn by the aggregation"},
    };
    const auto before = files_in(s.mapset.dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run_command(s.ensemble(c.args, opts), &out), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(files_in(s.mapset.dir), before);
    }
    EXPECT_EQ(read_text(s.mapset.path("taken.png")), "old");
}
