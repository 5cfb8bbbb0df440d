// Faults a run must survive without losing anything: bad output names, a
// missing, read-only or full mapset, interrupts and kills, huge sizes, and a
// tiny memory limit. The orvane executable runs on scenarios written here,
// its inputs in a mapset of their own and its outputs in the current one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdal.h>

#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t NUL = INT32_MIN;

// rows x cols cells: subregion 1 on the left half, 2 on the right, a
// developed block in the middle and scattered developed cells, a few
// excluded cells. `steps` years of demand of `demand` cells per region.
struct Scenario {
    TempMapset root;
    std::string inputs;  // the inputs' mapset and the runs' working directory
    std::string out;     // the current mapset
    std::string tmp;     // TMPDIR of the runs
    std::string search_path;
    Grid grid;

    Scenario(int rows, int cols, int steps, int demand) {
        inputs = root.path("inputs");
        out = root.path("out");
        tmp = root.path("tmp");
        for (const std::string& d : {inputs, out, tmp}) fs::create_directory(d);
        search_path = out + ":" + inputs;
        grid.rows = rows;
        grid.cols = cols;
        const ScenarioFiles files = scenario_for("dev");
        write_maps(files);
        write_scenario_file(files, "potential.csv",
                            "ID,intercept,devpressure,slope\n1,-1.5,0.8,-0.05\n2,-1.0,0.6,-0.1\n");
        std::string lines = "year,1,2\n";
        for (int s = 0; s < steps; ++s)
            lines +=
                std::to_string(2020 + s) + "," + std::to_string(demand) + "," + std::to_string(demand) + "\n";
        write_scenario_file(files, "demand.csv", lines);
        write_scenario_file(files, "patches.txt", "1\n3\n8\n20\n");
        write_scenario_file(files, "broken.tif", "not a map\n");
    }

    static void write_maps(const ScenarioFiles& files) {
        const int rows = files.grid.rows, cols = files.grid.cols;
        write_scenario_int_map(files, "dev", [rows, cols](int r, int c) {
            if (r == 0 && c < 3) return NUL;
            const bool core = std::abs(r - rows / 2) < rows / 8 && std::abs(c - cols / 2) < cols / 8;
            return core || (r * 31 + c * 17) % 23 == 0 ? 1 : 0;
        });
        write_scenario_int_map(files, "sub", [cols](int, int c) { return c < cols / 2 ? 1 : 2; });
        write_scenario_float_map(files, "pressure", [rows, cols](int r, int c) {
            const float d = float((r - rows / 2) * (r - rows / 2) + (c - cols / 2) * (c - cols / 2));
            return 10.0f / (1.0f + d / float(rows));
        });
        write_scenario_float_map(files, "slope", [](int r, int c) { return float((r * 7 + c * 3) % 11); });
    }

    // The scenario as its runs see it: the inputs in a mapset of their own,
    // the outputs in the current one, orvane in the shell's place.
    ScenarioFiles scenario_for(const std::string& developed) const {
        ScenarioFiles s{inputs, grid, search_path, tmp, true, {}};
        s.args = {"developed=" + developed,
                  "subregions=sub",
                  "predictors=slope",
                  "development_pressure=pressure",
                  "development_pressure_approach=gravity",
                  "gamma=1.5",
                  "scaling_factor=1",
                  "devpot_params=potential.csv",
                  "demand=demand.csv",
                  "compactness_mean=0.4",
                  "compactness_range=0.1",
                  "num_neighbors=4"};
        return s;
    }

    // The options a run may give otherwise, as the scenario has them.
    static std::vector<std::string> replaceable_args() {
        return {"n_dev_neighbourhood=3", "patch_sizes=patches.txt", "discount_factor=1"};
    }

    // The run's command line with `extra` options (replacing the defaults
    // named there), run by `exec` so that its process is the shell's.
    std::string command(const std::string& extra, const std::string& developed = "dev") const {
        ScenarioFiles run = scenario_for(developed);
        std::vector<std::string> defaults = replaceable_args();
        defaults.push_back("random_seed=7");
        add_default_args(run.args, defaults, extra);
        return scenario_command(run, ORVANE_BINARY, extra);
    }
};

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) names.push_back(entry.path().string());
    return names;
}

std::string file_bytes(const std::string& path) { return read_text(path); }

