/*
 * Checks how cell probabilities are computed, listed as candidates, updated after changes and used
 * to pick seeds and convert cells. World opens small layers in a private mapset and fills them
 * with defaults; ChangingWorld adds random content and repeatable changes, and StepWorld adds
 * demand, patches and pressure for compute_step. Tests write inputs to the layers, run a
 * probability scan to build the lists, then search or step and read the layers back. Seed searches
 * consume one shared random sequence, so host_srand48 comes right before the code under test, and
 * expected positions and draw counts depend on that order. Floats are compared exactly, often bit
 * by bit.
 */
#include "src/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/threads.h"
#include "src/layers.h"
#include "src/main.h"
#include "src/run.h"
#include "src/scan.h"
#include "tests/fixtures.h"

namespace {

constexpr int32_t NUL = RASTER_INT_NULL;
// Lies outside the range 0 to 1 of a logistic probability, so a cell still holding it was not
// computed.
constexpr float SENTINEL = -5.0f;

// The options are passed with designated initialisers, which must follow the declaration order of
// these fields.
struct WorldOptions {
    bool weight = false;
    bool zoning = false;
    bool potential = false;
    bool resident = false;  // tiles of 8 x 8 cells, all kept in memory
};

// Every layer the probability and step code reads, in a private mapset, with
// small tiles and a short cache so that the scans page tiles in and out.
// Defaults: every cell a candidate of region 0, pressure and predictors 0,
// intercept 0 (so probability 0.5), the probability layer holding SENTINEL.
struct World {
    // Declared before run, so it is constructed first and destroyed last; the layers must be
    // closed while the mapset still exists.
    TempMapset mapset;
    Run run;
    // These references are short names for parts of run, so a change made through either is seen
    // by both.
    LayerStore& layers = run.layers;
    PotentialModel& model = run.model;
    ZoningEffects& zoning = run.zoning;
    int rows, cols;

    // Sets the region, opens the layers and writes a default to every cell, so a test writes just
    // the cells that matter to it.
    World(int rows_, int cols_, WorldOptions options = {}) : rows(rows_), cols(cols_) {
        set_unit_region(rows, cols);
        SegmentGeometry geometry;
        geometry.rows_per_segment = options.resident ? 8 : 3;
        geometry.cols_per_segment = options.resident ? 8 : 4;
        // Paged layers hold two tiles of 3 x 4 cells. The 37 x 45 grid of ChangingWorld needs 13 x
        // 12 = 156 tiles, so one scan of it replaces tiles many times.
        geometry.segments_in_memory = options.resident ? 1 << 20 : 2;
        open_layer(layers.developed, geometry, 4, "developed");
        open_layer(layers.subregions, geometry, 4, "subregions");
        open_layer(layers.devpressure, geometry, 4, "devpressure");
        open_layer(layers.predictors, geometry, 4, "predictors");
        open_layer(layers.probability, geometry, 4, "probability");
        // The flags and the opened layers must agree: an optional layer is opened and filled below
        // exactly when its flag is set here.
        layers.use_weight = options.weight;
        layers.use_zoning = options.zoning;
        layers.use_potential_subregions = options.potential;
        if (options.weight) open_layer(layers.weight, geometry, 4, "weight");
        if (options.zoning) open_layer(layers.zoning, geometry, 4, "zoning");
        if (options.potential) open_layer(layers.potential_subregions, geometry, 4, "potential");
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                segment_put_value<int32_t>(layers.developed, r, c, -1);
                segment_put_value<int32_t>(layers.subregions, r, c, 0);
                segment_put_value<float>(layers.devpressure, r, c, 0.0f);
                segment_put_value<float>(layers.predictors, r, c, 0.0f);
                segment_put_value<float>(layers.probability, r, c, SENTINEL);
                if (options.weight) segment_put_value<float>(layers.weight, r, c, 0.0f);
                if (options.zoning) segment_put_value<int32_t>(layers.zoning, r, c, 0);
                if (options.potential) segment_put_value<int32_t>(layers.potential_subregions, r, c, 0);
            }
        // Coefficients for up to eight regions.
        model.intercepts.assign(8, 0.0);
        model.devpressure_coefficients.assign(8, 0.0);
    }
    // The destructor body runs before the members are destroyed, so the layers close while run and
    // mapset are still alive.
    ~World() { close_layers(layers); }

    // Writes v in row-major order: with 4 columns, v[6] goes to row 1, column 2. v needs at least
    // rows * cols values, and T must match the cell type of the layer.
    template <class T>
    void fill(Segment& layer, const std::vector<T>& v) {
        for (int i = 0; i < rows * cols; i++) segment_put_value<T>(layer, i / cols, i % cols, v[i]);
    }
    // Returns the cells in row-major order, so the index in the result equals the candidate id row
    // * cols + col.
    template <class T>
    std::vector<T> read(Segment& layer) {
        std::vector<T> v;
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) v.push_back(segment_get_value<T>(layer, r, c));
        return v;
    }
    // Step s writes s + 1 into the developed layer, so the cells converted by step 0 are counted
    // with value 1.
    int count_developed(int32_t value) {
        int n = 0;
        for (int32_t v : read<int32_t>(layers.developed)) n += v == value;
        return n;
    }
    // The result is narrowed to float so that the tests can compare it exactly with float
    // literals.
    float probability(int region, int row, int col) {
        return static_cast<float>(get_develop_probability_xy(layers, model, region, row, col, zoning));
    }
};

}  // namespace

// ---- Probability of one cell ---------------------------------------------------

TEST(DevelopProbability, LogisticModelInItsFloatAndDoubleSteps) {
    World w(2, 2, {.potential = false});
    w.model.intercepts = {-1.3};
    w.model.devpressure_coefficients = {0.37};
    // Pressure and predictor are set at cell (1, 0) alone, so cell (0, 0) shows the intercept on
    // its own.
    segment_put_value<float>(w.layers.devpressure, 1, 0, 2.5f);
    segment_put_value<float>(w.layers.predictors, 1, 0, 0.2f);
    // z = -1.3 + 2.5 * 0.37 + 0.2 = -0.175 (float, double, float steps).
    EXPECT_EQ(w.probability(0, 1, 0), 0.45636132f);
    EXPECT_EQ(w.probability(0, 0, 0), 0.21416503f);  // logistic(-1.3)
}

// A negative weight w multiplies p by 1 + w, and a positive one moves p towards 1 by the share w
// of the distance left. Weights -1 and 1 therefore give 0 and 1 whatever p is.
TEST(DevelopProbability, PotentialWeight) {
    World w(1, 1, {.weight = true});
    w.model.intercepts = {0.7};
    const float p = 0.6681878f;  // logistic(0.7)
    struct Case {
        float weight, expected;
    } cases[] = {
        {-1.0f, 0.0f},      {1.0f, 1.0f}, {0.0f, p}, {-0.3f, 0.46773145f},  // 0.7 p
        {0.3f, 0.7677314f},                                                 // p + 0.3 (1 - p)
    };
    for (const Case& c : cases) {
        segment_put_value<float>(w.layers.weight, 0, 0, c.weight);
        EXPECT_EQ(w.probability(0, 0, 0), c.expected) << "weight " << c.weight;
    }
}

