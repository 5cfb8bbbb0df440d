// The input rasters into the layer store, and the predictors into one layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/inputs.h"
#include "src/layers.h"
#include "src/map.h"

// ---- Raster loading --------------------------------------------------------

uint64_t estimate_undev_size(const InputMapNames& names);

// Fills every open layer that has an input rule from its raster, applying the
// layer table's cell rules, and builds the index maps. The layers must be open.
void read_input_rasters(const InputMapNames& names, LayerStore& layers, RegionIndex& index);

int fill_predictor_map(const InputMapNames& names, StringMap& predictor_map, int num_predictors);

// Folds the predictors into the open `predictors` layer.
void read_predictors(const InputMapNames& names, LayerStore& layers, const PotentialModel& model);
