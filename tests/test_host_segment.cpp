/*
 * Compares a tiled array that keeps a limited number of tiles in memory with a plain byte vector
 * under a long random run of operations, then checks single rules: zeroed fresh cells, an unlinked
 * backing file, fatal errors, moves and refused arguments. The Segment tests keep their files in a
 * TempMapset, open the array with segment_open, which returns 1 on success, and take expected
 * fatal errors as text through fatal_message. A band is a copy of tiles from one row of tiles, so
 * it has to be read, used through a SegmentReader and written back before the array itself is
 * consulted again.
 */
#include "host/segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/memory.h"
#include "host/messages.h"
#include "tests/fixtures.h"

namespace {

// A directory that cannot be opened gives the same empty list as an empty one. The dot entries are
// left out because readdir reports them in an empty directory too.
std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Sizes of one run of the model test: the array and its tiles in cells, the bytes of a cell, and
// in cache the number of tiles asked to stay in memory. A cell_bytes of 4 also switches on the
// float and band operations.
struct ModelCase {
    const char* name;
    int rows, cols, tile_rows, tile_cols, cell_bytes, cache;
};

// GoogleTest finds this by argument lookup and shows a failing parameter by name rather than as
// raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// The cases cover a single cached tile, a few, and all of them (cache larger
// than the tile count is clamped); power-of-two and odd tile sizes; partial
// edge tiles; multi-float cells; tiles larger than the array.
const ModelCase kModelCases[] = {
    {"edge_tiles_cache_1", 130, 70, 64, 64, 4, 1},    {"edge_tiles_cache_3", 130, 70, 64, 64, 4, 3},
    {"edge_tiles_all", 130, 70, 64, 64, 4, 1000},     {"odd_tiles_cache_1", 45, 52, 7, 13, 4, 1},
    {"odd_tiles_cache_5", 45, 52, 7, 13, 4, 5},       {"odd_tiles_all", 45, 52, 7, 13, 4, 28},
    {"three_floats_cache_1", 130, 70, 64, 64, 12, 1}, {"three_floats_cache_2", 70, 80, 16, 32, 12, 2},
    {"three_floats_all", 130, 70, 64, 64, 12, 6},     {"odd_cell_bytes", 33, 29, 8, 8, 3, 2},
    {"tile_larger_than_array", 5, 3, 64, 64, 4, 1},
};

class SegmentModel : public ::testing::TestWithParam<ModelCase> {};

// The array must behave exactly like a plain array under any mix of cell and
// row operations, whatever the cache size.
TEST_P(SegmentModel, MatchesPlainArray) {
    const ModelCase& c = GetParam();
    TempMapset tmp;
    const std::size_t cb = static_cast<std::size_t>(c.cell_bytes);
    const std::size_t row_bytes = cb * static_cast<std::size_t>(c.cols);
    // Zero-filled, because cells that were never put must read as zero and early gets of the loop
    // meet such cells.
    std::vector<unsigned char> model(row_bytes * static_cast<std::size_t>(c.rows), 0);

    Segment seg;
    ASSERT_EQ(
        segment_open(seg, tmp.path("seg"), c.rows, c.cols, c.tile_rows, c.tile_cols, c.cell_bytes, c.cache),
        1);

    // The fixed seed makes a run repeatable: the op number in a failure message leads to the same
    // operation next time.
    std::mt19937 rng(12345);
    auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<unsigned char> cell(cb), row(row_bytes);
    for (int op = 0; op < 20000; ++op) {
        const int r = rnd(c.rows), col = rnd(c.cols);
        // Rows lie one after another in the model. With 70 columns of 4 bytes a row takes 280
        // bytes, so cell (2, 3) begins at 2 * 280 + 3 * 4 = 572.
        unsigned char* m = model.data() + static_cast<std::size_t>(r) * row_bytes + col * cb;
        // Thirteen equal chances: four for a cell put, four for a cell get, and one each for a row
        // put, a row get, a typed put, a typed get and a band. A write reaches the array and the
        // model in the same turn, so the two agree when the next operation starts.
        switch (rnd(13)) {
        case 0:
        case 1:
        case 2:
        case 3:
            for (auto& b : cell) b = static_cast<unsigned char>(rng());
            segment_put(seg, cell.data(), r, col);
            std::memcpy(m, cell.data(), cb);
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            segment_get(seg, cell.data(), r, col);
            ASSERT_EQ(std::memcmp(cell.data(), m, cb), 0) << "cell " << r << "," << col << " op " << op;
            break;
        case 8:
            for (auto& b : row) b = static_cast<unsigned char>(rng());
            segment_put_row(seg, row.data(), r);
            std::memcpy(model.data() + r * row_bytes, row.data(), row_bytes);
            break;
        case 9:
            segment_get_row(seg, row.data(), r);
            ASSERT_EQ(std::memcmp(row.data(), model.data() + r * row_bytes, row_bytes), 0)
                << "row " << r << " op " << op;
            break;
        case 10:
            if (c.cell_bytes == 4) {
                const float v = static_cast<float>(rng()) / 7.0f;
                segment_put_value<float>(seg, r, col, v);
                std::memcpy(m, &v, 4);
            } else if (rnd(50) == 0) {
                // Cells that are not 4 bytes wide use this turn for a flush now and then, about
                // once in 13 * 50 = 650 operations, so that later reads also meet tiles already
                // written out.
                segment_flush(seg);
            }
            break;
        case 11:
            if (c.cell_bytes == 4) {
                const float v = segment_get_value<float>(seg, r, col);
                ASSERT_EQ(std::memcmp(&v, m, 4), 0) << "cell " << r << "," << col << " op " << op;
            }
            break;
        default: {
            // A band of the row of tiles of r: some of its tiles (or all)
            // copied out, read and written there, and put back.
            if (c.cell_bytes != 4 || rnd(4) != 0) break;
            const unsigned tile_row = seg.tile_rows ? static_cast<unsigned>(r) / seg.tile_rows : 0;
            // One byte per tile across, where nonzero asks for the tile. All may be zero, which
            // makes an empty band.
            std::vector<unsigned char> wanted(seg.tiles_across);
            for (auto& w : wanted) w = static_cast<unsigned char>(rnd(2));
            bool all = rnd(3) == 0;
            segment_begin_bands(seg);
            SegmentBand band;
            segment_read_band(seg, band, tile_row, all ? nullptr : wanted.data());
            // Made before the second segment_read_band below and used after it, so the reader must
            // see tiles that join the band later.
            SegmentReader reader(seg, band);
            // Taking the rest later keeps what was taken, and writes to it.
            if (!all && rnd(2) == 0) {
                // The first tile taken, or wanted.size() when none was; then there is no cell to
                // write and the step is skipped.
                const int c0 = static_cast<int>(std::find(wanted.begin(), wanted.end(), 1) - wanted.begin());
                if (c0 < static_cast<int>(wanted.size())) {
                    const int wr = static_cast<int>(tile_row * seg.tile_rows);
                    const int wc = c0 * static_cast<int>(seg.tile_cols);
                    const float w = static_cast<float>(rng()) / 5.0f;
                    // Goes into the band's copy before the remaining tiles are taken. If the
                    // second read fetched this tile afresh, the value would be lost and the
                    // comparison below would fail.
                    reader.put<float>(wr, wc, w);
                    std::memcpy(model.data() + static_cast<std::size_t>(wr) * row_bytes + wc * cb, &w, 4);
                }
                segment_read_band(seg, band, tile_row, nullptr);
                all = true;
            }
            const int first = static_cast<int>(tile_row * seg.tile_rows);
            // The last row of tiles may reach past the array: with 130 rows in tiles of 64, tile
            // row 2 starts at 128 and ends at 130 instead of 192.
            const int last = std::min(c.rows, first + static_cast<int>(seg.tile_rows));
            for (int br = first; br < last; ++br)
                for (int bc = 0; bc < c.cols; ++bc) {
                    // Cells of tiles that were not taken are passed over, since reading them
                    // through the reader is fatal.
                    if (!all && !wanted[static_cast<unsigned>(bc) / seg.tile_cols]) continue;
                    unsigned char* bm = model.data() + static_cast<std::size_t>(br) * row_bytes + bc * cb;
                    const float v = reader.get<float>(br, bc);
                    ASSERT_EQ(std::memcmp(&v, bm, 4), 0) << "band cell " << br << "," << bc << " op " << op;
                    if (rnd(3) == 0) {
                        const float w = static_cast<float>(rng()) / 3.0f;
                        reader.put<float>(br, bc, w);
                        std::memcpy(bm, &w, 4);
                    }
                }
            // Has to come before the next operation, which goes to the array directly and would
            // compare old cells with a newer model.
            segment_write_band(seg, band);
            break;
        }
        }
    }
    // The rows are checked once more after the flush, which covers cells that were written late
    // and not read since.
    segment_flush(seg);
    for (int r = 0; r < c.rows; ++r) {
        segment_get_row(seg, row.data(), r);
        ASSERT_EQ(std::memcmp(row.data(), model.data() + r * row_bytes, row_bytes), 0) << "row " << r;
    }
    // Column-major pass: the worst order for a small cache.
    for (int col = 0; col < c.cols; ++col)
        for (int r = 0; r < c.rows; ++r) {
            segment_get(seg, cell.data(), r, col);
            ASSERT_EQ(std::memcmp(cell.data(), model.data() + r * row_bytes + col * cb, cb), 0);
        }

    // Only a cache smaller than the array ever touches the disk.
    const int tiles = ((c.rows + c.tile_rows - 1) / c.tile_rows) * ((c.cols + c.tile_cols - 1) / c.tile_cols);
    // Tile counts are rounded up: 130 by 70 cells in tiles of 64 give 3 * 2 = 6 tiles. A cache of
    // 3 must evict and so has a file, while 1000 never needs one and fd stays -1.
    if (c.cache >= tiles)
        EXPECT_EQ(seg.fd, -1);
    else
        EXPECT_GE(seg.fd, 0);
    // The array is still open here, so its temporary file must already have lost its name in the
    // directory.
    EXPECT_TRUE(directory_entries(tmp.dir).empty());
    segment_close(seg);
}

// The suffix becomes part of the test name, so names in the table have to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SegmentModel, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Segment, FreshCellsReadAsZero) {
    TempMapset tmp;
    Segment seg;
    // 100 cells in tiles of 16 make 7 by 7 tiles for two slots, so the reads below keep replacing
    // tiles.
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), 100, 100, 16, 16, 8, 2), 1);
    // Fill one tile so that its slot is reused for tiles never written.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) segment_put_value<double>(seg, r, c, -1.5);
    // A slot still holding -1.5 from the first tile would show up in cells outside rows and
    // columns 0 to 15.
    for (int r = 0; r < 100; r += 7)
        for (int c = 0; c < 100; c += 5)
            ASSERT_EQ(segment_get_value<double>(seg, r, c), (r < 16 && c < 16) ? -1.5 : 0.0);
}

