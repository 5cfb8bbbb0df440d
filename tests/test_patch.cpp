/*
 * Checks patch growing and patch size drawing down to the exact number of random draws. PatchGrid
 * supplies the developed, subregions and probability layers; grow runs grow_patch on them and
 * returns the counts and the cell ids in the order they joined. Offering a neighbour costs one
 * draw for its exponent, and visiting a candidate costs one more to accept or reject it. Tests
 * therefore seed the generator right before the call and compare the draws afterwards with
 * expect_draws_made, so a change that keeps the patches but adds, drops or reorders a draw can
 * still fail here.
 */
#include "src/patch.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "host/rand48.h"
#include "host/raster.h"
#include "src/layers.h"
#include "src/utils.h"
#include "tests/fixtures.h"

namespace {

constexpr int32_t NUL = RASTER_INT_NULL;

// developed, subregions and probability layers of a small grid, in a private
// mapset, with tiny tiles and a two-tile cache so that growing crosses tiles.
struct PatchGrid {
    TempMapset mapset;
    LayerStore layers;
    int rows, cols;

    PatchGrid(int rows_, int cols_) : rows(rows_), cols(cols_) {
        // Comes before the layers are opened, since open_layer is not told the grid size.
        set_unit_region(rows, cols);
        SegmentGeometry geometry;
        geometry.rows_per_segment = 2;
        geometry.cols_per_segment = 2;
        geometry.segments_in_memory = 2;
        open_layer(layers.developed, geometry, 4, "developed");
        open_layer(layers.subregions, geometry, 4, "subregions");
        open_layer(layers.probability, geometry, 4, "probability");
        // The starting state lets a patch grow anywhere: each cell is undeveloped (-1), in region
        // 0 and has probability 1, so tests set only the layers they care about.
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                segment_put_value<int32_t>(layers.developed, r, c, -1);
                segment_put_value<int32_t>(layers.subregions, r, c, 0);
                segment_put_value<float>(layers.probability, r, c, 1.0f);
            }
    }
    ~PatchGrid() { close_layers(layers); }

    // The vector is indexed by cell id, row * cols + col, the same numbering that grow_patch
    // reports. In a grid of 3 columns, id 5 is row 1, column 2.
    void set_developed(const std::vector<int32_t>& v) {
        for (int i = 0; i < rows * cols; i++)
            segment_put_value<int32_t>(layers.developed, i / cols, i % cols, v[i]);
    }
    void set_regions(const std::vector<int32_t>& v) {
        for (int i = 0; i < rows * cols; i++)
            segment_put_value<int32_t>(layers.subregions, i / cols, i % cols, v[i]);
    }
    void set_probability(const std::vector<float>& v) {
        for (int i = 0; i < rows * cols; i++)
            segment_put_value<float>(layers.probability, i / cols, i % cols, v[i]);
    }
    std::vector<int32_t> developed() {
        std::vector<int32_t> v;
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) v.push_back(segment_get_value<int32_t>(layers.developed, r, c));
        return v;
    }
};

// The exponent is drawn from a span of width range centred on mean: a mean of 1.5 and a range of 1
// give values from 1 up to 2. A range of 0 fixes the exponent at the mean.
PatchSettings settings(int neighbours, float mean, float range) {
    PatchSettings s;
    s.num_neighbors = neighbours;
    s.compactness_mean = mean;
    s.compactness_range = range;
    return s;
}

struct PatchResult {
    // Cells in the seed's own region, the seed included; total also counts those that spilled into
    // others.
    int in_region = 0;
    int total = 0;
    std::vector<int32_t> cells;  // the ids written, in order
};

PatchResult grow(PatchGrid& grid, int row, int col, int size, int step, int region, const PatchSettings& s,
                 std::vector<int32_t>& extra) {
    PatchResult result;
    PatchGrowth growth;
    // -7 is no cell id, so a slot that is counted in total but never written shows up in cells.
    // The buffer has at least one entry even for a size of 0 or less.
    growth.cells.assign(size > 0 ? size : 1, -7);
    result.in_region = grow_patch(row, col, size, step, region, s, grid.layers, extra, growth);
    result.total = growth.total;
    result.cells.assign(growth.cells.begin(), growth.cells.begin() + result.total);
    return result;
}

}  // namespace

