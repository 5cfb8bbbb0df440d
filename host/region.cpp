// The current region, the region file and the names of coordinate reference
// systems.
#include "host/region.h"

#include "host/gdal_internal.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"

#include <cpl_conv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace host::detail;

namespace {

// Region-file form of a CRS: WKT, or "EPSG:<code>" written by hand.
bool crs_text_to_wkt(const std::string& text, std::string& wkt) {
    // An empty text is a valid answer meaning no CRS, so it succeeds with an empty wkt and is not
    // passed to the import calls.
    if (text.empty()) {
        wkt.clear();
        return true;
    }
    // The handle starts out empty and belongs to this function. The paths below all run down to
    // OSRDestroySpatialReference, so an early return added in between would leak it.
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    // Starting from failure means that an EPSG code rejected by the checks below, for which no
    // import is attempted, is reported as unrecognised.
    OGRErr err = OGRERR_FAILURE;
    if (text.size() > 5 && (text.compare(0, 5, "EPSG:") == 0 || text.compare(0, 5, "epsg:") == 0)) {
        char* end = nullptr;
        long code = std::strtol(text.c_str() + 5, &end, 10);
        // The whole rest of the text must be digits of a positive code that fits an int:
        // "EPSG:32633" passes, while "EPSG:32633x" leaves `end` on the 'x' and is refused.
        if (end && *end == '\0' && code > 0 && code < INT32_MAX) {
            QuietGdalErrors quiet;
            err = OSRImportFromEPSG(h, int(code));
        }
    } else {
        // OSRImportFromWkt wants a mutable pointer and moves it past what it has parsed, so it
        // gets `p` into a private copy, which the string still owns and frees.
        std::string copy = text;
        char* p = copy.data();
        QuietGdalErrors quiet;
        err = OSRImportFromWkt(h, &p);
    }
    bool ok = false;
    if (err == OGRERR_NONE) {
        char* out = nullptr;
        // Both input forms leave as WKT exported by GDAL, so a handwritten EPSG code is held as
        // full WKT from here on. `wkt` is untouched when the import or export fails.
        if (OSRExportToWkt(h, &out) == OGRERR_NONE && out) {
            wkt = out;
            ok = true;
        }
        CPLFree(out);
    }
    OSRDestroySpatialReference(h);
    return ok;
}

// Turns a geotransform into bounds. With gt[3] = 500, gt[5] = -10 and 20 rows, y1 is 500 and y2 is
// 300, so north is 500, south 300 and ns_res 10. Taking min, max and abs gives the same bounds for
// a grid stored bottom-up with a positive gt[5].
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

// The current region once it is known, empty until then. raster_get_window fills it on first use,
// raster_set_window and raster_put_region_file replace it, and raster_reset_window empties it.
std::optional<Region> g_window;

// The region file "<current mapset>/REGION" holds "key: value" lines: rows,
// cols, north, south, east, west and crs (WKT on one line, "EPSG:<code>", or
// empty for none); '#' starts a comment line. The cell sizes follow from the
// bounds and the counts.
std::string region_file_path() { return host_current_mapset_dir() + "/REGION"; }

// Divides by the counts, so it must run after region_is_valid has accepted them. North 200, south
// 100 and 50 rows give ns_res 2, whatever the field held before.
void normalize_region(Region& r) {
    r.ns_res = (r.north - r.south) / r.rows;
    r.ew_res = (r.east - r.west) / r.cols;
}

// For example, north 1e308 and south -1e308 are each finite, but their difference overflows to
// infinity and would make the cell size infinite. NaN bounds fail the isfinite tests.
bool region_is_valid(const Region& r) {
    // Finite bounds can still be too far apart for a finite extent.
    return r.rows > 0 && r.cols > 0 && std::isfinite(r.north) && std::isfinite(r.south) &&
           std::isfinite(r.east) && std::isfinite(r.west) && r.north > r.south && r.east > r.west &&
           std::isfinite(r.north - r.south) && std::isfinite(r.east - r.west);
}

// The keys of the region file's numbers, in the order read_region_value
// takes them.
const char* const kRegionKeys[6] = {"rows", "cols", "north", "south", "east", "west"};

// The key and value of a "key: value" line, both trimmed; false for a blank
// or comment line.
bool split_region_line(std::string& line, const std::string& path, int line_no, std::string& key,
                       std::string& value) {
    // getline strips only the '\n', so a file with CRLF line ends leaves a '\r' that would
    // otherwise end up in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return false;
    // The first colon splits the line, so "crs: EPSG:32633" yields the key "crs" and the value
    // "EPSG:32633" with its own colon intact.
    size_t colon = line.find(':', first);
    if (colon == std::string::npos)
        host_fatal_error(_("Region file <%s>, line %d: expected 'key: value'"), path.c_str(), line_no);
    key = line.substr(first, colon - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    value = line.substr(colon + 1);
    size_t vs = value.find_first_not_of(" \t");
    value = vs == std::string::npos ? "" : value.substr(vs);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return true;
}

// The value of key kRegionKeys[k]: a count of rows or columns, or a bound.
void read_region_value(Region& r, int k, const std::string& value, const std::string& path, int line_no) {
    char* end = nullptr;
    // strtol reports overflow only through errno, which it never clears itself, so a stale error
    // from an earlier call would reject a good number.
    errno = 0;
    if (k < 2) {
        long v = std::strtol(value.c_str(), &end, 10);
        // The test for an empty value is needed because strtol then leaves `end` at the start,
        // which is already the terminating '\0' and looks like a full parse.
        if (value.empty() || *end != '\0' || errno || v <= 0 || v > INT32_MAX)
            host_fatal_error(_("Region file <%s>, line %d: '%s' is not a positive whole number"),
                             path.c_str(), line_no, value.c_str());
        (k == 0 ? r.rows : r.cols) = int(v);
    } else {
        double v = std::strtod(value.c_str(), &end);
        // strtod accepts "inf" and "nan" and returns infinity on overflow; isfinite turns all of
        // these away.
        if (value.empty() || *end != '\0' || !std::isfinite(v))
            host_fatal_error(_("Region file <%s>, line %d: '%s' is not a number"), path.c_str(), line_no,
                             value.c_str());
        (k == 2 ? r.north : k == 3 ? r.south : k == 4 ? r.east : r.west) = v;
    }
}

}  // namespace

// Gives the map's own grid, not its view through the current region, which lets raster_get_window
// use it to establish the first region.
Region raster_get_cellhd(const std::string& name, const std::string& mapset) {
    Dataset ds = open_map_dataset(name, mapset, false);
    return region_of_grid(read_source_grid(ds.h, name));
}

// Returns false only when there is no regular file at the path; a file that exists but is
// unreadable or malformed ends the run. `region` is assigned after all checks, so a false return
// leaves it as it was.
bool raster_read_region_file(Region& region) {
    std::string path = region_file_path();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream f(path);
    if (!f) host_fatal_error(_("Unable to read region file <%s>"), path.c_str());
    Region r;
    bool seen[6] = {};
    std::string line;
    int line_no = 0;
    while (std::getline(f, line)) {
        ++line_no;
        std::string key, value;
        if (!split_region_line(line, path, line_no, key, value)) continue;
        // The CRS is handled apart from the six numbers and is not recorded in `seen`, so a file
        // without a crs line is accepted.
        if (key == "crs") {
            if (!crs_text_to_wkt(value, r.crs_wkt))
                host_fatal_error(_("Region file <%s>, line %d: unrecognised coordinate reference system"),
                                 path.c_str(), line_no);
            continue;
        }
        int k = 0;
        while (k < 6 && key != kRegionKeys[k]) ++k;
        if (k == 6)
            host_fatal_error(_("Region file <%s>, line %d: unknown key '%s'"), path.c_str(), line_no,
                             key.c_str());
        read_region_value(r, k, value, path, line_no);
        // A repeated key is not refused: the later line overwrites the earlier value.
        seen[k] = true;
    }
    for (int k = 0; k < 6; ++k)
        if (!seen[k]) host_fatal_error(_("Region file <%s>: '%s' is missing"), path.c_str(), kRegionKeys[k]);
    if (!region_is_valid(r))
        host_fatal_error(_("Region file <%s>: north must be above south and east right of west, "
                           "within a finite extent"),
                         path.c_str());
    normalize_region(r);
    region = r;
    return true;
}

// Cell sizes are recomputed from bounds and counts, so those in `region` are ignored, and they are
// not written because reading derives them again.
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
    // Set after the file is written, so the region in memory and the one on disk agree.
    g_window = r;
}

