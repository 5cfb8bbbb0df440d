// Micro-benchmarks of the simulation's hot paths, each next to what it costs
// without the layer store where that comparison means something:
//
//  - the per-step probability scan (recompute_probabilities) on an in-memory
//    layer store, against a plain contiguous-array loop that computes the
//    same formula, fills the same candidate lists and normalises them (the
//    physical baseline); also with a cache of one row of tiles and of a
//    single tile per layer, to show what a memory limit costs the scan;
//  - a step's probability update (update_probabilities) at 4 M and 64 M
//    cells after a step's new cells, against the plain-array full scan;
//  - patch growing (grow_patch) for several patch sizes;
//  - the development pressure update around a new cell, against the same
//    kernel added on a plain array;
//  - the flood stage of one step at the scan's grid sizes: for every HUC the
//    flood draw and then depth and damage over its bounding box (depth form),
//    or the water level from the HAND percentile and the depths below it
//    (probability form); loading one step's depth rasters into the layer;
//    and the HUC boxes built once at set-up.
//
// The segment cache's own access paths are measured by bench_segment.
//
// Run: build-bench/bench_simulation [--benchmark_filter=Probability]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/hash_noise.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "host/threads.h"
#include "src/climate.h"
#include "src/devpressure.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/patch.h"
#include "src/simulation.h"
#include "src/utils.h"

namespace {

constexpr int NUM_REGIONS = 12;

void set_window(int rows, int cols) {
    Region r;
    r.rows = rows;
    r.cols = cols;
    r.west = 0;
    r.east = cols * 30.0;
    r.south = 0;
    r.north = rows * 30.0;
    r.ns_res = r.ew_res = 30.0;
    raster_set_window(r);
}

// The same synthetic grid in both forms: about 5 % excluded, 10 % developed,
// the rest candidates; regions in vertical bands; smooth-ish pressure.
struct Plain {
    int rows = 0, cols = 0;
    std::vector<int32_t> developed, subregions;
    std::vector<float> devpressure, predictors, probability;
};

Plain make_plain(int rows, int cols) {
    Plain p;
    p.rows = rows;
    p.cols = cols;
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    p.developed.resize(n);
    p.subregions.resize(n);
    p.devpressure.resize(n);
    p.predictors.resize(n);
    p.probability.assign(n, 0.f);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
            const double u = unit(mix64(i * 3 + 1));
            p.developed[i] = u < 0.05 ? RASTER_INT_NULL : u < 0.15 ? 0 : -1;
            p.subregions[i] = static_cast<int32_t>(static_cast<int64_t>(c) * NUM_REGIONS / cols);
            p.devpressure[i] = static_cast<float>(20.0 * unit(mix64(i * 3 + 2)));
            p.predictors[i] = static_cast<float>(-1.0 + 2.0 * unit(mix64(i * 3 + 3)));
        }
    }
    return p;
}

PotentialModel make_model() {
    PotentialModel m;
    for (int k = 0; k < NUM_REGIONS; ++k) {
        m.intercepts.push_back(-3.2 + 0.05 * k);
        m.devpressure_coefficients.push_back(0.07 - 0.002 * k);
        m.has_coefficients.push_back(true);
        m.region_ids.push_back(37001 + 2 * k);
    }
    return m;
}

// A layer store holding the plain grid, with `tiles` tiles per layer in
// memory (0: all of them).
struct Store {
    LayerStore layers;
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { close_layers(layers); }
};

std::unique_ptr<Store> make_store(const Plain& p, int tiles) {
    set_window(p.rows, p.cols);
    auto s = std::make_unique<Store>();
    SegmentGeometry g;
    const int total = ((p.rows + 63) / 64) * ((p.cols + 63) / 64);
    g.segments_in_memory = tiles > 0 ? tiles : total;
    LayerStore& L = s->layers;
    open_layer(L.developed, g, 4, "developed");
    open_layer(L.subregions, g, 4, "subregions");
    open_layer(L.devpressure, g, 4, "devpressure");
    open_layer(L.predictors, g, 4, "predictors");
    open_layer(L.probability, g, 4, "probability");
    for (int r = 0; r < p.rows; ++r) {
        const size_t at = static_cast<size_t>(r) * static_cast<size_t>(p.cols);
        segment_put_row(L.developed, &p.developed[at], r);
        segment_put_row(L.subregions, &p.subregions[at], r);
        segment_put_row(L.devpressure, &p.devpressure[at], r);
        segment_put_row(L.predictors, &p.predictors[at], r);
        segment_put_row(L.probability, &p.probability[at], r);
    }
    for (Segment* seg : {&L.developed, &L.subregions, &L.devpressure, &L.predictors, &L.probability})
        segment_flush(*seg);
    return s;
}

