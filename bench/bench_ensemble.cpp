// Aggregation throughput of an ensemble: 20 replicate maps of 4096 x 4096
// cells (16.8 M; ORVANE_BENCH_ENSEMBLE_SIDE changes the side, and
// ORVANE_BENCH_ENSEMBLE_BAND_MB the memory of a band of rows), written once
// into a temporary mapset (ORVANE_BENCH_ENSEMBLE_DIR: into that directory,
// kept). The counter "cells_x_replicates" is the rate of
// replicate cells aggregated per second.
//
// - Aggregate: the whole aggregation (every replicate map streamed once, the
//   probability maps of five steps, the final one and the mean step written,
//   the summary table);
// - ReadOnly: the same replicate rows read through the same raster reader and
//   nothing else, on one thread: plainly reading the maps;
// - ReadOnlyThreads: the same read on the aggregation's threads, each its
//   slices of 256 rows of every replicate as the aggregation reads them: the
//   floor the aggregation cannot beat (one thread's read is not one for an
//   aggregation on every core);
// - CountRows: the per-cell counting alone on rows already in memory.
//
// Aggregate and ReadOnly are timed on the wall clock: the aggregation works
// on every core, and the time of the benchmark's own thread would leave the
// others' out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/hash_noise.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/raster.h"
#include "host/threads.h"
#include "tools/ensemble.h"

namespace {

constexpr int kReplicates = 20;
constexpr int kSteps = 5;

int side() {
    const char* env = std::getenv("ORVANE_BENCH_ENSEMBLE_SIDE");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 4096;
}

// A replicate's final map: a fifth of the cells developed before the run, a
// third developed in one of the steps (more often where the row is small,
// so that replicates agree in part), a few excluded, the rest undeveloped.
int32_t replicate_value(int replicate, int row, int col, int rows) {
    const uint64_t h =
        mix64((uint64_t(row) << 32 | uint32_t(col)) * 0x9e37u + uint64_t(replicate) * 0x51ed27u);
    const double u = unit(h);
    if (unit(mix64(uint64_t(row) * 7919u + uint64_t(col))) < 0.02) return RASTER_INT_NULL;
    if (unit(mix64(uint64_t(row) * 104729u + uint64_t(col) * 13u)) < 0.2) return 0;
    if (u < 0.5 * (1.0 - double(row) / rows)) return 1 + int32_t(h % kSteps);
    return -1;
}

struct Fixture {
    std::string dir;
    AggregateInputs in;

    Fixture() {
        // ORVANE_BENCH_ENSEMBLE_DIR keeps the replicates and the outputs there,
        // to compare the maps of two builds.
        const char* keep = std::getenv("ORVANE_BENCH_ENSEMBLE_DIR");
        dir = keep && *keep ? std::string(keep) : host_temp_directory() + "/ensemble";
        std::filesystem::create_directories(dir);
        setenv("VESKAR_MAPSETS", dir.c_str(), 1);
        host_set_verbosity(host::Verbosity::Quiet);
        Region region;
        region.rows = region.cols = side();
        region.north = region.rows * 30.0;
        region.east = region.cols * 30.0;
        region.ns_res = region.ew_res = 30;
        raster_set_window(region);
        // A kept directory that already holds the maps of this side is
        // used as it is: writing them takes longer than the benchmarks.
        const std::string stamp = dir + "/fixture.txt", made = "side " + std::to_string(side()) + "\n";
        std::string held, error;
        const bool reuse = keep && *keep && host_read_text_file(stamp, held, error) && held == made;
        std::vector<int32_t> row(size_t(region.cols));
        if (!reuse)
            write_map(
                "sub", [&](int r, int c) { return 1 + (r / 1024) * 4 + c / 1024; }, row);
        for (int i = 0; i < kReplicates; ++i) {
            const std::string name = "rep_" + std::to_string(i);
            if (!reuse)
                write_map(
                    name, [&](int r, int c) { return replicate_value(i, r, c, region.rows); }, row);
            in.replicates.push_back(dir + "/" + name + ".tif");
        }
        if (!reuse && !host_write_text_file(stamp, made, error))
            std::fprintf(stderr, "cannot write %s: %s\n", stamp.c_str(), error.c_str());
        in.num_steps = kSteps;
        in.years = {2025, 2030, 2035, 2040, 2045};
        in.subregions = "sub";
        for (int id = 1; id <= 16 * 16; ++id) {
            in.region_ids.push_back(id);
            in.demand.push_back(std::vector<int>(kSteps, 1000));
        }
        in.summary_path = dir + "/agg_summary.csv";
        // ORVANE_BENCH_ENSEMBLE_BAND_MB: the memory of a band, to compare band heights.
        if (const char* mb = std::getenv("ORVANE_BENCH_ENSEMBLE_BAND_MB"); mb && std::atoi(mb) > 0)
            in.band_bytes = int64_t(std::atoi(mb)) << 20;
    }

