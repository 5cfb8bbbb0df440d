// Raster maps through GDAL.
//
// Reading: each open map keeps the source row and column of every region
// row and column (nearest neighbour at cell centres) and caches the last
// source row it read, so a region finer than the map reads each source row
// once. When the map's columns line up with the region's, the row is read
// straight into the caller's buffer with one RasterIO call.
//
// Writing: rows are gathered into a strip one tile high and written a strip
// at a time, so every compressed tile is written exactly once. A map of
// classes gets a raster attribute table (value, name, colour), which GDAL
// keeps in "<map>.tif.aux.xml" for bands wider than 16 bits. A driver that
// can only copy a finished dataset (COG) gets the finished temporary
// GeoTIFF copied into a second unfinished file, which then takes its
// place. The file is
// created under a hidden unfinished name in the mapset directory (see
// host_create_unfinished_file) and renamed into place when it is complete,
// with its colours, history and time stamp already inside it and its colour
// files written beside it: a failure at any point before the rename (a full
// disk) leaves an older map of that name as it was. Maps closed together are
// renamed only once every one is complete, the files they replace kept aside
// until all are in place, so that a failed rename puts the old ones back.
//
// The current region, colours, history and the GDAL helpers these share live
// in region.cpp, colors.cpp, history.cpp and gdal_internal.cpp.
#include "host/raster.h"

#include "host/cleanup.h"
#include "host/files.h"
#include "host/gdal_internal.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/tiff_read.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <utility>

namespace fs = std::filesystem;
using namespace host::detail;

namespace {

// ---------------------------------------------------------------------------
// Open maps

// One class of a map of classes, as its attribute table holds it.
struct ClassRow {
    double value;
    std::string name;
    int rgb[3];
};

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
    double nodata = 0;  // in the band's own type
    bool nodata_int_valid = false;
    int32_t nodata_int = 0;
    std::vector<int> row_map;    // region row -> source row, -1 outside
    std::vector<int> col_map;    // region column -> source column, -1 outside
    int col0 = 0;                // first source column needed
    int span = 0;                // number of source columns needed
    bool identity_cols = false;  // col_map[c] == col0 + c for every c
    int cached_row = -1;
    GDALDataType cached_type = GDT_Unknown;
    std::vector<unsigned char> cache;
    // The file's blocks when they are decoded here (see tiff_read.h) rather
    // than by GDAL.
    std::unique_ptr<TiffBlocks> blocks;

    // Bytes of one row of the file's blocks: what GDAL's block cache must
    // hold for this map while its rows are read or written in order.
    int64_t block_row_bytes = 0;

    // Writing.
    std::string temp_path;
    std::string crs_wkt;
    int cleanup_slot = -1;  // the temporary file's entry with the signal cleanup
    std::vector<std::pair<std::string, std::string>> metadata;  // set in the file at close
    bool has_colors = false;
    std::string clr_text, qml_text;  // colour files, written at close
    std::vector<ClassRow> classes;   // the attribute table, written at close
    std::string description;         // the band's
    // The driver the temporary GeoTIFF is copied with at close ("": none).
    std::string copy_driver;
    std::vector<std::string> copy_options;
    UnfinishedFile clr_file, qml_file;
    int next_row = 0;
    int strip_rows = 0;   // rows per strip (the tile height)
    int strip_first = 0;  // region row of the strip's first row
    int strip_filled = 0;
    std::vector<unsigned char> strip;
};

