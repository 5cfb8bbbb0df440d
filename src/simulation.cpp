#include "src/simulation.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/threads.h"
#include "src/scan.h"
#include "src/utils.h"

// ---- Development probability -------------------------------------------------

DevelopableCells initialize_developables(int num_regions, uint64_t undeveloped_estimate) {
    DevelopableCells cells;
    if (num_regions <= 0) return cells;
    // 75 % of the estimate spread evenly over the regions.
    const uint64_t capacity = static_cast<uint64_t>(static_cast<double>(undeveloped_estimate) * 0.75 /
                                                    static_cast<double>(num_regions));
    cells.num_developables.assign(num_regions, 0);
    cells.totals.assign(num_regions, 0);
    cells.sampled_sums.resize(num_regions);
    cells.sums_rise.assign(num_regions, 1);
    cells.developables.resize(num_regions);
    for (auto& list : cells.developables) list.resize(capacity);
    return cells;
}

namespace {

[[gnu::always_inline]] inline double develop_probability(const CellInputs& in, const LayerUseFlags& use,
                                                         const PotentialModel& model, int region,
                                                         const ZoningEffects& zoning) {
    const int coefficient_region = in.coefficient_region;
    float z = static_cast<float>(model.intercepts[coefficient_region]);
    z = static_cast<float>(static_cast<double>(z) + static_cast<double>(in.devpressure) *
                                                        model.devpressure_coefficients[coefficient_region]);
    z = in.predictors + z;
    float p = static_cast<float>(1.0 / (1.0 + std::exp(static_cast<double>(-z))));

    if (!model.incentive_table.empty()) {
        const int table_size = static_cast<int>(model.incentive_table.size());
        const float scaled = static_cast<float>(table_size - 1) * p;
        // A NaN probability has no position; report it as the integer indefinite value.
        const int position = std::isnan(scaled) ? INT_MIN : static_cast<int>(scaled);
        if (position < 0 || position >= table_size)
            host_fatal_error("lookup position (%d) out of range [0, %d]", position, table_size - 1);
        p = model.incentive_table[position];
    }

    if (use.use_weight) {
        const float w = in.weight;
        if (w < 0)
            p = static_cast<float>((1.0 - std::fabs(static_cast<double>(w))) * static_cast<double>(p));
        else if (w > 0)
            p = (w + p) - w * p;
    }

    if (use.use_zoning) {
        float effect = zone_to_effect(zoning, in.zone, region);
        if (effect == 0) return p;
        if (zoning.use_stringency) {
            const float stringency = zoning.stringency[region];
            if (stringency != 1) effect = effect * stringency;
            if (effect > 1)
                effect = 1;
            else if (effect < -1)
                effect = -1;
        }
        if (effect < 0)
            p = (1 + effect) * p;
        else if (effect > 0)
            p = (p + effect) - p * effect;
    }
    return p;
}

}  // namespace

namespace {

// Computes the candidate's probability and stores it in the layer.
[[gnu::always_inline]] inline float update_probability(ScanReaders& read, const PotentialModel& model,
                                                       const ZoningEffects& zoning, int region, int row,
                                                       int col) {
    const float p = static_cast<float>(
        develop_probability(read.inputs(region, row, col), read.use, model, region, zoning));
    read.probability.put<float>(row, col, p);
    return p;
}

uint64_t grown_capacity(uint64_t capacity, uint64_t needed) {
    while (capacity < needed) {
        uint64_t grown = static_cast<uint64_t>(static_cast<double>(capacity) * 1.25);
        // From a capacity below 4 the factor alone would not make room.
        if (grown <= capacity) grown = capacity + 1;
        capacity = grown;
    }
    return capacity;
}

// Running sums in list order in single precision, every
// SUM_SAMPLE_STRIDE-th one kept; the last is the total.
struct RunningSums {
    std::vector<float>& samples;
    // -0 + p is p for every p, -0 and NaN included, so the first sum needs
    // no test of its own in the chain of additions.
    float sum = -0.0f;
    uint64_t count = 0;
    bool rising = true;

    // Room for the samples of up to `entries` sums.
    RunningSums(std::vector<float>& kept, uint64_t entries) : samples(kept) {
        samples.resize(size_t((entries + SUM_SAMPLE_STRIDE - 1) / SUM_SAMPLE_STRIDE));
    }
    void add(float probability) {
        rising = rising && probability >= 0;
        sum = probability + sum;
        if (count % SUM_SAMPLE_STRIDE == 0) samples[size_t(count / SUM_SAMPLE_STRIDE)] = sum;
        count++;
    }
    void finish(DevelopableCells& cells, int region) const {
        samples.resize(size_t((count + SUM_SAMPLE_STRIDE - 1) / SUM_SAMPLE_STRIDE));
        cells.totals[size_t(region)] = count == 0 ? 0.0f : sum;
        cells.sums_rise[size_t(region)] = rising;
    }
};

// Regions by the length of their lists, longest first: walked in that order
// the threads finish together however unequal the regions are.
std::vector<int> largest_lists_first(const DevelopableCells& cells) {
    std::vector<int> order(cells.num_developables.size());
    for (size_t r = 0; r < order.size(); r++) order[r] = static_cast<int>(r);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return cells.num_developables[size_t(a)] > cells.num_developables[size_t(b)];
    });
    return order;
}

