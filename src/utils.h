// Grid and numeric helpers shared by the simulation.
#pragma once

#include <cstdint>

// row * cols + col in 32-bit arithmetic, widened.
int64_t get_idx_from_xy(int row, int col, int cols);
void get_xy_from_idx(uint64_t idx, int cols, int* row, int* col);
double get_distance(int row1, int col1, int row2, int col2);

void downheap_float(float* array, uint64_t n, uint64_t k);
void heapsort_float(float* array, uint64_t count);
// Sorts the array ascending and returns the value at the percentile's position.
float get_percentile(float* array, uint64_t count, int percentile);

int float_cmp(const void* a, const void* b);
int int_cmp(const void* a, const void* b);
