// The coastal flood demo (demo/ with demo/flood/) end to end with the built
// executable: the command line of scripts/flood_demo.sh, then the abandoned
// and adapted cells against the flood maps, the flood log, the matrices and
// reproducibility; and the flood inputs against the elevation model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t NUL = INT32_MIN;
constexpr int kSteps = 5;

const std::string demo_dir = std::string(ORVANE_SOURCE_DIR) + "/demo";
const std::string flood_dir = demo_dir + "/flood";

// scripts/flood_demo.sh runs the same command line.
std::string flood_demo_command(const std::string& mapset) {
    return "cd " + mapset + " && TMPDIR=" + mapset + " VESKAR_MAPSETS=" + mapset + ":" + demo_dir + ":" +
           flood_dir + " " + ORVANE_BINARY +
           " developed=developed subregions=subregions"
           " predictors=slope,elevation devpot_params=" +
           demo_dir +
           "/potential.csv"
           " development_pressure=devpressure development_pressure_approach=gravity"
           " n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1"
           " demand=" +
           demo_dir + "/demand.csv patch_sizes=" + demo_dir +
           "/patch_sizes.csv"
           " discount_factor=1 num_neighbors=4 seed_search=probability"
           " compactness_mean=0.4 compactness_range=0.1 random_seed=42"
           " flood_maps_file=" +
           flood_dir +
           "/floods.csv huc=huc adaptive_capacity=adaptive_capacity"
           " depth_damage_functions=" +
           flood_dir +
           "/ddf.csv response_func=0.5,0.8,0.5,0.8 response_stddev=0.1"
           " redistribution_matrix=" +
           flood_dir + "/redistribution.csv population_demand=" + flood_dir +
           "/population.csv"
           " flood_logfile=floods.log redistribution_output=moves output_adaptation=adaptation"
           " output=final output_series=step";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<double> numbers_of(const std::string& line) {
    std::vector<double> v;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) v.push_back(std::stod(field));
    return v;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> v;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) v.push_back(field);
    return v;
}

// Digits, and with `decimals` > 0 a point and exactly that many digits.
bool is_number_with_decimals(const std::string& text, size_t decimals) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole)) return false;
    return decimals == 0 ? point == std::string::npos : digits(fraction) && fraction.size() == decimals;
}

// One flood demo run shared by the checks.
class FloodDemoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mapset_ = new TempMapset();
        status_ = run_command(flood_demo_command(mapset_->dir), &output_);
    }
    static void TearDownTestSuite() {
        delete mapset_;
        mapset_ = nullptr;
    }
    static std::string path(const std::string& file) { return mapset_->path(file); }

    static TempMapset* mapset_;
    static int status_;
    static std::string output_;
};

TempMapset* FloodDemoRun::mapset_ = nullptr;
int FloodDemoRun::status_ = -1;
std::string FloodDemoRun::output_;

