// The command line: every option declared once, and every answer converted
// once into a typed field of RunSettings. Nothing else reads an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/raster.h"
#include "src/devpressure.h"
#include "src/layers.h"
#include "src/patch.h"
#include "src/output.h"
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
    Option* nprocs = nullptr;
    Option* summary = nullptr;
    FormatOptions format;  // format=, creation_options= of the maps written
};

// Names of files read and written; an empty text means the option is absent.
struct RunFiles {
    std::string devpot_params;
    std::string demand;
    std::string population_demand;
    std::string patch_sizes;
    std::string zoning_effects;
    std::string flood_maps;
    std::string flood_log;
    std::string depth_damage_functions;
    std::string redistribution_matrix;
    std::string redistribution_output;
    std::string separator;  // the separator option's text ("," for comma)
};

// One per-step map the command line asks for.
struct StepSeries {
    const StepMap* map;
    std::string base;  // the option's answer
};

// Raster outputs.
struct RunOutputs {
    std::string final_map;
    std::vector<StepSeries> step_series;  // the table's order; only those given
    std::string summary;                  // CSV of demand, converted and unmet per step and subregion
};

// Flood answers, used only with flood inputs.
struct FloodSettings {
    // The `hand` and `ddf_subregions` answers, kept apart from the layer
    // names until the flood form and the depth-damage regions are known.
    std::string hand;
    std::string ddf_subregions;
    bool has_hand_percentile = false;
    int hand_percentile = 0;
    std::vector<double> response_func;  // vuln_a, vuln_b, resil_a, resil_b
    bool has_response_stddev = false;
    float response_stddev = 0;
};

// Every answer of the command line, converted.
struct RunSettings {
    int32_t seed = 0;
    DevPressureSettings devpressure;
    double discount_factor = 0;
    SeedSearch seed_search = SeedSearch::probability;
    PatchSettings patch;
    int num_steps = 0;  // 0: as many as the demand table has
    int num_predictors = 0;
    float memory_limit = -1;
    int nprocs = 0;  // threads: a count; 0 all cores; -n all cores but n
    float incentive_power = 1;
    InputMapNames names;
    RunFiles files;
    RunOutputs outputs;
    FloodSettings flood;
};

// Builds the module record, the option table and the rules.
ModuleOptions define_options();
// Seeds the generator, converts every answer and sets the layer-use flags.
void convert_answers(const ModuleOptions& opts, RunSettings& settings, LayerStore& layers);
