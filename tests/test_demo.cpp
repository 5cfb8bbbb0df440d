// The Olinda demo scenario (demo/) end to end with the built executable: the
// same command line as scripts/demo.sh, then the outputs, the demand met per
// subregion, colours, history, time stamps and reproducibility.
#include <gtest/gtest.h>

#include <gdal.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/devpressure.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t NUL = INT32_MIN;

const std::string demo_dir = std::string(ORVANE_SOURCE_DIR) + "/demo";

// The development pressure kernel of the demo run; demo/devpressure.tif was
// made with it.
constexpr int kNeighbourhood = 10;
constexpr float kGamma = 1.5f;
constexpr float kScaling = 1.0f;

std::string in_mapset(const std::string& mapset) {
    return "cd " + mapset + " && TMPDIR=" + mapset + " VESKAR_MAPSETS=" + mapset + ":" + demo_dir + " ";
}

// scripts/make_demo_model.sh runs the same command lines: the development
// model made from the developed map.
std::string model_command(const std::string& mapset) {
    const std::string tools = std::string(ORVANE_TOOLS_DIR);
    return "(" + in_mapset(mapset) + tools +
           "/orvane-pressure developed=developed development_pressure_approach=gravity"
           " n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 output=devpressure --quiet && " +
           in_mapset(mapset) + tools +
           "/orvane-potential start=developed subregions=subregions development_pressure=devpressure"
           " predictors=slope,elevation random_seed=42 output=potential.csv report=potential_report.csv"
           " --quiet)";
}

// scripts/demo.sh runs the same command line, after the model's.
std::string demo_command(const std::string& mapset, const std::string& extra = "") {
    return in_mapset(mapset) + ORVANE_BINARY +
           " developed=developed subregions=subregions"
           " predictors=slope,elevation devpot_params=potential.csv"
           " development_pressure=devpressure development_pressure_approach=gravity"
           " n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1"
           " demand=" +
           demo_dir + "/demand.csv patch_sizes=" + demo_dir +
           "/patch_sizes.csv"
           " discount_factor=1 num_neighbors=4 seed_search=probability"
           " compactness_mean=0.4 compactness_range=0.1 random_seed=42"
           " output=final output_series=step" +
           extra;
}

struct Demand {
    std::vector<int> years;
    std::map<int, long> total;  // subregion id -> cells over all steps
    std::map<int, std::vector<long>> per_step;
};

Demand read_demand(const std::string& path) {
    Demand d;
    std::ifstream f(path);
    std::string line;
    std::vector<int> ids;
    bool header = true;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        std::stringstream ss(line);
        std::string field;
        std::vector<std::string> fields;
        while (std::getline(ss, field, ',')) fields.push_back(field);
        if (header) {
            for (size_t i = 1; i < fields.size(); ++i) ids.push_back(std::stoi(fields[i]));
            header = false;
            continue;
        }
        d.years.push_back(std::stoi(fields.at(0)));
        for (size_t i = 1; i < fields.size(); ++i) {
            const long cells = std::lround(std::stod(fields[i]));
            d.total[ids.at(i - 1)] += cells;
            d.per_step[ids.at(i - 1)].push_back(cells);
        }
    }
    return d;
}

int max_patch_size(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // header of subregion ids
    int largest = 1;
    while (std::getline(f, line)) {
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ','))
            if (!field.empty()) largest = std::max(largest, std::stoi(field));
    }
    return largest;
}

std::string metadata_item(const std::string& path, const char* key) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return "<cannot open " + path + ">";
    const char* v = GDALGetMetadataItem(ds, key, nullptr);
    std::string value = v ? v : "";
    GDALClose(ds);
    return value;
}

// One demo run shared by the checks (it takes a few seconds).
class DemoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mapset_ = new TempMapset();
        model_status_ = run_command(model_command(mapset_->dir), &model_output_);
        status_ = run_command(demo_command(mapset_->dir), &output_);
    }
    static void TearDownTestSuite() {
        delete mapset_;
        mapset_ = nullptr;
    }
    static std::string path(const std::string& file) { return mapset_->path(file); }

    static TempMapset* mapset_;
    static int model_status_, status_;
    static std::string model_output_, output_;
};

TempMapset* DemoRun::mapset_ = nullptr;
int DemoRun::model_status_ = -1;
int DemoRun::status_ = -1;
std::string DemoRun::model_output_;
std::string DemoRun::output_;

// The committed model in demo/, which the flood and ensemble demos read, is
// what the companion programs make: nothing in it is set by hand.
TEST_F(DemoRun, ModelIsMadeByTheCompanionProgramsAsCommitted) {
    ASSERT_EQ(model_status_, 0) << model_output_;
    EXPECT_EQ(model_output_, "");
    EXPECT_EQ(read_text(path("potential.csv")), read_text(demo_dir + "/potential.csv"));
    EXPECT_EQ(read_text(path("potential_report.csv")), read_text(demo_dir + "/potential_report.csv"));
    const auto made = read_float_tif(path("devpressure.tif"));
    const auto committed = read_float_tif(demo_dir + "/devpressure.tif");
    ASSERT_EQ(made.size(), committed.size());
    for (size_t k = 0; k < made.size(); ++k) {
        if (std::isnan(made[k]) && std::isnan(committed[k])) continue;
        ASSERT_EQ(made[k], committed[k]) << "cell " << k;
    }
    const std::string header = read_text(path("potential.csv")).substr(0, 40);
    EXPECT_EQ(header.substr(0, header.find('\n')), "ID,intercept,devpressure,slope,elevation");
}

