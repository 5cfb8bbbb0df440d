/*
 * Scores a simulated development map against a reference map, and ranks simulated shares against
 * observed change. Both public comparisons first assign cells to groups, so a cell counts once for
 * the whole area and once more for its subregion, if there is one. compare_maps totals each group
 * once, then revisits the grid for each factor, because the random and uniform baselines of a
 * block need the group's totals beforehand. The operating characteristic instead gathers the
 * initially undeveloped cells of each group and sweeps a threshold down through their shares.
 */
#include "tools/validation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "host/messages.h"
#include "tools/maps.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums over one block (or the part of one subregion inside it).
struct Piece {
    double cells = 0;
    double undeveloped = 0;  // cells undeveloped at the start
    double observed = 0;
    double simulated = 0;
    double hits = 0;  // cell by cell: min(observed, simulated) summed
};

// Group of every cell: 0 the whole area, 1 + k the k-th subregion id in
// ascending order; -1 for cells outside the comparison.
struct Groups {
    std::vector<int32_t> ids;  // subregion id of group 1 + k
    std::vector<int> of_cell;  // subregion group, 0 without subregions
};

Groups group_cells(const ComparisonMaps& maps) {
    Groups groups;
    const size_t n = maps.start.size();
    groups.of_cell.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (maps.start[i] == CELL_EXCLUDED || maps.reference[i] == CELL_EXCLUDED) groups.of_cell[i] = -1;
    if (maps.subregions.empty()) return groups;
    // Only compared cells supply ids, so a subregion whose cells are all excluded gets no group.
    // The map's order makes the numbering ascending: ids 7 and 3 become groups 2 and 1.
    std::map<int32_t, int> index;
    for (size_t i = 0; i < n; ++i)
        if (groups.of_cell[i] >= 0 && maps.subregions[i] != WHOLE_AREA) index.emplace(maps.subregions[i], 0);
    for (auto& [id, k] : index) {
        k = int(groups.ids.size()) + 1;
        groups.ids.push_back(id);
    }
    for (size_t i = 0; i < n; ++i) {
        if (groups.of_cell[i] < 0) continue;
        // A cell with no subregion leaves the whole-area group too, so the whole area covers just
        // the cells that have an id.
        groups.of_cell[i] = maps.subregions[i] == WHOLE_AREA ? -1 : index[maps.subregions[i]];
    }
    return groups;
}

void add_cell(Piece& p, const ComparisonMaps& maps, size_t i) {
    p.cells += 1;
    // Such cells still count in `cells`, the denominator of both disagreement shares.
    if (maps.start[i] != 0) return;  // developed at the start: unchanged in both
    const double o = maps.reference[i];
    const double s = std::isnan(maps.simulated[i]) ? 0.0 : maps.simulated[i];
    p.undeveloped += 1;
    p.observed += o;
    p.simulated += s;
    p.hits += std::min(o, s);
}

// Totals of one group at one factor; `random_hits` is the expected hits of
// random allocation, `uniform_hits` those of the uniform-share map.
struct Totals {
    Piece sum;
    // Summed from block minimums, unlike sum.hits: 3 observed and 2 simulated changes in different
    // cells of one block give 2 hits here and none there.
    double hits = 0;
    double random_hits = 0;
    double uniform_hits = 0;
};