// Finds the region on first use and keeps it: the mapset's region file comes first, then the grid
// of the first raster input, and with neither the run ends. The reference points into g_window, so
// a later raster_set_window changes what it shows and raster_reset_window leaves it dangling.
const Region& raster_get_window() {
    if (!g_window) {
        Region r;
        if (raster_read_region_file(r)) {
            g_window = r;
        } else {
            std::string first = host_first_raster_input();
            if (first.empty())
                host_fatal_error(
                    _("No current region: the current mapset has no region file and no "
                      "raster map was given to take the grid from"));
            r = raster_get_cellhd(first, "");
            host_verbose_message(_("Current region taken from raster map <%s>: %d rows, %d columns"),
                                 first.c_str(), r.rows, r.cols);
            g_window = r;
        }
    }
    return *g_window;
}

// Changes the region for this process alone; the region file stays as it is. The cell sizes passed
// in are replaced by those that the bounds and counts give.
void raster_set_window(const Region& region) {
    Region r = region;
    if (!region_is_valid(r)) host_fatal_error(_("Invalid region: %d rows, %d columns"), r.rows, r.cols);
    normalize_region(r);
    g_window = r;
}

// The next raster_get_window looks the region up afresh, from the file or the first input map.
void raster_reset_window() { g_window.reset(); }

