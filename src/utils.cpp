/*
 * Converts between grid coordinates and flat cell indices, measures cell distances, and supplies a
 * heap sort, the percentile lookup built on it and two qsort comparators. Nothing here keeps
 * state, but the percentile lookup leaves its input array sorted.
 */
#include "src/utils.h"

#include <cmath>
#include <cstring>
#include <utility>

int64_t get_idx_from_xy(int row, int col, int cols) {
    // 32-bit two's-complement arithmetic, written unsigned so that it is
    // defined for every input.
    uint32_t idx = static_cast<uint32_t>(row) * static_cast<uint32_t>(cols) + static_cast<uint32_t>(col);
    return static_cast<int64_t>(static_cast<int32_t>(idx));
}

void get_xy_from_idx(uint64_t idx, int cols, int* row, int* col) {
    uint64_t c = static_cast<uint64_t>(cols);
    uint64_t column = idx % c;
    *col = static_cast<int>(column);
    *row = static_cast<int>((idx - column) / c);
}

double get_distance(int row1, int col1, int row2, int col2) {
    int dr = row1 - row2;
    int dc = col1 - col2;
    int sum = dr * dr + dc * dc;
    return std::sqrt(static_cast<double>(sum));
}

void downheap_float(float* array, uint64_t n, uint64_t k) {
    float v = array[k];
    while (k <= n / 2) {
        uint64_t j = k + k;
        // Node 0 starts with j = 0, itself, and moves to node 1 only when that is larger; j < n
        // keeps array[j + 1] in range.
        if (j < n && array[j] < array[j + 1]) j++;
        if (v >= array[j]) break;
        array[k] = array[j];
        k = j;
    }
    array[k] = v;
}

void heapsort_float(float* array, uint64_t count) {
    if (count == 0) return;
    uint64_t n = count - 1;
    for (uint64_t k = n / 2 + 1; k-- > 0;) downheap_float(array, n, k);
    while (n > 0) {
        std::swap(array[0], array[n]);
        n--;
        downheap_float(array, n, 0);
    }
}

float get_percentile(float* array, uint64_t count, int percentile) {
    // Position first, in double: the product 0.01 * count is formed first.
    double position = std::trunc(percentile * (0.01 * static_cast<double>(count)) - 0.5);
    heapsort_float(array, count);
    // Ten values at percentile 50 give 50 * 0.1 - 0.5 = 4.5, so index 4; percentile 0 gives -0.5,
    // truncated to index 0.
    return array[static_cast<uint64_t>(position)];
}

int float_cmp(const void* a, const void* b) {
    float x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

int int_cmp(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // Compared rather than subtracted, since the difference of two int32_t values can overflow.
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}