// The probability of one cell, written out on plain values: the logistic
// model of the scan with the same float/double steps.
inline float plain_probability(const PotentialModel& m, int region, float devpressure, float predictors) {
    float z = static_cast<float>(m.intercepts[static_cast<size_t>(region)]);
    z = static_cast<float>(static_cast<double>(z) +
                           static_cast<double>(devpressure) *
                               m.devpressure_coefficients[static_cast<size_t>(region)]);
    z = predictors + z;
    return static_cast<float>(1.0 / (1.0 + std::exp(static_cast<double>(-z))));
}

// The scan on contiguous arrays: the same visits, candidate lists and
// running sums as recompute_probabilities.
void plain_recompute(DevelopableCells& cells, Plain& p, const PotentialModel& m) {
    const size_t regions = cells.developables.size();
    for (size_t r = 0; r < regions; ++r) cells.num_developables[r] = 0;
    const int rows = p.rows, cols = p.cols;
    for (int row = 0; row < rows; ++row) {
        const size_t base = static_cast<size_t>(row) * static_cast<size_t>(cols);
        for (int col = 0; col < cols; ++col) {
            const size_t i = base + static_cast<size_t>(col);
            if (p.developed[i] != DEVELOPED_CANDIDATE) continue;
            const int region = p.subregions[i];
            uint64_t& count = cells.num_developables[static_cast<size_t>(region)];
            DevelopableList& list = cells.developables[static_cast<size_t>(region)];
            const uint64_t capacity = list.size();
            if (count >= capacity) {
                uint64_t grown = static_cast<uint64_t>(static_cast<double>(capacity) * 1.25);
                if (grown <= capacity) grown = capacity + 1;
                list.resize(grown);
            }
            DevelopableCell& cell = list[count];
            cell.set_id(static_cast<int64_t>(row) * cols + col);
            const float prob = plain_probability(m, region, p.devpressure[i], p.predictors[i]);
            p.probability[i] = prob;
            cell.probability = prob;
            ++count;
        }
    }
    for (size_t r = 0; r < regions; ++r) sum_probabilities(cells, static_cast<int>(r));
}

uint64_t count_candidates(const Plain& p) {
    uint64_t n = 0;
    for (int32_t v : p.developed) n += v == DEVELOPED_CANDIDATE;
    return n;
}

// Grids are shared between benchmarks of the same size (building one takes
// longer than measuring it).
Plain& plain_grid(int side) {
    static std::map<int, std::unique_ptr<Plain>> grids;
    auto& g = grids[side];
    if (!g) g = std::make_unique<Plain>(make_plain(side, side));
    return *g;
}

// Both forms must give the same candidates and the same probabilities bit
// for bit, or the comparison would be meaningless.
bool same_result(const DevelopableCells& a, const DevelopableCells& b) {
    if (a.developables.size() != b.developables.size()) return false;
    for (size_t r = 0; r < a.developables.size(); ++r) {
        if (a.num_developables[r] != b.num_developables[r]) return false;
        for (uint64_t k = 0; k < a.num_developables[r]; ++k) {
            const DevelopableCell& x = a.developables[r][k];
            const DevelopableCell& y = b.developables[r][k];
            if (x.id() != y.id() || std::memcmp(&x.probability, &y.probability, sizeof(float)) != 0)
                return false;
        }
        if (a.sampled_sums[r] != b.sampled_sums[r]) return false;
        if (std::memcmp(&a.totals[r], &b.totals[r], sizeof(float)) != 0) return false;
    }
    return true;
}

// ---- probability scan --------------------------------------------------------

