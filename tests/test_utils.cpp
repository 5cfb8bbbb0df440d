/*
 * Checks small numeric helpers against exact expected values, with no tolerance anywhere. Cell ids
 * are converted from row and column and back, and the sorts are compared with std::sort or with
 * arrays worked out by hand. The percentile cases rest on the sort, because get_percentile orders
 * the caller's array in place before it picks a position. Each test builds its own data, so the
 * tests can run in any order.
 */
#include "src/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

TEST(CellIds, RoundTripEveryCellOfAGrid) {
    EXPECT_EQ(get_idx_from_xy(0, 0, 7), 0);
    // Ids run along the rows: 2 * 7 + 3 = 17. The arguments are row, column, then the grid's
    // width.
    EXPECT_EQ(get_idx_from_xy(2, 3, 7), 17);
    for (int cols : {1, 3, 7, 1000}) {
        for (int r = 0; r < 5; r++) {
            for (int c = 0; c < cols; c++) {
                int64_t id = get_idx_from_xy(r, c, cols);
                // Starting from -1, which is no valid row or column, makes an output left
                // unwritten fail the checks below.
                int row = -1, col = -1;
                get_xy_from_idx(static_cast<uint64_t>(id), cols, &row, &col);
                ASSERT_EQ(row, r);
                ASSERT_EQ(col, c);
            }
        }
    }
}

TEST(CellIds, LargeGridBelowTwoToThe31Cells) {
    // 46340 x 46340 cells: the last id stays within 32-bit arithmetic.
    int64_t id = get_idx_from_xy(46339, 46339, 46340);
    // The id is 2147395599, just under INT32_MAX (2147483647); a square grid one cell wider would
    // pass it.
    EXPECT_EQ(id, int64_t{46339} * 46340 + 46339);
    int row, col;
    get_xy_from_idx(static_cast<uint64_t>(id), 46340, &row, &col);
    EXPECT_EQ(row, 46339);
    EXPECT_EQ(col, 46339);
}

TEST(Distance, InCells) {
    EXPECT_EQ(get_distance(2, 2, 2, 2), 0.0);
    // The arguments are two points, one pair after the other: differences of 3 and 4 give 5.
    EXPECT_EQ(get_distance(0, 0, 3, 4), 5.0);
    EXPECT_EQ(get_distance(3, 4, 0, 0), 5.0);
    EXPECT_EQ(get_distance(5, 5, 5, 6), 1.0);
    EXPECT_EQ(get_distance(5, 5, 6, 6), 1.4142135623730951);  // sqrt 2
}

TEST(Heapsort, SortsAscendingInPlace) {
    const std::vector<std::vector<float>> inputs = {
        {1.0f},
        {2.0f, 1.0f},
        {1.0f, 2.0f},
        {3.0f, 1.0f, 2.0f},
        {5.0f, -1.0f, 5.0f, 0.0f, 2.5f, -7.0f, 5.0f, 1.0f, 0.5f},
        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    };
    // The loop copies each input, since the sort overwrites its array, and the expected order is
    // taken before that happens.
    for (std::vector<float> v : inputs) {
        std::vector<float> expected = v;
        std::sort(expected.begin(), expected.end());
        heapsort_float(v.data(), v.size());
        EXPECT_EQ(v, expected);
    }
    // A larger scrambled array.
    std::vector<float> big;
    // 1013 is prime and does not divide 7919, so these 1000 values are all different, between -500
    // and 512.
    for (int i = 0; i < 1000; i++) big.push_back(static_cast<float>((i * 7919) % 1013) - 500.0f);
    std::vector<float> expected = big;
    std::sort(expected.begin(), expected.end());
    heapsort_float(big.data(), big.size());
    EXPECT_EQ(big, expected);
}

TEST(Heapsort, DownheapTreatsNodeOneAsTheOnlyChildOfNodeZero) {
    // Node 0 (value 1) sifts down past node 1 (value 5) into node 1's larger
    // child 3 (value 4): node 2 (value 9) is not a child of node 0.
    std::vector<float> a = {1, 5, 2, 4, 3, 9};
    // The second argument is the last node's index, not the length: six values pass 5.
    // heapsort_float takes the length instead.
    downheap_float(a.data(), 5, 0);
    EXPECT_EQ(a, (std::vector<float>{5, 4, 2, 1, 3, 9}));
    // Children of node 2 are 4 and 5.
    std::vector<float> b = {0, 0, 1, 0, 2, 3};
    downheap_float(b.data(), 5, 2);
    EXPECT_EQ(b, (std::vector<float>{0, 0, 3, 0, 2, 1}));
    // j = n has no sibling to compare with (nothing is read past node n).
    std::vector<float> c = {0, 1, 7};
    downheap_float(c.data(), 2, 1);
    EXPECT_EQ(c, (std::vector<float>{0, 7, 1}));
}

