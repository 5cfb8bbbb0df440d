// A small orvane scenario for the ensemble tests, and what the aggregation
// must give, computed directly from the replicate maps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "tests/fixtures.h"

namespace ensemble_test {

// Marks a cell without data in the replicate maps and in the expected likely map.
constexpr int32_t NUL = INT32_MIN;
constexpr int kSize = 20;
constexpr int kSteps = 3;
// The small scenario's demand: cells per step for subregions 1 (left half) and 2.
const int kDemand[2][kSteps] = {{5, 5, 4}, {3, 3, 4}};

// The small scenario with patches of 1 to 3 cells.
struct Scenario : SmallScenario {
    Scenario() : SmallScenario("1\n2\n3\n") {}
    // An empty scenario leaves out the "--" separator as well, so the command line then carries
    // only the ensemble's own arguments.
    std::string ensemble(const std::string& args, const std::string& scenario = options()) const {
        return env() + ORVANE_ENSEMBLE_BINARY + " " + args + (scenario.empty() ? "" : " -- " + scenario);
    }
    std::string orvane(const std::string& args) const {
        return env() + ORVANE_BINARY + " " + options() + " " + args;
    }
};

// The expected outputs of an aggregation of `maps` (row-major replicate
// maps of kSize x kSize cells), by direct counting.
struct Expected {
    // Index 0 holds step 1. A cell that is null in every replicate stays NaN.
    std::vector<std::vector<float>> prob;  // [step][cell]
    std::vector<float> mean_step;
    // [step][region 0/1]: converted cells and cumulative demand not met, per replicate
    std::vector<std::vector<std::vector<double>>> converted, unmet;
    // Per cell: the step it is allocated to, 0 for developed at the start, -1 for undeveloped, or
    // NUL.
    std::vector<int32_t> likely;
};

// The most likely map by splitting square blocks (all held at once: fine
// for a test grid). Each step and subregion allocates the rounded mean
// converted by the step less what earlier steps took. A block's quadrants
// claim the replicates' cells they hold by the step less runs times the
// cells earlier steps gave them (nothing without a free candidate; the free
// candidates' replicates when no quadrant claims anything); each gets
// floor(n claim / total) capped at its free candidates, then one more by
// largest remainder, then the rest to the largest claims with room.
struct LikelyBlocks {
    const std::vector<std::vector<int32_t>>& maps;
    // Written in place: the cells that earlier steps took are read back from here when a later
    // step weighs its quadrants.
    std::vector<int32_t>& likely;
    int region = 0, k = 0;
    bool in_region(size_t i) const { return (int(i % kSize) < 10) == (region == 0); }
    // Replicates that converted the cell in steps 1 to k. Cells developed at the start (0),
    // undeveloped (-1) and null ones fall outside the range and do not count.
    int64_t by_k(size_t i) const {
        int64_t n = 0;
        for (const auto& m : maps) n += m[i] >= 1 && m[i] <= k;
        return n;
    }
    // A cell that any replicate shows as 0 was developed before step 1, so no step may claim it.
    bool candidate(size_t i) const {
        if (!in_region(i)) return false;
        for (const auto& m : maps)
            if (m[i] == 0) return false;
        return true;
    }
    // Places n cells of step k inside the block. The caller keeps n within the block's free
    // candidates; with n > 0 this also makes the claims sum to more than 0, so the divisions below
    // are defined.
    void split(int row, int col, int size, int64_t n) {
        if (n <= 0) return;
        if (size == 1) {
            likely[size_t(row) * kSize + size_t(col)] = k;
            return;
        }
        const int h = size / 2;
        // The top block is larger than the grid, so a corner may lie outside it; the loops below
        // then find no cells, and the quadrant has no room and receives nothing.
        const int corner[4][2] = {{row, col}, {row, col + h}, {row + h, col}, {row + h, col + h}};
        int64_t claim[4] = {}, room[4] = {}, weight[4] = {}, give[4] = {};
        bool any = false;
        for (int q = 0; q < 4; ++q) {
            int64_t expected = 0, given = 0;
            for (int r = corner[q][0]; r < corner[q][0] + h && r < kSize; ++r)
                for (int c = corner[q][1]; c < corner[q][1] + h && c < kSize; ++c) {
                    const size_t i = size_t(r) * kSize + size_t(c);
                    if (!candidate(i)) continue;
                    expected += by_k(i);
                    if (likely[i] >= 1) {
                        ++given;
                    } else if (by_k(i) > 0) {
                        ++room[q];
                        weight[q] += by_k(i);
                    }
                }
            // With 5 replicates, 13 conversions by step k and 2 cells already given, the claim is
            // 13 - 2 * 5 = 3. Quadrants that were given more than their replicates support are
            // held at 0.
            claim[q] = room[q] > 0 ? std::max<int64_t>(expected - given * int64_t(maps.size()), 0) : 0;
            any = any || claim[q] > 0;
        }
        if (!any) std::copy(weight, weight + 4, claim);
        const int64_t total = claim[0] + claim[1] + claim[2] + claim[3];
        int64_t left = n, rest[4];
        for (int q = 0; q < 4; ++q) {
            // For n = 5, claims 3, 2, 2, 0 and ample room, the floors are 2, 1, 1, 0 with
            // remainders 1, 3, 3, 0. The one cell left goes to the second quadrant, since the
            // stable sort keeps quadrant order on ties.
            give[q] = std::min(n * claim[q] / total, room[q]);
            // A full quadrant drops its remainder, so it cannot compete for the extra cells.
            rest[q] = give[q] < room[q] ? n * claim[q] % total : 0;
            left -= give[q];
        }
        std::vector<int> order{0, 1, 2, 3};
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return rest[x] > rest[y]; });
        for (int q : order)
            if (left > 0 && rest[q] > 0 && give[q] < room[q]) ++give[q], --left;
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return claim[x] > claim[y]; });
        // Cells remain here only when room capped a quadrant. Since n fits the block's total room,
        // this pass places all of them, if need be in quadrants that claimed nothing.
        for (int q : order) {
            const int64_t more = std::min(left, room[q] - give[q]);
            give[q] += more;
            left -= more;
        }
        for (int q = 0; q < 4; ++q) split(corner[q][0], corner[q][1], h, give[q]);
    }
};

