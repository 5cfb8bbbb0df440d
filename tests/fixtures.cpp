/*
 * Implements the shared test helpers: scoped changes of process state, GeoTIFF writing and reading
 * through GDAL, checksums, shell runs and ready-made scenarios. Cell vectors are row-major and
 * hold band 1; the paired read and write functions carry nulls as INT32_MIN or NaN, while
 * raster_checksum and raster_cell take the stored values untouched. The scenario functions write a
 * scenario's maps and text files, then build a quoted shell prefix and command that run_command
 * executes. TempMapset and StderrCapture alter the whole process until their scope ends, so
 * overlapping instances of one type must end in reverse order of creation.
 */
#include "tests/fixtures.h"

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"

#include <gtest/gtest.h>

#include <gdal.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <array>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempMapset::TempMapset() {
    // mkdtemp writes the unique suffix over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/orvane-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir = d;
    old_cwd = fs::current_path().string();
    // An unset variable and an empty one are told apart by had_mapsets, so the destructor can
    // unset it again. The value is copied because the setenv below may invalidate the pointer.
    if (const char* m = std::getenv("VESKAR_MAPSETS")) {
        had_mapsets = true;
        old_mapsets = m;
    }
    setenv("VESKAR_MAPSETS", dir.c_str(), 1);
    fs::current_path(dir);
}

TempMapset::~TempMapset() {
    std::error_code ec;
    // The working directory is left before it is removed. The error_code overloads keep a failed
    // step from throwing out of a destructor.
    fs::current_path(old_cwd, ec);
    if (had_mapsets)
        setenv("VESKAR_MAPSETS", old_mapsets.c_str(), 1);
    else
        unsetenv("VESKAR_MAPSETS");
    fs::remove_all(dir, ec);
}

std::string wkt_of(const std::string& user_input) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRSetFromUserInput(srs, user_input.c_str());
    char* wkt = nullptr;
    // GDAL allocates the text, so it is copied into a std::string before CPLFree releases it.
    OSRExportToWkt(srs, &wkt);
    std::string out = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    return out;
}

// Returns the open dataset, which the caller owns: the write functions fill band 1 and then call
// GDALClose, which also flushes the cells to disk.
static GDALDatasetH create_tif(const std::string& path, const Grid& g, GDALDataType type) {
    GDALAllRegister();
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(drv, path.c_str(), g.cols, g.rows, 1, type, nullptr);
    if (!ds) throw std::runtime_error("cannot create " + path);
    // North-up geotransform: x grows by res per column and y falls by res per row. With the
    // default Grid, the upper left corner of cell (1, 2) lies at 500000 + 2 * 30 = 500060, 9000000
    // - 30 = 8999970.
    double gt[6] = {g.x0, g.res, 0, g.y0, 0, -g.res};
    GDALSetGeoTransform(ds, gt);
    // An empty srs gives a file without a coordinate reference system.
    if (!g.srs.empty()) GDALSetProjection(ds, wkt_of(g.srs).c_str());
    return ds;
}

void write_int_tif(const std::string& path, const Grid& g, const std::vector<int32_t>& values,
                   bool with_nodata) {
    // The product is taken in size_t and must match exactly: GDALRasterIO reads rows * cols cells
    // from the buffer whatever the vector's length.
    if (values.size() != size_t(g.rows) * g.cols) throw std::runtime_error("bad fixture size");
    GDALDatasetH ds = create_tif(path, g, GDT_Int32);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    // Without the nodata tag INT32_MIN is stored as an ordinary cell value.
    if (with_nodata) GDALSetRasterNoDataValue(b, double(std::numeric_limits<int32_t>::min()));
    // GDALRasterIO takes a non-const buffer for writing too, hence the copy of the const input.
    std::vector<int32_t> copy = values;
    if (GDALRasterIO(b, GF_Write, 0, 0, g.cols, g.rows, copy.data(), g.cols, g.rows, GDT_Int32, 0, 0) !=
        CE_None)
        throw std::runtime_error("write failed");
    GDALClose(ds);
}

void write_float_tif(const std::string& path, const Grid& g, const std::vector<float>& values) {
    if (values.size() != size_t(g.rows) * g.cols) throw std::runtime_error("bad fixture size");
    GDALDatasetH ds = create_tif(path, g, GDT_Float32);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(b, std::nan(""));
    std::vector<float> copy = values;
    if (GDALRasterIO(b, GF_Write, 0, 0, g.cols, g.rows, copy.data(), g.cols, g.rows, GDT_Float32, 0, 0) !=
        CE_None)
        throw std::runtime_error("write failed");
    GDALClose(ds);
}

