// Cell access through the segment library next to a plain array doing the
// same work. The counter "per_cell" is the time per cell visited.
//
// Arrays are 2048 x 2048 float cells in 64 x 64 tiles (1024 tiles, 16 MB).
// Cache sizes: "all" keeps every tile; "row" keeps one row of tiles plus one
// (33), enough for a row-major scan; "few" keeps 4 tiles.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/segment.h"

namespace {

// Each benchmark builds its data first, either a float vector or a tiled segment holding the same
// generated values, and then times only the cell visits. Plain and segment forms come in pairs
// that run the same arithmetic, so the gap between their per_cell figures is the cost of going
// through the segment library. The segment forms take the number of cached tiles as their
// argument. Read loops end in a store to g_sink and update loops in ClobberMemory, which keep the
// compiler from dropping the work.
constexpr int kRows = 2048;
constexpr int kCols = 2048;
constexpr int kTile = 64;
// 32 x 32 = 1024 tiles. The divisions are exact; a side that is not a multiple of kTile would lose
// its partial tiles from this count.
constexpr int kAllTiles = (kRows / kTile) * (kCols / kTile);

// Results leave through a volatile store: DoNotOptimize on a float would tie
// the accumulator to a general-purpose register for the whole loop.
volatile float g_sink;

void set_per_cell(benchmark::State& state, double cells) {
    // The rate flag gives cells x iterations / seconds and kInvert turns it over into seconds per
    // cell: 4194304 cells in 4.19 ms show as about 1 ns.
    state.counters["per_cell"] = benchmark::Counter(
        cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Depends on the position alone, so both forms hold equal data. Cell (1, 2) gives 31 + 34 = 65,
// hence 0.065; values stay within 0 to 0.999.
float cell_value(int r, int c) { return static_cast<float>((r * 31 + c * 17) % 1000) * 0.001f; }

std::vector<float> make_plain() {
    std::vector<float> v(static_cast<std::size_t>(kRows) * kCols);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) v[static_cast<std::size_t>(r) * kCols + c] = cell_value(r, c);
    return v;
}

void fill_segment(Segment& seg, int cache) {
    // The 4 is the cell size in bytes and must match the float used by the typed and untyped
    // accesses below.
    if (segment_open(seg, host_tempfile(), kRows, kCols, kTile, kTile, 4, cache) != 1) std::abort();
    std::vector<float> row(kCols);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) row[c] = cell_value(r, c);
        segment_put_row(seg, row.data(), r);
    }
    // Flushed during set-up, so that its cost stays out of the caller's timed loop.
    segment_flush(seg);
}

struct Point {
    int row, col;
};

// The fixed seed gives every caller the same sequence, and a shorter list is a prefix of a longer
// one with the same margin. Bounds are inclusive: margin 5 gives rows 5 to 2042.
std::vector<Point> random_points(std::size_t n, int margin) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> rd(margin, kRows - 1 - margin), cd(margin, kCols - 1 - margin);
    std::vector<Point> pts(n);
    for (auto& p : pts) p = {rd(rng), cd(rng)};
    return pts;
}

// ---- Sequential row-major scan: read every cell --------------------------------

void BM_PlainScan(benchmark::State& state) {
    const std::vector<float> v = make_plain();
    for (auto _ : state) {
        float sum = 0.0f;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) sum += v[static_cast<std::size_t>(r) * kCols + c];
        g_sink = sum;
    }
    set_per_cell(state, double(kRows) * kCols);
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);

void BM_SegmentScan(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        float sum = 0.0f;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) sum += segment_get_value<float>(seg, r, c);
        g_sink = sum;
    }
    set_per_cell(state, double(kRows) * kCols);
}
// A row crosses 32 tiles. With 4 kept, at least 28 must be loaded again for every row of cells,
// whereas 33 leaves room for the whole row of tiles.
BENCHMARK(BM_SegmentScan)->ArgName("cache")->Arg(kAllTiles)->Arg(33)->Arg(4)->Unit(benchmark::kMillisecond);

// The untyped form, as used for cells whose size is known only at run time.
void BM_SegmentScanUntyped(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        float sum = 0.0f;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                // segment_get writes the cell through this address, so the variable must be as
                // wide as the segment's 4-byte cells.
                float v;
                segment_get(seg, &v, r, c);
                sum += v;
            }
        g_sink = sum;
    }
    set_per_cell(state, double(kRows) * kCols);
}
BENCHMARK(BM_SegmentScanUntyped)->ArgName("cache")->Arg(kAllTiles)->Unit(benchmark::kMillisecond);

// ---- Sequential row-major scan: read, change and write back every cell --------

