/*
 * Pins down, to the exact float, the weights that initialize_devpressure_matrix stores and what
 * update_development_pressure_precomputed adds to a paged layer. The kernel tests build settings
 * through make_settings and compare matrix entries with values worked out by hand. The update
 * tests fill a PressureGrid with one starting value, apply a kernel around one or two cells and
 * read the layer back. The matrix has to be built before an update, because the update takes its
 * weights from the settings.
 */
#include "src/devpressure.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/messages.h"
#include "host/raster.h"
#include "src/layers.h"
#include "tests/fixtures.h"

namespace {

// A devpressure layer of rows x cols cells in a private mapset, with small
// tiles and a two-tile cache so that updates cross tiles and get paged.
struct PressureGrid {
    // The destructor body closes the layers before any member is destroyed, so the layer is closed
    // while the mapset object still exists.
    TempMapset mapset;
    LayerStore layers;
    int rows, cols;
    PressureGrid(int rows_, int cols_, float initial) : rows(rows_), cols(cols_) {
        set_unit_region(rows, cols);
        SegmentGeometry geometry;
        // Tiles of 2 x 3 cells with two in memory: on the 7 x 7 grid a disc of radius 2 around
        // (3,3) touches five tiles, so one update has to page tiles out and back in.
        geometry.rows_per_segment = 2;
        geometry.cols_per_segment = 3;
        geometry.segments_in_memory = 2;
        open_layer(layers.devpressure, geometry, 4, "devpressure");
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) segment_put_value<float>(layers.devpressure, r, c, initial);
    }
    ~PressureGrid() { close_layers(layers); }
    float at(int r, int c) { return segment_get_value<float>(layers.devpressure, r, c); }
};

// A kernel for a grid large enough not to cut it, unless one is given.
DevPressureSettings make_settings(DevPressureApproach approach, int n, float scaling, float gamma,
                                  int rows = 100, int cols = 100) {
    // The approach, neighbourhood, scaling and gamma must be set before the matrix is built from
    // them; changing one afterwards would leave stale weights. The default 100 x 100 grid permits
    // a reach of 99, more than these tests ask for.
    DevPressureSettings s;
    s.approach = approach;
    s.neighbourhood = n;
    s.scaling_factor = scaling;
    s.gamma = gamma;
    initialize_devpressure_matrix(s, rows, cols);
    return s;
}

}  // namespace

TEST(DevPressureKernel, OccurrenceIsADiscOfOnes) {
    // Scaling 7 and gamma 3 must leave no trace: occurrence stores plain ones, whatever these two
    // are.
    DevPressureSettings s = make_settings(DevPressureApproach::occurrence, 2, 7.0f, 3.0f);
    ASSERT_EQ(s.matrix.size(), 5u);
    int ones = 0;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(s.matrix[i].size(), 5u);
        for (int j = 0; j < 5; j++) {
            const int d2 = (i - 2) * (i - 2) + (j - 2) * (j - 2);
            // Distances are compared as squares, so cells exactly 2 away, such as (0,2), count as
            // inside without any rounding.
            EXPECT_EQ(s.matrix[i][j], d2 <= 4 ? 1.0f : 0.0f) << i << "," << j;
            ones += s.matrix[i][j] == 1.0f;
        }
    }
    // The rows of the disc hold 1, 3, 5, 3 and 1 cells.
    EXPECT_EQ(ones, 13);
}

TEST(DevPressureKernel, GravityIsZeroAtTheCentreAndFallsWithDistance) {
    // The weight is scaling / d^gamma. At d = 0 that has no finite value, so the centre is stored
    // as 0 and the developed cell adds nothing to itself.
    DevPressureSettings s = make_settings(DevPressureApproach::gravity, 2, 3.0f, 1.5f);
    EXPECT_EQ(s.matrix[2][2], 0.0f);
    EXPECT_EQ(s.matrix[2][3], 3.0f);        // d = 1
    EXPECT_EQ(s.matrix[1][1], 1.7838106f);  // d = sqrt 2: 3 / 2^0.75
    EXPECT_EQ(s.matrix[0][2], 1.0606601f);  // d = 2: 3 / 2^1.5
    EXPECT_EQ(s.matrix[0][1], 0.0f);        // d = sqrt 5 > 2
    EXPECT_EQ(s.matrix[0][0], 0.0f);
}

TEST(DevPressureKernel, KernelApproachHasTheScalingFactorAtTheCentre) {
    // The weight is scaling * e^(-2d / gamma), so with gamma 4 the exponent is -d / 2. The centre
    // needs no special case, since e^0 leaves the scaling factor.
    DevPressureSettings s = make_settings(DevPressureApproach::kernel, 2, 2.5f, 4.0f);
    EXPECT_EQ(s.matrix[2][2], 2.5f);
    EXPECT_EQ(s.matrix[3][2], 1.5163267f);  // 2.5 e^-0.5
    EXPECT_EQ(s.matrix[3][3], 1.2326717f);  // 2.5 e^(-sqrt 2 / 2)
    EXPECT_EQ(s.matrix[4][3], 0.0f);        // d = sqrt 5
}

