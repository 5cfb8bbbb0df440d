// Input readers: rasters into layers, and every CSV input of the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/csv.h"
#include "src/climate.h"
#include "src/layers.h"
#include "src/map.h"

// ---- Development potential model -------------------------------------------

struct PotentialModel {
    std::string filename;
    std::vector<std::vector<double>> predictor_coefficients;  // [k][potential region]
    std::vector<double> intercepts;                           // [potential region]
    std::vector<double> devpressure_coefficients;             // [potential region]
    std::vector<int32_t> predictor_positions;                 // [k]
    std::vector<float> incentive_table;                       // 1001 entries; empty when no incentive power
    std::string separator;
    // Filled with the coefficients: whether each potential region got a line,
    // and the raster value of each potential region (for messages).
    std::vector<bool> has_coefficients;  // [potential region]
    std::vector<int32_t> region_ids;     // [potential region]
};

// ---- Demand ----------------------------------------------------------------

struct DemandTable {
    std::string filename;
    std::string population_filename;
    std::vector<std::vector<float>> cells;       // [region][step]
    std::vector<std::vector<float>> population;  // [region][step], with use_population
    std::vector<int32_t> years;                  // [step]
    std::string separator;
    bool use_population = false;
};

inline int step_count(const DemandTable& demand) { return static_cast<int>(demand.years.size()); }

// ---- Patch sizes -----------------------------------------------------------

struct PatchLibrary {
    std::string filename;
    std::vector<std::vector<int>> sizes;  // [region], or [0] with single_column
    int max_patch_size = 0;
    bool single_column = false;
};

// ---- Zoning ----------------------------------------------------------------

struct ZoneEffect {
    int32_t zone_id = 0;
    float effect = 0;
    int32_t region_idx = 0;
};

struct ZoningEffects {
    std::vector<ZoneEffect> effects;
    int32_t num_zones = 0;
    int32_t num_regions = 0;
    bool use_stringency = false;
    std::vector<float> stringency;  // [region], only when a file was read
    std::string filename;
    std::string separator;
};

// ---- Raster loading --------------------------------------------------------

uint64_t estimate_undev_size(const InputMapNames& names);

// Fills every open layer that has an input rule from its raster, applying the
// layer table's cell rules, and builds the index maps. The layers must be open.
void read_input_rasters(const InputMapNames& names, LayerStore& layers, RegionIndex& index);

int fill_predictor_map(const InputMapNames& names, StringMap& predictor_map, int num_predictors);

// ---- CSV readers -----------------------------------------------------------

void read_demand_file(DemandTable& demand, const StringMap& region_map);
// Reads one demand file into the given arrays; returns the data lines stored.
int read_demand_values(CsvReader& file, std::vector<std::vector<float>>& values, std::vector<int32_t>& years,
                       const StringMap& region_map);

void read_potential_file(PotentialModel& model, const StringMap& region_map, const StringMap& predictor_map);
// Folds the predictors into the open `predictors` layer.
void read_predictors(const InputMapNames& names, LayerStore& layers, const PotentialModel& model);

void read_patch_sizes(PatchLibrary& library, const StringMap& region_map, double discount_factor);

void initialize_zoning_effects(ZoningEffects& effects);
void read_zoning_file(ZoningEffects& effects, const StringMap& region_map);
float zone_to_effect(const ZoningEffects& effects, int32_t zone_id, int32_t region_idx);

// p -> p^power lookup table of 1001 entries.
void initialize_incentive(PotentialModel& model, float power);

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
