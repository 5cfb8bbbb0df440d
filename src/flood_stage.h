// The flood extension as one stage of the run: reading its files and
// checking its outputs at set-up, choosing its layers, flooding each HUC in
// each step (households retreat, adapt or stay; retreats move demand), and
// writing its log at the end. The physics is in climate, the moves in
// redistribute, the readers of its files in flood_inputs.
#pragma once

#include <string>

#include "src/climate.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/redistribute.h"
#include "src/settings.h"

// What the flood stage of a step reads and writes.
struct FloodStep {
    FloodState& floods;
    RedistributionMatrix& redistribution;
    LayerStore& layers;
    RegionIndex& index;   // the HUCs' flood probabilities of the step; the region maps
    DemandTable& demand;  // a retreat adds demand to its destination's next step
};

// ---- Set-up, in the order the run calls them ----------------------------------

// Before the rasters: the flood maps file (and the log's place) in a flood
// run, and the redistribution matrix when one is given.
void read_flood_files(FloodState& floods, RedistributionMatrix& redistribution, const RunSettings& settings,
                      bool use_climate);
// Which depth-damage regions apply and, for probability maps, the HAND raster
// and percentile the water levels come from: sets the flood layers' names in
// `names` and opens the flood layer of the maps' form.
void set_up_flood_layers(FloodState& floods, const RunSettings& settings, InputMapNames& names,
                         LayerStore& layers, const SegmentGeometry& geometry);
// After the rasters: the box of each HUC.
void locate_hucs(FloodState& floods, LayerStore& layers);
// Once the steps are known: the matrix output files, the flood maps the run
// loads, the depth-damage functions and the log.
void read_flood_tables(FloodState& floods, RedistributionMatrix& redistribution, const RunSettings& settings,
                       LayerStore& layers, RegionIndex& index, int num_steps);

// ---- Each step ---------------------------------------------------------------

// One HUC in one step: draws whether it floods, logs the flood, and lets
// every damaged developed cell of the HUC retreat, adapt or stay; a retreat
// abandons the cell and moves its households (redistribute).
void climate_step(FloodStep& flood, int step, int huc);
// The step's flood maps, every HUC's flood, and the step's matrix file.
void run_flood_stage(FloodStep& flood, int step, int num_steps);

// ---- Finish --------------------------------------------------------------------

// Writes the flood log (when `log_file` is given) and lets go of the matrix.
void finish_flood_stage(FloodState& floods, RedistributionMatrix& redistribution, const std::string& log_file,
                        const StringMap& huc_map);