void discard_unfinished(OpenMap& m) {
    m.ds.reset();
    host_discard_unfinished_file(m.clr_file);
    host_discard_unfinished_file(m.qml_file);
    if (!m.temp_path.empty()) {
        std::remove(m.temp_path.c_str());
        // GDAL may have left a side-car file next to the temporary one.
        std::remove((m.temp_path + ".aux.xml").c_str());
        m.temp_path.clear();
    }
    host_cleanup_forget_file(m.cleanup_slot);
    m.cleanup_slot = -1;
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

int codec_threads = 1;

// Abandons a map being written and ends the run with the message.
[[noreturn]] void fail_writing(int fd, const std::string& message) {
    OpenMap& m = open_map(fd);
    discard_unfinished(m);
    forget_open_map(fd);
    host_fatal_error("%s", message.c_str());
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

}  // namespace

void raster_set_threads(int threads) {
    codec_threads = threads < 1 ? 1 : threads;
    // GDAL's own decoding threads are not used: they cost more CPU time
    // than the blocks decoded in tiff_read.cpp on the same threads.
}

namespace {

void read_source_row(OpenMap& m, int src_row, void* dest, GDALDataType type) {
    if (m.blocks && tiff_converts_exactly(m.band_type, type)) {
        tiff_decode_rows(*m.blocks, src_row, m.col0, m.span, codec_threads, m.name);
        tiff_copy_row(*m.blocks, src_row, m.col0, m.span, dest, type);
        return;
    }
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

// The map's nodata cells of a row read as it is stored become nulls.
void mark_nodata_cells(const OpenMap& m, void* buf, RasterType type) {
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
}

// The source row in the map's cache as `rt`, read only when the cache holds
// another row or type.
void cache_source_row(OpenMap& m, int src_row, GDALDataType rt) {
    if (m.cached_row == src_row && m.cached_type == rt) return;
    m.cache.resize(size_t(m.span) * size_t(GDALGetDataTypeSizeBytes(rt)));
    m.cached_row = -1;
    read_source_row(m, src_row, m.cache.data(), rt);
    m.cached_row = src_row;
    m.cached_type = rt;
}

// The region's cells of the cached row, converted to `type`.
void map_cached_row(const OpenMap& m, void* buf, RasterType type, GDALDataType rt) {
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
        case CELL_FLOAT:
            v = static_cast<const float*>(in)[i];
            null = std::isnan(v);
            break;
        default:
            v = static_cast<const double*>(in)[i];
            null = std::isnan(v);
            break;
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

void write_strip(int fd) {
    OpenMap& m = open_map(fd);
    if (m.strip_filled == 0) return;
    CPLErr err;
    {
        QuietGdalErrors quiet;
        err = GDALRasterIO(m.band, GF_Write, 0, m.strip_first, m.region_cols, m.strip_filled, m.strip.data(),
                           m.region_cols, m.strip_filled, gdal_type_of(m.type), 0, 0);
        // A strip is whole rows of tiles: written out now, its tiles leave the
        // block cache clean. Left dirty they filled it, and maps read at the
        // same time (an ensemble's replicates) had their tiles evicted and
        // decompressed again row after row.
        if (err == CE_None) err = GDALFlushRasterCache(m.band);
        if (err != CE_None)
            fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                         gdal_error_text().c_str()));
    }
    m.strip_first += m.strip_filled;
    m.strip_filled = 0;
}

}  // namespace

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
    auto blocks = std::make_unique<TiffBlocks>();
    if (tiff_open_blocks(m->ds.h, m->path, *blocks)) m->blocks = std::move(blocks);
    const int fd = add_open_map(std::move(m));
    fit_block_cache();
    return fd;
}

int64_t raster_cells_outside(int fd) {
    const OpenMap& m = open_map(fd);
    const auto inside = [](const std::vector<int>& cells) {
        return std::count_if(cells.begin(), cells.end(), [](int s) { return s >= 0; });
    };
    const int64_t covered = int64_t(inside(m.row_map)) * int64_t(inside(m.col_map));
    return int64_t(m.region_rows) * m.region_cols - covered;
}

const std::string& raster_map_name(int fd) { return open_map(fd).name; }

int raster_block_rows(int fd) {
    int bx = 0, by = 0;
    GDALGetBlockSize(open_map(fd).band, &bx, &by);
    return std::max(by, 1);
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
        mark_nodata_cells(m, buf, type);
        return;
    }
    cache_source_row(m, src_row, rt);
    map_cached_row(m, buf, type, rt);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The format of new maps (raster_set_output_format).
struct OutputFormat {
    std::string driver = "GTiff";
    std::vector<std::string> creation_options;
};

OutputFormat& output_format() {
    static OutputFormat format;
    return format;
}

bool is_gtiff(const std::string& driver) { return EQUAL(driver.c_str(), "GTiff"); }