TEST(PatchHelpers, OnlyMinusOneCanDevelop) {
    EXPECT_TRUE(can_develop(-1));
    for (int32_t v : {0, 1, 5, -2, -3, NUL}) EXPECT_FALSE(can_develop(v)) << v;
}

TEST(PatchHelpers, AlphaIsUniformAroundTheMeanWithOneDrawEvenForRangeZero) {
    host_srand48(11);
    const float alpha = get_alpha(settings(4, 1.5f, 1.0f));
    // 1.5 - 0.5 + the first draw of seed 11 (0.74965343...), in float.
    EXPECT_EQ(alpha, 1.7496535f);
    EXPECT_GE(alpha, 1.0f);
    EXPECT_LT(alpha, 2.0f);
    // With range 0 the draw is multiplied away but still made, which is why two draws are expected
    // below. Skipping it would shift the random sequence for everything that follows.
    EXPECT_EQ(get_alpha(settings(4, 0.7f, 0.0f)), 0.7f);
    expect_draws_made(11, 2);
}

// The comparator follows the qsort convention: a negative result puts the first argument first.
// NaN needs a case of its own, because both < and > are false for it; it would otherwise count as
// equal to each number and leave the order inconsistent.
TEST(PatchHelpers, SortOrderIsDescendingPriorityWithNanLast) {
    PatchCandidate a, b, n;
    a.priority = 2.0;
    b.priority = 0.5;
    n.priority = std::numeric_limits<double>::quiet_NaN();
    EXPECT_LT(sort_neighbours(&a, &b), 0);
    EXPECT_GT(sort_neighbours(&b, &a), 0);
    EXPECT_EQ(sort_neighbours(&a, &a), 0);
    EXPECT_LT(sort_neighbours(&b, &n), 0);
    EXPECT_GT(sort_neighbours(&n, &a), 0);
}

TEST(PatchHelpers, CandidateInfoTakesTheLayerProbabilityAndTheDistanceFromTheSeed) {
    PatchGrid grid(3, 3);
    // Only cell 8 has a probability above 0, so reading the wrong cell would give 0.
    grid.set_probability({0, 0, 0, 0, 0, 0, 0, 0, 0.3f});
    host_srand48(5);
    CandidateList list;
    // (2,2) offered by (1,2) of a patch seeded at (0,0): distance sqrt 8.
    add_neighbour(2, 2, 0, 0, 3, 3, list, grid.layers, settings(4, 2.0f, 1.0f));
    ASSERT_EQ(list.count, 1);
    const PatchCandidate& c = list.candidates[0];
    EXPECT_EQ(c.id, 8);
    // The layer holds floats, so the expected value is 0.3f widened to double, which differs from
    // the double 0.3.
    EXPECT_EQ(c.probability, static_cast<double>(0.3f));
    // Exponent 1.5 + the first draw of seed 5 = 2.0248396f; 0.3f / sqrt(8)^2.0248396.
    EXPECT_EQ(c.priority, 0.03654391482994846);
}

TEST(PatchHelpers, NeighboursAreOfferedOnceInTheFixedOrder) {
    PatchGrid grid(3, 3);
    host_srand48(1);
    CandidateList list;
    add_neighbours(1, 1, 1, 1, 3, 3, list, grid.layers, settings(8, 1.0f, 0.0f));
    ASSERT_EQ(list.count, 8);
    // Around cell 4 this is up, down, left, right, then the diagonals: up-left, up-right,
    // down-left, down-right. The order decides which draw goes to which cell, so changing it
    // changes the patches for a given seed.
    const int64_t order[] = {1, 7, 3, 5, 0, 2, 6, 8};
    for (int i = 0; i < 8; i++) EXPECT_EQ(list.candidates[i].id, order[i]) << i;
    // A second offer adds nothing and draws nothing.
    host_srand48(1);
    add_neighbours(1, 1, 1, 1, 3, 3, list, grid.layers, settings(8, 1.0f, 0.0f));
    EXPECT_EQ(list.count, 8);
    expect_draws_made(1, 0);
}

TEST(PatchHelpers, ListGrowsBeyondItsFirstTwentyEntries) {
    PatchGrid grid(5, 5);
    CandidateList list;
    // All 25 cells are offered once, including the seed (2,2), which add_neighbour does not
    // exclude by itself.
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++)
            add_neighbour(r, c, 2, 2, 5, 5, list, grid.layers, settings(4, 1.0f, 0.0f));
    EXPECT_EQ(list.count, 25);
    // candidates.size() is the room allocated, while count is the number in use. The 21st entry
    // raises the room from 20 to 40, and entries past count are not candidates.
    EXPECT_EQ(list.candidates.size(), 40u);  // grown by 20 entries at a time
    for (int i = 0; i < 25; i++) EXPECT_EQ(list.candidates[i].id, i);
}

