// The layer store: one disk-backed tiled array per raster layer, all of the
// current region's size and one tile geometry, with the flags saying which
// optional layers exist. Also the encoding of the `developed` layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/raster.h"
#include "host/segment.h"
#include "src/map.h"

// Encoding of `developed`:
//   null (-2147483648) excluded, -1 candidate, 0 developed before the run,
//   n >= 1 developed in (1-based) step n, -(n + 1) abandoned in step n.
constexpr int32_t DEVELOPED_CANDIDATE = -1;

// Value stored for a change made in 0-based step `step`.
inline int32_t get_developed_val_from_step(int32_t step, bool abandoned) {
    return abandoned ? -2 - step : step + 1;
}

// Which optional layers a run has.
struct LayerUseFlags {
    bool use_zoning = false;
    bool use_weight = false;
    bool use_potential_subregions = false;
    bool use_climate = false;
    // Flood layers, with use_climate: the form of the flood maps (depth
    // maps, else probability maps with HAND), the number of depths each
    // flood_depth cell holds, and whether depth-damage regions come from
    // their own raster.
    bool flood_depth_maps = false;
    int flood_depth_count = 0;
    bool use_ddf_raster = false;
};

struct LayerStore : LayerUseFlags {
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

// Dense indices of the index rasters' values, in order of first appearance
// in the row-major scan, and the raster value of every region index.
struct RegionIndex {
    StringMap region_map;             // subregion id -> region index
    std::vector<int32_t> region_ids;  // region index -> subregion id
    StringMap potential_region_map;   // potential subregion id -> index
    StringMap predictor_map;          // predictor name -> position
    StringMap huc_map;                // HUC id -> HUC index
    StringMap huc_flood_map;          // HUC index -> flood probability of the step
    StringMap ddf_region_map;         // depth-damage region id -> index
};

struct SegmentGeometry {
    int rows_per_segment = 64;
    int cols_per_segment = 64;
    int segments_in_memory = 1;
};

// When a layer exists.
enum class LayerUse {
    always,
    weight,                // use_weight
    zoning,                // use_zoning
    potential_subregions,  // use_potential_subregions
    climate,               // use_climate
    hand,                  // probability-form flood maps
    ddf_raster,            // depth-damage regions of their own
    flood_depth,           // depth-form flood maps
    flood_probability,     // probability-form flood maps
};

// How a cell read from the layer's input raster is stored. The first group
// decides which cells take part in the simulation; the flood group looks
// only at cells the first group keeps.
enum class CellRule {
    none,             // no input raster: the run fills the layer
    development,      // null excludes; 1 developed, 0 undeveloped stored as v - 1
    region_index,     // null excludes; the region index of the value
    potential_index,  // null excludes; the potential region index
    excluding,        // null excludes
    weight,           // null excludes (stored as 0); clamped to [-1, 1] with a warning
    zone,             // null is district 0
    flood_excluding,  // null excludes
    huc_index,        // null kept; the HUC index of the value
    ddf_index,        // null excludes; the depth-damage region index
    as_read,          // stored as read; 0 without a raster
};

// One row of the layer table.
struct LayerRow {
    Segment LayerStore::*member;
    const char* name;
    RasterType type;                    // of each value; flood_depth holds several
    std::string InputMapNames::*input;  // nullptr: no input raster
    CellRule rule;
    LayerUse use;
    bool budgeted;             // counted by the memory budget
    const char* open_failure;  // message when the layer cannot be created
};

// Every layer, in closing order.
extern const std::vector<LayerRow> layer_table;

bool layer_in_use(const LayerRow& entry, const LayerUseFlags& flags);
// Bytes of one cell of the layer.
int layer_cell_bytes(const LayerRow& entry, const LayerUseFlags& flags);
// Opens every layer in use that is not open yet.
void open_layers(LayerStore& layers, const SegmentGeometry& geometry);

// Opens one layer of the current region's size with a new temporary file;
// a failure ends the run with `failure_message` (translated).
void open_layer(Segment& layer, const SegmentGeometry& geometry, int cell_bytes, const char* failure_message);

// Closes every open layer, removing its temporary file, in the store's
// closing order.
void close_layers(LayerStore& layers);