std::string option_name(const std::string& option) {
    std::string name = option.substr(0, option.find('='));
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The defaults with those the user names replaced; a compression chosen by
// the user drops the default's level, which belongs to DEFLATE.
std::vector<std::string> merge_creation_options(const std::vector<std::string>& defaults,
                                                const std::vector<std::string>& given) {
    auto named = [&](const std::string& name) {
        return std::any_of(given.begin(), given.end(),
                           [&](const std::string& g) { return option_name(g) == name; });
    };
    std::vector<std::string> merged;
    for (const std::string& d : defaults) {
        const std::string name = option_name(d);
        if (named(name) || ((name == "ZLEVEL" || name == "LEVEL") && named("COMPRESS"))) continue;
        merged.push_back(d);
    }
    merged.insert(merged.end(), given.begin(), given.end());
    return merged;
}

// A null-terminated list of C strings for GDAL, valid while the object lives.
struct OptionList {
    std::vector<std::string> items;
    std::vector<const char*> pointers;
    explicit OptionList(std::vector<std::string> options) : items(std::move(options)) {
        for (const std::string& o : items) pointers.push_back(o.c_str());
        pointers.push_back(nullptr);
    }
    OptionList(const OptionList&) = delete;
    OptionList& operator=(const OptionList&) = delete;
    char** list() const { return const_cast<char**>(pointers.data()); }
};

// Drivers that write a GeoTIFF file, created or copied: what a map's
// "<name>.tif" can hold.
bool writes_geotiff(GDALDriverH drv) {
    if (!drv || !GDALGetMetadataItem(drv, GDAL_DCAP_RASTER, nullptr)) return false;
    if (!GDALGetMetadataItem(drv, GDAL_DCAP_CREATE, nullptr) &&
        !GDALGetMetadataItem(drv, GDAL_DCAP_CREATECOPY, nullptr))
        return false;
    const char* extensions = GDALGetMetadataItem(drv, GDAL_DMD_EXTENSIONS, nullptr);
    if (!extensions) extensions = GDALGetMetadataItem(drv, GDAL_DMD_EXTENSION, nullptr);
    if (!extensions) return false;
    const std::string list = std::string(" ") + extensions + " ";
    return list.find(" tif ") != std::string::npos;
}

}  // namespace

std::string raster_output_drivers() {
    ensure_gdal();
    std::string names;
    for (int i = 0; i < GDALGetDriverCount(); ++i) {
        GDALDriverH drv = GDALGetDriver(i);
        if (!writes_geotiff(drv)) continue;
        if (!names.empty()) names += ", ";
        names += GDALGetDriverShortName(drv);
    }
    return names;
}

std::string raster_output_driver_problem(const std::string& driver) {
    ensure_gdal();
    GDALDriverH drv = driver.empty() ? nullptr : GDALGetDriverByName(driver.c_str());
    if (!drv || !GDALGetMetadataItem(drv, GDAL_DCAP_RASTER, nullptr))
        return host_format(_("<%s> is not a GDAL raster driver; maps can be written by %s"), driver.c_str(),
                           raster_output_drivers().c_str());
    if (!writes_geotiff(drv))
        return host_format(_("GDAL driver %s does not write GeoTIFF files, and maps are <name>.tif files; "
                             "maps can be written by %s"),
                           GDALGetDriverShortName(drv), raster_output_drivers().c_str());
    return "";
}

std::string raster_creation_option_problem(const std::string& driver, const std::string& option) {
    ensure_gdal();
    const size_t eq = option.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == option.size())
        return host_format(_("<%s> is not a creation option of the form NAME=VALUE"), option.c_str());
    GDALDriverH drv = GDALGetDriverByName(driver.c_str());
    if (!drv) return raster_output_driver_problem(driver);
    const OptionList list({option});
    QuietGdalErrors quiet;
    if (!GDALValidateCreationOptions(drv, list.list()))
        return host_format(_("GDAL driver %s refuses the creation option <%s>: %s"),
                           GDALGetDriverShortName(drv), option.c_str(), gdal_error_text().c_str());
    return "";
}

void raster_set_output_format(const std::string& driver, const std::vector<std::string>& creation_options) {
    std::string problem = raster_output_driver_problem(driver);
    for (size_t i = 0; problem.empty() && i < creation_options.size(); ++i)
        problem = raster_creation_option_problem(driver, creation_options[i]);
    if (!problem.empty()) host_fatal_error("%s", problem.c_str());
    OutputFormat& format = output_format();
    format.driver = GDALGetDriverShortName(GDALGetDriverByName(driver.c_str()));
    format.creation_options = creation_options;
}

FormatOptions raster_define_format_options() {
    FormatOptions f;
    f.format = host_define_option();
    f.format->key = "format";
    f.format->key_desc = "driver";
    f.format->answer_default = "GTiff";
    f.format->label = _("File format of the maps written");
    f.format->description =
        _("GDAL raster driver by its short name: GTiff, or COG for Cloud Optimized GeoTIFF");
    f.format->guisection = _("Output");
    f.creation_options = host_define_option();
    f.creation_options->key = "creation_options";
    f.creation_options->key_desc = "option";
    f.creation_options->multiple = true;
    f.creation_options->label = _("GDAL creation options of the maps written");
    f.creation_options->description = _(
        "For example COMPRESS=ZSTD; they replace the defaults of the same name (TILED=YES, COMPRESS=DEFLATE, "
        "BIGTIFF=IF_SAFER; for COG: COMPRESS=DEFLATE, BIGTIFF=IF_SAFER, and RESAMPLING=NEAREST for maps of "
        "whole numbers)");
    f.creation_options->guisection = _("Output");
    return f;
}