TEST(DevelopProbability, ZoningEffectsAndStringency) {
    World w(1, 1, {.zoning = true});
    // p = 0.5; table without a region split.
    w.zoning.num_zones = 6;
    w.zoning.num_regions = 0;
    // A row holds the zone, its effect and a region index. The effect 1.5 of zone 6 makes clamping
    // visible: 0.5 + 1.5 * 0.5 = 1.25 without stringency, but 1 once the effect is scaled and
    // clamped.
    w.zoning.effects = {{1, 0.0f, 0}, {2, -1.0f, 0}, {3, 1.0f, 0}, {4, 0.8f, 0}, {5, -0.8f, 0}, {6, 1.5f, 0}};
    w.zoning.stringency = {1.0f};
    const float p = 0.5f;
    struct Case {
        int zone;
        bool use_stringency;
        float stringency, expected;
    } cases[] = {
        {1, false, 1.0f, p},
        {2, false, 1.0f, 0.0f},
        {3, false, 1.0f, 1.0f},
        {4, false, 1.0f, 0.9f},          // p + 0.8 (1 - p)
        {5, false, 1.0f, 0.099999994f},  // (1 - 0.8) p in float
        {4, true, 0.5f, 0.7f},           // 0.8 acts as 0.4
        {4, true, 1.5f, 1.0f},           // 1.2 clamped to 1
        {5, true, 1.5f, 0.0f},           // -1.2 clamped to -1
        {4, true, 1.0f, 0.9f},
        {1, true, 1.5f, p},       // effect 0 leaves p alone
        {6, false, 1.5f, 1.25f},  // unclamped without stringency
        {6, true, 1.0f, 1.0f},
    };
    // The cases share one World, so each sets the zone, the flag and the stringency anew and
    // nothing carries over from the case before.
    for (const Case& c : cases) {
        segment_put_value<int32_t>(w.layers.zoning, 0, 0, c.zone);
        w.zoning.use_stringency = c.use_stringency;
        w.zoning.stringency = {c.stringency};
        EXPECT_EQ(w.probability(0, 0, 0), c.expected)
            << "zone " << c.zone << " stringency " << c.use_stringency << " " << c.stringency;
    }
}

TEST(DevelopProbability, IncentivePowerLooksUpTruncatedThousandths) {
    World w(1, 2);
    // The power is applied through a table indexed by the probability in thousandths. Probability
    // 0.5 reads entry 500, which is 0.5^2 = 0.25, and 0.99966 is cut down to entry 999, not
    // rounded up to 1000.
    initialize_incentive(w.model, 2.0f);
    segment_put_value<float>(w.layers.predictors, 0, 1, 8.0f);  // logistic 0.99966
    EXPECT_EQ(w.probability(0, 0, 0), 0.25f);
    EXPECT_EQ(w.probability(0, 0, 1), 0.998001f);  // entry 999: 0.999^2
}

