#include "src/simulation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/threads.h"
#include "src/climate.h"
#include "src/redistribute.h"
#include "src/run.h"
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
    cells.developables.resize(num_regions);
    for (auto& list : cells.developables) list.resize(capacity);
    return cells;
}

namespace {

// What a candidate's probability is computed from, read from the layers.
struct CellInputs {
    float devpressure = 0;
    float predictors = 0;
    int coefficient_region = 0;
    float weight = 0;
    int32_t zone = 0;
};

double develop_probability(const CellInputs& in, const LayerUseFlags& use, const PotentialModel& model,
                           int region, const ZoningEffects& zoning) {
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

// A paged scan task's copies of one row of tiles of each layer it reads.
struct ScanBands {
    SegmentBand developed, subregions, potential_subregions, devpressure, predictors, weight, zoning,
        probability;
};

// Band copies for the tasks of the scans, reused from task to task and from
// scan to scan, so that each running task holds one set.
class ScanBandPool {
public:
    std::unique_ptr<ScanBands> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return std::make_unique<ScanBands>();
        std::unique_ptr<ScanBands> bands = std::move(free_.back());
        free_.pop_back();
        return bands;
    }
    void give(std::unique_ptr<ScanBands> bands) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(bands));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ScanBands>> free_;
};

namespace {

ScanBandPool& band_pool(LayerStore& layers) {
    if (!layers.band_pool) layers.band_pool = std::make_shared<ScanBandPool>();
    return *layers.band_pool;
}

// One scan task's cursors over the layers a probability reads: in place
// when every tile is resident, otherwise over the task's bands (or, for a
// lone caller, through the layers' caches).
struct ScanReaders {
    SegmentReader developed, subregions, potential_subregions, devpressure, predictors, weight, zoning,
        probability;
    const LayerUseFlags& use;

    ScanReaders(LayerStore& layers, bool resident)
        : developed(layers.developed, resident),
          subregions(layers.subregions, resident),
          potential_subregions(layers.potential_subregions, resident),
          devpressure(layers.devpressure, resident),
          predictors(layers.predictors, resident),
          weight(layers.weight, resident),
          zoning(layers.zoning, resident),
          probability(layers.probability, resident),
          use(layers) {}

    ScanReaders(LayerStore& layers, ScanBands& b)
        : developed(layers.developed, b.developed),
          subregions(layers.subregions, b.subregions),
          potential_subregions(layers.potential_subregions, b.potential_subregions),
          devpressure(layers.devpressure, b.devpressure),
          predictors(layers.predictors, b.predictors),
          weight(layers.weight, b.weight),
          zoning(layers.zoning, b.zoning),
          probability(layers.probability, b.probability),
          use(layers) {}

    CellInputs inputs(int region, int row, int col) {
        CellInputs in;
        in.devpressure = devpressure.get<float>(row, col);
        in.predictors = predictors.get<float>(row, col);
        in.coefficient_region =
            use.use_potential_subregions ? potential_subregions.get<int32_t>(row, col) : region;
        if (use.use_weight) in.weight = weight.get<float>(row, col);
        if (use.use_zoning) in.zone = zoning.get<int32_t>(row, col);
        return in;
    }