std::vector<int32_t> read_int_tif(const std::string& path, int* rows, int* cols) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) throw std::runtime_error("cannot open " + path);
    int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    std::vector<int32_t> v(size_t(w) * h);
    if (GDALRasterIO(b, GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Int32, 0, 0) != CE_None)
        throw std::runtime_error("read failed");
    int has = 0;
    double nd = GDALGetRasterNoDataValue(b, &has);
    // Whatever nodata value the file declares becomes INT32_MIN, so tests compare with one null.
    // Every int32 is exact as a double, so the equality test loses nothing.
    if (has)
        for (auto& x : v)
            if (double(x) == nd) x = std::numeric_limits<int32_t>::min();
    GDALClose(ds);
    if (rows) *rows = h;
    if (cols) *cols = w;
    return v;
}

std::vector<float> read_float_tif(const std::string& path) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) throw std::runtime_error("cannot open " + path);
    int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    std::vector<float> v(size_t(w) * h);
    if (GDALRasterIO(b, GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0) != CE_None)
        throw std::runtime_error("read failed");
    int has = 0;
    double nd = GDALGetRasterNoDataValue(b, &has);
    // When the nodata value is NaN the null cells already read as NaN, and an equality test with
    // NaN would match no cell.
    if (has && !std::isnan(nd))
        for (auto& x : v)
            if (double(x) == nd) x = std::nanf("");
    GDALClose(ds);
    return v;
}

namespace {
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// The FNV-1a order: the byte is mixed in before the multiplication, which wraps modulo 2^64.
// Swapping the two would change every golden checksum.
uint64_t fnv1a64_byte(uint64_t hash, unsigned char byte) { return (hash ^ byte) * kFnvPrime; }
}  // namespace

// Empty input returns kFnvOffset unchanged.
uint64_t fnv1a64(const std::string& bytes) {
    uint64_t hash = kFnvOffset;
    for (char b : bytes) hash = fnv1a64_byte(hash, static_cast<unsigned char>(b));
    return hash;
}

uint64_t raster_checksum(const std::string& path) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) throw std::runtime_error("cannot open " + path);
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    std::vector<int32_t> v(size_t(w) * h);
    const CPLErr err =
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Int32, 0, 0);
    // The dataset is closed before the error is looked at, so a failed read does not leave it open
    // when the throw happens.
    GDALClose(ds);
    if (err != CE_None) throw std::runtime_error("read failed: " + path);
    uint64_t hash = kFnvOffset;
    for (int32_t x : v) {
        // Shifting an unsigned value, low byte first, gives the same bytes on any host: 1 is
        // hashed as 01 00 00 00 and -1 as four FF bytes.
        const auto u = static_cast<uint32_t>(x);
        for (int shift = 0; shift < 32; shift += 8)
            hash = fnv1a64_byte(hash, static_cast<unsigned char>(u >> shift));
    }
    return hash;
}

// Takes row before column, whereas GDALRasterIO wants the x offset, the column, first.
int32_t raster_cell(const std::string& path, int row, int col) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) throw std::runtime_error("cannot open " + path);
    int32_t value = 0;
    const CPLErr err =
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, col, row, 1, 1, &value, 1, 1, GDT_Int32, 0, 0);
    GDALClose(ds);
    if (err != CE_None) throw std::runtime_error("read failed: " + path);
    return value;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A file that cannot be opened reads as "", the same as an empty one. processes_with in the
// hostile fixture relies on this for processes that vanish during its scan.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) { return fs::exists(path); }

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/orvane-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    file = tmpl;
    // Text still buffered from before the capture must reach the old standard error, or it would
    // end up in the file. After dup2 descriptor 2 keeps the file open, so fd can be closed.
    fflush(stderr);
    saved_fd = dup(2);
    dup2(fd, 2);
    close(fd);
}

// The first call flushes into the file, puts the saved descriptor back, reads the file and deletes
// it. Later calls, including the destructor's, return the stored text.
std::string StderrCapture::text() {
    if (!stopped) {
        fflush(stderr);
        dup2(saved_fd, 2);
        close(saved_fd);
        stopped = true;
        captured = read_text(file);
        std::remove(file.c_str());
    }
    return captured;
}

StderrCapture::~StderrCapture() { text(); }