TEST(GrowPatch, IsolatedSeedGivesOneCellAndMakesNoDraw) {
    PatchGrid grid(3, 3);
    // None of the eight neighbours is -1, so nothing is offered and the loop has no candidate to
    // visit. The seed is written as step + 1: step 2 gives 3.
    grid.set_developed({0, NUL, 0, 3, -1, 0, 0, -2, 0});
    std::vector<int32_t> extra(1, 0);
    host_srand48(3);
    const PatchResult r = grow(grid, 1, 1, 5, 2, 0, settings(8, 1.0f, 0.5f), extra);
    EXPECT_EQ(r.in_region, 1);
    EXPECT_EQ(r.total, 1);
    EXPECT_EQ(r.cells, std::vector<int32_t>{4});
    EXPECT_EQ(grid.developed(), (std::vector<int32_t>{0, NUL, 0, 3, 3, 0, 0, -2, 0}));
    expect_draws_made(3, 0);
}

// A size of 1 is complete with the seed, yet its neighbours are offered first at one draw each.
// The count depends on how many lie inside the grid: with 8 neighbours, 8 in the centre, 5 on an
// edge and 3 in a corner.
TEST(GrowPatch, PatchOfOneStillDrawsForEveryNeighbourInTheGrid) {
    struct Case {
        int neighbours, row, col, draws;
    } cases[] = {
        {4, 1, 1, 4}, {8, 1, 1, 8}, {4, 0, 0, 2}, {8, 0, 0, 3}, {8, 2, 1, 5}, {8, 0, 2, 3},
    };
    for (const Case& c : cases) {
        PatchGrid grid(3, 3);
        std::vector<int32_t> extra(1, 0);
        host_srand48(42);
        const PatchResult r = grow(grid, c.row, c.col, 1, 0, 0, settings(c.neighbours, 1.0f, 1.0f), extra);
        EXPECT_EQ(r.in_region, 1);
        EXPECT_EQ(r.total, 1);
        int developed = 0;
        for (int32_t v : grid.developed()) developed += v == 1;
        EXPECT_EQ(developed, 1);
        // The trace is attached only to failures reported after this point in the loop body, which
        // means those from expect_draws_made.
        SCOPED_TRACE(testing::Message() << c.neighbours << " neighbours at " << c.row << "," << c.col);
        expect_draws_made(42, c.draws);
    }
}

TEST(GrowPatch, FourNeighboursNeverCrossACorner) {
    for (int neighbours : {4, 8}) {
        PatchGrid grid(3, 3);
        // Only cells 0 and 4 can develop, and they meet at a corner, so the patch reaches 4 with
        // eight neighbours and stops at the seed with four.
        grid.set_developed({-1, 0, 0, 0, -1, 0, 0, 0, 0});
        std::vector<int32_t> extra(1, 0);
        host_srand48(9);
        const PatchResult r = grow(grid, 0, 0, 5, 4, 0, settings(neighbours, 1.0f, 0.0f), extra);
        if (neighbours == 4) {
            EXPECT_EQ(r.total, 1);
            EXPECT_EQ(grid.developed()[4], -1);
        } else {
            EXPECT_EQ(r.total, 2);
            EXPECT_EQ(r.cells, (std::vector<int32_t>{0, 4}));
            EXPECT_EQ(grid.developed()[4], 5);
        }
        EXPECT_EQ(grid.developed()[0], 5);
    }
}