    // Computes the candidate's probability and stores it in the layer.
    float update(const PotentialModel& model, const ZoningEffects& zoning_effects, int region, int row,
                 int col) {
        const float p = static_cast<float>(
            develop_probability(inputs(region, row, col), use, model, region, zoning_effects));
        probability.put<float>(row, col, p);
        return p;
    }
};

// The layers a probability scan reads or writes.
std::vector<Segment*> scanned_layers(LayerStore& layers) {
    std::vector<Segment*> list = {&layers.developed, &layers.subregions, &layers.devpressure,
                                  &layers.predictors, &layers.probability};
    if (layers.use_potential_subregions) list.push_back(&layers.potential_subregions);
    if (layers.use_weight) list.push_back(&layers.weight);
    if (layers.use_zoning) list.push_back(&layers.zoning);
    return list;
}

// How a scan's tasks share the layers. Each task takes a band of whole rows
// of tiles, whose cells share tiles with no other band. When every tile
// stays in memory the tasks read the layers in place. Otherwise a layer's
// cache has one cursor, so each task copies its row of tiles of every layer
// (a SegmentBand) and puts back what it wrote; that needs one tile geometry
// for all layers, without which the scan runs on one thread through the
// caches.
struct ScanPlan {
    bool resident = false;
    bool banded = false;
    int threads = 1;
    int per_band = 64;  // rows of a band
    int bands = 0;
};

ScanPlan plan_scan(LayerStore& layers) {
    ScanPlan plan;
    const std::vector<Segment*> scanned = scanned_layers(layers);
    plan.resident = true;
    for (Segment* layer : scanned) plan.resident = segment_make_resident(*layer) && plan.resident;
    const unsigned tile_rows = layers.developed.tile_rows;
    const unsigned tile_cols = layers.developed.tile_cols;
    if (!plan.resident) {
        plan.banded = tile_rows > 0;
        for (Segment* layer : scanned)
            plan.banded = plan.banded && layer->tile_rows == tile_rows && layer->tile_cols == tile_cols &&
                          layer->rows == layers.developed.rows && layer->cols == layers.developed.cols;
        if (plan.banded) {
            for (Segment* layer : scanned) segment_begin_bands(*layer);
            // Made here: the tasks only take from it.
            band_pool(layers);
        }
    }
    plan.threads = plan.resident || plan.banded ? host_threads() : 1;
    // Four rows of tiles keep a resident task's overhead small; a paged task
    // holds one, the unit of a band.
    const int rows = static_cast<int>(tile_rows > 0 ? tile_rows : 64);
    plan.per_band = plan.banded ? rows : rows * 4;
    plan.bands = (raster_window_rows() + plan.per_band - 1) / plan.per_band;
    return plan;
}

// Which layers a task takes: developed alone, developed and subregions
// (where the candidates are), every layer but developed (what a candidate's
// probability needs), all of them, or the development pressure alone.
enum class BandLayers { developed, candidates, inputs, all, pressure };

std::vector<std::pair<Segment*, SegmentBand*>> band_layers(LayerStore& layers, ScanBands& b,
                                                           BandLayers which) {
    std::vector<std::pair<Segment*, SegmentBand*>> list;
    if (which == BandLayers::pressure) return {{&layers.devpressure, &b.devpressure}};
    if (which != BandLayers::inputs) list.push_back({&layers.developed, &b.developed});
    if (which == BandLayers::developed) return list;
    list.push_back({&layers.subregions, &b.subregions});
    if (which == BandLayers::candidates) return list;
    list.push_back({&layers.devpressure, &b.devpressure});
    list.push_back({&layers.predictors, &b.predictors});
    list.push_back({&layers.probability, &b.probability});
    if (layers.use_potential_subregions)
        list.push_back({&layers.potential_subregions, &b.potential_subregions});
    if (layers.use_weight) list.push_back({&layers.weight, &b.weight});
    if (layers.use_zoning) list.push_back({&layers.zoning, &b.zoning});
    return list;
}

// One task's view of the layers for band `band` of the plan. Paged, the
// task takes the tiles it needs with take() and gives written tiles back
// with put_back().
class ScanTask {
public:
    ScanTask(LayerStore& layers, const ScanPlan& plan, int band) : layers_(layers), band_(band) {
        if (!plan.banded) {
            readers_.emplace(layers, plan.resident);
            return;
        }
        pool_ = layers.band_pool.get();
        bands_ = pool_->take();
        readers_.emplace(layers, *bands_);
    }
    ScanTask(const ScanTask&) = delete;
    ScanTask& operator=(const ScanTask&) = delete;
    ~ScanTask() {
        if (!bands_) return;
        for (auto [layer, band] : band_layers(layers_, *bands_, BandLayers::all)) segment_release_band(*band);
        pool_->give(std::move(bands_));
    }
    // Takes the band's tiles (those `wanted`, all when null) of `which` layers.
    void take(BandLayers which, const unsigned char* wanted = nullptr) {
        if (!bands_) return;
        for (auto [layer, band] : band_layers(layers_, *bands_, which))
            segment_read_band(*layer, *band, static_cast<unsigned>(band_), wanted);
    }
    ScanReaders& read() { return *readers_; }
    // Gives back every tile written.
    void put_back() {
        if (!bands_) return;
        for (auto [layer, band] : band_layers(layers_, *bands_, BandLayers::all))
            segment_write_band(*layer, *band);
    }

private:
    LayerStore& layers_;
    ScanBandPool* pool_ = nullptr;
    int band_;
    std::unique_ptr<ScanBands> bands_;
    std::optional<ScanReaders> readers_;
};

uint64_t grown_capacity(uint64_t capacity, uint64_t needed) {
    while (capacity < needed) {
        uint64_t grown = static_cast<uint64_t>(static_cast<double>(capacity) * 1.25);
        // From a capacity below 4 the factor alone would not make room.
        if (grown <= capacity) grown = capacity + 1;
        capacity = grown;
    }
    return capacity;
}

// Running sums in list order in single precision; the last is the total.
void accumulate_probabilities(DevelopableCells& cells, int region) {
    const uint64_t n = cells.num_developables[region];
    cells.totals[size_t(region)] = 0;
    if (n == 0) return;
    DevelopableCell* list = cells.developables[region].data();
    float sum = list[0].probability;
    list[0].cumulative_probability = sum;
    for (uint64_t k = 1; k < n; k++) {
        sum = list[k].probability + sum;
        list[k].cumulative_probability = sum;
    }
    cells.totals[size_t(region)] = sum;
}

// Every probability input layer records its writes from now on, into a map
// that starts empty.
void track_probability_inputs(LayerStore& layers) {
    SegmentChanges& changes = layers.probability_inputs_changed;
    const auto cells = uint64_t(raster_window_rows()) * uint64_t(raster_window_cols());
    changes.cols = static_cast<unsigned>(raster_window_cols());
    changes.bits.assign((cells + 63) / 64, 0);
    for (Segment* layer : scanned_layers(layers))
        if (layer != &layers.probability) layer->changes = &changes;
}

bool tracking_probability_inputs(LayerStore& layers) {
    const SegmentChanges& changes = layers.probability_inputs_changed;
    return layers.developed.changes == &changes && layers.devpressure.changes == &changes &&
           changes.cols == static_cast<unsigned>(raster_window_cols()) &&
           changes.bits.size() * 64 >= uint64_t(raster_window_rows()) * uint64_t(raster_window_cols());
}

// Counts each band's candidates per region.
std::vector<uint64_t> count_candidates(LayerStore& layers, int regions, const ScanPlan& plan) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int per_band = plan.per_band;
    std::vector<uint64_t> counts(size_t(plan.bands) * size_t(regions), 0);
    host_run_tasks(plan.bands, plan.threads, [&](int band) {
        ScanTask task(layers, plan, band);
        task.take(BandLayers::candidates);
        ScanReaders& read = task.read();
        uint64_t* count = &counts[size_t(band) * size_t(regions)];
        const int last = std::min(rows, (band + 1) * per_band);
        for (int row = band * per_band; row < last; row++)
            for (int col = 0; col < cols; col++)
                if (read.developed.get<int32_t>(row, col) == DEVELOPED_CANDIDATE)
                    count[read.subregions.get<int32_t>(row, col)]++;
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
    const ScanPlan plan = plan_scan(layers);
    const int per_band = plan.per_band;
    const int bands = plan.bands;
    cells.totals.resize(size_t(regions), 0);

    // Each band's entries start where the earlier bands' end, so the lists
    // come out in row-major order whatever the threads.
    std::vector<uint64_t> starts = count_candidates(layers, regions, plan);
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
        if (capacity != list.size()) list.resize(capacity);
    }

    host_run_tasks(bands, plan.threads, [&](int band) {
        ScanTask task(layers, plan, band);
        task.take(BandLayers::all);
        ScanReaders& read = task.read();
        uint64_t* next = &starts[size_t(band) * size_t(regions)];
        const int last = std::min(rows, (band + 1) * per_band);
        for (int row = band * per_band; row < last; row++) {
            for (int col = 0; col < cols; col++) {
                // -1 marks a candidate; the null pattern differs from it too.
                if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE) continue;
                const int region = read.subregions.get<int32_t>(row, col);
                DevelopableCell& cell = cells.developables[region][next[region]++];
                cell.id = get_idx_from_xy(row, col, cols);
                cell.tried = false;
                cell.probability = read.update(model, zoning, region, row, col);
            }
        }
        task.put_back();
    });