// Counts each band's candidates per region.
std::vector<uint64_t> count_candidates(LayerStore& layers, ScanCache& cache, int regions,
                                       const ScanPlan& plan) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int per_band = plan.per_band;
    std::vector<uint64_t> counts(size_t(plan.bands) * size_t(regions), 0);
    host_run_tasks(plan.bands, plan.threads, [&](int band) {
        ScanTask task(layers, cache, plan, band);
        task.take(BandLayers::candidates);
        ScanReaders& read = task.read();
        // Counted apart and stored once: the bands' counts share cache lines.
        std::vector<uint64_t> count(size_t(regions), 0);
        const int last = std::min(rows, (band + 1) * per_band);
        for (int row = band * per_band; row < last; row++)
            for (int col = 0; col < cols; col++)
                if (read.developed.get<int32_t>(row, col) == DEVELOPED_CANDIDATE)
                    count[size_t(read.subregions.get<int32_t>(row, col))]++;
        std::copy(count.begin(), count.end(), counts.begin() + ptrdiff_t(band) * regions);
    });
    return counts;
}

}  // namespace

double get_develop_probability_xy(LayerStore& layers, const PotentialModel& model, int region, int row,
                                  int col, const ZoningEffects& zoning) {
    ScanReaders read(layers, false);
    return develop_probability(read.inputs(region, row, col), layers, model, region, zoning);
}

void recompute_probabilities(DevelopableCells& cells, LayerStore& layers, const PotentialModel& model,
                             const ZoningEffects& zoning) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int regions = static_cast<int>(cells.developables.size());
    ScanCache& cache = *cells.scan;
    const ScanPlan plan = plan_scan(layers);
    const int per_band = plan.per_band;
    const int bands = plan.bands;
    cells.tried.clear();  // every entry is written anew, its mark clear
    cells.totals.resize(size_t(regions), 0);
    cells.sampled_sums.resize(size_t(regions));
    cells.sums_rise.resize(size_t(regions), 1);

    // Each band's entries start where the earlier bands' end, so the lists
    // come out in row-major order whatever the threads.
    std::vector<uint64_t> starts = count_candidates(layers, cache, regions, plan);
    for (int r = 0; r < regions; r++) {
        uint64_t total = 0;
        for (int band = 0; band < bands; band++) {
            const uint64_t count = starts[size_t(band) * size_t(regions) + size_t(r)];
            starts[size_t(band) * size_t(regions) + size_t(r)] = total;
            total += count;
        }
        cells.num_developables[r] = total;
        DevelopableList& list = cells.developables[r];
        const uint64_t capacity = grown_capacity(list.size(), total);
        // Every entry is written anew below: the old ones are released
        // first rather than copied, which would touch both lists at once.
        if (capacity != list.size()) {
            list = DevelopableList();
            list.resize(capacity);
        }
    }

    host_run_tasks(bands, plan.threads, [&](int band) {
        ScanTask task(layers, cache, plan, band);
        task.take(BandLayers::all);
        ScanReaders& read = task.read();
        // A copy of the band's starts: the bands' share cache lines.
        std::vector<uint64_t> next(starts.begin() + ptrdiff_t(band) * regions,
                                   starts.begin() + ptrdiff_t(band + 1) * regions);
        const int last = std::min(rows, (band + 1) * per_band);
        for (int row = band * per_band; row < last; row++) {
            for (int col = 0; col < cols; col++) {
                // -1 marks a candidate; the null pattern differs from it too.
                if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE) continue;
                const int region = read.subregions.get<int32_t>(row, col);
                DevelopableCell& cell = cells.developables[region][next[size_t(region)]++];
                cell.set_id(get_idx_from_xy(row, col, cols));
                cell.probability = update_probability(read, model, zoning, region, row, col);
            }
        }
        task.put_back();
    });

    const std::vector<int> order = largest_lists_first(cells);
    host_run_tasks(regions, plan.threads, [&](int t) { sum_probabilities(cells, order[size_t(t)]); });
    track_probability_inputs(layers, cache);
    cells.current = true;
}

