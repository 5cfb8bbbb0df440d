// Disk-backed tiled 2-D arrays of fixed-size cells.
//
// A rows x cols array is cut into tiles of rows_per_segment x
// cols_per_segment cells, of which at most `segments_in_memory` are cached.
// An evicted dirty tile is written to the array's own temporary file, which
// is unlinked as soon as it is created so that it never outlives the
// process. When every tile fits in memory the file is never created.
//
// The functions below are the whole interface; segment_get / segment_put and
// the typed forms are inline. Access goes through three levels:
//   1. the tile used last (two compares);
//   2. with power-of-two tile sizes, a tile already in memory, found by one
//      index into a per-tile table (inline, no call);
//   3. everything else out of line: loading and evicting tiles, odd tile
//      sizes, errors.
// Every level checks the exact array bounds, also inside partial edge tiles.
// Eviction is a clock over the cached tiles: a tile's reference bit is set
// when it becomes current, so neither level 1 nor level 2 does any recency
// bookkeeping beyond one byte store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host/memory.h"

// Cells changed since the owner last cleared the map, one bit per cell in
// row-major order. Arrays that point to one record it on every write, so a
// reader learns which cells to look at again without scanning them all.
struct SegmentChanges {
    std::vector<uint64_t> bits;
    unsigned cols = 0;
};

inline void segment_mark_changed(SegmentChanges& changes, int row, int col) {
    const std::size_t cell =
        std::size_t(static_cast<unsigned>(row)) * changes.cols + static_cast<unsigned>(col);
    changes.bits[cell >> 6] |= uint64_t{1} << (cell & 63);
}

// One tile buffer in memory. Buffers are taken on first use, up to the
// cache limit, from the segment's arenas.
struct SegmentSlot {
    unsigned char* data = nullptr;
    int tile = -1;  // tile held, -1 when free
};

struct Segment {
    Segment() = default;
    Segment(Segment&& other) noexcept;
    Segment& operator=(Segment&& other) noexcept;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();

    // Level 1: the tile used last. cur_rows / cur_cols are its cells inside
    // the array (edge tiles are partial), 0 when there is no current tile.
    unsigned char* cur_data = nullptr;
    unsigned char* cur_dirty = nullptr;
    unsigned cur_row0 = 0;
    unsigned cur_col0 = 0;
    unsigned cur_rows = 0;
    unsigned cur_cols = 0;
    std::size_t tile_row_bytes = 0;  // bytes of one row inside a tile
    std::size_t cell_bytes = 0;

    // Level 2.
    unsigned rows = 0;
    unsigned cols = 0;
    unsigned tile_rows = 0;  // rows per tile
    unsigned tile_cols = 0;  // columns per tile
    unsigned row_shift = 0;  // log2 of tile_rows / tile_cols when
    unsigned col_shift = 0;  // shift_lookup is set
    bool shift_lookup = false;
    unsigned tiles_across = 0;
    std::vector<unsigned char*> tile_data;  // tile -> its buffer, none when not in memory
    std::vector<unsigned char> tile_dirty;  // changed since loaded or last written
    std::vector<unsigned char> tile_ref;    // used since the clock hand last passed

    // Level 3.
    unsigned tiles_down = 0;
    std::size_t tile_bytes = 0;
    int max_slots = 0;          // tiles kept in memory
    bool all_resident = false;  // every tile fits: nothing is ever written out
    std::vector<SegmentSlot> slots;
    // Tile buffers come in large blocks (fewer page faults than one heap
    // block per tile); the last one is filled up to arena_used bytes.
    std::vector<PageBuffer> arenas;
    std::size_t arena_used = 0;
    int clock_hand = 0;
    std::vector<unsigned char> on_disk;  // tile has been written to the file
    std::string path;
    int fd = -1;  // created on the first write of a tile, unlinked at once
    bool is_open = false;
    // A fatal error met on the out-of-line path, rethrown by the inline one.
    std::exception_ptr pending_error;
    SegmentChanges* changes = nullptr;  // records every write when set
};

// 1 on success, anything else is failure.
int segment_open(Segment& seg, const std::string& path, int rows, int cols, int rows_per_segment,
                 int cols_per_segment, int cell_bytes, int segments_in_memory);
void segment_get_row(Segment& seg, void* buf, int row);
void segment_put_row(Segment& seg, const void* buf, int row);
void segment_flush(Segment& seg);
void segment_close(Segment& seg);  // frees memory, closes the file; idempotent
bool segment_is_open(const Segment& seg);
// True when every tile is in memory for good (the cache holds them all),
// after giving a buffer to each tile that has none yet. Only such an array
// may be read by several threads at once, through a SegmentReader each.
bool segment_make_resident(Segment& seg);