    host_run_tasks(regions, plan.threads, [&](int r) { accumulate_probabilities(cells, r); });
    track_probability_inputs(layers);
    cells.current = true;
}

namespace {

// True when `cell` is marked in a change map's bits.
inline bool cell_marked(const uint64_t* bits, uint64_t cell) { return (bits[cell >> 6] >> (cell & 63)) & 1; }

// Calls f(row, col) for each cell of rows [first, last) marked in `changes`.
template <class F>
void for_each_changed_cell(const SegmentChanges& changes, int first, int last, F f) {
    const uint64_t cols = changes.cols;
    const uint64_t begin = uint64_t(first) * cols;
    const uint64_t end = uint64_t(last) * cols;
    for (uint64_t word = begin >> 6; word < (end + 63) >> 6; word++) {
        uint64_t bits = changes.bits[word];
        while (bits) {
            const uint64_t cell = (word << 6) + uint64_t(__builtin_ctzll(bits));
            bits &= bits - 1;
            if (cell < begin) continue;
            if (cell >= end) break;
            f(static_cast<int>(cell / cols), static_cast<int>(cell % cols));
        }
    }
}

// Candidates among the cells whose inputs changed, the layers read in place
// or through their caches.
uint64_t count_changed_candidates(LayerStore& layers, const ScanPlan& plan) {
    const int rows = raster_window_rows();
    const int per_band = plan.per_band;
    std::vector<uint64_t> counts(size_t(plan.bands), 0);
    host_run_tasks(plan.bands, plan.threads, [&](int band) {
        SegmentReader developed(layers.developed, plan.resident);
        for_each_changed_cell(layers.probability_inputs_changed, band * per_band,
                              std::min(rows, (band + 1) * per_band), [&](int row, int col) {
                                  if (developed.get<int32_t>(row, col) == DEVELOPED_CANDIDATE)
                                      counts[size_t(band)]++;
                              });
    });
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return total;
}

// Walks one region's list in order: an entry whose cell did not change is
// kept as it is; a changed one goes to `recompute`, which drops it (false)
// unless it is still a candidate of the region and otherwise gives its new
// probability. The running sums are taken in the same pass, so each entry
// is read and written once. Returns the changed entries kept.
template <class Recompute>
uint64_t update_region(DevelopableCells& cells, int region, const uint64_t* changed, Recompute recompute) {
    DevelopableCell* list = cells.developables[region].data();
    const uint64_t n = cells.num_developables[region];
    uint64_t kept = 0;
    uint64_t changed_kept = 0;
    float sum = 0;
    for (uint64_t k = 0; k < n; k++) {
        DevelopableCell cell = list[k];
        const auto id = static_cast<uint64_t>(cell.id);
        if (cell_marked(changed, id)) [[unlikely]] {
            if (!recompute(cell)) continue;
            changed_kept++;
        }
        // The first sum is the probability itself, not 0 plus it (which
        // would turn -0 into +0).
        sum = kept == 0 ? cell.probability : cell.probability + sum;
        cell.cumulative_probability = sum;
        cell.tried = false;
        list[kept++] = cell;
    }
    cells.num_developables[region] = kept;
    cells.totals[size_t(region)] = kept == 0 ? 0.0f : sum;
    return changed_kept;
}

// Positions of the changed cells in row-major order, each found with one
// popcount: counts before each block of eight words, and within the block
// before each word.
class ChangeRanks {
public:
    explicit ChangeRanks(const std::vector<uint64_t>& bits)
        : bits_(bits), before_block_(bits.size() / 8 + 1, 0), before_word_(bits.size(), 0) {
        uint64_t total = 0;
        uint16_t in_block = 0;
        for (size_t w = 0; w < bits.size(); w++) {
            if (w % 8 == 0) {
                before_block_[w / 8] = total;
                in_block = 0;
            }
            before_word_[w] = in_block;
            const auto count = static_cast<uint16_t>(__builtin_popcountll(bits[w]));
            in_block = static_cast<uint16_t>(in_block + count);
            total += count;
        }
        total_ = total;
    }
    uint64_t total() const { return total_; }
    // Changed cells before `cell`.
    uint64_t rank(uint64_t cell) const {
        const size_t word = size_t(cell >> 6);
        if (word >= bits_.size()) return total_;
        return before_block_[word / 8] + before_word_[word] +
               uint64_t(__builtin_popcountll(bits_[word] & ((uint64_t{1} << (cell & 63)) - 1)));
    }

private:
    const std::vector<uint64_t>& bits_;
    std::vector<uint64_t> before_block_;
    std::vector<uint16_t> before_word_;
    uint64_t total_ = 0;
};

// Paged update, first half: every changed cell a band at a time on all
// threads, each band's tiles taken once. A changed candidate gets its new
// probability, in the layer and in `out` at the cell's rank. Returns the
// changed candidates.
uint64_t compute_changed_cells(LayerStore& layers, const PotentialModel& model, const ZoningEffects& zoning,
                               const ScanPlan& plan, int regions, const ChangeRanks& ranks,
                               ChangedCells& out) {
    const int rows = raster_window_rows();
    const SegmentChanges& changes = layers.probability_inputs_changed;
    const unsigned tile_cols = layers.developed.tile_cols;
    const unsigned across = layers.developed.tiles_across;
    std::vector<uint64_t> counts(size_t(plan.bands), 0);
    host_run_tasks(plan.bands, plan.threads, [&](int band) {
        const int first = band * plan.per_band;
        const int last = std::min(rows, first + plan.per_band);
        // Only tiles with a changed cell are taken, and of the layers a
        // probability needs only those with a changed candidate.
        std::vector<unsigned char> wanted(across, 0);
        bool any = false;
        for_each_changed_cell(changes, first, last, [&](int, int col) {
            wanted[unsigned(col) / tile_cols] = 1;
            any = true;
        });
        if (!any) return;
        ScanTask task(layers, plan, band);
        task.take(BandLayers::developed, wanted.data());
        ScanReaders& read = task.read();
        std::fill(wanted.begin(), wanted.end(), 0);
        any = false;
        for_each_changed_cell(changes, first, last, [&](int row, int col) {
            if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE) return;
            wanted[unsigned(col) / tile_cols] = 1;
            any = true;
        });
        if (any) task.take(BandLayers::inputs, wanted.data());
        uint64_t rank = ranks.rank(uint64_t(first) * changes.cols);
        for_each_changed_cell(changes, first, last, [&](int row, int col) {
            ChangedCell& cell = out[rank++];
            cell.region = -1;
            if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE) return;
            counts[size_t(band)]++;
            const int region = read.subregions.get<int32_t>(row, col);
            // A candidate in no region's list sends the update to a full scan.
            if (region < 0 || region >= regions) return;
            cell.region = region;
            cell.probability = read.update(model, zoning, region, row, col);
        });
        task.put_back();
    });
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return total;
}

}  // namespace