TEST(Percentile, PositionsFromTheCount) {
    struct Case {
        int count;
        int percentile;
        float expected;  // the values are 0 .. count - 1, so value = position
    };
    // The position is trunc(percentile * (0.01 * count) - 0.5). For 10 values at 95 that is
    // trunc(9.5 - 0.5) = 9; at 0 it is trunc(-0.5) = 0, where rounding down would give -1.
    const Case cases[] = {
        {10, 0, 0},
        {10, 50, 4},
        {10, 95, 9},
        {10, 100, 9},
        {10, 10, 0},
        {10, 15, 1},
        {4, 50, 1},
        {4, 75, 2},
        {4, 0, 0},
        {4, 100, 3},
        {3, 50, 1},
        // Rounding of 0.01 * count decides: exact arithmetic would give 14
        // for 29 values at 50, and (58 * 0.01) * 25 would give 13.
        {29, 50, 13},
        {25, 58, 14},
    };
    for (const Case& c : cases) {
        std::vector<float> v;
        // Filled in descending order, so a position read before sorting would give the wrong
        // value.
        for (int i = c.count - 1; i >= 0; i--) v.push_back(static_cast<float>(i));
        EXPECT_EQ(get_percentile(v.data(), v.size(), c.percentile), c.expected)
            << c.count << " values, percentile " << c.percentile;
    }
}

TEST(Percentile, OneValueForEveryPercentile) {
    // With one value the position runs from trunc(-0.5) to trunc(0.5), which is 0 throughout.
    for (int p = 0; p <= 100; p++) {
        float v = 2.5f;
        EXPECT_EQ(get_percentile(&v, 1, p), 2.5f) << p;
    }
}

TEST(Percentile, LeavesTheArraySortedAndRepeats) {
    std::vector<float> v = {3.5f, -1.0f, 8.0f, 0.25f, 2.0f};
    float first = get_percentile(v.data(), v.size(), 75);
    EXPECT_EQ(first, 3.5f);  // trunc(75 * 0.05 - 0.5) = 3
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(get_percentile(v.data(), v.size(), 75), first);
}

TEST(Comparators, ThreeWayAscending) {
    float a = 1.0f, b = 2.0f, nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(float_cmp(&a, &b), -1);
    EXPECT_EQ(float_cmp(&b, &a), 1);
    EXPECT_EQ(float_cmp(&a, &a), 0);
    // NaN is neither less nor greater, so it compares equal to everything. That is no consistent
    // order, so qsort gives no dependable result on arrays holding NaN.
    EXPECT_EQ(float_cmp(&nan, &a), 0);
    EXPECT_EQ(float_cmp(&a, &nan), 0);

    int32_t x = -5, y = 3, big = INT32_MAX, small = INT32_MIN;
    EXPECT_EQ(int_cmp(&x, &y), -1);
    EXPECT_EQ(int_cmp(&y, &x), 1);
    EXPECT_EQ(int_cmp(&x, &x), 0);
    EXPECT_EQ(int_cmp(&small, &big), -1);  // no overflow from subtracting
    EXPECT_EQ(int_cmp(&big, &small), 1);

    // Both extremes and a repeated 5 put the comparator's overflow and equal cases through a real
    // sort.
    std::vector<int32_t> ints = {5, -2, INT32_MAX, 0, INT32_MIN, 5};
    std::qsort(ints.data(), ints.size(), sizeof(int32_t), int_cmp);
    EXPECT_EQ(ints, (std::vector<int32_t>{INT32_MIN, -2, 0, 5, 5, INT32_MAX}));
    std::vector<float> floats = {0.5f, -0.25f, 0.1f};
    std::qsort(floats.data(), floats.size(), sizeof(float), float_cmp);
    EXPECT_EQ(floats, (std::vector<float>{-0.25f, 0.1f, 0.5f}));
}
