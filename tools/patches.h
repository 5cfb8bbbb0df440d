// Patches of new development between two developed maps: connected groups
// of cells undeveloped in the first map and developed in the second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NewPatch {
    int32_t subregion = 0;  // the id holding most of its cells (the lowest on a tie); 0 without subregions
    long cells = 0;
    long perimeter = 0;                // cell edges between the patch and anything else
    int first_row = 0, first_col = 0;  // its first cell in row-major order
    // Perimeter over the least perimeter any patch of as many cells can have
    // (2 * ceil(2 * sqrt(cells)) cell edges): 1 for the most compact shape.
    double shape_index = 1;
};

// Patches in row-major order of their first cell. `start` and `end` hold 1,
// 0 or CELL_EXCLUDED; `subregions` is empty or holds ids (RASTER_INT_NULL
// for none: such cells join patches but give no vote). `neighbours` is 4 or 8.
std::vector<NewPatch> find_new_patches(int rows, int cols, const std::vector<int8_t>& start,
                                       const std::vector<int8_t>& end, const std::vector<int32_t>& subregions,
                                       int neighbours);

long least_perimeter(long cells);

// The patch-size file orvane reads: without subregions one column of sizes
// and no header; with them a header of every id in `ids` and one column of
// sizes per id (shorter columns end in empty fields); a single id gets one
// column without header, which orvane reads as every subregion's sizes.
std::string patch_size_file(const std::vector<NewPatch>& patches, const std::vector<int32_t>& ids,
                            bool with_subregions);