// The pieces of every group for one factor, block row by block row.
std::vector<Totals> sum_blocks(const ComparisonMaps& maps, const Groups& groups, int factor,
                               const std::vector<Piece>& whole) {
    const int num_groups = int(groups.ids.size()) + 1;
    std::vector<Totals> totals(num_groups);
    for (int g = 0; g < num_groups; ++g) totals[g].sum = whole[g];
    // Rounded up, so a narrower last block keeps its own column: 10 columns at factor 4 give 3.
    const int block_cols = (maps.cols + factor - 1) / factor;
    std::unordered_map<long long, Piece> pieces;
    for (int r0 = 0; r0 < maps.rows; r0 += factor) {
        // The keys hold no block row, so pieces left from the previous row would merge with this
        // one.
        pieces.clear();
        for (int r = r0; r < std::min(maps.rows, r0 + factor); ++r)
            for (int c = 0; c < maps.cols; ++c) {
                const size_t i = size_t(r) * maps.cols + c;
                const int g = groups.of_cell[i];
                if (g < 0) continue;
                const long long block = c / factor;
                add_cell(pieces[block], maps, i);
                // Group and block column share one key, and dividing by block_cols recovers the
                // group: with 3 block columns, group 2 and block 1 give key 7, and 7 / 3 is 2.
                if (g > 0) add_cell(pieces[(long long)g * block_cols + block], maps, i);
            }
        for (const auto& [key, p] : pieces) {
            Totals& t = totals[key / block_cols];
            const Piece& all = t.sum;
            t.hits += std::min(p.observed, p.simulated);
            // The simulated cells landing in this block are the random variable, capped by its
            // observed change. Expectations add up, so blocks can be summed although their counts
            // depend on each other.
            t.random_hits += expected_min_hypergeometric(long(p.observed), long(all.undeveloped),
                                                         long(p.undeveloped), std::lround(all.simulated));
            // The uniform-share map's share of this block, summed as a soft
            // map's shares are.
            if (all.undeveloped > 0)
                t.uniform_hits += std::min(p.observed, p.undeveloped * (all.simulated / all.undeveloped));
        }
    }
    return totals;
}

ComparisonLine line_of(const Totals& t, int factor, int32_t subregion) {
    ComparisonLine line;
    line.factor = factor;
    line.subregion = subregion;
    line.cells = t.sum.cells;
    line.observed = t.sum.observed;
    line.simulated = t.sum.simulated;
    // At the cell grid the hits are summed cell by cell (equal to the block
    // form for whole cells, and the fuzzy form for shares).
    line.hits = factor == 1 ? t.sum.hits : t.hits;
    // With 10 observed, 8 simulated and 6 hits there are 4 misses and 2 false alarms: figure of
    // merit 6 / 12 = 0.5. Over 100 cells, quantity disagreement is 0.02 and allocation
    // disagreement 0.04.
    line.misses = line.observed - line.hits;
    line.false_alarms = line.simulated - line.hits;
    // An empty denominator yields NaN, which keeps "undefined" apart from a true score of 0.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : kNaN; };
    line.figure_of_merit = ratio(line.hits, line.hits + line.misses + line.false_alarms);
    line.producers_accuracy = ratio(line.hits, line.observed);
    line.users_accuracy = ratio(line.hits, line.simulated);
    line.quantity_disagreement = ratio(std::abs(line.misses - line.false_alarms), line.cells);
    line.allocation_disagreement = ratio(2 * std::min(line.misses, line.false_alarms), line.cells);
    // Must round as the draws in sum_blocks do, so that the random hits and this union describe
    // the same quantity.
    const double quantity = std::round(line.simulated);
    line.random_figure_of_merit = ratio(t.random_hits, line.observed + quantity - t.random_hits);
    line.uniform_figure_of_merit = ratio(t.uniform_hits, line.observed + line.simulated - t.uniform_hits);
    return line;
}

// Logarithms keep large binomials from overflowing; callers must ensure 0 <= k <= n.
double log_choose(long n, long k) {
    return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
}

}  // namespace

double expected_min_hypergeometric(long limit, long population, long marked, long draws) {
    if (limit <= 0 || marked <= 0 || draws <= 0 || population <= 0) return 0;
    draws = std::min(draws, population);
    // X cannot leave lo..hi: draws beyond the unmarked cells must hit marked ones. For population
    // 4, marked 2, draws 2 and limit 1, P(X = 0) is 1/6, so the result is 5/6.
    const long lo = std::max(0L, draws - (population - marked));
    const long hi = std::min(marked, draws);
    // E[min(limit, X)] = sum over k < limit of P(X > k).
    const double denominator = log_choose(population, draws);
    double below = 0;  // P(X <= k)
    double expected = 0;
    for (long k = 0; k < limit; ++k) {
        // Outside this range log_choose would get invalid arguments. Below lo the probability
        // stays 0, so each step adds a full 1.
        if (k >= lo && k <= hi)
            below +=
                std::exp(log_choose(marked, k) + log_choose(population - marked, draws - k) - denominator);
        // From hi onwards P(X > k) is 0, so further terms add nothing.
        if (k >= hi) break;
        // Accumulated rounding can push `below` slightly past 1; the clamp stops a negative term.
        expected += std::max(0.0, 1.0 - below);
    }
    return expected;
}