void update_probabilities(DevelopableCells& cells, LayerStore& layers, const PotentialModel& model,
                          const ZoningEffects& zoning) {
    if (!cells.current || !tracking_probability_inputs(layers))
        return recompute_probabilities(cells, layers, model, zoning);
    const ScanPlan plan = plan_scan(layers);
    const int regions = static_cast<int>(cells.developables.size());
    const int cols = raster_window_cols();
    std::vector<uint64_t>& bits = layers.probability_inputs_changed.bits;
    std::vector<uint64_t> kept(size_t(regions), 0);
    uint64_t candidates = 0;
    if (plan.banded) {
        // Paged layers are copied a band at a time, so the changed cells are
        // computed in row order first and the lists then walked without them.
        const ChangeRanks ranks(bits);
        ChangedCells& changed = cells.changed;
        changed.resize(ranks.total());
        candidates = compute_changed_cells(layers, model, zoning, plan, regions, ranks, changed);
        host_run_tasks(regions, plan.threads, [&](int r) {
            kept[size_t(r)] = update_region(cells, r, bits.data(), [&](DevelopableCell& cell) {
                const ChangedCell& c = changed[ranks.rank(static_cast<uint64_t>(cell.id))];
                if (c.region != r) return false;
                cell.probability = c.probability;
                return true;
            });
        });
    } else {
        candidates = count_changed_candidates(layers, plan);
        host_run_tasks(regions, plan.threads, [&](int r) {
            ScanReaders read(layers, plan.resident);
            kept[size_t(r)] = update_region(cells, r, bits.data(), [&](DevelopableCell& cell) {
                int row, col;
                get_xy_from_idx(static_cast<uint64_t>(cell.id), cols, &row, &col);
                if (read.developed.get<int32_t>(row, col) != DEVELOPED_CANDIDATE ||
                    read.subregions.get<int32_t>(row, col) != r)
                    return false;
                cell.probability = read.update(model, zoning, r, row, col);
                return true;
            });
        });
    }
    uint64_t found = 0;
    for (uint64_t k : kept) found += k;
    // A changed candidate in no list is new (or changed region): only a full
    // scan puts it in its place.
    if (found != candidates) return recompute_probabilities(cells, layers, model, zoning);
    std::fill(bits.begin(), bits.end(), 0);
}