TEST(DevelopProbability, IncentiveOfNotANumberEndsTheRun) {
    World w(1, 1);
    initialize_incentive(w.model, 2.0f);
    // The NaN passes through the logistic step and becomes the smallest int when turned into a
    // table position, which the range check then reports.
    segment_put_value<float>(w.layers.predictors, 0, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(fatal_message([&] { w.probability(0, 0, 0); }),
              "lookup position (-2147483648) out of range [0, 1000]");
}

TEST(DevelopProbability, PotentialRegionPicksCoefficientsRegionPicksZoning) {
    World w(1, 1, {.zoning = true, .potential = true});
    w.model.intercepts = {-3.0, 0.0, 2.0};
    w.model.devpressure_coefficients = {0.0, 0.0, 0.0};
    // The cell's potential region 2 selects the intercept, while the region argument selects the
    // zoning effect and stringency. If region 1 used its own intercept 0, the result would be 0.5
    // + 0.1 * 0.5 = 0.55 instead of 0.8927174.
    segment_put_value<int32_t>(w.layers.potential_subregions, 0, 0, 2);
    segment_put_value<int32_t>(w.layers.zoning, 0, 0, 9);
    w.zoning.num_zones = 1;
    w.zoning.num_regions = 3;
    w.zoning.effects = {{9, -0.8f, 0}, {9, 0.2f, 1}, {9, 0.6f, 2}};
    w.zoning.use_stringency = true;
    w.zoning.stringency = {1.0f, 0.5f, 1.5f};
    // Intercept 2 of potential region 2: p = logistic(2) = 0.8807971f.
    // Region 1: effect 0.2 scaled by 0.5, p + 0.1 (1 - p).
    EXPECT_EQ(w.probability(1, 0, 0), 0.8927174f);
    // Region 0: effect -0.8 with stringency 1, 0.2 p.
    EXPECT_EQ(w.probability(0, 0, 0), 0.17615941f);
}

// ---- Candidate lists --------------------------------------------------------------

TEST(Developables, InitialCapacityIsThreeQuartersOfTheEstimatePerRegion) {
    // Three quarters of 1000 shared by 3 regions is 250; 10 cells over 4 regions give 1.875, cut
    // to 1. The result may be 0 even for an estimate above 0, so the code that adds entries has to
    // grow the list.
    struct Case {
        int regions;
        uint64_t estimate, capacity;
    } cases[] = {{3, 1000, 250}, {4, 10, 1}, {2, 0, 0}, {1, 7, 5}, {3, 2, 0}};
    for (const Case& c : cases) {
        DevelopableCells cells = initialize_developables(c.regions, c.estimate);
        ASSERT_EQ(cells.developables.size(), static_cast<size_t>(c.regions));
        ASSERT_EQ(cells.num_developables.size(), static_cast<size_t>(c.regions));
        for (int r = 0; r < c.regions; r++) {
            // The vector size is the capacity and num_developables is the number of entries in
            // use; a fresh list has room but no entries.
            EXPECT_EQ(cells.num_developables[r], 0u);
            EXPECT_EQ(cells.developables[r].size(), c.capacity);
        }
    }
}

// The packed entry keeps every id up to its limit and the flag apart from it.
TEST(Developables, EntryKeepsIdsAcrossTheirHighByteAndTheFlagApart) {
    // The values around 2^32 show whether the part of the id above its low 32 bits is stored and
    // read back correctly.
    const int64_t ids[] = {0, 1, 4294967295, 4294967296, 123456789012, MAX_CANDIDATE_ID};
    for (const int64_t id : ids) {
        for (const bool tried : {false, true}) {
            DevelopableCell cell;
            cell.set_id(id);
            // A new entry starts untried once its id is set. Flipping the flag both ways below
            // must then leave the id as it was.
            EXPECT_FALSE(cell.tried()) << id;
            cell.set_tried(tried);
            EXPECT_EQ(cell.id(), id);
            EXPECT_EQ(cell.tried(), tried) << id;
            cell.set_tried(!tried);
            EXPECT_EQ(cell.id(), id);
            EXPECT_EQ(cell.tried(), !tried) << id;
        }
    }
}

TEST(Developables, ListsInScanOrderWithNormalisedCumulativeValues) {
    World w(3, 4);
    w.model.intercepts = {-1.0, 0.5, 0.0};
    w.model.devpressure_coefficients = {1.0, 1.0, 1.0};
    // Of these values just -1 marks a candidate. The others are a null cell, a cell developed
    // before the run (0), one developed in step 2 (3) and an abandoned one (-2), and the lists
    // must skip them.
    w.fill<int32_t>(w.layers.developed, {-1, 0, -1, -1, NUL, -1, 3, -1, -1, -2, -1, -1});
    w.fill<int32_t>(w.layers.subregions, {0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 2});
    w.fill<float>(w.layers.devpressure, {0.1f, 0, 0.7f, 0.3f, 0, 1.2f, 0, 2.0f, -0.4f, 0, 0.9f, 0.0f});
    // There are four regions but no cell of region 3, so its list must stay empty, and
    // coefficients for three regions are enough.
    DevelopableCells cells = initialize_developables(4, 40);
    recompute_probabilities(cells, w.layers, w.model, w.zoning);

    const std::vector<std::vector<int64_t>> ids = {{0, 3, 7, 10}, {2, 5, 8}, {11}, {}};
    // logistic(intercept + pressure) per candidate, and the running float sums
    // divided by the region's total.
    const std::vector<std::vector<float>> probabilities = {{0.2890505f, 0.33181223f, 0.7310586f, 0.4750208f},
                                                           {0.76852477f, 0.84553474f, 0.5249792f},
                                                           {0.5f},
                                                           {}};
    // For entry 1 of region 0 the sum is 0.2890505 + 0.33181223 = 0.62086, and divided by the
    // region's total of 1.82694 it gives 0.33984. The last entry of a list is its total divided by
    // itself, exactly 1.
    const std::vector<std::vector<float>> cumulative = {
        {0.15821546f, 0.3398371f, 0.73999137f, 1.0f}, {0.35928515f, 0.7545724f, 1.0f}, {1.0f}, {}};
    std::vector<float> layer = w.read<float>(w.layers.probability);
    for (int r = 0; r < 4; r++) {
        ASSERT_EQ(cells.num_developables[r], ids[r].size()) << r;
        for (size_t k = 0; k < ids[r].size(); k++) {
            const DevelopableCell& cell = cells.developables[r][k];
            EXPECT_EQ(cell.id(), ids[r][k]);
            EXPECT_FALSE(cell.tried());
            EXPECT_EQ(float{cell.probability}, probabilities[r][k]) << r << "," << k;
            // The id doubles as the index into the layer read in row-major order, so the list and
            // the layer are checked against the same value.
            EXPECT_EQ(layer[cell.id()], probabilities[r][k]) << r << "," << k;
            EXPECT_EQ(get_cumulative_probability(cells, r, k), cumulative[r][k]) << r << "," << k;
        }
    }
    // Cells that are not candidates keep what the layer held.
    for (int i : {1, 4, 6, 9}) EXPECT_EQ(layer[i], SENTINEL) << i;
}

TEST(Developables, RegionWithoutProbabilityGetsUniformCumulativeValues) {
    World w(1, 7, {.weight = true});
    w.fill<int32_t>(w.layers.subregions, {1, 0, 1, 1, 0, 1, 1});
    // Weight -1 makes the probability of all five cells of region 1 zero, so their total is 0 and
    // cannot be divided by. Entry k then gets (k + 1) / 5 instead.
    w.fill<float>(w.layers.weight, {-1, 0, -1, -1, 0, -1, -1});
    DevelopableCells cells = initialize_developables(2, 100);
    recompute_probabilities(cells, w.layers, w.model, w.zoning);
    ASSERT_EQ(cells.num_developables[1], 5u);
    const float uniform[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(float{cells.developables[1][k].probability}, 0.0f);
        EXPECT_EQ(get_cumulative_probability(cells, 1, uint64_t(k)), uniform[k]);
    }
    // Region 0 has weight 0 and two cells of probability 0.5, so its shares come from the ordinary
    // sums: 0.5 / 1 and 1 / 1.
    EXPECT_EQ(get_cumulative_probability(cells, 0, 0), 0.5f);
    EXPECT_EQ(get_cumulative_probability(cells, 0, 1), 1.0f);
}

TEST(Developables, GrowFromATinyCapacityAndResetEveryStep) {
    World w(3, 3);
    // The middle cell belongs to region 1, so the list of region 0 must skip id 4 and still stay
    // in scan order.
    w.fill<int32_t>(w.layers.subregions, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    DevelopableCells cells = initialize_developables(3, 2);  // capacity 0
    recompute_probabilities(cells, w.layers, w.model, w.zoning);
    ASSERT_EQ(cells.num_developables[0], 8u);
    // Only a lower bound is checked, because how far a list grows beyond its need is left open
    // here.
    EXPECT_GE(cells.developables[0].size(), 8u);
    const int64_t expected[] = {0, 1, 2, 3, 5, 6, 7, 8};
    for (int k = 0; k < 8; k++) EXPECT_EQ(cells.developables[0][k].id(), expected[k]);
    EXPECT_EQ(cells.num_developables[1], 1u);
    EXPECT_EQ(cells.num_developables[2], 0u);

    // The next step starts from empty lists with every tried flag clear.
    cells.developables[0][0].set_tried(true);
    // Developing cell 1 removes it from the candidates, so the next scan lists 0, 2, 3, 5, 6, 7, 8
    // and id 2 moves up to entry 1.
    segment_put_value<int32_t>(w.layers.developed, 0, 1, 1);
    recompute_probabilities(cells, w.layers, w.model, w.zoning);
    ASSERT_EQ(cells.num_developables[0], 7u);
    EXPECT_FALSE(cells.developables[0][0].tried());
    EXPECT_EQ(cells.developables[0][1].id(), 2);
}

// ---- Incremental probabilities ------------------------------------------------------

namespace {

// A world of three regions with every probability modifier, some excluded
// cells and cells developed before the run, filled from a fixed seed.
struct ChangingWorld : World {
    // A list of its own, kept apart from run.developables, which the tests pass explicitly to the
    // full scan or the update.
    DevelopableCells cells;
    DevPressureSettings pressure;

    explicit ChangingWorld(bool resident)
        : World(37, 45, {.weight = true, .zoning = true, .potential = true, .resident = resident}) {
        // The fixed seed gives two worlds the same content, paged or resident, provided the four
        // draws for each cell stay in this order.
        host_srand48(11);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                const double u = host_drand48();
                // About 5 percent of the cells become null, 15 percent count as developed before
                // the run, and the rest are candidates.
                segment_put_value<int32_t>(layers.developed, r, c, u < 0.05 ? NUL : (u < 0.2 ? 0 : -1));
                // Regions are blocks of 13 x 16 cells. Their borders at rows 13 and 26 fall inside
                // the tiles of both 3 and 8 rows, so a single tile can feed more than one region's
                // list.
                segment_put_value<int32_t>(layers.subregions, r, c, (r / 13 + c / 16) % 3);
                // A checkerboard of the two coefficient sets below, so neighbouring cells in a
                // scan need different intercepts.
                segment_put_value<int32_t>(layers.potential_subregions, r, c, (r + c) % 2);
                segment_put_value<float>(layers.devpressure, r, c, static_cast<float>(host_drand48() * 3));
                segment_put_value<float>(layers.predictors, r, c, static_cast<float>(host_drand48() - 0.5));
                segment_put_value<float>(layers.weight, r, c, static_cast<float>(host_drand48() * 0.4 - 0.2));
                segment_put_value<int32_t>(layers.zoning, r, c, 1 + (r + 2 * c) % 3);
            }
        model.intercepts = {-2.0, -1.0};
        model.devpressure_coefficients = {0.4, 0.7};
        zoning.num_zones = 3;
        zoning.num_regions = 0;
        zoning.effects = {{1, 0.0f, 0}, {2, -0.4f, 0}, {3, 0.3f, 0}};
        zoning.use_stringency = true;
        // One stringency for each of the three regions, while the intercepts above have one entry
        // for each of the two potential regions.
        zoning.stringency = {1.0f, 1.5f, 0.5f};
        initialize_incentive(model, 1.5f);
        pressure.approach = DevPressureApproach::gravity;
        pressure.neighbourhood = 3;
        pressure.gamma = 1.5f;
        pressure.scaling_factor = 1.0f;
        // The kernel is computed from the settings, so they must be complete before this call and
        // it must be repeated after they change.
        initialize_devpressure_matrix(pressure, rows, cols);
        // Three quarters of 40 over 3 regions is room for 10 entries each, far fewer than the
        // candidates, so the first scan has to grow the lists.
        cells = initialize_developables(3, 40);
    }

    // What a step does to the layers: cells developed with the pressure
    // raised around them, developed cells abandoned, tried flags set.
    void change(int step) {
        // Reseeding from the step number makes the changes independent of any draws made before,
        // so two worlds given the same step get the same ones.
        host_srand48(100 + step);
        for (int k = 0; k < 25; k++) {
            // Row and column are drawn in separate statements to fix their order. Both are drawn
            // before any cell is skipped, so every pass uses two draws whatever the layer holds.
            const int r = static_cast<int>(host_drand48() * rows);
            const int c = static_cast<int>(host_drand48() * cols);
            if (segment_get_value<int32_t>(layers.developed, r, c) != -1) continue;
            // The cell is developed first and the pressure around it raised after, which changes
            // the inputs of nearby cells that stay candidates.
            segment_put_value<int32_t>(layers.developed, r, c, step + 1);
            update_development_pressure_precomputed(r, c, layers.devpressure, pressure);
        }
        for (int k = 0; k < 10; k++) {
            const int r = static_cast<int>(host_drand48() * rows);
            const int c = static_cast<int>(host_drand48() * cols);
            // An abandoned cell becomes -2 or lower, never -1, so it does not return to the
            // candidates. The lists can just lose entries here, which an update can do in place.
            if (segment_get_value<int32_t>(layers.developed, r, c) >= 0)
                segment_put_value<int32_t>(layers.developed, r, c, -2 - step);
        }
        for (int region = 0; region < 3; region++)
            for (uint64_t k = 0; k < cells.num_developables[region]; k += 3)
                mark_tried(cells, region, static_cast<int64_t>(k));
    }
};

void expect_same_lists(const DevelopableCells& a, const DevelopableCells& b, const std::string& what) {
    // With unequal counts the entries could not be paired, so the helper stops here. A failed
    // ASSERT leaves this function but not the calling test.
    ASSERT_EQ(a.num_developables, b.num_developables) << what;
    for (size_t r = 0; r < a.num_developables.size(); r++) {
        // The capacity is compared too, so an updated list must have grown exactly as a scanned
        // one.
        EXPECT_EQ(a.developables[r].size(), b.developables[r].size()) << what << " capacity " << r;
        // Entries past the count are spare room with unspecified content and are left out.
        for (uint64_t k = 0; k < a.num_developables[r]; k++) {
            const DevelopableCell& x = a.developables[r][k];
            const DevelopableCell& y = b.developables[r][k];
            // Bit patterns: the same floats, not merely equal ones.
            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0)
                << what << " region " << r << " entry " << k << ": " << x.id() << " / " << y.id();
        }
        EXPECT_EQ(std::memcmp(&a.totals[r], &b.totals[r], sizeof(float)), 0) << what << " total " << r;
        EXPECT_EQ(a.sampled_sums[r], b.sampled_sums[r]) << what << " sampled sums " << r;
    }
}

// Compares bytes because == would reject two identical NaN values and accept 0.0f against -0.0f.
template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(T)), 0) << what;
}

}  // namespace

