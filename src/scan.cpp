/*
 * Splits passes over the layers into bands of rows and gives each band's task its own cursors.
 * plan_scan() comes first and settles whether tasks read in place, through private tile copies, or
 * on one thread through the caches. With copies, a ScanTask borrows a set from the shared pool,
 * take() fills it, read() gives access, put_back() returns written tiles, and the destructor hands
 * the set on. Separately, input layers record their writes in one change map, which ChangeRanks
 * indexes for quick counting.
 */
#include "src/scan.h"

#include <ctime>

#include "host/messages.h"
#include "host/raster.h"
#include "host/threads.h"

// A new set is made only when none is free, so the pool grows to the largest number of tasks that
// held one at the same time.
std::unique_ptr<ScanBands> ScanBandPool::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<ScanBands>();
    std::unique_ptr<ScanBands> bands = std::move(free_.back());
    free_.pop_back();
    return bands;
}

void ScanBandPool::give(std::unique_ptr<ScanBands> bands) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(bands));
}

ScanReaders::ScanReaders(LayerStore& layers, bool resident)
    : developed(layers.developed, resident),
      subregions(layers.subregions, resident),
      potential_subregions(layers.potential_subregions, resident),
      devpressure(layers.devpressure, resident),
      predictors(layers.predictors, resident),
      weight(layers.weight, resident),
      zoning(layers.zoning, resident),
      probability(layers.probability, resident),
      use(layers) {}

// The cursors are bound to the copies in b, which ScanTask::take() fills afterwards.
ScanReaders::ScanReaders(LayerStore& layers, ScanBands& b)
    : developed(layers.developed, b.developed),
      subregions(layers.subregions, b.subregions),
      potential_subregions(layers.potential_subregions, b.potential_subregions),
      devpressure(layers.devpressure, b.devpressure),
      predictors(layers.predictors, b.predictors),
      weight(layers.weight, b.weight),
      zoning(layers.zoning, b.zoning),
      probability(layers.probability, b.probability),
      use(layers) {}

namespace {

// The layers a probability scan reads or writes.
std::vector<Segment*> scanned_layers(LayerStore& layers) {
    // Optional layers join only when their flag is set, matching the layers that
    // ScanReaders::inputs() reads.
    std::vector<Segment*> list = {&layers.developed, &layers.subregions, &layers.devpressure,
                                  &layers.predictors, &layers.probability};
    if (layers.use_potential_subregions) list.push_back(&layers.potential_subregions);
    if (layers.use_weight) list.push_back(&layers.weight);
    if (layers.use_zoning) list.push_back(&layers.zoning);
    return list;
}

// The choices share one list, built in order with early returns, so moving a push changes what the
// narrower choices contain.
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

}  // namespace

ScanPlan plan_scan(LayerStore& layers) {
    ScanPlan plan;
    const std::vector<Segment*> scanned = scanned_layers(layers);
    plan.resident = true;
    // The call stands before the && so that every layer is asked to become resident, even after
    // one has refused.
    for (Segment* layer : scanned) plan.resident = segment_make_resident(*layer) && plan.resident;
    const unsigned tile_rows = layers.developed.tile_rows;
    const unsigned tile_cols = layers.developed.tile_cols;
    if (!plan.resident) {
        plan.banded = tile_rows > 0;
        // Band n must cover the same rows and tiles in every layer, so a single layer of different
        // geometry rules out banding.
        for (Segment* layer : scanned)
            plan.banded = plan.banded && layer->tile_rows == tile_rows && layer->tile_cols == tile_cols &&
                          layer->rows == layers.developed.rows && layer->cols == layers.developed.cols;
        if (plan.banded)
            for (Segment* layer : scanned) segment_begin_bands(*layer);
    }
    plan.threads = plan.resident || plan.banded ? host_threads() : 1;
    // Four rows of tiles keep a resident task's overhead small; a paged task
    // holds one, the unit of a band.
    const int rows = static_cast<int>(tile_rows > 0 ? tile_rows : 64);
    plan.per_band = plan.banded ? rows : rows * 4;
    // Rounds up so that a short last band is still scanned: 1000 rows with 64-row tiles give 4
    // bands of 256 rows when resident, or 16 of 64 when banded.
    plan.bands = (raster_window_rows() + plan.per_band - 1) / plan.per_band;
    return plan;
}