namespace {

// Whether a cell from `first` to `last` is marked. A span of many words, or
// one out of order, answers yes: the caller then looks at each cell.
bool any_marked_between(const uint64_t* bits, uint64_t first, uint64_t last) {
    const uint64_t w0 = first >> 6;
    const uint64_t w1 = last >> 6;
    if (last < first || w1 - w0 > 4) return true;
    const uint64_t head = ~uint64_t{0} << (first & 63);
    const uint64_t tail = ~uint64_t{0} >> (63 - (last & 63));
    if (w0 == w1) return (bits[w0] & head & tail) != 0;
    uint64_t any = (bits[w0] & head) | (bits[w1] & tail);
    for (uint64_t w = w0 + 1; w < w1; w++) any |= bits[w];
    return any != 0;
}

// Entries looked at together: most such runs of a list hold no changed cell
// and are moved whole, their cells' marks read a few words at a time.
constexpr uint64_t WALK_BLOCK = 32;

// Walks one region's list in order: an entry whose cell did not change is
// kept as it is; a changed one goes to `recompute`, which drops it (false)
// unless it is still a candidate of the region and otherwise gives its new
// probability. The running sums are taken in the same pass, while the
// entries are in the cache. Returns the changed entries kept.
template <class Recompute>
uint64_t update_region(DevelopableCells& cells, int region, const uint64_t* changed, Recompute recompute) {
    DevelopableCell* list = cells.developables[region].data();
    const uint64_t n = cells.num_developables[region];
    RunningSums sums(cells.sampled_sums[size_t(region)], n);
    uint64_t kept = 0;
    uint64_t changed_kept = 0;
    for (uint64_t k = 0; k < n;) {
        const uint64_t end = std::min(n, k + WALK_BLOCK);
        if (!any_marked_between(changed, static_cast<uint64_t>(list[k].id()),
                                static_cast<uint64_t>(list[end - 1].id()))) {
            if (kept != k) std::memmove(list + kept, list + k, (end - k) * sizeof(DevelopableCell));
            for (const uint64_t stop = kept + (end - k); kept < stop; kept++)
                sums.add(list[kept].probability);
            k = end;
            continue;
        }
        for (; k < end; k++) {
            DevelopableCell cell = list[k];
            if (cell_marked(changed, static_cast<uint64_t>(cell.id()))) {
                if (!recompute(cell)) continue;
                changed_kept++;
            }
            sums.add(cell.probability);
            list[kept++] = cell;
        }
    }
    cells.num_developables[region] = kept;
    sums.finish(cells, region);
    return changed_kept;
}

// Update, first half: every changed cell a band at a time on all threads;
// paged, each band's tiles are taken once. A changed candidate gets its new
// probability, in the layer and in `out` at the cell's rank. Returns the
// changed candidates.
uint64_t compute_changed_cells(LayerStore& layers, const PotentialModel& model, const ZoningEffects& zoning,
                               ScanCache& cache, const ScanPlan& plan, int regions, const ChangeRanks& ranks,
                               ChangedCells& out) {
    const int rows = raster_window_rows();
    const SegmentChanges& changes = cache.changes;
    std::vector<uint64_t> counts(size_t(plan.bands), 0);
    host_run_tasks(plan.bands, plan.threads, [&](int band) {
        const int first = band * plan.per_band;
        const int last = std::min(rows, first + plan.per_band);
        // Paged, only tiles with a changed cell are taken, and of the layers
        // a probability needs only those with a changed candidate.
        TileMask wanted(layers.developed);
        if (plan.banded) {
            for_each_changed_cell(changes, first, last, [&](int, int col) { wanted.mark(col); });
            if (!wanted.any()) return;
        }
        ScanTask task(layers, cache, plan, band);
        if (plan.banded) {
            task.take(BandLayers::developed, wanted.tiles());
            wanted.clear();
            for_each_changed_cell(changes, first, last, [&](int row, int col) {
                if (task.read().developed.get<int32_t>(row, col) == DEVELOPED_CANDIDATE) wanted.mark(col);
            });
            if (wanted.any()) task.take(BandLayers::inputs, wanted.tiles());
        }
        ScanReaders& read = task.read();
        uint64_t rank = ranks.rank(uint64_t(first) * changes.cols);
        // Counted here and stored once: the threads' counts share cache lines.
        uint64_t count = 0;
        for_each_changed_cell(changes, first, last, [&](int row, int col) {
            ChangedCell& cell = out[rank++];
            cell.region = -1;
            if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE) return;
            count++;
            const int region = read.subregions.get<int32_t>(row, col);
            // A candidate in no region's list sends the update to a full scan.
            if (region < 0 || region >= regions) return;
            cell.region = region;
            cell.probability = update_probability(read, model, zoning, region, row, col);
        });
        counts[size_t(band)] = count;
        task.put_back();
    });
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return total;
}

}  // namespace

void mark_tried(DevelopableCells& cells, int region, int64_t position) {
    cells.developables[size_t(region)][size_t(position)].set_tried(true);
    cells.tried.push_back({region, static_cast<uint64_t>(position)});
}

