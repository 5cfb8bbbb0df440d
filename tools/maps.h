// Whole maps in memory for the companion programs that prepare and judge
// runs: reading with checks that name the map at fault, writing with colours
// and history, output files refused before any work when they exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/raster.h"

// Cell value of a 0/1 map in memory: the map's no data.
constexpr int8_t CELL_EXCLUDED = -1;

// The grid of the first map named on the command line; every other map must
// lie on it exactly (rows, columns, bounds and cell size).
struct GridCheck {
    std::string first_name;
    Region first;
};
GridCheck start_grid_check(const std::string& name);
// Ends the run naming `name` and option `key` when its grid differs.
void check_same_grid(const GridCheck& check, const std::string& key, const std::string& name);

std::vector<int32_t> read_int_cells(const std::string& name);
std::vector<float> read_float_cells(const std::string& name);

// A developed map (1 developed, 0 undeveloped, no data excluded) as 1, 0 and
// CELL_EXCLUDED; any other value, a fraction too, ends the run naming the
// map, the option and the first cell holding it.
std::vector<int8_t> read_developed_cells(const std::string& key, const std::string& name);

// Refuses (fatal, naming the option) an output file that exists when
// --overwrite is not given, or that cannot be created.
void check_output_file(const std::string& key, const std::string& path);
// Writes a whole text file (fatal, naming the option, on failure).
void write_output_file(const std::string& key, const std::string& path, const std::string& text);

// Writes a map of the current region with history and a colour ramp from
// (low, colour) to (high, colour), its ends labelled in the legend, the
// band described and the values explained (metadata item VALUES) when
// given; null cells are RASTER_INT_NULL / NaN.
struct Ramp {
    double low = 0, high = 1;
    int low_rgb[3] = {255, 255, 255};
    int high_rgb[3] = {0, 0, 0};
    std::string low_label, high_label;
    std::string description, values;
};
void write_float_map(const std::string& name, const std::vector<float>& cells, const Ramp& ramp);

// Whether the map file at `path` opens and every cell of it reads: what
// was made earlier (a cached map, a replicate) counts as done only then, not
// merely because the file exists (it may have been cut short).
bool map_reads_whole(const std::string& path);

// A number for a CSV field: shortest text that reads back the same, "NA"
// for a NaN.
std::string format_csv_number(double value);
// The same for a single-precision value: the shortest text that reads back
// as the same float.
std::string format_csv_float(float value);
