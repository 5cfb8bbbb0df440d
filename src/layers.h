// The layer store: one disk-backed tiled array per raster layer, all of the
// current region's size and one tile geometry, with the flags saying which
// optional layers exist. Also the encoding of the `developed` layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/segment.h"

// Encoding of `developed`:
//   null (-2147483648) excluded, -1 candidate, 0 developed before the run,
//   n >= 1 developed in (1-based) step n, -(n + 1) abandoned in step n.
constexpr int32_t DEVELOPED_CANDIDATE = -1;

// Value stored for a change made in 0-based step `step`.
inline int32_t get_developed_val_from_step(int32_t step, bool abandoned) {
    return abandoned ? -2 - step : step + 1;
}

struct LayerStore {
    Segment developed;             // CELL_INT
    Segment subregions;            // CELL_INT, dense region index
    Segment potential_subregions;  // CELL_INT, with use_potential_subregions
    Segment devpressure;           // CELL_FLOAT
    Segment predictors;            // CELL_FLOAT, folded predictor sum
    Segment probability;           // CELL_FLOAT
    Segment weight;                // CELL_FLOAT, with use_weight
    Segment zoning;                // CELL_INT, with use_zoning
    Segment HAND;                  // CELL_FLOAT, flood probability form
    Segment HUC;                   // CELL_INT, with use_climate
    Segment flood_probability;     // CELL_FLOAT, flood probability form
    Segment adaptive_capacity;     // CELL_FLOAT, with use_climate
    Segment adaptation;            // CELL_INT, with use_climate
    Segment DDF_subregions;        // CELL_INT, own DDF raster
    Segment flood_depth;           // P floats per cell, flood depth form

    bool use_zoning = false;
    bool use_weight = false;
    bool use_potential_subregions = false;
    bool use_climate = false;
};

// Raster names from the command line; an empty text means none.
struct InputMapNames {
    std::string developed;
    std::string subregions;
    std::string subregions_potential;
    std::vector<std::string> predictors;
    std::string development_pressure;
    std::string potential_weight;
    std::string zoning;
    std::string hand;
    std::string huc;
    std::string adaptive_capacity;
    std::string adaptation;
    std::string ddf_subregions;
};

struct SegmentGeometry {
    int rows_per_segment = 64;
    int cols_per_segment = 64;
    int segments_in_memory = 1;
};

// Opens one layer of the current region's size with a new temporary file;
// a failure ends the run with `failure_message` (translated).
void open_layer(Segment& layer, const SegmentGeometry& geometry, int cell_bytes,
                const char* failure_message);

// Closes every open layer, removing its temporary file, in the store's
// closing order.
void close_layers(LayerStore& layers);