void BM_ProbabilityScan_PlainArray(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    Plain& p = plain_grid(side);
    const PotentialModel m = make_model();
    const uint64_t candidates = count_candidates(p);
    DevelopableCells cells = initialize_developables(NUM_REGIONS, candidates);
    // One pass outside the timing, as in the layer-store form: the lists
    // reach their size and every page has been touched once.
    plain_recompute(cells, p, m);
    for (auto _ : state) {
        plain_recompute(cells, p, m);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(side) * side);
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * side * side,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// tiles_mode: 0 every tile in memory, 1 one row of tiles per layer, 2 a
// single tile per layer.
void probability_scan_store(benchmark::State& state, int tiles_mode) {
    const int side = static_cast<int>(state.range(0));
    Plain& p = plain_grid(side);
    const PotentialModel m = make_model();
    const ZoningEffects zoning;
    const int across = (side + 63) / 64;
    const int tiles = tiles_mode == 0 ? 0 : tiles_mode == 1 ? across : 1;
    auto store = make_store(p, tiles);
    const uint64_t candidates = count_candidates(p);
    DevelopableCells cells = initialize_developables(NUM_REGIONS, candidates);

    // Check once against the plain form.
    DevelopableCells expected = initialize_developables(NUM_REGIONS, candidates);
    plain_recompute(expected, p, m);
    recompute_probabilities(cells, store->layers, m, zoning);
    if (!same_result(cells, expected)) {
        state.SkipWithError("layer store and plain arrays disagree");
        return;
    }
    for (auto _ : state) {
        recompute_probabilities(cells, store->layers, m, zoning);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(side) * side);
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * side * side,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tiles_per_layer"] = tiles > 0 ? tiles : across * across;
}

void BM_ProbabilityScan_LayerStore(benchmark::State& state) { probability_scan_store(state, 0); }
void BM_ProbabilityScan_LayerStore_RowOfTiles(benchmark::State& state) { probability_scan_store(state, 1); }
void BM_ProbabilityScan_LayerStore_OneTile(benchmark::State& state) { probability_scan_store(state, 2); }

BENCHMARK(BM_ProbabilityScan_PlainArray)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbabilityScan_LayerStore)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbabilityScan_LayerStore_RowOfTiles)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbabilityScan_LayerStore_OneTile)->Arg(1024)->Unit(benchmark::kMillisecond);

// ---- per-step probability update ---------------------------------------------

// Seconds of the process's CPU time (every thread's).
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one call of f. On a shared machine the CPU time
// is the steadier of the two.
struct Timing {
    double wall = 0, cpu = 0;
};
template <class F>
Timing seconds_of(F f) {
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            process_cpu_seconds() - c0};
}

// One step's changes to the store: `cells` new developed cells (0.1 % of the
// grid, as in the generated scenarios) in patches of about ten, with the
// gravity pressure of neighbourhood 10 raised around each.
void develop_step(LayerStore& layers, const DevPressureSettings& pressure, int side, int cells,
                  uint64_t salt) {
    int done = 0;
    for (uint64_t k = 0; done < cells; ++k) {
        const uint64_t h = mix64(salt * 1000003 + k);
        const int row0 = static_cast<int>(h % static_cast<uint64_t>(side));
        const int col0 = static_cast<int>((h >> 32) % static_cast<uint64_t>(side));
        for (int j = 0; j < 10 && done < cells; ++j) {
            const int row = std::min(side - 1, row0 + j / 4);
            const int col = std::min(side - 1, col0 + j % 4);
            if (segment_get_value<int32_t>(layers.developed, row, col) != DEVELOPED_CANDIDATE) continue;
            segment_put_value<int32_t>(layers.developed, row, col, 1);
            update_development_pressure_precomputed(row, col, layers.devpressure, pressure);
            ++done;
        }
    }
}

// A step's probability update (update_probabilities: only the candidates
// around the step's new cells are computed again, the lists compacted and
// summed) next to the plain-array full recomputation of the same formula on
// the same grid, timed in the same run: ratio_to_plain_full is the update's
// wall time over the plain loop's, cpu_ratio_to_plain_full the same in CPU
// time (all threads). Threads: the second argument (0 all cores).
void BM_ProbabilityUpdate_Step(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    host_set_threads(host_resolve_nprocs(static_cast<int>(state.range(1))));
    Plain& p = plain_grid(side);
    const PotentialModel m = make_model();
    const ZoningEffects zoning;
    const uint64_t candidates = count_candidates(p);
    Timing plain_time;
    {
        DevelopableCells plain = initialize_developables(NUM_REGIONS, candidates);
        plain_recompute(plain, p, m);  // touches every page once
        plain_time = seconds_of([&] { plain_recompute(plain, p, m); });
        const Timing again = seconds_of([&] { plain_recompute(plain, p, m); });
        plain_time = {std::min(plain_time.wall, again.wall), std::min(plain_time.cpu, again.cpu)};
    }
    auto store = make_store(p, 0);
    DevPressureSettings pressure;
    pressure.approach = DevPressureApproach::gravity;
    pressure.neighbourhood = 10;
    pressure.gamma = 1.5f;
    pressure.scaling_factor = 1.0f;
    initialize_devpressure_matrix(pressure, side, side);
    DevelopableCells cells = initialize_developables(NUM_REGIONS, candidates);
    recompute_probabilities(cells, store->layers, m, zoning);
    const int new_cells = std::max(1, side / 1000 * side / 1000 * 1000);
    Timing total;
    uint64_t step = 0;
    for (auto _ : state) {
        develop_step(store->layers, pressure, side, new_cells, ++step);
        const Timing t = seconds_of([&] { update_probabilities(cells, store->layers, m, zoning); });
        state.SetIterationTime(t.wall);
        total.wall += t.wall;
        total.cpu += t.cpu;
    }
    // The last update checked against a full scan of the same store.
    DevelopableCells expected = initialize_developables(NUM_REGIONS, candidates);
    recompute_probabilities(expected, store->layers, m, zoning);
    if (!same_result(cells, expected)) state.SkipWithError("update and full scan disagree");
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_full_s"] = plain_time.wall;
    state.counters["ratio_to_plain_full"] = total.wall / n / plain_time.wall;
    state.counters["update_cpu_s"] = total.cpu / n;
    state.counters["plain_full_cpu_s"] = plain_time.cpu;
    state.counters["cpu_ratio_to_plain_full"] = total.cpu / n / plain_time.cpu;
    state.counters["new_cells"] = new_cells;
    state.counters["threads"] = host_threads();
}