// Level 3: makes the tile of (row, col) current, loading it when needed, and
// returns the cell's address. `access_bytes` is the size of a typed access (0
// for the untyped forms), which must match the cell size. On a closed array, a
// cell outside it, a size mismatch or an I/O failure it keeps the fatal error
// in `pending_error` and returns none. It does not throw: a call that may
// throw inside a caller's cell loop makes the compiler keep loop-carried
// floats in general-purpose registers, which costs more than the whole lookup.
[[gnu::cold, gnu::noinline]] unsigned char* segment_cell_address_slow(Segment& seg, int row, int col,
                                                                      std::size_t access_bytes) noexcept;
// Rethrows `pending_error`.
[[gnu::cold, noreturn]] void segment_raise_pending(Segment& seg);

// Address of a cell, valid until the next access to another tile. Bytes is
// the cell size known at compile time (typed access), 0 when it is not.
// Always inlined: an out-of-line piece of it would be a call that may throw.
template <std::size_t Bytes = 0>
[[gnu::always_inline]] inline unsigned char* segment_cell_address(Segment& seg, int row, int col) {
    const std::size_t cell_bytes = Bytes != 0 ? Bytes : seg.cell_bytes;
    const unsigned dr = static_cast<unsigned>(row) - seg.cur_row0;
    const unsigned dc = static_cast<unsigned>(col) - seg.cur_col0;
    if ((dr < seg.cur_rows) & (dc < seg.cur_cols)) [[likely]]
        return seg.cur_data + std::size_t(dr) * seg.tile_row_bytes + dc * cell_bytes;
    if (seg.shift_lookup && static_cast<unsigned>(row) < seg.rows && static_cast<unsigned>(col) < seg.cols &&
        (Bytes == 0 || Bytes == seg.cell_bytes)) {
        const unsigned tr = static_cast<unsigned>(row) >> seg.row_shift;
        const unsigned tc = static_cast<unsigned>(col) >> seg.col_shift;
        const std::size_t tile = std::size_t(tr) * seg.tiles_across + tc;
        if (unsigned char* data = seg.tile_data[tile]) {
            const unsigned r0 = tr << seg.row_shift;
            const unsigned c0 = tc << seg.col_shift;
            seg.tile_ref[tile] = 1;
            seg.cur_data = data;
            seg.cur_dirty = &seg.tile_dirty[tile];
            seg.cur_row0 = r0;
            seg.cur_col0 = c0;
            seg.cur_rows = seg.rows - r0 < seg.tile_rows ? seg.rows - r0 : seg.tile_rows;
            seg.cur_cols = seg.cols - c0 < seg.tile_cols ? seg.cols - c0 : seg.tile_cols;
            return data + std::size_t(static_cast<unsigned>(row) - r0) * seg.tile_row_bytes +
                   (static_cast<unsigned>(col) - c0) * cell_bytes;
        }
    }
    unsigned char* p = segment_cell_address_slow(seg, row, col, Bytes);
    if (p == nullptr) [[unlikely]]
        segment_raise_pending(seg);
    return p;
}

// Copies one cell; 4-byte cells, the common case, become a single move
// instead of a call.
[[gnu::always_inline]] inline void segment_copy_cell(void* to, const void* from, std::size_t bytes) {
    if (bytes == 4)
        std::memcpy(to, from, 4);
    else
        std::memcpy(to, from, bytes);
}

inline void segment_get(Segment& seg, void* cell, int row, int col) {
    segment_copy_cell(cell, segment_cell_address(seg, row, col), seg.cell_bytes);
}

inline void segment_put(Segment& seg, const void* cell, int row, int col) {
    unsigned char* p = segment_cell_address(seg, row, col);
    segment_copy_cell(p, cell, seg.cell_bytes);
    *seg.cur_dirty = 1;
    if (seg.changes) segment_mark_changed(*seg.changes, row, col);
}

// Typed forms for arrays whose cell is exactly one T (a different cell size
// is a fatal error).
template <class T>
inline T segment_get_value(Segment& seg, int row, int col) {
    T value;
    std::memcpy(&value, segment_cell_address<sizeof(T)>(seg, row, col), sizeof(T));
    return value;
}

template <class T>
inline void segment_put_value(Segment& seg, int row, int col, T value) {
    unsigned char* p = segment_cell_address<sizeof(T)>(seg, row, col);
    std::memcpy(p, &value, sizeof(T));
    *seg.cur_dirty = 1;
    if (seg.changes) segment_mark_changed(*seg.changes, row, col);
}