void update_probabilities(DevelopableCells& cells, LayerStore& layers, const PotentialModel& model,
                          const ZoningEffects& zoning) {
    // Before any entry moves, while each mark is where it was made.
    for (const TriedSeed& t : cells.tried) cells.developables[size_t(t.region)][t.position].set_tried(false);
    cells.tried.clear();
    ScanCache& cache = *cells.scan;
    if (!cells.current || !tracking_probability_inputs(layers, cache))
        return recompute_probabilities(cells, layers, model, zoning);
    const ScanPlan plan = plan_scan(layers);
    const int regions = static_cast<int>(cells.developables.size());
    std::vector<uint64_t>& bits = cache.changes.bits;
    std::vector<uint64_t> kept(size_t(regions), 0);
    // The changed cells are computed in row order first, a band at a time on
    // every thread (paged layers are copied a band at a time), and the lists
    // then walked without them.
    ChangeRanks& ranks = cache.ranks;
    ranks.count(bits);
    // Nothing changed (the first step): the lists and their sums stand.
    if (ranks.total() == 0) return;
    ChangedCells& changed = cells.changed;
    // Every entry is written anew: room grows by a quarter at once, without
    // copying the old entries, since fresh memory costs the most to touch.
    if (ranks.total() > changed.size()) {
        changed = ChangedCells();
        changed.resize(ranks.total() + ranks.total() / 4);
    }
    const uint64_t candidates =
        compute_changed_cells(layers, model, zoning, cache, plan, regions, ranks, changed);
    const std::vector<int> order = largest_lists_first(cells);
    host_run_tasks(regions, plan.threads, [&](int t) {
        const int r = order[size_t(t)];
        kept[size_t(r)] = update_region(cells, r, bits.data(), [&](DevelopableCell& cell) {
            const ChangedCell& c = changed[ranks.rank(static_cast<uint64_t>(cell.id()))];
            if (c.region != r) return false;
            cell.probability = c.probability;
            return true;
        });
    });
    uint64_t found = 0;
    for (uint64_t k : kept) found += k;
    // A changed candidate in no list is new (or changed region): only a full
    // scan puts it in its place.
    if (found != candidates) return recompute_probabilities(cells, layers, model, zoning);
    std::fill(bits.begin(), bits.end(), 0);
}

// ---- Seeds ---------------------------------------------------------------------

void sum_probabilities(DevelopableCells& cells, int region) {
    const DevelopableCell* list = cells.developables[size_t(region)].data();
    const uint64_t n = cells.num_developables[size_t(region)];
    RunningSums sums(cells.sampled_sums[size_t(region)], n);
    for (uint64_t k = 0; k < n; k++) sums.add(list[k].probability);
    sums.finish(cells, region);
}

namespace {

// Entry k's running sum, taken again from the sample before it.
float running_sum(const DevelopableCells& cells, int region, uint64_t k) {
    const DevelopableCell* list = cells.developables[size_t(region)].data();
    const uint64_t first = k / SUM_SAMPLE_STRIDE * SUM_SAMPLE_STRIDE;
    float sum = cells.sampled_sums[size_t(region)][k / SUM_SAMPLE_STRIDE];
    for (uint64_t i = first + 1; i <= k; i++) sum = list[i].probability + sum;
    return sum;
}

// The position whose normalised running sum first reaches u, for
// at(first - 1) < u <= at(last), halving [first, last].
template <class At>
int64_t search_running_sums(At at, double u, int64_t first, int64_t last) {
    int64_t lo = first;
    int64_t hi = last;
    int64_t mid = (lo + hi) / 2;
    while (lo <= hi) {
        if (u > at(mid))
            lo = mid + 1;
        else if (u > at(mid - 1))
            return mid;
        else
            hi = mid - 1;
        mid = (lo + hi) / 2;
    }
    return 0;
}

// The first of `count` rising floats from `first` that is not below x.
// Halving without a branch: a mispredicted one costs more than the compare.
const float* first_not_below(const float* first, size_t count, float x) {
    if (count == 0) return first;
    while (count > 1) {
        const size_t half = count / 2;
        first += first[half] < x ? half : 0;
        count -= half;
    }
    return first + (*first < x);
}

// With rising sums, the first sample reaching u bounds the stretch that
// holds the one position the halving search finds, and that stretch is
// summed through once. The ends are checked as the halving search does:
// entry 0's sum is sample 0, and the last one is the total. A finite total
// lets the sums be compared with the least sum reaching u instead of each
// being divided.
int64_t walk_rising_sums(const DevelopableCells& cells, int region, double u) {
    const std::vector<float>& samples = cells.sampled_sums[size_t(region)];
    const float total = cells.totals[size_t(region)];
    const int64_t n = static_cast<int64_t>(cells.num_developables[size_t(region)]);
    if (u <= static_cast<double>(samples[0] / total)) return 0;
    if (u >= static_cast<double>(total / total)) return n - 1;
    const DevelopableCell* list = cells.developables[size_t(region)].data();
    const auto walk = [&](const float* reached, auto reaches) {
        const int64_t block = reached - samples.data() - 1;
        const int64_t first = block * static_cast<int64_t>(SUM_SAMPLE_STRIDE);
        float sum = samples[size_t(block)];
        const int64_t last = std::min(n - 1, first + static_cast<int64_t>(SUM_SAMPLE_STRIDE));
        // The stretch lies anywhere in a long list: asking for all its lines
        // at once waits for memory about once instead of once a line.
        const auto* bytes = reinterpret_cast<const char*>(list + first + 1);
        for (const auto* end = reinterpret_cast<const char*>(list + last); bytes < end; bytes += 64)
            __builtin_prefetch(bytes);
        for (int64_t k = first + 1; k < last; k++) {
            sum = list[k].probability + sum;
            if (reaches(sum)) return k;
        }
        return last;
    };
    if (std::isfinite(total)) {
        // Rising samples below the least sum reaching u are the ones that do
        // not reach it: one answer, however the halving goes.
        const float least = least_sum_reaching(u, total);
        return walk(first_not_below(samples.data() + 1, samples.size() - 1, least),
                    [least](float sum) { return sum >= least; });
    }
    // Divided by an infinite total the sums need not rise, so the halving is
    // the one the search has always made.
    const auto reaches = [&](float sum) { return static_cast<double>(sum / total) >= u; };
    const auto reached = std::lower_bound(samples.begin() + 1, samples.end(), 0,
                                          [&](float sample, int) { return !reaches(sample); });
    return walk(samples.data() + (reached - samples.begin()), reaches);
}

}  // namespace

