/*
 * A single table drives the life of the raster layers: each row ties a member of the store to its
 * cell type, its input name, the condition under which it exists and its failure message. Opening
 * walks the table, asks whether the flags call for the layer, works out its cell size and creates
 * the tiled array; closing walks the same table in the same order. The flags therefore have to be
 * settled before the layers are opened. The two queries take the flags apart from the store, so
 * the memory budget can ask about a planned set of layers before any of them is opened.
 */
#include "src/layers.h"

#include "host/files.h"
#include "host/messages.h"
#include "host/raster.h"

namespace {

using N = InputMapNames;
using L = LayerStore;

}  // namespace

// Closing order of the store. The flood maps' layers hold the maps of the
// current step and are filled by the flood stage, not at loading.
const std::vector<LayerRow> layer_table = {
    {&L::developed, "developed", CELL_INT, &N::developed, CellRule::development, LayerUse::always, true,
     "Cannot create temporary file with segments of a raster map of development"},
    {&L::subregions, "subregions", CELL_INT, &N::subregions, CellRule::region_index, LayerUse::always, true,
     "Cannot create temporary file with segments of a raster map of subregions"},
    {&L::devpressure, "devpressure", CELL_FLOAT, &N::development_pressure, CellRule::excluding,
     LayerUse::always, true,
     "Cannot create temporary file with segments of a raster map of development pressure"},
    {&L::probability, "probability", CELL_FLOAT, nullptr, CellRule::none, LayerUse::always, true,
     "Cannot create temporary file with segments of a raster map"},
    {&L::predictors, "predictors", CELL_FLOAT, nullptr, CellRule::none, LayerUse::always, true,
     "Cannot create temporary file with segments of predictor raster maps"},
    {&L::weight, "weight", CELL_FLOAT, &N::potential_weight, CellRule::weight, LayerUse::weight, true,
     "Cannot create temporary file with segments of a raster map of weights"},
    {&L::zoning, "zoning", CELL_INT, &N::zoning, CellRule::zone, LayerUse::zoning, true,
     "Cannot create temporary file with segments of a raster map of zones"},
    {&L::potential_subregions, "potential_subregions", CELL_INT, &N::subregions_potential,
     CellRule::potential_index, LayerUse::potential_subregions, true,
     "Cannot create temporary file with segments of a raster map of subregions"},
    {&L::adaptive_capacity, "adaptive_capacity", CELL_FLOAT, &N::adaptive_capacity, CellRule::flood_excluding,
     LayerUse::climate, true,
     "Cannot create temporary file with segments of a raster map of adaptive capacity"},
    {&L::HUC, "HUC", CELL_INT, &N::huc, CellRule::huc_index, LayerUse::climate, true,
     "Cannot create temporary file with segments of a raster map of HUCs"},
    {&L::adaptation, "adaptation", CELL_INT, &N::adaptation, CellRule::as_read, LayerUse::climate, true,
     "Cannot create temporary file with segments of an adaptations raster map"},
    // Depth-damage regions are left out of the budget.
    {&L::DDF_subregions, "DDF_subregions", CELL_INT, &N::ddf_subregions, CellRule::ddf_index,
     LayerUse::ddf_raster, false,
     "Cannot create temporary file with segments of a raster map of DDF subregions"},
    {&L::flood_depth, "flood_depth", CELL_FLOAT, nullptr, CellRule::none, LayerUse::flood_depth, true,
     "Cannot create temporary file with segments of flood depth raster maps"},
    {&L::HAND, "HAND", CELL_FLOAT, &N::hand, CellRule::flood_excluding, LayerUse::hand, true,
     "Cannot create temporary file with segments of a raster map of HAND"},
    {&L::flood_probability, "flood_probability", CELL_FLOAT, nullptr, CellRule::none,
     LayerUse::flood_probability, true,
     "Cannot create temporary file with segments of a flood probability raster map"},
};

// Flood-related uses need use_climate as well as their own flag, so a leftover flood flag has no
// effect in a run without it. With use_climate on and flood_depth_maps off, HAND and
// flood_probability are in use and flood_depth is not; turning flood_depth_maps on reverses all
// three.
bool layer_in_use(const LayerRow& entry, const LayerUseFlags& flags) {
    switch (entry.use) {
    case LayerUse::always:
        return true;
    case LayerUse::weight:
        return flags.use_weight;
    case LayerUse::zoning:
        return flags.use_zoning;
    case LayerUse::potential_subregions:
        return flags.use_potential_subregions;
    case LayerUse::climate:
        return flags.use_climate;
    case LayerUse::hand:
        return flags.use_climate && !flags.flood_depth_maps;
    case LayerUse::ddf_raster:
        return flags.use_climate && flags.use_ddf_raster;
    case LayerUse::flood_depth:
        return flags.use_climate && flags.flood_depth_maps;
    case LayerUse::flood_probability:
        return flags.use_climate && !flags.flood_depth_maps;
    }
    // Reached only by a value outside the enumerators, since each of them returns above. A new
    // LayerUse without a case would end here and its layer would stay unopened.
    return false;
}

int layer_cell_bytes(const LayerRow& entry, const LayerUseFlags& flags) {
    const int bytes = static_cast<int>(raster_cell_size(entry.type));
    // Only flood_depth packs several values into one cell: with 4-byte floats and a
    // flood_depth_count of 3, a cell takes 12 bytes. The count must be set before the layer is
    // opened, because the cell size is fixed then.
    return entry.use == LayerUse::flood_depth ? bytes * flags.flood_depth_count : bytes;
}

void open_layers(LayerStore& layers, const SegmentGeometry& geometry) {
    for (const LayerRow& entry : layer_table) {
        Segment& layer = layers.*entry.member;
        // Skipping open layers lets this run again after more flags are set, adding just the new
        // layers. A layer already open keeps its tile geometry and cell size even if these have
        // changed since.
        if (layer_in_use(entry, layers) && !segment_is_open(layer))
            open_layer(layer, geometry, layer_cell_bytes(entry, layers), entry.open_failure);
    }
}

void open_layer(Segment& layer, const SegmentGeometry& geometry, int cell_bytes,
                const char* failure_message) {
    // Any result other than 1 counts as failure. The table holds untranslated messages, so
    // translation happens here, and passing the text through "%s" keeps a percent sign in it from
    // being read as a format.
    if (segment_open(layer, host_tempfile(), raster_window_rows(), raster_window_cols(),
                     geometry.rows_per_segment, geometry.cols_per_segment, cell_bytes,
                     geometry.segments_in_memory) != 1)
        host_fatal_error("%s", _(failure_message));
}

// The flags are not consulted, so a layer opened under flags that later changed is still closed.
// Call it after the last read of any layer, as the run does once the final map is written.
void close_layers(LayerStore& layers) {
    // Closing a layer that was never opened is a no-op.
    for (const LayerRow& entry : layer_table) segment_close(layers.*entry.member);
}