TEST(DevPressureKernel, NeighbourhoodZeroIsTheCentreEntryOnly) {
    struct Case {
        DevPressureApproach approach;
        float expected;
    } cases[] = {
        {DevPressureApproach::occurrence, 1.0f},
        {DevPressureApproach::gravity, 0.0f},
        {DevPressureApproach::kernel, 0.75f},
    };
    for (const Case& c : cases) {
        // With d = 0 as the sole distance, gamma has no influence: occurrence gives 1, gravity its
        // zero centre and kernel the scaling 0.75.
        DevPressureSettings s = make_settings(c.approach, 0, 0.75f, 2.0f);
        ASSERT_EQ(s.matrix.size(), 1u);
        ASSERT_EQ(s.matrix[0].size(), 1u);
        EXPECT_EQ(s.matrix[0][0], c.expected) << static_cast<int>(c.approach);
    }
}

TEST(DevPressureKernel, NeighbourhoodsThatAreNegativeOrTooWideAreRefusedNamingTheOption) {
    // A side of 2n + 1 entries is negative for -1 and overflows an int for the largest n, so the
    // refusal has to precede any size arithmetic. A 10 x 10 grid would limit the reach to 9, but n
    // is still judged by its own value.
    for (int n : {-1, DEVPRESSURE_MAX_NEIGHBOURHOOD + 1, std::numeric_limits<int>::max()}) {
        DevPressureSettings s;
        s.neighbourhood = n;
        EXPECT_NE(
            fatal_message([&] { initialize_devpressure_matrix(s, 10, 10); }).find("n_dev_neighbourhood"),
            std::string::npos)
            << n;
        EXPECT_NE(fatal_message([&] { check_devpressure_neighbourhood(n); }), "") << n;
    }
    // The maximum itself is allowed; an empty message means that no fatal error was raised.
    EXPECT_EQ(fatal_message([] { check_devpressure_neighbourhood(DEVPRESSURE_MAX_NEIGHBOURHOOD); }), "");
}

TEST(DevPressureKernel, AReachBeyondTheGridIsNotStored) {
    for (int n : {5, 100000, DEVPRESSURE_MAX_NEIGHBOURHOOD}) {
        // Two cells of a 3 x 4 grid are at most 2 rows and 3 columns apart, so the matrix is 5 x 7
        // whatever n is. Uncut, n = 100000 would need 200001 entries a side.
        DevPressureSettings s = make_settings(DevPressureApproach::gravity, n, 1.0f, 1.5f, 3, 4);
        EXPECT_EQ(s.reach_rows, 2) << n;
        EXPECT_EQ(s.reach_cols, 3) << n;
        ASSERT_EQ(s.matrix.size(), 5u) << n;
        EXPECT_EQ(s.matrix[0].size(), 7u) << n;
    }
    // A neighbourhood inside the grid is kept whole.
    DevPressureSettings s = make_settings(DevPressureApproach::gravity, 1, 1.0f, 1.5f, 3, 4);
    EXPECT_EQ(s.reach_rows, 1);
    EXPECT_EQ(s.reach_cols, 1);
    EXPECT_EQ(s.matrix.size(), 3u);
}

TEST(DevPressureUpdate, OccurrenceAddsOneToTheThirteenCellsOfTheDisc) {
    PressureGrid grid(7, 7, 0.5f);
    DevPressureSettings s = make_settings(DevPressureApproach::occurrence, 2, 9.0f, 9.0f);
    update_development_pressure_precomputed(3, 3, grid.layers.devpressure, s);
    // Flushed before reading back here, while the other update tests read without a flush.
    segment_flush(grid.layers.devpressure);
    int raised = 0;
    for (int r = 0; r < 7; r++)
        for (int c = 0; c < 7; c++) {
            const int d2 = (r - 3) * (r - 3) + (c - 3) * (c - 3);
            EXPECT_EQ(grid.at(r, c), d2 <= 4 ? 1.5f : 0.5f) << r << "," << c;
            raised += grid.at(r, c) == 1.5f;
        }
    EXPECT_EQ(raised, 13);
}