void raster_use_format_options(const FormatOptions& options) {
    const std::string driver = options.format->has_answer ? options.format->answer : "GTiff";
    const std::string problem = raster_output_driver_problem(driver);
    if (!problem.empty())
        host_fatal_error(_("Option <%s>: %s"), options.format->key.c_str(), problem.c_str());
    std::vector<std::string> given;
    for (const std::string& a : options.creation_options->answers)
        if (!a.empty()) given.push_back(a);
    for (const std::string& option : given) {
        const std::string why = raster_creation_option_problem(driver, option);
        if (!why.empty())
            host_fatal_error(_("Option <%s>: %s"), options.creation_options->key.c_str(), why.c_str());
    }
    raster_set_output_format(driver, given);
}

namespace {

// Why `bare` (a name without mapset) cannot name a map, or "".
std::string illegal_name_reason(const std::string& bare) {
    if (bare.empty()) return _("the name is empty");
    if (bare[0] == '.') return _("a name must not start with '.'");
    if (bare.size() > RASTER_MAX_NAME_LENGTH)
        return host_format(_("the name has %zu characters, at most %d are allowed"), bare.size(),
                           RASTER_MAX_NAME_LENGTH);
    for (unsigned char ch : bare) {
        if (ch == ' ') return _("a name must not contain a space");
        if (ch < ' ' || ch >= 127)
            return host_format(_("a name must not contain the character 0x%02x"), unsigned(ch));
        if (std::strchr("/\"'@,=*\\", ch)) return host_format(_("a name must not contain '%c'"), ch);
    }
    return "";
}

}  // namespace

std::string raster_name_problem(const std::string& name) {
    std::string bare = name, qualifier;
    const std::string current = host_mapset_name(host_current_mapset_dir());
    if (host_unqualified_name(name, "", bare, qualifier) && qualifier != current)
        return host_format(
            _("Raster map <%s> cannot be written: maps are written in the current mapset <%s> only"),
            name.c_str(), current.c_str());
    const std::string reason = illegal_name_reason(bare);
    if (!reason.empty())
        return host_format(_("<%s> is an illegal raster map name: %s"), name.c_str(), reason.c_str());
    return "";
}

std::string raster_new_name_problem(const std::string& name) {
    std::string problem = raster_name_problem(name);
    if (!problem.empty()) return problem;
    std::string bare, qualifier;
    host_unqualified_name(name, "", bare, qualifier);
    // Only a file (or a link to one) is replaced by the new map.
    const std::string path = host_new_raster_path(bare);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        return host_format(_("Raster map <%s> cannot be written: <%s> is in the way and is not a map file"),
                           name.c_str(), path.c_str());
    return "";
}

namespace {

// The new map's file: empty, under an unfinished name beside the map (so
// that the rename stays on one file system), removed if the run ends first.
void create_unfinished_map_file(OpenMap& m) {
    int tfd = host_create_unfinished_file(m.path, m.temp_path);
    if (tfd < 0)
        host_fatal_error(_("Unable to create raster map <%s> in <%s>: %s"), m.name.c_str(),
                         fs::path(m.path).parent_path().c_str(), std::strerror(errno));
    m.cleanup_slot = host_cleanup_add_file(m.temp_path);
    close(tfd);
}

// The creation options of the GeoTIFF written. A map of another format is
// written as a GeoTIFF all the same and copied at close, with the copy's
// options noted in `m`.
std::vector<std::string> choose_creation_options(OpenMap& m, RasterCompression compression) {
    const OutputFormat& format = output_format();
    const std::string threads = "NUM_THREADS=" + std::to_string(codec_threads);
    std::vector<std::string> defaults = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER", threads};
    if (compression == RasterCompression::fast) defaults.push_back("ZLEVEL=1");
    const bool copied = !is_gtiff(format.driver);
    if (copied) {
        m.copy_driver = format.driver;
        std::vector<std::string> copy_defaults = {"COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER", threads};
        if (compression == RasterCompression::fast) copy_defaults.push_back("LEVEL=1");
        // Overviews of classes or counts are made of cells, not blends of them.
        if (m.type == CELL_INT) copy_defaults.push_back("RESAMPLING=NEAREST");
        m.copy_options = merge_creation_options(copy_defaults, format.creation_options);
    }
    return copied ? defaults : merge_creation_options(defaults, format.creation_options);
}

// The GeoTIFF on the region's grid in the unfinished file.
void create_map_dataset(OpenMap& m, const Region& region, const std::vector<std::string>& creation_options) {
    const OptionList options(creation_options);
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    std::string error;
    {
        QuietGdalErrors quiet;
        if (drv)
            m.ds.h = GDALCreate(drv, m.temp_path.c_str(), region.cols, region.rows, 1, gdal_type_of(m.type),
                                options.list());
        if (!m.ds.h) error = gdal_error_text();
    }
    if (!m.ds.h) {
        discard_unfinished(m);
        host_fatal_error(_("Unable to create raster map <%s>: %s"), m.name.c_str(), error.c_str());
    }
}

void georeference_map(OpenMap& m, const Region& region) {
    double gt[6] = {region.west, region.ew_res, 0, region.north, 0, -region.ns_res};
    m.band = GDALGetRasterBand(m.ds.h, 1);
    QuietGdalErrors quiet;
    // The CRS is set at close: a dataset holding one needs the projection
    // library when it is closed, which is gone while the process exits.
    bool ok = GDALSetGeoTransform(m.ds.h, gt) == CE_None;
    double nodata = m.type == CELL_INT ? double(RASTER_INT_NULL) : std::numeric_limits<double>::quiet_NaN();
    if (ok) ok = GDALSetRasterNoDataValue(m.band, nodata) == CE_None;
    if (!ok) {
        const std::string error = gdal_error_text();
        discard_unfinished(m);
        host_fatal_error(_("Unable to create raster map <%s>: %s"), m.name.c_str(), error.c_str());
    }
}

}  // namespace