// ---- Seeds ---------------------------------------------------------------------

int find_probable_seed(const DevelopableCells& cells, int region) {
    const double u = host_drand48();
    const int64_t n = static_cast<int64_t>(cells.num_developables[region]);
    const auto at = [&](int64_t k) {
        return static_cast<double>(get_cumulative_probability(cells, region, static_cast<uint64_t>(k)));
    };
    if (u <= at(0)) return 0;
    if (u >= at(n - 1)) return static_cast<int>(n - 1);
    // First position whose cumulative value reaches u; mid never reaches 0
    // here because u is above the first value.
    int64_t lo = 0;
    int64_t hi = n - 1;
    int64_t mid = (lo + hi) / 2;
    while (lo <= hi) {
        if (u > at(mid))
            lo = mid + 1;
        else if (u > at(mid - 1))
            return static_cast<int>(mid);
        else
            hi = mid - 1;
        mid = (lo + hi) / 2;
    }
    return 0;
}

int64_t get_seed(const DevelopableCells& cells, int region, SeedSearch method, int* row, int* col) {
    int64_t position;
    if (method == SeedSearch::random)
        position = static_cast<int64_t>(host_drand48() * static_cast<double>(cells.num_developables[region]));
    else
        position = find_probable_seed(cells, region);
    get_xy_from_idx(static_cast<uint64_t>(cells.developables[region][position].id), raster_window_cols(), row,
                    col);
    return position;
}