inline std::vector<int32_t> expected_likely(const std::vector<std::vector<int32_t>>& maps) {
    const size_t cells = size_t(kSize) * kSize;
    const int64_t n = int64_t(maps.size());
    std::vector<int32_t> likely(cells, NUL);
    for (size_t i = 0; i < cells; ++i) {
        int64_t valid = 0, zero = 0;
        for (const auto& m : maps) {
            valid += m[i] != NUL;
            zero += m[i] == 0;
        }
        // Half of all replicates is enough for 0: with 4 replicates, two zeros give 0 and one
        // gives -1. That -1 cell still stays unallocated, because candidate() rejects it.
        if (valid) likely[i] = zero && 2 * zero >= n ? 0 : -1;
    }
    // Rounds the side up to a power of two, 32 for a grid of 20, so that halving always ends at
    // single cells.
    int top = 1;
    while (top < kSize) top *= 2;
    auto round_half_up = [](double x) { return int64_t(std::floor(x + 0.5)); };
    for (int region = 0; region < 2; ++region) {
        int64_t allocated = 0;
        // Steps must run in ascending order, as each one subtracts what the earlier ones wrote
        // into likely.
        for (int k = 1; k <= kSteps; ++k) {
            LikelyBlocks blocks{maps, likely, region, k};
            int64_t converted = 0, free = 0;
            for (size_t i = 0; i < cells; ++i) {
                if (!blocks.in_region(i)) continue;
                converted += blocks.by_k(i);
                // Counts the same cells that split() counts as room, which keeps its n within what
                // it can place.
                if (blocks.candidate(i) && blocks.by_k(i) > 0 && likely[i] == -1) ++free;
            }
            // Cumulative over steps 1 to k: 23 conversions in 4 replicates give 5.75, rounded to
            // 6; if 4 were allocated before, this step wants 2.
            const int64_t total = round_half_up(double(converted) / double(n));
            const int64_t want = std::min(free, total - allocated);
            // Set to the full total even when too few cells were free, so a shortfall is not
            // carried into the next step.
            allocated = total;
            blocks.split(0, 0, top, want);
        }
    }
    return likely;
}

