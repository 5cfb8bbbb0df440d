/*
 * Runs flooding as a stage of the simulation, from set-up through each step to the closing log.
 * Set-up decides between two map forms: depth maps give a depth per cell, while probability maps
 * give a water level that is compared with the HAND layer. In a step, each HUC is drawn in turn,
 * and a flooded one has its box scanned for damaged developed cells, whose response changes the
 * layers and the demand directly. All calls share the same FloodState, so the map form, damage
 * regions and boxes settled at set-up must be in place before the first step.
 */
#include "src/flood_stage.h"

#include <vector>

#include "host/files.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/segment.h"
#include "src/flood_inputs.h"
#include "src/scan.h"

// ---- Set-up ----------------------------------------------------------------------

void read_flood_files(FloodState& floods, RedistributionMatrix& redistribution, const RunSettings& settings,
                      bool use_climate) {
    if (use_climate) {
        FloodInputs& inputs = floods.inputs;
        inputs.filename = settings.files.flood_maps;
        inputs.separator = settings.files.separator;
        read_flood_file(inputs);
        // Known steps: a missing map is found before the rasters are read.
        if (settings.num_steps > 0) check_flood_maps_exist(inputs, settings.num_steps);
        // A log that cannot be written must not end a long run at its very end.
        if (!settings.files.flood_log.empty()) check_flood_log_file(settings.files.flood_log);
    }
    // Reached with or without flooding: the matrix depends only on its own file name, and without
    // one it is left untouched.
    if (settings.files.redistribution_matrix.empty()) return;
    redistribution.filename = settings.files.redistribution_matrix;
    read_redistribution_matrix(redistribution);
}

namespace {

void set_up_flood_sources(FloodState& floods, const RunSettings& s, InputMapNames& names,
                          LayerStore& layers) {
    DepthDamageFunctions& ddf = floods.ddf;
    ddf.source =
        choose_ddf_region_source(s.flood.ddf_subregions, names.subregions, names.subregions_potential);
    // The raster is named only when the damage regions come from a raster of their own; otherwise
    // the name is blanked, so no layer is filled from it.
    names.ddf_subregions = ddf.source == DDFRegionSource::own_raster ? s.flood.ddf_subregions : "";
    layers.use_ddf_raster = ddf.source == DDFRegionSource::own_raster;
    ddf.filename = s.files.depth_damage_functions;
    ddf.separator = s.files.separator;
    // Cleared before the map form is tested, so a run with depth maps does not load a HAND raster
    // even if the option names one.
    names.hand.clear();
    if (floods.inputs.depth_maps) return;
    if (s.flood.hand.empty())
        host_fatal_error("%s", _("When using flood probability rasters, HAND raster is required"));
    names.hand = s.flood.hand;
    if (!s.flood.has_hand_percentile)
        host_fatal_error("%s", _("When using flood probability rasters, HAND percentile is required"));
    floods.hand_percentile = static_cast<float>(s.flood.hand_percentile);
}

// The per-step matrix files are written during the run: refuse existing ones
// and unwritable ones now, before any output.
void check_matrix_outputs(RedistributionMatrix& matrix, const std::string& base, int num_steps) {
    // Without a base name output_basename is not set here, and run_flood_stage takes an empty one
    // to mean that no matrix is written.
    if (base.empty()) return;
    matrix.output_basename = base;
    if (check_matrix_filenames_exist(matrix, num_steps) && !host_overwrite_allowed())
        host_fatal_error(
            "%s", _("At least one of the requested matrix output files exists. Use --o to overwrite."));
    for (int step = 0; step < num_steps; step++) {
        const std::string name = get_matrix_filename(matrix, step, num_steps);
        std::string error;
        if (!host_check_file_creatable(name, error))
            host_fatal_error(_("Cannot create redistribution matrix output file <%s>: %s"), name.c_str(),
                             error.c_str());
    }
}

}  // namespace

