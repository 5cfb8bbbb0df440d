// Helpers shared by the readers of the model's inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/raster.h"
#include "src/map.h"

// Line buffer of the CSV readers: at most 3999 characters per line.
constexpr int LINE_BUFFER_SIZE = 4000;

inline int map_count(const StringMap& map) { return static_cast<int>(map.entry_count); }

// A whole number written with a fraction ("1.5") would silently lose it;
// zeros after the point ("2020.0") are still the whole number.
bool has_fraction(const std::string& field);
// A whole number a line cannot do without: an empty field is refused too.
int required_whole(const std::string& path, const CsvRecord& record, size_t k);
double required_double(const std::string& path, const CsvRecord& record, size_t k);
// Where a record came from, added to messages that quote it.
std::string record_place(const std::string& path, const CsvRecord& record);
// Raster values indexed by the dense index a map assigns to them.
std::vector<int32_t> invert_index_map(const StringMap& map);
// Warns when the raster covers only part of the current region.
void warn_partial_cover(const InputRaster& raster);
