// Development probability, candidate lists, step demand and seed selection.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "host/memory.h"
#include "src/devpressure.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/map.h"
#include "src/patch.h"
#include "src/scan.h"

enum class SeedSearch { random = 0, probability = 1 };

// No default member values: every entry is written when the scan appends it,
// and the lists are sized for hundreds of millions of entries up front, so
// the entry is packed to 9 bytes (the memory budget counts the same): the
// cell id takes 39 bits and the eighth bit of its high byte is the flag.
// The running sums are not kept per entry: every SUM_SAMPLE_STRIDE-th one
// is, and the others are summed again from it in the same order.
constexpr int64_t MAX_CANDIDATE_ID = (int64_t{1} << 39) - 1;
#pragma pack(push, 1)
struct DevelopableCell {
    uint32_t id_low;
    uint8_t id_high;  // bits 0-6: id >> 32; bit 7: tried
    float probability;

    int64_t id() const { return int64_t(id_high & 0x7f) << 32 | id_low; }
    bool tried() const { return (id_high & 0x80) != 0; }
    // Sets the id and clears the flag.
    void set_id(int64_t id) {
        id_low = uint32_t(id);
        id_high = uint8_t(uint64_t(id) >> 32);
    }
    void set_tried(bool tried) { id_high = uint8_t((id_high & 0x7f) | (tried ? 0x80 : 0)); }
};
#pragma pack(pop)
static_assert(sizeof(DevelopableCell) == 9);
constexpr uint64_t CANDIDATE_BYTES = sizeof(DevelopableCell);

