// The run: set-up, one call per step, finish; and the memory budget.
#pragma once

#include <cstdint>

#include "src/climate.h"
#include "src/flood_stage.h"
#include "src/layers.h"
#include "src/run.h"
#include "src/settings.h"

int manage_memory(SegmentGeometry& geometry, const LayerStore& layers, const FloodInputs& floods,
                  float memory_limit, uint64_t undeveloped_estimate);

// Tiles each layer keeps: at least one row of tiles, since every row-major
// pass over a layer touches a whole row of tiles at a time and fewer would
// reload each tile for each of its rows.
int keep_one_tile_row(int segments_in_memory, int cols, int cols_per_segment);

// Reads every input and builds the run's records; every error a user can
// cause ends the run here, before any output is written.
void set_up(Run& run);
// The parts of the run a region's conversion, and a step's flood stage, work on.
Conversion conversion_of(Run& run);
FloodStep flood_step_of(Run& run);
// Simulates step `step` (0-based) and writes its maps.
void run_step(Run& run, int step);
// Writes the final map and releases the layers.
void finish(Run& run);

// The whole module from the command line; returns the exit status.
int run_orvane(int argc, char** argv);