// Households retreat or adapt only where a flood reaches: every abandoned or
// adapted cell lies in the largest (100-year) flood of the inputs, was
// developed, and was abandoned in a step in which its HUC flooded.
TEST_F(FloodDemoRun, AbandonedAndAdaptedCellsLieInFloodedHucsOfTheirStep) {
    ASSERT_EQ(status_, 0) << output_;
    EXPECT_EQ(output_.find("WARNING"), std::string::npos) << output_;
    int rows = 0, cols = 0;
    const auto developed = read_int_tif(demo_dir + "/developed.tif", &rows, &cols);
    const auto huc = read_int_tif(flood_dir + "/huc.tif");
    const auto deepest = read_float_tif(flood_dir + "/depth_100.tif");
    const auto final_map = read_int_tif(path("final.tif"));
    const auto adaptation = read_int_tif(path("adaptation_5.tif"));
    ASSERT_EQ(final_map.size(), size_t(rows) * cols);

    // Floods by step (counted from 1) and HUC, from the log.
    std::set<std::pair<int, int>> flooded;
    for (const auto& line : lines_of(read_text(path("floods.log")))) {
        const auto v = numbers_of(line);
        ASSERT_EQ(v.size(), 3u) << line;
        flooded.insert({int(v[0]) + 1, int(v[1])});
    }

    long abandoned = 0, adapted = 0;
    const std::set<int32_t> periods = {2, 5, 10, 20, 50, 100};
    for (size_t i = 0; i < final_map.size(); ++i) {
        if (developed[i] == NUL) {
            EXPECT_EQ(final_map[i], NUL) << "excluded cell " << i;
            continue;
        }
        const int32_t v = final_map[i];
        if (v != NUL && v < 0) {
            ++abandoned;
            ASSERT_GE(v, -kSteps) << "cell " << i;
            EXPECT_GT(deepest[i], 0.0f) << "abandoned cell " << i << " is never flooded";
            EXPECT_TRUE(flooded.count({-v, huc[i]})) << "cell " << i << " abandoned in step " << -v;
            // Developed before its step, abandoned from its step on.
            const int row = int(i) / cols, col = int(i) % cols;
            EXPECT_EQ(raster_cell(path("step_" + std::to_string(-v) + ".tif"), row, col), v) << "cell " << i;
            if (v < -1) {
                EXPECT_GE(raster_cell(path("step_" + std::to_string(-v - 1) + ".tif"), row, col), 0);
            }
        }
        if (adaptation[i] != 0 && adaptation[i] != NUL) {
            ++adapted;
            EXPECT_TRUE(periods.count(adaptation[i])) << "cell " << i << " adapted to " << adaptation[i];
            EXPECT_GT(deepest[i], 0.0f) << "adapted cell " << i << " is never flooded";
            // Developed, or abandoned after a later, rarer flood.
            EXPECT_NE(v, NUL) << "adapted cell " << i << " is undeveloped";
        }
    }
    EXPECT_GT(abandoned, 0);
    EXPECT_GT(adapted, 0);
}

TEST_F(FloodDemoRun, FloodLogAndMatricesHaveTheirLineFormat) {
    ASSERT_EQ(status_, 0) << output_;
    // step from 0, HUC 1 to 8, probability: at most 0.1, the most frequent
    // event of the flood maps file.
    const auto log = lines_of(read_text(path("floods.log")));
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) {
        const auto f = fields_of(line);
        ASSERT_EQ(f.size(), 3u) << line;
        ASSERT_TRUE(is_number_with_decimals(f[0], 0) && is_number_with_decimals(f[1], 0)) << line;
        EXPECT_LE(std::stoi(f[0]), kSteps - 1) << line;
        EXPECT_TRUE(std::stoi(f[1]) >= 1 && std::stoi(f[1]) <= 8) << line;
        ASSERT_TRUE(is_number_with_decimals(f[2], 4)) << line;
        EXPECT_LE(std::stod(f[2]), 0.1) << line;
    }

    // Cumulative counts of moved cells: sources 1 to 4 in file order, the
    // destinations of the matrix file, counts that never shrink.
    std::vector<std::vector<double>> previous(4, std::vector<double>(5, 0.0));
    double total = 0;
    for (int s = 1; s <= kSteps; ++s) {
        const std::string file = path("moves_" + std::to_string(s) + ".csv");
        ASSERT_TRUE(file_exists(file)) << file;
        const auto lines = lines_of(read_text(file));
        ASSERT_EQ(lines.size(), 5u) << file;
        EXPECT_EQ(lines[0], "ID,1,2,3,4,9");
        for (int r = 0; r < 4; ++r) {
            std::stringstream ss(lines[r + 1]);
            std::string field;
            std::getline(ss, field, ',');
            EXPECT_EQ(field, std::to_string(r + 1)) << file;
            for (int c = 0; c < 5; ++c) {
                ASSERT_TRUE(std::getline(ss, field, ',')) << lines[r + 1];
                // A count above 0 with six decimals, none as 0.
                ASSERT_TRUE(field == "0" || is_number_with_decimals(field, 6)) << field << " in " << file;
                const double v = std::stod(field);
                EXPECT_GE(v, previous[r][c]) << file << " row " << r + 1 << " column " << c;
                previous[r][c] = v;
                if (s == kSteps) total += v;
            }
        }
    }
    EXPECT_GT(total, 0.0);
    EXPECT_FALSE(file_exists(path("moves_6.csv")));
}

