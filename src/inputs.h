// The model's tables (development potential, demand, patch sizes, zoning)
// and their CSV readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/csv.h"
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

// ---- CSV readers -----------------------------------------------------------

void read_demand_file(DemandTable& demand, const StringMap& region_map);
// Reads one demand file into the given arrays; returns the data lines stored.
int read_demand_values(CsvReader& file, std::vector<std::vector<float>>& values, std::vector<int32_t>& years,
                       const StringMap& region_map);

void read_potential_file(PotentialModel& model, const StringMap& region_map, const StringMap& predictor_map);
void read_patch_sizes(PatchLibrary& library, const StringMap& region_map, double discount_factor);

void initialize_zoning_effects(ZoningEffects& effects);
void read_zoning_file(ZoningEffects& effects, const StringMap& region_map);
float zone_to_effect(const ZoningEffects& effects, int32_t zone_id, int32_t region_idx);

// p -> p^power lookup table of 1001 entries.
void initialize_incentive(PotentialModel& model, float power);
