// Development probability, candidate lists, step demand and seed selection.
#pragma once

#include <cstdint>
#include <vector>

#include "src/devpressure.h"
#include "src/inputs.h"
#include "src/layers.h"
#include "src/map.h"
#include "src/patch.h"

enum class SeedSearch { random = 0, probability = 1 };

struct DevelopableCell {
    int64_t id = 0;
    float probability = 0;
    float cumulative_probability = 0;
    bool tried = false;
};

struct DevelopableCells {
    int num_regions = 0;
    std::vector<uint64_t> max_developables;
    std::vector<uint64_t> num_developables;
    std::vector<std::vector<DevelopableCell>> developables;  // sized to max_developables
};

// Every region starts with room for trunc(estimate * 0.75 / regions) candidates.
DevelopableCells initialize_developables(int num_regions, uint64_t undeveloped_estimate);

double get_develop_probability_xy(LayerStore& layers, const PotentialModel& model, int region,
                                  int row, int col, const ZoningEffects& zoning);
// Rebuilds every region's candidate list in row-major order, writes the
// probability layer at candidates only, and normalises the cumulative values
// (uniform ones for a region whose probabilities sum to 0). A full list grows
// by a factor of 1.25, and always by at least one entry.
void recompute_probabilities(DevelopableCells& cells, LayerStore& layers,
                             const PotentialModel& model, const ZoningEffects& zoning);

// One draw each; the region must have at least one candidate.
int find_probable_seed(const DevelopableCells& cells, int region);
int64_t get_seed(const DevelopableCells& cells, int region, SeedSearch method, int* row, int* col);

// Converts one region's demand in one step. A demand value below 0 asks for
// nothing; the attempt loop also stops (with the too-many-failures warning)
// when force mode starts while every candidate left is undeveloped and cannot
// pass the probability test.
void compute_step(DevelopableCells& cells, DemandTable& demand, SeedSearch method,
                  LayerStore& layers, const PatchLibrary& patches,
                  const PatchSettings& patch_settings,
                  const DevPressureSettings& pressure_settings,
                  std::vector<int32_t>& extra_cells, int step, int region,
                  const StringMap& reverse_region_map, bool allow_overshoot);
