#include "host/segment.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/messages.h"

namespace {

// Tile buffers are taken from the system in blocks of this size.
constexpr std::size_t ARENA_BYTES = std::size_t{32} << 20;

int log2_exact(unsigned n) {
    if (n == 0 || (n & (n - 1)) != 0) return -1;
    int s = 0;
    while ((1u << s) != n) ++s;
    return s;
}

std::string parent_directory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file must be creatable when it is first needed: its directory exists and
// is writable, and nothing is in the way under that name.
bool path_is_usable(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return false;
    const std::string dir = parent_directory(path);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

void forget_current(Segment& seg) {
    seg.cur_data = nullptr;
    seg.cur_dirty = nullptr;
    seg.cur_row0 = seg.cur_col0 = 0;
    seg.cur_rows = seg.cur_cols = 0;
}

void ensure_file(Segment& seg) {
    if (seg.fd >= 0) return;
    const int fd = open(seg.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        host_fatal_error("Cannot create the temporary segment file %s: %s", seg.path.c_str(),
                         std::strerror(errno));
    // Unlinked at once: the data lives only as long as the descriptor, so
    // neither a fatal error nor an interrupt can leave the file behind.
    unlink(seg.path.c_str());
    seg.fd = fd;
}

off_t tile_offset(const Segment& seg, int tile) {
    return static_cast<off_t>(tile) * static_cast<off_t>(seg.tile_bytes);
}

// Writes `count` consecutive tiles, from `tile` on, in one go.
void write_tiles(Segment& seg, const unsigned char* data, std::size_t tile, std::size_t count) {
    ensure_file(seg);
    std::size_t left = count * seg.tile_bytes;
    off_t off = tile_offset(seg, static_cast<int>(tile));
    while (left > 0) {
        const ssize_t n = pwrite(seg.fd, data, left, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            host_fatal_error("Cannot write tile %zu to the temporary segment file %s: %s", tile,
                             seg.path.c_str(), n < 0 ? std::strerror(errno) : "nothing written");
        data += n;
        left -= static_cast<std::size_t>(n);
        off += n;
    }
    for (std::size_t t = tile; t < tile + count; ++t) seg.on_disk[t] = 1;
}

// Reads `count` consecutive tiles, from `tile` on, in one go.
void read_tiles(Segment& seg, unsigned char* data, std::size_t tile, std::size_t count) {
    std::size_t left = count * seg.tile_bytes;
    off_t off = tile_offset(seg, static_cast<int>(tile));
    while (left > 0) {
        const ssize_t n = pread(seg.fd, data, left, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            host_fatal_error("Cannot read tile %zu from the temporary segment file %s: %s", tile,
                             seg.path.c_str(), n < 0 ? std::strerror(errno) : "unexpected end of file");
        data += n;
        left -= static_cast<std::size_t>(n);
        off += n;
    }
}

void write_tile(Segment& seg, const unsigned char* data, int tile) {
    write_tiles(seg, data, static_cast<std::size_t>(tile), 1);
    seg.tile_dirty[tile] = 0;
}

void read_tile(Segment& seg, unsigned char* data, int tile) {
    read_tiles(seg, data, static_cast<std::size_t>(tile), 1);
}

// A buffer for a tile that is not in memory: a new one while under the limit,
// otherwise the clock's choice (a tile not used since the hand last passed
// it), written out first when dirty. The result holds no tile; `fresh` tells
// whether it is still zero.
int take_slot(Segment& seg, bool& fresh) {
    fresh = true;
    if (static_cast<int>(seg.slots.size()) < seg.max_slots) {
        if (seg.arenas.empty() || seg.arena_used + seg.tile_bytes > seg.arenas.back().size()) {
            // An arena never holds more tiles than the cache may still take;
            // under the address sanitizer each tile is a block of its own,
            // so that an overrun into the next tile is caught.
            const std::size_t left = static_cast<std::size_t>(seg.max_slots) - seg.slots.size();
            const std::size_t per_arena = HOST_PAGES_FROM_HEAP ? 1 : ARENA_BYTES / seg.tile_bytes;
            const std::size_t tiles = std::clamp<std::size_t>(per_arena, 1, left);
            seg.arenas.emplace_back(tiles * seg.tile_bytes);  // zeroed
            seg.arena_used = 0;
        }
        seg.slots.emplace_back();
        seg.slots.back().data = seg.arenas.back().data() + seg.arena_used;
        seg.arena_used += seg.tile_bytes;
        return static_cast<int>(seg.slots.size()) - 1;
    }
    const int n = static_cast<int>(seg.slots.size());
    for (;;) {
        const int s = seg.clock_hand;
        seg.clock_hand = s + 1 == n ? 0 : s + 1;
        SegmentSlot& slot = seg.slots[s];
        if (slot.tile >= 0 && seg.tile_ref[slot.tile]) {
            seg.tile_ref[slot.tile] = 0;
            continue;
        }
        // A slot may be free after a load that failed.
        if (slot.tile >= 0) {
            if (seg.tile_dirty[slot.tile]) write_tile(seg, slot.data, slot.tile);
            seg.tile_data[slot.tile] = nullptr;
            slot.tile = -1;
        }
        fresh = false;
        return s;
    }
}

// Makes `tile` resident and current.
void select_tile(Segment& seg, unsigned tile_row, unsigned tile_col) {
    const std::size_t tile = std::size_t(tile_row) * seg.tiles_across + tile_col;
    unsigned char* data = seg.tile_data[tile];
    if (data == nullptr) {
        // The current tile may be the one evicted: forget it until the new
        // one is in place, so that a failure leaves nothing half-loaded.
        forget_current(seg);
        bool fresh = true;
        const int s = take_slot(seg, fresh);
        SegmentSlot& slot = seg.slots[s];
        // A reused slot holds another tile's cells until they are replaced.
        if (seg.on_disk[tile])
            read_tile(seg, slot.data, static_cast<int>(tile));
        else if (!fresh)
            std::memset(slot.data, 0, seg.tile_bytes);
        slot.tile = static_cast<int>(tile);
        data = slot.data;
        seg.tile_data[tile] = data;
        seg.tile_dirty[tile] = 0;
    }
    seg.tile_ref[tile] = 1;
    seg.cur_data = data;
    seg.cur_dirty = &seg.tile_dirty[tile];
    seg.cur_row0 = tile_row * seg.tile_rows;
    seg.cur_col0 = tile_col * seg.tile_cols;
    seg.cur_rows = std::min(seg.tile_rows, seg.rows - seg.cur_row0);
    seg.cur_cols = std::min(seg.tile_cols, seg.cols - seg.cur_col0);
}

unsigned tile_row_of(const Segment& seg, unsigned row) {
    return seg.shift_lookup ? row >> seg.row_shift : row / seg.tile_rows;
}

unsigned tile_col_of(const Segment& seg, unsigned col) {
    return seg.shift_lookup ? col >> seg.col_shift : col / seg.tile_cols;
}

void check_row(const Segment& seg, int row, const char* operation) {
    if (!seg.is_open) host_fatal_error("Segment %s on an array that is not open", operation);
    if (row < 0 || static_cast<unsigned>(row) >= seg.rows)
        host_fatal_error("Segment %s: row %d outside the array of %u rows", operation, row, seg.rows);
}

// Calls f(tile data at the row, cells in this tile, first column) for each
// tile across the row, making each one current in turn.
template <class F>
void for_each_tile_in_row(Segment& seg, int row, F f) {
    const unsigned r = static_cast<unsigned>(row);
    const unsigned tr = tile_row_of(seg, r);
    const std::size_t offset = std::size_t(r - tr * seg.tile_rows) * seg.tile_row_bytes;
    for (unsigned tc = 0; tc < seg.tiles_across; ++tc) {
        select_tile(seg, tr, tc);
        f(seg.cur_data + offset, seg.cur_cols, seg.cur_col0);
    }
}

}  // namespace

Segment::Segment(Segment&& other) noexcept { *this = std::move(other); }

Segment& Segment::operator=(Segment&& other) noexcept {
    if (this == &other) return *this;
    segment_close(*this);
    // Moving the vectors keeps their buffers, so cur_dirty stays valid.
    cur_data = other.cur_data;
    cur_dirty = other.cur_dirty;
    cur_row0 = other.cur_row0;
    cur_col0 = other.cur_col0;
    cur_rows = other.cur_rows;
    cur_cols = other.cur_cols;
    tile_row_bytes = other.tile_row_bytes;
    cell_bytes = other.cell_bytes;
    tile_cols = other.tile_cols;
    rows = other.rows;
    cols = other.cols;
    tile_rows = other.tile_rows;
    row_shift = other.row_shift;
    col_shift = other.col_shift;
    shift_lookup = other.shift_lookup;
    tiles_across = other.tiles_across;
    tile_data = std::move(other.tile_data);
    tile_dirty = std::move(other.tile_dirty);
    tile_ref = std::move(other.tile_ref);
    tiles_down = other.tiles_down;
    tile_bytes = other.tile_bytes;
    max_slots = other.max_slots;
    all_resident = other.all_resident;
    slots = std::move(other.slots);
    arenas = std::move(other.arenas);
    arena_used = other.arena_used;
    clock_hand = other.clock_hand;
    on_disk = std::move(other.on_disk);
    path = std::move(other.path);
    fd = other.fd;
    is_open = other.is_open;
    pending_error = std::move(other.pending_error);
    changes = other.changes;
    other.fd = -1;  // the descriptor now belongs here
    segment_close(other);
    return *this;
}

Segment::~Segment() { segment_close(*this); }

int segment_open(Segment& seg, const std::string& path, int rows, int cols, int rows_per_segment,
                 int cols_per_segment, int cell_bytes, int segments_in_memory) {
    segment_close(seg);
    if (rows <= 0 || cols <= 0 || rows_per_segment <= 0 || cols_per_segment <= 0 || cell_bytes <= 0)
        return -1;
    // Tiles larger than the array only waste memory.
    const int tr = std::min(rows_per_segment, rows);
    const int tc = std::min(cols_per_segment, cols);
    const int down = rows / tr + (rows % tr != 0);
    const int across = cols / tc + (cols % tc != 0);
    const long long total = static_cast<long long>(down) * across;
    if (total > INT_MAX) return -2;
    std::size_t tile_bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(tr), static_cast<std::size_t>(tc), &tile_bytes) ||
        __builtin_mul_overflow(tile_bytes, static_cast<std::size_t>(cell_bytes), &tile_bytes))
        return -2;
    // The file is created only when a tile must leave memory, but a name that
    // could never be created is refused now rather than in the middle of a run.
    if (!path_is_usable(path)) return -3;
    const int n = static_cast<int>(std::clamp<long long>(segments_in_memory, 1, total));

    const int row_shift = log2_exact(static_cast<unsigned>(tr));
    const int col_shift = log2_exact(static_cast<unsigned>(tc));
    seg.tile_cols = static_cast<unsigned>(tc);
    seg.cell_bytes = static_cast<std::size_t>(cell_bytes);
    seg.tile_row_bytes = seg.tile_cols * seg.cell_bytes;
    seg.rows = static_cast<unsigned>(rows);
    seg.cols = static_cast<unsigned>(cols);
    seg.tile_rows = static_cast<unsigned>(tr);
    seg.shift_lookup = row_shift >= 0 && col_shift >= 0;
    seg.row_shift = seg.shift_lookup ? static_cast<unsigned>(row_shift) : 0;
    seg.col_shift = seg.shift_lookup ? static_cast<unsigned>(col_shift) : 0;
    seg.tiles_across = static_cast<unsigned>(across);
    seg.tile_data.assign(static_cast<std::size_t>(total), nullptr);
    seg.tile_dirty.assign(static_cast<std::size_t>(total), 0);
    seg.tile_ref.assign(static_cast<std::size_t>(total), 0);
    seg.tiles_down = static_cast<unsigned>(down);
    seg.tile_bytes = tile_bytes;
    seg.max_slots = n;
    seg.all_resident = n == total;
    seg.slots.reserve(static_cast<std::size_t>(n));
    seg.clock_hand = 0;
    seg.on_disk.assign(static_cast<std::size_t>(total), 0);
    seg.path = path;
    seg.fd = -1;
    seg.is_open = true;
    forget_current(seg);
    return 1;
}

unsigned char* segment_cell_address_slow(Segment& seg, int row, int col, std::size_t access_bytes) noexcept {
    try {
        if (!seg.is_open) host_fatal_error("Segment access to an array that is not open");
        if (row < 0 || static_cast<unsigned>(row) >= seg.rows || col < 0 ||
            static_cast<unsigned>(col) >= seg.cols)
            host_fatal_error("Segment access to row %d, column %d outside the array of %u x %u cells", row,
                             col, seg.rows, seg.cols);
        if (access_bytes != 0 && access_bytes != seg.cell_bytes)
            host_fatal_error("Segment access of %zu bytes to an array of %zu-byte cells", access_bytes,
                             seg.cell_bytes);
        const unsigned r = static_cast<unsigned>(row), c = static_cast<unsigned>(col);
        select_tile(seg, tile_row_of(seg, r), tile_col_of(seg, c));
        return seg.cur_data + std::size_t(r - seg.cur_row0) * seg.tile_row_bytes +
               (c - seg.cur_col0) * seg.cell_bytes;
    } catch (...) {
        seg.pending_error = std::current_exception();
        return nullptr;
    }
}

void segment_raise_pending(Segment& seg) {
    std::exception_ptr e = std::move(seg.pending_error);
    seg.pending_error = nullptr;
    std::rethrow_exception(e);
}

void segment_get_row(Segment& seg, void* buf, int row) {
    check_row(seg, row, "row read");
    unsigned char* out = static_cast<unsigned char*>(buf);
    for_each_tile_in_row(seg, row, [&](const unsigned char* data, unsigned count, unsigned first) {
        std::memcpy(out + std::size_t(first) * seg.cell_bytes, data, count * seg.cell_bytes);
    });
}

void segment_put_row(Segment& seg, const void* buf, int row) {
    check_row(seg, row, "row write");
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    for_each_tile_in_row(seg, row, [&](unsigned char* data, unsigned count, unsigned first) {
        std::memcpy(data, in + std::size_t(first) * seg.cell_bytes, count * seg.cell_bytes);
        *seg.cur_dirty = 1;
    });
    if (seg.changes)
        for (unsigned col = 0; col < seg.cols; ++col)
            segment_mark_changed(*seg.changes, row, static_cast<int>(col));
}

void segment_flush(Segment& seg) {
    // Reads always go through the cache, so they see every write already;
    // with every tile in memory nothing is ever written out.
    if (!seg.is_open || seg.all_resident) return;
    for (SegmentSlot& slot : seg.slots)
        if (slot.tile >= 0 && seg.tile_dirty[slot.tile]) write_tile(seg, slot.data, slot.tile);
}

void segment_close(Segment& seg) {
    if (seg.fd >= 0) close(seg.fd);  // the file was unlinked when it was created
    seg.fd = -1;
    forget_current(seg);
    seg.tile_cols = 0;
    seg.tile_row_bytes = 0;
    seg.cell_bytes = 0;
    seg.rows = seg.cols = 0;
    seg.tile_rows = 0;
    seg.row_shift = seg.col_shift = 0;
    seg.shift_lookup = false;
    seg.tiles_across = seg.tiles_down = 0;
    std::vector<unsigned char*>().swap(seg.tile_data);
    std::vector<unsigned char>().swap(seg.tile_dirty);
    std::vector<unsigned char>().swap(seg.tile_ref);
    std::vector<unsigned char>().swap(seg.on_disk);
    std::vector<SegmentSlot>().swap(seg.slots);
    std::vector<PageBuffer>().swap(seg.arenas);
    seg.arena_used = 0;
    seg.tile_bytes = 0;
    seg.max_slots = 0;
    seg.all_resident = false;
    seg.clock_hand = 0;
    seg.path.clear();
    seg.is_open = false;
    seg.pending_error = nullptr;
    seg.changes = nullptr;
}

bool segment_is_open(const Segment& seg) { return seg.is_open; }

bool segment_make_resident(Segment& seg) {
    if (!seg.is_open || !seg.all_resident) return false;
    for (unsigned tr = 0; tr < seg.tiles_down; ++tr)
        for (unsigned tc = 0; tc < seg.tiles_across; ++tc)
            if (seg.tile_data[std::size_t(tr) * seg.tiles_across + tc] == nullptr) select_tile(seg, tr, tc);
    return true;
}

namespace {

// Calls f(first tile, tiles) for each run of consecutive tiles across whose
// `wanted` entry is nonzero (all tiles when it is null).
template <class F>
void for_each_tile_run(unsigned across, const unsigned char* wanted, F f) {
    unsigned tc = 0;
    while (tc < across) {
        if (wanted && !wanted[tc]) {
            ++tc;
            continue;
        }
        unsigned end = tc + 1;
        while (end < across && (!wanted || wanted[end])) ++end;
        f(tc, end - tc);
        tc = end;
    }
}

}  // namespace

void segment_begin_bands(Segment& seg) {
    if (!seg.is_open) host_fatal_error("Segment bands of an array that is not open");
    // Every tile then has a place to go back to that no task has to create.
    if (seg.all_resident)
        segment_make_resident(seg);
    else
        ensure_file(seg);
}

void segment_read_band(Segment& seg, SegmentBand& band, unsigned tile_row, const unsigned char* wanted) {
    if (!seg.is_open || tile_row >= seg.tiles_down)
        host_fatal_error("Segment band of row of tiles %u outside the array", tile_row);
    const unsigned across = seg.tiles_across;
    const std::size_t bytes = std::size_t(across) * seg.tile_bytes;
    if (band.array != &seg || band.tile_row != tile_row || band.tiles.size() != across) {
        band.tiles.assign(across, nullptr);
        band.in_cache.assign(across, 0);
        band.dirty.assign(across, 0);
        band.array = &seg;
        band.tile_row = tile_row;
        // No tile points into the copies now; taken again when first needed.
        if (band.copies.size() != bytes) band.copies = PageBuffer();
    }
    const std::size_t first = std::size_t(tile_row) * across;
    auto copy_of = [&](unsigned tc) {
        if (band.copies.size() != bytes) band.copies = PageBuffer(bytes);
        return band.copies.data() + std::size_t(tc) * seg.tile_bytes;
    };
    for_each_tile_run(across, wanted, [&](unsigned tc0, unsigned count) {
        unsigned tc = tc0;
        const unsigned end = tc0 + count;
        while (tc < end) {
            const std::size_t tile = first + tc;
            if (band.tiles[tc] != nullptr) {
                ++tc;
            } else if (seg.tile_data[tile] != nullptr) {
                band.tiles[tc] = seg.tile_data[tile];
                band.in_cache[tc++] = 1;
            } else if (!seg.on_disk[tile]) {
                // Never written: zero, as in the cache.
                band.tiles[tc] = copy_of(tc);
                std::memset(band.tiles[tc++], 0, seg.tile_bytes);
            } else {
                unsigned run = tc + 1;
                while (run < end && band.tiles[run] == nullptr && seg.tile_data[first + run] == nullptr &&
                       seg.on_disk[first + run])
                    ++run;
                read_tiles(seg, copy_of(tc), tile, run - tc);
                for (; tc < run; ++tc) band.tiles[tc] = copy_of(tc);
            }
        }
    });
}

void segment_write_band(Segment& seg, SegmentBand& band) {
    const unsigned across = seg.tiles_across;
    if (band.array != &seg || band.tiles.size() != across) return;
    const std::size_t first = std::size_t(band.tile_row) * across;
    for_each_tile_run(across, band.dirty.data(), [&](unsigned tc0, unsigned count) {
        unsigned tc = tc0;
        const unsigned end = tc0 + count;
        while (tc < end) {
            if (band.in_cache[tc]) {
                seg.tile_dirty[first + tc] = 1;
                ++tc;
                continue;
            }
            unsigned run = tc + 1;
            while (run < end && !band.in_cache[run]) ++run;
            write_tiles(seg, band.tiles[tc], first + tc, run - tc);
            tc = run;
        }
    });
    std::fill(band.dirty.begin(), band.dirty.end(), 0);
}

void segment_release_band(SegmentBand& band) {
    band.tiles.clear();
    band.in_cache.clear();
    band.dirty.clear();
    band.array = nullptr;
}

unsigned char* SegmentReader::select(int row, int col) {
    const unsigned r = static_cast<unsigned>(row), c = static_cast<unsigned>(col);
    const unsigned tr = tile_row_of(*seg, r);
    const unsigned tc = tile_col_of(*seg, c);
    if (band != nullptr) {
        if (r >= seg->rows || c >= seg->cols || tr != band->tile_row || tc >= band->tiles.size() ||
            band->tiles[tc] == nullptr)
            host_fatal_error("Segment access to row %d, column %d outside the tiles of a band", row, col);
        cur_data = band->tiles[tc];
        cur_dirty = &band->dirty[tc];
        cur_row0 = tr * seg->tile_rows;
        cur_col0 = tc * seg->tile_cols;
        cur_rows = std::min(seg->tile_rows, seg->rows - cur_row0);
        cur_cols = std::min(seg->tile_cols, seg->cols - cur_col0);
        return cur_data;
    }
    cur_data = seg->tile_data[std::size_t(tr) * seg->tiles_across + tc];
    cur_row0 = tr * seg->tile_rows;
    cur_col0 = tc * seg->tile_cols;
    cur_rows = std::min(seg->tile_rows, seg->rows - cur_row0);
    cur_cols = std::min(seg->tile_cols, seg->cols - cur_col0);
    return cur_data;
}
