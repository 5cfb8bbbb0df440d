// GeoTIFF blocks decoded here: GDAL has already parsed the file's header,
// so its metadata gives the coding and every block's offset and size; the
// blocks are read with pread (no shared file position) and inflated with
// libdeflate, one block per task, and the predictor undone as libtiff does.
// Whatever this decoder does not know is left to GDAL, per file when the
// layout is unknown and per block when a block does not decode as expected,
// so the values read and the errors seen stay GDAL's.
#include "host/tiff_read.h"

#include "host/gdal_internal.h"
#include "host/memory.h"
#include "host/messages.h"
#include "host/threads.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace host::detail;

TiffBuffer::TiffBuffer(TiffBuffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      size(std::exchange(o.size, 0)),
      capacity(std::exchange(o.capacity, 0)) {}

TiffBuffer& TiffBuffer::operator=(TiffBuffer&& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    std::swap(capacity, o.capacity);
    return *this;
}

TiffBuffer::~TiffBuffer() {
    if (data) host_free_pages(data, capacity);
}

void tiff_buffer_resize(TiffBuffer& buffer, size_t size) {
    if (size > buffer.capacity) {
        // Grown by half at least: the stored bytes of block rows vary a little.
        const size_t capacity = std::max(size, buffer.capacity + buffer.capacity / 2);
        if (buffer.data) host_free_pages(buffer.data, buffer.capacity);
        buffer.data = nullptr;
        buffer.size = buffer.capacity = 0;
        // Large pages: a block row's buffers are megabytes, touched first by
        // the decoder, and a small page's first touch costs several times more.
        try {
            buffer.data = static_cast<unsigned char*>(host_allocate_pages(capacity));
        } catch (const std::bad_alloc&) {
            host_fatal_error(_("Out of memory decoding a raster map (%zu bytes)"), capacity);
        }
        buffer.capacity = capacity;
    }
    buffer.size = size;
}

TiffBlocks::~TiffBlocks() {
    if (reading_ahead.joinable()) reading_ahead.join();
    if (file >= 0) ::close(file);
}

namespace {

// Blocks larger than this (one huge strip) are left to GDAL, which reads
// them a row at a time.
constexpr uint64_t MAX_BLOCK_BYTES = uint64_t(256) << 20;

bool sample_of(GDALDataType type, TiffSample& sample) {
    switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_UInt32:
        sample = TiffSample::unsigned_int;
        return true;
    case GDT_Int16:
    case GDT_Int32:
        sample = TiffSample::signed_int;
        return true;
    case GDT_Float32:
    case GDT_Float64:
        sample = TiffSample::floating;
        return true;
    default:
        return false;
    }
}

bool parse_u64(const char* text, uint64_t& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

// Rows of block row `block_row` inside the image.
int rows_in_block_row(const TiffBlocks& b, int block_row) {
    return std::min(b.block_height, b.height - block_row * b.block_height);
}

uint64_t block_bytes(const TiffBlocks& b) {
    return uint64_t(b.block_width) * uint64_t(b.block_height) * uint64_t(b.sample_bytes);
}

// Bytes a block may decode to: a whole block, or for the last strip only
// its rows inside the image (tiles are always whole).
bool decoded_size_fits(const TiffBlocks& b, int block_row, uint64_t size) {
    if (size == block_bytes(b)) return true;
    return b.blocks_across == 1 && b.block_width == b.width &&
           size == uint64_t(rows_in_block_row(b, block_row)) * uint64_t(b.width) * uint64_t(b.sample_bytes);
}

bool read_layout(GDALDatasetH ds, TiffBlocks& b) {
    GDALDriverH driver = GDALGetDatasetDriver(ds);
    if (!driver || !EQUAL(GDALGetDriverShortName(driver), "GTiff") || GDALGetRasterCount(ds) != 1)
        return false;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    if (compression && !EQUAL(compression, "DEFLATE")) return false;
    b.deflate = compression != nullptr;
    // Samples of an unusual width or signed bytes are GDAL's to unpack.
    if (GDALGetMetadataItem(band, "NBITS", "IMAGE_STRUCTURE") ||
        GDALGetMetadataItem(band, "PIXELTYPE", "IMAGE_STRUCTURE"))
        return false;
    b.data_type = GDALGetRasterDataType(band);
    if (!sample_of(b.data_type, b.sample)) return false;
    b.sample_bytes = GDALGetDataTypeSizeBytes(b.data_type);
    b.predictor = 1;
    const char* predictor = GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE");
    // Only a codec applies the predictor: uncompressed blocks are stored as they are.
    if (predictor && b.deflate) b.predictor = std::atoi(predictor);
    if (b.predictor < 1 || b.predictor > 3) return false;
    if (b.predictor == 3 && b.sample != TiffSample::floating) return false;

    b.band = band;
    b.width = GDALGetRasterXSize(ds);
    b.height = GDALGetRasterYSize(ds);
    GDALGetBlockSize(band, &b.block_width, &b.block_height);
    if (b.width <= 0 || b.height <= 0 || b.block_width <= 0 || b.block_height <= 0) return false;
    if (block_bytes(b) > MAX_BLOCK_BYTES) return false;
    b.blocks_across = (b.width + b.block_width - 1) / b.block_width;
    b.blocks_down = (b.height + b.block_height - 1) / b.block_height;
    const size_t blocks = size_t(b.blocks_across) * size_t(b.blocks_down);
    b.offsets.resize(blocks);
    b.sizes.resize(blocks);
    for (int y = 0; y < b.blocks_down; ++y)
        for (int x = 0; x < b.blocks_across; ++x) {
            const size_t i = size_t(y) * size_t(b.blocks_across) + size_t(x);
            // A block the file leaves out (sparse) has no offset. GDAL's
            // answers live in a ring of formatting buffers: parsed at once.
            const char* offset = GDALGetMetadataItem(band, CPLSPrintf("BLOCK_OFFSET_%d_%d", x, y), "TIFF");
            if (!parse_u64(offset, b.offsets[i])) return false;
            const char* size = GDALGetMetadataItem(band, CPLSPrintf("BLOCK_SIZE_%d_%d", x, y), "TIFF");
            if (!parse_u64(size, b.sizes[i]) || b.sizes[i] == 0) return false;
            // Stored blocks must be exactly what GDAL reads as a block (a
            // single strip GDAL splits into rows is not).
            if (!b.deflate && !decoded_size_fits(b, y, b.sizes[i])) return false;
        }
    return true;
}

// The block's stored bytes into `out`, read without moving any shared file
// position.
bool read_stored(const TiffBlocks& b, size_t block, unsigned char* out) {
    const uint64_t size = b.sizes[block];
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(b.file, out + done, size_t(size - done), off_t(b.offsets[block] + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

template <typename T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Horizontal differencing undone: each sample adds the one before it,
// wrapping in its own width.
template <typename T>
void undo_differencing(unsigned char* row, int samples) {
    T sum = load<T>(row);
    for (int i = 1; i < samples; ++i) {
        sum = T(sum + load<T>(row + size_t(i) * sizeof(T)));
        store<T>(row + size_t(i) * sizeof(T), sum);
    }
}

void undo_differencing_row(unsigned char* row, int samples, int sample_bytes) {
    switch (sample_bytes) {
    case 1:
        undo_differencing<uint8_t>(row, samples);
        break;
    case 2:
        undo_differencing<uint16_t>(row, samples);
        break;
    case 4:
        undo_differencing<uint32_t>(row, samples);
        break;
    default:
        undo_differencing<uint64_t>(row, samples);
        break;
    }
}

#if defined(__SSE2__)
// Running sum of the sixteen bytes of `v`, plus `carry` in every byte.
inline __m128i sum_16(__m128i v, __m128i carry) {
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    return _mm_add_epi8(v, carry);
}

// The last byte of `v` in every byte.
inline __m128i spread_last(__m128i v) {
    v = _mm_unpackhi_epi8(v, v);
    v = _mm_unpackhi_epi16(v, v);
    return _mm_shuffle_epi32(v, 0xff);
}
#endif

// Sum of `count` bytes, wrapping.
unsigned char byte_total(const unsigned char* data, size_t count) {
    size_t i = 0;
    uint64_t total = 0;
#if defined(__SSE2__)
    // Sums of absolute differences from zero: eight bytes added in one step.
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16)
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
                                                _mm_setzero_si128()));
    total = uint64_t(_mm_cvtsi128_si64(sums)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < count; ++i) total += data[i];
    return static_cast<unsigned char>(total);
}

// The floating-point predictor undone for one row: the row's bytes were
// differenced one after another, after the samples had been split into
// byte planes, most significant plane first.
template <typename T>
void undo_float_predictor(const unsigned char* planes, int samples, unsigned char* out) {
    constexpr size_t B = sizeof(T);
    const size_t n = size_t(samples);
    // The running sum enters each plane with the total of the planes before
    // it, so the planes are summed side by side.
    unsigned char start[B];
    start[0] = 0;
    for (size_t j = 1; j < B; ++j)
        start[j] = static_cast<unsigned char>(start[j - 1] + byte_total(planes + (j - 1) * n, n));
    size_t i = 0;
#if defined(__SSE2__)
    if constexpr (B == 4) {
        __m128i c0 = _mm_set1_epi8(static_cast<char>(start[0]));
        __m128i c1 = _mm_set1_epi8(static_cast<char>(start[1]));
        __m128i c2 = _mm_set1_epi8(static_cast<char>(start[2]));
        __m128i c3 = _mm_set1_epi8(static_cast<char>(start[3]));
        for (; i + 16 <= n; i += 16) {
            // b0: most significant bytes of samples i to i + 15.
            const __m128i b0 = sum_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + i)), c0);
            const __m128i b1 = sum_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + n + i)), c1);
            const __m128i b2 =
                sum_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 2 * n + i)), c2);
            const __m128i b3 =
                sum_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 3 * n + i)), c3);
            c0 = spread_last(b0);
            c1 = spread_last(b1);
            c2 = spread_last(b2);
            c3 = spread_last(b3);
            const __m128i low_lo = _mm_unpacklo_epi8(b3, b2);  // bytes 0 and 1 of samples 0-7
            const __m128i low_hi = _mm_unpackhi_epi8(b3, b2);  // ... of samples 8-15
            const __m128i high_lo = _mm_unpacklo_epi8(b1, b0);
            const __m128i high_hi = _mm_unpackhi_epi8(b1, b0);
            auto* o = reinterpret_cast<__m128i*>(out + i * 4);
            _mm_storeu_si128(o, _mm_unpacklo_epi16(low_lo, high_lo));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(low_lo, high_lo));
            _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(low_hi, high_hi));
            _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(low_hi, high_hi));
        }
        if (i > 0) {
            start[0] = static_cast<unsigned char>(_mm_cvtsi128_si32(c0));
            start[1] = static_cast<unsigned char>(_mm_cvtsi128_si32(c1));
            start[2] = static_cast<unsigned char>(_mm_cvtsi128_si32(c2));
            start[3] = static_cast<unsigned char>(_mm_cvtsi128_si32(c3));
        }
    }