// Resident tiles come from blocks of 32 MB: 64 MB of tiles span several,
// and no two tiles may share bytes.
TEST(Segment, TilesFromSeveralBlocksKeepTheirOwnCells) {
    TempMapset tmp;
    Segment seg;
    const int size = 4096;
    // The cache exceeds the 64 * 64 = 4096 tiles of the array, so all stay resident. A tile takes
    // 64 * 64 * 4 bytes = 16 KB.
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), size, size, 64, 64, 4, 1 << 20), 1);
    for (int r = 0; r < size; r += 64)
        for (int c = 0; c < size; c += 64) {
            // The first and last cell of a tile get values derived from its position, so
            // overlapping tiles would spoil each other's ends. The largest, 4032 * 4096 + 4032 =
            // 16519104, fits well into int32_t.
            segment_put_value<int32_t>(seg, r, c, r * size + c);
            segment_put_value<int32_t>(seg, r + 63, c + 63, -(r * size + c));
        }
    for (int r = 0; r < size; r += 64)
        for (int c = 0; c < size; c += 64) {
            ASSERT_EQ(segment_get_value<int32_t>(seg, r, c), r * size + c);
            ASSERT_EQ(segment_get_value<int32_t>(seg, r + 63, c + 63), -(r * size + c));
            ASSERT_EQ(segment_get_value<int32_t>(seg, r + 1, c), 0);
        }
}

