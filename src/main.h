// The module: its command line, run settings, memory budget and the run
// from set-up through the step loop to teardown.
#pragma once

#include <cstdint>
#include <string>

#include "host/options.h"
#include "src/climate.h"
#include "src/devpressure.h"
#include "src/layers.h"
#include "src/patch.h"
#include "src/simulation.h"

// Handles of every option, in definition order.
struct ModuleOptions {
    Option* developed = nullptr;
    Option* subregions = nullptr;
    Option* subregions_potential = nullptr;
    Option* predictors = nullptr;
    Option* development_pressure = nullptr;
    Option* n_dev_neighbourhood = nullptr;
    Option* development_pressure_approach = nullptr;
    Option* gamma = nullptr;
    Option* scaling_factor = nullptr;
    Option* output = nullptr;
    Option* output_series = nullptr;
    Option* devpot_params = nullptr;
    Option* demand = nullptr;
    Option* population_demand = nullptr;
    Option* separator = nullptr;
    Option* patch_sizes = nullptr;
    Option* redistribution_matrix = nullptr;
    Option* redistribution_output = nullptr;
    Option* hand = nullptr;
    Option* hand_percentile = nullptr;
    Option* flood_maps_file = nullptr;
    Option* flood_logfile = nullptr;
    Option* huc = nullptr;
    Option* adaptive_capacity = nullptr;
    Option* adaptation = nullptr;
    Option* output_adaptation = nullptr;
    Option* depth_damage_functions = nullptr;
    Option* ddf_subregions = nullptr;
    Option* response_func = nullptr;
    Option* response_stddev = nullptr;
    Option* num_neighbors = nullptr;
    Option* discount_factor = nullptr;
    Option* seed_search = nullptr;
    Option* compactness_mean = nullptr;
    Option* compactness_range = nullptr;
    Option* num_steps = nullptr;
    Option* potential_weight = nullptr;
    Option* zoning = nullptr;
    Option* zoning_effects = nullptr;
    Option* incentive_power = nullptr;
    Option* random_seed = nullptr;
    Flag* generate_seed = nullptr;
    Option* memory = nullptr;
};

// Settings derived from the answers.
struct RunSettings {
    int32_t seed = 0;
    DevPressureSettings devpressure;
    double discount_factor = 0;
    SeedSearch seed_search = SeedSearch::probability;
    PatchSettings patch;
    int num_steps = 0;
    int num_predictors = 0;
    float memory_limit = -1;
    float incentive_power = 1;
    InputMapNames names;
};

// Builds the module record, the option table and the rules.
ModuleOptions define_options();
// Seeds the generator and converts the answers (sets the layer-use flags).
void convert_answers(const ModuleOptions& opts, RunSettings& settings, LayerStore& layers);

int manage_memory(SegmentGeometry& geometry, const LayerStore& layers, const FloodInputs& floods,
                  float memory_limit, uint64_t undeveloped_estimate);

// Tiles each layer keeps: at least one row of tiles, since every row-major
// pass over a layer touches a whole row of tiles at a time and fewer would
// reload each tile for each of its rows.
int keep_one_tile_row(int segments_in_memory, int cols, int cols_per_segment);

// The whole run; returns the exit status.
int run_orvane(int argc, char** argv);