// ---- Development pressure -------------------------------------------------------

// Nothing reads the pressure while a region converts, so it is added once
// the region is done, a band of rows at a time on every core: a band takes
// its tiles once instead of once per patch near it, and adds its cells'
// kernels in development order, so every cell's sum is the same.
void raise_development_pressure(LayerStore& layers, const DevPressureSettings& settings,
                                const std::vector<int32_t>& cells, size_t chunk_entries) {
    if (cells.empty()) return;
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const ScanPlan plan = plan_scan(layers);
    const int per_band = plan.per_band;
    const int reach = settings.reach_rows;
    const int reach_cols = settings.reach_cols;
    const unsigned tile_cols = layers.devpressure.tile_cols;
    const auto row_of = [&](size_t k) {
        return static_cast<int>(uint64_t(uint32_t(cells[k])) / uint64_t(cols));
    };
    const auto col_of = [&](size_t k) {
        return static_cast<int>(uint64_t(uint32_t(cells[k])) % uint64_t(cols));
    };
    const auto first_band = [&](int row) { return std::max(row - reach, 0) / per_band; };
    const auto last_band = [&](int row) { return std::min(row + reach, rows - 1) / per_band; };
    // Tasks run at once hold bands two apart, whose marks in the change map
    // share no word as long as a band has 64 cells or more.
    const int threads = uint64_t(per_band) * uint64_t(cols) >= 64 ? plan.threads : 1;
    std::vector<size_t> start(size_t(plan.bands) + 1);
    std::vector<size_t> fill;
    std::vector<uint32_t> order;  // per band, its cells' offsets in the chunk
    size_t next = 0;
    while (next < cells.size()) {
        size_t end = next;
        size_t entries = 0;
        while (end < cells.size() && (end == next || entries < chunk_entries)) {
            const int row = row_of(end++);
            entries += size_t(last_band(row) - first_band(row) + 1);
        }
        // A counting sort by band keeps each band's cells in development order.
        std::fill(start.begin(), start.end(), 0);
        for (size_t k = next; k < end; k++) {
            const int row = row_of(k);
            for (int b = first_band(row), last = last_band(row); b <= last; b++) start[size_t(b) + 1]++;
        }
        for (size_t b = 0; b + 1 < start.size(); b++) start[b + 1] += start[b];
        fill.assign(start.begin(), start.end() - 1);
        order.resize(entries);
        for (size_t k = next; k < end; k++) {
            const int row = row_of(k);
            for (int b = first_band(row), last = last_band(row); b <= last; b++)
                order[fill[size_t(b)]++] = static_cast<uint32_t>(k - next);
        }

        for (int parity = 0; parity < 2; parity++) {
            std::vector<int> todo;
            for (int b = parity; b < plan.bands; b += 2)
                if (start[size_t(b)] < start[size_t(b) + 1]) todo.push_back(b);
            host_run_tasks(static_cast<int>(todo.size()), threads, [&](int t) {
                const int band = todo[size_t(t)];
                const size_t from = start[size_t(band)];
                const size_t to = start[size_t(band) + 1];
                ScanTask task(layers, plan, band);
                if (plan.banded) {
                    std::vector<unsigned char> wanted(layers.devpressure.tiles_across, 0);
                    for (size_t e = from; e < to; e++) {
                        const int col = col_of(next + order[e]);
                        const unsigned last = unsigned(std::min(col + reach_cols, cols - 1)) / tile_cols;
                        for (unsigned tc = unsigned(std::max(col - reach_cols, 0)) / tile_cols; tc <= last;
                             tc++)
                            wanted[tc] = 1;
                    }
                    task.take(BandLayers::pressure, wanted.data());
                }
                SegmentReader& pressure = task.read().devpressure;
                const int first_row = band * per_band;
                const int last_row = std::min(rows, first_row + per_band);
                for (size_t e = from; e < to; e++) {
                    const size_t k = next + order[e];
                    add_development_pressure_in_rows(pressure, row_of(k), col_of(k), first_row, last_row,
                                                     settings);
                }
                task.put_back();
            });
        }
        next = end;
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
    PatchGrowth patch;  // reused by every patch of the call
    // Every cell developed, in order; their pressure is added at the end.
    std::vector<int32_t> developed;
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
        get_xy_from_idx(static_cast<uint64_t>(list[k].id), cols, &row, &col);
        if (segment_get_value<int32_t>(layers.developed, row, col) != DEVELOPED_CANDIDATE) return false;
    }
    return true;
}