inline Expected expected_from(const std::vector<std::vector<int32_t>>& maps) {
    const size_t cells = size_t(kSize) * kSize, n = maps.size();
    const float nan = std::nanf("");
    Expected e;
    e.prob.assign(kSteps, std::vector<float>(cells, nan));
    e.mean_step.assign(cells, nan);
    for (size_t i = 0; i < cells; ++i) {
        bool any = false;
        double sum = 0;
        int developed_any = 0;
        for (const auto& m : maps) {
            any = any || m[i] != NUL;
            // Cells developed at the start enter the mean as step 0; undeveloped and null
            // replicates are left out of it.
            if (m[i] >= 0 && m[i] <= kSteps) {
                sum += m[i];
                ++developed_any;
            }
        }
        if (!any) continue;
        for (int k = 1; k <= kSteps; ++k) {
            int by_k = 0;
            // Unlike LikelyBlocks::by_k this includes 0. Replicate values 0, 2, -1 and 3 give
            // probabilities 0.25, 0.5 and 0.75 for the three steps, and a mean step of 5 / 3.
            for (const auto& m : maps) by_k += m[i] >= 0 && m[i] <= k;
            e.prob[k - 1][i] = float(double(by_k) / double(n));
        }
        if (developed_any) e.mean_step[i] = float(sum / developed_any);
    }
    e.converted.assign(kSteps, std::vector<std::vector<double>>(2));
    // Copied while the per-replicate lists are still empty, so this takes over only the shape.
    e.unmet = e.converted;
    for (const auto& m : maps) {
        for (int region = 0; region < 2; ++region) {
            int demand = 0, done = 0;
            for (int s = 1; s <= kSteps; ++s) {
                int here = 0;
                for (size_t i = 0; i < cells; ++i)
                    if (m[i] == s && ((int(i % kSize) < 10) == (region == 0))) ++here;
                demand += kDemand[region][s - 1];
                done += here;
                e.converted[s - 1][region].push_back(here);
                // Both sides are cumulative, so an early surplus offsets later demand. Demand 5,
                // 5, 4 met by 6, 3, 4 cells leaves 0, 1 and 1 unmet.
                e.unmet[s - 1][region].push_back(std::max(0, demand - done));
            }
        }
    }
    e.likely = expected_likely(maps);
    return e;
}

// Mean, sample standard deviation, minimum and maximum.
inline std::vector<double> stats(const std::vector<double>& v) {
    double mean = 0, mn = v[0], mx = v[0];
    for (double x : v) {
        mean += x;
        mn = std::min(mn, x);
        mx = std::max(mx, x);
    }
    mean /= double(v.size());
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    // Dividing by size - 1 needs at least two values; a single one would give NaN for the
    // deviation.
    return {mean, std::sqrt(ss / double(v.size() - 1)), mn, mx};
}

inline std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ls(line);
        std::string f;
        while (std::getline(ls, f, ',')) fields.push_back(f);
        // getline yields no field after a final comma, so the empty one is added here: "a,b," has
        // three fields. The column count checked later depends on it.
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

inline std::string metadata(const std::string& path, const char* key) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return "";
    const char* v = GDALGetMetadataItem(ds, key, nullptr);
    // Copied before the dataset is closed, because GDAL owns the string. A missing key gives an
    // empty result, just like a file that does not open.
    std::string out = v ? v : "";
    GDALClose(ds);
    return out;
}