int run_command(const std::string& command, std::string* output) {
    // The redirection binds to the last command of the line, which after scenario_env's "cd ...
    // &&" is the program itself.
    std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf{};
    std::string out;
    // The pipe is read to its end before pclose waits, so a program with much output cannot block
    // on a full pipe.
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (output) *output = out;
    // -1 stands both for a pipe that could not be opened and for a shell that did not exit
    // normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Exceptions other than host::FatalError pass through to the caller.
std::string fatal_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const host::FatalError& e) {
        return e.what();
    }
    return "";
}

void set_unit_region(int rows, int cols) {
    Region region;
    region.rows = rows;
    region.cols = cols;
    // The extent equals the cell counts, which keeps it consistent with a resolution of 1: 3 rows
    // and 5 columns span north 3 to south 0 and west 0 to east 5.
    region.north = rows;
    region.south = 0;
    region.east = cols;
    region.west = 0;
    region.ns_res = 1;
    region.ew_res = 1;
    raster_set_window(region);
}

void expect_draws_made(int32_t seed, long draws) {
    ::srand48(seed);
    // Skips the draws the host should have made and then compares the next value of each
    // generator: with draws = 3 the fourth values must agree. The check itself takes one more draw
    // from the host.
    for (long i = 0; i < draws; i++) ::drand48();
    EXPECT_EQ(host_drand48(), ::drand48()) << "expected " << draws << " draws";
}

// Reseeds the C library's generator, whose state is global to the process.
std::vector<double> reference_draws(int32_t seed, int count) {
    ::srand48(seed);
    std::vector<double> v;
    for (int i = 0; i < count; i++) v.push_back(::drand48());
    return v;
}

void expect_same_floats(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++) {
        // NaN is not equal to itself, so nulls need a test of their own.
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << "cell " << i << " holds " << actual[i];
        else
            EXPECT_EQ(actual[i], expected[i]) << "cell " << i;
    }
}

PipeFile::PipeFile(const std::string& path, const std::string& text) {
    // The pipe is made before the thread starts, so it exists for a reader as soon as the
    // constructor returns.
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make pipe " + path);
    writer = std::thread([path, text] {
        // Blocks until a reader opens the other end, which is why it runs on a thread.
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        // Small texts fit the pipe's buffer, so the write ends even when the
        // reader stops early.
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
    });
}

// Waits for the writer, which ends after a reader has opened the pipe.
PipeFile::~PipeFile() { writer.join(); }

namespace {

// T is deduced from the std::function, so callers pass one and not a bare lambda. Cells are stored
// row by row: with 20 columns, cell (1, 3) is element 23.
template <typename T>
std::vector<T> cells_of(const Grid& grid, const std::function<T(int, int)>& cell) {
    std::vector<T> values(size_t(grid.rows) * size_t(grid.cols));
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c) values[size_t(r) * size_t(grid.cols) + size_t(c)] = cell(r, c);
    return values;
}

// Inside single quotes the shell expands nothing; a quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text becomes '', still one
// argument.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

}  // namespace

void write_scenario_int_map(const ScenarioFiles& scenario, const std::string& name,
                            const std::function<int32_t(int, int)>& cell) {
    write_int_tif(scenario.dir + "/" + name + ".tif", scenario.grid, cells_of(scenario.grid, cell));
}

void write_scenario_float_map(const ScenarioFiles& scenario, const std::string& name,
                              const std::function<float(int, int)>& cell) {
    write_float_tif(scenario.dir + "/" + name + ".tif", scenario.grid, cells_of(scenario.grid, cell));
}

void write_scenario_file(const ScenarioFiles& scenario, const std::string& file, const std::string& text) {
    write_text(scenario.dir + "/" + file, text);
}

void add_default_args(std::vector<std::string>& args, const std::vector<std::string>& defaults,
                      const std::string& given) {
    // The key is searched with its "=" sign: for gamma=1.5 the text "gamma=" is looked for in
    // `given`, whatever its value there. Entries already in `args` are not looked at.
    for (const std::string& arg : defaults)
        if (given.find(arg.substr(0, arg.find('=') + 1)) == std::string::npos) args.push_back(arg);
}

std::string scenario_env(const ScenarioFiles& scenario) {
    std::string env = "cd " + shell_quoted(scenario.dir) + " && ";
    if (!scenario.tmp.empty()) env += "TMPDIR=" + shell_quoted(scenario.tmp) + " ";
    env += "VESKAR_MAPSETS=" + shell_quoted(scenario.mapsets.empty() ? scenario.dir : scenario.mapsets) + " ";
    // exec replaces the shell with the program, so a signal sent to the shell's pid reaches the
    // program.
    return scenario.exec ? env + "exec " : env;
}