#endif
    // The rest sample by sample, each plane's sum carried on; the samples
    // are stored in the host's (little-endian) order.
    unsigned char sum[B];
    for (size_t j = 0; j < B; ++j) sum[j] = start[j];
    for (; i < n; ++i) {
        T v = 0;
        for (size_t j = 0; j < B; ++j) {
            sum[j] = static_cast<unsigned char>(sum[j] + planes[j * n + i]);
            v = T(v << 8) | T(sum[j]);
        }
        store<T>(out + i * B, v);
    }
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One block into `out` (block_bytes of it) from its stored bytes, read into
// `stored`; false when the block cannot be read or does not decode to what
// its layout says.
bool decode_block(const TiffBlocks& b, int block_row, int block_col, unsigned char* stored,
                  unsigned char* out) {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    const size_t block = size_t(block_row) * size_t(b.blocks_across) + size_t(block_col);
    if (!read_stored(b, block, stored)) return false;
    const size_t stored_size = size_t(b.sizes[block]);
    const size_t full = size_t(block_bytes(b));
    size_t decoded = 0;
    if (b.deflate) {
        if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
        if (!decompressor) return false;
        if (libdeflate_zlib_decompress(decompressor.get(), stored, stored_size, out, full, &decoded) !=
            LIBDEFLATE_SUCCESS)
            return false;
    } else {
        decoded = stored_size;
        std::memcpy(out, stored, std::min(decoded, full));
    }
    if (!decoded_size_fits(b, block_row, decoded)) return false;
    const size_t row_bytes = size_t(b.block_width) * size_t(b.sample_bytes);
    const int rows = int(decoded / row_bytes);
    std::vector<unsigned char> planes(b.predictor == 3 ? row_bytes : 0);
    for (int r = 0; r < rows; ++r) {
        unsigned char* row = out + size_t(r) * row_bytes;
        if (b.predictor == 2) {
            undo_differencing_row(row, b.block_width, b.sample_bytes);
        } else if (b.predictor == 3) {
            std::memcpy(planes.data(), row, row_bytes);
            if (b.sample_bytes == 4)
                undo_float_predictor<uint32_t>(planes.data(), b.block_width, row);
            else
                undo_float_predictor<uint64_t>(planes.data(), b.block_width, row);
        }
    }
    return true;
}