TEST(GrowPatch, PositiveExponentGrowsNearCellsFirstNegativeFarCells) {
    // A row of five cells, seed in the middle, every cell certain to be accepted.
    // After (0,1) joins, (0,3) at distance 1 competes with (0,0) at distance 2.
    // The last accepted cell still offers its neighbours: (0,3) offers (0,4),
    // (0,0) has nothing left to offer.
    struct Case {
        // The exponent, fixed because the range is 0. Priority is probability / distance^alpha:
        // with 2, (0,0) gets 1/4 against 1 for (0,3); with -2 it gets 4 and wins.
        float alpha;
        std::vector<int32_t> cells;
        int draws;
    } cases[] = {{2.0f, {2, 1, 3}, 6}, {-2.0f, {2, 1, 0}, 5}};
    for (const Case& c : cases) {
        PatchGrid grid(1, 5);
        std::vector<int32_t> extra(1, 0);
        host_srand48(17);
        const PatchResult r = grow(grid, 0, 2, 3, 0, 0, settings(4, c.alpha, 0.0f), extra);
        EXPECT_EQ(r.cells, c.cells) << "alpha " << c.alpha;
        // Two offers from the seed, a visit, one offer, a visit, the last offers.
        expect_draws_made(17, c.draws);
    }
}

// sort_neighbours returns 0 for equal priorities, so this order rests on the sort being stable,
// which neither qsort nor std::sort promises.
TEST(GrowPatch, EqualPrioritiesKeepTheirListOrder) {
    // Exponent 0 gives every candidate priority 1: the sort must not reorder.
    PatchGrid grid(3, 3);
    std::vector<int32_t> extra(1, 0);
    host_srand48(23);
    const PatchResult r = grow(grid, 1, 1, 4, 0, 0, settings(4, 0.0f, 0.0f), extra);
    // Seed offers 1, 7, 3, 5; after accepting 1 the list is 7, 3, 5, 0, 2.
    EXPECT_EQ(r.cells, (std::vector<int32_t>{4, 1, 7, 3}));
}