ScanTask::ScanTask(LayerStore& layers, ScanCache& cache, const ScanPlan& plan, int band)
    : layers_(layers), band_(band) {
    if (!plan.banded) {
        readers_.emplace(layers, plan.resident);
        return;
    }
    pool_ = &cache.pool;
    bands_ = pool_->take();
    readers_.emplace(layers, *bands_);
}

// Releases the bands before giving the set back, because another task may take it at once. Nothing
// is written here, so put_back() must come earlier.
ScanTask::~ScanTask() {
    if (!bands_) return;
    for (auto [layer, band] : band_layers(layers_, *bands_, BandLayers::all)) segment_release_band(*band);
    pool_->give(std::move(bands_));
}

// Does nothing without bands, where the cursors read the layers directly, so callers can use the
// same sequence in every mode.
void ScanTask::take(BandLayers which, const unsigned char* wanted) {
    if (!bands_) return;
    for (auto [layer, band] : band_layers(layers_, *bands_, which))
        segment_read_band(*layer, *band, static_cast<unsigned>(band_), wanted);
}

void ScanTask::put_back() {
    if (!bands_) return;
    for (auto [layer, band] : band_layers(layers_, *bands_, BandLayers::all))
        segment_write_band(*layer, *band);
}

// The layers keep a pointer to cache.changes, so the cache must stay in place while they record.
// Probability is left out because it is the result, not an input.
void track_probability_inputs(LayerStore& layers, ScanCache& cache) {
    SegmentChanges& changes = cache.changes;
    const auto cells = uint64_t(raster_window_rows()) * uint64_t(raster_window_cols());
    changes.cols = static_cast<unsigned>(raster_window_cols());
    // One bit per cell, rounded up to whole words: 130 cells take 3 words.
    changes.bits.assign((cells + 63) / 64, 0);
    for (Segment* layer : scanned_layers(layers))
        if (layer != &layers.probability) layer->changes = &changes;
}

// Tests only developed and devpressure, two layers that are tracked whatever the optional flags
// say.
bool tracking_probability_inputs(const LayerStore& layers, const ScanCache& cache) {
    const SegmentChanges& changes = cache.changes;
    return layers.developed.changes == &changes && layers.devpressure.changes == &changes &&
           changes.cols == static_cast<unsigned>(raster_window_cols()) &&
           changes.bits.size() * 64 >= uint64_t(raster_window_rows()) * uint64_t(raster_window_cols());
}

// Builds the two tables that rank() adds up. For cell 700 it takes the count before block 1, the
// count before word 10 within that block, and the set bits below bit 60 of that word. The bits are
// not copied, and marks added later make the tables stale.
void ChangeRanks::count(const std::vector<uint64_t>& bits) {
    bits_ = bits.data();
    words_ = bits.size();
    before_block_.resize((words_ + 7) / 8);  // one count per block, none past the last
    before_word_.resize(words_);
    uint64_t total = 0;
    uint16_t in_block = 0;
    for (size_t w = 0; w < words_; w++) {
        if (w % 8 == 0) {
            before_block_[w / 8] = total;
            in_block = 0;
        }
        // At most seven full words precede a word in its block, 448 bits, so 16 bits suffice.
        before_word_[w] = in_block;
        const auto count = static_cast<uint16_t>(__builtin_popcountll(bits[w]));
        in_block = static_cast<uint16_t>(in_block + count);
        total += count;
    }
    total_ = total;
}

namespace {

double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

PhaseTimer::PhaseTimer() : wall_(std::chrono::steady_clock::now()), cpu_(process_cpu_seconds()) {}

double PhaseTimer::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
}

double PhaseTimer::cpu_seconds() const { return process_cpu_seconds() - cpu_; }

// what_ is a bare pointer, so its text must outlive the scope being timed.
ScopedPhase::~ScopedPhase() {
    host_verbose_message("%s in %.2f s, CPU %.2f s", what_, timer_.seconds(), timer_.cpu_seconds());
}