// Steps of growth, pressure and retreat: the lists updated from the recorded
// changes equal the lists scanned afresh, entry for entry, and so does the
// probability layer; paged layers and resident ones, on one to three threads,
// all agree.
TEST(IncrementalProbabilities, EqualAFullScanAfterEveryStep) {
    // This world keeps its initial lists and serves at the end as the measure of how many
    // candidates the steps removed.
    ChangingWorld full(false);
    recompute_probabilities(full.cells, full.layers, full.model, full.zoning);
    struct Variant {
        bool resident;
        int threads;
    } variants[] = {{false, 1}, {false, 2}, {false, 3}, {true, 1}, {true, 2}, {true, 3}};
    for (const Variant& v : variants) {
        const std::string what =
            std::string(v.resident ? "resident" : "paged") + ", " + std::to_string(v.threads) + " threads";
        // The reference is always paged and scanned in full, so each variant is held to the same
        // result. Both worlds are built anew because the steps alter them.
        ChangingWorld full_scan(false);
        ChangingWorld updated(v.resident);
        host_set_threads(v.threads);
        recompute_probabilities(full_scan.cells, full_scan.layers, full_scan.model, full_scan.zoning);
        update_probabilities(updated.cells, updated.layers, updated.model,
                             updated.zoning);  // the first is a full scan
        for (int step = 0; step < 4; step++) {
            // The lists are compared before the next change. In the first pass this sets the
            // opening scan of one world against that of the other.
            expect_same_lists(updated.cells, full_scan.cells, what + ", step " + std::to_string(step));
            expect_same_bits(updated.read<float>(updated.layers.probability),
                             full_scan.read<float>(full_scan.layers.probability), what);
            // Both worlds take the same change, but one is then scanned in full and the other
            // updated from the recorded changes.
            full_scan.change(step);
            updated.change(step);
            recompute_probabilities(full_scan.cells, full_scan.layers, full_scan.model, full_scan.zoning);
            update_probabilities(updated.cells, updated.layers, updated.model, updated.zoning);
        }
        // If no candidate had been removed, agreement between the lists would show little about
        // updating them.
        EXPECT_LT(updated.cells.num_developables[0] + updated.cells.num_developables[1],
                  full.cells.num_developables[0] + full.cells.num_developables[1])
            << "the steps developed nothing";
    }
    // The thread count outlives the test, so it is put back for the tests that follow.
    host_set_threads(host_resolve_nprocs(0));
}

// A changed cell's rank is the number of marked cells before it, counted
// here one bit at a time. Word counts around the tables' blocks of eight
// words, one ranks object counted again and again (its tables are reused,
// shrinking and growing), and cells past the end ranking as the total.
TEST(IncrementalProbabilities, ChangeRanksCountTheMarkedCellsBeforeEachCell) {
    // One object serves all sizes: going from 23 words to 1 must not leave counts of the longer
    // table behind, and going from 1 to 7 must extend it.
    ChangeRanks ranks;
    uint64_t state = 12345;
    for (const size_t words :
         {size_t{23}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{3}}) {
        std::vector<uint64_t> bits(words);
        for (uint64_t& w : bits) {
            // The unsigned product wraps modulo 2^64, which is defined, so the bit patterns are
            // the same in every run.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            w = state & (state >> 17);  // about a quarter of the bits
        }
        // Sixteen full words are two blocks of 512 marks, giving the largest counts a block can
        // hold: the second block starts at rank 512 and the total is 1024.
        if (words == 16) bits.assign(words, ~uint64_t{0});  // every block full
        ranks.count(bits);
        uint64_t before = 0;
        for (uint64_t cell = 0; cell < words * 64; cell++) {
            // The cell itself is counted after the check, because a rank excludes its own mark.
            // For bits 1, 0, 1 the ranks of cells 0, 1 and 2 are 0, 1 and 1.
            ASSERT_EQ(ranks.rank(cell), before) << words << " words, cell " << cell;
            before += (bits[cell / 64] >> (cell % 64)) & 1;
        }
        EXPECT_EQ(ranks.total(), before) << words << " words";
        EXPECT_EQ(ranks.rank(words * 64), before) << words << " words";
        EXPECT_EQ(ranks.rank(words * 64 + 1000), before) << words << " words";
    }
}

// Only changed cells are computed again: a probability layer value that no
// input explains survives an update, and is replaced once its cell changes.
TEST(IncrementalProbabilities, ComputesOnlyCellsWhoseInputsChanged) {
    for (bool resident : {true, false}) {
        ChangingWorld w(resident);
        // The first update is a full scan and starts the record of changes that the later ones
        // rely on.
        update_probabilities(w.cells, w.layers, w.model, w.zoning);
        const float p = segment_get_value<float>(w.layers.probability, 5, 7);
        // The cell must be a candidate, or its probability would not be computed again even after
        // a change.
        ASSERT_EQ(segment_get_value<int32_t>(w.layers.developed, 5, 7), -1);
        // The probability layer is an output, so writing to it does not count as a change of the
        // cell's inputs.
        segment_put_value<float>(w.layers.probability, 5, 7, SENTINEL);
        // A change elsewhere in the same tile, so that a paged update copies it.
        segment_put_value<float>(w.layers.devpressure, 5, 6,
                                 segment_get_value<float>(w.layers.devpressure, 5, 6));
        update_probabilities(w.cells, w.layers, w.model, w.zoning);
        EXPECT_EQ(segment_get_value<float>(w.layers.probability, 5, 7), SENTINEL) << resident;
        // Writing the old value back still marks the cell, since the record notes writes and not
        // differences. With unchanged inputs the recomputed probability is p again.
        segment_put_value<float>(w.layers.devpressure, 5, 7,
                                 segment_get_value<float>(w.layers.devpressure, 5, 7));
        update_probabilities(w.cells, w.layers, w.model, w.zoning);
        EXPECT_EQ(segment_get_value<float>(w.layers.probability, 5, 7), p) << resident;
    }
}