// Allocator whose resize() leaves new elements uninitialised, so reserving a
// candidate list does not touch (and commit) its memory before it is used.
// Lists take whole pages from the system (large pages where offered).
template <class T>
struct UninitializedAllocator {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(host_allocate_pages(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { host_free_pages(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const UninitializedAllocator<U>&) const noexcept {
        return true;
    }
};

using DevelopableList = std::vector<DevelopableCell, UninitializedAllocator<DevelopableCell>>;

// What an update learned of a changed cell: its new
// probability and, when it is a candidate, its region (-1 when it is not).
struct ChangedCell {
    float probability;
    int32_t region;
};
using ChangedCells = std::vector<ChangedCell, UninitializedAllocator<ChangedCell>>;

// A list entry marked tried: its region and its place in the list.
struct TriedSeed {
    int region;
    uint64_t position;
};

struct DevelopableCells {
    std::vector<uint64_t> num_developables;     // [region]: entries in use
    std::vector<DevelopableList> developables;  // [region]; its size is the capacity
    // [region]: the last running sum of the probabilities in list order,
    // single precision, which normalises the others.
    std::vector<float> totals;
    // [region]: the running sum at every SUM_SAMPLE_STRIDE-th entry (0, 64,
    // 128, ...), from which the sums between are taken again and which
    // narrows a seed search to one stretch of the list.
    std::vector<std::vector<float>> sampled_sums;
    // [region]: whether the sums never fall (no probability below 0 or
    // NaN), so that a seed search may go by the samples.
    std::vector<char> sums_rise;
    // Built by recompute_probabilities and kept up to date since from the
    // changes its layers recorded.
    bool current = false;
    // Every entry marked tried since the lists were last updated, whose marks
    // the next update clears before it moves any entry.
    std::vector<TriedSeed> tried;
    // The changed cells of an update, in row-major order;
    // kept from step to step so that each step does not fault in new memory.
    ChangedCells changed;
    // Which cells changed since the lists were brought up to date, and the
    // scans' band copies; shared by copies of the lists.
    std::shared_ptr<ScanCache> scan = std::make_shared<ScanCache>();
};

constexpr uint64_t SUM_SAMPLE_STRIDE = 64;

// Every region starts with room for trunc(estimate * 0.75 / regions) candidates.
DevelopableCells initialize_developables(int num_regions, uint64_t undeveloped_estimate);

double get_develop_probability_xy(LayerStore& layers, const PotentialModel& model, int region, int row,
                                  int col, const ZoningEffects& zoning);
// Rebuilds every region's candidate list in row-major order, writes the
// probability layer at candidates only, and sums the probabilities in list
// order in single precision. A full list grows
// by a factor of 1.25, and always by at least one entry.
// The scans run on host_threads() threads when every layer they read stays
// in memory, with the same result for any number of threads. Afterwards the
// layers record which cells change, for update_probabilities.
void recompute_probabilities(DevelopableCells& cells, LayerStore& layers, const PotentialModel& model,
                             const ZoningEffects& zoning);
// The same lists, probability layer and cumulative values as
// recompute_probabilities, computing only the probabilities of candidates
// whose inputs changed since the lists were last brought up to date (with
// these layers); candidates that left keep their order. Lists never built,
// or a candidate that joins, take the full scan.
void update_probabilities(DevelopableCells& cells, LayerStore& layers, const PotentialModel& model,
                          const ZoningEffects& zoning);

// Entry k's running sum divided by the region's total: the normalised
// cumulative probability (k + 1) / n in a region whose probabilities sum to 0.
float get_cumulative_probability(const DevelopableCells& cells, int region, uint64_t k);

// Takes the region's running sums of the probabilities in list order: its
// total, samples and whether they rise (the scans do this as they sum;
// lists written otherwise need it).
void sum_probabilities(DevelopableCells& cells, int region);

// The least float s whose normalised value, double(s / total), reaches u,
// for a finite total > 0 and 0 < u <= 1. Division by a positive total
// keeps the order of the floats, so a running sum reaches u exactly when it
// is at least this value, and a search compares sums without dividing.
float least_sum_reaching(double u, float total);

// Draws whose seed searches prefetch_seed_searches runs ahead.
constexpr int SEED_LOOKAHEAD = 32;
// Brings into the cache what the region's searches for the next
// SEED_LOOKAHEAD draws will read, all at once so that their memory waits
// overlap, unless the draws it last covered (up to `prefetched_to`, which it
// moves on) are still to come; draws nothing and changes nothing else. For
// rising sums with a finite total above 0, the ones searched by the samples.
void prefetch_seed_searches(const DevelopableCells& cells, int region, uint64_t& prefetched_to);

// Marks the entry tried until the next update of the lists.
void mark_tried(DevelopableCells& cells, int region, int64_t position);

// One draw each; the region must have at least one candidate.
int64_t find_probable_seed(const DevelopableCells& cells, int region);
int64_t get_seed(const DevelopableCells& cells, int region, SeedSearch method, int* row, int* col);

// Band entries handled at once by raise_development_pressure: a kernel as
// large as the grid puts every developed cell in every band.
constexpr size_t PRESSURE_CHUNK_ENTRIES = size_t{1} << 20;

// Raises the development pressure around `cells` (ids, in the order they
// were developed) to the same sums as update_development_pressure_precomputed
// on each in turn, a band of rows at a time on host_threads() threads; at
// most `chunk_entries` band entries are listed at once.
void raise_development_pressure(LayerStore& layers, ScanCache& cache, const DevPressureSettings& settings,
                                const std::vector<int64_t>& cells,
                                size_t chunk_entries = PRESSURE_CHUNK_ENTRIES);

// Each region's pressure raised on a thread of its own while the next region
// converts, which reads no pressure; each raise starts when the one before
// it has ended, so every cell's sum is the same. Only with resident layers
// and more than one thread; otherwise each raise runs when asked. The
// pressure's changes are marked apart meanwhile, since the conversion marks
// the shared map, and join it in finish().
class PressureRaises {
public:
    PressureRaises(LayerStore& layers, ScanCache& cache, const DevPressureSettings& settings);
    PressureRaises(const PressureRaises&) = delete;
    PressureRaises& operator=(const PressureRaises&) = delete;
    ~PressureRaises();
    // Raises the pressure around `cells` after the raise before it.
    void raise(const std::vector<int64_t>& cells);
    // Waits for the last raise and marks its changes; rethrows a failure.
    void finish();

private:
    void wait();
    LayerStore& layers_;
    ScanCache& cache_;
    const DevPressureSettings& settings_;
    bool background_ = false;
    ScanPlan plan_;
    SegmentChanges* marks_ = nullptr;
    std::vector<int64_t> cells_;
    std::thread worker_;
    std::exception_ptr error_;
};

// What converting one region's demand in one step reads and writes.
struct Conversion {
    LayerStore& layers;  // developed, probability and pressure; what patches grow over
    DevelopableCells& developables;
    std::vector<int32_t>& extra_cells;  // per region: cells converted beyond its demand
    const DemandTable& demand;
    const PatchLibrary& patches;
    const PatchSettings& patch;
    const DevPressureSettings& pressure;  // with its kernel
    SeedSearch seed_search;
    const std::vector<int32_t>& region_ids;  // the raster value of each region, for messages
    // Every cell the last call developed, in order.
    std::vector<int64_t> developed;
    // Where the pressure is raised when not in compute_step itself.
    PressureRaises* raises = nullptr;
};

// Converts one region's demand in one step, growing patches and raising the
// development pressure around every new cell. A demand value below 0 asks
// for nothing; the attempt loop also stops (with the too-many-failures
// warning) when force mode starts while every candidate left is undeveloped
// and cannot pass the probability test. Without `allow_overshoot` (the last
// step) no patch takes the region past its demand.
void compute_step(Conversion& conversion, int step, int region, bool allow_overshoot);
// Demand of the table rounded half away from zero; a value below 0 (or not a
// number) asks for nothing, and a value beyond the int range is capped.
int round_demand(float value);