// A block the decoder refused, read by GDAL as it reads any other file.
void read_block_through_gdal(const TiffBlocks& b, int block_row, int block_col, unsigned char* out,
                             const std::string& map_name) {
    const int x0 = block_col * b.block_width;
    const int y0 = block_row * b.block_height;
    const int w = std::min(b.block_width, b.width - x0);
    const int h = rows_in_block_row(b, block_row);
    CPLErr err;
    {
        QuietGdalErrors quiet;
        err = GDALRasterIO(b.band, GF_Read, x0, y0, w, h, out, w, h, b.data_type, 0,
                           GSpacing(b.block_width) * b.sample_bytes);
    }
    if (err != CE_None)
        host_fatal_error(
            _("Unable to read raster map <%s> from file %s (block of rows %d to %d, columns %d to "
              "%d): %s"),
            map_name.c_str(), b.path.c_str(), y0, y0 + h - 1, x0, x0 + w - 1, gdal_error_text().c_str());
}

template <typename Src, typename Dst>
void convert_samples(const unsigned char* src, int count, unsigned char* dest) {
    if constexpr (std::is_same_v<Src, Dst>) {
        std::memcpy(dest, src, size_t(count) * sizeof(Src));
    } else {
        for (int i = 0; i < count; ++i)
            store<Dst>(dest + size_t(i) * sizeof(Dst),
                       static_cast<Dst>(load<Src>(src + size_t(i) * sizeof(Src))));
    }
}