int raster_open_new(const std::string& name, RasterType type, RasterCompression compression) {
    ensure_gdal();
    const Region& region = raster_get_window();
    const std::string problem = raster_new_name_problem(name);
    if (!problem.empty()) host_fatal_error("%s", problem.c_str());
    host_check_output_raster("", name);
    std::string path = host_new_raster_path(name);

    auto m = std::make_unique<OpenMap>();
    m->writing = true;
    m->name = name;
    m->path = path;
    m->type = type;
    m->region_rows = region.rows;
    m->region_cols = region.cols;
    m->crs_wkt = region.crs_wkt;
    create_unfinished_map_file(*m);
    create_map_dataset(*m, region, choose_creation_options(*m, compression));
    georeference_map(*m, region);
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

namespace {

OpenMap& map_being_written(int fd) {
    OpenMap& m = open_map(fd);
    if (!m.writing) host_fatal_error("Raster map <%s> is open for reading, not writing", m.name.c_str());
    return m;
}

// Fills the rows never written with nulls, as for a map closed early, and
// writes what is left of the last strip.
void complete_rows(int fd) {
    OpenMap& m = open_map(fd);
    while (m.next_row < m.region_rows) {
        size_t cell = raster_cell_size(m.type);
        unsigned char* dest = m.strip.data() + size_t(m.strip_filled) * size_t(m.region_cols) * cell;
        raster_set_null_value(dest, m.region_cols, m.type);
        ++m.strip_filled;
        ++m.next_row;
        if (m.strip_filled == m.strip_rows) write_strip(fd);
    }
    write_strip(fd);
}

// The classes as an attribute table: the value, its name and its colour.
struct AttributeTable {
    GDALRasterAttributeTableH h = GDALCreateRasterAttributeTable();
    ~AttributeTable() { GDALDestroyRasterAttributeTable(h); }
    AttributeTable() = default;
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;
};

void fill_class_table(const OpenMap& m, GDALRasterAttributeTableH rat) {
    GDALRATSetTableType(rat, GRTT_THEMATIC);
    GDALRATCreateColumn(rat, "Value", m.type == CELL_INT ? GFT_Integer : GFT_Real, GFU_MinMax);
    GDALRATCreateColumn(rat, "Class", GFT_String, GFU_Name);
    GDALRATCreateColumn(rat, "Red", GFT_Integer, GFU_Red);
    GDALRATCreateColumn(rat, "Green", GFT_Integer, GFU_Green);
    GDALRATCreateColumn(rat, "Blue", GFT_Integer, GFU_Blue);
    GDALRATCreateColumn(rat, "Alpha", GFT_Integer, GFU_Alpha);
    GDALRATSetRowCount(rat, int(m.classes.size()));
    for (size_t i = 0; i < m.classes.size(); ++i) {
        const ClassRow& c = m.classes[i];
        const int row = int(i);
        if (m.type == CELL_INT)
            GDALRATSetValueAsInt(rat, row, 0, int(c.value));
        else
            GDALRATSetValueAsDouble(rat, row, 0, c.value);
        GDALRATSetValueAsString(rat, row, 1, c.name.c_str());
        for (int k = 0; k < 3; ++k) GDALRATSetValueAsInt(rat, row, 2 + k, c.rgb[k]);
        GDALRATSetValueAsInt(rat, row, 5, 255);
    }
}

// Puts the CRS and the metadata into the temporary file and closes it.
void close_temporary_file(int fd) {
    OpenMap& m = open_map(fd);
    QuietGdalErrors quiet;
    if (!m.crs_wkt.empty() && GDALSetProjection(m.ds.h, m.crs_wkt.c_str()) != CE_None)
        fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                     gdal_error_text().c_str()));
    for (const auto& [key, value] : m.metadata)
        if (GDALSetMetadataItem(m.ds.h, key.c_str(), value.empty() ? nullptr : value.c_str(), nullptr) !=
            CE_None)
            fail_writing(fd, host_format(_("Unable to write metadata of raster map <%s>: %s"), m.name.c_str(),
                                         gdal_error_text().c_str()));
    if (!m.description.empty()) GDALSetDescription(m.band, m.description.c_str());
    if (!m.classes.empty()) {
        AttributeTable rat;
        fill_class_table(m, rat.h);
        if (GDALSetDefaultRAT(m.band, rat.h) != CE_None)
            fail_writing(fd, host_format(_("Unable to write the attribute table of raster map <%s>: %s"),
                                         m.name.c_str(), gdal_error_text().c_str()));
    }
    GDALFlushCache(m.ds.h);
    GDALClose(m.ds.h);
    m.ds.h = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure)
        fail_writing(fd, host_format(_("Unable to write raster map <%s>: %s"), m.name.c_str(),
                                     gdal_error_text().c_str()));
}

