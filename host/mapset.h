// Map names, mapsets and the search path.
//
// A mapset is a directory. VESKAR_MAPSETS lists the search path (separated
// by ':'), the first entry being the current mapset where new maps are
// written; without it (or with it empty) the working directory is the only
// mapset. An empty entry in the list is a fatal error. The raster
// map N in mapset directory M is the file M/N.tif; "N@M" names the mapset by
// its directory's base name. An input name that is a path to an existing file
// is used as it is.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> host_mapset_dirs();  // search path, current first
std::string host_current_mapset_dir();
// Makes `dir` the current mapset, in front of the search path (made
// absolute), for the rest of this process and the programs it starts.
void host_push_current_mapset(const std::string& dir);
std::string host_mapset_name(const std::string& dir);  // base name of the directory
// Why new maps cannot be written in the current mapset (it is missing, no
// directory, or may not be written to), or "" when they can.
std::string host_current_mapset_problem();

// Splits "name@mapset": true and both parts set when qualified; otherwise
// false, name = the whole text and mapset = "".
bool host_unqualified_name(const std::string& full, const std::string& mapset, std::string& name_out,
                           std::string& mapset_out);
std::string host_fully_qualified_name(const std::string& name, const std::string& mapset);

// Mapset name holding the raster (searching the path when `mapset` is empty);
// empty when not found. A name that is a path to an existing file gives ".".
std::string host_find_raster(const std::string& name, const std::string& mapset);
// element "cell" is the only element: same as host_find_raster.
std::string host_find_file(const std::string& element, const std::string& name, const std::string& mapset);

// Path of the file of an existing raster (empty when not found), and the path
// a new raster of that name gets in the current mapset.
std::string host_raster_path(const std::string& name, const std::string& mapset);
std::string host_new_raster_path(const std::string& name);
// True when a raster of that name exists in the current mapset (where a new
// map of that name would be written).
bool host_raster_exists_in_current(const std::string& name);