void prefetch_seed_searches(const DevelopableCells& cells, int region, uint64_t& prefetched_to) {
    if (host_drand48_draws() < prefetched_to) return;
    const std::vector<float>& samples = cells.sampled_sums[size_t(region)];
    const uint64_t n = cells.num_developables[size_t(region)];
    const float total = cells.totals[size_t(region)];
    // Only a search over rising sums goes by the samples.
    if (samples.size() < 2 || !(total > 0) || !std::isfinite(total) || !cells.sums_rise[size_t(region)])
        return;
    prefetched_to = host_drand48_draws() + SEED_LOOKAHEAD;
    double u[SEED_LOOKAHEAD];
    host_peek_drand48(u, SEED_LOOKAHEAD);
    // The same halving over the samples for every draw, a step of each in
    // turn; near enough is enough, since the real search takes nothing from it.
    const float* base[SEED_LOOKAHEAD];
    float target[SEED_LOOKAHEAD];
    for (int k = 0; k < SEED_LOOKAHEAD; k++) {
        base[k] = samples.data() + 1;
        target[k] = static_cast<float>(u[k] * static_cast<double>(total));
    }
    for (size_t len = samples.size() - 1; len > 1; len -= len / 2) {
        const size_t half = len / 2;
        for (int k = 0; k < SEED_LOOKAHEAD; k++) base[k] += base[k][half] < target[k] ? half : 0;
    }
    const char* list = reinterpret_cast<const char*>(cells.developables[size_t(region)].data());
    for (int k = 0; k < SEED_LOOKAHEAD; k++) {
        const auto block = static_cast<uint64_t>(base[k] - samples.data() - 1 + (*base[k] < target[k]));
        const uint64_t first = std::min(block * SUM_SAMPLE_STRIDE, n - 1);
        const uint64_t last = std::min(first + SUM_SAMPLE_STRIDE, n - 1);
        for (uint64_t byte = first * sizeof(DevelopableCell); byte <= last * sizeof(DevelopableCell);
             byte += 64)
            __builtin_prefetch(list + byte);
    }
}

float least_sum_reaching(double u, float total) {
    const auto reaches = [&](float s) { return static_cast<double>(s / total) >= u; };
    float s = static_cast<float>(u * static_cast<double>(total));
    // The product is within an ulp or two of the answer; total itself reaches u.
    while (!reaches(s)) s = std::nextafter(s, std::numeric_limits<float>::infinity());
    for (float below = std::nextafter(s, -std::numeric_limits<float>::infinity()); reaches(below);
         below = std::nextafter(s, -std::numeric_limits<float>::infinity()))
        s = below;
    return s;
}

float get_cumulative_probability(const DevelopableCells& cells, int region, uint64_t k) {
    const float total = cells.totals[size_t(region)];
    if (total > 0) return running_sum(cells, region, k) / total;
    // No usable distribution (every probability 0): a uniform one keeps the
    // seed draw valid; the acceptance test still rejects those seeds.
    return static_cast<float>(static_cast<double>(k + 1) /
                              static_cast<double>(cells.num_developables[size_t(region)]));
}

int64_t find_probable_seed(const DevelopableCells& cells, int region) {
    const double u = host_drand48();
    if (cells.totals[size_t(region)] > 0 && cells.sums_rise[size_t(region)])
        return walk_rising_sums(cells, region, u);
    const int64_t n = static_cast<int64_t>(cells.num_developables[region]);
    const auto at = [&](int64_t k) {
        return static_cast<double>(get_cumulative_probability(cells, region, static_cast<uint64_t>(k)));
    };
    if (u <= at(0)) return 0;
    if (u >= at(n - 1)) return n - 1;
    // First position whose cumulative value reaches u; mid never reaches 0
    // here because u is above the first value.
    return search_running_sums(at, u, 0, n - 1);
}

