// Grid and numeric helpers shared by the simulation.
#pragma once

#include <cstdint>

// row * cols + col formed in 32-bit arithmetic, then widened (a grid holds
// fewer than 2^31 cells).
int64_t get_idx_from_xy(int row, int col, int cols);
void get_xy_from_idx(uint64_t idx, int cols, int* row, int* col);
// Euclidean distance in cells.
double get_distance(int row1, int col1, int row2, int col2);

// Max-heap over array[0..n] where node k has children 2k and 2k + 1 (node 0
// has node 1 as its only child); sifts node k down.
void downheap_float(float* array, uint64_t n, uint64_t k);
// Ascending in-place heap sort.
void heapsort_float(float* array, uint64_t count);
// Sorts the array ascending and returns the value at the percentile's
// position; count must be at least 1, percentile 0 to 100.
float get_percentile(float* array, uint64_t count, int percentile);

// Three-way comparators for ascending std::qsort (a float NaN compares equal).
int float_cmp(const void* a, const void* b);
int int_cmp(const void* a, const void* b);
