// Patch growing from an accepted seed, and the patch size draw.
#pragma once

#include <cstdint>
#include <vector>

#include "src/inputs.h"
#include "src/layers.h"

struct PatchSettings {
    int num_neighbors = 4;
    float compactness_mean = 0;
    float compactness_range = 0;
};

struct PatchCandidate {
    double probability = 0;
    double priority = 0;
    int64_t id = 0;
};

struct CandidateList {
    int count = 0;
    int capacity = 0;
    int growth = 20;
    std::vector<PatchCandidate> candidates;
};

bool can_develop(int32_t developed_value);
float get_alpha(const PatchSettings& settings);
void compute_development_candidate_info(PatchCandidate& candidate, LayerStore& layers,
                                        const PatchSettings& settings, double distance,
                                        int row, int col);
void add_neighbour(int row, int col, int seed_row, int seed_col, int rows, int cols,
                   CandidateList& list, LayerStore& layers, const PatchSettings& settings);
void add_neighbours(int row, int col, int seed_row, int seed_col, int rows, int cols,
                    CandidateList& list, LayerStore& layers, const PatchSettings& settings);
// Comparator for a descending order of priority (a NaN priority ranks last).
int sort_neighbours(const void* a, const void* b);

// Grows a patch; returns the cells placed inside `region` (seed included) and
// sets `patch_total` to the number of ids written to `patch_cells`.
int grow_patch(int seed_row, int seed_col, int patch_size, int step, int region,
               const PatchSettings& settings, LayerStore& layers,
               std::vector<int32_t>& extra_cells, std::vector<int32_t>& patch_cells,
               int& patch_total);
// The same with a caller-owned candidate list, reused from patch to patch so
// that growing many patches allocates only when a list outgrows all before it.
int grow_patch(int seed_row, int seed_col, int patch_size, int step, int region,
               const PatchSettings& settings, LayerStore& layers,
               std::vector<int32_t>& extra_cells, std::vector<int32_t>& patch_cells,
               int& patch_total, CandidateList& list);

// One draw: a size from the region's list (the shared list with single_column).
int get_patch_size(const PatchLibrary& library, int region);
