/*
 * Finds patches of cells that went from 0 to 1 between two maps and writes their sizes as text. A
 * row-major scan starts a flood fill at each new cell that no earlier fill has reached, and a
 * shared seen array keeps a cell from being counted twice. Each fill also gathers perimeter,
 * subregion votes and shape index. The size file is then built from the finished list alone.
 */
#include "tools/patches.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "host/raster.h"
#include "tools/maps.h"

// The small subtraction keeps an exact result from being rounded up a step. For 4 cells 2 * sqrt
// is 4 and gives 8 edges; for 5 cells 4.47 rounds up to 5 and gives 10.
long least_perimeter(long cells) { return 2 * long(std::ceil(2 * std::sqrt(double(cells)) - 1e-9)); }

namespace {

struct Grid2 {
    int rows, cols;
    bool inside(int r, int c) const { return r >= 0 && c >= 0 && r < rows && c < cols; }
};

// The four side neighbours must come first: 4-connectivity and the perimeter count both use just
// the first four entries.
constexpr int kOffsets[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

NewPatch grow_patch(const Grid2& g, size_t seed, const std::vector<uint8_t>& is_new,
                    std::vector<uint8_t>& seen, const std::vector<int32_t>& subregions, int neighbours) {
    NewPatch patch;
    patch.first_row = int(seed / g.cols);
    patch.first_col = int(seed % g.cols);
    std::map<int32_t, long> votes;
    std::vector<size_t> queue{seed};
    // Cells are marked when queued, not when visited, so a cell reached from two neighbours enters
    // the queue once.
    seen[seed] = 1;
    for (size_t q = 0; q < queue.size(); ++q) {
        const size_t i = queue[q];
        const int r = int(i / g.cols), c = int(i % g.cols);
        patch.cells++;
        if (!subregions.empty() && subregions[i] != RASTER_INT_NULL) votes[subregions[i]]++;
        for (int k = 0; k < neighbours; ++k) {
            const int nr = r + kOffsets[k][0], nc = c + kOffsets[k][1];
            const bool in = g.inside(nr, nc);
            const size_t j = in ? size_t(nr) * g.cols + nc : 0;
            if (k < 4 && !(in && is_new[j])) patch.perimeter++;
            if (in && is_new[j] && !seen[j]) {
                seen[j] = 1;
                queue.push_back(j);
            }
        }
    }
    if (neighbours == 8) {
        // Perimeter edges are the four sides of each cell whatever the connectivity.
        patch.perimeter = 0;
        for (size_t i : queue) {
            const int r = int(i / g.cols), c = int(i % g.cols);
            for (int k = 0; k < 4; ++k) {
                const int nr = r + kOffsets[k][0], nc = c + kOffsets[k][1];
                if (!(g.inside(nr, nc) && is_new[size_t(nr) * g.cols + nc])) patch.perimeter++;
            }
        }
    }
    // The map runs through ids in ascending order and only a strictly larger count wins, so 3
    // votes each for 7 and 9 give 7. Without votes the subregion stays 0.
    long best = 0;
    for (const auto& [id, n] : votes)
        if (n > best) {
            best = n;
            patch.subregion = id;
        }
    patch.shape_index = double(patch.perimeter) / double(least_perimeter(patch.cells));
    return patch;
}

}  // namespace

std::vector<NewPatch> find_new_patches(int rows, int cols, const std::vector<int8_t>& start,
                                       const std::vector<int8_t>& end, const std::vector<int32_t>& subregions,
                                       int neighbours) {
    const size_t n = size_t(rows) * size_t(cols);
    std::vector<uint8_t> is_new(n), seen(n);
    for (size_t i = 0; i < n; ++i) is_new[i] = start[i] == 0 && end[i] == 1;
    std::vector<NewPatch> patches;
    const Grid2 g{rows, cols};
    for (size_t i = 0; i < n; ++i)
        if (is_new[i] && !seen[i]) patches.push_back(grow_patch(g, i, is_new, seen, subregions, neighbours));
    return patches;
}

std::string patch_size_file(const std::vector<NewPatch>& patches, const std::vector<int32_t>& ids,
                            bool with_subregions) {
    std::string text;
    // One column is read as a list of sizes for every subregion, its first
    // line included: a single subregion gets no header.
    if (!with_subregions || ids.size() == 1) {
        for (const NewPatch& p : patches)
            if (!with_subregions || p.subregion == ids[0]) text += std::to_string(p.cells) + "\n";
        return text;
    }
    std::vector<std::vector<long>> columns(ids.size());
    for (const NewPatch& p : patches) {
        // A patch whose subregion is not among the ids is left out. With ids 3 and 5 and sizes 4
        // (3), 2 (5), 6 (3) the lines are "3,5", "4,2" and "6,".
        const auto at = std::find(ids.begin(), ids.end(), p.subregion);
        if (at != ids.end()) columns[size_t(at - ids.begin())].push_back(p.cells);
    }
    size_t length = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        text += (k ? "," : "") + std::to_string(ids[k]);
        length = std::max(length, columns[k].size());
    }
    text += "\n";
    for (size_t line = 0; line < length; ++line) {
        for (size_t k = 0; k < ids.size(); ++k) {
            if (k) text += ",";
            if (line < columns[k].size()) text += std::to_string(columns[k][line]);
        }
        text += "\n";
    }
    return text;
}
