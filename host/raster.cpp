// Raster maps through GDAL.
//
// Reading: each open map keeps the source row and column of every region
// row and column (nearest neighbour at cell centres) and caches the last
// source row it read, so a region finer than the map reads each source row
// once. When the map's columns line up with the region's, the row is read
// straight into the caller's buffer with one RasterIO call.
//
// Writing: rows are gathered into a strip one tile high and written a strip
// at a time, so every compressed tile is written exactly once. The file is
// created under a hidden temporary name in the mapset directory and renamed
// into place when it is complete.
#include "host/raster.h"

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

void ensure_gdal() {
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    (void)registered;
}

// Keeps GDAL from printing its own errors; ours name the map instead.
struct QuietGdalErrors {
    explicit QuietGdalErrors(bool reset_error = true) {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        if (reset_error) CPLErrorReset();
    }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

std::string gdal_error_text() {
    const char* msg = CPLGetLastErrorMsg();
    return (msg && *msg) ? std::string(msg) : std::string("unknown error");
}

// Shortest text that reads back as the same double.
std::string format_number(double v) {
    char buf[400];
    double a = std::abs(v);
    // Coordinates read best without exponents; very large or small values keep them.
    auto format = (a == 0 || (a >= 1e-6 && a < 1e15)) ? std::chars_format::fixed : std::chars_format::general;
    auto res = std::to_chars(buf, buf + sizeof buf, v, format);
    return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------
// Coordinate reference systems

struct Srs {
    OGRSpatialReferenceH h = nullptr;
    explicit Srs(const std::string& wkt) {
        if (wkt.empty()) return;
        h = OSRNewSpatialReference(nullptr);
        std::string copy = wkt;
        char* p = copy.data();
        if (OSRImportFromWkt(h, &p) != OGRERR_NONE) {
            OSRDestroySpatialReference(h);
            h = nullptr;
        }
    }
    ~Srs() {
        if (h) OSRDestroySpatialReference(h);
    }
    Srs(const Srs&) = delete;
    Srs& operator=(const Srs&) = delete;
};

std::string crs_display_name(const std::string& wkt) {
    if (wkt.empty()) return "none";
    Srs srs(wkt);
    if (!srs.h) return "unrecognised";
    const char* name = OSRGetName(srs.h);
    return (name && *name) ? std::string(name) : std::string("unnamed");
}

// Region-file form of a CRS: WKT, or "EPSG:<code>" written by hand.
bool crs_text_to_wkt(const std::string& text, std::string& wkt) {
    if (text.empty()) {
        wkt.clear();
        return true;
    }
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    OGRErr err = OGRERR_FAILURE;
    if (text.size() > 5 && (text.compare(0, 5, "EPSG:") == 0 || text.compare(0, 5, "epsg:") == 0)) {
        char* end = nullptr;
        long code = std::strtol(text.c_str() + 5, &end, 10);
        if (end && *end == '\0' && code > 0 && code < INT32_MAX) {
            QuietGdalErrors quiet;
            err = OSRImportFromEPSG(h, int(code));
        }
    } else {
        std::string copy = text;
        char* p = copy.data();
        QuietGdalErrors quiet;
        err = OSRImportFromWkt(h, &p);
    }
    bool ok = false;
    if (err == OGRERR_NONE) {
        char* out = nullptr;
        if (OSRExportToWkt(h, &out) == OGRERR_NONE && out) {
            wkt = out;
            ok = true;
        }
        CPLFree(out);
    }
    OSRDestroySpatialReference(h);
    return ok;
}

// ---------------------------------------------------------------------------
// Datasets

struct Dataset {
    GDALDatasetH h = nullptr;
    Dataset() = default;
    explicit Dataset(GDALDatasetH d) : h(d) {}
    ~Dataset() { reset(); }
    Dataset(Dataset&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Dataset& operator=(Dataset&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    void reset() {
        if (h) {
            QuietGdalErrors quiet(false);
            GDALClose(h);
            h = nullptr;
        }
    }
};

// Opens the file of a map for reading (fatal when it cannot be found or read).
Dataset open_map_dataset(const std::string& name, const std::string& mapset, bool update,
                         std::string* path_out = nullptr) {
    ensure_gdal();
    std::string path = host_raster_path(name, mapset);
    if (path.empty()) host_fatal_error(_("Raster map <%s> not found"), name.c_str());
    Dataset ds;
    {
        QuietGdalErrors quiet;
        unsigned flags = GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
        ds.h = GDALOpenEx(path.c_str(), flags, nullptr, nullptr, nullptr);
        if (!ds.h)
            host_fatal_error(_("Unable to open raster map <%s> (%s): %s"), name.c_str(),
                             path.c_str(), gdal_error_text().c_str());
    }
    if (GDALGetRasterCount(ds.h) < 1)
        host_fatal_error(_("Raster map <%s> (%s) has no raster band"), name.c_str(), path.c_str());
    if (path_out) *path_out = path;
    return ds;
}

// The map's grid: size, north-up geotransform and CRS.
struct SourceGrid {
    int rows = 0;
    int cols = 0;
    double gt[6] = {0, 1, 0, 0, 0, -1};
    std::string wkt;
};

SourceGrid read_source_grid(GDALDatasetH ds, const std::string& name) {
    SourceGrid g;
    g.rows = GDALGetRasterYSize(ds);
    g.cols = GDALGetRasterXSize(ds);
    if (GDALGetGeoTransform(ds, g.gt) != CE_None) {
        // No georeferencing: cell (0, 0) is the north-west cell of a unit grid.
        double unit[6] = {0, 1, 0, double(g.rows), 0, -1};
        std::copy(unit, unit + 6, g.gt);
    }
    if (g.gt[2] != 0 || g.gt[4] != 0)
        host_fatal_error(_("Raster map <%s> has a rotated grid, which is not supported"), name.c_str());
    if (g.gt[1] == 0 || g.gt[5] == 0)
        host_fatal_error(_("Raster map <%s> has a cell size of 0"), name.c_str());
    if (const char* wkt = GDALGetProjectionRef(ds)) g.wkt = wkt;
    return g;
}

Region region_of_grid(const SourceGrid& g) {
    Region r;
    r.rows = g.rows;
    r.cols = g.cols;
    double y1 = g.gt[3], y2 = g.gt[3] + g.rows * g.gt[5];
    double x1 = g.gt[0], x2 = g.gt[0] + g.cols * g.gt[1];
    r.north = std::max(y1, y2);
    r.south = std::min(y1, y2);
    r.west = std::min(x1, x2);
    r.east = std::max(x1, x2);
    r.ns_res = std::abs(g.gt[5]);
    r.ew_res = std::abs(g.gt[1]);
    r.crs_wkt = g.wkt;
    return r;
}

// ---------------------------------------------------------------------------
// Temporary files of maps being written, removed on SIGINT/SIGTERM too.

constexpr int kTempSlots = 64;
struct TempSlot {
    volatile sig_atomic_t used = 0;
    char path[4096] = {};
};
TempSlot g_temp_slots[kTempSlots];
struct sigaction g_prev_int, g_prev_term, g_prev_hup;
pid_t g_handler_pid = 0;

void remove_temp_maps_on_signal(int sig) {
    if (getpid() == g_handler_pid)
        for (auto& slot : g_temp_slots)
            if (slot.used) unlink(slot.path);
    // Then whatever was there before: the temporary directory's cleanup, or
    // the default action.
    struct sigaction& prev = sig == SIGINT ? g_prev_int : sig == SIGTERM ? g_prev_term : g_prev_hup;
    if (prev.sa_flags & SA_SIGINFO) {
        prev.sa_sigaction(sig, nullptr, nullptr);
        return;
    }
    if (prev.sa_handler == SIG_IGN) return;
    if (prev.sa_handler != SIG_DFL) {
        prev.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_cleanup() {
    if (g_handler_pid == getpid()) return;
    // The temporary directory installs its own cleanup first; ours runs
    // before it and hands over.
    host_temp_directory();
    g_handler_pid = getpid();
    struct sigaction sa {};
    sa.sa_handler = remove_temp_maps_on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction current {};
    const std::pair<int, struct sigaction*> sigs[] = {{SIGINT, &g_prev_int}, {SIGTERM, &g_prev_term},
                                                      {SIGHUP, &g_prev_hup}};
    for (auto [sig, prev] : sigs) {
        // A signal ignored on purpose (nohup) stays ignored.
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        // Already ours (inherited across fork): keep what it hands over to.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == remove_temp_maps_on_signal) continue;
        sigaction(sig, &sa, prev);
    }
}

int claim_temp_slot(const std::string& path) {
    if (path.size() >= sizeof(g_temp_slots[0].path)) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        if (!g_temp_slots[i].used) {
            std::copy(path.begin(), path.end(), g_temp_slots[i].path);
            g_temp_slots[i].path[path.size()] = '\0';
            g_temp_slots[i].used = 1;
            return i;
        }
    }
    return -1;  // only the signal cleanup is lost; normal paths still remove it
}

void release_temp_slot(int slot) {
    if (slot >= 0) g_temp_slots[slot].used = 0;
}

// ---------------------------------------------------------------------------
// Open maps

struct OpenMap {
    bool writing = false;
    std::string name;  // as given, for messages
    std::string path;  // the map's file
    Dataset ds;
    GDALRasterBandH band = nullptr;
    RasterType type = CELL_INT;
    int region_rows = 0;
    int region_cols = 0;

    // Reading.
    GDALDataType band_type = GDT_Unknown;
    bool has_nodata = false;
    double nodata = 0;            // in the band's own type
    bool nodata_int_valid = false;
    int32_t nodata_int = 0;
    std::vector<int> row_map;     // region row -> source row, -1 outside
    std::vector<int> col_map;     // region column -> source column, -1 outside
    int col0 = 0;                 // first source column needed
    int span = 0;                 // number of source columns needed
    bool identity_cols = false;   // col_map[c] == col0 + c for every c
    int cached_row = -1;
    GDALDataType cached_type = GDT_Unknown;
    std::vector<unsigned char> cache;

    // Bytes of one row of the file's blocks: what GDAL's block cache must
    // hold for this map while its rows are read or written in order.
    int64_t block_row_bytes = 0;

    // Writing.
    std::string temp_path;
    std::string crs_wkt;
    int temp_slot = -1;
    int next_row = 0;
    int strip_rows = 0;           // rows per strip (the tile height)
    int strip_first = 0;          // region row of the strip's first row
    int strip_filled = 0;
    std::vector<unsigned char> strip;
};

void discard_unfinished(OpenMap& m) {
    m.ds.reset();
    if (!m.temp_path.empty()) {
        std::remove(m.temp_path.c_str());
        // GDAL may have left a side-car file next to the temporary one.
        std::remove((m.temp_path + ".aux.xml").c_str());
        m.temp_path.clear();
    }
    release_temp_slot(m.temp_slot);
    m.temp_slot = -1;
}

struct MapTable {
    std::vector<std::unique_ptr<OpenMap>> maps;
    MapTable() = default;
    MapTable(const MapTable&) = delete;
    MapTable& operator=(const MapTable&) = delete;
    // Runs while the process exits, after the projection library's
    // per-thread state is gone: maps being written hold no CRS yet and can
    // be closed and removed; maps being read are left to the exit.
    ~MapTable() {
        for (auto& m : maps) {
            if (!m) continue;
            if (m->writing)
                discard_unfinished(*m);
            else
                m->ds.h = nullptr;
        }
    }
};

MapTable& map_table() {
    static MapTable table;
    return table;
}

int add_open_map(std::unique_ptr<OpenMap> m) {
    auto& maps = map_table().maps;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (!maps[i]) {
            maps[i] = std::move(m);
            return int(i);
        }
    }
    maps.push_back(std::move(m));
    return int(maps.size() - 1);
}

OpenMap& open_map(int fd) {
    auto& maps = map_table().maps;
    if (fd < 0 || size_t(fd) >= maps.size() || !maps[size_t(fd)])
        host_fatal_error("Invalid raster map descriptor %d", fd);
    return *maps[size_t(fd)];
}

void forget_open_map(int fd) { map_table().maps[size_t(fd)].reset(); }

int64_t block_row_bytes_of(GDALRasterBandH band, int file_cols) {
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    bx = std::max(bx, 1);
    by = std::max(by, 1);
    const int64_t blocks = (int64_t(file_cols) + bx - 1) / bx;
    return blocks * bx * by * GDALGetDataTypeSizeBytes(GDALGetRasterDataType(band));
}

// Sizes GDAL's block cache to what the open maps need (twice one row of
// blocks each, at least 64 MB) instead of its default share of the machine's
// memory, which would sit outside the run's memory budget. A GDAL_CACHEMAX
// set by the user wins.
void fit_block_cache() {
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr)) return;
    int64_t need = 0;
    for (const auto& m : map_table().maps)
        if (m) need += m->block_row_bytes;
    const int64_t floor = int64_t(64) << 20;
    const int64_t wanted = std::max(floor, 2 * need);
    if (wanted > GDALGetCacheMax64() || GDALGetCacheMax64() > std::max(floor, 4 * need))
        GDALSetCacheMax64(wanted);
}

// Abandons a map being written and ends the run with the message.
[[noreturn]] void fail_writing(int fd, const std::string& message) {
    OpenMap& m = open_map(fd);
    discard_unfinished(m);
    forget_open_map(fd);
    host_fatal_error("%s", message.c_str());
}

// ---------------------------------------------------------------------------
// The current region

std::optional<Region> g_window;

// The region file "<current mapset>/REGION" holds "key: value" lines: rows,
// cols, north, south, east, west and crs (WKT on one line, "EPSG:<code>", or
// empty for none); '#' starts a comment line. The cell sizes follow from the
// bounds and the counts.
std::string region_file_path() { return host_current_mapset_dir() + "/REGION"; }

void normalize_region(Region& r) {
    r.ns_res = (r.north - r.south) / r.rows;
    r.ew_res = (r.east - r.west) / r.cols;
}

bool region_is_valid(const Region& r) {
    return r.rows > 0 && r.cols > 0 && std::isfinite(r.north) && std::isfinite(r.south) &&
           std::isfinite(r.east) && std::isfinite(r.west) && r.north > r.south && r.east > r.west;
}

// ---------------------------------------------------------------------------
// Cell conversion

bool is_small_int(GDALDataType t) {
    return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Int32;
}

// Type in which a source row is read for a target cell type: one that holds
// every source value exactly, so truncation and nodata tests are ours.
GDALDataType read_type_for(GDALDataType band_type, RasterType target) {
    switch (target) {
    case CELL_INT:
        return is_small_int(band_type) ? GDT_Int32 : GDT_Float64;
    case CELL_FLOAT:
        return (band_type == GDT_Float32 || band_type == GDT_Byte || band_type == GDT_UInt16 ||
                band_type == GDT_Int16)
                   ? GDT_Float32
                   : GDT_Float64;
    default:
        return GDT_Float64;
    }
}

GDALDataType gdal_type_of(RasterType t) {
    return t == CELL_INT ? GDT_Int32 : t == CELL_FLOAT ? GDT_Float32 : GDT_Float64;
}

inline int32_t int_from_double(double v, const OpenMap& m) {
    if (std::isnan(v) || (m.has_nodata && v == m.nodata)) return RASTER_INT_NULL;
    // Beyond the 32-bit range there is no integer to truncate to.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return RASTER_INT_NULL;
    return int32_t(v);  // truncation toward zero
}

inline float float_from_double(double v, const OpenMap& m) {
    if (std::isnan(v) || (m.has_nodata && v == m.nodata)) return std::numeric_limits<float>::quiet_NaN();
    return float(v);
}

inline double double_from_double(double v, const OpenMap& m) {
    if (m.has_nodata && v == m.nodata) return std::numeric_limits<double>::quiet_NaN();
    return v;
}

inline int32_t int_from_int(int32_t v, const OpenMap& m) {
    return (m.nodata_int_valid && v == m.nodata_int) ? RASTER_INT_NULL : v;
}

inline float float_from_float(float v, const OpenMap& m) {
    if (m.has_nodata && !std::isnan(m.nodata) && double(v) == m.nodata)
        return std::numeric_limits<float>::quiet_NaN();
    return v;
}

void read_source_row(OpenMap& m, int src_row, void* dest, GDALDataType type) {
    CPLErrorReset();
    CPLErr err;
    {
        QuietGdalErrors quiet;
        err = GDALRasterIO(m.band, GF_Read, m.col0, src_row, m.span, 1, dest, m.span, 1, type, 0, 0);
    }
    if (err != CE_None)
        host_fatal_error(_("Unable to read row %d of raster map <%s>: %s"), src_row, m.name.c_str(),
                         gdal_error_text().c_str());
}

template <typename Src, typename Dst, typename Convert>
void map_cells(const OpenMap& m, const void* cache, void* buf, Dst null_value, Convert convert) {
    const Src* src = static_cast<const Src*>(cache);
    Dst* out = static_cast<Dst*>(buf);
    for (int c = 0; c < m.region_cols; ++c) {
        int s = m.col_map[size_t(c)];
        out[c] = s < 0 ? null_value : convert(src[s - m.col0], m);
    }
}

void convert_row_type(const void* in, RasterType in_type, void* out, RasterType out_type, int count) {
    for (int i = 0; i < count; ++i) {
        double v;
        bool null = false;
        switch (in_type) {
        case CELL_INT: {
            int32_t x = static_cast<const int32_t*>(in)[i];
            null = x == RASTER_INT_NULL;
            v = x;
            break;
        }
        case CELL_FLOAT: v = static_cast<const float*>(in)[i]; null = std::isnan(v); break;
        default: v = static_cast<const double*>(in)[i]; null = std::isnan(v); break;
        }
        switch (out_type) {
        case CELL_INT:
            static_cast<int32_t*>(out)[i] =
                (null || !(v > -2147483649.0 && v < 2147483648.0)) ? RASTER_INT_NULL : int32_t(v);
            break;
        case CELL_FLOAT:
            static_cast<float*>(out)[i] = null ? std::numeric_limits<float>::quiet_NaN() : float(v);
            break;
        default:
            static_cast<double*>(out)[i] = null ? std::numeric_limits<double>::quiet_NaN() : v;
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Writing helpers

bool legal_map_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (unsigned char ch : name)
        if (ch <= ' ' || ch >= 127 || ch == '/' || ch == '"' || ch == '\'' || ch == '@' || ch == ',' ||
            ch == '=' || ch == '*' || ch == '\\')
            return false;
    return true;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void write_strip(int fd) {
    OpenMap& m = open_map(fd);
    if (m.strip_filled == 0) return;
    CPLErr err;
    {
        QuietGdalErrors quiet;
        err = GDALRasterIO(m.band, GF_Write, 0, m.strip_first, m.region_cols, m.strip_filled,
                           m.strip.data(), m.region_cols, m.strip_filled, gdal_type_of(m.type), 0, 0);
        if (err != CE_None)
            fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                         gdal_error_text().c_str()));
    }
    m.strip_first += m.strip_filled;
    m.strip_filled = 0;
}

std::string strip_tif_extension(const std::string& path) {
    fs::path p(path);
    return p.replace_extension().string();
}

void remove_side_files(const std::string& map_path) {
    std::string base = strip_tif_extension(map_path);
    std::error_code ec;
    fs::remove(map_path + ".aux.xml", ec);
    fs::remove(base + ".qml", ec);
    fs::remove(base + ".clr", ec);
}

void write_metadata_items(const std::string& name, const std::string& mapset,
                          const std::vector<std::pair<std::string, std::string>>& items) {
    std::string path;
    Dataset ds = open_map_dataset(name, mapset, true, &path);
    QuietGdalErrors quiet;
    for (const auto& [key, value] : items) {
        // An empty value removes the item.
        if (GDALSetMetadataItem(ds.h, key.c_str(), value.empty() ? nullptr : value.c_str(), nullptr) != CE_None)
            host_fatal_error(_("Unable to write metadata of raster map <%s>: %s"), name.c_str(),
                             gdal_error_text().c_str());
    }
    GDALFlushCache(ds.h);
    ds.reset();
    if (CPLGetLastErrorType() >= CE_Failure)
        host_fatal_error(_("Unable to write metadata of raster map <%s>: %s"), name.c_str(),
                         gdal_error_text().c_str());
}

void write_text_file_atomically(const std::string& path, const std::string& text, const std::string& what) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        f.flush();
        if (!f) {
            std::error_code ec;
            fs::remove(tmp, ec);
            host_fatal_error(_("Unable to write %s <%s>"), what.c_str(), path.c_str());
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        host_fatal_error(_("Unable to write %s <%s>"), what.c_str(), path.c_str());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Region

Region raster_get_cellhd(const std::string& name, const std::string& mapset) {
    Dataset ds = open_map_dataset(name, mapset, false);
    return region_of_grid(read_source_grid(ds.h, name));
}

bool raster_read_region_file(Region& region) {
    std::string path = region_file_path();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream f(path);
    if (!f) host_fatal_error(_("Unable to read region file <%s>"), path.c_str());
    Region r;
    bool seen[6] = {};
    const char* keys[6] = {"rows", "cols", "north", "south", "east", "west"};
    std::string line;
    int line_no = 0;
    while (std::getline(f, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t colon = line.find(':', first);
        if (colon == std::string::npos)
            host_fatal_error(_("Region file <%s>, line %d: expected 'key: value'"), path.c_str(), line_no);
        std::string key = line.substr(first, colon - first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(colon + 1);
        size_t vs = value.find_first_not_of(" \t");
        value = vs == std::string::npos ? "" : value.substr(vs);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (key == "crs") {
            if (!crs_text_to_wkt(value, r.crs_wkt))
                host_fatal_error(_("Region file <%s>, line %d: unrecognised coordinate reference system"),
                                 path.c_str(), line_no);
            continue;
        }
        int k = 0;
        while (k < 6 && key != keys[k]) ++k;
        if (k == 6)
            host_fatal_error(_("Region file <%s>, line %d: unknown key '%s'"), path.c_str(), line_no, key.c_str());
        char* end = nullptr;
        errno = 0;
        if (k < 2) {
            long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno || v <= 0 || v > INT32_MAX)
                host_fatal_error(_("Region file <%s>, line %d: '%s' is not a positive whole number"),
                                 path.c_str(), line_no, value.c_str());
            (k == 0 ? r.rows : r.cols) = int(v);
        } else {
            double v = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(v))
                host_fatal_error(_("Region file <%s>, line %d: '%s' is not a number"), path.c_str(), line_no,
                                 value.c_str());
            (k == 2 ? r.north : k == 3 ? r.south : k == 4 ? r.east : r.west) = v;
        }
        seen[k] = true;
    }
    for (int k = 0; k < 6; ++k)
        if (!seen[k]) host_fatal_error(_("Region file <%s>: '%s' is missing"), path.c_str(), keys[k]);
    if (!region_is_valid(r))
        host_fatal_error(_("Region file <%s>: north must be above south and east right of west"), path.c_str());
    normalize_region(r);
    region = r;
    return true;
}

void raster_put_region_file(const Region& region) {
    Region r = region;
    if (!region_is_valid(r)) host_fatal_error(_("Invalid region: %d rows, %d columns"), r.rows, r.cols);
    normalize_region(r);
    std::ostringstream out;
    out << "rows: " << r.rows << "\n"
        << "cols: " << r.cols << "\n"
        << "north: " << format_number(r.north) << "\n"
        << "south: " << format_number(r.south) << "\n"
        << "east: " << format_number(r.east) << "\n"
        << "west: " << format_number(r.west) << "\n"
        << "crs: " << r.crs_wkt << "\n";
    write_text_file_atomically(region_file_path(), out.str(), "region file");
    g_window = r;
}

const Region& raster_get_window() {
    if (!g_window) {
        Region r;
        if (raster_read_region_file(r)) {
            g_window = r;
        } else {
            std::string first = host_first_raster_input();
            if (first.empty())
                host_fatal_error(_("No current region: the current mapset has no region file and no "
                                   "raster map was given to take the grid from"));
            r = raster_get_cellhd(first, "");
            host_verbose_message(_("Current region taken from raster map <%s>: %d rows, %d columns"),
                                 first.c_str(), r.rows, r.cols);
            g_window = r;
        }
    }
    return *g_window;
}

void raster_set_window(const Region& region) {
    Region r = region;
    if (!region_is_valid(r)) host_fatal_error(_("Invalid region: %d rows, %d columns"), r.rows, r.cols);
    normalize_region(r);
    g_window = r;
}

void raster_reset_window() { g_window.reset(); }

std::string raster_crs_name(const std::string& wkt) { return crs_display_name(wkt); }

std::string raster_describe_region(const Region& r) {
    std::ostringstream out;
    out << "rows:  " << r.rows << "\n"
        << "cols:  " << r.cols << "\n"
        << "north: " << format_number(r.north) << "\n"
        << "south: " << format_number(r.south) << "\n"
        << "east:  " << format_number(r.east) << "\n"
        << "west:  " << format_number(r.west) << "\n"
        << "nsres: " << format_number(r.ns_res) << "\n"
        << "ewres: " << format_number(r.ew_res) << "\n"
        << "crs:   " << crs_display_name(r.crs_wkt) << "\n";
    return out.str();
}

int raster_window_rows() { return raster_get_window().rows; }
int raster_window_cols() { return raster_get_window().cols; }

// ---------------------------------------------------------------------------
// Reading

int raster_open_old(const std::string& name, const std::string& mapset) {
    const Region& region = raster_get_window();
    auto m = std::make_unique<OpenMap>();
    m->name = name;
    m->ds = open_map_dataset(name, mapset, false, &m->path);
    SourceGrid g = read_source_grid(m->ds.h, name);

    if (!g.wkt.empty() && !region.crs_wkt.empty()) {
        Srs map_srs(g.wkt), region_srs(region.crs_wkt);
        if (map_srs.h && region_srs.h && !OSRIsSame(map_srs.h, region_srs.h))
            host_fatal_error(_("Raster map <%s> is in another coordinate reference system (%s) than the "
                               "current region (%s); reproject it first"),
                             name.c_str(), crs_display_name(g.wkt).c_str(),
                             crs_display_name(region.crs_wkt).c_str());
    }

    m->band = GDALGetRasterBand(m->ds.h, 1);
    m->band_type = GDALGetRasterDataType(m->band);
    int has = 0;
    double nd = GDALGetRasterNoDataValue(m->band, &has);
    m->has_nodata = has != 0;
    if (m->has_nodata && m->band_type == GDT_Float32 && !std::isnan(nd)) nd = double(float(nd));
    m->nodata = nd;
    m->nodata_int_valid = m->has_nodata && nd == std::trunc(nd) && nd >= -2147483648.0 && nd <= 2147483647.0;
    if (m->nodata_int_valid) m->nodata_int = int32_t(nd);

    m->region_rows = region.rows;
    m->region_cols = region.cols;
    m->row_map.resize(size_t(region.rows));
    for (int r = 0; r < region.rows; ++r) {
        double y = region.north - (r + 0.5) * region.ns_res;
        double sr = std::floor((y - g.gt[3]) / g.gt[5]);
        m->row_map[size_t(r)] = (sr >= 0 && sr < g.rows) ? int(sr) : -1;
    }
    m->col_map.resize(size_t(region.cols));
    int lo = std::numeric_limits<int>::max(), hi = -1;
    for (int c = 0; c < region.cols; ++c) {
        double x = region.west + (c + 0.5) * region.ew_res;
        double sc = std::floor((x - g.gt[0]) / g.gt[1]);
        int s = (sc >= 0 && sc < g.cols) ? int(sc) : -1;
        m->col_map[size_t(c)] = s;
        if (s >= 0) {
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
    }
    if (hi >= 0) {
        m->col0 = lo;
        m->span = hi - lo + 1;
    }
    m->identity_cols = m->span == region.cols;
    for (int c = 0; m->identity_cols && c < region.cols; ++c)
        if (m->col_map[size_t(c)] != m->col0 + c) m->identity_cols = false;

    m->block_row_bytes = block_row_bytes_of(m->band, g.cols);
    const int fd = add_open_map(std::move(m));
    fit_block_cache();
    return fd;
}

void raster_get_row(int fd, void* buf, int row, RasterType type) {
    OpenMap& m = open_map(fd);
    if (m.writing) host_fatal_error("Raster map <%s> is open for writing, not reading", m.name.c_str());
    if (row < 0 || row >= m.region_rows)
        host_fatal_error("Row %d is outside the current region (%d rows) reading raster map <%s>", row,
                         m.region_rows, m.name.c_str());
    int src_row = m.row_map[size_t(row)];
    if (src_row < 0 || m.span == 0) {
        raster_set_null_value(buf, m.region_cols, type);
        return;
    }
    GDALDataType rt = read_type_for(m.band_type, type);

    // Same columns as the region and a type that needs no conversion: read
    // into the caller's buffer and only mark the nodata cells.
    if (m.identity_cols && rt == gdal_type_of(type)) {
        read_source_row(m, src_row, buf, rt);
        if (type == CELL_INT) {
            if (m.nodata_int_valid) {
                int32_t* out = static_cast<int32_t*>(buf);
                for (int c = 0; c < m.region_cols; ++c)
                    if (out[c] == m.nodata_int) out[c] = RASTER_INT_NULL;
            }
        } else if (m.has_nodata && !std::isnan(m.nodata)) {
            if (type == CELL_FLOAT) {
                float* out = static_cast<float*>(buf);
                for (int c = 0; c < m.region_cols; ++c) out[c] = float_from_float(out[c], m);
            } else {
                double* out = static_cast<double*>(buf);
                for (int c = 0; c < m.region_cols; ++c) out[c] = double_from_double(out[c], m);
            }
        }
        return;
    }

    if (m.cached_row != src_row || m.cached_type != rt) {
        m.cache.resize(size_t(m.span) * size_t(GDALGetDataTypeSizeBytes(rt)));
        m.cached_row = -1;
        read_source_row(m, src_row, m.cache.data(), rt);
        m.cached_row = src_row;
        m.cached_type = rt;
    }
    const void* cache = m.cache.data();
    const float fnull = std::numeric_limits<float>::quiet_NaN();
    const double dnull = std::numeric_limits<double>::quiet_NaN();
    switch (type) {
    case CELL_INT:
        if (rt == GDT_Int32)
            map_cells<int32_t, int32_t>(m, cache, buf, RASTER_INT_NULL, int_from_int);
        else
            map_cells<double, int32_t>(m, cache, buf, RASTER_INT_NULL, int_from_double);
        break;
    case CELL_FLOAT:
        if (rt == GDT_Float32)
            map_cells<float, float>(m, cache, buf, fnull, float_from_float);
        else
            map_cells<double, float>(m, cache, buf, fnull, float_from_double);
        break;
    default:
        map_cells<double, double>(m, cache, buf, dnull, double_from_double);
        break;
    }
}

// ---------------------------------------------------------------------------
// Writing

int raster_open_new(const std::string& name, RasterType type) {
    ensure_gdal();
    const Region& region = raster_get_window();
    std::string bare = name, qualifier;
    if (host_unqualified_name(name, "", bare, qualifier) &&
        qualifier != host_mapset_name(host_current_mapset_dir()))
        host_fatal_error(_("Raster map <%s> cannot be written: maps are written in the current mapset <%s> only"),
                         name.c_str(), host_mapset_name(host_current_mapset_dir()).c_str());
    if (!legal_map_name(bare)) host_fatal_error(_("<%s> is an illegal raster map name"), name.c_str());
    std::string path = host_new_raster_path(bare);
    std::error_code ec;
    if (fs::exists(path, ec) && !host_overwrite_allowed())
        host_fatal_error(_("Raster map <%s> already exists (%s); use --overwrite to replace it"), name.c_str(),
                         path.c_str());

    auto m = std::make_unique<OpenMap>();
    m->writing = true;
    m->name = name;
    m->path = path;
    m->type = type;
    m->region_rows = region.rows;
    m->region_cols = region.cols;
    m->crs_wkt = region.crs_wkt;

    // A unique hidden name beside the map, so the rename stays on one file system.
    fs::path final_path(path);
    std::string tmpl = (final_path.parent_path() / ("." + final_path.filename().string() + ".XXXXXX")).string();
    int tfd = mkstemp(tmpl.data());
    if (tfd < 0)
        host_fatal_error(_("Unable to create raster map <%s> in <%s>: %s"), name.c_str(),
                         final_path.parent_path().c_str(), std::strerror(errno));
    fchmod(tfd, 0666 & ~current_umask());
    close(tfd);
    install_signal_cleanup();
    m->temp_path = tmpl;
    m->temp_slot = claim_temp_slot(tmpl);

    const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER", nullptr};
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    std::string error;
    {
        QuietGdalErrors quiet;
        if (drv)
            m->ds.h = GDALCreate(drv, m->temp_path.c_str(), region.cols, region.rows, 1, gdal_type_of(type),
                                 const_cast<char**>(options));
        if (!m->ds.h) error = gdal_error_text();
    }
    if (!m->ds.h) {
        discard_unfinished(*m);
        host_fatal_error(_("Unable to create raster map <%s>: %s"), name.c_str(), error.c_str());
    }
    double gt[6] = {region.west, region.ew_res, 0, region.north, 0, -region.ns_res};
    m->band = GDALGetRasterBand(m->ds.h, 1);
    {
        QuietGdalErrors quiet;
        // The CRS is set at close: a dataset holding one needs the projection
        // library when it is closed, which is gone while the process exits.
        bool ok = GDALSetGeoTransform(m->ds.h, gt) == CE_None;
        double nodata = type == CELL_INT ? double(RASTER_INT_NULL) : std::numeric_limits<double>::quiet_NaN();
        if (ok) ok = GDALSetRasterNoDataValue(m->band, nodata) == CE_None;
        if (!ok) {
            error = gdal_error_text();
            discard_unfinished(*m);
            host_fatal_error(_("Unable to create raster map <%s>: %s"), name.c_str(), error.c_str());
        }
    }
    int bx = 0, by = 0;
    GDALGetBlockSize(m->band, &bx, &by);
    m->strip_rows = std::clamp(by, 1, region.rows);
    m->strip.resize(size_t(m->strip_rows) * size_t(region.cols) * raster_cell_size(type));
    m->block_row_bytes = block_row_bytes_of(m->band, region.cols);
    const int fd = add_open_map(std::move(m));
    fit_block_cache();
    return fd;
}

void raster_put_row(int fd, const void* buf, RasterType type) {
    OpenMap& m = open_map(fd);
    if (!m.writing) host_fatal_error("Raster map <%s> is open for reading, not writing", m.name.c_str());
    if (m.next_row >= m.region_rows)
        fail_writing(fd, host_format("Too many rows written to raster map <%s> (the region has %d)",
                                     m.name.c_str(), m.region_rows));
    size_t cell = raster_cell_size(m.type);
    unsigned char* dest = m.strip.data() + size_t(m.strip_filled) * size_t(m.region_cols) * cell;
    if (type == m.type)
        std::memcpy(dest, buf, size_t(m.region_cols) * cell);
    else
        convert_row_type(buf, type, dest, m.type, m.region_cols);
    ++m.strip_filled;
    ++m.next_row;
    if (m.strip_filled == m.strip_rows) write_strip(fd);
}

void raster_put_c_row(int fd, const int32_t* buf) { raster_put_row(fd, buf, CELL_INT); }

void raster_close(int fd) {
    OpenMap& m = open_map(fd);
    if (!m.writing) {
        forget_open_map(fd);
        return;
    }
    // Rows never written are null, as for a map closed early.
    while (m.next_row < m.region_rows) {
        size_t cell = raster_cell_size(m.type);
        unsigned char* dest = m.strip.data() + size_t(m.strip_filled) * size_t(m.region_cols) * cell;
        raster_set_null_value(dest, m.region_cols, m.type);
        ++m.strip_filled;
        ++m.next_row;
        if (m.strip_filled == m.strip_rows) write_strip(fd);
    }
    write_strip(fd);
    {
        QuietGdalErrors quiet;
        if (!m.crs_wkt.empty() && GDALSetProjection(m.ds.h, m.crs_wkt.c_str()) != CE_None)
            fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                         gdal_error_text().c_str()));
        GDALFlushCache(m.ds.h);
        GDALClose(m.ds.h);
        m.ds.h = nullptr;
        if (CPLGetLastErrorType() >= CE_Failure)
            fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                         gdal_error_text().c_str()));
    }
    std::error_code ec;
    fs::rename(m.temp_path, m.path, ec);
    if (ec)
        fail_writing(fd, host_format(_("Unable to write raster map <%s> (%s): %s"), m.name.c_str(),
                                     m.path.c_str(), ec.message().c_str()));
    // The colours of a replaced map do not describe the new one.
    remove_side_files(m.path);
    // Anything GDAL could not keep inside the file follows the map.
    if (fs::exists(m.temp_path + ".aux.xml", ec)) fs::rename(m.temp_path + ".aux.xml", m.path + ".aux.xml", ec);
    m.temp_path.clear();
    release_temp_slot(m.temp_slot);
    m.temp_slot = -1;
    forget_open_map(fd);
}

void raster_unopen(int fd) {
    OpenMap& m = open_map(fd);
    discard_unfinished(m);
    forget_open_map(fd);
}

std::vector<unsigned char> raster_allocate_buf(RasterType type) {
    return std::vector<unsigned char>(size_t(raster_window_cols()) * raster_cell_size(type));
}

std::vector<int32_t> raster_allocate_c_buf() { return std::vector<int32_t>(size_t(raster_window_cols())); }

void raster_set_c_null_value(int32_t* cells, int count) { std::fill(cells, cells + count, RASTER_INT_NULL); }

void raster_set_f_null_value(float* cells, int count) {
    std::fill(cells, cells + count, std::numeric_limits<float>::quiet_NaN());
}

void raster_set_null_value(void* cells, int count, RasterType type) {
    switch (type) {
    case CELL_INT: raster_set_c_null_value(static_cast<int32_t*>(cells), count); break;
    case CELL_FLOAT: raster_set_f_null_value(static_cast<float*>(cells), count); break;
    default: {
        double* d = static_cast<double*>(cells);
        std::fill(d, d + count, std::numeric_limits<double>::quiet_NaN());
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Colours

void raster_init_colors(Colors& colors) { colors.rules.clear(); }

void raster_add_c_color_rule(int32_t v1, int r1, int g1, int b1, int32_t v2, int r2, int g2, int b2,
                             Colors& colors) {
    auto clamp = [](int c) { return std::clamp(c, 0, 255); };
    colors.rules.push_back({double(v1), clamp(r1), clamp(g1), clamp(b1), double(v2), clamp(r2), clamp(g2), clamp(b2)});
}

void raster_free_colors(Colors& colors) {
    colors.rules.clear();
    colors.rules.shrink_to_fit();
}

namespace {

struct ColorStop {
    double value;
    int r, g, b;
    bool operator==(const ColorStop&) const = default;
};

// The ends of every ramp in value order; a stop repeated with the same colour
// is kept once. Between consecutive stops both renderers interpolate linearly.
std::vector<ColorStop> color_stops(const Colors& colors) {
    std::vector<ColorStop> stops;
    for (const auto& rule : colors.rules) {
        ColorStop a{rule.value1, rule.r1, rule.g1, rule.b1};
        ColorStop b{rule.value2, rule.r2, rule.g2, rule.b2};
        if (a.value > b.value) std::swap(a, b);
        stops.push_back(a);
        if (!(b == a)) stops.push_back(b);
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const ColorStop& x, const ColorStop& y) { return x.value < y.value; });
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    return stops;
}

std::string hex_color(const ColorStop& s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", s.r, s.g, s.b);
    return buf;
}

std::string qgis_style(const std::vector<ColorStop>& stops) {
    std::string min = stops.empty() ? "0" : format_number(stops.front().value);
    std::string max = stops.empty() ? "0" : format_number(stops.back().value);
    std::ostringstream q;
    q << "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n"
      << "<qgis version=\"3.22.0\" styleCategories=\"Symbology\">\n"
      << "  <pipe>\n"
      << "    <rasterrenderer type=\"singlebandpseudocolor\" band=\"1\" opacity=\"1\" alphaBand=\"-1\""
      << " classificationMin=\"" << min << "\" classificationMax=\"" << max << "\" nodataColor=\"\">\n"
      << "      <rasterTransparency/>\n"
      << "      <minMaxOrigin>\n"
      << "        <limits>None</limits>\n"
      << "        <extent>WholeRaster</extent>\n"
      << "        <statAccuracy>Estimated</statAccuracy>\n"
      << "        <cumulativeCutLower>0.02</cumulativeCutLower>\n"
      << "        <cumulativeCutUpper>0.98</cumulativeCutUpper>\n"
      << "        <stdDevFactor>2</stdDevFactor>\n"
      << "      </minMaxOrigin>\n"
      << "      <rastershader>\n"
      << "        <colorrampshader colorRampType=\"INTERPOLATED\" classificationMode=\"1\" clip=\"0\""
      << " minimumValue=\"" << min << "\" maximumValue=\"" << max << "\" labelPrecision=\"0\">\n";
    for (const auto& s : stops)
        q << "          <item value=\"" << format_number(s.value) << "\" label=\"" << format_number(s.value)
          << "\" color=\"" << hex_color(s) << "\" alpha=\"255\"/>\n";
    q << "        </colorrampshader>\n"
      << "      </rastershader>\n"
      << "    </rasterrenderer>\n"
      << "    <brightnesscontrast brightness=\"0\" contrast=\"0\" gamma=\"1\"/>\n"
      << "    <huesaturation saturation=\"0\" grayscaleMode=\"0\" colorizeOn=\"0\" colorizeRed=\"255\""
      << " colorizeGreen=\"128\" colorizeBlue=\"128\" colorizeStrength=\"100\"/>\n"
      << "    <rasterresampler maxOversampling=\"2\"/>\n"
      << "  </pipe>\n"
      << "  <blendMode>0</blendMode>\n"
      << "</qgis>\n";
    return q.str();
}

}  // namespace

void raster_write_colors(const std::string& name, const std::string& mapset, const Colors& colors) {
    std::string path = host_raster_path(name, mapset);
    if (path.empty()) host_fatal_error(_("Raster map <%s> not found"), name.c_str());
    std::vector<ColorStop> stops = color_stops(colors);

    std::ostringstream clr;
    for (const auto& s : stops) clr << format_number(s.value) << ' ' << s.r << ' ' << s.g << ' ' << s.b << '\n';
    clr << "nv 0 0 0 0\n";

    std::ostringstream rules;
    for (size_t i = 0; i < colors.rules.size(); ++i) {
        const ColorRule& c = colors.rules[i];
        if (i) rules << "; ";
        rules << format_number(c.value1) << ' ' << c.r1 << ':' << c.g1 << ':' << c.b1 << ' '
              << format_number(c.value2) << ' ' << c.r2 << ':' << c.g2 << ':' << c.b2;
    }

    std::string base = strip_tif_extension(path);
    write_text_file_atomically(base + ".clr", clr.str(), "colour file");
    write_text_file_atomically(base + ".qml", qgis_style(stops), "style file");
    write_metadata_items(name, mapset, {{"COLOR_RULES", rules.str()}});
}

// ---------------------------------------------------------------------------
// History and metadata

void raster_short_history(const std::string& name, const std::string& type, History& history) {
    history = History{};
    history.map_name = name;
    history.map_type = type;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    history.date = buf;
    std::string program = host_program_name().empty() ? std::string("orvane") : host_program_name();
    history.version = program + " " + ORVANE_VERSION;
}

void raster_command_history(History& history) { history.command_line = host_command_line(); }

void raster_write_history(const std::string& name, const History& history) {
    write_metadata_items(name, "",
                         {{"HISTORY_MAP_TYPE", history.map_type},
                          {"HISTORY_COMMAND", history.command_line},
                          {"HISTORY_DATE", history.date},
                          {"HISTORY_VERSION", history.version}});
}

void raster_write_metadata(const std::string& name, const std::string& key, const std::string& value) {
    write_metadata_items(name, "", {{key, value}});
}

std::string raster_read_metadata(const std::string& name, const std::string& key) {
    Dataset ds = open_map_dataset(name, "", false);
    const char* v = GDALGetMetadataItem(ds.h, key.c_str(), nullptr);
    return v ? std::string(v) : std::string();
}