// Runs the command in a child process (the shell execs orvane in its place).
pid_t start(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits until `path` exists or the child ends; true when the file appeared
// while the child still ran.
bool wait_for_file(const std::string& path, pid_t child) {
    for (int i = 0; i < 60000; ++i) {
        if (fs::exists(path)) return true;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int wait_status(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// A tmpfs mounted for the scope (as root only); `error` says why not.
struct TmpfsMount {
    std::string dir;
    bool mounted = false;
    std::string error;
    TmpfsMount(const std::string& where, const std::string& options, unsigned long flags = 0) : dir(where) {
        if (geteuid() != 0) {
            error = "not running as root";
            return;
        }
        fs::create_directories(dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            error = std::string("mount failed: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~TmpfsMount() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
};

// Fills the file system of `dir` with one file, then gives back `free_bytes`.
void fill_leaving(const std::string& dir, size_t free_bytes) {
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    off_t size = 0;
    for (;;) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        size += n;
    }
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - off_t(free_bytes))), 0);
    close(fd);
}

bool is_unfinished_name(const std::string& name) { return name.find(".unfinished-") != std::string::npos; }

// ---------------------------------------------------------------------------
// Output names and the current mapset: refused before any input is read. The
// developed map given is not a map at all, so reading any input would end the
// run with another message.

TEST(OutputChecks, BadOutputNamesAreRefusedBeforeAnyInputIsRead) {
    Scenario s(20, 20, 3, 5);
    fs::create_directory(s.out + "/taken.tif");
    struct Case {
        std::string options;
        std::string message;
    } cases[] = {
        {"output=sub/final",
         "Option <output>: <sub/final> is an illegal raster map name: a name must not contain '/'"},
        {"output=../x",
         "Option <output>: <../x> is an illegal raster map name: a name must not start with '.'"},
        {"output=/abs", "</abs> is an illegal raster map name"},
        {"output='my final'", "<my final> is an illegal raster map name: a name must not contain a space"},
        {"output=.", "<.> is an illegal raster map name"},
        {"output='fi*nal'", "a name must not contain '*'"},
        {"output=" + std::string(250, 'f'), "the name has 250 characters, at most 200 are allowed"},
        {"output=final@other", "maps are written in the current mapset <out> only"},
        {"output='fi\nnal'", "a name must not contain the character 0x0a"},
        {"output=taken --overwrite", "<" + s.out + "/taken.tif> is in the way and is not a map file"},
        {"output=final output_series='my step'",
         "Option <output_series>: <my step> is an illegal raster map name"},
        {"output=step_1 output_series=step num_steps=3",
         "Option <output_series>: raster map <step_1> is also written for option <output>"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(run_command(s.command(c.options, "broken"), &text), 1) << c.options << "\n" << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.options << "\n" << text;
        EXPECT_EQ(files_in(s.out), std::vector<std::string>{"taken.tif"}) << c.options;
        EXPECT_TRUE(files_in(s.tmp).empty()) << c.options;
    }
}

// Without num_steps the series are known once the demand is read: still
// before anything is written.
TEST(OutputChecks, ASeriesClashFoundFromTheDemandStillWritesNothing) {
    Scenario s(20, 20, 3, 5);
    std::string text;
    EXPECT_EQ(run_command(s.command("output=step_2 output_series=step"), &text), 1) << text;
    EXPECT_NE(text.find("raster map <step_2> is also written for option <output>"), std::string::npos)
        << text;
    EXPECT_TRUE(files_in(s.out).empty());
    // Once the names differ the same run writes everything.
    ASSERT_EQ(run_command(s.command("output=final output_series=step"), &text), 0) << text;
    EXPECT_EQ(files_in(s.out),
              (std::vector<std::string>{"final.clr", "final.qml", "final.tif", "final.tif.aux.xml",
                                        "step_1.clr", "step_1.qml", "step_1.tif", "step_1.tif.aux.xml",
                                        "step_2.clr", "step_2.qml", "step_2.tif", "step_2.tif.aux.xml",
                                        "step_3.clr", "step_3.qml", "step_3.tif", "step_3.tif.aux.xml"}));
}

TEST(OutputChecks, AMissingCurrentMapsetOrAnEmptySearchPathEntryIsRefusedBeforeAnyWork) {
    Scenario s(20, 20, 3, 5);
    struct Case {
        std::string search_path;
        std::string message;
    } cases[] = {
        {s.root.path("absent") + ":" + s.inputs,
         "Current mapset <" + s.root.path("absent") + "> cannot be used: No such file or directory"},
        {s.inputs + "/potential.csv:" + s.inputs, "cannot be used: Not a directory"},
        {"::" + s.inputs, "VESKAR_MAPSETS=<::" + s.inputs + "> has an empty entry (entry 1)"},
        {s.out + "::" + s.inputs, "has an empty entry (entry 2)"},
        {s.out + ":" + s.inputs + ":", "has an empty entry (entry 3)"},
    };
    for (const Case& c : cases) {
        s.search_path = c.search_path;
        std::string text;
        EXPECT_EQ(run_command(s.command("output=final", "broken"), &text), 1) << c.search_path << "\n"
                                                                              << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.search_path << "\n" << text;
        EXPECT_TRUE(files_in(s.out).empty());
        EXPECT_FALSE(fs::exists(s.inputs + "/final.tif"));
    }
}

// Read-only for everyone, root included: a read-only file system.
TEST(OutputChecks, AReadOnlyCurrentMapsetIsRefusedBeforeAnyWork) {
    Scenario s(20, 20, 3, 5);
    s.out = s.root.path("readonly");
    s.search_path = s.out + ":" + s.inputs;
    TmpfsMount ro(s.out, "size=64k", MS_RDONLY);
    if (!ro.mounted) {
        // Without root a directory without write permission is read-only too.
        if (geteuid() == 0) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << ro.error;
        fs::create_directories(s.out);
        fs::permissions(s.out, fs::perms::owner_read | fs::perms::owner_exec);
    }
    std::string text;
    EXPECT_EQ(run_command(s.command("output=final", "broken"), &text), 1) << text;
    EXPECT_NE(text.find("Current mapset <" + s.out + "> cannot be written to:"), std::string::npos) << text;
    if (!ro.mounted) fs::permissions(s.out, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// Flood inputs: faults in the flood files and maps end the run before any
// output is written; rows the run never loads are not looked up.

// A flood scenario over the same maps: HUC 10 on the top half, 20 below;
// depth maps at 0.01 and 0.1 and a probability map, valid everywhere.
struct FloodScenario : Scenario {
    static constexpr int kRows = 20, kCols = 20, kSteps = 3;
    FloodScenario() : Scenario(kRows, kCols, kSteps, 5) {
        const ScenarioFiles files = scenario_for("dev");
        write_scenario_int_map(files, "huc", [](int r, int) { return r < kRows / 2 ? 10 : 20; });
        write_scenario_float_map(files, "capacity", [](int, int) { return 0.5f; });
        write_scenario_float_map(files, "depth", [](int r, int) { return float(r) / 10.0f; });
        const auto chance = [](int r, int) { return r > kRows / 2 ? 0.3f : 0.0f; };
        write_scenario_float_map(files, "chance", chance);
        write_scenario_float_map(files, "hand", [](int r, int) { return float(kRows - r) / 10.0f; });
        // One cell beyond any probability.
        write_scenario_float_map(files, "overflowing", [chance](int r, int c) {
            return r == kRows - 1 && c == 3 ? 2.0f : chance(r, c);
        });
        std::string population = "year,1,2\n";
        for (int s = 0; s < kSteps; ++s) population += std::to_string(2020 + s) + ",50,50\n";
        write_scenario_file(files, "population.csv", population);
        write_scenario_file(files, "matrix.csv", "from,1,2\n1,0,100\n2,100,0\n");
        write_scenario_file(files, "ddf.csv", "depth,0.5,1,2\n1,10,30,60\n");
        write_scenario_file(files, "floods.csv", "step,probability,map\n1,0.01,depth\n1,0.1,depth\n");
    }
    std::string flood_command(const std::string& extra, const std::string& huc = "huc") const {
        return command(
            "output=final output_series=step flood_maps_file=floods.csv huc=" + huc +
            " adaptive_capacity=capacity"
            " depth_damage_functions=ddf.csv response_func=0.5,0.1,0.2,0.3 response_stddev=0.1"
            " redistribution_matrix=matrix.csv population_demand=population.csv flood_logfile=floods.log " +
            extra);
    }
};

TEST(FloodInputs, FaultsAreRefusedNamingThePlaceBeforeAnyOutput) {
    FloodScenario s;
    // As the command line names them.
    const std::string floods = "floods.csv";
    const std::string ddf = "ddf.csv";
    struct Case {
        std::string floods;
        std::string ddf;
        std::string options;
        std::string message;
    } cases[] = {
        // The probability map of the last step holds 2 in one cell.
        {"step,map\n1,chance\n3,overflowing\n", "", "hand=hand hand_percentile=50",
         "Raster map <overflowing> (flood inputs file <" + floods +
             ">, line 3) holds 2 at row 19, column 3: a flood probability must be from 0 to 1"},
        {"step,probability,map\n1,0.01,depth\n1,2,depth\n", "", "",
         "File <" + floods + ">, line 3, field 2 (\"2\"): a probability must be from 0 to 1"},
        {"step,probability,map\n1,0.01,depth\n1.5,0.01,depth\n", "", "",
         "File <" + floods + ">, line 3, field 1 (\"1.5\"): not a whole number"},
        {"step,probability,map\n1,0.1,depth\n3,0.1,nosuchmap\n", "", "",
         "Flood inputs file <" + floods + ">, line 3: raster map <nosuchmap> not found"},
        {"step,probability,map\n1,0.1,depth\n3,0.1,nosuchmap\n", "", "num_steps=3",
         "Flood inputs file <" + floods + ">, line 3: raster map <nosuchmap> not found"},
        {"", "depth,2,1,0.5\n1,60,30,10\n", "",
         "File <" + ddf + ">, line 1, field 3 (\"1\"): depth levels must increase from left to right"},
        {"", "depth,0.5,1,2\n1,10,200,60\n", "",
         "File <" + ddf + ">, line 2, field 3 (\"200\"): a damage must be a percentage from 0 to 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.floods.empty()) write_text(s.inputs + "/" + floods, c.floods);
        if (!c.ddf.empty()) write_text(s.inputs + "/" + ddf, c.ddf);
        std::string text;
        EXPECT_EQ(run_command(s.flood_command(c.options), &text), 1) << text;
        EXPECT_NE(text.find("ERROR: " + c.message), std::string::npos) << text;
        EXPECT_TRUE(files_in(s.out).empty()) << text;
        EXPECT_TRUE(files_in(s.tmp).empty());
        write_text(s.inputs + "/" + floods, "step,probability,map\n1,0.01,depth\n1,0.1,depth\n");
        write_text(s.inputs + "/" + ddf, "depth,0.5,1,2\n1,10,30,60\n");
    }
}

// Rows of step 0 or beyond the run name maps the run never loads; a map
// that misses part of the region, or a HUC map with no HUC where the
// simulation is, gets a warning and the run goes on.
TEST(FloodInputs, RowsOutsideTheRunAndPartialMapsDoNotStopTheRun) {
    FloodScenario s;
    Grid cropped;
    cropped.rows = FloodScenario::kRows / 2;
    cropped.cols = FloodScenario::kCols;
    write_float_tif(s.inputs + "/cropped.tif", cropped,
                    std::vector<float>(size_t(cropped.rows) * size_t(cropped.cols), 1.0f));
    Grid grid;
    grid.rows = FloodScenario::kRows;
    grid.cols = FloodScenario::kCols;
    write_int_tif(s.inputs + "/nohuc.tif", grid,
                  std::vector<int32_t>(size_t(grid.rows) * size_t(grid.cols), NUL));
    write_text(s.inputs + "/floods.csv",
               "step,probability,map\n0,0.1,nosuchmap\n0,0.01,nosuchmap\n1,0.01,cropped\n1,0.1,depth\n"
               "4,0.1,nosuchmap\n4,0.01,nosuchmap\n");
    std::string text;
    ASSERT_EQ(run_command(s.flood_command(""), &text), 0) << text;
    EXPECT_NE(text.find("WARNING: Raster map <cropped> covers only part of the current region: 200 of the "
                        "region's 400 cells"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("nosuchmap"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(s.out + "/final.tif"));

    ASSERT_EQ(run_command(s.flood_command("--overwrite", "nohuc"), &text), 0) << text;
    EXPECT_NE(text.find("WARNING: Raster map <nohuc> of HUCs has no value on any cell taking part in the "
                        "simulation: no HUC can flood"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_text(s.inputs + "/floods.log"), "");
}

// ---------------------------------------------------------------------------
// A full disk: at every level of free space the run either replaces the map
// whole or fails naming it, leaving the old map, its colours and nothing else.

TEST(DiskFull, AFullMapsetNeverLosesTheOldMapOrLeavesAPartialOne) {
    Scenario s(60, 60, 2, 20);
    s.out = s.root.path("small");
    s.search_path = s.out + ":" + s.inputs;
    TmpfsMount disk(s.out, "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "needs a tmpfs mounted by root for a full disk: " << disk.error;

    std::string text;
    ASSERT_EQ(run_command(s.command("output=final"), &text), 0) << text;
    // The attribute table of the map's classes is GDAL's side file.
    const std::vector<std::string> old_files = {"final.clr", "final.qml", "final.tif", "final.tif.aux.xml"};
    ASSERT_EQ(files_in(s.out), old_files);
    std::vector<std::string> old_bytes;
    for (const auto& f : old_files) old_bytes.push_back(file_bytes(s.out + "/" + f));
    const uint64_t old_cells = raster_checksum(s.out + "/final.tif");

    int failures = 0, successes = 0;
    for (size_t free_kb : {0, 4, 8, 12, 16, 24, 32, 48, 64}) {
        fill_leaving(s.out, free_kb * 1024);
        // Another seed: a different map that would replace the old one.
        const int status = run_command(
            s.command("output=final --overwrite random_seed=" + std::to_string(100 + free_kb)), &text);
        fs::remove(s.out + "/filler");
        std::vector<std::string> left = files_in(s.out);
        for (const auto& f : left) EXPECT_FALSE(is_unfinished_name(f)) << free_kb << " KB free: " << f;
        if (status == 0) {
            ++successes;
            EXPECT_EQ(left, old_files) << free_kb << " KB free";
            EXPECT_NE(raster_checksum(s.out + "/final.tif"), old_cells) << free_kb << " KB free";
            break;  // the new map is in place; more room changes nothing
        }
        ++failures;
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find("ERROR: "), std::string::npos) << text;
        EXPECT_NE(text.find("<final"), std::string::npos) << free_kb << " KB free: " << text;
        EXPECT_EQ(left, old_files) << free_kb << " KB free";
        for (size_t i = 0; i < old_files.size(); ++i)
            EXPECT_EQ(file_bytes(s.out + "/" + old_files[i]), old_bytes[i])
                << free_kb << " KB free: " << old_files[i];
    }
    EXPECT_GT(failures, 0) << "the disk was never full enough";
    EXPECT_EQ(successes, 1) << "the map was never replaced";
}

// The ensemble's aggregation writes several maps and a summary: at every
// level of free space they all appear or none does, an older aggregation
// stays as it was, and a run with room enough succeeds.
struct Aggregation : Scenario {
    static constexpr int kRuns = 8, kSteps = 4, kSize = 120;
    TmpfsMount disk;
    std::vector<std::string> outputs;  // every file an aggregation makes

    Aggregation() : Scenario(kSize, kSize, kSteps, 30), disk(root.path("small"), "size=2m") {
        out = root.path("small");
        search_path = out + ":" + inputs;
        for (int k = 1; k <= kSteps; ++k)
            for (const char* ext : {".clr", ".qml", ".tif"})
                outputs.push_back("e_prob_" + std::to_string(k) + ext);
        for (const char* ext : {".clr", ".qml", ".tif"}) {
            outputs.push_back(std::string("e_mean_step") + ext);
            outputs.push_back(std::string("e_prob") + ext);
            outputs.push_back(std::string("e_likely") + ext);
        }
        outputs.push_back("e_likely.tif.aux.xml");  // the attribute table of its classes
        outputs.push_back("e_summary.csv");
        std::sort(outputs.begin(), outputs.end());
    }

    // Replicates as orvane writes them: -1, 0 where developed, a step, null
    // where excluded; `salt` makes another set.
    void write_replicates(uint32_t salt) const {
        fs::create_directories(out + "/e_runs");
        write_text(
            out + "/e_runs/ensemble.txt",
            "runs " + std::to_string(kRuns) + "\nseed 1\noption demand=demand.csv\noption subregions=sub\n");
        const std::vector<int32_t> developed = read_int_tif(inputs + "/dev.tif");
        Grid grid;
        grid.rows = grid.cols = kSize;
        for (int r = 0; r < kRuns; ++r) {
            std::vector<int32_t> values(developed.size());
            for (size_t i = 0; i < values.size(); ++i) {
                const uint32_t h = (uint32_t(i) * 2654435761u) ^ (uint32_t(r + 1) * 40503u * salt);
                values[i] = developed[i] == NUL ? NUL : developed[i] == 1 ? 0 : int32_t(h % 7) - 1;
                if (values[i] > kSteps) values[i] = -1;
            }
            const std::string path = out + "/e_runs/e_" + std::to_string(r) + ".tif";
            write_int_tif(path, grid, values);
            GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
            GDALSetMetadataItem(ds, "TIMESTAMP", "2023", nullptr);
            GDALClose(ds);
        }
    }

    int aggregate(const std::string& extra, std::string& text) const {
        ScenarioFiles run = scenario_for("dev");
        run.exec = false;
        run.args = {"output=e", "stage=aggregate"};
        return run_command(scenario_command(run, ORVANE_ENSEMBLE_BINARY, extra), &text);
    }

    // The files of the aggregation in the mapset, the replicates' directory aside.
    std::vector<std::string> made() const {
        std::vector<std::string> names = files_in(out);
        names.erase(std::remove(names.begin(), names.end(), "e_runs"), names.end());
        return names;
    }

    void expect_whole(const std::string& when) const {
        ASSERT_EQ(made(), outputs) << when;
        for (const std::string& f : outputs)
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tif") == 0) {
                EXPECT_NO_THROW(read_float_tif(out + "/" + f)) << when << ": " << f;
            }
        const std::string summary = read_text(out + "/e_summary.csv");
        // A header and a line per step and subregion, every line ended.
        EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 1 + kSteps * 2) << when;
    }
};

TEST(DiskFull, AnAggregationLeavesAllItsOutputsOrNoneAndKeepsTheOldOnes) {
    Aggregation s;
    if (!s.disk.mounted) GTEST_SKIP() << "needs a tmpfs mounted by root for a full disk: " << s.disk.error;
    s.write_replicates(1);
    std::string text;
    // A first aggregation, with no older one, at every level up to one that fits.
    bool done = false;
    int failures = 0;
    for (size_t free_kb = 0; free_kb <= 400; free_kb += 8) {
        fill_leaving(s.out, free_kb * 1024);
        const int status = s.aggregate("", text);
        fs::remove(s.out + "/filler");
        for (const auto& f : files_under(s.out))
            EXPECT_FALSE(is_unfinished_name(f)) << free_kb << " KB free: " << f;
        if (status == 0) {
            s.expect_whole(std::to_string(free_kb) + " KB free");
            done = true;
            break;
        }
        ++failures;
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find("ERROR: "), std::string::npos) << text;
        EXPECT_TRUE(s.made().empty()) << free_kb << " KB free: " << s.made().front();
    }
    ASSERT_TRUE(done) << "no aggregation fitted in 400 KB: " << text;
    EXPECT_GT(failures, 3) << "the disk was never full enough";

    // Another aggregation over it: the old outputs stay whole until the new
    // ones replace every one of them.
    std::vector<std::string> old_bytes;
    for (const std::string& f : s.outputs) old_bytes.push_back(file_bytes(s.out + "/" + f));
    s.write_replicates(2);
    failures = 0;
    done = false;
    for (size_t free_kb = 0; free_kb <= 400; free_kb += 8) {
        fill_leaving(s.out, free_kb * 1024);
        const int status = s.aggregate("--overwrite", text);
        fs::remove(s.out + "/filler");
        for (const auto& f : files_under(s.out))
            EXPECT_FALSE(is_unfinished_name(f)) << free_kb << " KB free: " << f;
        if (status == 0) {
            s.expect_whole(std::to_string(free_kb) + " KB free");
            EXPECT_NE(file_bytes(s.out + "/e_prob.tif"),
                      old_bytes[size_t(std::find(s.outputs.begin(), s.outputs.end(), "e_prob.tif") -
                                       s.outputs.begin())]);
            done = true;
            break;
        }
        ++failures;
        EXPECT_EQ(status, 1) << text;
        ASSERT_EQ(s.made(), s.outputs) << free_kb << " KB free";
        for (size_t i = 0; i < s.outputs.size(); ++i)
            EXPECT_EQ(file_bytes(s.out + "/" + s.outputs[i]), old_bytes[i])
                << free_kb << " KB free: " << s.outputs[i];
    }
    EXPECT_TRUE(done) << text;
    EXPECT_GT(failures, 3) << "the disk was never full enough";
}

// A calibration in a nearly full directory: its work (pressure maps, fitted
// coefficients, ensembles, scores) and its reports. At every level it ends
// with the real reason and leaves no partial file under a final name; a run
// with room enough resumes from what was kept and succeeds, and what it
// cached then is whole.
TEST(DiskFull, ACalibrationFailsWithItsReasonAndResumesWhole) {
    if (run_command("command -v parallel") != 0) GTEST_SKIP() << "GNU parallel is not installed";
    Scenario s(40, 40, 2, 12);
    s.out = s.root.path("small");
    s.search_path = s.out + ":" + s.inputs;
    TmpfsMount disk(s.out, "size=2m");
    if (!disk.mounted) GTEST_SKIP() << "needs a tmpfs mounted by root for a full disk: " << disk.error;
    // The observed change: the developed cells and a ring around the core.
    std::vector<int32_t> reference = read_int_tif(s.inputs + "/dev.tif");
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 40; ++c) {
            int32_t& v = reference[size_t(r) * 40 + size_t(c)];
            const int d = std::max(std::abs(r - 20), std::abs(c - 20));
            if (v == 0 && d >= 5 && d <= 7 && (r + c) % 3 != 0) v = 1;
        }
    Grid grid;
    grid.rows = grid.cols = 40;
    write_int_tif(s.inputs + "/ref.tif", grid, reference);
    ScenarioFiles scenario = s.scenario_for("dev");
    add_default_args(scenario.args, Scenario::replaceable_args(), "");
    const auto calibrate = [&](const std::string& extra) {
        ScenarioFiles run = s.scenario_for("dev");
        run.exec = false;
        run.args = {"start=dev",
                    "reference=ref",
                    "seed=11",
                    "jobs=1",
                    "runs=2",
                    "gamma=1,2",
                    "potential_fit=refit",
                    "factors=1,2",
                    "output=" + s.out + "/best.txt",
                    "report=" + s.out + "/report.csv",
                    "work=" + s.out + "/w"};
        return scenario_command(run, std::string(ORVANE_TOOLS_DIR) + "/orvane-calibrate",
                                extra + " -- " + scenario_options(scenario));
    };
    const auto expect_reports_whole = [&](const std::string& when) {
        const std::string report = read_text(s.out + "/report.csv");
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << when << "\n" << report;
        EXPECT_NE(read_text(s.out + "/best.txt").find("\ngamma="), std::string::npos) << when;
    };

    std::string text;
    int failures = 0;
    bool done = false;
    for (size_t free_kb = 0; free_kb <= 1200; free_kb += 16) {
        const std::string when = std::to_string(free_kb) + " KB free";
        fill_leaving(s.out, free_kb * 1024);
        const int status = run_command(calibrate(""), &text);
        fs::remove(s.out + "/filler");
        for (const auto& f : files_under(s.out)) EXPECT_FALSE(is_unfinished_name(f)) << when << ": " << f;
        if (status == 0) {
            expect_reports_whole(when);
            done = true;
            break;
        }
        ++failures;
        EXPECT_EQ(status, 1) << when << "\n" << text;
        EXPECT_NE(text.find("ERROR: "), std::string::npos) << when << "\n" << text;
        // The reason, naming the map or file at fault.
        const std::string error = text.substr(std::min(text.size(), text.rfind("ERROR: ")));
        EXPECT_NE(error.find('<'), std::string::npos) << when << "\n" << text;
        EXPECT_EQ(error.find("no error message"), std::string::npos) << when << "\n" << text;
        EXPECT_FALSE(fs::exists(s.out + "/best.txt")) << when;
        EXPECT_FALSE(fs::exists(s.out + "/report.csv")) << when;
    }
    ASSERT_TRUE(done) << "no calibration fitted in 1200 KB: " << text;
    EXPECT_GT(failures, 3) << "the disk was never full enough";

    // With all the room: every evaluation is taken from what was cached.
    ASSERT_EQ(run_command(calibrate("--overwrite"), &text), 0) << text;
    EXPECT_NE(text.find("Candidate 1 of at most 2 (done before)"), std::string::npos) << text;
    EXPECT_NE(text.find("Candidate 2 of at most 2 (done before)"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    expect_reports_whole("rerun");
}

// ---------------------------------------------------------------------------
// Interrupts and kills during a long run. The run is interrupted once its
// first series map is in place, replacing an older final map.

struct LongRun : Scenario {
    LongRun() : Scenario(300, 300, 40, 150) {}
    std::string command_line() const {
        return command("output=final output_series=step memory=0.0001 --overwrite random_seed=11");
    }
};

TEST(Interrupts, SigintAndSigtermRemoveWhatIsUnfinishedAndKeepTheOldMap) {
    LongRun s;
    std::string text;
    ASSERT_EQ(run_command(s.command("output=final num_steps=1"), &text), 0) << text;
    const std::string old_map = file_bytes(s.out + "/final.tif");
    const std::string old_colours = file_bytes(s.out + "/final.clr");
    for (int sig : {SIGINT, SIGTERM}) {
        const pid_t child = start(s.command_line());
        ASSERT_TRUE(wait_for_file(s.out + "/step_02.tif", child)) << "the run ended before its second step";
        kill(child, sig);
        const int status = wait_status(child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);  // a shell reports 128 + the signal
        for (const auto& f : files_in(s.out)) EXPECT_FALSE(is_unfinished_name(f)) << f;
        EXPECT_EQ(file_bytes(s.out + "/final.tif"), old_map);
        EXPECT_EQ(file_bytes(s.out + "/final.clr"), old_colours);
        EXPECT_FALSE(fs::exists(s.out + "/step_40.tif"));
        EXPECT_TRUE(files_in(s.tmp).empty()) << "temporary files left after signal " << sig;
    }
}

// A kill cannot be caught: tile files were unlinked when they were made, and
// an unfinished map has a name of its own that no map and no later run uses.
TEST(Interrupts, SigkillLeavesNoTileFileAndOnlyRecognisableUnfinishedMaps) {
    LongRun s;
    const pid_t child = start(s.command_line());
    ASSERT_TRUE(wait_for_file(s.out + "/step_02.tif", child)) << "the run ended before its second step";
    kill(child, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(wait_status(child)));
    EXPECT_TRUE(files_under(s.tmp).empty()) << files_under(s.tmp).front();
    const std::string killed = ".unfinished-" + std::to_string(child) + "-";
    for (const auto& f : files_in(s.out)) {
        if (f.rfind("step_", 0) == 0) continue;
        EXPECT_EQ(f[0], '.') << f;
        EXPECT_NE(f.find(killed), std::string::npos) << f;
    }
    EXPECT_FALSE(fs::exists(s.out + "/final.tif"));

    // What another process is still writing: a later run leaves it alone and
    // is not taken in by it.
    const std::string others = s.out + "/.final.tif.unfinished-1-abcdef";
    write_text(others, "being written");
    std::string text;
    ASSERT_EQ(run_command(s.command("output=final output_series=again num_steps=2"), &text), 0) << text;
    EXPECT_EQ(read_text(others), "being written");
    EXPECT_EQ(read_int_tif(s.out + "/final.tif").size(), 300u * 300u);
}

// ---------------------------------------------------------------------------
// A tiny memory limit pages tiles through their file: the same maps, cell for
// cell, as a run that keeps every tile in memory, on a grid of 4 x 6 tiles.

TEST(MemoryLimit, ATinyLimitGivesTheMapsOfAnUnlimitedRun) {
    Scenario s(250, 330, 4, 120);
    std::string text;
    ASSERT_EQ(run_command(s.command("output=free output_series=free"), &text), 0) << text;
    ASSERT_EQ(run_command(s.command("output=tight output_series=tight memory=0.000001 --verbose"), &text), 0)
        << text;
    EXPECT_NE(text.find("Number of segments in memory: 1 of 24 total"), std::string::npos) << text;
    EXPECT_EQ(raster_checksum(s.out + "/free.tif"), raster_checksum(s.out + "/tight.tif"));
    EXPECT_EQ(read_int_tif(s.out + "/free.tif"), read_int_tif(s.out + "/tight.tif"));
    for (int step = 1; step <= 4; ++step) {
        const std::string suffix = "_" + std::to_string(step) + ".tif";
        EXPECT_EQ(read_int_tif(s.out + "/free" + suffix), read_int_tif(s.out + "/tight" + suffix)) << step;
    }
}

// ---------------------------------------------------------------------------
// Sizes beyond the grid: the results of the grid's own bound, in bounded
// memory (the runs are held to 2 GB of address space; the sanitizer build
// reserves more than that for itself).

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_TEST_SANITIZED 1
#endif
#endif
#ifdef ORVANE_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string memory_cap() { return kSanitized ? "" : "ulimit -v 2000000 && "; }

TEST(HugeSizes, ANeighbourhoodBeyondTheGridGivesTheMapOfItsDiagonal) {
    Scenario s(20, 20, 3, 5);  // diagonal sqrt(19^2 + 19^2) < 27
    std::string text;
    ASSERT_EQ(run_command(s.command("output=diagonal n_dev_neighbourhood=27"), &text), 0) << text;
    ASSERT_EQ(run_command(memory_cap() + s.command("output=huge n_dev_neighbourhood=100000"), &text), 0)
        << text;
    EXPECT_EQ(read_int_tif(s.out + "/huge.tif"), read_int_tif(s.out + "/diagonal.tif"));
    EXPECT_EQ(run_command(s.command("output=widest n_dev_neighbourhood=2147483647"), &text), 1) << text;
    EXPECT_NE(text.find("Option n_dev_neighbourhood must be at most 1073741823"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(s.out + "/widest.tif"));
}

// A region beyond what a candidate's id holds is refused before any input
// is read or any file written.
TEST(HugeSizes, ARegionBeyondTheCandidateIdsIsRefusedBeforeAnyWork) {
    Scenario s(20, 20, 3, 5);
    write_text(s.out + "/REGION",
               "rows: 800000\ncols: 800000\nnorth: 800000\nsouth: 0\neast: 800000\nwest: 0\ncrs:\n");
    std::string text;
    EXPECT_EQ(run_command(memory_cap() + s.command("output=final"), &text), 1) << text;
    EXPECT_NE(text.find("The current region has 640000000000 cells (800000 rows, 800000 columns); a run "
                        "takes at most 549755813888"),
              std::string::npos)
        << text;
    EXPECT_EQ(files_in(s.out), std::vector<std::string>{"REGION"});
    EXPECT_TRUE(files_in(s.tmp).empty());
}

TEST(HugeSizes, APatchSizeOrDiscountBeyondTheGridGivesTheMapOfTheGridsSize) {
    Scenario s(20, 20, 3, 30);
    write_text(s.inputs + "/grid.txt", "400\n");
    write_text(s.inputs + "/huge.txt", "2147483647\n");
    write_text(s.inputs + "/one.txt", "1\n");
    std::string text;
    ASSERT_EQ(run_command(s.command("output=grid patch_sizes=grid.txt"), &text), 0) << text;
    ASSERT_EQ(run_command(memory_cap() + s.command("output=huge patch_sizes=huge.txt"), &text), 0) << text;
    ASSERT_EQ(
        run_command(memory_cap() + s.command("output=discounted patch_sizes=one.txt discount_factor=1e9"),
                    &text),
        0)
        << text;
    const std::vector<int32_t> grid = read_int_tif(s.out + "/grid.tif");
    EXPECT_EQ(read_int_tif(s.out + "/huge.tif"), grid);
    EXPECT_EQ(read_int_tif(s.out + "/discounted.tif"), grid);
}

}  // namespace