template <typename Dst>
void convert_to(GDALDataType from, const unsigned char* src, int count, unsigned char* dest) {
    switch (from) {
    case GDT_Byte:
        convert_samples<uint8_t, Dst>(src, count, dest);
        break;
    case GDT_UInt16:
        convert_samples<uint16_t, Dst>(src, count, dest);
        break;
    case GDT_Int16:
        convert_samples<int16_t, Dst>(src, count, dest);
        break;
    case GDT_UInt32:
        convert_samples<uint32_t, Dst>(src, count, dest);
        break;
    case GDT_Int32:
        convert_samples<int32_t, Dst>(src, count, dest);
        break;
    case GDT_Float32:
        convert_samples<float, Dst>(src, count, dest);
        break;
    default:
        convert_samples<double, Dst>(src, count, dest);
        break;
    }
}

}  // namespace

bool tiff_open_blocks(GDALDatasetH ds, const std::string& path, TiffBlocks& blocks) {
    // Samples are copied as they are: the host must store them as the file does.
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!read_layout(ds, blocks)) return false;
    blocks.path = path;
    blocks.file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (blocks.file < 0) return false;
    unsigned char order[2] = {0, 0};
    struct stat st {};
    if (::pread(blocks.file, order, 2, 0) != 2 || order[0] != 'I' || order[1] != 'I' ||
        ::fstat(blocks.file, &st) != 0)
        return false;
    // Blocks reaching past the end of the file are GDAL's to report.
    for (size_t i = 0; i < blocks.offsets.size(); ++i)
        if (blocks.offsets[i] > uint64_t(st.st_size) ||
            blocks.sizes[i] > uint64_t(st.st_size) - blocks.offsets[i])
            return false;
    return true;
}