inline std::vector<std::vector<int32_t>> replicate_maps(const Scenario& s, const std::string& name,
                                                        int runs) {
    std::vector<std::vector<int32_t>> maps;
    for (int i = 0; i < runs; ++i)
        maps.push_back(
            read_int_tif(s.mapset.path(name + "_runs/" + name + "_" + std::to_string(i) + ".tif")));
    return maps;
}

// Maps, summary, colours, history and time stamps of an aggregation, against
// counts taken directly from the replicate maps.
inline void expect_aggregate(const Scenario& s, const std::string& name,
                             const std::vector<std::vector<int32_t>>& maps) {
    const Expected e = expected_from(maps);
    for (int k = 1; k <= kSteps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        expect_same_floats(read_float_tif(s.mapset.path(name + "_prob_" + std::to_string(k) + ".tif")),
                           e.prob[k - 1]);
    }
    // The map without a step number must equal the one of the last step.
    expect_same_floats(read_float_tif(s.mapset.path(name + "_prob.tif")), e.prob[kSteps - 1]);
    expect_same_floats(read_float_tif(s.mapset.path(name + "_mean_step.tif")), e.mean_step);

    const auto csv = read_csv(s.mapset.path(name + "_summary.csv"));
    // One header line, then a line per step and subregion. The assertion leaves this function on
    // failure, before any missing line is indexed.
    ASSERT_EQ(csv.size(), 1u + kSteps * 2);
    EXPECT_EQ(csv[0][0], "step");
    for (size_t line = 1; line < csv.size(); ++line) {
        const auto& f = csv[line];
        ASSERT_EQ(f.size(), 12u) << "line " << line;
        const int step = std::stoi(f[0]), region = std::stoi(f[2]);
        EXPECT_EQ(step, int(line - 1) / 2 + 1);
        EXPECT_EQ(std::stoi(f[1]), 2019 + step);
        const auto conv = stats(e.converted[step - 1][region - 1]);
        const auto unmet = stats(e.unmet[step - 1][region - 1]);
        for (int j = 0; j < 4; ++j) {
            // Columns 3 to 6 hold the converted statistics and 7 to 10 the unmet ones, in the
            // order stats() returns. The tolerance grows with the value: 1e-4 at 0, 0.01 at 99.
            EXPECT_NEAR(std::stod(f[3 + j]), conv[j], 1e-4 * (1 + std::abs(conv[j]))) << "line " << line;
            EXPECT_NEAR(std::stod(f[7 + j]), unmet[j], 1e-4 * (1 + std::abs(unmet[j]))) << "line " << line;
        }
        // This is the demand of the single step, whereas the unmet columns are cumulative.
        EXPECT_EQ(std::stoi(f[11]), kDemand[region - 1][step - 1]) << "line " << line;
    }
    EXPECT_EQ(read_int_tif(s.mapset.path(name + "_likely.tif")), e.likely);
    for (const std::string& map :
         {name + "_prob_1", name + "_prob_3", name + "_prob", name + "_mean_step", name + "_likely"}) {
        EXPECT_TRUE(file_exists(s.mapset.path(map + ".clr"))) << map;
        EXPECT_TRUE(file_exists(s.mapset.path(map + ".qml"))) << map;
        EXPECT_NE(metadata(s.mapset.path(map + ".tif"), "HISTORY_COMMAND").find("orvane-ensemble"),
                  std::string::npos);
    }
    EXPECT_NE(metadata(s.mapset.path(name + "_prob_2.tif"), "TIMESTAMP").find("2021"), std::string::npos);
    for (const std::string& map : {name + "_prob", name + "_likely"}) {
        // Maps that cover the whole run carry its first and last year, while a step's map names
        // its own: step 2 is 2021.
        const std::string range = metadata(s.mapset.path(map + ".tif"), "TIMESTAMP");
        EXPECT_NE(range.find("2020"), std::string::npos) << map;
        EXPECT_NE(range.find("2022"), std::string::npos) << map;
    }
}

}  // namespace ensemble_test