void set_up_flood_layers(FloodState& floods, const RunSettings& settings, InputMapNames& names,
                         LayerStore& layers, const SegmentGeometry& geometry) {
    if (layers.use_climate) set_up_flood_sources(floods, settings, names, layers);
    const FloodSettings& flood = settings.flood;
    // Not tied to use_climate: a given response function is initialized in every run.
    if (!flood.response_func.empty())
        initialize_flood_response(floods.response, flood.response_func, flood.response_stddev);
    if (layers.use_climate) init_flood_segment(floods.inputs, layers, geometry);
}

// Needs the HUC and developed layers already filled, since the boxes are built from their cells.
void locate_hucs(FloodState& floods, LayerStore& layers) {
    if (layers.use_climate) create_bboxes(layers.HUC, layers.developed, floods.boxes);
}

void read_flood_tables(FloodState& floods, RedistributionMatrix& redistribution, const RunSettings& settings,
                       LayerStore& layers, RegionIndex& index, int num_steps) {
    // Comes before the return below, so the matrix files are checked in runs without flooding too.
    check_matrix_outputs(redistribution, settings.files.redistribution_output, num_steps);
    if (!layers.use_climate) return;
    check_flood_maps(floods.inputs, layers, settings.names.huc, num_steps);
    // The region map must match the source chosen in set_up_flood_sources, because the functions
    // are looked up by the dense indices of that map.
    if (!floods.ddf.filename.empty())
        read_DDF_file(floods.ddf, select_ddf_region_map(floods.ddf.source, index.region_map,
                                                        index.potential_region_map, index.ddf_region_map));
    // climate_step logs at most one flood per HUC and step, so this product is the upper bound:
    // 200 HUCs over 30 steps give 6000. Both factors are widened before multiplying, to keep the
    // product from overflowing 32 bits.
    initialize_flood_log(floods.log,
                         static_cast<size_t>(index.huc_map.entry_count) * static_cast<size_t>(num_steps));
}

// ---- Each step -------------------------------------------------------------------

namespace {

// The flood of one HUC: its event probability, its box and, for probability
// maps, the water level over the box.
struct HucFlood {
    float r = 0;
    // Points into the boxes of FloodState, which must outlive it; stays null until a flood is
    // drawn.
    const HucBox* box = nullptr;
    // Stays 0 with depth maps, where flood_depth_at does not use it.
    float level = 0;
    std::vector<float> depth_buffer;  // depth form: one depth per event probability
};

// The households of one damaged developed cell respond to the flood.
void respond_to_flood(FloodStep& flood, int step, float r, float damage, int row, int col) {
    LayerStore& layers = flood.layers;
    const float capacity = segment_get_value<float>(layers.adaptive_capacity, row, col);
    switch (flood_response(damage, capacity, flood.floods.response)) {
    case FloodAction::retreat: {
        // The value written marks the cell as abandoned, so climate_step passes over it in later
        // steps.
        segment_put_value<int32_t>(layers.developed, row, col, get_developed_val_from_step(step, true));
        // The layer holds a dense index, not the raster's value; region_ids turns it back into the
        // id. With ids 37 and 12 met in that order, index 1 stands for 12. The bounds test keeps a
        // null or stray index from reading outside the list.
        const int32_t region = segment_get_value<int32_t>(layers.subregions, row, col);
        if (region < 0 || size_t(region) >= flood.index.region_ids.size())
            host_fatal_error("Abandoned cell (row %d, column %d) has no subregion", row, col);
        redistribute(flood.redistribution, flood.demand, flood.index.region_ids[size_t(region)], 1,
                     flood.index.region_map, step);
        break;
    }
    case FloodAction::adapt:
        adapt(layers.adaptation, r, row, col);
        break;
    case FloodAction::stay:
        stay(layers.adaptation, row, col);
        break;
    }
}

float flood_depth_at(FloodStep& flood, HucFlood& huc_flood, int row, int col) {
    const FloodInputs& inputs = flood.floods.inputs;
    if (inputs.depth_maps)
        return get_depth(flood.layers.flood_depth, huc_flood.r, row, col, huc_flood.depth_buffer, inputs);
    return get_depth_flood_level(flood.layers.HAND, huc_flood.level, row, col);
}

// Whether the HUC floods in this step, and how: false when it does not, or
// when the flood reaches no simulated cell.
bool draw_huc_flood(FloodState& floods, LayerStore& layers, const RegionIndex& index, int huc,
                    HucFlood& flood) {
    if (!generate_flood(index.huc_flood_map, huc, flood.r)) return false;
    flood.box = find_huc_box(floods.boxes, huc);
    if (!flood.box) return false;  // no simulated cell in the HUC
    const HucBox& box = *flood.box;
    // Both ends of the box are inclusive, hence the + 1: rows 10 to 12 and columns 5 to 9 make 3 *
    // 5 = 15 cells.
    const size_t box_cells =
        size_t(box.south_row - box.north_row + 1) * size_t(box.east_col - box.west_col + 1);
    // This scratch buffer is shared by all HUCs and only grows, so it may be longer than the
    // current box and its size must not be taken for the cell count.
    if (floods.hand_values.size() < box_cells) floods.hand_values.resize(box_cells);
    if (floods.inputs.depth_maps) {
        flood.depth_buffer.resize(size_t(floods.inputs.num_probabilities));
        return true;
    }
    flood.level = get_max_HAND(layers, box, flood.r, floods.hand_values, floods.hand_percentile);
    return flood.level != 0;  // 0: the flood reaches no cell
}

}  // namespace