TEST(GrowPatch, RejectedCandidateMovesTheVisitToTheNextOne) {
    PatchGrid grid(1, 3);
    // Cell 0 has probability 0 and so priority 0, but it is offered before cell 2 and is also
    // visited first: the first visit follows the order of the offers, not the priorities. Starting
    // with the higher priority would take 3 draws instead of 4.
    grid.set_probability({0.0f, 1.0f, 1.0f});
    std::vector<int32_t> extra(1, 0);
    host_srand48(31);
    const PatchResult r = grow(grid, 0, 1, 2, 0, 0, settings(4, 1.0f, 0.0f), extra);
    EXPECT_EQ(r.cells, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(grid.developed(), (std::vector<int32_t>{-1, 1, 1}));
    // Two offers, a fruitless visit of (0,0), an accepting visit of (0,2).
    expect_draws_made(31, 4);
}

TEST(GrowPatch, ProbabilityZeroCandidatesEndAfter101PassesOf101DrawsEach) {
    PatchGrid grid(3, 3);
    // The four neighbours of the seed can be offered, since they are undeveloped, but no draw
    // accepts them.
    grid.set_probability({0, 0, 0, 0, 1, 0, 0, 0, 0});
    std::vector<int32_t> extra(1, 0);
    host_srand48(77);
    const PatchResult r = grow(grid, 1, 1, 6, 0, 0, settings(4, 1.0f, 0.5f), extra);
    EXPECT_EQ(r.in_region, 1);
    EXPECT_EQ(r.total, 1);
    // Four draws for the offers, then 101 passes over the four candidates with one draw each: 4 +
    // 404 = 408. The limit on passes is what ends the loop, as rejected candidates stay in the
    // list.
    expect_draws_made(77, 4 + 101 * 4);
}

TEST(GrowPatch, SpillingIntoAnotherRegionCreditsIt) {
    PatchGrid grid(1, 6);
    grid.set_regions({0, 0, 1, 1, 2, 0});
    grid.set_developed({-1, -1, -1, -1, -1, NUL});
    // One entry per region, indexed by region id; entries may be negative. Cells 2 and 3 raise
    // region 1 from -2 to 0, and cell 4 raises region 2 from 0 to 1. The seed's region stays at 4,
    // because its cells are reported through the return value instead.
    std::vector<int32_t> extra{4, -2, 0};
    host_srand48(5);
    // Size 10 is out of reach: growth ends after five cells, when the null cell leaves no
    // candidate.
    const PatchResult r = grow(grid, 0, 0, 10, 6, 0, settings(4, 1.0f, 0.0f), extra);
    EXPECT_EQ(r.total, 5);
    EXPECT_EQ(r.in_region, 2);
    EXPECT_EQ(r.cells, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(extra, (std::vector<int32_t>{4, 0, 1}));
    EXPECT_EQ(grid.developed(), (std::vector<int32_t>{7, 7, 7, 7, 7, NUL}));
}

TEST(GrowPatch, StopsAtThePatchSize) {
    PatchGrid grid(4, 4);
    std::vector<int32_t> extra(1, 0);
    host_srand48(8);
    const PatchResult r = grow(grid, 2, 2, 6, 0, 0, settings(8, 1.0f, 1.0f), extra);
    EXPECT_EQ(r.total, 6);
    EXPECT_EQ(r.in_region, 6);
    int developed = 0;
    for (int32_t v : grid.developed()) developed += v == 1;
    EXPECT_EQ(developed, 6);
    // Every cell after the seed touches an earlier one (across an edge or corner).
    for (size_t i = 1; i < r.cells.size(); i++) {
        bool touches = false;
        for (size_t k = 0; k < i; k++) {
            // Ids are split by the 4 columns: the seed is 10, row 2 and column 2, and 5 is row 1,
            // column 1, one step away in both directions.
            const int dr = std::abs(r.cells[i] / 4 - r.cells[k] / 4);
            const int dc = std::abs(r.cells[i] % 4 - r.cells[k] % 4);
            touches = touches || (dr <= 1 && dc <= 1);
        }
        EXPECT_TRUE(touches) << r.cells[i];
    }
}

// A patch size beyond the grid (a huge size or discount factor) grows the
// whole grid, as a size of the grid's cells does, and never sizes the
// buffer beyond the grid.
TEST(GrowPatch, ASizeBeyondTheGridGrowsAsTheGridsSizeInABufferOfTheGrid) {
    std::vector<std::vector<int64_t>> grown;
    std::vector<double> next_draw;
    // 12 is exactly the 3 x 4 grid, the reference for the huge size.
    for (int size : {12, std::numeric_limits<int>::max()}) {
        PatchGrid grid(3, 4);
        std::vector<int32_t> extra(1, 0);
        PatchGrowth growth;
        host_srand48(5);
        // Called directly with an empty buffer instead of through grow, which would itself
        // allocate size entries, here the largest int.
        EXPECT_EQ(grow_patch(1, 1, size, 0, 0, settings(4, 1.0f, 0.5f), grid.layers, extra, growth), 12)
            << size;
        EXPECT_EQ(growth.total, 12);
        EXPECT_LE(growth.cells.size(), 12u) << size;
        // Brings both buffers to the same length, so the comparison below does not depend on how
        // much room was allocated.
        growth.cells.resize(12);
        grown.push_back(growth.cells);
        next_draw.push_back(host_drand48());  // the same draws were made
    }
    EXPECT_EQ(grown[0], grown[1]);
    EXPECT_EQ(next_draw[0], next_draw[1]);
}

// With three entries, a draw below 1/3 picks 5, one below 2/3 picks 10 and the rest pick 12.
TEST(PatchSize, DrawsUniformlyFromTheRegionsList) {
    PatchLibrary lib;
    lib.sizes = {{5, 10, 12}, {3}, {7, 8}};
    lib.max_patch_size = 12;
    // Draws of seed 13 in turn for regions 0, 1 and 2: trunc(u * count) picks the entry.
    const int region0[] = {10, 12, 5, 12, 12, 12, 12, 10, 5, 12};
    const int region2[] = {8, 8, 7, 7, 8, 8, 8, 8, 7, 8};
    host_srand48(13);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(get_patch_size(lib, 0), region0[i]) << i;
        // A list with one entry still uses a draw. The three calls share one sequence, so leaving
        // this draw out would change the results for regions 0 and 2; ten rounds of three make the
        // 30 draws checked below.
        EXPECT_EQ(get_patch_size(lib, 1), 3);
        EXPECT_EQ(get_patch_size(lib, 2), region2[i]) << i;
    }
    expect_draws_made(13, 30);
}

TEST(PatchSize, SingleColumnServesEveryRegion) {
    PatchLibrary lib;
    lib.sizes = {{5, 10, 12}};
    lib.max_patch_size = 12;
    // The region index is ignored with this flag. Regions 1 to 3 have no list of their own here,
    // so all four draw from sizes[0].
    lib.single_column = true;
    const int expected[] = {12, 5, 10, 12, 10, 5, 12, 10, 10, 12, 5, 12};  // seed 2
    host_srand48(2);
    for (int i = 0; i < 12; i++) EXPECT_EQ(get_patch_size(lib, i % 4), expected[i]) << i;
}