int64_t get_seed(const DevelopableCells& cells, int region, SeedSearch method, int* row, int* col) {
    int64_t position;
    if (method == SeedSearch::random)
        position = static_cast<int64_t>(host_drand48() * static_cast<double>(cells.num_developables[region]));
    else
        position = find_probable_seed(cells, region);
    get_xy_from_idx(static_cast<uint64_t>(cells.developables[region][position].id()), raster_window_cols(),
                    row, col);
    return position;
}

// ---- Development pressure -------------------------------------------------------

namespace {

// Where a list of new cells lies against the bands of a scan.
struct PressureReach {
    const std::vector<int64_t>& cells;
    int rows;
    int cols;
    int per_band;
    int reach;       // rows each way
    int reach_cols;  // columns each way

    int row_of(size_t k) const { return static_cast<int>(uint64_t(cells[k]) / uint64_t(cols)); }
    int col_of(size_t k) const { return static_cast<int>(uint64_t(cells[k]) % uint64_t(cols)); }
    int first_band(int row) const { return std::max(row - reach, 0) / per_band; }
    int last_band(int row) const { return std::min(row + reach, rows - 1) / per_band; }
};

// One chunk of the new cells [first, end), each listed under every band its
// kernel reaches, in development order within a band.
struct PressureChunk {
    size_t first = 0;
    size_t end = 0;
    std::vector<size_t> start;    // per band: its first entry of `order`; one more at the end
    std::vector<size_t> fill;     // per band: the next entry to fill
    std::vector<uint32_t> order;  // per band, its cells' offsets in the chunk
};

// The next chunk from cell `first`: at least one cell, and cells while the
// band entries stay below `chunk_entries`. Counting sort by band.
void sort_next_chunk(const PressureReach& at, size_t first, size_t chunk_entries, PressureChunk& chunk) {
    size_t end = first;
    size_t entries = 0;
    while (end < at.cells.size() && (end == first || entries < chunk_entries)) {
        const int row = at.row_of(end++);
        entries += size_t(at.last_band(row) - at.first_band(row) + 1);
    }
    chunk.first = first;
    chunk.end = end;
    std::fill(chunk.start.begin(), chunk.start.end(), 0);
    for (size_t k = first; k < end; k++) {
        const int row = at.row_of(k);
        for (int b = at.first_band(row), last = at.last_band(row); b <= last; b++)
            chunk.start[size_t(b) + 1]++;
    }
    for (size_t b = 0; b + 1 < chunk.start.size(); b++) chunk.start[b + 1] += chunk.start[b];
    chunk.fill.assign(chunk.start.begin(), chunk.start.end() - 1);
    chunk.order.resize(entries);
    for (size_t k = first; k < end; k++) {
        const int row = at.row_of(k);
        for (int b = at.first_band(row), last = at.last_band(row); b <= last; b++)
            chunk.order[chunk.fill[size_t(b)]++] = static_cast<uint32_t>(k - first);
    }
}

// Adds the kernels of the chunk's cells listed under `band` to the band's rows.
void raise_band(LayerStore& layers, ScanCache& cache, const ScanPlan& plan, const PressureReach& at,
                const PressureChunk& chunk, int band, const DevPressureSettings& settings,
                SegmentChanges* marks) {
    const size_t from = chunk.start[size_t(band)];
    const size_t to = chunk.start[size_t(band) + 1];
    ScanTask task(layers, cache, plan, band);
    if (plan.banded) {
        TileMask wanted(layers.devpressure);
        for (size_t e = from; e < to; e++) {
            const int col = at.col_of(chunk.first + chunk.order[e]);
            wanted.mark_range(col - at.reach_cols, col + at.reach_cols, at.cols);
        }
        task.take(BandLayers::pressure, wanted.tiles());
    }
    SegmentReader& pressure = task.read().devpressure;
    const int first_row = band * at.per_band;
    const int last_row = std::min(at.rows, first_row + at.per_band);
    for (size_t e = from; e < to; e++) {
        const size_t k = chunk.first + chunk.order[e];
        add_development_pressure_in_rows(pressure, at.row_of(k), at.col_of(k), first_row, last_row, settings,
                                         marks);
    }
    task.put_back();
}

// The raise on `plan`'s threads, its changes marked in `marks`.
void raise_pressure(LayerStore& layers, ScanCache& cache, const ScanPlan& plan,
                    const DevPressureSettings& settings, const std::vector<int64_t>& cells,
                    size_t chunk_entries, SegmentChanges* marks) {
    if (cells.empty()) return;
    const PressureReach at{cells,         raster_window_rows(), raster_window_cols(),
                           plan.per_band, settings.reach_rows,  settings.reach_cols};
    // Tasks run at once hold bands two apart, whose marks in the change map
    // share no word as long as a band has 64 cells or more.
    const int threads = uint64_t(at.per_band) * uint64_t(at.cols) >= 64 ? plan.threads : 1;
    PressureChunk chunk;
    chunk.start.resize(size_t(plan.bands) + 1);
    for (size_t next = 0; next < cells.size(); next = chunk.end) {
        sort_next_chunk(at, next, chunk_entries, chunk);
        for (int parity = 0; parity < 2; parity++) {
            std::vector<int> todo;
            for (int b = parity; b < plan.bands; b += 2)
                if (chunk.start[size_t(b)] < chunk.start[size_t(b) + 1]) todo.push_back(b);
            host_run_tasks(static_cast<int>(todo.size()), threads, [&](int t) {
                raise_band(layers, cache, plan, at, chunk, todo[size_t(t)], settings, marks);
            });
        }
    }
}

}  // namespace

