// What the raster files of the host layer share: GDAL handles, quiet GDAL
// errors, opening a map's file, its grid, number formatting and writing side
// files. Private to host/: no public header includes it, so nothing above the
// host layer sees GDAL.
#pragma once

#include <gdal.h>
#include <ogr_srs_api.h>

#include "host/colors.h"
#include "host/history.h"

#include <string>
#include <utility>
#include <vector>

namespace host::detail {

// Registers GDAL's drivers once.
void ensure_gdal();

// Keeps GDAL from printing its own errors; ours name the map instead.
struct QuietGdalErrors {
    explicit QuietGdalErrors(bool reset_error = true);
    ~QuietGdalErrors();
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

// GDAL's last error message, or "unknown error".
std::string gdal_error_text();

// Shortest text that reads back as the same double.
std::string format_number(double v);

// A coordinate reference system parsed from WKT; h is null when the text is
// empty or cannot be parsed.
struct Srs {
    OGRSpatialReferenceH h = nullptr;
    explicit Srs(const std::string& wkt);
    ~Srs();
    Srs(const Srs&) = delete;
    Srs& operator=(const Srs&) = delete;
};

// Name of a CRS for users: "none", "unrecognised", "unnamed" or its name.
std::string crs_display_name(const std::string& wkt);

// An open GDAL dataset, closed (quietly) when dropped.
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
    void reset();
};

// Opens the file of a map (fatal when it cannot be found or read).
// "Raster map <name> not found", with what stands at the path `name` when
// something does (an empty file, a file in no raster format, a directory):
// the plain "not found" would send users looking in the wrong place.
[[noreturn]] void fail_raster_not_found(const std::string& name);

Dataset open_map_dataset(const std::string& name, const std::string& mapset, bool update,
                         std::string* path_out = nullptr);

// The map's grid: size, north-up geotransform and CRS.
struct SourceGrid {
    int rows = 0;
    int cols = 0;
    double gt[6] = {0, 1, 0, 0, 0, -1};
    std::string wkt;
};
// Fatal for rotated grids and cells of size 0.
SourceGrid read_source_grid(GDALDatasetH ds, const std::string& name);

// "dir/name.tif" -> "dir/name": the base of the side files.
std::string strip_tif_extension(const std::string& path);

// Sets metadata items of a map (an empty value removes the item); fatal on failure.
void write_metadata_items(const std::string& name, const std::string& mapset,
                          const std::vector<std::pair<std::string, std::string>>& items);

// The three forms a colour table is stored in: the colour-relief text file
// ("<map>.clr"), the QGIS style ("<map>.qml") and the COLOR_RULES item.
struct ColorTexts {
    std::string clr;
    std::string qml;
    std::string rules;
};
ColorTexts color_texts(const Colors& colors);

// The metadata items a map's history is stored in.
std::vector<std::pair<std::string, std::string>> history_items(const History& history);

// Writes a new unfinished file beside `path` and renames it into place (see
// host_write_text_file); fatal ("Unable to write <what> <path>: why") on failure.
void write_text_file_atomically(const std::string& path, const std::string& text, const std::string& what);

}  // namespace host::detail
