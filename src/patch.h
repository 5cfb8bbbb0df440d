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

// Neighbours a patch may grow into; the first `count` entries are in use.
struct CandidateList {
    static constexpr size_t growth = 20;
    int count = 0;
    std::vector<PatchCandidate> candidates;
};

bool can_develop(int32_t developed_value);
float get_alpha(const PatchSettings& settings);
void compute_development_candidate_info(PatchCandidate& candidate, LayerStore& layers,
                                        const PatchSettings& settings, double distance, int row, int col);
void add_neighbour(int row, int col, int seed_row, int seed_col, int rows, int cols, CandidateList& list,
                   LayerStore& layers, const PatchSettings& settings);
void add_neighbours(int row, int col, int seed_row, int seed_col, int rows, int cols, CandidateList& list,
                    LayerStore& layers, const PatchSettings& settings);
// Comparator for a descending order of priority (a NaN priority ranks last).
int sort_neighbours(const void* a, const void* b);

// The cells of the patch being grown and the working list of its
// neighbours, reused from patch to patch so that growing many patches
// allocates only when a patch outgrows all before it.
struct PatchGrowth {
    std::vector<int64_t> cells;  // ids of the cells placed, the seed first
    int total = 0;               // ids written to `cells`
    CandidateList candidates;
};

// Grows a patch from an accepted seed; returns the cells placed inside
// `region` (seed included). Cells placed in another region are credited to
// that region's `extra_cells`.
int grow_patch(int seed_row, int seed_col, int patch_size, int step, int region,
               const PatchSettings& settings, LayerStore& layers, std::vector<int32_t>& extra_cells,
               PatchGrowth& growth);

// One draw: a size from the region's list (the shared list with single_column).
int get_patch_size(const PatchLibrary& library, int region);