// ---- Development pressure of a region's new cells -----------------------------------

// The pressure of a region's new cells is added once the region is done, a
// band at a time on several threads and in chunks, or on a thread of its own
// beside the next region's conversion. Paged or resident, it must give the
// floats and change marks of adding it cell by cell.
TEST(DevelopmentPressure, AddedBandByBandEqualsCellByCell) {
    // The cases vary the grid, tile layout, kernel reach n and chunk size, because none of these
    // may alter a single bit of the result.
    struct Case {
        const char* what;
        int rows, cols;
        bool resident;
        int n;
        size_t chunk;
    } cases[] = {
        {"paged bands of 3 x 30 cells", 41, 30, false, 4, PRESSURE_CHUNK_ENTRIES},
        {"paged bands of 3 x 10 cells (one thread)", 41, 10, false, 4, PRESSURE_CHUNK_ENTRIES},
        {"resident", 70, 37, true, 6, PRESSURE_CHUNK_ENTRIES},
        {"a kernel beyond the grid, three cells a chunk", 23, 30, false, 100, 20},
    };
    for (int threads : {1, 2, 3}) {
        host_set_threads(threads);
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + ", " + std::to_string(threads) + " threads";
            // Three equal worlds: by_cell is the reference, banded raises all cells in one call,
            // and beside raises them in portions while other cells are being written.
            World by_cell(c.rows, c.cols, {.resident = c.resident});
            World banded(c.rows, c.cols, {.resident = c.resident});
            World beside(c.rows, c.cols, {.resident = c.resident});
            std::vector<float> initial(size_t(c.rows) * size_t(c.cols));
            host_srand48(5);
            for (float& v : initial) v = static_cast<float>(host_drand48() * 2);
            // Every 17th pressure is null, including that of cell 0, which is also among the
            // raised cells, so null cells go through all three ways of adding.
            for (size_t k = 0; k < initial.size(); k += 17) raster_set_f_null_value(&initial[k], 1);
            DevPressureSettings settings;
            settings.approach = DevPressureApproach::gravity;
            settings.neighbourhood = c.n;
            settings.gamma = 1.5f;
            settings.scaling_factor = 0.7f;
            initialize_devpressure_matrix(settings, c.rows, c.cols);
            // Cells in development order; some twice, some at the edges.
            std::vector<int64_t> cells = {0, c.cols - 1, int64_t{c.rows} * c.cols - 1};
            // These draws continue the sequence that filled the pressures, so the cells differ
            // from one grid size to another but repeat across thread counts.
            for (int k = 0; k < 40; k++)
                cells.push_back(static_cast<int32_t>(host_drand48() * c.rows * c.cols));
            // A repeated cell must add its pressure twice, at its place in the order. Float sums
            // depend on the order of additions, so the other two ways have to keep it.
            cells.push_back(cells[4]);
            for (World* w : {&by_cell, &banded, &beside}) {
                w->fill<float>(w->layers.devpressure, initial);
                // Starts the change record.
                w->run.developables = initialize_developables(1, 10);
                // The pressures are filled before this scan, so the marks compared below stem from
                // what is written after it.
                recompute_probabilities(w->run.developables, w->layers, w->model, w->zoning);
            }
            for (int32_t id : cells)
                update_development_pressure_precomputed(id / c.cols, id % c.cols, by_cell.layers.devpressure,
                                                        settings);
            raise_development_pressure(banded.layers, *banded.run.developables.scan, settings, cells,
                                       c.chunk);
            // Raised a region at a time beside conversions, which mark developed
            // cells in the shared map meanwhile.
            {
                PressureRaises raises(beside.layers, *beside.run.developables.scan, settings);
                // The 44 cells are handed over in portions of 15, 15 and 14, so there are three
                // raises.
                for (size_t first = 0; first < cells.size(); first += 15) {
                    raises.raise(
                        std::vector<int64_t>(cells.begin() + ptrdiff_t(first),
                                             cells.begin() + ptrdiff_t(std::min(first + 15, cells.size()))));
                    // These writes may run while a raise is still working. Their marks can share a
                    // 64-bit word with those of the pressure, and neither side may lose a bit of
                    // the other.
                    for (int k = 0; k < 3; k++)
                        segment_put_value<int32_t>(beside.layers.developed, int(first / 15), k, 5);
                }
                // Waits for the raises still under way; the layer and the marks may be read only
                // after this.
                raises.finish();
            }
            const std::vector<float> expected = by_cell.read<float>(by_cell.layers.devpressure);
            const std::vector<uint64_t>& expected_marks = by_cell.run.developables.scan->changes.bits;
            expect_same_bits(banded.read<float>(banded.layers.devpressure), expected, what);
            EXPECT_EQ(banded.run.developables.scan->changes.bits, expected_marks) << what;
            expect_same_bits(beside.read<float>(beside.layers.devpressure), expected, what + ", beside");
            std::vector<uint64_t> with_developed = expected_marks;
            for (size_t first = 0; first < cells.size(); first += 15)
                for (int k = 0; k < 3; k++) {
                    // The cells written beside the raises are columns 0 to 2 of rows 0 to 2. With
                    // 37 columns, row 2 and k = 1 give cell 75, which is word 1, bit 11.
                    const uint64_t cell = (first / 15) * uint64_t(c.cols) + uint64_t(k);
                    with_developed[cell >> 6] |= uint64_t{1} << (cell & 63);
                }
            EXPECT_EQ(beside.run.developables.scan->changes.bits, with_developed) << what << ", beside";
            // Guards against a kernel that adds nothing, with which the three worlds would agree
            // trivially.
            EXPECT_NE(std::memcmp(expected.data(), initial.data(), initial.size() * sizeof(float)), 0)
                << what << ": nothing was raised";
        }
    }
    host_set_threads(host_resolve_nprocs(0));
}

// Changes no list can take in place: a developed cell becoming a candidate
// again, and a candidate moving to another region. Both need the cell
// inserted in order, which the update leaves to a full scan.
TEST(IncrementalProbabilities, NewCandidatesAndRegionChangesTakeAFullScan) {
    struct Case {
        const char* what;
        std::function<void(LayerStore&)> change;
    } cases[] = {
        {"candidate again",
         [](LayerStore& l) {
             // Turns the cells of row 20 developed before the run back into candidates, which no
             // list holds yet.
             for (int c = 0; c < 45; c++)
                 if (segment_get_value<int32_t>(l.developed, 20, c) == 0)
                     segment_put_value<int32_t>(l.developed, 20, c, -1);
         }},
        {"region change",
         [](LayerStore& l) {
             // In row 3 columns 0 to 15 belong to region 0 and columns 16 to 31 to region 1, so 32
             // columns move to region 2; the rest are in it already.
             for (int c = 0; c < 45; c++) segment_put_value<int32_t>(l.subregions, 3, c, 2);
         }},
    };
    for (const Case& c : cases) {
        ChangingWorld full_scan(false), updated(false);
        recompute_probabilities(full_scan.cells, full_scan.layers, full_scan.model, full_scan.zoning);
        update_probabilities(updated.cells, updated.layers, updated.model, updated.zoning);
        c.change(full_scan.layers);
        c.change(updated.layers);
        recompute_probabilities(full_scan.cells, full_scan.layers, full_scan.model, full_scan.zoning);
        update_probabilities(updated.cells, updated.layers, updated.model, updated.zoning);
        expect_same_lists(updated.cells, full_scan.cells, c.what);
    }
}