std::vector<ComparisonLine> compare_maps(const ComparisonMaps& maps, const std::vector<int>& factors) {
    const Groups groups = group_cells(maps);
    const int num_groups = int(groups.ids.size()) + 1;
    std::vector<Piece> whole(num_groups);
    for (size_t i = 0; i < maps.start.size(); ++i) {
        const int g = groups.of_cell[i];
        if (g < 0) continue;
        add_cell(whole[0], maps, i);
        if (g > 0) add_cell(whole[g], maps, i);
    }
    // Factors are the outer loop but the result lists each group's factors together, so lines are
    // collected per group first. Every factor must be at least 1, since it is a divisor and the
    // block step.
    std::vector<std::vector<ComparisonLine>> by_group(num_groups);
    long done = 0;
    for (int factor : factors) {
        host_percent(done++, long(factors.size()), 10);
        const std::vector<Totals> totals = sum_blocks(maps, groups, factor, whole);
        for (int g = 0; g < num_groups; ++g)
            by_group[g].push_back(line_of(totals[g], factor, g == 0 ? WHOLE_AREA : groups.ids[g - 1]));
    }
    host_percent(done, long(factors.size()), 10);
    std::vector<ComparisonLine> lines;
    // If subregions were given but no compared cell has one, the result is empty, without even a
    // whole-area line.
    if (maps.subregions.empty() || num_groups > 1)
        for (const auto& group : by_group) lines.insert(lines.end(), group.begin(), group.end());
    return lines;
}

namespace {

Toc toc_of(std::vector<std::pair<float, int8_t>> cells, int32_t subregion) {
    Toc toc;
    toc.subregion = subregion;
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    double positives = 0;
    for (const auto& c : cells) positives += c.second;
    const double negatives = double(cells.size()) - positives;
    toc.points.push_back({std::numeric_limits<double>::infinity(), 0, 0});
    double area = 0;  // under the curve of hit rate against false-alarm rate
    for (size_t i = 0; i < cells.size();) {
        const float threshold = cells[i].first;
        TocPoint point = toc.points.back();
        point.threshold = threshold;
        // Equal shares enter together, so their order after sorting cannot affect the curve.
        for (; i < cells.size() && cells[i].first == threshold; ++i) {
            point.hits_plus_false_alarms += 1;
            point.hits += cells[i].second;
        }
        // This reference is used up before push_back, which may reallocate the points.
        const TocPoint& last = toc.points.back();
        const double fa0 = last.hits_plus_false_alarms - last.hits;
        const double fa1 = point.hits_plus_false_alarms - point.hits;
        // Trapezoid in raw counts, scaled to rates at the end. Shares 0.9, 0.5, 0.5, 0.1 with
        // changes 1, 0, 1, 0 give 1.5 + 2 = 3.5, and 3.5 / (2 * 2) = 0.875; the tie counts half.
        area += (fa1 - fa0) * (last.hits + point.hits) / 2;
        toc.points.push_back(point);
    }
    toc.auc = positives > 0 && negatives > 0 ? area / (positives * negatives) : kNaN;
    return toc;
}

}  // namespace

std::vector<Toc> total_operating_characteristic(const ComparisonMaps& maps) {
    const Groups groups = group_cells(maps);
    std::vector<std::vector<std::pair<float, int8_t>>> cells(groups.ids.size() + 1);
    for (size_t i = 0; i < maps.start.size(); ++i) {
        const int g = groups.of_cell[i];
        if (g < 0 || maps.start[i] != 0) continue;
        // Replacing NaN is also what makes the sort valid, as NaN has no consistent order.
        const float s = std::isnan(maps.simulated[i]) ? 0.0f : maps.simulated[i];
        cells[0].emplace_back(s, maps.reference[i]);
        if (g > 0) cells[g].emplace_back(s, maps.reference[i]);
    }
    std::vector<Toc> curves;
    for (size_t g = 0; g < cells.size(); ++g)
        curves.push_back(toc_of(std::move(cells[g]), g == 0 ? WHOLE_AREA : groups.ids[g - 1]));
    return curves;
}
