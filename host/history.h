// History and metadata items of raster maps, kept inside the map's file.
#pragma once

#include <string>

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