void BM_PlainUpdate(benchmark::State& state) {
    std::vector<float> v = make_plain();
    for (auto _ : state) {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                float& x = v[static_cast<std::size_t>(r) * kCols + c];
                // Results carry over between iterations but settle towards 2 (0, 1, 1.5, 1.75), so
                // repeated passes neither overflow nor shrink into denormals.
                x = x * 0.5f + 1.0f;
            }
        benchmark::ClobberMemory();
    }
    set_per_cell(state, double(kRows) * kCols);
}
BENCHMARK(BM_PlainUpdate)->Unit(benchmark::kMillisecond);

void BM_SegmentUpdate(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c)
                segment_put_value<float>(seg, r, c, segment_get_value<float>(seg, r, c) * 0.5f + 1.0f);
        benchmark::ClobberMemory();
    }
    // A read and its write back count as one visit, as in the plain form.
    set_per_cell(state, double(kRows) * kCols);
}
BENCHMARK(BM_SegmentUpdate)->ArgName("cache")->Arg(kAllTiles)->Arg(33)->Arg(4)->Unit(benchmark::kMillisecond);

// ---- Random single cells ---------------------------------------------------------

constexpr std::size_t kRandomCells = 1 << 20;

void BM_PlainRandom(benchmark::State& state) {
    const std::vector<float> v = make_plain();
    const std::vector<Point> pts = random_points(kRandomCells, 0);
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Point& p : pts) sum += v[static_cast<std::size_t>(p.row) * kCols + p.col];
        g_sink = sum;
    }
    set_per_cell(state, double(pts.size()));
}
BENCHMARK(BM_PlainRandom)->Unit(benchmark::kMillisecond);

void BM_SegmentRandom(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    // Smaller caches get 16384 points instead of 1048576 to keep the run short; dividing by
    // pts.size() keeps per_cell comparable.
    const std::vector<Point> pts =
        random_points(state.range(0) >= kAllTiles ? kRandomCells : kRandomCells / 64, 0);
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Point& p : pts) sum += segment_get_value<float>(seg, p.row, p.col);
        g_sink = sum;
    }
    set_per_cell(state, double(pts.size()));
}
BENCHMARK(BM_SegmentRandom)
    ->ArgName("cache")
    ->Arg(kAllTiles)
    ->Arg(256)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// ---- Random windows: the neighbourhood of a random cell, as around a patch -----

constexpr int kRadius = 5;  // 11 x 11 window
// 16384 windows of 121 cells, about 2 million visits in a pass.
constexpr std::size_t kWindows = 1 << 14;

void BM_PlainWindow(benchmark::State& state) {
    std::vector<float> v = make_plain();
    // The margin equals the radius, so windows never leave the grid and the loops need no
    // clamping.
    const std::vector<Point> pts = random_points(kWindows, kRadius);
    for (auto _ : state) {
        for (const Point& p : pts)
            for (int r = p.row - kRadius; r <= p.row + kRadius; ++r)
                for (int c = p.col - kRadius; c <= p.col + kRadius; ++c)
                    v[static_cast<std::size_t>(r) * kCols + c] += 0.25f;
        benchmark::ClobberMemory();
    }
    set_per_cell(state, double(pts.size()) * (2 * kRadius + 1) * (2 * kRadius + 1));
}
BENCHMARK(BM_PlainWindow)->Unit(benchmark::kMillisecond);

void BM_SegmentWindow(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    // An 11-cell span touches at most two 64-cell tiles each way, so even a cache of 4 can hold
    // one whole window. Caches below the full size visit 1024 windows.
    const std::vector<Point> pts =
        random_points(state.range(0) >= kAllTiles ? kWindows : kWindows / 16, kRadius);
    for (auto _ : state) {
        for (const Point& p : pts)
            for (int r = p.row - kRadius; r <= p.row + kRadius; ++r)
                for (int c = p.col - kRadius; c <= p.col + kRadius; ++c)
                    segment_put_value<float>(seg, r, c, segment_get_value<float>(seg, r, c) + 0.25f);
        benchmark::ClobberMemory();
    }
    set_per_cell(state, double(pts.size()) * (2 * kRadius + 1) * (2 * kRadius + 1));
}
BENCHMARK(BM_SegmentWindow)
    ->ArgName("cache")
    ->Arg(kAllTiles)
    ->Arg(256)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// ---- Whole rows -------------------------------------------------------------------

void BM_SegmentGetRow(benchmark::State& state) {
    Segment seg;
    fill_segment(seg, static_cast<int>(state.range(0)));
    std::vector<float> row(kCols);
    for (auto _ : state) {
        // Every row is copied into the same buffer, so the figure includes the copy out of the
        // tiles.
        for (int r = 0; r < kRows; ++r) segment_get_row(seg, row.data(), r);
        benchmark::DoNotOptimize(row.data());
    }
    set_per_cell(state, double(kRows) * kCols);
}
BENCHMARK(BM_SegmentGetRow)->ArgName("cache")->Arg(kAllTiles)->Arg(33)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
