#include "src/input_fields.h"

#include "host/messages.h"
#include "host/raster.h"
#include "host/text.h"

// A whole number written with a fraction ("1.5") would silently lose it;
// zeros after the point ("2020.0") are still the whole number.
bool has_fraction(const std::string& field) {
    const size_t point = field.find('.');
    if (point == std::string::npos) return false;
    for (size_t i = point + 1; i < field.size(); i++)
        if (field[i] >= '1' && field[i] <= '9') return true;
    return false;
}

// A whole number a line cannot do without: an empty field is refused too.
int required_whole(const std::string& path, const CsvRecord& record, size_t k) {
    int value = 0;
    if (!host_csv_parse_int(record.fields[k], value))
        host_csv_field_error(path, record, k, _("not a number"));
    if (has_fraction(record.fields[k])) host_csv_field_error(path, record, k, _("not a whole number"));
    return value;
}

double required_double(const std::string& path, const CsvRecord& record, size_t k) {
    double value = 0;
    if (!host_csv_parse_double(record.fields[k], value))
        host_csv_field_error(path, record, k, _("not a number"));
    return value;
}

// Where a record came from, added to messages that quote it.
std::string record_place(const std::string& path, const CsvRecord& record) {
    return host_format(_("file <%s>, line %ld"), path.c_str(), record.line_number);
}

// Raster values indexed by the dense index a map assigns to them.
std::vector<int32_t> invert_index_map(const StringMap& map) {
    std::vector<int32_t> ids(map.entry_count, 0);
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(map, it)) {
        const int32_t* index = map_get_str_int_value(map, key);
        if (index && *index >= 0 && static_cast<uint32_t>(*index) < map.entry_count)
            ids[*index] = host_csv_int(key);
    }
    return ids;
}

// A map that misses part of the region reads as null there: worth a word,
// since those cells silently leave the simulation.
void warn_partial_cover(const InputRaster& raster) {
    const int64_t outside = raster_cells_outside(raster.fd);
    if (outside > 0)
        host_warning(_("Raster map <%s> covers only part of the current region: %lld of the region's %lld "
                       "cells lie outside the map and read as no data"),
                     raster_map_name(raster.fd).c_str(), static_cast<long long>(outside),
                     static_cast<long long>(raster_window_rows()) * raster_window_cols());
}
