// The blocks of a GeoTIFF read from the file and decoded here, on several
// threads, instead of one at a time by GDAL: DEFLATE or uncompressed, no
// predictor, horizontal differencing or the floating-point predictor, one
// band of 8- to 64-bit samples, tiled or stripped, little-endian. Any other
// file is read through GDAL. Private to host/ (the header includes GDAL).
#pragma once

#include <gdal.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

enum class TiffSample { unsigned_int, signed_int, floating };

// Memory for decoded blocks, mapped from the system and given back to it
// when freed: left in the heap, megabytes of it would stay part of the
// process long after the maps are closed. Contents are not kept when it grows.
struct TiffBuffer {
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    TiffBuffer() = default;
    TiffBuffer(const TiffBuffer&) = delete;
    TiffBuffer& operator=(const TiffBuffer&) = delete;
    TiffBuffer(TiffBuffer&& o) noexcept;
    TiffBuffer& operator=(TiffBuffer&& o) noexcept;
    ~TiffBuffer();
};
// Fatal when the system has no memory to give.
void tiff_buffer_resize(TiffBuffer& buffer, size_t size);

// Blocks [first_block, first_block + block_count) of one block row (a row
// of tiles, or one strip), decoded block after block, each block_width by
// block_height samples in the host's byte order.
struct TiffBlockRow {
    int block_row = -1;  // -1: none
    int first_block = 0;
    int block_count = 0;
    TiffBuffer cells;
    // Their stored (compressed) bytes, kept between block rows so that no
    // block allocates memory.
    TiffBuffer stored;
    std::vector<char> refused;  // blocks the decoder left to GDAL
};

// Where a file's blocks are and how they are coded, and the block rows
// decoded.
struct TiffBlocks {
    std::string path;  // for messages
    int file = -1;     // descriptor the blocks are read from
    GDALRasterBandH band = nullptr;
    GDALDataType data_type = GDT_Unknown;
    int width = 0;  // cells
    int height = 0;
    int block_width = 0;  // the image's width for strips
    int block_height = 0;
    int blocks_across = 0;
    int blocks_down = 0;
    int sample_bytes = 0;
    TiffSample sample = TiffSample::unsigned_int;
    bool deflate = false;
    int predictor = 1;
    std::vector<uint64_t> offsets;  // [block_row * blocks_across + block_col]
    std::vector<uint64_t> sizes;

    TiffBlockRow current;  // the block row rows are copied from
    // While rows are read in order, the next block row is decoded in the
    // background into `ahead`.
    TiffBlockRow ahead;
    std::thread reading_ahead;
    int last_asked = -1;  // the block row asked for last

    TiffBlocks() = default;
    TiffBlocks(const TiffBlocks&) = delete;
    TiffBlocks& operator=(const TiffBlocks&) = delete;
    ~TiffBlocks();
};

// Fills `blocks` for band 1 of the GTiff dataset `ds` read from `path` and
// returns true when its layout is one decoded here; false leaves the file
// to GDAL.
bool tiff_open_blocks(GDALDatasetH ds, const std::string& path, TiffBlocks& blocks);

// Decodes the blocks of the block row holding `row` that cover columns
// [first_col, first_col + cols), on up to `threads` threads, unless they
// are decoded already; with more than one thread and block rows asked for
// in order, the next block row is decoded in the background meanwhile. A
// block the decoder refuses is read through GDAL (on the calling thread);
// one GDAL cannot read either ends the run naming the map and its file.
void tiff_decode_rows(TiffBlocks& blocks, int row, int first_col, int cols, int threads,
                      const std::string& map_name);

// Samples [first_col, first_col + cols) of `row`, whose block row
// tiff_decode_rows decoded, converted to `type` (Int32, Float32 or
// Float64). Only conversions that keep every value exactly are made:
// tiff_converts_exactly says which.
bool tiff_converts_exactly(GDALDataType from, GDALDataType to);
void tiff_copy_row(const TiffBlocks& blocks, int row, int first_col, int cols, void* dest, GDALDataType type);
