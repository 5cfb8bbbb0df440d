// The readers of the flood files.
#pragma once

#include <string>

#include "host/csv.h"
#include "src/climate.h"
#include "src/layers.h"
#include "src/map.h"

// ---- Flood inputs ----------------------------------------------------------

// The flood maps file: entries, distinct steps and (depth form) distinct
// probabilities, both ascending. In the depth form every listed step needs a
// map for every listed probability. The maps are checked once the run's
// number of steps is known (check_flood_maps).
void read_flood_file(FloodInputs& inputs);
// One data line (as many fields as the header) of the file `path` into an
// entry; a step that is not a whole number or a probability that is not a
// number from 0 to 1 ends the run.
FloodMapEntry parse_flood_line(const CsvRecord& record, bool depth_maps, const std::string& path);
// Every map of a row inside a run of `num_steps` steps must exist; rows of
// step 0 or below, or beyond the run, are never read and not looked up.
void check_flood_maps_exist(const FloodInputs& inputs, int num_steps);
// At set-up, after the input rasters: the maps exist; each map the run loads
// gets the partial-cover warning and, in the probability form, must hold only
// probabilities from 0 to 1 (or no data); a map, or the HUC map `huc_name`,
// without a value on any cell taking part in the simulation gets a warning.
void check_flood_maps(const FloodInputs& inputs, LayerStore& layers, const std::string& huc_name,
                      int num_steps);

// The depth-damage functions file, read against the DDF region map of the
// source; the header's depth levels must increase, and every DDF region must
// get a row.
void read_DDF_file(DepthDamageFunctions& ddf, const StringMap& map);
// One data row (num_depths + 1 fields) of the file `path`: stores its
// damages when its id is a DDF region; false when it is not. A damage that is
// not a number from 0 to 100 (percent) ends the run.
bool parse_DDF_line(const CsvRecord& record, const std::string& path, DepthDamageFunctions& ddf,
                    const StringMap& map);