// Nothing reads the pressure while a region converts, so it is added once
// the region is done, a band of rows at a time on every core: a band takes
// its tiles once instead of once per patch near it, and adds its cells'
// kernels in development order, so every cell's sum is the same.
void raise_development_pressure(LayerStore& layers, ScanCache& cache, const DevPressureSettings& settings,
                                const std::vector<int64_t>& cells, size_t chunk_entries) {
    if (cells.empty()) return;
    raise_pressure(layers, cache, plan_scan(layers), settings, cells, chunk_entries,
                   layers.devpressure.changes);
}

PressureRaises::PressureRaises(LayerStore& layers, ScanCache& cache, const DevPressureSettings& settings)
    : layers_(layers), cache_(cache), settings_(settings) {
    const ScanPlan plan = plan_scan(layers);
    SegmentChanges* shared = layers.devpressure.changes;
    // Paged layers have one cursor each, which the conversion uses; with
    // one thread there is no second core to raise on.
    background_ = plan.resident && !plan.banded && host_threads() > 1 &&
                  (shared == nullptr || shared == &cache.changes);
    if (!background_) return;
    plan_ = plan;
    plan_.threads = 1;
    if (shared != nullptr) {
        cache.raised.cols = shared->cols;
        cache.raised.bits.resize(shared->bits.size(), 0);
        marks_ = &cache.raised;
    }
}

PressureRaises::~PressureRaises() {
    if (worker_.joinable()) worker_.join();
}