std::string scenario_options(const ScenarioFiles& scenario) {
    std::string options;
    for (const std::string& arg : scenario.args) options += (options.empty() ? "" : " ") + shell_quoted(arg);
    return options;
}

std::string scenario_command(const ScenarioFiles& scenario, const std::string& program,
                             const std::string& extra) {
    std::string command = scenario_env(scenario) + program;
    if (!scenario.args.empty()) command += " " + scenario_options(scenario);
    // `extra` is appended unquoted, so that redirections in it take effect.
    return extra.empty() ? command : command + " " + extra;
}

std::vector<std::string> scenario_argv(const ScenarioFiles& scenario) {
    std::vector<std::string> argv = {"orvane"};
    argv.insert(argv.end(), scenario.args.begin(), scenario.args.end());
    return argv;
}

SmallScenario::SmallScenario(const std::string& patch_sizes) {
    // Typed as int32_t so that both returns of the "dev" lambda below deduce the same type.
    constexpr int32_t null_cell = INT32_MIN;
    grid.rows = 20;
    grid.cols = 20;
    const ScenarioFiles files{mapset.dir, grid, "", "", false, {}};
    write_scenario_int_map(files, "dev", [](int r, int c) {
        if (r == 0 && c < 3) return null_cell;
        return r >= 8 && r < 12 && c >= 8 && c < 12 ? 1 : 0;
    });
    write_scenario_int_map(files, "sub", [](int, int c) { return c < 10 ? 1 : 2; });
    write_scenario_float_map(files, "pressure", [](int r, int c) {
        // Squared distance from cell (10, 10): the pressure is 10 there, 10 / (1 + 1) = 5 on the
        // four direct neighbours, and falls off outwards.
        const float d = float((r - 10) * (r - 10) + (c - 10) * (c - 10));
        return 10.0f / (1.0f + d);
    });
    write_scenario_float_map(files, "slope", [](int r, int c) { return float((r * 7 + c * 3) % 11); });
    write_scenario_file(files, "potential.csv",
                        "ID,intercept,devpressure,slope\n1,-1.5,0.8,-0.05\n2,-1.0,0.6,-0.1\n");
    write_scenario_file(files, "demand.csv", "year,1,2\n2020,5,3\n2021,5,3\n2022,4,4\n");
    write_scenario_file(files, "patches.txt", patch_sizes);
    tmp = mapset.path("tmp");
    std::filesystem::create_directory(tmp);
}

// File names are relative, so the options need the mapset as working directory, which env()
// arranges.
std::string SmallScenario::options() {
    return "developed=dev subregions=sub predictors=slope development_pressure=pressure"
           " n_dev_neighbourhood=2 development_pressure_approach=gravity gamma=1.5"
           " scaling_factor=1 devpot_params=potential.csv demand=demand.csv"
           " patch_sizes=patches.txt discount_factor=1 compactness_mean=0.4"
           " compactness_range=0.1 num_neighbors=4";
}

std::string SmallScenario::env() const { return scenario_env({mapset.dir, grid, "", tmp, false, {}}); }

PictureRead read_picture(const std::string& path, const std::array<int, 3>& rgb) {
    GDALAllRegister();
    PictureRead r;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return r;
    r.width = GDALGetRasterXSize(ds);
    r.height = GDALGetRasterYSize(ds);
    std::vector<std::vector<uint8_t>> band(3, std::vector<uint8_t>(size_t(r.width) * size_t(r.height)));
    // With fewer than three bands nothing is read and the zero-size result is returned; a failed
    // band read ends the same way, not with partial counts.
    bool read = GDALGetRasterCount(ds) >= 3;
    for (int b = 0; b < 3 && read; ++b)
        read = GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, r.width, r.height, band[b].data(),
                            r.width, r.height, GDT_Byte, 0, 0) == CE_None;
    std::set<std::array<uint8_t, 3>> colours;
    for (size_t i = 0; read && i < band[0].size(); ++i) {
        r.matching += band[0][i] == rgb[0] && band[1][i] == rgb[1] && band[2][i] == rgb[2];
        colours.insert({band[0][i], band[1][i], band[2][i]});
    }
    r.distinct = colours.size();
    GDALClose(ds);
    return read ? r : PictureRead{};
}