    template <class F>
    void write_map(const std::string& name, F value, std::vector<int32_t>& row) {
        const int fd = raster_open_new(name, CELL_INT);
        for (int r = 0; r < raster_window_rows(); ++r) {
            for (int c = 0; c < raster_window_cols(); ++c) row[size_t(c)] = value(r, c);
            raster_put_c_row(fd, row.data());
        }
        raster_close(fd);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void set_rate(benchmark::State& state) {
    const double cells = double(side()) * side() * kReplicates;
    state.counters["cells_x_replicates"] =
        benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
}

void Aggregate(benchmark::State& state) {
    Fixture& f = fixture();
    setenv("VESKAR_OVERWRITE", "1", 1);
    f.in.name = "agg";
    for (auto _ : state) aggregate_ensemble(f.in);
    set_rate(state);
}

void ReadOnly(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<int32_t> row(static_cast<size_t>(side()));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string& path : f.in.replicates) {
            InputRaster map(path);
            for (int r = 0; r < side(); ++r) {
                raster_get_row(map.fd, row.data(), r, CELL_INT);
                sum += row[size_t(r) % row.size()];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    set_rate(state);
}

void ReadOnlyThreads(benchmark::State& state) {
    Fixture& f = fixture();
    const int threads = host_threads(), slices = (side() + 255) / 256;
    for (auto _ : state) {
        std::vector<int64_t> sums(static_cast<size_t>(threads), 0);
        host_run_tasks(threads, threads, [&](int t) {
            std::vector<InputRaster> maps;
            maps.reserve(f.in.replicates.size());
            for (const std::string& path : f.in.replicates) maps.emplace_back(path);
            std::vector<int32_t> row(static_cast<size_t>(side()));
            for (int slice = t; slice < slices; slice += threads)
                for (const InputRaster& map : maps)
                    for (int r = slice * 256; r < std::min(side(), (slice + 1) * 256); ++r) {
                        raster_get_row(map.fd, row.data(), r, CELL_INT);
                        sums[size_t(t)] += row[size_t(r) % row.size()];
                    }
        });
        benchmark::DoNotOptimize(sums.data());
    }
    set_rate(state);
}

// One band of 256 rows counted for every replicate, values made in memory.
void CountRows(benchmark::State& state) {
    const int cols = side(), rows = 256;
    std::vector<std::vector<int32_t>> values(kReplicates, std::vector<int32_t>(size_t(rows) * size_t(cols)));
    for (int i = 0; i < kReplicates; ++i)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                values[size_t(i)][size_t(r) * size_t(cols) + size_t(c)] = replicate_value(i, r, c, side());
    std::vector<int32_t> regions(size_t(cols), 0);
    std::vector<int64_t> counts(static_cast<size_t>(kSteps));
    BandCounts band;
    for (auto _ : state) {
        reset_band(band, rows, cols, kSteps);
        // Row by row across the replicates, as the aggregation reads them.
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < kReplicates; ++i)
                add_replicate_row(band, r, values[size_t(i)].data() + size_t(r) * size_t(cols),
                                  regions.data(), counts.data());
        benchmark::DoNotOptimize(band.by_value.data());
    }
    state.counters["cells_x_replicates"] =
        benchmark::Counter(double(rows) * cols * kReplicates, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(Aggregate)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(ReadOnly)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(ReadOnlyThreads)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(CountRows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