void PressureRaises::wait() {
    if (worker_.joinable()) worker_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void PressureRaises::raise(const std::vector<int64_t>& cells) {
    wait();
    if (!background_) return raise_development_pressure(layers_, cache_, settings_, cells);
    if (cells.empty()) return;
    cells_ = cells;
    worker_ = std::thread([this] {
        try {
            raise_pressure(layers_, cache_, plan_, settings_, cells_, PRESSURE_CHUNK_ENTRIES, marks_);
        } catch (...) {
            error_ = std::current_exception();
        }
    });
}

void PressureRaises::finish() {
    wait();
    if (marks_ == nullptr) return;
    std::vector<uint64_t>& shared = cache_.changes.bits;
    std::vector<uint64_t>& raised = cache_.raised.bits;
    for (size_t w = 0; w < raised.size(); w++) {
        shared[w] |= raised[w];
        raised[w] = 0;
    }
}

// ---- Step demand -----------------------------------------------------------------

namespace {

// State of one region's conversion in one step.
struct StepState {
    int demand = 0;
    int cells_converted = 0;
    int failed_attempts = 0;
    bool force_mode = false;
    bool convert_all = false;
    // The lists were updated this step and every probability input records
    // its changes since (see attempt_grow_patch).
    bool lists_current = false;
    PatchGrowth patch;           // reused by every patch of the call
    uint64_t prefetched_to = 0;  // see prefetch_seed_searches
    // Every cell developed, in order; their pressure is added at the end.
    std::vector<int64_t> developed;
};

// True when no seed of the region can ever be accepted or fail: every entry
// is still undeveloped and none can pass the probability test.
bool only_unacceptable_seeds(const DevelopableCells& cells, int region, LayerStore& layers) {
    const int cols = raster_window_cols();
    const uint64_t n = cells.num_developables[region];
    const DevelopableCell* list = cells.developables[region].data();
    for (uint64_t k = 0; k < n; k++) {
        if (list[k].probability > 0) return false;
        int row, col;
        get_xy_from_idx(static_cast<uint64_t>(list[k].id()), cols, &row, &col);
        if (segment_get_value<int32_t>(layers.developed, row, col) != DEVELOPED_CANDIDATE) return false;
    }
    return true;
}

// One seed attempt. Returns false when the attempt loop must stop because no
// further attempt could change anything.
bool attempt_grow_patch(StepState& state, Conversion& conversion, int step, int region,
                        bool allow_overshoot) {
    DevelopableCells& cells = conversion.developables;
    LayerStore& layers = conversion.layers;
    if (!state.force_mode &&
        static_cast<int64_t>(state.failed_attempts) > 20 * static_cast<int64_t>(state.demand)) {
        state.force_mode = true;
        // In force mode a rejected seed is no failure, so a list of only
        // unacceptable undeveloped seeds would keep the loop going for ever.
        if (!state.convert_all && only_unacceptable_seeds(cells, region, layers)) return false;
    }

    // An attempt takes one or two draws while no patch grows, so the next
    // few draws are mostly seed draws: their searches go ahead together.
    if (conversion.seed_search == SeedSearch::probability)
        prefetch_seed_searches(cells, region, state.prefetched_to);
    int row, col;
    const int64_t position = get_seed(cells, region, conversion.seed_search, &row, &col);
    DevelopableCell& seed = cells.developables[region][position];
    if (!state.force_mode && seed.tried()) {
        state.failed_attempts++;
        return true;
    }
    mark_tried(cells, region, position);
    // A listed cell none of whose inputs changed since the list was updated
    // is still a candidate, and its listed probability is the one in the
    // layer. Most seeds are turned down, so with paged layers not loading
    // their tiles saves most of the conversion's disk traffic.
    const bool listed_as_is = state.lists_current &&
                              !cell_marked(cells.scan->changes.bits.data(), static_cast<uint64_t>(seed.id()));
    // Developed earlier in this step, by this or another region's patch.
    if (!listed_as_is && segment_get_value<int32_t>(layers.developed, row, col) != DEVELOPED_CANDIDATE) {
        state.failed_attempts++;
        return true;
    }
    if (!state.convert_all) {
        const double u = host_drand48();
        const double p =
            state.lists_current ? seed.probability : segment_get_value<float>(layers.probability, row, col);
        if (!(p > u)) return true;
    }

    int patch_size = get_patch_size(conversion.patches, region);
    if (!allow_overshoot && int64_t{state.cells_converted} + patch_size > state.demand)
        patch_size = state.demand - state.cells_converted;

    state.cells_converted += grow_patch(row, col, patch_size, step, region, conversion.patch, layers,
                                        conversion.extra_cells, state.patch);

    state.developed.insert(state.developed.end(), state.patch.cells.begin(),
                           state.patch.cells.begin() + state.patch.total);
    return true;
}

}  // namespace

int round_demand(float value) {
    if (!(value > 0)) return 0;
    const float rounded = std::round(value);
    if (rounded >= 2147483647.0f) return INT_MAX;
    return static_cast<int>(rounded);
}

namespace {

// The region's demand of the step after its carry-over from earlier steps;
// what the carry-over does not use up stays in `extra`.
int demand_after_carry_over(const Conversion& conversion, int step, int region, int& extra) {
    const DemandTable& demand = conversion.demand;
    if (region < 0 || static_cast<size_t>(region) >= demand.cells.size() || step < 0 ||
        static_cast<size_t>(step) >= demand.cells[region].size())
        host_fatal_error("Demand file <%s> has no demand for step %d of region index %d",
                         demand.filename.c_str(), step + 1, region);
    int demand_cells = round_demand(demand.cells[region][step]);
    extra = conversion.extra_cells[region];
    if (extra > 0) {
        if (demand_cells - extra > 0) {
            demand_cells -= extra;
            extra = 0;
        } else {
            extra -= demand_cells;
            demand_cells = 0;
        }
    }
    return demand_cells;
}

}  // namespace

void compute_step(Conversion& conversion, int step, int region, bool allow_overshoot) {
    const int region_id = conversion.region_ids[region];
    int extra = 0;
    StepState state;
    int demand_cells = demand_after_carry_over(conversion, step, region, extra);

    const uint64_t available = conversion.developables.num_developables[region];
    if (available < static_cast<uint64_t>(demand_cells)) {
        host_warning(
            "Not enough undeveloped cells in region %d (requested: %d, available: %ld). "
            "Converting all available.",
            region_id, demand_cells, static_cast<long>(available));
        demand_cells = static_cast<int>(available);
        state.convert_all = true;
    }
    state.demand = demand_cells;
    state.lists_current = conversion.developables.current &&
                          tracking_probability_inputs(conversion.layers, *conversion.developables.scan);

    if (state.demand > 0) {
        // No patch holds more cells than the grid, whatever its drawn size.
        const size_t max_size = static_cast<size_t>(std::max(conversion.patches.max_patch_size, 1));
        const size_t grid_cells =
            static_cast<size_t>(raster_window_rows()) * static_cast<size_t>(raster_window_cols());
        state.patch.cells.resize(std::min(max_size, grid_cells));
        while (state.cells_converted < state.demand) {
            if (state.failed_attempts > 1000 ||
                !attempt_grow_patch(state, conversion, step, region, allow_overshoot)) {
                host_warning(
                    "Too many failed attempts to find a seed for region %d, won't be "
                    "able to develop %d cells.",
                    region_id, state.demand - state.cells_converted);
                break;
            }
        }
        if (conversion.raises != nullptr)
            conversion.raises->raise(state.developed);
        else
            raise_development_pressure(conversion.layers, *conversion.developables.scan, conversion.pressure,
                                       state.developed);
    }
    conversion.developed = std::move(state.developed);

    conversion.extra_cells[region] = extra + state.cells_converted - state.demand;
    host_debug(2, "There are %d extra cells for next timestep", conversion.extra_cells[region]);
}