// ---- Seeds ---------------------------------------------------------------------------

namespace {

// Builds one region's list without any layer, the id of an entry being its position. The estimate
// 0 gives no room, so the list is resized before it is filled.
DevelopableCells hand_made_list(const std::vector<float>& probabilities) {
    DevelopableCells cells = initialize_developables(1, 0);
    cells.developables[0].resize(probabilities.size());
    cells.num_developables[0] = probabilities.size();
    for (size_t k = 0; k < probabilities.size(); k++) {
        cells.developables[0][k].set_id(static_cast<int64_t>(k));
        cells.developables[0][k].probability = probabilities[k];
    }
    // Has to follow the loop, since the total and the sampled sums that the search uses are taken
    // from the finished probabilities.
    sum_probabilities(cells, 0);
    return cells;
}

// The running sums in single precision, taken here on their own.
std::vector<float> running_sums(const std::vector<float>& probabilities) {
    std::vector<float> sums;
    float sum = 0;
    // Adds in list order and rounds to float at each step. Another order or a double sum could
    // differ in the last bit and fail the exact comparisons.
    for (const float p : probabilities) sums.push_back(sum = p + sum);
    return sums;
}

// Probabilities with runs of zeros across the sampled entries' boundaries.
std::vector<float> long_list(size_t n, uint64_t seed) {
    std::vector<float> p(n);
    uint64_t x = seed;
    for (size_t k = 0; k < n; k++) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        // Takes the top 24 bits of x, which a float holds exactly, so v lies in [0, 1) and cannot
        // round up to 1.
        const auto v = static_cast<float>(double(x >> 40) / double(1u << 24));
        // Positions 50 to 99, 200 to 249 and so on are zero, which gives long stretches where the
        // running sum does not rise.
        p[k] = (k / 50) % 3 == 1 ? 0.0f : v;
    }
    return p;
}

}  // namespace

TEST(Seeds, ProbableSeedIsTheFirstPositionReachingTheDraw) {
    const std::vector<std::vector<float>> lists = {
        {0.3f},
        {0.2f, 0.0f, 0.0f, 0.5f, 0.1f, 0.0f, 0.9f, 0.3f},
        {0.0f, 0.0f, 0.4f, 0.4f, 0.0f},
        {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 0.05f, 0.0f, 0.6f},
        long_list(64, 1),
        long_list(65, 2),
        long_list(128, 3),
        long_list(1000, 4),
        long_list(20000, 5),
    };
    for (const auto& probabilities : lists) {
        // For the second list the total is 2.0 and the shares are 0.1, 0.1, 0.1, 0.35 and so on. A
        // draw of 0.3 first reaches position 3, past the two cells of probability 0.
        DevelopableCells cells = hand_made_list(probabilities);
        const std::vector<float> sums = running_sums(probabilities);
        ASSERT_EQ(cells.totals[0], sums.back());
        for (size_t k = 0; k < sums.size(); k++)
            ASSERT_EQ(get_cumulative_probability(cells, 0, k), sums[k] / sums.back()) << k;
        // The same 300 draws are computed apart from the shared generator. A search using more or
        // fewer than one draw would shift every later comparison.
        const auto u = reference_draws(99, 300);
        host_srand48(99);
        for (int i = 0; i < 300; i++) {
            int expected = 0;
            while (static_cast<double>(sums[size_t(expected)] / sums.back()) < u[i]) expected++;
            // Searching ahead draws nothing and changes nothing.
            uint64_t searched_to = 0;
            if (i % 5 == 0) prefetch_seed_searches(cells, 0, searched_to);
            const int64_t position = find_probable_seed(cells, 0);
            ASSERT_EQ(position, expected) << "draw " << u[i] << " of " << probabilities.size();
            // A cell of probability 0 repeats the sum before it, so the search stops at an earlier
            // position or goes past it.
            EXPECT_GT(probabilities[position], 0.0f);
        }
    }
}

// The least sum reaching a draw is checked by dividing, as a search did
// before: it reaches the draw and the float below it does not.
TEST(Seeds, LeastSumReachingADrawIsTheFirstFloatWhoseShareReachesIt) {
    const float max = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // The cases include the smallest and largest steps of a 48-bit draw, 2^-48 and 1 - 2^-48, and
    // totals at both ends of the float range. With a total of three smallest floats, one of them
    // has the share 1/3 and already reaches 0.3.
    const struct {
        double u;
        float total;
    } cases[] = {
        {0.5, 1.0f},
        {0.1, 3.0f},
        {1.0 / 3.0, 3.0f},
        {std::ldexp(1.0, -48), 1.0f},
        {1 - std::ldexp(1.0, -48), 7.5f},
        {0.999999, max},
        {0.25, tiny * 4},
        {0.3, tiny * 3},
        {0.7, 123456.789f},
        {std::ldexp(1.0, -48), max},
        {0.123456789, 1e-30f},
        {1.0, 5.0f},
    };
    for (const auto& c : cases) {
        const float least = least_sum_reaching(c.u, c.total);
        // The quotient is rounded to float before it is widened, as in the cumulative values, so
        // the least sum must allow for that rounding.
        const auto share = [&](float s) { return static_cast<double>(s / c.total); };
        EXPECT_GE(share(least), c.u) << c.u << " of " << c.total;
        // The next float down must fall short, which proves that the sum found is the least one
        // and not merely large enough.
        EXPECT_LT(share(std::nextafter(least, -max)), c.u) << c.u << " of " << c.total;
        EXPECT_LE(least, c.total);
    }
}

TEST(Seeds, RandomSeedIsTruncatedDrawTimesCountWithItsCell) {
    World w(4, 5);
    DevelopableCells cells = initialize_developables(1, 0);
    cells.developables[0].resize(7);
    cells.num_developables[0] = 7;
    // The ids 1, 4, ..., 19 differ from their positions, so returning one for the other is
    // noticed. Position 4 holds id 13, which is row 2, column 3 of the 4 x 5 grid.
    for (int k = 0; k < 7; k++) cells.developables[0][k].set_id(3 * k + 1);
    // trunc(7 u) for the first 20 draws of seed 4.
    const int64_t positions[] = {4, 3, 0, 5, 3, 4, 4, 5, 2, 1, 0, 1, 2, 3, 4, 1, 5, 0, 0, 2};
    host_srand48(4);
    for (int i = 0; i < 20; i++) {
        int row = -1, col = -1;
        const int64_t position = get_seed(cells, 0, SeedSearch::random, &row, &col);
        EXPECT_EQ(position, positions[i]) << i;
        EXPECT_EQ(row * 5 + col, 3 * position + 1);
        // Without this bound, row 1, column 8 would pass the check above just like row 2, column
        // 3.
        EXPECT_LT(col, 5);
    }
}

TEST(Seeds, UniformRegionStillGivesValidPositionsWithOneDrawEach) {
    World w(1, 6, {.weight = true});
    w.fill<float>(w.layers.weight, {-1, -1, -1, -1, -1, -1});
    DevelopableCells cells = initialize_developables(1, 6);
    // All weights are -1, so the total is 0 and the uniform values (k + 1) / 6 apply. A draw of
    // 0.4 passes 1/6 and 2/6 and stops at position 2.
    recompute_probabilities(cells, w.layers, w.model, w.zoning);
    // The first position whose cumulative value (k + 1) / 6 reaches each of
    // the first 50 draws of seed 6.
    const int64_t positions[] = {2, 5, 3, 3, 3, 0, 3, 0, 0, 2, 5, 4, 0, 0, 4, 0, 1, 2, 1, 2, 2, 4, 1, 2, 4,
                                 1, 0, 4, 5, 0, 3, 1, 4, 2, 1, 3, 3, 4, 5, 0, 5, 3, 4, 1, 2, 2, 0, 0, 2, 4};
    host_srand48(6);
    for (int i = 0; i < 50; i++) {
        int row, col;
        const int64_t position = get_seed(cells, 0, SeedSearch::probability, &row, &col);
        EXPECT_EQ(position, positions[i]) << i;
        // The grid has a single row and all its cells are candidates, so column, id and position
        // coincide.
        EXPECT_EQ(col, position);
    }
    expect_draws_made(6, 50);
}

