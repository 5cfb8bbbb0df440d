// Map history and metadata items, stored as metadata of the map's file.
#include "host/history.h"

#include "host/gdal_internal.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/version.h"

#include <ctime>

using namespace host::detail;

// Call this before raster_command_history: it empties the whole record, including a command line
// already set.
void raster_short_history(const std::string& name, const std::string& type, History& history) {
    history = History{};
    history.map_name = name;
    history.map_type = type;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    // Local time with its offset from UTC, as in "2024-05-01 14:30:00 +0200", so the moment stays
    // unambiguous.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    history.date = buf;
    std::string program = host_program_name().empty() ? std::string("orvane") : host_program_name();
    history.version = program + " " + host_orvane_version();
}

void raster_command_history(History& history) { history.command_line = host_command_line(); }

// The map name is not stored. A field left empty removes its item when written, so no value of an
// earlier history stays behind.
std::vector<std::pair<std::string, std::string>> host::detail::history_items(const History& history) {
    return {{"HISTORY_MAP_TYPE", history.map_type},
            {"HISTORY_COMMAND", history.command_line},
            {"HISTORY_DATE", history.date},
            {"HISTORY_VERSION", history.version}};
}

// Opens the map's file again for update, so the file must already exist.
void raster_write_history(const std::string& name, const History& history) {
    write_metadata_items(name, "", history_items(history));
}

void raster_write_metadata(const std::string& name, const std::string& key, const std::string& value) {
    write_metadata_items(name, "", {{key, value}});
}

std::string raster_read_metadata(const std::string& name, const std::string& key) {
    Dataset ds = open_map_dataset(name, "", false);
    // The text belongs to the dataset, so it is copied before ds closes. A missing item reads as
    // an empty string.
    const char* v = GDALGetMetadataItem(ds.h, key.c_str(), nullptr);
    return v ? std::string(v) : std::string();
}