TEST_F(FloodDemoRun, SameSeedGivesTheSameRun) {
    ASSERT_EQ(status_, 0) << output_;
    const std::string again = path("again");
    fs::create_directory(again);
    std::string out;
    ASSERT_EQ(run_command(flood_demo_command(again), &out), 0) << out;
    EXPECT_EQ(read_int_tif(again + "/final.tif"), read_int_tif(path("final.tif")));
    EXPECT_EQ(read_int_tif(again + "/adaptation_5.tif"), read_int_tif(path("adaptation_5.tif")));
    EXPECT_EQ(read_text(again + "/floods.log"), read_text(path("floods.log")));
    EXPECT_EQ(read_text(again + "/moves_5.csv"), read_text(path("moves_5.csv")));
}

// The bathtub depth maps against the elevation model: depth = level -
// elevation on flooded land, 0 elsewhere, a larger flood covering a smaller
// one; the flood maps file lists them for step 1 by event probability.
TEST(FloodDemoInputs, BathtubDepthsFollowTheElevationModel) {
    EXPECT_EQ(read_text(flood_dir + "/floods.csv"),
              "step,probability,map\n1,0.1,depth_10\n1,0.02,depth_50\n1,0.01,depth_100\n");
    const auto developed = read_int_tif(demo_dir + "/developed.tif");
    const auto elevation = read_float_tif(demo_dir + "/elevation.tif");
    const std::map<int, double> levels = {{10, 2.0}, {50, 3.0}, {100, 4.0}};
    std::vector<float> smaller(developed.size(), 0.0f);
    for (const auto& [period, level] : levels) {
        const auto depth = read_float_tif(flood_dir + "/depth_" + std::to_string(period) + ".tif");
        ASSERT_EQ(depth.size(), developed.size());
        long flooded = 0, flooded_developed = 0;
        for (size_t i = 0; i < depth.size(); ++i) {
            if (developed[i] == NUL) {
                EXPECT_TRUE(std::isnan(depth[i])) << period << " cell " << i;
                continue;
            }
            if (depth[i] > 0.0f) {
                ++flooded;
                if (developed[i] == 1) ++flooded_developed;
                ASSERT_NEAR(depth[i], level - elevation[i], 0.051) << period << " cell " << i;
            } else {
                ASSERT_EQ(depth[i], 0.0f) << period << " cell " << i;
            }
            if (smaller[i] > 0.0f) {
                EXPECT_GT(depth[i], smaller[i]) << period << " cell " << i;
            }
        }
        smaller = depth;
        // A visible but small part of the developed coast.
        EXPECT_GT(flooded_developed, 100) << period;
        EXPECT_LT(flooded, long(developed.size() / 50)) << period;
    }
}

TEST(FloodDemoInputs, PopulationDemandHasTheYearsOfTheAreaDemand) {
    const auto area = lines_of(read_text(demo_dir + "/demand.csv"));
    const auto population = lines_of(read_text(flood_dir + "/population.csv"));
    ASSERT_EQ(population.size(), area.size());
    EXPECT_EQ(population[0], area[0]);
    for (size_t i = 1; i < area.size(); ++i) {
        const auto a = numbers_of(area[i]);
        const auto p = numbers_of(population[i]);
        ASSERT_EQ(p.size(), a.size());
        EXPECT_EQ(p[0], a[0]);
        for (size_t j = 1; j < a.size(); ++j) EXPECT_GT(p[j], a[j]) << population[i];
    }
}

}  // namespace
