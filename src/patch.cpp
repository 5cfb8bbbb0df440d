#include "src/patch.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "host/messages.h"
#include "host/rand48.h"
#include "host/raster.h"
#include "src/utils.h"

bool can_develop(int32_t developed_value) { return developed_value == DEVELOPED_CANDIDATE; }

float get_alpha(const PatchSettings& settings) {
    // Uniform on [mean - range/2, mean + range/2); one draw even for a range of 0.
    float alpha = static_cast<float>(static_cast<double>(settings.compactness_mean) -
                                     0.5 * static_cast<double>(settings.compactness_range));
    const double u = host_drand48();
    alpha =
        static_cast<float>(static_cast<double>(alpha) + static_cast<double>(settings.compactness_range) * u);
    return alpha;
}

void compute_development_candidate_info(PatchCandidate& candidate, LayerStore& layers,
                                        const PatchSettings& settings, double distance, int row, int col) {
    candidate.probability = segment_get_value<float>(layers.probability, row, col);
    const float alpha = get_alpha(settings);
    candidate.priority = candidate.probability / std::pow(distance, static_cast<double>(alpha));
}

void add_neighbour(int row, int col, int seed_row, int seed_col, int rows, int cols, CandidateList& list,
                   LayerStore& layers, const PatchSettings& settings) {
    if (row < 0 || row >= rows || col < 0 || col >= cols) return;
    const int32_t developed = segment_get_value<int32_t>(layers.developed, row, col);
    if (raster_is_c_null_value(&developed) || !can_develop(developed)) return;
    const int64_t id = get_idx_from_xy(row, col, cols);
    for (int i = 0; i < list.count; i++)
        if (list.candidates[i].id == id) return;
    // The vector's own storage grows geometrically, so this rarely allocates.
    if (static_cast<size_t>(list.count) >= list.candidates.size())
        list.candidates.resize(list.candidates.size() + CandidateList::growth);
    PatchCandidate& candidate = list.candidates[list.count];
    candidate.id = id;
    // Distances are measured from the seed, not from the cell offering the neighbour.
    const double distance = get_distance(seed_row, seed_col, row, col);
    compute_development_candidate_info(candidate, layers, settings, distance, row, col);
    list.count++;
}

void add_neighbours(int row, int col, int seed_row, int seed_col, int rows, int cols, CandidateList& list,
                    LayerStore& layers, const PatchSettings& settings) {
    // The offer order fixes the order of the compactness draws.
    add_neighbour(row - 1, col, seed_row, seed_col, rows, cols, list, layers, settings);
    add_neighbour(row + 1, col, seed_row, seed_col, rows, cols, list, layers, settings);
    add_neighbour(row, col - 1, seed_row, seed_col, rows, cols, list, layers, settings);
    add_neighbour(row, col + 1, seed_row, seed_col, rows, cols, list, layers, settings);
    if (settings.num_neighbors == 8) {
        add_neighbour(row - 1, col - 1, seed_row, seed_col, rows, cols, list, layers, settings);
        add_neighbour(row - 1, col + 1, seed_row, seed_col, rows, cols, list, layers, settings);
        add_neighbour(row + 1, col - 1, seed_row, seed_col, rows, cols, list, layers, settings);
        add_neighbour(row + 1, col + 1, seed_row, seed_col, rows, cols, list, layers, settings);
    }
}

namespace {

// True when `a` goes before `b`: higher priority first. A NaN priority ranks
// after every number, so the order stays a strict weak ordering.
inline bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Stable sort by descending priority. After an acceptance the list is the
// previous sorted list plus at most eight new entries at its end, so an
// insertion sort is linear in practice and needs no scratch memory.
void sort_candidates(CandidateList& list) {
    PatchCandidate* c = list.candidates.data();
    for (int i = 1; i < list.count; i++) {
        if (!ranks_before(c[i].priority, c[i - 1].priority)) continue;
        const PatchCandidate moving = c[i];
        int k = i;
        while (k > 0 && ranks_before(moving.priority, c[k - 1].priority)) {
            c[k] = c[k - 1];
            k--;
        }
        c[k] = moving;
    }
}

}  // namespace

int sort_neighbours(const void* a, const void* b) {
    const double pa = static_cast<const PatchCandidate*>(a)->priority;
    const double pb = static_cast<const PatchCandidate*>(b)->priority;
    if (ranks_before(pa, pb)) return -1;
    if (ranks_before(pb, pa)) return 1;
    return 0;
}

namespace {

// Walks the list from its head, one draw per entry, until an entry's
// probability beats its draw; each full pass counts, and past 100 passes
// the patch stops growing (-1).
int pick_candidate(const CandidateList& list, int& passes) {
    int i = 0;
    for (;;) {
        const double u = host_drand48();
        if (list.candidates[i].probability > u) return i;
        i++;
        if (i >= list.count) {
            i = 0;
            passes++;
            if (passes > 100) return -1;
        }
    }
}

}  // namespace

int grow_patch(int seed_row, int seed_col, int patch_size, int step, int region,
               const PatchSettings& settings, LayerStore& layers, std::vector<int32_t>& extra_cells,
               PatchGrowth& growth) {
    std::vector<int64_t>& patch_cells = growth.cells;
    CandidateList& list = growth.candidates;
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int32_t developed_value = get_developed_val_from_step(step, false);
    // A patch never holds more cells than the grid: a larger size (a huge
    // patch size or discount factor) must not size the buffer.
    const size_t most = std::min(static_cast<size_t>(std::max(patch_size, 1)),
                                 static_cast<size_t>(rows) * static_cast<size_t>(cols));
    if (patch_cells.size() < most) patch_cells.resize(most);

    list.count = 0;
    int found = 1;
    int found_in_region = 1;

    segment_put_value<int32_t>(layers.developed, seed_row, seed_col, developed_value);
    patch_cells[0] = get_idx_from_xy(seed_row, seed_col, cols);
    // Offered even for a patch of one cell: their compactness draws belong to the sequence.
    add_neighbours(seed_row, seed_col, seed_row, seed_col, rows, cols, list, layers, settings);

    int passes = 0;
    while (list.count > 0 && found < patch_size) {
        const int i = pick_candidate(list, passes);
        if (i < 0) break;
        const int64_t id = list.candidates[i].id;
        int row, col;
        get_xy_from_idx(static_cast<uint64_t>(id), cols, &row, &col);
        patch_cells[found] = id;
        segment_put_value<int32_t>(layers.developed, row, col, developed_value);

        for (int k = i; k + 1 < list.count; k++) list.candidates[k] = list.candidates[k + 1];
        list.count--;

        add_neighbours(row, col, seed_row, seed_col, rows, cols, list, layers, settings);
        sort_candidates(list);

        const int32_t cell_region = segment_get_value<int32_t>(layers.subregions, row, col);
        if (cell_region == region)
            found_in_region++;
        else if (cell_region >= 0 && static_cast<size_t>(cell_region) < extra_cells.size())
            extra_cells[cell_region]++;

        found++;
        passes = 0;
    }

    growth.total = found;
    return found_in_region;
}

int get_patch_size(const PatchLibrary& library, int region) {
    const int index = library.single_column ? 0 : region;
    const double u = host_drand48();
    const int position = static_cast<int>(u * static_cast<double>(library.sizes[index].size()));
    return library.sizes[index][position];
}