TEST(PageBuffer, StartsZeroedAndMovesItsOwnership) {
    // A single byte, 4096 bytes, and one byte more than a large page, so lengths need not be
    // multiples of HOST_LARGE_PAGE.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, HOST_LARGE_PAGE + 1}) {
        PageBuffer buffer(bytes);
        ASSERT_NE(buffer.data(), nullptr);
        for (std::size_t k = 0; k < bytes; k += 997) ASSERT_EQ(buffer.data()[k], 0) << bytes;
        buffer.data()[bytes - 1] = 7;
        PageBuffer moved(std::move(buffer));
        // Two owners of one block would both release it, so the source has to give up its pointer.
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(moved.size(), bytes);
        EXPECT_EQ(moved.data()[bytes - 1], 7);
    }
}

TEST(Segment, FileIsUnlinkedWhileOpenAndClosedAfterwards) {
    TempMapset tmp;
    const std::string path = tmp.path("layer");
    int fd = -1;
    {
        Segment seg;
        ASSERT_EQ(segment_open(seg, path, 200, 200, 64, 64, 4, 1), 1);
        for (int r = 0; r < 200; ++r)
            for (int c = 0; c < 200; ++c) segment_put_value<int32_t>(seg, r, c, r * 1000 + c);
        segment_flush(seg);
        // Kept outside the block, since seg is gone when the descriptor is tested.
        fd = seg.fd;
        ASSERT_GE(fd, 0) << "evictions must have created the file";
        EXPECT_FALSE(file_exists(path));
        EXPECT_TRUE(directory_entries(tmp.dir).empty());
        // Tiles now come back from a file without a name: the open descriptor still reaches its
        // data.
        for (int r = 199; r >= 0; --r)
            for (int c = 199; c >= 0; --c) ASSERT_EQ(segment_get_value<int32_t>(seg, r, c), r * 1000 + c);
    }  // the destructor closes
    // fcntl fails on a closed descriptor. The check stands before directory_entries, whose opendir
    // could be given the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(directory_entries(tmp.dir).empty());
}