// ---- Step demand ---------------------------------------------------------------------

namespace {

// A world ready for compute_step: one demand column per region, a patch size
// library, occurrence pressure of neighbourhood 0, region raster values 7, 8, ...
struct StepWorld : World {
    DevelopableCells& cells = run.developables;
    DemandTable& demand = run.demand;
    PatchLibrary& patches = run.patches;
    PatchSettings& patch_settings = run.settings.patch;
    DevPressureSettings& pressure = run.pressure;
    std::vector<int32_t>& extra_cells = run.extra_cells;
    int regions;

    StepWorld(int rows_, int cols_, int regions_ = 1, WorldOptions options = {})
        : World(rows_, cols_, options), regions(regions_) {
        // logistic(50) rounds to 1, so no seed is turned down by the acceptance draw unless a test
        // lowers the intercept or sets a weight.
        model.intercepts.assign(regions, 50.0);  // probability 1
        model.devpressure_coefficients.assign(regions, 0.0);
        demand.filename = "demand.csv";
        // Indexed by region first and then by step, with three steps for each region.
        demand.cells.assign(regions, std::vector<float>(3, 0.0f));
        demand.years = {2030, 2040, 2050};
        // Patches of one cell let a step meet its demand exactly; tests of overshoot choose larger
        // ones.
        set_patch_sizes({1});
        patch_settings.num_neighbors = 4;
        patch_settings.compactness_mean = 1.0f;
        patch_settings.compactness_range = 0.5f;
        pressure.approach = DevPressureApproach::occurrence;
        pressure.neighbourhood = 0;
        initialize_devpressure_matrix(pressure, raster_window_rows(), raster_window_cols());
        // Messages name the raster value and not the index, so region 0 appears as region 7 in the
        // expected texts.
        for (int r = 0; r < regions; r++) run.index.region_ids.push_back(7 + r);
        extra_cells.assign(regions, 0);
        cells = initialize_developables(regions, static_cast<uint64_t>(rows_ * cols_));
    }
    // Replaces the library with one column of sizes for all regions and works out the maximum
    // again, as the two must agree.
    void set_patch_sizes(const std::vector<int>& sizes) {
        patches.sizes = {sizes};
        patches.single_column = true;
        patches.max_patch_size = 0;
        for (int s : sizes) patches.max_patch_size = std::max(patches.max_patch_size, s);
    }
    // Must run before step(), and again once the layers or the model have changed, because the
    // lists are not rebuilt by the step itself.
    void recompute() { recompute_probabilities(cells, layers, model, zoning); }
    void step(int s, int region, bool allow_overshoot = true, SeedSearch method = SeedSearch::probability) {
        run.settings.seed_search = method;
        // Built afresh for each step, after the search method is set, so that it follows the
        // current settings of run.
        Conversion conversion = conversion_of(run);
        compute_step(conversion, s, region, allow_overshoot);
    }
};

}  // namespace

TEST(ComputeStep, DemandIsRoundedHalfAwayFromZero) {
    struct Case {
        float value;
        int converted;
    } cases[] = {{2.5f, 3}, {2.4f, 2}, {0.5f, 1}, {0.49f, 0}, {3.0f, 3}, {-2.5f, 0}};
    // Demand 2.5 gives 3, where rounding half to even would give 2. Demand -2.5 would round to -3
    // but converts nothing and leaves no carry-over.
    for (const Case& c : cases) {
        StepWorld w(5, 5);
        w.demand.cells[0][0] = c.value;
        w.recompute();
        host_srand48(1);
        w.step(0, 0, false);
        EXPECT_EQ(w.count_developed(1), c.converted) << c.value;
        EXPECT_EQ(w.extra_cells[0], 0) << c.value;
    }
}

TEST(ComputeStep, CarryOverReducesDemandAndKeepsTheRest) {
    struct Case {
        int extra;
        float value;
        int converted, extra_after;
    } cases[] = {
        {5, 12.0f, 7, 0},  {15, 12.0f, 0, 3},
        {12, 12.0f, 0, 0}, {-4, 6.0f, 6, -4},  // a shortfall never raises a demand
        {3, -7.0f, 0, 3},                      // a negative demand is a demand of 0
    };
    // With 5 extra cells a demand of 12 falls to 7 and uses up the extra. With 15 extra cells
    // nothing is converted and 3 remain for the next step.
    for (const Case& c : cases) {
        StepWorld w(5, 5);
        // The demand is set for step 1, whose cells are marked with 2 in the developed layer.
        w.demand.cells[0][1] = c.value;
        w.extra_cells[0] = c.extra;
        w.recompute();
        host_srand48(2);
        w.step(1, 0, false);
        EXPECT_EQ(w.count_developed(2), c.converted) << c.extra << " / " << c.value;
        EXPECT_EQ(w.extra_cells[0], c.extra_after) << c.extra << " / " << c.value;
        // When the carry-over covers the demand, the step must not touch the random sequence, or
        // all later steps would change.
        if (c.converted == 0) expect_draws_made(2, 0);
    }
}

TEST(ComputeStep, ReportsTheCarryOverAtDebugLevelTwo) {
    setenv("VESKAR_DEBUG", "2", 1);
    // host_init has to run after the variable is set, and again after it is removed, so that later
    // tests do not run at this debug level.
    host_init("test_simulation");
    StepWorld w(3, 3);
    w.demand.cells[0][0] = 2.0f;
    // The demand of 2 uses two of the five extra cells, which leaves the 3 that the message
    // reports.
    w.extra_cells[0] = 5;
    w.recompute();
    StderrCapture capture;
    w.step(0, 0);
    const std::string text = capture.text();
    unsetenv("VESKAR_DEBUG");
    host_init("test_simulation");
    EXPECT_NE(text.find("There are 3 extra cells for next timestep"), std::string::npos) << text;
}