TEST_F(DemoRun, CompletesAndWritesEveryMapWithItsColoursAndStyle) {
    ASSERT_EQ(status_, 0) << output_;
    EXPECT_EQ(output_.find("WARNING"), std::string::npos) << output_;
    const Demand demand = read_demand(demo_dir + "/demand.csv");
    ASSERT_EQ(demand.years.size(), 5u);
    std::vector<std::string> maps = {"final"};
    for (size_t s = 1; s <= demand.years.size(); ++s) maps.push_back("step_" + std::to_string(s));
    for (const auto& m : maps) {
        EXPECT_TRUE(file_exists(path(m + ".tif"))) << m;
        EXPECT_TRUE(file_exists(path(m + ".clr"))) << m;
        EXPECT_TRUE(file_exists(path(m + ".qml"))) << m;
        EXPECT_NE(output_.find("Raster map <" + m + "> created"), std::string::npos) << m;
    }
    EXPECT_FALSE(file_exists(path("step_6.tif")));
    // Inputs are only read: nothing is written into the demo mapset.
    EXPECT_FALSE(file_exists(demo_dir + "/final.tif"));
}

TEST_F(DemoRun, EverySubregionConvertsItsDemand) {
    ASSERT_EQ(status_, 0) << output_;
    const Demand demand = read_demand(demo_dir + "/demand.csv");
    const int steps = int(demand.years.size());
    int rows = 0, cols = 0;
    const auto developed = read_int_tif(demo_dir + "/developed.tif", &rows, &cols);
    const auto subregions = read_int_tif(demo_dir + "/subregions.tif");
    const auto final_map = read_int_tif(path("final.tif"));
    ASSERT_EQ(final_map.size(), size_t(rows) * cols);

    std::map<int, long> converted;
    std::map<int, std::vector<long>> converted_in_step;
    for (size_t i = 0; i < final_map.size(); ++i) {
        const int32_t v = final_map[i];
        if (developed[i] == NUL) {
            EXPECT_EQ(v, NUL) << "excluded cell " << i;
            continue;
        }
        if (developed[i] == 1) {
            EXPECT_EQ(v, 0) << "cell " << i << " was developed before the run";
            continue;
        }
        ASSERT_TRUE(v == -1 || (v >= 1 && v <= steps)) << "cell " << i << " holds " << v;
        if (v >= 1) {
            converted[subregions[i]] += 1;
            auto& per_step = converted_in_step[subregions[i]];
            per_step.resize(steps);
            per_step[v - 1] += 1;
        }
    }

    // Each subregion converts at least its demand. Beyond it only cells that
    // patches of neighbouring subregions spilled over the border, which the
    // demo keeps to a handful of patches.
    const int largest_patch = max_patch_size(demo_dir + "/patch_sizes.csv");
    ASSERT_EQ(demand.total.size(), 4u);
    for (const auto& [id, cells] : demand.total) {
        EXPECT_GE(converted[id], cells) << "subregion " << id;
        EXPECT_LE(converted[id], cells + 2 * largest_patch) << "subregion " << id;
        // Growth happens in every step.
        for (int s = 0; s < steps; ++s)
            EXPECT_GT(converted_in_step[id][s], 0) << "subregion " << id << " step " << s + 1;
    }
}

TEST_F(DemoRun, StepMapsAccumulateToTheFinalMap) {
    ASSERT_EQ(status_, 0) << output_;
    const auto final_map = read_int_tif(path("final.tif"));
    const int steps = 5;
    for (int s = 1; s <= steps; ++s) {
        const auto step_map = read_int_tif(path("step_" + std::to_string(s) + ".tif"));
        ASSERT_EQ(step_map.size(), final_map.size());
        long differences = 0;
        for (size_t i = 0; i < final_map.size(); ++i) {
            const int32_t f = final_map[i];
            // After step s: cells of later steps are still undeveloped.
            const int32_t expected = (f > s) ? -1 : f;
            if (step_map[i] != expected) ++differences;
        }
        EXPECT_EQ(differences, 0) << "step_" << s;
    }
}