TEST(Segment, CloseIsIdempotentAndAccessAfterCloseIsFatal) {
    TempMapset tmp;
    Segment seg;
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), 10, 10, 4, 4, 4, 1), 1);
    segment_put_value<float>(seg, 3, 3, 2.0f);
    segment_close(seg);
    segment_close(seg);
    EXPECT_FALSE(segment_is_open(seg));
    EXPECT_NE(fatal_message([&] { segment_get_value<float>(seg, 3, 3); }).find("not open"),
              std::string::npos);
    // A closed array can be opened again, fresh.
    ASSERT_EQ(segment_open(seg, tmp.path("seg2"), 10, 10, 4, 4, 4, 1), 1);
    EXPECT_EQ(segment_get_value<float>(seg, 3, 3), 0.0f);
}

TEST(Segment, OutOfRangeCellsAndRowsAreFatal) {
    TempMapset tmp;
    Segment seg;
    // 10 rows in tiles of 4 need 3 rows of tiles with room for 12, so row 10 has a place in a tile
    // but none in the array.
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), 10, 12, 4, 4, 4, 2), 1);
    segment_put_value<int32_t>(seg, 0, 0, 1);
    EXPECT_NE(fatal_message([&] { segment_get_value<int32_t>(seg, 10, 0); }).find("row 10, column 0"),
              std::string::npos);
    EXPECT_NE(fatal_message([&] { segment_get_value<int32_t>(seg, 0, -1); }).find("row 0, column -1"),
              std::string::npos);
    // Rows 8 and 9 fill only half of the last tile row: the rest is outside.
    segment_put_value<int32_t>(seg, 9, 11, 5);
    EXPECT_NE(fatal_message([&] { segment_get_value<int32_t>(seg, 10, 11); }).find("row 10, column 11"),
              std::string::npos);
    std::vector<int32_t> row(12);
    EXPECT_NE(fatal_message([&] { segment_get_row(seg, row.data(), -1); }).find("row -1"), std::string::npos);
    EXPECT_NE(fatal_message([&] { segment_put_row(seg, row.data(), 10); }).find("row 10"), std::string::npos);
    EXPECT_EQ(segment_get_value<int32_t>(seg, 0, 0), 1);
}

