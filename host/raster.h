// Raster maps through GDAL, seen through the current region.
//
// Every map is read as the current region sees it (nearest-neighbour
// resampling, null outside the map); maps in another coordinate reference
// system are refused. New maps are tiled DEFLATE GeoTIFFs written under a
// temporary name and renamed into place at close.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum RasterType { CELL_INT = 0, CELL_FLOAT = 1, CELL_DOUBLE = 2 };

constexpr int32_t RASTER_INT_NULL = INT32_MIN;  // -2147483648

struct Region {
    int rows = 0;
    int cols = 0;
    double north = 0, south = 0, east = 0, west = 0;
    double ns_res = 0, ew_res = 0;
    std::string crs_wkt;  // empty: no coordinate reference system
};

// The current region: the region file of the current mapset ("REGION" file,
// see host/raster.cpp) when there is one; otherwise the grid of the first
// raster input answered on the command line (announced verbosely).
const Region& raster_get_window();
void raster_set_window(const Region& region);  // for this process only
int raster_window_rows();
int raster_window_cols();
// Region of a raster map's own grid.
Region raster_get_cellhd(const std::string& name, const std::string& mapset);
// Saving and reading the region file of the current mapset.
void raster_put_region_file(const Region& region);
bool raster_read_region_file(Region& region);
void raster_reset_window();  // forget the cached region (tests)
// Name of a coordinate reference system given as WKT ("none" when empty).
std::string raster_crs_name(const std::string& wkt);
// The region as printed for users: one "key: value" line each for rows,
// cols, north, south, east, west, nsres, ewres and crs (its name).
std::string raster_describe_region(const Region& region);

// Opening a map that cannot be found or read ends the run (fatal error naming it).
int raster_open_old(const std::string& name, const std::string& mapset);
// A new map in the current mapset; refused (fatal) when it exists and
// overwriting is not allowed.
int raster_open_new(const std::string& name, RasterType type);
void raster_get_row(int fd, void* buf, int row, RasterType type);
void raster_put_row(int fd, const void* buf, RasterType type);
void raster_put_c_row(int fd, const int32_t* buf);
void raster_close(int fd);
// Abandons a map being written: the temporary file is removed, nothing is renamed.
void raster_unopen(int fd);

inline size_t raster_cell_size(RasterType type) { return type == CELL_DOUBLE ? 8 : 4; }
// One row of the current region's columns.
std::vector<unsigned char> raster_allocate_buf(RasterType type);
std::vector<int32_t> raster_allocate_c_buf();

inline bool raster_is_c_null_value(const int32_t* v) { return *v == RASTER_INT_NULL; }
inline bool raster_is_f_null_value(const float* v) { return std::isnan(*v); }
inline bool raster_is_d_null_value(const double* v) { return std::isnan(*v); }
inline bool raster_is_null_value(const void* cell, RasterType type) {
    switch (type) {
    case CELL_INT: { int32_t v; std::memcpy(&v, cell, 4); return v == RASTER_INT_NULL; }
    case CELL_FLOAT: { float v; std::memcpy(&v, cell, 4); return std::isnan(v); }
    default: { double v; std::memcpy(&v, cell, 8); return std::isnan(v); }
    }
}
void raster_set_null_value(void* cells, int count, RasterType type);
void raster_set_c_null_value(int32_t* cells, int count);
void raster_set_f_null_value(float* cells, int count);

// Colours: linear ramps between two values.
struct ColorRule {
    double value1; int r1, g1, b1;
    double value2; int r2, g2, b2;
};
struct Colors {
    std::vector<ColorRule> rules;
};
void raster_init_colors(Colors& colors);
void raster_add_c_color_rule(int32_t v1, int r1, int g1, int b1,
                             int32_t v2, int r2, int g2, int b2, Colors& colors);
// Stores the ramps with the map: a colour-relief text file "<map>.clr"
// beside it (gdaldem color-relief format), a QGIS style "<map>.qml", and the
// rules as map metadata.
void raster_write_colors(const std::string& name, const std::string& mapset, const Colors& colors);
void raster_free_colors(Colors& colors);

struct History {
    std::string map_name;
    std::string map_type;
    std::string command_line;
    std::string date;
    std::string version;
};
void raster_short_history(const std::string& name, const std::string& type, History& history);
void raster_command_history(History& history);
void raster_write_history(const std::string& name, const History& history);

// Metadata item of a map (visible with gdalinfo), for the datetime library
// and the tests.
void raster_write_metadata(const std::string& name, const std::string& key, const std::string& value);
std::string raster_read_metadata(const std::string& name, const std::string& key);