TEST_F(DemoRun, ColourFileHistoryAndTimeStamps) {
    ASSERT_EQ(status_, 0) << output_;
    // gdaldem color-relief colours: undeveloped, developed before, new cells
    // from orange-red in step 1 to yellow in step 5, excluded transparent.
    const std::string clr = read_text(path("final.clr"));
    for (const char* line :
         {"-1 180 255 160\n", "0 200 200 200\n", "1 255 100 50\n", "5 255 255 0\n", "nv 0 0 0 0\n"})
        EXPECT_NE(clr.find(line), std::string::npos) << line << " missing in\n" << clr;
    // Every map of the series shares the colour scale of the whole run.
    EXPECT_EQ(read_text(path("step_2.clr")), clr);

    const std::string final_tif = path("final.tif");
    EXPECT_EQ(metadata_item(final_tif, "TIMESTAMP"), "2025 / 2045");
    EXPECT_EQ(metadata_item(path("step_1.tif"), "TIMESTAMP"), "2025");
    EXPECT_EQ(metadata_item(path("step_3.tif"), "TIMESTAMP"), "2035");
    const std::string command = metadata_item(final_tif, "HISTORY_COMMAND");
    EXPECT_NE(command.find("random_seed=42"), std::string::npos) << command;
    EXPECT_NE(command.find("output=final"), std::string::npos) << command;
    EXPECT_FALSE(metadata_item(final_tif, "HISTORY_DATE").empty());
    EXPECT_NE(metadata_item(final_tif, "COLOR_RULES").find("255:255:0"), std::string::npos);
}

// The demo's maps pinned: any change of behaviour changes a checksum. The
// literals are the output of the code as it stood when pinned, checked once
// against a checksum of the same cells computed outside the code.
TEST_F(DemoRun, GoldenMapsAndCells) {
    ASSERT_EQ(status_, 0) << output_;
    EXPECT_EQ(raster_checksum(path("final.tif")), 17835494892486682454ull);
    const std::vector<uint64_t> steps = {13911239655188378465ull, 5147002395880560297ull,
                                         6191405756732677246ull, 10777411906155985982ull,
                                         17835494892486682454ull};
    for (size_t s = 1; s <= steps.size(); ++s)
        EXPECT_EQ(raster_checksum(path("step_" + std::to_string(s) + ".tif")), steps[s - 1]) << "step_" << s;
    // The side files carry no date: pinned byte for byte.
    EXPECT_EQ(read_text(path("final.clr")),
              "-1 180 255 160\n0 200 200 200\n1 255 100 50\n5 255 255 0\nnv 0 0 0 0\n");
    EXPECT_EQ(fnv1a64(read_text(path("final.qml"))), 6157228192744367518ull);

    // (row, column) -> value in the final map: excluded (water), undeveloped,
    // developed before 2025, developed in steps 1 to 5.
    const struct {
        int row, col;
        int32_t value;
    } cells[] = {{277, 293, NUL}, {83, 48, -1},  {186, 58, 0}, {76, 64, 1},
                 {100, 38, 2},    {103, 100, 3}, {82, 235, 4}, {106, 48, 5}};
    for (const auto& c : cells)
        EXPECT_EQ(raster_cell(path("final.tif"), c.row, c.col), c.value) << c.row << "," << c.col;
    // The step 3 cell is still undeveloped after step 2.
    EXPECT_EQ(raster_cell(path("step_2.tif"), 103, 100), -1);
    EXPECT_EQ(raster_cell(path("step_3.tif"), 103, 100), 3);
}

TEST_F(DemoRun, SameSeedGivesTheSameMaps) {
    ASSERT_EQ(status_, 0) << output_;
    const std::string again = path("again");
    fs::create_directory(again);
    std::string out;
    ASSERT_EQ(run_command(model_command(again), &out), 0) << out;
    ASSERT_EQ(run_command(demo_command(again), &out), 0) << out;
    EXPECT_EQ(read_int_tif(again + "/final.tif"), read_int_tif(path("final.tif")));
    EXPECT_EQ(read_int_tif(again + "/step_2.tif"), read_int_tif(path("step_2.tif")));
}

// The initial development pressure of the demo must be what the model itself
// adds around developed cells, or the pressure would jump after step 1.
TEST(DemoInputs, InitialPressureUsesTheRunsKernel) {
    DevPressureSettings settings;
    settings.neighbourhood = kNeighbourhood;
    settings.gamma = kGamma;
    settings.scaling_factor = kScaling;
    settings.approach = DevPressureApproach::gravity;

    int rows = 0, cols = 0;
    const auto developed = read_int_tif(demo_dir + "/developed.tif", &rows, &cols);
    initialize_devpressure_matrix(settings, rows, cols);
    const auto pressure = read_float_tif(demo_dir + "/devpressure.tif");
    ASSERT_EQ(pressure.size(), developed.size());
    const int n = kNeighbourhood;
    std::vector<double> expected(developed.size(), 0.0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (developed[size_t(r) * cols + c] != 1) continue;
            for (int i = r - n; i <= r + n; ++i)
                for (int j = c - n; j <= c + n; ++j)
                    if (i >= 0 && i < rows && j >= 0 && j < cols)
                        expected[size_t(i) * cols + j] += settings.matrix[n + i - r][n + j - c];
        }
    long checked = 0;
    for (size_t k = 0; k < developed.size(); ++k) {
        if (developed[k] == NUL) {
            EXPECT_TRUE(std::isnan(pressure[k])) << "cell " << k;
            continue;
        }
        ASSERT_NEAR(pressure[k], expected[k], 1e-3) << "cell " << k;
        ++checked;
    }
    EXPECT_GT(checked, 100000);
}

}  // namespace