// A band reaches only the tiles it took.
TEST(Segment, BandReachesOnlyItsLoadedTiles) {
    TempMapset tmp;
    Segment seg;
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), 16, 16, 4, 4, 4, 2), 1);
    segment_begin_bands(seg);
    SegmentBand band;
    // One flag per tile across. In tile row 1, rows 4 to 7, columns 0 to 3 and 8 to 15 are taken
    // and columns 4 to 7 are not.
    const unsigned char wanted[4] = {1, 0, 1, 1};
    segment_read_band(seg, band, 1, wanted);
    SegmentReader reader(seg, band);
    EXPECT_EQ(reader.get<int32_t>(5, 2), 0);
    // In turn: a tile of this row that was not taken, the row of tiles above, the one below, and a
    // column past the end of the array.
    for (auto [row, col] : {std::pair{5, 5}, std::pair{3, 2}, std::pair{8, 0}, std::pair{5, 16}})
        EXPECT_NE(fatal_message([&] { reader.get<int32_t>(row, col); }).find("outside the tiles of a band"),
                  std::string::npos)
            << row << "," << col;
    EXPECT_NE(fatal_message([&] { segment_read_band(seg, band, 4, nullptr); }).find("outside the array"),
              std::string::npos);
}

TEST(Segment, TypedAccessMustMatchTheCellSize) {
    TempMapset tmp;
    Segment seg;
    // Typed access needs sizeof(T) to equal the cell size: a 12-byte cell takes neither a float of
    // 4 bytes nor a double of 8, although both would fit in it.
    ASSERT_EQ(segment_open(seg, tmp.path("seg"), 10, 10, 4, 4, 12, 4), 1);
    EXPECT_NE(fatal_message([&] {
                  segment_get_value<float>(seg, 5, 5);
              }).find("Segment access of 4 bytes to an array of 12-byte cells"),
              std::string::npos);
    EXPECT_THROW(segment_put_value<double>(seg, 0, 0, 1.0), host::FatalError);
}

TEST(Segment, MoveTransfersTheArray) {
    TempMapset tmp;
    Segment a;
    ASSERT_EQ(segment_open(a, tmp.path("seg"), 40, 40, 8, 8, 4, 2), 1);
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 40; ++c) segment_put_value<int32_t>(a, r, c, r - c);
    Segment b(std::move(a));
    EXPECT_FALSE(segment_is_open(a));
    EXPECT_THROW(segment_get_value<int32_t>(a, 0, 0), host::FatalError);
    Segment c;
    ASSERT_EQ(segment_open(c, tmp.path("other"), 5, 5, 4, 4, 4, 1), 1);
    // The target is open with an array of its own, which the assignment has to give up for the 40
    // by 40 one.
    c = std::move(b);
    for (int r = 0; r < 40; ++r)
        for (int col = 0; col < 40; ++col) ASSERT_EQ(segment_get_value<int32_t>(c, r, col), r - col);
}

