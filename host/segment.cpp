#include "host/segment.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/messages.h"

namespace {

// Makes every access miss the fast path until a tile has been chosen: for any
// row in [0, INT_MAX], row - 0x80000000 (mod 2^32) is at least 2^31.
constexpr unsigned kNoTile = 0x80000000u;

int log2_exact(int n) {
    if (n <= 0 || (n & (n - 1)) != 0) return -1;
    int s = 0;
    while ((1 << s) != n) ++s;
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

void reset_fields(Segment& seg) {
    seg.cur_data = nullptr;
    seg.cur_dirty = nullptr;
    seg.cur_row0 = 0;
    seg.cur_col0 = 0;
    seg.tile_rows = 0;
    seg.tile_cols = 0;
    seg.cell_bytes = 0;
    seg.rows = 0;
    seg.cols = 0;
    seg.tiles_down = 0;
    seg.tiles_across = 0;
    seg.row_shift = -1;
    seg.col_shift = -1;
    seg.tile_bytes = 0;
    seg.max_slots = 0;
    seg.all_resident = false;
    seg.lru_head = -1;
    seg.lru_tail = -1;
    seg.fd = -1;
    seg.is_open = false;
    seg.pending_error = nullptr;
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

void write_tile(Segment& seg, SegmentSlot& slot) {
    ensure_file(seg);
    const unsigned char* p = slot.data.get();
    std::size_t left = seg.tile_bytes;
    off_t off = tile_offset(seg, slot.tile);
    while (left > 0) {
        const ssize_t n = pwrite(seg.fd, p, left, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            host_fatal_error("Cannot write tile %d to the temporary segment file %s: %s", slot.tile,
                             seg.path.c_str(), n < 0 ? std::strerror(errno) : "nothing written");
        p += n;
        left -= static_cast<std::size_t>(n);
        off += n;
    }
    seg.on_disk[slot.tile] = 1;
    slot.dirty = 0;
}

void read_tile(Segment& seg, SegmentSlot& slot, int tile) {
    unsigned char* p = slot.data.get();
    std::size_t left = seg.tile_bytes;
    off_t off = tile_offset(seg, tile);
    while (left > 0) {
        const ssize_t n = pread(seg.fd, p, left, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            host_fatal_error("Cannot read tile %d from the temporary segment file %s: %s", tile,
                             seg.path.c_str(),
                             n < 0 ? std::strerror(errno) : "unexpected end of file");
        p += n;
        left -= static_cast<std::size_t>(n);
        off += n;
    }
}

void lru_unlink(Segment& seg, int s) {
    SegmentSlot& slot = seg.slots[s];
    if (slot.prev >= 0) seg.slots[slot.prev].next = slot.next;
    else seg.lru_head = slot.next;
    if (slot.next >= 0) seg.slots[slot.next].prev = slot.prev;
    else seg.lru_tail = slot.prev;
    slot.prev = slot.next = -1;
}

void lru_push_front(Segment& seg, int s) {
    SegmentSlot& slot = seg.slots[s];
    slot.prev = -1;
    slot.next = seg.lru_head;
    if (seg.lru_head >= 0) seg.slots[seg.lru_head].prev = s;
    seg.lru_head = s;
    if (seg.lru_tail < 0) seg.lru_tail = s;
}

// A slot for a tile that is not in memory: a new one while under the limit,
// otherwise the least recently used one, written out first when dirty.
int take_slot(Segment& seg) {
    if (static_cast<int>(seg.slots.size()) < seg.max_slots) {
        seg.slots.emplace_back();
        SegmentSlot& slot = seg.slots.back();
        slot.data = std::make_unique<unsigned char[]>(seg.tile_bytes);  // zero-filled
        const int s = static_cast<int>(seg.slots.size()) - 1;
        if (!seg.all_resident) lru_push_front(seg, s);
        return s;
    }
    const int s = seg.lru_tail;
    SegmentSlot& slot = seg.slots[s];
    // A slot may be free after a load that failed.
    if (slot.tile >= 0) {
        if (slot.dirty) write_tile(seg, slot);
        seg.tile_slot[slot.tile] = -1;
        slot.tile = -1;
    }
    if (s != seg.lru_head) {
        lru_unlink(seg, s);
        lru_push_front(seg, s);
    }
    // The slot's old contents belong to another tile.
    std::memset(slot.data.get(), 0, seg.tile_bytes);
    return s;
}

// Makes `tile` resident and current; returns its slot.
int select_tile(Segment& seg, int tile, int tile_row, int tile_col) {
    int s = seg.tile_slot[tile];
    if (s >= 0) {
        if (!seg.all_resident && s != seg.lru_head) {
            lru_unlink(seg, s);
            lru_push_front(seg, s);
        }
    } else {
        // The current tile may be the one evicted: forget it until the new
        // one is in place, so that a failure leaves nothing half-loaded.
        seg.cur_row0 = seg.cur_col0 = kNoTile;
        s = take_slot(seg);
        SegmentSlot& slot = seg.slots[s];
        if (seg.on_disk[tile]) read_tile(seg, slot, tile);
        slot.tile = tile;
        slot.dirty = 0;
        seg.tile_slot[tile] = s;
    }
    SegmentSlot& slot = seg.slots[s];
    seg.cur_data = slot.data.get();
    seg.cur_dirty = &slot.dirty;
    seg.cur_row0 = static_cast<unsigned>(tile_row) * seg.tile_rows;
    seg.cur_col0 = static_cast<unsigned>(tile_col) * seg.tile_cols;
    return s;
}

int tile_row_of(const Segment& seg, int row) {
    return seg.row_shift >= 0 ? row >> seg.row_shift : row / static_cast<int>(seg.tile_rows);
}

int tile_col_of(const Segment& seg, int col) {
    return seg.col_shift >= 0 ? col >> seg.col_shift : col / static_cast<int>(seg.tile_cols);
}

void check_row(const Segment& seg, int row, const char* operation) {
    if (!seg.is_open) host_fatal_error("Segment %s on an array that is not open", operation);
    if (row < 0 || row >= seg.rows)
        host_fatal_error("Segment %s: row %d outside the array of %d rows", operation, row,
                         seg.rows);
}

}  // namespace

Segment::Segment(Segment&& other) noexcept { *this = std::move(other); }

Segment& Segment::operator=(Segment&& other) noexcept {
    if (this == &other) return *this;
    segment_close(*this);
    cur_data = other.cur_data;
    cur_dirty = other.cur_dirty;
    cur_row0 = other.cur_row0;
    cur_col0 = other.cur_col0;
    tile_rows = other.tile_rows;
    tile_cols = other.tile_cols;
    cell_bytes = other.cell_bytes;
    rows = other.rows;
    cols = other.cols;
    tiles_down = other.tiles_down;
    tiles_across = other.tiles_across;
    row_shift = other.row_shift;
    col_shift = other.col_shift;
    tile_bytes = other.tile_bytes;
    max_slots = other.max_slots;
    all_resident = other.all_resident;
    // Moving the vectors keeps their buffers, so cur_dirty stays valid.
    slots = std::move(other.slots);
    tile_slot = std::move(other.tile_slot);
    on_disk = std::move(other.on_disk);
    lru_head = other.lru_head;
    lru_tail = other.lru_tail;
    path = std::move(other.path);
    fd = other.fd;
    is_open = other.is_open;
    pending_error = std::move(other.pending_error);
    other.slots.clear();
    other.tile_slot.clear();
    other.on_disk.clear();
    other.path.clear();
    reset_fields(other);
    return *this;
}

Segment::~Segment() { segment_close(*this); }

int segment_open(Segment& seg, const std::string& path, int rows, int cols,
                 int rows_per_segment, int cols_per_segment, int cell_bytes,
                 int segments_in_memory) {
    segment_close(seg);
    if (rows <= 0 || cols <= 0 || rows_per_segment <= 0 || cols_per_segment <= 0 ||
        cell_bytes <= 0)
        return -1;
    // Tiles larger than the array only waste memory.
    const int tr = std::min(rows_per_segment, rows);
    const int tc = std::min(cols_per_segment, cols);
    const int down = rows / tr + (rows % tr != 0);
    const int across = cols / tc + (cols % tc != 0);
    long long total = static_cast<long long>(down) * across;
    if (total > INT_MAX) return -2;
    std::size_t tile_bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(tr), static_cast<std::size_t>(tc),
                               &tile_bytes) ||
        __builtin_mul_overflow(tile_bytes, static_cast<std::size_t>(cell_bytes), &tile_bytes))
        return -2;
    const int n = static_cast<int>(std::clamp<long long>(segments_in_memory, 1, total));
    const bool all_resident = n == total;
    // The file is created only when a tile must leave memory, but a name that
    // could never be created is refused now rather than in the middle of a run.
    if (!path_is_usable(path)) return -3;

    seg.path = path;
    seg.rows = rows;
    seg.cols = cols;
    seg.tile_rows = static_cast<unsigned>(tr);
    seg.tile_cols = static_cast<unsigned>(tc);
    seg.cell_bytes = static_cast<std::size_t>(cell_bytes);
    seg.tiles_down = down;
    seg.tiles_across = across;
    seg.row_shift = log2_exact(tr);
    seg.col_shift = log2_exact(tc);
    seg.tile_bytes = tile_bytes;
    seg.max_slots = n;
    seg.all_resident = all_resident;
    seg.slots.reserve(static_cast<std::size_t>(n));
    seg.tile_slot.assign(static_cast<std::size_t>(total), -1);
    seg.on_disk.assign(static_cast<std::size_t>(total), 0);
    seg.lru_head = seg.lru_tail = -1;
    seg.fd = -1;
    seg.cur_data = nullptr;
    seg.cur_dirty = nullptr;
    seg.cur_row0 = kNoTile;
    seg.cur_col0 = kNoTile;
    seg.is_open = true;
    return 1;
}

unsigned char* segment_cell_address_slow(Segment& seg, int row, int col) noexcept {
    try {
        if (!seg.is_open) host_fatal_error("Segment access to an array that is not open");
        if (row < 0 || row >= seg.rows || col < 0 || col >= seg.cols)
            host_fatal_error(
                "Segment access to row %d, column %d outside the array of %d x %d cells", row, col,
                seg.rows, seg.cols);
        const int tr = tile_row_of(seg, row);
        const int tc = tile_col_of(seg, col);
        select_tile(seg, tr * seg.tiles_across + tc, tr, tc);
        const std::size_t dr = static_cast<unsigned>(row) - seg.cur_row0;
        const std::size_t dc = static_cast<unsigned>(col) - seg.cur_col0;
        return seg.cur_data + (dr * seg.tile_cols + dc) * seg.cell_bytes;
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
    const int tr = tile_row_of(seg, row);
    const std::size_t offset =
        static_cast<std::size_t>(static_cast<unsigned>(row) - static_cast<unsigned>(tr) * seg.tile_rows) *
        seg.tile_cols * seg.cell_bytes;
    for (int tc = 0; tc < seg.tiles_across; ++tc) {
        select_tile(seg, tr * seg.tiles_across + tc, tr, tc);
        const int first = tc * static_cast<int>(seg.tile_cols);
        const int count = std::min(static_cast<int>(seg.tile_cols), seg.cols - first);
        const std::size_t bytes = static_cast<std::size_t>(count) * seg.cell_bytes;
        std::memcpy(out, seg.cur_data + offset, bytes);
        out += bytes;
    }
}

void segment_put_row(Segment& seg, const void* buf, int row) {
    check_row(seg, row, "row write");
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    const int tr = tile_row_of(seg, row);
    const std::size_t offset =
        static_cast<std::size_t>(static_cast<unsigned>(row) - static_cast<unsigned>(tr) * seg.tile_rows) *
        seg.tile_cols * seg.cell_bytes;
    for (int tc = 0; tc < seg.tiles_across; ++tc) {
        select_tile(seg, tr * seg.tiles_across + tc, tr, tc);
        const int first = tc * static_cast<int>(seg.tile_cols);
        const int count = std::min(static_cast<int>(seg.tile_cols), seg.cols - first);
        const std::size_t bytes = static_cast<std::size_t>(count) * seg.cell_bytes;
        std::memcpy(seg.cur_data + offset, in, bytes);
        *seg.cur_dirty = 1;
        in += bytes;
    }
}

void segment_flush(Segment& seg) {
    // Reads always go through the cache, so they see every write already;
    // with every tile in memory there is nothing to gain from a file.
    if (!seg.is_open || seg.all_resident) return;
    for (SegmentSlot& slot : seg.slots)
        if (slot.tile >= 0 && slot.dirty) write_tile(seg, slot);
}

void segment_close(Segment& seg) {
    if (seg.fd >= 0) close(seg.fd);  // the file was unlinked when it was created
    seg.slots.clear();
    seg.slots.shrink_to_fit();
    seg.tile_slot.clear();
    seg.tile_slot.shrink_to_fit();
    seg.on_disk.clear();
    seg.on_disk.shrink_to_fit();
    seg.path.clear();
    reset_fields(seg);
}

bool segment_is_open(const Segment& seg) { return seg.is_open; }