namespace {

// GDAL names a CRS defined only by its parameters (a custom Lambert
// conformal conic, say) "unknown", which reads as if it were missing: such
// a CRS is told by its projection, its ellipsoid and its PROJ string.
std::string describe_crs(const std::string& wkt) {
    const std::string name = crs_display_name(wkt);
    if (name != "unknown" && name != "unnamed") return name;
    Srs srs(wkt);
    // Text that gives no usable CRS object has nothing more to describe, so the plain name is
    // returned.
    if (!srs.h) return name;
    QuietGdalErrors quiet;
    std::string text = "unnamed";
    if (const char* method = OSRGetAttrValue(srs.h, "PROJECTION", 0); method && *method) {
        std::string words = method;
        // WKT joins the words of a projection name with underscores: "Lambert_Conformal_Conic_2SP"
        // is shown as "Lambert Conformal Conic 2SP".
        std::replace(words.begin(), words.end(), '_', ' ');
        text += " " + words;
    } else if (OSRIsGeographic(srs.h)) {
        text += " geographic";
    }
    if (const char* ellipsoid = OSRGetAttrValue(srs.h, "SPHEROID", 0); ellipsoid && *ellipsoid)
        text += std::string(", ellipsoid ") + ellipsoid;
    char* proj = nullptr;
    if (OSRExportToProj4(srs.h, &proj) == OGRERR_NONE && proj && *proj) {
        std::string definition = proj;
        while (!definition.empty() && definition.back() == ' ') definition.pop_back();
        text += ": " + definition;
    }
    // GDAL allocated the string, so it is released with CPLFree, also when the export failed or
    // came back empty; a null pointer is harmless here.
    CPLFree(proj);
    return text;
}

}  // namespace

std::string raster_crs_name(const std::string& wkt) { return describe_crs(wkt); }

// Meant for display, not for the region file: raster_read_region_file would stop at "nsres" as an
// unknown key, and the CRS appears by description instead of WKT.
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
        << "crs:   " << describe_crs(r.crs_wkt) << "\n";
    return out.str();
}

// Like raster_window_cols, this may be the call that first loads the region, so it can read files
// or end the run.
int raster_window_rows() { return raster_get_window().rows; }
int raster_window_cols() { return raster_get_window().cols; }