TEST(Segment, OpenRefusesBadArguments) {
    TempMapset tmp;
    // One plain file serves two cases: as a parent that is no directory, and as a name already in
    // use.
    write_text(tmp.path("taken"), "x");
    struct Case {
        const char* what;
        std::string path;
        int rows, cols, tile_rows, tile_cols, cell_bytes, cache;
    };
    // One argument is wrong per row. Nine tiles cover the array, so the case with cache 9 would
    // never need its file, and the missing directory is refused all the same.
    const Case cases[] = {
        {"zero rows", tmp.path("a"), 0, 10, 4, 4, 4, 1},
        {"zero columns", tmp.path("a"), 10, 0, 4, 4, 4, 1},
        {"negative rows", tmp.path("a"), -3, 10, 4, 4, 4, 1},
        {"zero tile rows", tmp.path("a"), 10, 10, 0, 4, 4, 1},
        {"zero tile columns", tmp.path("a"), 10, 10, 4, 0, 4, 1},
        {"zero cell bytes", tmp.path("a"), 10, 10, 4, 4, 0, 1},
        {"missing directory", tmp.path("no/such/dir/a"), 10, 10, 4, 4, 4, 1},
        {"missing directory, all tiles cached", tmp.path("no/a"), 10, 10, 4, 4, 4, 9},
        {"parent is a file", tmp.path("taken") + "/a", 10, 10, 4, 4, 4, 1},
        {"name already taken", tmp.path("taken"), 10, 10, 4, 4, 4, 1},
        {"empty name", "", 10, 10, 4, 4, 4, 1},
    };
    for (const Case& c : cases) {
        Segment seg;
        EXPECT_NE(segment_open(seg, c.path, c.rows, c.cols, c.tile_rows, c.tile_cols, c.cell_bytes, c.cache),
                  1)
            << c.what;
        EXPECT_FALSE(segment_is_open(seg)) << c.what;
    }
    // A cache of zero or fewer tiles still works, with one tile.
    Segment seg;
    EXPECT_EQ(segment_open(seg, tmp.path("b"), 10, 10, 4, 4, 4, 0), 1);
    EXPECT_EQ(seg.max_slots, 1);
}

// I/O failures on the temporary file end the run naming the operation. The
// file descriptor is swapped for a read-only /dev/null to make them happen.
void break_file(Segment& seg) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_GE(seg.fd, 0);
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    // dup2 keeps the descriptor number, so seg goes on using it unaware. Reads from /dev/null
    // return zero bytes, and writes fail because it was opened read-only.
    ASSERT_GE(dup2(null_fd, seg.fd), 0);
    close(null_fd);
}

TEST(Segment, IoFailuresAreFatal) {
    TempMapset tmp;
    {
        Segment seg;
        // 8 by 8 cells in tiles of 4 are tiles 0 and 1 above and 2 and 3 below, sharing a single
        // slot.
        ASSERT_EQ(segment_open(seg, tmp.path("w"), 8, 8, 4, 4, 4, 1), 1);
        segment_put_value<int32_t>(seg, 0, 0, 1);
        segment_put_value<int32_t>(seg, 0, 4, 2);  // evicts tile 0: the file exists now
        break_file(seg);
        // Cell (4, 0) lies in tile 2, so the changes of tile 1 have to go to the file first, and
        // that write fails.
        EXPECT_NE(
            fatal_message([&] { segment_put_value<int32_t>(seg, 4, 0, 3); }).find("Cannot write tile 1"),
            std::string::npos);
    }
    {
        Segment seg;
        ASSERT_EQ(segment_open(seg, tmp.path("r"), 8, 8, 4, 4, 4, 1), 1);
        segment_put_value<int32_t>(seg, 0, 0, 1);
        segment_put_value<int32_t>(seg, 0, 4, 2);
        segment_flush(seg);  // tile 1 is clean: loading tile 0 only reads
        break_file(seg);
        // Tile 0 was written out when it was evicted, so it has to come from the file, which now
        // gives no bytes.
        EXPECT_NE(fatal_message([&] { segment_get_value<int32_t>(seg, 0, 0); }).find("Cannot read tile 0"),
                  std::string::npos);
        // Nothing half-loaded is served afterwards.
        EXPECT_THROW(segment_get_value<int32_t>(seg, 0, 1), host::FatalError);
    }
}

}  // namespace