BENCHMARK(BM_ProbabilityUpdate_Step)
    ->Args({2048, 1})
    ->Args({2048, 0})
    ->Args({8000, 1})
    ->Args({8000, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- seed search -------------------------------------------------------------

// Probability-weighted seed draws from one region's list of `n` candidates
// (probabilities from a hash, a fifth of them 0), the list far larger than
// the caches as in a large run. Each seed draw is followed by a draw for its
// acceptance, as in an attempt that turns the seed down; with the second
// argument 1 the searches are prefetched as the step does
// (prefetch_seed_searches). Reports seed draws per second.
void BM_SeedSearch(benchmark::State& state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    const bool prefetch = state.range(1) != 0;
    DevelopableCells cells = initialize_developables(1, 0);
    cells.developables[0].resize(n);
    cells.num_developables[0] = n;
    cells.totals.assign(1, 0);
    cells.sampled_sums.resize(1);
    cells.sums_rise.assign(1, 1);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t h = mix64(k + 1);
        DevelopableCell& cell = cells.developables[0][k];
        cell.set_id(static_cast<int64_t>(k));
        cell.probability = h % 5 == 0 ? 0.0f : static_cast<float>(static_cast<double>(h >> 40) / 16777216.0);
    }
    sum_probabilities(cells, 0);
    host_srand48(3);
    int64_t checksum = 0;
    uint64_t prefetched_to = 0;
    for (auto _ : state) {
        if (prefetch) prefetch_seed_searches(cells, 0, prefetched_to);
        benchmark::DoNotOptimize(checksum += find_probable_seed(cells, 0));
        benchmark::DoNotOptimize(host_drand48());
    }
    state.counters["draws_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SeedSearch)->Args({1 << 20, 0})->Args({1 << 20, 1})->Args({50 << 20, 0})->Args({50 << 20, 1});

// ---- patch growing -----------------------------------------------------------

// Grows patches of the given size from random candidate seeds of a 1024 x
// 1024 store; after each patch its cells are made candidates again (outside
// the timing) so every patch grows in the same landscape.
void BM_GrowPatch(benchmark::State& state) {
    const int patch_size = static_cast<int>(state.range(0));
    const int neighbours = static_cast<int>(state.range(1));
    const int side = 1024;
    Plain p = make_plain(side, side);
    // Probabilities as a scan would leave them.
    const PotentialModel m = make_model();
    DevelopableCells cells = initialize_developables(NUM_REGIONS, count_candidates(p));
    plain_recompute(cells, p, m);
    auto store = make_store(p, 0);
    PatchSettings settings;
    settings.num_neighbors = neighbours;
    settings.compactness_mean = 0.4f;
    settings.compactness_range = 0.1f;
    std::vector<int32_t> extra_cells(NUM_REGIONS, 0);
    PatchGrowth growth;
    growth.cells.resize(static_cast<size_t>(patch_size));
    host_srand48(7);
    uint64_t seed_hash = 11;
    int64_t placed = 0;
    for (auto _ : state) {
        int row, col;
        do {  // a candidate seed away from the edges
            seed_hash = mix64(seed_hash);
            row = 32 + static_cast<int>((seed_hash >> 20) % static_cast<uint64_t>(side - 64));
            col = 32 + static_cast<int>((seed_hash >> 40) % static_cast<uint64_t>(side - 64));
        } while (p.developed[static_cast<size_t>(row) * side + static_cast<size_t>(col)] !=
                 DEVELOPED_CANDIDATE);
        const int region = p.subregions[static_cast<size_t>(row) * side + static_cast<size_t>(col)];
        grow_patch(row, col, patch_size, 0, region, settings, store->layers, extra_cells, growth);
        const int total = growth.total;
        placed += total;
        state.PauseTiming();
        for (int k = 0; k < total; ++k) {
            int r, c;
            get_xy_from_idx(static_cast<uint64_t>(growth.cells[static_cast<size_t>(k)]), side, &r, &c);
            segment_put_value<int32_t>(store->layers.developed, r, c, DEVELOPED_CANDIDATE);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(placed);
    state.counters["cells_per_patch"] = benchmark::Counter(
        static_cast<double>(placed) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}

BENCHMARK(BM_GrowPatch)
    ->ArgNames({"size", "neighbours"})
    ->Args({10, 4})
    ->Args({50, 4})
    ->Args({200, 4})
    ->Args({200, 8})
    ->Unit(benchmark::kMicrosecond);

// ---- development pressure update ----------------------------------------------

DevPressureSettings make_pressure(int n, int side) {
    DevPressureSettings s;
    s.scaling_factor = 1;
    s.gamma = 1.5f;
    s.neighbourhood = n;
    s.approach = DevPressureApproach::gravity;
    initialize_devpressure_matrix(s, side, side);
    return s;
}

void BM_DevPressureUpdate_LayerStore(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int side = 1024;
    Plain& p = plain_grid(side);
    auto store = make_store(p, 0);
    const DevPressureSettings s = make_pressure(n, side);
    uint64_t h = 5;
    for (auto _ : state) {
        h = mix64(h);
        update_development_pressure_precomputed(static_cast<int>((h >> 20) % side),
                                                static_cast<int>((h >> 40) % side), store->layers.devpressure,
                                                s);
    }
    state.SetItemsProcessed(state.iterations() * (2 * n + 1) * (2 * n + 1));
}

// The same kernel added on a plain array (same skips of empty entries and
// null cells).
void BM_DevPressureUpdate_PlainArray(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int side = 1024;
    std::vector<float> pressure = plain_grid(side).devpressure;
    const DevPressureSettings s = make_pressure(n, side);
    uint64_t h = 5;
    for (auto _ : state) {
        h = mix64(h);
        const int row = static_cast<int>((h >> 20) % side), col = static_cast<int>((h >> 40) % side);
        const int r0 = std::max(0, row - n), r1 = std::min(side - 1, row + n);
        const int c0 = std::max(0, col - n), c1 = std::min(side - 1, col + n);
        for (int i = r0; i <= r1; ++i) {
            const std::vector<float>& k = s.matrix[static_cast<size_t>(n + i - row)];
            float* line = &pressure[static_cast<size_t>(i) * side];
            for (int j = c0; j <= c1; ++j) {
                const float w = k[static_cast<size_t>(n + j - col)];
                if (!(w > 0) || std::isnan(line[j])) continue;
                line[j] = line[j] + w;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (2 * n + 1) * (2 * n + 1));
}

BENCHMARK(BM_DevPressureUpdate_PlainArray)->Arg(5)->Arg(10)->Arg(20);
BENCHMARK(BM_DevPressureUpdate_LayerStore)->Arg(5)->Arg(10)->Arg(20);

// A step's new cells (0.1 % of the grid in patches of about ten, as in
// develop_step): their pressure added band by band after the step
// (raise_development_pressure, all cores) next to cell by cell as each
// develops, on two stores of the same grid in the same run. The first
// argument is the grid's side, the second the tiles each layer keeps (0:
// all). ratio_to_cell_by_cell is the band-by-band time over the other.
void BM_DevPressureStep_Bands(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const int tiles = static_cast<int>(state.range(1));
    host_set_threads(host_resolve_nprocs(0));
    Plain& p = plain_grid(side);
    auto by_cell = make_store(p, tiles);
    auto banded = make_store(p, tiles);
    const DevPressureSettings s = make_pressure(10, side);
    const int new_cells = std::max(1, side / 1000 * side / 1000 * 1000);
    Timing cell_total, band_total;
    uint64_t step = 0;
    ScanCache scan;
    for (auto _ : state) {
        std::vector<int64_t> cells;
        for (uint64_t k = 0; static_cast<int>(cells.size()) < new_cells; ++k) {
            const uint64_t h = mix64(++step * 1000003 + k);
            const int row0 = static_cast<int>(h % static_cast<uint64_t>(side));
            const int col0 = static_cast<int>((h >> 32) % static_cast<uint64_t>(side));
            for (int j = 0; j < 10; ++j)
                cells.push_back(std::min(side - 1, row0 + j / 4) * side + std::min(side - 1, col0 + j % 4));
        }
        const Timing c = seconds_of([&] {
            for (int64_t id : cells)
                update_development_pressure_precomputed(
                    static_cast<int>(id / side), static_cast<int>(id % side), by_cell->layers.devpressure, s);
        });
        const Timing b = seconds_of([&] { raise_development_pressure(banded->layers, scan, s, cells); });
        state.SetIterationTime(b.wall);
        cell_total.wall += c.wall;
        cell_total.cpu += c.cpu;
        band_total.wall += b.wall;
        band_total.cpu += b.cpu;
    }
    for (int r = 0; r < side; r += 97)
        for (int c = 0; c < side; c += 89)
            if (std::memcmp(segment_cell_address<4>(banded->layers.devpressure, r, c),
                            segment_cell_address<4>(by_cell->layers.devpressure, r, c), 4) != 0) {
                state.SkipWithError("band by band and cell by cell disagree");
                return;
            }
    const double n = static_cast<double>(state.iterations());
    state.counters["cell_by_cell_s"] = cell_total.wall / n;
    state.counters["ratio_to_cell_by_cell"] = band_total.wall / cell_total.wall;
    state.counters["cpu_ratio_to_cell_by_cell"] = band_total.cpu / cell_total.cpu;
    state.counters["threads"] = host_threads();
}

BENCHMARK(BM_DevPressureStep_Bands)
    ->Args({4096, 0})
    ->Args({4096, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- flood stage ---------------------------------------------------------------

// The plain grid's development with the flood layers of both forms: HUCs of
// about 256 x 256 cells with wavy borders (so each box takes in cells of its
// neighbours), HAND low along diagonal valleys, depths of the events of
// probability 0.01, 0.02 and 0.1, and about 5 % of the cells adapted to 20
// years. HUC indices follow first appearance, null on excluded cells, as the
// raster loading leaves them.
constexpr int HUC_SIZE = 256;
const float FLOOD_PROBABILITIES[3] = {0.01f, 0.02f, 0.1f};
const float FLOOD_LEVELS[3] = {3.0f, 2.5f, 1.5f};

struct FloodGrid {
    int side = 0;
    std::vector<int32_t> huc, adaptation;
    std::vector<float> hand, flood_probability, depths;  // depths: 3 per cell
    int num_hucs = 0;
};

float hand_at(int r, int c) {
    const double valley = std::fabs(std::sin((r + c) / 180.0) + 0.4 * std::sin((r - 2 * c) / 70.0));
    return static_cast<float>(25.0 * valley);
}

FloodGrid make_flood_grid(const Plain& p) {
    FloodGrid g;
    g.side = p.rows;
    const size_t n = static_cast<size_t>(p.rows) * static_cast<size_t>(p.cols);
    g.huc.resize(n);
    g.adaptation.resize(n);
    g.hand.resize(n);
    g.flood_probability.resize(n);
    g.depths.resize(3 * n);
    const int across = p.cols / HUC_SIZE + 2;
    std::map<int, int32_t> dense;
    for (int r = 0; r < p.rows; ++r) {
        for (int c = 0; c < p.cols; ++c) {
            const size_t i = static_cast<size_t>(r) * static_cast<size_t>(p.cols) + static_cast<size_t>(c);
            const int hr = std::max(0, static_cast<int>((r + 60 * std::sin(c / 97.0)) / HUC_SIZE));
            const int hc = std::max(0, static_cast<int>((c + 60 * std::sin(r / 83.0)) / HUC_SIZE));
            const auto found = dense.emplace(hr * across + hc, static_cast<int32_t>(dense.size())).first;
            g.huc[i] = p.developed[i] == RASTER_INT_NULL ? RASTER_INT_NULL : found->second;
            g.adaptation[i] = unit(mix64(i * 5 + 1)) < 0.05 ? 20 : 0;
            const float h = hand_at(r, c);
            g.hand[i] = h;
            const double fp = 0.5 * std::exp(-h / 1.2);
            g.flood_probability[i] = fp < 0.001 ? std::nanf("") : static_cast<float>(fp);
            for (int k = 0; k < 3; ++k) {
                const float d = FLOOD_LEVELS[k] - h;
                g.depths[3 * i + static_cast<size_t>(k)] = d > 0 ? d : std::nanf("");
            }
        }
    }
    g.num_hucs = static_cast<int>(dense.size());
    return g;
}

struct FloodStore {
    LayerStore layers;
    FloodInputs inputs;
    DepthDamageFunctions ddf;
    HucBoxes boxes;
    StringMap huc_flood_map;
    int num_hucs = 0;
    FloodStore() = default;
    FloodStore(const FloodStore&) = delete;
    FloodStore& operator=(const FloodStore&) = delete;
    ~FloodStore() { close_layers(layers); }
};

// Every tile in memory, as without a memory limit.
std::unique_ptr<FloodStore> make_flood_store(const Plain& p, const FloodGrid& g) {
    set_window(p.rows, p.cols);
    auto s = std::make_unique<FloodStore>();
    SegmentGeometry geometry;
    geometry.segments_in_memory = ((p.rows + 63) / 64) * ((p.cols + 63) / 64);
    s->inputs.depth_maps = true;
    s->inputs.probabilities.assign(std::begin(FLOOD_PROBABILITIES), std::end(FLOOD_PROBABILITIES));
    s->inputs.num_probabilities = 3;
    LayerStore& L = s->layers;
    open_layer(L.developed, geometry, 4, "developed");
    open_layer(L.HUC, geometry, 4, "HUC");
    open_layer(L.adaptation, geometry, 4, "adaptation");
    open_layer(L.HAND, geometry, 4, "HAND");
    open_layer(L.flood_probability, geometry, 4, "flood probability");
    init_flood_segment(s->inputs, L, geometry);
    for (int r = 0; r < p.rows; ++r) {
        const size_t at = static_cast<size_t>(r) * static_cast<size_t>(p.cols);
        segment_put_row(L.developed, &p.developed[at], r);
        segment_put_row(L.HUC, &g.huc[at], r);
        segment_put_row(L.adaptation, &g.adaptation[at], r);
        segment_put_row(L.HAND, &g.hand[at], r);
        segment_put_row(L.flood_probability, &g.flood_probability[at], r);
        segment_put_row(L.flood_depth, &g.depths[3 * at], r);
    }
    create_bboxes(L.HUC, L.developed, s->boxes);
    s->num_hucs = g.num_hucs;
    s->ddf.depths = {0, 0.3, 0.6, 1, 1.5, 2, 3, 5};
    s->ddf.num_depths = 8;
    s->ddf.damage = {{0, 20, 35, 50, 65, 75, 88, 97}};
    s->ddf.num_ddf_regions = 1;
    s->ddf.has_ddf = {true};
    s->ddf.source = DDFRegionSource::single;
    return s;
}

FloodStore& flood_store(int side) {
    static std::map<int, std::unique_ptr<FloodStore>> stores;
    auto& s = stores[side];
    if (!s) {
        const Plain& p = plain_grid(side);
        s = make_flood_store(p, make_flood_grid(p));
    }
    set_window(side, side);
    return *s;
}

// What the flooded HUCs' passes leave: cells of their boxes, damaged
// developed cells and their damage.
struct FloodTally {
    int64_t floods = 0;
    int64_t box_cells = 0;
    int64_t damaged = 0;
    double damage = 0;
};

void tally_box(FloodStore& s, const HucBox& box, int32_t h, float r, float level, std::vector<float>& depths,
               FloodTally& t) {
    LayerStore& L = s.layers;
    for (int row = box.north_row; row <= box.south_row; ++row) {
        for (int col = box.west_col; col <= box.east_col; ++col) {
            const int32_t developed = segment_get_value<int32_t>(L.developed, row, col);
            if (developed == RASTER_INT_NULL || segment_get_value<int32_t>(L.HUC, row, col) != h) continue;
            const float depth = s.inputs.depth_maps ? get_depth(L.flood_depth, r, row, col, depths, s.inputs)
                                                    : get_depth_flood_level(L.HAND, level, row, col);
            const float damage = get_damage(L, s.ddf, r, depth, row, col);
            if (damage > 0 && developed >= 0) {
                ++t.damaged;
                t.damage += damage;
            }
        }
    }
}

// The flood functions of one step, HUC by HUC as the climate step calls them
// (without the households' response, which changes the layers).
FloodTally run_flood_stage(FloodStore& s, std::vector<float>& hand_values, std::vector<float>& depths) {
    FloodTally t;
    host_srand48(17);
    for (int32_t h = 0; h < s.num_hucs; ++h) {
        float r = 0;
        if (!generate_flood(s.huc_flood_map, h, r)) continue;
        ++t.floods;
        const HucBox* box = find_huc_box(s.boxes, h);
        if (!box) continue;
        t.box_cells += int64_t(box->south_row - box->north_row + 1) * (box->east_col - box->west_col + 1);
        float level = 0;
        if (!s.inputs.depth_maps) {
            level = get_max_HAND(s.layers, *box, r, hand_values, 75);
            if (level == 0) continue;
        }
        tally_box(s, *box, h, r, level, depths, t);
    }
    return t;
}

void set_huc_probabilities(FloodStore& s, float probability) {
    for (int h = 0; h < s.num_hucs; ++h) map_set_int_float_value(s.huc_flood_map, h, probability);
}

// Arguments: grid side, and every HUC's flood probability in percent: 100
// floods every HUC in every step, the most a step can cost; 10 is the depth
// form's probability with 1-in-10-year maps as the most frequent event.
void flood_stage(benchmark::State& state, bool depth_maps) {
    const int side = static_cast<int>(state.range(0));
    FloodStore& s = flood_store(side);
    s.inputs.depth_maps = depth_maps;
    set_huc_probabilities(s, static_cast<float>(state.range(1)) / 100.0f);
    std::vector<float> hand_values, depths(3);
    FloodTally t = run_flood_stage(s, hand_values, depths);
    for (auto _ : state) {
        t = run_flood_stage(s, hand_values, depths);
        benchmark::DoNotOptimize(t.damage);
    }
    s.inputs.depth_maps = true;
    state.counters["hucs"] = s.num_hucs;
    state.counters["floods"] = static_cast<double>(t.floods);
    state.counters["box_cells"] = static_cast<double>(t.box_cells);
    state.counters["damaged"] = static_cast<double>(t.damaged);
    state.counters["ns_per_box_cell"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(t.box_cells),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FloodStage_Depth(benchmark::State& state) { flood_stage(state, true); }
void BM_FloodStage_Probability(benchmark::State& state) { flood_stage(state, false); }

BENCHMARK(BM_FloodStage_Depth)
    ->ArgNames({"side", "percent"})
    ->Args({1024, 100})
    ->Args({2048, 100})
    ->Args({4096, 100})
    ->Args({4096, 10})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodStage_Probability)
    ->ArgNames({"side", "percent"})
    ->Args({1024, 100})
    ->Args({2048, 100})
    ->Args({4096, 100})
    ->Args({4096, 10})
    ->Unit(benchmark::kMillisecond);

// A private mapset for the depth rasters of the load benchmark, removed at
// the end of the benchmark.
struct ScratchMapset {
    std::string dir;
    ScratchMapset() {
        char tmpl[] = "/tmp/orvane-bench-XXXXXX";
        if (char* d = mkdtemp(tmpl)) dir = d;
        setenv("VESKAR_MAPSETS", dir.c_str(), 1);
    }
    ~ScratchMapset() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        unsetenv("VESKAR_MAPSETS");
    }
};

// Loading one step's three depth rasters (tiled DEFLATE GeoTIFFs written
// through the host) into the flood depth layer, which a step listed in the
// flood maps file costs on top of the flood stage.
void BM_UpdateFloodDepth(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    FloodStore& s = flood_store(side);
    ScratchMapset mapset;
    if (mapset.dir.empty()) {
        state.SkipWithError("no scratch mapset");
        return;
    }
    FloodInputs inputs = s.inputs;
    std::vector<float> row(static_cast<size_t>(side));
    for (int k = 0; k < 3; ++k) {
        const std::string name = "depth" + std::to_string(k);
        inputs.entries.push_back({0, FLOOD_PROBABILITIES[k], name});
        const int fd = raster_open_new(name, CELL_FLOAT);
        for (int r = 0; r < side; ++r) {
            for (int c = 0; c < side; ++c) {
                const float d = FLOOD_LEVELS[k] - hand_at(r, c);
                row[static_cast<size_t>(c)] = d > 0 ? d : std::nanf("");
            }
            raster_put_row(fd, row.data(), CELL_FLOAT);
        }
        raster_close(fd);
    }
    inputs.num_entries = 3;
    inputs.steps = {0};
    inputs.num_flood_steps = 1;
    // The layer ends up holding what it held before.
    for (auto _ : state) update_flood_depth(0, inputs, s.layers, s.huc_flood_map);
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * side * side,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_UpdateFloodDepth)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// The HUC boxes, built once at set-up.
void BM_CreateBoxes(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    FloodStore& s = flood_store(side);
    for (auto _ : state) {
        HucBoxes boxes;
        create_bboxes(s.layers.HUC, s.layers.developed, boxes);
        benchmark::DoNotOptimize(boxes.num_boxes);
    }
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * side * side,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CreateBoxes)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
