// Population redistribution: where the households of abandoned cells move,
// the demand they add to their destination's next step, and the per-step
// counts of moved cells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/inputs.h"
#include "src/map.h"

struct RedistributionMatrix {
    std::string filename;
    std::string output_basename;                         // empty: no per-step output files
    std::vector<std::vector<float>> move_probabilities;  // [row][column], fractions
    std::vector<std::vector<float>> moved_cells;         // [row][column], since the start
    int32_t num_rows = 0;
    int32_t num_cols = 0;
    StringMap row_index;              // source id as written in the file -> row
    std::vector<int32_t> column_ids;  // column -> destination subregion id
    std::vector<int32_t> row_ids;     // row -> source subregion id
};

// Reads `filename`: a header of destination ids, then one row of
// percentages per source subregion. Always comma-separated.
void read_redistribution_matrix(RedistributionMatrix& matrix);
// True when the output file of any step 0 .. num_steps - 1 exists.
bool check_matrix_filenames_exist(const RedistributionMatrix& matrix, int num_steps);
std::string get_matrix_filename(const RedistributionMatrix& matrix, int step, int num_steps);
// One draw: the first column whose running sum reaches it, else the last.
int pick_region(const std::vector<float>& probabilities, int count);
// Moves the households of `cells` abandoned cells of subregion `source_id`
// in `step`: a destination inside the simulation gets their demand, at its
// own population density, in the next step.
void redistribute(RedistributionMatrix& matrix, DemandTable& demand, int32_t source_id, int cells,
                  const StringMap& region_map, int step);
// The step's file of cumulative counts; written whole or not at all.
void write_redistribution_matrix(const RedistributionMatrix& matrix, int step, int num_steps);
void free_redistribution_matrix(RedistributionMatrix& matrix);
