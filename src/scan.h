// The scan engine: how the passes over the probability layers share them
// among threads. Bands of whole rows of tiles, one task per band, read in
// place when every tile is resident and copied out (and back) otherwise;
// the record of which cells changed since the candidate lists were built;
// and a scoped timer of each phase.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/segment.h"
#include "src/layers.h"

// A paged scan task's copies of one row of tiles of each layer it reads.
struct ScanBands {
    SegmentBand developed, subregions, potential_subregions, devpressure, predictors, weight, zoning,
        probability;
};

// Band copies for the tasks of the scans, reused from task to task and from
// scan to scan, so that each running task holds one set.
class ScanBandPool {
public:
    std::unique_ptr<ScanBands> take();
    void give(std::unique_ptr<ScanBands> bands);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ScanBands>> free_;
};

// Positions of the changed cells in row-major order, each found with one
// popcount: counts before each block of eight words, and within the block
// before each word.
class ChangeRanks {
public:
    // Counts the changed cells of `bits`, which must outlive every rank()
    // until the next count(). The tables keep their memory from count to
    // count: fresh memory costs more to touch than the counting itself.
    void count(const std::vector<uint64_t>& bits);
    uint64_t total() const { return total_; }
    // Changed cells before `cell`.
    uint64_t rank(uint64_t cell) const {
        const size_t word = size_t(cell >> 6);
        if (word >= words_) return total_;
        return before_block_[word / 8] + before_word_[word] +
               uint64_t(__builtin_popcountll(bits_[word] & ((uint64_t{1} << (cell & 63)) - 1)));
    }

private:
    const uint64_t* bits_ = nullptr;
    size_t words_ = 0;
    std::vector<uint64_t> before_block_;
    std::vector<uint16_t> before_word_;
    uint64_t total_ = 0;
};

// What the scans keep between one pass and the next.
struct ScanCache {
    // Cells whose development state or probability inputs changed since the
    // candidate lists were last brought up to date; the probability input
    // layers point at it while they record.
    SegmentChanges changes;
    // The pressure's changes while it is raised beside a conversion, which
    // marks the shared map at the same time (see PressureRaises).
    SegmentChanges raised;
    // Kept from scan to scan, so that each scan does not fault in new copies.
    ScanBandPool pool;
    // The ranks of `changes` of the last update, their tables kept likewise.
    ChangeRanks ranks;
};

// What a candidate's probability is computed from, read from the layers.
struct CellInputs {
    float devpressure = 0;
    float predictors = 0;
    int coefficient_region = 0;
    float weight = 0;
    int32_t zone = 0;
};

// One scan task's cursors over the layers a probability reads: in place
// when every tile is resident, otherwise over the task's bands (or, for a
// lone caller, through the layers' caches).
struct ScanReaders {
    SegmentReader developed, subregions, potential_subregions, devpressure, predictors, weight, zoning,
        probability;
    const LayerUseFlags& use;

    ScanReaders(LayerStore& layers, bool resident);
    ScanReaders(LayerStore& layers, ScanBands& b);
    // Inline: it runs once per cell of every scan and update.
    [[gnu::always_inline]] CellInputs inputs(int region, int row, int col) {
        CellInputs in;
        in.devpressure = devpressure.get<float>(row, col);
        in.predictors = predictors.get<float>(row, col);
        in.coefficient_region =
            use.use_potential_subregions ? potential_subregions.get<int32_t>(row, col) : region;
        if (use.use_weight) in.weight = weight.get<float>(row, col);
        if (use.use_zoning) in.zone = zoning.get<int32_t>(row, col);
        return in;
    }
};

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

ScanPlan plan_scan(LayerStore& layers);

// Which layers a task takes: developed alone, developed and subregions
// (where the candidates are), every layer but developed (what a candidate's
// probability needs), all of them, or the development pressure alone.
enum class BandLayers { developed, candidates, inputs, all, pressure };

// One task's view of the layers for band `band` of the plan. Paged, the
// task takes the tiles it needs with take() and gives written tiles back
// with put_back().
class ScanTask {
public:
    ScanTask(LayerStore& layers, ScanCache& cache, const ScanPlan& plan, int band);
    ScanTask(const ScanTask&) = delete;
    ScanTask& operator=(const ScanTask&) = delete;
    ~ScanTask();
    // Takes the band's tiles (those `wanted`, all when null) of `which` layers.
    void take(BandLayers which, const unsigned char* wanted = nullptr);
    ScanReaders& read() { return *readers_; }
    // Gives back every tile written.
    void put_back();

private:
    LayerStore& layers_;
    ScanBandPool* pool_ = nullptr;
    int band_;
    std::unique_ptr<ScanBands> bands_;
    std::optional<ScanReaders> readers_;
};

// Which tiles across of a band a task takes: those of the columns marked.
class TileMask {
public:
    explicit TileMask(const Segment& layer) : tile_cols_(layer.tile_cols), wanted_(layer.tiles_across, 0) {}
    void mark(int col) {
        wanted_[unsigned(col) / tile_cols_] = 1;
        any_ = true;
    }
    // Columns first .. last, clipped to the grid's `cols` columns.
    void mark_range(int first, int last, int cols) {
        const unsigned end = unsigned(std::min(last, cols - 1)) / tile_cols_;
        for (unsigned tile = unsigned(std::max(first, 0)) / tile_cols_; tile <= end; tile++)
            wanted_[tile] = 1;
        any_ = true;
    }
    void clear() {
        std::fill(wanted_.begin(), wanted_.end(), 0);
        any_ = false;
    }
    bool any() const { return any_; }
    const unsigned char* tiles() const { return wanted_.data(); }

private:
    unsigned tile_cols_;
    std::vector<unsigned char> wanted_;
    bool any_ = false;
};

// Every probability input layer records its writes from now on, into a map
// that starts empty.
void track_probability_inputs(LayerStore& layers, ScanCache& cache);
// Whether the layers record into the cache's map, for this region's size.
bool tracking_probability_inputs(const LayerStore& layers, const ScanCache& cache);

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

// Wall and CPU time of one phase of a run, from construction.
class PhaseTimer {
public:
    PhaseTimer();
    double seconds() const;
    // CPU seconds of the process, every thread: on a shared machine the
    // steadier measure next to the wall time.
    double cpu_seconds() const;

private:
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
};

// Tells, when it goes out of scope, "<what> in W s, CPU C s" as a verbose message.
class ScopedPhase {
public:
    explicit ScopedPhase(const char* what) : what_(what) {}
    ScopedPhase(const ScopedPhase&) = delete;
    ScopedPhase& operator=(const ScopedPhase&) = delete;
    ~ScopedPhase();

private:
    const char* what_;
    PhaseTimer timer_;
};