TEST(DevPressureUpdate, GravityRaisesEdgeNeighboursOnlyForNeighbourhoodOne) {
    PressureGrid grid(3, 3, 0.0f);
    // At distance 1 gravity gives 1 / 1^2 = 1. The corners lie sqrt 2 away, beyond the
    // neighbourhood, and the centre weight is 0.
    DevPressureSettings s = make_settings(DevPressureApproach::gravity, 1, 1.0f, 2.0f);
    update_development_pressure_precomputed(1, 1, grid.layers.devpressure, s);
    const float expected[3][3] = {{0, 1, 0}, {1, 0, 1}, {0, 1, 0}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(grid.at(r, c), expected[r][c]) << r << "," << c;
}

TEST(DevPressureUpdate, KernelRaisesTheCellItselfByTheScalingFactor) {
    PressureGrid grid(3, 3, 1.0f);
    DevPressureSettings s = make_settings(DevPressureApproach::kernel, 1, 0.25f, 2.0f);
    update_development_pressure_precomputed(1, 1, grid.layers.devpressure, s);
    EXPECT_EQ(grid.at(1, 1), 1.25f);
    EXPECT_EQ(grid.at(0, 1), 1.0919698f);  // 1 + 0.25 e^-1
    EXPECT_EQ(grid.at(0, 0), 1.0f);
}

TEST(DevPressureUpdate, OnlyThePartOfTheKernelInsideTheGridApplies) {
    PressureGrid grid(4, 5, 0.0f);
    // The matrix is a full 5 x 5, so the update itself must skip offsets that fall outside: around
    // (0,0) only rows and columns 0 to 2 remain.
    DevPressureSettings s = make_settings(DevPressureApproach::occurrence, 2, 1.0f, 1.0f);
    update_development_pressure_precomputed(0, 0, grid.layers.devpressure, s);
    update_development_pressure_precomputed(3, 4, grid.layers.devpressure, s);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++) {
            const int near_first = r * r + c * c <= 4;
            const int near_last = (r - 3) * (r - 3) + (c - 4) * (c - 4) <= 4;
            // The two corners are 5 apart, so no cell lies within 2 of both and the sum is 0 or 1.
            EXPECT_EQ(grid.at(r, c), static_cast<float>(near_first + near_last)) << r << "," << c;
        }
}

TEST(DevPressureUpdate, NullPressureStaysNull) {
    PressureGrid grid(3, 3, 0.0f);
    // Cell (0,1) is at distance 1, inside the disc, so the update does reach the null. The check
    // on (1,0) shows that the other neighbours are still raised.
    segment_put_value<float>(grid.layers.devpressure, 0, 1, std::numeric_limits<float>::quiet_NaN());
    DevPressureSettings s = make_settings(DevPressureApproach::occurrence, 1, 1.0f, 1.0f);
    update_development_pressure_precomputed(1, 1, grid.layers.devpressure, s);
    const float v = grid.at(0, 1);
    EXPECT_TRUE(raster_is_f_null_value(&v));
    EXPECT_EQ(grid.at(1, 0), 1.0f);
}

TEST(DevPressureUpdate, NegativeScalingNeverChangesThePressure) {
    PressureGrid grid(3, 3, 2.0f);
    // The weights would be -1 at the centre and about -0.37 beside it; adding them would lower 2
    // to 1 and 1.63, so negative weights must have no effect.
    DevPressureSettings s = make_settings(DevPressureApproach::kernel, 1, -1.0f, 2.0f);
    update_development_pressure_precomputed(1, 1, grid.layers.devpressure, s);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(grid.at(r, c), 2.0f);
}

// However far the neighbourhood reaches, only the grid takes pressure: a
// reach beyond the grid's diagonal gives every cell the pressure of its
// distance, as the diagonal itself does.
TEST(DevPressureUpdate, ANeighbourhoodBeyondTheGridGivesTheSameUpdatesAsTheDiagonal) {
    const int rows = 6, cols = 9;  // diagonal sqrt(25 + 64) < 10
    for (int n : {10, 100000, DEVPRESSURE_MAX_NEIGHBOURHOOD}) {
        PressureGrid grid(rows, cols, 0.25f);
        DevPressureSettings s = make_settings(DevPressureApproach::gravity, n, 2.0f, 1.5f, rows, cols);
        // The second update adds to what the first left, and the expected value is summed in the
        // same order, since the comparison is exact and float sums depend on order.
        update_development_pressure_precomputed(0, 0, grid.layers.devpressure, s);
        update_development_pressure_precomputed(4, 7, grid.layers.devpressure, s);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                float expected = 0.25f;
                for (const auto& [sr, sc] : {std::pair{0, 0}, std::pair{4, 7}}) {
                    const double d = std::sqrt(double((r - sr) * (r - sr) + (c - sc) * (c - sc)));
                    // Each term is computed in double and rounded to float before it is added, as
                    // a stored weight would be. The source cell is skipped because its gravity
                    // weight is 0.
                    if (d > 0) expected += static_cast<float>(2.0 / std::pow(d, 1.5));
                }
                EXPECT_EQ(grid.at(r, c), expected) << "n " << n << " cell " << r << "," << c;
            }
    }
}
