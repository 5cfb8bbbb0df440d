// Disk-backed tiled 2-D arrays of fixed-size cells.
//
// A rows x cols array is cut into tiles of rows_per_segment x
// cols_per_segment cells, of which at most `segments_in_memory` are cached.
// An evicted dirty tile is written to the array's own temporary file, which
// is unlinked as soon as it is created so that it never outlives the
// process. When every tile fits in memory the file is never written.
//
// The functions below are the whole interface; segment_get / segment_put and
// the typed forms are inline with a fast path on the most recently used tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct Segment;  // defined below by the implementation owner

// 1 on success, anything else is failure.
int segment_open(Segment& seg, const std::string& path, int rows, int cols,
                 int rows_per_segment, int cols_per_segment, int cell_bytes,
                 int segments_in_memory);
// inline: void segment_get(Segment& seg, void* cell, int row, int col);
// inline: void segment_put(Segment& seg, const void* cell, int row, int col);
// inline: template <class T> T segment_get_value(Segment& seg, int row, int col);
// inline: template <class T> void segment_put_value(Segment& seg, int row, int col, T value);
void segment_get_row(Segment& seg, void* buf, int row);
void segment_put_row(Segment& seg, const void* buf, int row);
void segment_flush(Segment& seg);
void segment_close(Segment& seg);  // frees memory, closes the file; idempotent
bool segment_is_open(const Segment& seg);
