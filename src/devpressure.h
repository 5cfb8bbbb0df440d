// Development pressure: the precomputed kernel and its update around new cells.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "src/layers.h"

enum class DevPressureApproach { occurrence = 0, gravity = 1, kernel = 2 };

// The words naming the approaches, in the order option tables list them:
// every program and the calibration's search take them from here.
struct DevPressureWord {
    const char* word;
    DevPressureApproach approach;
    const char* description;  // what each developed cell adds (untranslated)
};
const std::vector<DevPressureWord>& devpressure_approach_words();
// The words joined by commas, as an option's allowed values.
const char* devpressure_approach_list();
// The approach a word names; false for a word that names none.
bool devpressure_approach_of(const std::string& word, DevPressureApproach& approach);

// Largest n_dev_neighbourhood: the side of its square, 2n + 1 cells, is an int.
constexpr int DEVPRESSURE_MAX_NEIGHBOURHOOD = (INT_MAX - 1) / 2;

struct DevPressureSettings {
    float scaling_factor = 0;
    float gamma = 0;
    int neighbourhood = 0;  // n: the kernel reaches n cells each way
    // The kernel cut to the grid it is built for: no cell is more than
    // rows - 1 rows or cols - 1 columns from another, so a reach beyond that
    // adds nothing and is not stored. The matrix is (2 reach_rows + 1) x
    // (2 reach_cols + 1), its centre at [reach_rows][reach_cols].
    int reach_rows = 0;
    int reach_cols = 0;
    std::vector<std::vector<float>> matrix;
    DevPressureApproach approach = DevPressureApproach::gravity;
};

// Ends the run when n is negative or above DEVPRESSURE_MAX_NEIGHBOURHOOD.
void check_devpressure_neighbourhood(int n);
// Builds the kernel for a grid of rows x cols cells (checks n first).
void initialize_devpressure_matrix(DevPressureSettings& settings, int rows, int cols);
// Adds the kernel around cell (row, col) to the pressure layer.
void update_development_pressure_precomputed(int row, int col, Segment& pressure,
                                             const DevPressureSettings& settings);
// The same for the cells of rows [first_row, last_row) only, through a
// cursor (in place, over a band, or through the cache); the changed cells
// are marked in `changes` when there is one.
void add_development_pressure_in_rows(SegmentReader& pressure, int row, int col, int first_row, int last_row,
                                      const DevPressureSettings& settings, SegmentChanges* changes);