void climate_step(FloodStep& flood, int step, int huc) {
    FloodState& floods = flood.floods;
    HucFlood huc_flood;
    if (!draw_huc_flood(floods, flood.layers, flood.index, huc, huc_flood)) return;
    // Logged after the draw has succeeded, so a flood that reaches no cell leaves no entry, while
    // one that damages nothing still does.
    log_flood(floods.log, step, huc, huc_flood.r);

    LayerStore& layers = flood.layers;
    const HucBox& box = *huc_flood.box;
    for (int row = box.north_row; row <= box.south_row; row++) {
        for (int col = box.west_col; col <= box.east_col; col++) {
            // Loading lowers the raster's values by one, so undeveloped 0 is held as -1 and
            // developed 1 as 0; hence the test for negative values below.
            const int32_t developed = segment_get_value<int32_t>(layers.developed, row, col);
            // Boxes are rectangles and can take in cells of neighbouring HUCs, so each cell's own
            // index is compared as well.
            if (developed == RASTER_INT_NULL || segment_get_value<int32_t>(layers.HUC, row, col) != huc)
                continue;
            // Undeveloped and abandoned cells have nothing to lose; the
            // damage lookup draws nothing, so skipping it first changes nothing.
            if (developed < 0) continue;
            const float damage = get_damage(layers, floods.ddf, huc_flood.r,
                                            flood_depth_at(flood, huc_flood, row, col), row, col);
            if (damage > 0) respond_to_flood(flood, step, huc_flood.r, damage, row, col);
        }
    }
}

void run_flood_stage(FloodStep& flood, int step, int num_steps) {
    const PhaseTimer timer;
    // The flood maps of the step, where the flood maps file lists the step;
    // the maps of the last listed step stay in force otherwise.
    if (flood.floods.inputs.depth_maps)
        update_flood_depth(step, flood.floods.inputs, flood.layers, flood.index.huc_flood_map);
    else
        update_flood_probability(step, flood.floods.inputs, flood.layers, flood.index.huc_flood_map);
    // HUC indices are handed out from 0 without gaps, so counting up to entry_count visits each
    // HUC once.
    const int hucs = static_cast<int>(flood.index.huc_map.entry_count);
    for (int huc = 0; huc < hucs; ++huc) climate_step(flood, step, huc);
    // Written after the last HUC, so that the retreats of the whole step have been made.
    if (!flood.redistribution.output_basename.empty())
        write_redistribution_matrix(flood.redistribution, step, num_steps);
    host_verbose_message("Step %d timing: flood stage %.3f s", step + 1, timer.seconds());
}

// ---- Finish ----------------------------------------------------------------------

void finish_flood_stage(FloodState& floods, RedistributionMatrix& redistribution, const std::string& log_file,
                        const StringMap& huc_map) {
    // The log holds HUCs by index, and huc_map links those to the raster's values.
    if (!log_file.empty()) write_flood_log(floods.log, log_file, huc_map);
    free_redistribution_matrix(redistribution);
}
