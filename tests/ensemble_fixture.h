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

constexpr int32_t NUL = INT32_MIN;
constexpr int kSize = 20;
constexpr int kSteps = 3;
// The small scenario's demand: cells per step for subregions 1 (left half) and 2.
const int kDemand[2][kSteps] = {{5, 5, 4}, {3, 3, 4}};

// The small scenario with patches of 1 to 3 cells.
struct Scenario : SmallScenario {
    Scenario() : SmallScenario("1\n2\n3\n") {}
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
    std::vector<std::vector<float>> prob;  // [step][cell]
    std::vector<float> mean_step;
    // [step][region 0/1]: converted cells and cumulative demand not met, per replicate
    std::vector<std::vector<std::vector<double>>> converted, unmet;
    std::vector<int32_t> likely;
};

// The most likely map by sorting each step's free candidates of a
// subregion (all held at once: fine for a test grid): most replicates
// developed by the step first, then row-major; the quantity is the rounded
// mean converted by the step less what earlier steps took, and of the T
// tied at the last level taken the i-th is taken when
// round((i + 1) t / T) > round(i t / T).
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
        if (valid) likely[i] = zero && 2 * zero >= n ? 0 : -1;
    }
    auto round_half_up = [](double x) { return int64_t(std::floor(x + 0.5)); };
    for (int region = 0; region < 2; ++region) {
        int64_t allocated = 0;
        for (int k = 1; k <= kSteps; ++k) {
            struct Candidate {
                int64_t by_k;
                size_t cell;
            };
            std::vector<Candidate> free;
            int64_t converted = 0;
            for (size_t i = 0; i < cells; ++i) {
                if ((int(i % kSize) < 10) != (region == 0)) continue;
                int64_t by_k = 0;
                bool zero = false;
                for (const auto& m : maps) {
                    by_k += m[i] >= 1 && m[i] <= k;
                    zero = zero || m[i] == 0;
                }
                converted += by_k;
                if (!zero && by_k > 0 && likely[i] == -1) free.push_back({by_k, i});
            }
            const int64_t total = round_half_up(double(converted) / double(n));
            const size_t want = std::min(free.size(), size_t(total - allocated));
            allocated = total;
            std::stable_sort(free.begin(), free.end(),
                             [](const Candidate& a, const Candidate& b) { return a.by_k > b.by_k; });
            if (want == 0) continue;
            const int64_t level = free[want - 1].by_k;
            std::vector<size_t> tied;
            size_t above = 0;
            for (const Candidate& c : free) {
                if (c.by_k > level) {
                    likely[c.cell] = k;
                    ++above;
                } else if (c.by_k == level) {
                    tied.push_back(c.cell);
                }
            }
            const double t = double(want - above), big_t = double(tied.size());
            for (size_t r = 0; r < tied.size(); ++r)
                if (round_half_up(double(r + 1) * t / big_t) > round_half_up(double(r) * t / big_t))
                    likely[tied[r]] = k;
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
            if (m[i] >= 0 && m[i] <= kSteps) {
                sum += m[i];
                ++developed_any;
            }
        }
        if (!any) continue;
        for (int k = 1; k <= kSteps; ++k) {
            int by_k = 0;
            for (const auto& m : maps) by_k += m[i] >= 0 && m[i] <= k;
            e.prob[k - 1][i] = float(double(by_k) / double(n));
        }
        if (developed_any) e.mean_step[i] = float(sum / developed_any);
    }
    e.converted.assign(kSteps, std::vector<std::vector<double>>(2));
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
    expect_same_floats(read_float_tif(s.mapset.path(name + "_prob.tif")), e.prob[kSteps - 1]);
    expect_same_floats(read_float_tif(s.mapset.path(name + "_mean_step.tif")), e.mean_step);

    const auto csv = read_csv(s.mapset.path(name + "_summary.csv"));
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
            EXPECT_NEAR(std::stod(f[3 + j]), conv[j], 1e-4 * (1 + std::abs(conv[j]))) << "line " << line;
            EXPECT_NEAR(std::stod(f[7 + j]), unmet[j], 1e-4 * (1 + std::abs(unmet[j]))) << "line " << line;
        }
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
        const std::string range = metadata(s.mapset.path(map + ".tif"), "TIMESTAMP");
        EXPECT_NE(range.find("2020"), std::string::npos) << map;
        EXPECT_NE(range.find("2022"), std::string::npos) << map;
    }
}

}  // namespace ensemble_test