// A driver that only copies (COG): the finished temporary GeoTIFF is copied
// into a second unfinished file beside the map, which takes its place.
void copy_to_output_format(int fd) {
    OpenMap& m = open_map(fd);
    if (m.copy_driver.empty()) return;
    std::string copy_path;
    const int tfd = host_create_unfinished_file(m.path, copy_path);
    if (tfd < 0)
        fail_writing(fd, host_format(_("Unable to create raster map <%s> in <%s>: %s"), m.name.c_str(),
                                     fs::path(m.path).parent_path().c_str(), std::strerror(errno)));
    close(tfd);
    const int copy_slot = host_cleanup_add_file(copy_path);
    auto discard_copy = [&] {
        std::remove(copy_path.c_str());
        std::remove((copy_path + ".aux.xml").c_str());
        host_cleanup_forget_file(copy_slot);
    };
    std::string error;
    {
        QuietGdalErrors quiet;
        Dataset source(
            GDALOpenEx(m.temp_path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        GDALDriverH drv = GDALGetDriverByName(m.copy_driver.c_str());
        const OptionList options(m.copy_options);
        Dataset copy;
        if (source.h && drv)
            copy.h =
                GDALCreateCopy(drv, copy_path.c_str(), source.h, FALSE, options.list(), nullptr, nullptr);
        if (!copy.h) error = gdal_error_text();
        if (copy.h) {
            GDALFlushCache(copy.h);
            GDALClose(copy.h);
            copy.h = nullptr;
            if (CPLGetLastErrorType() >= CE_Failure) error = gdal_error_text();
        }
    }
    if (!error.empty()) {
        discard_copy();
        fail_writing(fd, host_format(_("Unable to write raster map <%s> as %s: %s"), m.name.c_str(),
                                     m.copy_driver.c_str(), error.c_str()));
    }
    std::remove(m.temp_path.c_str());
    std::remove((m.temp_path + ".aux.xml").c_str());
    host_cleanup_forget_file(m.cleanup_slot);
    m.temp_path = copy_path;
    m.cleanup_slot = copy_slot;
}

void write_color_files(int fd) {
    OpenMap& m = open_map(fd);
    if (!m.has_colors) return;
    const std::string base = strip_tif_extension(m.path);
    std::string error;
    for (const auto& [file, text, what, ext] :
         {std::tuple<UnfinishedFile&, const std::string&, const char*, const char*>{m.clr_file, m.clr_text,
                                                                                    "colour file", ".clr"},
          {m.qml_file, m.qml_text, "style file", ".qml"}}) {
        if (!host_write_unfinished_file(base + ext, text, file, error))
            fail_writing(fd, host_format(_("Unable to write %s <%s> of raster map <%s>: %s"), what,
                                         (base + ext).c_str(), m.name.c_str(), error.c_str()));
    }
}

// One file of a commit: `from` renamed to `to`, or with `from` empty an old
// `to` that no longer describes its map removed. `backup` keeps what `to`
// held until the whole commit is in place.
struct Placement {
    std::string from, to;
    std::string message;  // why the commit failed, should this one fail
    std::string backup;
    int backup_slot = -1;
    bool done = false;
};

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the file at p.to under a hidden unfinished name beside it (a second
// link: the file itself stays in place). A file system without hard links
// gives no way to keep it; the file is then replaced unprotected.
bool keep_old_file(Placement& p, std::string& error) {
    if (!exists_no_follow(p.to)) return true;
    std::string name;
    const int fd = host_create_unfinished_file(p.to, name);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(name.c_str());
    if (link(p.to.c_str(), name.c_str()) != 0) {
        const int saved = errno;
        if (saved == EPERM || saved == ENOTSUP || saved == EOPNOTSUPP || saved == EMLINK) return true;
        error = std::strerror(saved);
        return false;
    }
    p.backup = name;
    p.backup_slot = host_cleanup_add_file(name);
    return true;
}

void drop_backup(Placement& p) {
    if (p.backup.empty()) return;
    unlink(p.backup.c_str());
    host_cleanup_forget_file(p.backup_slot);
    p.backup.clear();
}

// Undoes a placement done: the old file back, or the new one gone. When the
// old file cannot go back it stays under its hidden name, said in `message`.
void undo_placement(Placement& p, std::string& message) {
    if (p.backup.empty()) {
        if (!p.from.empty()) unlink(p.to.c_str());
        return;
    }
    if (std::rename(p.backup.c_str(), p.to.c_str()) != 0)
        message += host_format(_("; the old <%s> is kept as <%s>"), p.to.c_str(), p.backup.c_str());
    host_cleanup_forget_file(p.backup_slot);
    p.backup.clear();
}

// The files of a map being put in place: the map, its colour files and any
// side-car GDAL made. Old colour files of the name go with the old map.
void add_map_placements(OpenMap& m, std::vector<Placement>& out) {
    const std::string base = strip_tif_extension(m.path);
    const std::string map_failed =
        host_format(_("Unable to write raster map <%s> (%s)"), m.name.c_str(), m.path.c_str());
    out.push_back({m.temp_path, m.path, map_failed, {}, -1, false});
    for (const auto& [file, ext] : {std::pair<UnfinishedFile&, const char*>{m.clr_file, ".clr"},
                                    std::pair<UnfinishedFile&, const char*>{m.qml_file, ".qml"}}) {
        const std::string to = base + ext;
        if (!file.path.empty() || exists_no_follow(to))
            out.push_back({file.path,
                           to,
                           host_format(_("Unable to write colour file <%s> of raster map <%s>"), to.c_str(),
                                       m.name.c_str()),
                           {},
                           -1,
                           false});
    }
    const std::string aux = m.temp_path + ".aux.xml";
    const std::string to_aux = m.path + ".aux.xml";
    const bool new_aux = exists_no_follow(aux);
    if (new_aux || exists_no_follow(to_aux))
        out.push_back({new_aux ? aux : "", to_aux, map_failed, {}, -1, false});
}

}  // namespace

void raster_set_colors(int fd, const Colors& colors) {
    OpenMap& m = map_being_written(fd);
    ColorTexts texts = color_texts(colors);
    m.has_colors = true;
    m.classes.clear();
    if (colors.classes)
        for (const ColorLabel& c : colors.labels) {
            ClassRow row{c.value, c.label, {0, 0, 0}};
            raster_color_of(colors, c.value, row.rgb);
            m.classes.push_back(row);
        }
    m.clr_text = std::move(texts.clr);
    m.qml_text = std::move(texts.qml);
    m.metadata.emplace_back("COLOR_RULES", std::move(texts.rules));
}

void raster_set_description(int fd, const std::string& text) { map_being_written(fd).description = text; }

void raster_set_history(int fd, const History& history) {
    OpenMap& m = map_being_written(fd);
    for (auto& item : history_items(history)) m.metadata.push_back(std::move(item));
}

void raster_set_metadata(int fd, const std::string& key, const std::string& value) {
    map_being_written(fd).metadata.emplace_back(key, value);
}

void raster_close(int fd) {
    OpenMap& m = open_map(fd);
    if (!m.writing) {
        forget_open_map(fd);
        return;
    }
    std::vector<PendingFile> none;
    raster_close_together({fd}, none);
}

namespace {

void discard_all(const std::vector<int>& fds, std::vector<PendingFile>& files) {
    auto& maps = map_table().maps;
    for (int fd : fds) {
        if (fd < 0 || size_t(fd) >= maps.size() || !maps[size_t(fd)]) continue;
        discard_unfinished(*maps[size_t(fd)]);
        forget_open_map(fd);
    }
    for (PendingFile& f : files) host_discard_unfinished_file(f.file);
}

// A map written whole under its unfinished name: its last rows, its copy in
// the output format and its colour files.
void finish_unfinished_map(int fd) {
    map_being_written(fd);
    complete_rows(fd);
    close_temporary_file(fd);
    copy_to_output_format(fd);
    write_color_files(fd);
}

// Every file to put in place: the maps' and their side files, then the others.
std::vector<Placement> list_placements(const std::vector<int>& fds, std::vector<PendingFile>& files) {
    std::vector<Placement> placements;
    for (int fd : fds) add_map_placements(open_map(fd), placements);
    for (PendingFile& f : files)
        placements.push_back(
            {f.file.path, f.path, host_format(_("Unable to write <%s>"), f.path.c_str()), {}, -1, false});
    return placements;
}

// Keeps every old file aside, then renames each new one into place (or
// removes the old one where there is none). Returns why it stopped, or ""
// when all are in place.
std::string place_files(std::vector<Placement>& placements) {
    std::string error;
    for (Placement& p : placements)
        if (!keep_old_file(p, error))
            return host_format(_("%s: cannot keep the old file aside: %s"), p.message.c_str(), error.c_str());
    for (Placement& p : placements) {
        const bool ok = p.from.empty() ? (unlink(p.to.c_str()) == 0 || errno == ENOENT)
                                       : std::rename(p.from.c_str(), p.to.c_str()) == 0;
        if (!ok) return host_format("%s: %s", p.message.c_str(), std::strerror(errno));
        p.done = true;
    }
    return std::string();
}

// The maps and files are in place: nothing is left to remove at an exit.
void forget_placed(const std::vector<int>& fds, std::vector<PendingFile>& files) {
    for (int fd : fds) {
        OpenMap& m = open_map(fd);
        host_cleanup_forget_file(m.cleanup_slot);
        m.cleanup_slot = -1;
        m.temp_path.clear();
        for (UnfinishedFile* side : {&m.clr_file, &m.qml_file}) {
            host_cleanup_forget_file(side->cleanup_slot);
            *side = UnfinishedFile{};
        }
        forget_open_map(fd);
    }
    for (PendingFile& f : files) {
        host_cleanup_forget_file(f.file.cleanup_slot);
        f.file = UnfinishedFile{};
    }
}

}  // namespace

void raster_close_together(const std::vector<int>& fds, std::vector<PendingFile>& files) {
    // Every map whole under its unfinished name before any is renamed.
    try {
        for (int fd : fds) finish_unfinished_map(fd);
    } catch (...) {
        discard_all(fds, files);
        throw;
    }
    std::vector<Placement> placements = list_placements(fds, files);
    std::string message = place_files(placements);
    if (!message.empty()) {
        for (auto p = placements.rbegin(); p != placements.rend(); ++p)
            if (p->done) undo_placement(*p, message);
        for (Placement& p : placements) drop_backup(p);
        discard_all(fds, files);
        host_fatal_error("%s", message.c_str());
    }
    for (Placement& p : placements) drop_backup(p);
    forget_placed(fds, files);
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
    case CELL_INT:
        raster_set_c_null_value(static_cast<int32_t*>(cells), count);
        break;
    case CELL_FLOAT:
        raster_set_f_null_value(static_cast<float*>(cells), count);
        break;
    default: {
        double* d = static_cast<double*>(cells);
        std::fill(d, d + count, std::numeric_limits<double>::quiet_NaN());
        break;
    }
    }
}

InputRaster::~InputRaster() {
    if (fd >= 0) raster_close(fd);
}

bool raster_file_reads_whole(const std::string& path, std::string& error) {
    ensure_gdal();
    QuietGdalErrors quiet;
    Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!ds.h || GDALGetRasterCount(ds.h) < 1) {
        error = ds.h ? std::string(_("no raster band")) : gdal_error_text();
        return false;
    }
    std::vector<unsigned char> block;
    for (int b = 1; b <= GDALGetRasterCount(ds.h); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds.h, b);
        int bx = 0, by = 0;
        GDALGetBlockSize(band, &bx, &by);
        if (bx < 1 || by < 1) {
            error = _("no block size");
            return false;
        }
        block.resize(size_t(bx) * size_t(by) * size_t(GDALGetDataTypeSizeBytes(GDALGetRasterDataType(band))));
        const int across = (GDALGetRasterXSize(ds.h) + bx - 1) / bx;
        const int down = (GDALGetRasterYSize(ds.h) + by - 1) / by;
        for (int y = 0; y < down; ++y)
            for (int x = 0; x < across; ++x)
                if (GDALReadBlock(band, x, y, block.data()) != CE_None) {
                    error = gdal_error_text();
                    return false;
                }
    }
    if (CPLGetLastErrorType() >= CE_Failure) {
        error = gdal_error_text();
        return false;
    }
    return true;
}
