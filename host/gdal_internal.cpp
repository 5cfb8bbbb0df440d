/*
 * Opens raster maps through GDAL, reads their grids and changes their metadata, ending the run
 * with a message that names the map when that fails. open_map_dataset registers the drivers,
 * resolves the path and checks for a band; write_metadata_items builds on it. The handle types
 * release what they hold in their destructors. Messages take their reason from GDAL's last-error
 * state, so it has to be read before a reset or another failure replaces it.
 */
#include "host/gdal_internal.h"

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace host::detail {

void ensure_gdal() {
    // A function-local static is initialised once, even when several threads arrive together;
    // later calls cost a check.
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    (void)registered;
}

// Handlers form a stack, so these objects may nest. Resetting drops an older error that would
// otherwise be reported as this scope's; pass false where a pending error must survive.
QuietGdalErrors::QuietGdalErrors(bool reset_error) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (reset_error) CPLErrorReset();
}

QuietGdalErrors::~QuietGdalErrors() { CPLPopErrorHandler(); }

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
    // 1500000 stays "1500000", while 1e20 becomes "1e+20". The fixed form is limited to magnitudes
    // below 1e15, which keeps it far within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, v, format);
    // to_chars writes no terminating null, so the end comes from res.ptr.
    return std::string(buf, res.ptr);
}

Srs::Srs(const std::string& wkt) {
    if (wkt.empty()) return;
    h = OSRNewSpatialReference(nullptr);
    std::string copy = wkt;
    // The import moves the pointer it is given along the text, hence a separate pointer into a
    // copy.
    char* p = copy.data();
    if (OSRImportFromWkt(h, &p) != OGRERR_NONE) {
        // Freed here so that a null h is the one sign of unusable text, which callers test.
        OSRDestroySpatialReference(h);
        h = nullptr;
    }
}

Srs::~Srs() {
    if (h) OSRDestroySpatialReference(h);
}

std::string crs_display_name(const std::string& wkt) {
    if (wkt.empty()) return "none";
    Srs srs(wkt);
    if (!srs.h) return "unrecognised";
    const char* name = OSRGetName(srs.h);
    return (name && *name) ? std::string(name) : std::string("unnamed");
}

void Dataset::reset() {
    if (h) {
        // Does not reset the error state: write_metadata_items asks for it after closing, to learn
        // of errors raised by the close itself.
        QuietGdalErrors quiet(false);
        GDALClose(h);
        h = nullptr;
    }
}

void fail_raster_not_found(const std::string& name) {
    std::error_code ec;
    // The name is tried as a plain path. Cases go from special to general: directory, empty file,
    // then anything else that exists; if nothing is there, the detail stays empty.
    const fs::file_status status = fs::status(name, ec);
    std::string detail;
    if (!ec && fs::is_directory(status))
        detail = host_format(_(": <%s> is a directory, not a raster map"), name.c_str());
    else if (!ec && fs::is_regular_file(status) && fs::file_size(name, ec) == 0 && !ec)
        detail = host_format(_(": <%s> is an empty file, not a raster map"), name.c_str());
    else if (!ec && fs::exists(status))
        detail = host_format(_(": <%s> is a file, but in no raster format that can be read"), name.c_str());
    host_fatal_error(_("Raster map <%s> not found%s"), name.c_str(), detail.c_str());
}

Dataset open_map_dataset(const std::string& name, const std::string& mapset, bool update,
                         std::string* path_out) {
    ensure_gdal();
    std::string path = host_raster_path(name, mapset);
    if (path.empty()) fail_raster_not_found(name);
    Dataset ds;
    {
        QuietGdalErrors quiet;
        unsigned flags = GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
        ds.h = GDALOpenEx(path.c_str(), flags, nullptr, nullptr, nullptr);
        if (!ds.h)
            host_fatal_error(_("Unable to open raster map <%s> (%s): %s"), name.c_str(), path.c_str(),
                             gdal_error_text().c_str());
    }
    // A file that is a container of subdatasets can open without having a band of its own.
    if (GDALGetRasterCount(ds.h) < 1)
        host_fatal_error(_("Raster map <%s> (%s) has no raster band"), name.c_str(), path.c_str());
    if (path_out) *path_out = path;
    return ds;
}

SourceGrid read_source_grid(GDALDatasetH ds, const std::string& name) {
    SourceGrid g;
    g.rows = GDALGetRasterYSize(ds);
    g.cols = GDALGetRasterXSize(ds);
    if (GDALGetGeoTransform(ds, g.gt) != CE_None) {
        // No georeferencing: cell (0, 0) is the north-west cell of a unit grid.
        double unit[6] = {0, 1, 0, double(g.rows), 0, -1};
        // With 3 rows and 4 columns, x runs from 0 to 4 and y from 3 at the top down to 0.
        std::copy(unit, unit + 6, g.gt);
    }
    // These two terms mix rows into x and columns into y. With both 0, x depends on the column
    // alone and y on the row alone.
    if (g.gt[2] != 0 || g.gt[4] != 0)
        host_fatal_error(_("Raster map <%s> has a rotated grid, which is not supported"), name.c_str());
    if (g.gt[1] == 0 || g.gt[5] == 0)
        host_fatal_error(_("Raster map <%s> has a cell size of 0"), name.c_str());
    if (const char* wkt = GDALGetProjectionRef(ds)) g.wkt = wkt;
    return g;
}

std::string strip_tif_extension(const std::string& path) {
    fs::path p(path);
    // Drops the last extension whatever it is, and just that one: "elev.v2.tif" becomes "elev.v2".
    return p.replace_extension().string();
}

void write_metadata_items(const std::string& name, const std::string& mapset,
                          const std::vector<std::pair<std::string, std::string>>& items) {
    std::string path;
    Dataset ds = open_map_dataset(name, mapset, true, &path);
    // Starts from a clean error state after the open, so the check at the end sees errors of the
    // writing alone.
    QuietGdalErrors quiet;
    for (const auto& [key, value] : items) {
        // An empty value removes the item.
        if (GDALSetMetadataItem(ds.h, key.c_str(), value.empty() ? nullptr : value.c_str(), nullptr) !=
            CE_None)
            host_fatal_error(_("Unable to write metadata of raster map <%s>: %s"), name.c_str(),
                             gdal_error_text().c_str());
    }
    // GDAL may put off writing until the flush or the close, so both come before the final error
    // check.
    GDALFlushCache(ds.h);
    ds.reset();
    if (CPLGetLastErrorType() >= CE_Failure)
        host_fatal_error(_("Unable to write metadata of raster map <%s>: %s"), name.c_str(),
                         gdal_error_text().c_str());
}

void write_text_file_atomically(const std::string& path, const std::string& text, const std::string& what) {
    std::string error;
    if (!host_write_text_file(path, text, error))
        host_fatal_error(_("Unable to write %s <%s>: %s"), what.c_str(), path.c_str(), error.c_str());
}

}  // namespace host::detail
