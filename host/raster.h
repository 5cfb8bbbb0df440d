// Raster maps through GDAL, seen through the current region.
//
// Every map is read as the current region sees it (nearest-neighbour
// resampling, null outside the map); maps in another coordinate reference
// system are refused. New maps are tiled DEFLATE GeoTIFFs (or another
// GeoTIFF layout chosen with raster_set_output_format) written under a
// temporary name and renamed into place at close, with their colours,
// history and metadata: a map appears complete or not at all.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The current region, colours and history come with the maps.
#include "host/colors.h"
#include "host/files.h"
#include "host/history.h"
#include "host/region.h"

enum RasterType { CELL_INT = 0, CELL_FLOAT = 1, CELL_DOUBLE = 2 };

constexpr int32_t RASTER_INT_NULL = INT32_MIN;  // -2147483648

// Longest map name: leaves room within a file name's 255 bytes for the
// unfinished forms of the map's and its colour files' names.
constexpr int RASTER_MAX_NAME_LENGTH = 200;

// Opening a map that cannot be found or read ends the run (fatal error naming it).
int raster_open_old(const std::string& name, const std::string& mapset);
// How hard a new map's tiles are compressed. `fast` trades some file size
// for much less CPU: on noisy float maps the default level searches long
// match chains and can cost many times the reading of the inputs.
enum class RasterCompression { standard, fast };

// A new map in the current mapset; refused (fatal, see
// host_check_output_raster) when it exists and overwriting is not allowed.
int raster_open_new(const std::string& name, RasterType type,
                    RasterCompression compression = RasterCompression::standard);
// Why no map can have that name in the current mapset, or "" when it can:
// an illegal name ("<name> is an illegal raster map name: why") or a
// qualifier naming another mapset.
std::string raster_name_problem(const std::string& name);
// The same, or something other than a file in the way of the new map's
// file. Existing maps are the concern of host_check_output_raster.
std::string raster_new_name_problem(const std::string& name);
void raster_get_row(int fd, void* buf, int row, RasterType type);
// Cells of the current region that an open input map does not cover (they
// read as null), so that loading can warn about a map that misses the region.
int64_t raster_cells_outside(int fd);
// Name of an open map, as it was given.
const std::string& raster_map_name(int fd);
// Rows of the open map's blocks (its tiles or strips): reading any row of
// a block decodes the whole block.
int raster_block_rows(int fd);
// Threads that compress the blocks of the maps written (GDAL's) and decode
// the blocks of the GeoTIFF maps read (1: only the calling thread; with
// more, a map read row after row has its next row of blocks decoded ahead).
void raster_set_threads(int threads);

// An existing map opened for reading, closed with its owner (also when a
// fatal error unwinds). Default-constructed it holds no map.
struct InputRaster {
    int fd = -1;
    InputRaster() = default;
    explicit InputRaster(const std::string& name) : fd(raster_open_old(name, "")) {}
    InputRaster(const InputRaster&) = delete;
    InputRaster& operator=(const InputRaster&) = delete;
    InputRaster(InputRaster&& o) noexcept : fd(o.fd) { o.fd = -1; }
    InputRaster& operator=(InputRaster&&) = delete;
    ~InputRaster();
    void open(const std::string& name) { fd = raster_open_old(name, ""); }
    bool is_open() const { return fd >= 0; }
};
void raster_put_row(int fd, const void* buf, RasterType type);
void raster_put_c_row(int fd, const int32_t* buf);
// Colours, history and metadata items of a map being written: kept in its
// temporary file (the colour files are written beside it at close) and in
// place with the map only once all of it is written.
void raster_set_colors(int fd, const Colors& colors);
void raster_set_history(int fd, const History& history);
void raster_set_metadata(int fd, const std::string& key, const std::string& value);
// What the map shows, in a few words: the band's description.
void raster_set_description(int fd, const std::string& text);

// The file format of the maps written from now on: a GDAL raster driver by
// its short name and its creation options ("NAME=VALUE"), which replace the
// defaults of the same name. Maps are <name>.tif files, so the driver must
// write GeoTIFF files (GTiff, COG); one that can only copy a finished
// dataset (COG) gets a temporary GTiff copied into place. The problem
// functions say why a driver or one creation option cannot be used, or "".
std::string raster_output_driver_problem(const std::string& driver);
std::string raster_creation_option_problem(const std::string& driver, const std::string& option);
// Fatal (without naming an option) when either is refused: check with the
// problem functions first to name the option at fault.
void raster_set_output_format(const std::string& driver, const std::vector<std::string>& creation_options);
// The drivers raster_output_driver_problem accepts, comma-separated.
std::string raster_output_drivers();

// The two options of the format of the maps a program writes, spelled the
// same in every program: format=driver (default GTiff) and
// creation_options=NAME=VALUE[,NAME=VALUE,...], in the section "Output".
struct Option;
struct FormatOptions {
    Option* format = nullptr;
    Option* creation_options = nullptr;
};
FormatOptions raster_define_format_options();
// After parsing, before anything is read: sets the format of the maps
// written, or ends the run naming the option and the value it refuses.
void raster_use_format_options(const FormatOptions& options);
void raster_close(int fd);
// A text file written under an unfinished name (host_write_unfinished_file)
// and where it goes.
struct PendingFile {
    UnfinishedFile file;
    std::string path;
};
// Closes maps being written so that they and the text files `files` appear
// together or not at all (the maps and table of one aggregation): every map
// is completed under its unfinished name first, then all are renamed into
// place. A file one of them replaces is kept aside until all are in place
// and put back if any cannot be. On failure every map and file given is
// discarded and the run ends naming the one at fault. raster_close is this
// for one map.
void raster_close_together(const std::vector<int>& fds, std::vector<PendingFile>& files);
// Abandons a map being written: the temporary file is removed, nothing is renamed.
void raster_unopen(int fd);
// Whether the map file at `path` opens and every block of it reads; on
// false `error` says why. Reads the file's own grid, whatever the region.
bool raster_file_reads_whole(const std::string& path, std::string& error);

inline size_t raster_cell_size(RasterType type) { return type == CELL_DOUBLE ? 8 : 4; }
// One row of the current region's columns.
std::vector<unsigned char> raster_allocate_buf(RasterType type);
std::vector<int32_t> raster_allocate_c_buf();

inline bool raster_is_c_null_value(const int32_t* v) { return *v == RASTER_INT_NULL; }
inline bool raster_is_f_null_value(const float* v) { return std::isnan(*v); }
inline bool raster_is_null_value(const void* cell, RasterType type) {
    switch (type) {
    case CELL_INT: {
        int32_t v;
        std::memcpy(&v, cell, 4);
        return v == RASTER_INT_NULL;
    }
    case CELL_FLOAT: {
        float v;
        std::memcpy(&v, cell, 4);
        return std::isnan(v);
    }
    default: {
        double v;
        std::memcpy(&v, cell, 8);
        return std::isnan(v);
    }
    }
}
void raster_set_null_value(void* cells, int count, RasterType type);
void raster_set_c_null_value(int32_t* cells, int count);
void raster_set_f_null_value(float* cells, int count);
