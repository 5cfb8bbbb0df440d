// Three-map comparison of a start map, a reference map and a simulation:
// change is new development since the start, counted at the cell grid and in
// square blocks of cells (fuzzy by the shares of each block).
#pragma once

#include <cstdint>
#include <vector>

struct ComparisonMaps {
    int rows = 0;
    int cols = 0;
    std::vector<int8_t> start;      // 1, 0, CELL_EXCLUDED
    std::vector<int8_t> reference;  // 1, 0, CELL_EXCLUDED
    // Simulated development at the end, 0 to 1 (a share for a probability
    // map), NaN (undeveloped) where the map has no data; only cells
    // undeveloped at the start are read.
    std::vector<float> simulated;
    std::vector<int32_t> subregions;  // empty: none; RASTER_INT_NULL excludes the cell
};

constexpr int32_t WHOLE_AREA = INT32_MIN;  // subregion of the lines over every cell

struct ComparisonLine {
    int factor = 1;
    int32_t subregion = WHOLE_AREA;
    double cells = 0;  // cells compared (not null in start, reference, subregions)
    double observed = 0, simulated = 0;
    double hits = 0, misses = 0, false_alarms = 0;
    double figure_of_merit = 0, producers_accuracy = 0, users_accuracy = 0;
    double quantity_disagreement = 0, allocation_disagreement = 0;  // shares of `cells`
    // Figure of merit of the expected hits of the simulated quantity (rounded
    // to whole cells) allocated at random among the cells undeveloped at the
    // start (inside the subregion for a subregion's line): the reference of
    // a hard map.
    double random_figure_of_merit = 0;
    // Figure of merit of the uniform-share map: the simulated quantity (the
    // map's total share, unrounded) spread evenly over the same cells, each
    // holding quantity / cells, scored as a probability map is. The
    // reference of a probability map: a soft map is judged against a soft
    // null model of the same quantity, which a hard allocation is not.
    double uniform_figure_of_merit = 0;
};

// One line per factor for the whole area, followed by one per factor and
// subregion (ascending ids) when subregions are given.
std::vector<ComparisonLine> compare_maps(const ComparisonMaps& maps, const std::vector<int>& factors);

// Expected value of min(limit, X) for X hypergeometric: `draws` draws
// without replacement from `population` cells of which `marked` are marked.
double expected_min_hypergeometric(long limit, long population, long marked, long draws);

// Total operating characteristic of the simulated shares against the
// observed change, over the cells undeveloped at the start: one point per
// distinct threshold, from the highest (the origin) to the lowest.
struct TocPoint {
    double threshold = 0;
    double hits_plus_false_alarms = 0;
    double hits = 0;
};
struct Toc {
    int32_t subregion = WHOLE_AREA;
    std::vector<TocPoint> points;  // starts at (0, 0) with threshold +inf
    double auc = 0;                // NaN without observed change or without unchanged cells
};
// One curve for the whole area, then one per subregion (ascending ids).
std::vector<Toc> total_operating_characteristic(const ComparisonMaps& maps);