// One seed attempt. Returns false when the attempt loop must stop because no
// further attempt could change anything.
bool attempt_grow_patch(StepState& state, Run& run, int step, int region) {
    DevelopableCells& cells = run.developables;
    LayerStore& layers = run.layers;
    if (!state.force_mode &&
        static_cast<int64_t>(state.failed_attempts) > 20 * static_cast<int64_t>(state.demand)) {
        state.force_mode = true;
        // In force mode a rejected seed is no failure, so a list of only
        // unacceptable undeveloped seeds would keep the loop going for ever.
        if (!state.convert_all && only_unacceptable_seeds(cells, region, layers)) return false;
    }

    int row, col;
    const int64_t position = get_seed(cells, region, run.settings.seed_search, &row, &col);
    DevelopableCell& seed = cells.developables[region][position];
    if (!state.force_mode && seed.tried) {
        state.failed_attempts++;
        return true;
    }
    seed.tried = true;
    // A listed cell none of whose inputs changed since the list was updated
    // is still a candidate, and its listed probability is the one in the
    // layer. Most seeds are turned down, so with paged layers not loading
    // their tiles saves most of the conversion's disk traffic.
    const bool listed_as_is =
        state.lists_current &&
        !cell_marked(layers.probability_inputs_changed.bits.data(), static_cast<uint64_t>(seed.id));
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

    int patch_size = get_patch_size(run.patches, region);
    if (!run.allow_overshoot && int64_t{state.cells_converted} + patch_size > state.demand)
        patch_size = state.demand - state.cells_converted;

    state.cells_converted += grow_patch(row, col, patch_size, step, region, run.settings.patch, layers,
                                        run.extra_cells, state.patch);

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
int demand_after_carry_over(const Run& run, int step, int region, int& extra) {
    const DemandTable& demand = run.demand;
    if (region < 0 || static_cast<size_t>(region) >= demand.cells.size() || step < 0 ||
        static_cast<size_t>(step) >= demand.cells[region].size())
        host_fatal_error("Demand file <%s> has no demand for step %d of region index %d",
                         demand.filename.c_str(), step + 1, region);
    int demand_cells = round_demand(demand.cells[region][step]);
    extra = run.extra_cells[region];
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

void compute_step(Run& run, int step, int region) {
    const int region_id = run.index.region_ids[region];
    int extra = 0;
    StepState state;
    int demand_cells = demand_after_carry_over(run, step, region, extra);

    const uint64_t available = run.developables.num_developables[region];
    if (available < static_cast<uint64_t>(demand_cells)) {
        host_warning(
            "Not enough undeveloped cells in region %d (requested: %d, available: %ld). "
            "Converting all available.",
            region_id, demand_cells, static_cast<long>(available));
        demand_cells = static_cast<int>(available);
        state.convert_all = true;
    }
    state.demand = demand_cells;
    state.lists_current = run.developables.current && tracking_probability_inputs(run.layers);

    if (state.demand > 0) {
        // No patch holds more cells than the grid, whatever its drawn size.
        const size_t max_size = static_cast<size_t>(std::max(run.patches.max_patch_size, 1));
        const size_t grid_cells =
            static_cast<size_t>(raster_window_rows()) * static_cast<size_t>(raster_window_cols());
        state.patch.cells.resize(std::min(max_size, grid_cells));
        while (state.cells_converted < state.demand) {
            if (state.failed_attempts > 1000 || !attempt_grow_patch(state, run, step, region)) {
                host_warning(
                    "Too many failed attempts to find a seed for region %d, won't be "
                    "able to develop %d cells.",
                    region_id, state.demand - state.cells_converted);
                break;
            }
        }
        raise_development_pressure(run.layers, run.settings.devpressure, state.developed);
        if (!run.settings.outputs.summary.empty())
            count_converted_cells(run.summary, run.layers, state.developed);
    }

    run.extra_cells[region] = extra + state.cells_converted - state.demand;
    host_debug(2, "There are %d extra cells for next timestep", run.extra_cells[region]);
}

// ---- Climate step --------------------------------------------------------------

namespace {

// The flood of one HUC: its event probability, its box and, for probability
// maps, the water level over the box.
struct HucFlood {
    float r = 0;
    const HucBox* box = nullptr;
    float level = 0;
    std::vector<float> depth_buffer;  // depth form: one depth per event probability
};

// The households of one damaged developed cell respond to the flood.
void respond_to_flood(Run& run, int step, float r, float damage, int row, int col) {
    LayerStore& layers = run.layers;
    const float capacity = segment_get_value<float>(layers.adaptive_capacity, row, col);
    switch (flood_response(damage, capacity, run.floods.response)) {
    case FloodAction::retreat: {
        segment_put_value<int32_t>(layers.developed, row, col, get_developed_val_from_step(step, true));
        const int32_t region = segment_get_value<int32_t>(layers.subregions, row, col);
        if (region < 0 || size_t(region) >= run.index.region_ids.size())
            host_fatal_error("Abandoned cell (row %d, column %d) has no subregion", row, col);
        redistribute(run.redistribution, run.demand, run.index.region_ids[size_t(region)], 1,
                     run.index.region_map, step);
        break;
    }
    case FloodAction::adapt:
        adapt(layers.adaptation, r, row, col);
        break;
    case FloodAction::stay:
        stay(layers.adaptation, row, col);
        break;
    }
}

float flood_depth_at(Run& run, HucFlood& flood, int row, int col) {
    if (run.floods.inputs.depth_maps)
        return get_depth(run.layers.flood_depth, flood.r, row, col, flood.depth_buffer, run.floods.inputs);
    return get_depth_flood_level(run.layers.HAND, flood.level, row, col);
}

}  // namespace

void climate_step(Run& run, int step, int huc) {
    FloodState& floods = run.floods;
    HucFlood flood;
    if (!generate_flood(run.index.huc_flood_map, huc, flood.r)) return;
    flood.box = find_huc_box(floods.boxes, huc);
    if (!flood.box) return;  // no simulated cell in the HUC
    const HucBox& box = *flood.box;
    const size_t box_cells =
        size_t(box.south_row - box.north_row + 1) * size_t(box.east_col - box.west_col + 1);
    if (floods.hand_values.size() < box_cells) floods.hand_values.resize(box_cells);
    if (floods.inputs.depth_maps) {
        flood.depth_buffer.resize(size_t(floods.inputs.num_probabilities));
    } else {
        flood.level = get_max_HAND(run.layers, box, flood.r, floods.hand_values, floods.hand_percentile);
        if (flood.level == 0) return;  // the flood reaches no cell
    }
    log_flood(floods.log, step, huc, flood.r);

    LayerStore& layers = run.layers;
    for (int row = box.north_row; row <= box.south_row; row++) {
        for (int col = box.west_col; col <= box.east_col; col++) {
            const int32_t developed = segment_get_value<int32_t>(layers.developed, row, col);
            if (developed == RASTER_INT_NULL || segment_get_value<int32_t>(layers.HUC, row, col) != huc)
                continue;
            // Undeveloped and abandoned cells have nothing to lose; the
            // damage lookup draws nothing, so skipping it first changes nothing.
            if (developed < 0) continue;
            const float damage =
                get_damage(layers, floods.ddf, flood.r, flood_depth_at(run, flood, row, col), row, col);
            if (damage > 0) respond_to_flood(run, step, flood.r, damage, row, col);
        }
    }
}