namespace {

// Blocks [first, first + count) of `block_row` into `into`, those the
// decoder refuses marked; safe on a thread of its own while the caller
// uses other rows.
void decode_blocks(const TiffBlocks& b, TiffBlockRow& into, int block_row, int first, int count,
                   int threads) {
    into.block_row = -1;  // until every block is in
    const size_t bytes = size_t(block_bytes(b));
    tiff_buffer_resize(into.cells, size_t(count) * bytes);
    std::vector<size_t> stored_at(size_t(count) + 1, 0);
    for (int k = 0; k < count; ++k)
        stored_at[size_t(k) + 1] =
            stored_at[size_t(k)] +
            size_t(b.sizes[size_t(block_row) * size_t(b.blocks_across) + size_t(first + k)]);
    tiff_buffer_resize(into.stored, stored_at.back());
    into.refused.assign(size_t(count), 0);
    host_run_tasks(count, threads, [&](int k) {
        into.refused[size_t(k)] =
            !decode_block(b, block_row, first + k, into.stored.data + stored_at[size_t(k)],
                          into.cells.data + size_t(k) * bytes);
    });
    into.block_row = block_row;
    into.first_block = first;
    into.block_count = count;
}

}  // namespace

void tiff_decode_rows(TiffBlocks& b, int row, int first_col, int cols, int threads,
                      const std::string& map_name) {
    const int block_row = row / b.block_height;
    const int first = first_col / b.block_width;
    const int last = (first_col + cols - 1) / b.block_width;
    const int count = last - first + 1;
    TiffBlockRow& current = b.current;
    if (current.block_row == block_row && current.first_block <= first && current.first_block + count > last)
        return;
    const bool in_order = block_row == 0 || block_row == b.last_asked + 1;
    b.last_asked = block_row;
    if (b.reading_ahead.joinable()) b.reading_ahead.join();
    if (b.ahead.block_row == block_row && b.ahead.first_block == first && b.ahead.block_count == count) {
        std::swap(current, b.ahead);
    } else {
        decode_blocks(b, current, block_row, first, count, threads);
    }
    b.ahead.block_row = -1;
    const size_t bytes = size_t(block_bytes(b));
    for (int k = 0; k < count; ++k)
        if (current.refused[size_t(k)]) {
            read_block_through_gdal(b, block_row, first + k, current.cells.data + size_t(k) * bytes,
                                    map_name);
            current.refused[size_t(k)] = 0;
        }
    if (threads > 1 && in_order && block_row + 1 < b.blocks_down) {
        // One thread: the maps read side by side each decode ahead, and the
        // rows of this block row are being used meanwhile.
        b.reading_ahead = std::thread([&b, next = block_row + 1, first, count] {
            try {
                decode_blocks(b, b.ahead, next, first, count, 1);
            } catch (...) {
                // Decoded again when it is asked for, where a failure is reported.
                b.ahead.block_row = -1;
            }
        });
    }
}

bool tiff_converts_exactly(GDALDataType from, GDALDataType to) {
    if (from == to) return to == GDT_Int32 || to == GDT_Float32 || to == GDT_Float64;
    switch (to) {
    case GDT_Int32:
        return from == GDT_Byte || from == GDT_UInt16 || from == GDT_Int16;
    case GDT_Float32:
        return from == GDT_Byte || from == GDT_UInt16 || from == GDT_Int16;
    case GDT_Float64:
        return from == GDT_Byte || from == GDT_UInt16 || from == GDT_Int16 || from == GDT_UInt32 ||
               from == GDT_Int32 || from == GDT_Float32;
    default:
        return false;
    }
}

void tiff_copy_row(const TiffBlocks& b, int row, int first_col, int cols, void* dest, GDALDataType type) {
    const TiffBlockRow& current = b.current;
    const int in_block = row - current.block_row * b.block_height;
    const size_t dest_bytes = size_t(GDALGetDataTypeSizeBytes(type));
    const size_t block_cells = size_t(b.block_width) * size_t(b.block_height);
    auto* out = static_cast<unsigned char*>(dest);
    int col = first_col;
    const int end = first_col + cols;
    while (col < end) {
        const int block = col / b.block_width;
        const int within = col - block * b.block_width;
        const int n = std::min(b.block_width - within, end - col);
        const size_t at = size_t(block - current.first_block) * block_cells +
                          size_t(in_block) * size_t(b.block_width) + size_t(within);
        const unsigned char* src = current.cells.data + at * size_t(b.sample_bytes);
        switch (type) {
        case GDT_Int32:
            convert_to<int32_t>(b.data_type, src, n, out);
            break;
        case GDT_Float32:
            convert_to<float>(b.data_type, src, n, out);
            break;
        default:
            convert_to<double>(b.data_type, src, n, out);
            break;
        }
        out += size_t(n) * dest_bytes;
        col += n;
    }
}
