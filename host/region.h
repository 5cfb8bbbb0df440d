// The current region: the grid every map is read and written on.
#pragma once

#include <string>

struct Region {
    int rows = 0;
    int cols = 0;
    double north = 0, south = 0, east = 0, west = 0;
    double ns_res = 0, ew_res = 0;
    std::string crs_wkt;  // empty: no coordinate reference system
};

// The current region: the region file of the current mapset ("REGION" file,
// see host/region.cpp) when there is one; otherwise the grid of the first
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
// Name of a coordinate reference system given as WKT ("none" when empty);
// one without a name is told by its projection, ellipsoid and PROJ string:
// "unnamed Lambert Conformal Conic 2SP, ellipsoid GRS 1980: +proj=lcc ...".
std::string raster_crs_name(const std::string& wkt);
// The region as printed for users: one "key: value" line each for rows,
// cols, north, south, east, west, nsres, ewres and crs (its name).
std::string raster_describe_region(const Region& region);