// One row of tiles of a paged array, taken out so that a scan task can read
// and write it while other tasks work on other rows of tiles. A tile the
// cache holds is used where it is; the others are copied out of the file,
// a run of tiles per read, and written back the same way.
//
// While bands are out, nothing but bands may use the array, and no two bands
// may hold the same row of tiles: the cache then does not change, and each
// of its tiles is written by the one band that holds it.
struct SegmentBand {
    std::vector<unsigned char*> tiles;    // per tile across: its cells, none when not taken
    std::vector<unsigned char> in_cache;  // per tile across: `tiles` points into the cache
    std::vector<unsigned char> dirty;     // per tile across: written since taken
    PageBuffer copies;                    // tiles not in the cache, in file order
    const Segment* array = nullptr;       // whose tiles `tiles` holds
    unsigned tile_row = 0;
};

// Makes the array ready to hand out bands: when the cache holds every tile,
// each has its buffer; otherwise the file exists. Call it before the tasks
// start, which then create nothing.
void segment_begin_bands(Segment& seg);
// Takes row of tiles `tile_row` into the band: the tiles whose entry in
// `wanted` (one per tile across) is nonzero, or all of them when it is null.
// Tiles already taken for the same array and row stay as they are.
void segment_read_band(Segment& seg, SegmentBand& band, unsigned tile_row, const unsigned char* wanted);
// Gives the band's written tiles back: the cache's own are marked changed,
// the copies written to the file.
void segment_write_band(Segment& seg, SegmentBand& band);
// Lets go of every tile taken (what was written must have been given back).
void segment_release_band(SegmentBand& band);

// A cursor of its own over one array, so that threads can read one array at
// once. Over a resident array (segment_make_resident) it never touches the
// array's own state; over a band it reaches only the band's cells; over any
// other it goes through the array's cache and must be the array's only user
// while it is in use.
struct SegmentReader {
    Segment* seg = nullptr;
    bool resident = false;
    SegmentBand* band = nullptr;
    unsigned char* cur_data = nullptr;
    unsigned char* cur_dirty = nullptr;  // the band's mark of the current tile
    unsigned cur_row0 = 0;
    unsigned cur_col0 = 0;
    unsigned cur_rows = 0;
    unsigned cur_cols = 0;

    SegmentReader() = default;
    SegmentReader(Segment& s, bool is_resident) : seg(&s), resident(is_resident) {}
    SegmentReader(Segment& s, SegmentBand& b) : seg(&s), band(&b) {}

    template <std::size_t Bytes>
    [[gnu::always_inline]] unsigned char* address(int row, int col) {
        const unsigned dr = static_cast<unsigned>(row) - cur_row0;
        const unsigned dc = static_cast<unsigned>(col) - cur_col0;
        if ((dr < cur_rows) & (dc < cur_cols)) [[likely]]
            return cur_data + std::size_t(dr) * seg->tile_row_bytes + dc * Bytes;
        if (!resident && band == nullptr) return segment_cell_address<Bytes>(*seg, row, col);
        return select(row, col) + std::size_t(static_cast<unsigned>(row) - cur_row0) * seg->tile_row_bytes +
               (static_cast<unsigned>(col) - cur_col0) * Bytes;
    }

    template <class T>
    [[gnu::always_inline]] T get(int row, int col) {
        T value;
        std::memcpy(&value, address<sizeof(T)>(row, col), sizeof(T));
        return value;
    }

    // Address of (row, col) and, in `count`, how many cells from it on along
    // the row share its tile, so that a caller can walk them directly. A
    // write through it needs mark_tile_written() (and the change recorded).
    template <std::size_t Bytes>
    [[gnu::always_inline]] unsigned char* row_run(int row, int col, unsigned& count) {
        unsigned char* p = address<Bytes>(row, col);
        const unsigned end =
            resident || band != nullptr ? cur_col0 + cur_cols : seg->cur_col0 + seg->cur_cols;
        count = end - static_cast<unsigned>(col);
        return p;
    }
    // Marks the tile row_run last reached as written.
    void mark_tile_written() {
        if (!resident && band == nullptr)
            *seg->cur_dirty = 1;
        else if (cur_dirty)
            *cur_dirty = 1;
    }

    // A resident array is never written out, so a write needs no dirty mark;
    // concurrent writers must write different cells.
    template <class T>
    [[gnu::always_inline]] void put(int row, int col, T value) {
        if (!resident && band == nullptr) return segment_put_value<T>(*seg, row, col, value);
        std::memcpy(address<sizeof(T)>(row, col), &value, sizeof(T));
        if (cur_dirty) *cur_dirty = 1;
        if (seg->changes) segment_mark_changed(*seg->changes, row, col);
    }

private:
    // Makes the tile of (row, col) current. The cell must be inside the array
    // and, over a band, inside one of its tiles (a fatal error if not).
    unsigned char* select(int row, int col);
};