TEST(ComputeStep, DemandAboveTheCandidatesConvertsAllWithoutTheProbabilityTest) {
    for (SeedSearch method : {SeedSearch::probability, SeedSearch::random}) {
        StepWorld w(6, 10, 1, {.weight = true});
        for (int r = 0; r < 6; r++)
            for (int c = 0; c < 10; c++)
                segment_put_value<float>(w.layers.weight, r, c, -1.0f);  // probability 0
        // The grid has 60 candidates, so the demand is lowered to 60. The 40 cells that cannot be
        // met are not carried over as a shortfall, hence the 0 below.
        w.demand.cells[0][0] = 100.0f;
        w.recompute();
        host_srand48(3);
        StderrCapture capture;
        w.step(0, 0, true, method);
        const std::string text = capture.text();
        EXPECT_NE(text.find("Not enough undeveloped cells in region 7 (requested: 100, available: 60). "
                            "Converting all available."),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Too many failed attempts"), std::string::npos) << text;
        EXPECT_EQ(w.count_developed(1), 60);
        EXPECT_EQ(w.extra_cells[0], 0);
    }
}

TEST(ComputeStep, LastStepCutsThePatchOtherStepsCarryTheOvershoot) {
    for (bool allow_overshoot : {false, true}) {
        StepWorld w(10, 10);
        // Patches of 4 cells cannot add up to 10. Where overshoot is not allowed the last patch is
        // cut; where it is, the surplus goes to extra_cells.
        w.set_patch_sizes({4});
        w.demand.cells[0][2] = 10.0f;
        w.recompute();
        host_srand48(5);
        w.step(2, 0, allow_overshoot);
        const int converted = w.count_developed(3);
        if (allow_overshoot) {
            EXPECT_GT(converted, 10);
            EXPECT_EQ(w.extra_cells[0], converted - 10);
        } else {
            EXPECT_EQ(converted, 10);
            EXPECT_EQ(w.extra_cells[0], 0);
        }
    }
}

TEST(ComputeStep, ZeroDemandMakesNoDraw) {
    StepWorld w(3, 3);
    w.recompute();
    host_srand48(8);
    w.step(0, 0);
    EXPECT_EQ(w.count_developed(1), 0);
    EXPECT_EQ(w.extra_cells[0], 0);
    expect_draws_made(8, 0);
}

TEST(ComputeStep, StopsWhenEverySeedLeftIsUndevelopedWithProbabilityZero) {
    StepWorld w(1, 5, 1, {.weight = true});
    w.fill<float>(w.layers.weight, {-1, -1, -1, -1, -1});
    w.demand.cells[0][0] = 3.0f;
    w.recompute();
    host_srand48(10);
    StderrCapture capture;
    w.step(0, 0, true, SeedSearch::random);
    const std::string text = capture.text();
    EXPECT_NE(text.find("Too many failed attempts to find a seed for region 7, won't be able to "
                        "develop 3 cells."),
              std::string::npos)
        << text;
    EXPECT_EQ(w.count_developed(1), 0);
    // The unmet demand is stored as a negative carry-over.
    EXPECT_EQ(w.extra_cells[0], -3);

    // The draws of the attempts before force mode, and none after it: each
    // attempt draws a seed, and an untried one also its rejected acceptance;
    // with seed 10 the five seeds are all tried and 61 attempts have failed
    // after 71 draws.
    expect_draws_made(10, 71);
}

TEST(ComputeStep, ProbabilitySearchAlsoStopsOnAllZeroSeeds) {
    StepWorld w(2, 3, 1, {.weight = true});
    // All six probabilities are 0, so the search works on uniform cumulative values and finds
    // seeds that the acceptance test then rejects.
    w.fill<float>(w.layers.weight, {-1, -1, -1, -1, -1, -1});
    w.demand.cells[0][0] = 2.0f;
    w.recompute();
    host_srand48(12);
    StderrCapture capture;
    w.step(0, 0);
    EXPECT_NE(capture.text().find("won't be able to develop 2 cells."), std::string::npos);
    EXPECT_EQ(w.extra_cells[0], -2);
}

TEST(ComputeStep, GivesUpAfter1001FailedAttempts) {
    StepWorld w(10, 10);
    w.demand.cells[0][0] = 60.0f;
    // The 100 candidates listed here exceed the demand of 60, so the step does not take the path
    // that converts all available cells.
    w.recompute();
    // Another region's patches took every candidate earlier in the step.
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 10; c++) segment_put_value<int32_t>(w.layers.developed, r, c, 1);
    host_srand48(14);
    StderrCapture capture;
    w.step(0, 0, true, SeedSearch::random);
    EXPECT_NE(capture.text().find("Too many failed attempts to find a seed for region 7, won't be "
                                  "able to develop 60 cells."),
              std::string::npos);
    EXPECT_EQ(w.extra_cells[0], -60);
    // A developed seed is rejected before any acceptance draw, so 1001 failed attempts use exactly
    // 1001 draws.
    expect_draws_made(14, 1001);
}

TEST(ComputeStep, ForceModeDrawsTriedSeedsAgain) {
    // One candidate of probability 0.5 and a demand of 1: pick a seed whose
    // first acceptance draw rejects it, so only force mode can convert it.
    int32_t seed = 1;
    while (reference_draws(seed, 2)[1] < 0.5) seed++;
    StepWorld w(1, 1);
    w.model.intercepts = {0.0};
    w.demand.cells[0][0] = 1.0f;
    w.recompute();
    host_srand48(seed);
    StderrCapture capture;
    w.step(0, 0, true, SeedSearch::random);
    EXPECT_EQ(capture.text().find("Too many failed attempts"), std::string::npos);
    EXPECT_EQ(w.count_developed(1), 1);
    EXPECT_EQ(w.extra_cells[0], 0);
}

TEST(ComputeStep, PatchCellsInAnotherRegionAreCreditedAndRaisePressure) {
    StepWorld w(1, 6, 2);
    w.fill<int32_t>(w.layers.subregions, {0, 0, 0, 1, 1, 1});
    w.set_patch_sizes({6});
    w.pressure.neighbourhood = 1;
    // The kernel built by the constructor is for neighbourhood 0, so it is computed again after
    // the change.
    initialize_devpressure_matrix(w.pressure, raster_window_rows(), raster_window_cols());
    w.demand.cells[0][0] = 3.0f;
    w.demand.cells[1][0] = 2.0f;
    w.recompute();
    host_srand48(21);
    w.step(0, 0);
    EXPECT_EQ(w.count_developed(1), 6);
    EXPECT_EQ(w.extra_cells[0], 0);
    // The patch of six cells started by region 0 covers three cells of region 1, which are
    // credited to region 1 instead of counting as overshoot of region 0.
    EXPECT_EQ(w.extra_cells[1], 3);
    // Each patch cell raised itself and its developed edge neighbours by 1.
    EXPECT_EQ(w.read<float>(w.layers.devpressure), (std::vector<float>{2, 3, 3, 3, 3, 2}));

    // Region 1 wants 2 cells and has a credit of 3, so it converts nothing and keeps 1.
    w.step(0, 1);
    EXPECT_EQ(w.extra_cells[1], 1);
    EXPECT_EQ(w.count_developed(1), 6);
}

TEST(ComputeStep, RunIsReproducibleFromItsSeed) {
    auto run = [](int32_t seed) {
        StepWorld w(12, 12, 2);
        std::vector<int32_t> regions(144);
        for (int i = 0; i < 144; i++) regions[i] = (i % 12) < 5 ? 0 : 1;
        w.fill<int32_t>(w.layers.subregions, regions);
        w.model.intercepts = {-1.0, 0.5};
        w.model.devpressure_coefficients = {0.8, 0.3};
        w.set_patch_sizes({1, 2, 3, 5});
        w.pressure.approach = DevPressureApproach::gravity;
        w.pressure.neighbourhood = 2;
        w.pressure.scaling_factor = 1.0f;
        w.pressure.gamma = 1.5f;
        initialize_devpressure_matrix(w.pressure, raster_window_rows(), raster_window_cols());
        w.patch_settings.num_neighbors = 8;
        for (int s = 0; s < 3; s++) {
            w.demand.cells[0][s] = 6.0f;
            w.demand.cells[1][s] = 9.0f;
        }
        // Seeded once before the first step, so the three steps of both regions continue a single
        // sequence.
        host_srand48(seed);
        for (int s = 0; s < 3; s++) {
            w.recompute();
            // Regions are converted in index order from lists made before either of them, and the
            // last step allows no overshoot.
            for (int r = 0; r < 2; r++) w.step(s, r, s < 2);
        }
        std::vector<int32_t> developed = w.read<int32_t>(w.layers.developed);
        // The carry-overs are appended so that comparing two runs covers them as well as the
        // layer.
        developed.push_back(w.extra_cells[0]);
        developed.push_back(w.extra_cells[1]);
        return developed;
    };
    const std::vector<int32_t> first = run(2024);
    EXPECT_EQ(first, run(2024));
    // A second seed must give another result, which shows that the seed really affects the run.
    EXPECT_NE(first, run(2025));
    // The last two elements are carry-overs and not cells, so they are left out of the count.
    for (int s = 1; s <= 3; s++) EXPECT_GT(std::count(first.begin(), first.end() - 2, s), 0) << "step " << s;
}
