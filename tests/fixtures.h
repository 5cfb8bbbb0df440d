// Small fixtures shared by the tests: a private mapset directory, GeoTIFFs
// written in code, captured standard error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Creates a fresh temporary directory, makes it the only mapset
// (VESKAR_MAPSETS) and the working directory; restores both and removes the
// directory at the end of the scope.
struct TempMapset {
    std::string dir;
    std::string old_cwd;
    std::string old_mapsets;
    bool had_mapsets = false;
    TempMapset();
    ~TempMapset();
    std::string path(const std::string& file) const { return dir + "/" + file; }
};

// Grid of the fixture rasters: rows x cols cells of `res` map units, upper
// left corner at (x0, y0), EPSG:32725 unless another WKT/EPSG text is given.
struct Grid {
    int rows = 4;
    int cols = 4;
    double x0 = 500000;
    double y0 = 9000000;
    double res = 30;
    std::string srs = "EPSG:32725";
};

// Writes a one-band GeoTIFF. Null cells: INT32_MIN for the integer form and
// NaN for the float form become the file's nodata value.
void write_int_tif(const std::string& path, const Grid& g, const std::vector<int32_t>& values,
                   bool with_nodata = true);
void write_float_tif(const std::string& path, const Grid& g, const std::vector<float>& values);
// Reads band 1 as int32 / float (nodata becomes INT32_MIN / NaN).
std::vector<int32_t> read_int_tif(const std::string& path, int* rows = nullptr, int* cols = nullptr);
std::vector<float> read_float_tif(const std::string& path);

// Golden checksums: FNV-1a 64 over bytes. For a raster, over the int32 cell
// values of band 1 as stored in the file (nodata cells as their stored value),
// row-major, each value as 4 little-endian bytes, read with GDAL directly so
// that the checksum does not depend on the code under test. Metadata (which
// carries the date) is not part of it.
uint64_t fnv1a64(const std::string& bytes);
uint64_t raster_checksum(const std::string& path);
// The stored value of one cell of band 1, read with GDAL directly.
int32_t raster_cell(const std::string& path, int row, int col);

void write_text(const std::string& path, const std::string& text);

// A picture (a plot's PNG) read back with GDAL: its size, how many of its
// pixels hold `rgb` and how many colours it has; zero size when it cannot
// be read as RGB.
struct PictureRead {
    int width = 0, height = 0;
    size_t matching = 0;
    size_t distinct = 0;
};
PictureRead read_picture(const std::string& path, const std::array<int, 3>& rgb);

// A named pipe at `path` that serves `text` once to the one reader that must
// open it before the end of the scope (what `<(command)` gives a program).
struct PipeFile {
    std::thread writer;
    PipeFile(const std::string& path, const std::string& text);
    ~PipeFile();
    PipeFile(const PipeFile&) = delete;
    PipeFile& operator=(const PipeFile&) = delete;
};
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);

// Captures what is written to standard error between construction and text().
struct StderrCapture {
    int saved_fd = -1;
    std::string file;
    StderrCapture();
    ~StderrCapture();
    std::string text();  // stops capturing and returns the text
    bool stopped = false;
    std::string captured;
};

// A full scenario for orvane written by a test: its maps (on one grid) and
// text files in one directory, and the arguments of the run that reads
// them, started through the shell with an environment of its own.
struct ScenarioFiles {
    std::string dir;                // the inputs; the run's working directory
    Grid grid;                      // the grid of the maps
    std::string mapsets;            // VESKAR_MAPSETS of the run; "" for dir alone
    std::string tmp;                // TMPDIR of the run; "" keeps the test's own
    bool exec = false;              // the shell becomes the program: the run's pid is the shell's
    std::vector<std::string> args;  // the program's arguments, in order
};

// <dir>/<name>.tif on the scenario's grid, cell (row, col) set to cell(row, col).
void write_scenario_int_map(const ScenarioFiles& scenario, const std::string& name,
                            const std::function<int32_t(int, int)>& cell);
void write_scenario_float_map(const ScenarioFiles& scenario, const std::string& name,
                              const std::function<float(int, int)>& cell);
// <dir>/<file>.
void write_scenario_file(const ScenarioFiles& scenario, const std::string& file, const std::string& text);
// Appends each key=value of `defaults` whose "key=" `given` does not hold.
void add_default_args(std::vector<std::string>& args, const std::vector<std::string>& defaults,
                      const std::string& given);
// "cd <dir> && [TMPDIR=<tmp> ]VESKAR_MAPSETS=<mapsets> [exec ]": what a
// command of the scenario's run starts with, every value quoted.
std::string scenario_env(const ScenarioFiles& scenario);
// The shell command running `program` on the scenario: its arguments, then
// `extra` as it is (more arguments, or redirections).
std::string scenario_command(const ScenarioFiles& scenario, const std::string& program,
                             const std::string& extra = "");
// The scenario's arguments, quoted, one space apart: the orvane options
// after the "--" of a program that runs orvane.
std::string scenario_options(const ScenarioFiles& scenario);
// The argument vector of the run inside the test's process: "orvane", then
// the arguments.
std::vector<std::string> scenario_argv(const ScenarioFiles& scenario);

// A 20 x 20 scenario in its own mapset: subregion 1 on the left half, 2 on
// the right, a developed core in the middle, three excluded cells in the
// first row; a pressure map, a slope predictor, a potential file, a demand of
// three steps ({5, 5, 4} and {3, 3, 4} cells) and the patch sizes given.
struct SmallScenario {
    TempMapset mapset;
    Grid grid;
    std::string tmp;  // TMPDIR of the runs, inside the mapset
    explicit SmallScenario(const std::string& patch_sizes);
    // orvane's options for it, without seed, outputs or step count.
    static std::string options();
    // "cd <mapset> && TMPDIR=<tmp> VESKAR_MAPSETS=<mapset> ", values quoted.
    std::string env() const;
};

// Float cells compared one by one, a null (NaN) equal to a null.
void expect_same_floats(const std::vector<float>& actual, const std::vector<float>& expected);

// Runs a command through /bin/sh, returns the exit status and fills output
// with standard output and standard error.
int run_command(const std::string& command, std::string* output = nullptr);

// The message of the fatal error `body` ends with; "" when it ends normally.
std::string fatal_message(const std::function<void()>& body);

// The WKT of a coordinate reference system given as GDAL takes it ("EPSG:32725").
std::string wkt_of(const std::string& user_input);

// Makes the current region rows x cols cells of one map unit, without a
// coordinate reference system.
void set_unit_region(int rows, int cols);

// The host generator, seeded with `seed`, must have made exactly `draws`
// draws (checked against the C library's drand48, the same sequence).
void expect_draws_made(int32_t seed, long draws);
// The first `count` draws of the sequence seeded with `seed`.
std::vector<double> reference_draws(int32_t seed, int count);
