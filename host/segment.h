// Disk-backed tiled 2-D arrays of fixed-size cells.
//
// A rows x cols array is cut into tiles of rows_per_segment x
// cols_per_segment cells, of which at most `segments_in_memory` are cached.
// An evicted dirty tile is written to the array's own temporary file, which
// is unlinked as soon as it is created so that it never outlives the
// process. When every tile fits in memory the file is never created.
//
// The functions below are the whole interface; segment_get / segment_put and
// the typed forms are inline with a fast path on the most recently used tile.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// One cached tile. Slots are allocated on first use, up to the cache limit.
struct SegmentSlot {
    std::unique_ptr<unsigned char[]> data;
    int tile = -1;           // tile held, -1 when free
    unsigned char dirty = 0; // changed since it was loaded or last written
    int prev = -1;           // recency list, most recent first
    int next = -1;
};

struct Segment {
    Segment() = default;
    Segment(Segment&& other) noexcept;
    Segment& operator=(Segment&& other) noexcept;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();

    // Fast path: the tile used last. A closed array has tile sizes of 0, so
    // every access falls through to the out-of-line path, which reports it.
    unsigned char* cur_data = nullptr;
    unsigned char* cur_dirty = nullptr;
    unsigned cur_row0 = 0;       // first row and column of the current tile
    unsigned cur_col0 = 0;
    unsigned tile_rows = 0;      // rows per tile
    unsigned tile_cols = 0;      // columns per tile (also the row stride in a tile)
    std::size_t cell_bytes = 0;

    // Geometry.
    int rows = 0;
    int cols = 0;
    int tiles_down = 0;          // tile rows
    int tiles_across = 0;        // tile columns
    int row_shift = -1;          // log2 of tile_rows when a power of two, else -1
    int col_shift = -1;
    std::size_t tile_bytes = 0;
    int max_slots = 0;           // tiles kept in memory
    bool all_resident = false;   // every tile fits: no recency bookkeeping, no file

    // Cache.
    std::vector<SegmentSlot> slots;  // capacity max_slots, never reallocated
    std::vector<int> tile_slot;      // tile -> slot, -1 when not in memory
    std::vector<unsigned char> on_disk;  // tile has been written to the file
    int lru_head = -1;
    int lru_tail = -1;

    // Backing file: created on the first write of a tile, unlinked at once.
    std::string path;
    int fd = -1;
    bool is_open = false;

    // A fatal error met on the out-of-line path, rethrown by the inline one.
    std::exception_ptr pending_error;
};

// 1 on success, anything else is failure.
int segment_open(Segment& seg, const std::string& path, int rows, int cols,
                 int rows_per_segment, int cols_per_segment, int cell_bytes,
                 int segments_in_memory);
void segment_get_row(Segment& seg, void* buf, int row);
void segment_put_row(Segment& seg, const void* buf, int row);
void segment_flush(Segment& seg);
void segment_close(Segment& seg);  // frees memory, closes the file; idempotent
bool segment_is_open(const Segment& seg);

// Out-of-line path: makes the tile of (row, col) current, loading it when
// needed, and returns the cell's address. On a closed array, a cell outside it
// or an I/O failure it keeps the fatal error in `pending_error` and returns
// none. It does not throw itself: a call that may throw inside a caller's cell
// loop makes the compiler keep loop-carried floats in general-purpose
// registers, which costs more than the whole lookup.
[[gnu::cold, gnu::noinline]] unsigned char* segment_cell_address_slow(Segment& seg, int row,
                                                                      int col) noexcept;
// Rethrows `pending_error`.
[[gnu::cold, noreturn]] void segment_raise_pending(Segment& seg);

// Address of a cell, valid until the next access to another tile.
[[gnu::always_inline]] inline unsigned char* segment_cell_address(Segment& seg, int row, int col) {
    const unsigned dr = static_cast<unsigned>(row) - seg.cur_row0;
    const unsigned dc = static_cast<unsigned>(col) - seg.cur_col0;
    if (dr < seg.tile_rows && dc < seg.tile_cols) [[likely]]
        return seg.cur_data + (std::size_t(dr) * seg.tile_cols + dc) * seg.cell_bytes;
    unsigned char* p = segment_cell_address_slow(seg, row, col);
    if (p == nullptr) [[unlikely]]
        segment_raise_pending(seg);
    return p;
}

inline void segment_get(Segment& seg, void* cell, int row, int col) {
    std::memcpy(cell, segment_cell_address(seg, row, col), seg.cell_bytes);
}

inline void segment_put(Segment& seg, const void* cell, int row, int col) {
    unsigned char* p = segment_cell_address(seg, row, col);
    std::memcpy(p, cell, seg.cell_bytes);
    *seg.cur_dirty = 1;
}

// Typed forms for arrays whose cell is exactly one T.
template <class T>
inline T segment_get_value(Segment& seg, int row, int col) {
    T value;
    std::memcpy(&value, segment_cell_address(seg, row, col), sizeof(T));
    return value;
}

template <class T>
inline void segment_put_value(Segment& seg, int row, int col, T value) {
    unsigned char* p = segment_cell_address(seg, row, col);
    std::memcpy(p, &value, sizeof(T));
    *seg.cur_dirty = 1;
}
