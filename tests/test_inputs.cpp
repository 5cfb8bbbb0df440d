// The input readers: rasters into layers, demand, development potential,
// patch sizes, zoning effects and the incentive table.
#include "src/inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/layers.h"
#include "src/map.h"
#include "tests/fixtures.h"

namespace {

// The message of the fatal error `body` ends with; fails the test when it
// ends normally.
std::string fatal_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const host::FatalError& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a fatal error";
    return "";
}

// A region map giving the ids dense indices in the order listed.
void fill_regions(StringMap& map, const std::vector<int32_t>& ids) {
    for (size_t i = 0; i < ids.size(); i++) map_set_int_value(map, ids[i], int32_t(i));
}

int32_t index_in(const StringMap& map, int32_t id) {
    const int32_t* v = map_get_int_value(map, id);
    return v ? *v : -999;
}

// ---- Demand ------------------------------------------------------------------

struct DemandFixture : ::testing::Test {
    TempMapset mapset;
    StringMap regions;
    DemandTable demand;

    void SetUp() override {
        fill_regions(regions, {1, 2});
        demand.filename = mapset.path("demand.csv");
        demand.separator = ",";
    }
    void use_population(const std::string& text) {
        demand.use_population = true;
        demand.population_filename = mapset.path("population.csv");
        write_text(demand.population_filename, text);
    }
    std::string read_failure(const std::string& text) {
        write_text(demand.filename, text);
        return fatal_message([&] { read_demand_file(demand, regions); });
    }
    void expect_example_values() {
        ASSERT_EQ(demand.step_count, 2);
        EXPECT_EQ(demand.region_count, 2);
        EXPECT_EQ(demand.years, (std::vector<int32_t>{2020, 2021}));
        ASSERT_EQ(demand.cells.size(), 2u);
        EXPECT_EQ(demand.cells[0], (std::vector<float>{100, 120}));
        EXPECT_EQ(demand.cells[1], (std::vector<float>{40.5f, 38}));
    }
};

TEST_F(DemandFixture, ReadsTheExampleTableByRegionIndex) {
    write_text(demand.filename, "year,1,2\n2020,100,40.5\n2021,120,38\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, ColumnsFollowTheHeaderIdsNotTheRegionOrder) {
    write_text(demand.filename, "year,2,1\n2020,40.5,100\n2021,38,120\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, QuotedFieldsBlankLinesAndLineEndings) {
    const char* texts[] = {
        "\"year\",\"1\",\"2\"\r\n\r\n2020,\"100\", 40.5 \r\n\r\n2021,120,38\r\n",
        // Lines ended by CR alone: no line feed in the whole file.
        "year,1,2\r2020,100,40.5\r2021,120,38\r",
        "year,1,2\r2020,100,40.5\r\r2021,120,38",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        write_text(demand.filename, text);
        read_demand_file(demand, regions);
        expect_example_values();
    }
}

TEST_F(DemandFixture, OtherSeparatorText) {
    demand.separator = ";";
    write_text(demand.filename, "year;1;2\n2020;100;40.5\n2021;120;38\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, HeaderIdThatIsNoRegionIsIgnored) {
    write_text(demand.filename, "year,1,9,2\n2020,100,7,40.5\n2021,120,7,38\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, TableWithoutDataLinesHasNoSteps) {
    for (const char* text : {"year,1,2\n", "year\n", "year,1,2\n\n\n"}) {
        SCOPED_TRACE(text);
        write_text(demand.filename, text);
        read_demand_file(demand, regions);
        EXPECT_EQ(demand.step_count, 0);
        EXPECT_TRUE(demand.years.empty());
        EXPECT_EQ(demand.cells.size(), 2u);
    }
}

TEST_F(DemandFixture, ErrorsOfTheAreaFile) {
    EXPECT_EQ(read_failure(""), "Demand file contains less than one line");
    EXPECT_EQ(read_failure("year,1,2\n2020,100,40.5\n2021,120\n"),
              "Demand: wrong number of columns in line: 2021,120");
    EXPECT_EQ(read_failure("year,1,2\n2020,100,40.5,7\n"),
              "Demand: wrong number of columns in line: 2020,100,40.5,7");
    EXPECT_EQ(read_failure("year,1\n2020,100\n"), "Demand: some subregions are missing");
    EXPECT_EQ(read_failure("year\n2020\n"), "Demand: some subregions are missing");
}

TEST_F(DemandFixture, RegionMissingFromAWideEnoughHeaderIsNamed) {
    const std::string message = read_failure("year,1,9\n2020,100,40.5\n");
    EXPECT_NE(message.find("<2>"), std::string::npos) << message;
    EXPECT_NE(message.find(demand.filename), std::string::npos) << message;
}

TEST_F(DemandFixture, UnopenableFilesAreNamed) {
    demand.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_demand_file(demand, regions); }),
              "Cannot open area demand file <" + demand.filename + ">");
    demand.filename = mapset.path("demand.csv");
    write_text(demand.filename, "year,1,2\n2020,100,40.5\n");
    demand.use_population = true;
    demand.population_filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_demand_file(demand, regions); }),
              "Cannot open population demand file <" + demand.population_filename + ">");
}

TEST_F(DemandFixture, PopulationFileMatchingTheAreaFile) {
    write_text(demand.filename, "year,1,2\n2020,100,40.5\n2021,120,38\n");
    use_population("year,2,1\n2020,500,1000\n2021,600,1100.5\n");
    read_demand_file(demand, regions);
    expect_example_values();
    ASSERT_EQ(demand.population.size(), 2u);
    EXPECT_EQ(demand.population[0], (std::vector<float>{1000, 1100.5f}));
    EXPECT_EQ(demand.population[1], (std::vector<float>{500, 600}));
}

TEST_F(DemandFixture, PopulationFileDisagreeingWithTheAreaFile) {
    const std::string files = "(<" + mapset.path("demand.csv") + "> and <" +
                              mapset.path("population.csv") + ">)";
    struct Case {
        const char* population;
        const char* message_end;
    } cases[] = {
        {"year,1,2\n2020,1,2\n", "have different number of lines"},
        {"year,1,2\n2020,1,2\n2021,1,2\n2022,1,2\n", "have different number of lines"},
        // Same line count, one line blank: fewer years.
        {"year,1,2\n2020,1,2\n\n", "have different number of years"},
        {"year,1,2\n2020,1,2\n2022,1,2\n", "have different years"},
        // CR-only population file beside an LF area file of other length.
        {"year,1,2\r2020,1,2\r", "have different number of lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.population);
        use_population(c.population);
        EXPECT_EQ(read_failure("year,1,2\n2020,100,40.5\n2021,120,38\n"),
                  "Area and population demand files " + files + " " + c.message_end);
    }
}

// ---- Development potential ---------------------------------------------------

struct PotentialFixture : ::testing::Test {
    TempMapset mapset;
    StringMap regions;
    StringMap predictors;
    PotentialModel model;

    void SetUp() override {
        fill_regions(regions, {1, 2});
        set_predictor("slope", 0);
        set_predictor("road_dens", 1);
        model.filename = mapset.path("potential.csv");
        model.separator = ",";
    }
    void set_predictor(const char* name, int32_t position) {
        map_set_(predictors, name, &position, sizeof position);
    }
    void read(const std::string& text) {
        write_text(model.filename, text);
        read_potential_file(model, regions, predictors);
    }
    std::string read_failure(const std::string& text) {
        return fatal_message([&] { read(text); });
    }
};

constexpr const char* EXAMPLE_POTENTIAL =
    "ID,intercept,devpressure,slope,road_dens\n"
    "1,-2.5,0.08,-0.01,0.3\n"
    "2,-3.1,0.05,-0.02,0.2\n";

TEST_F(PotentialFixture, ReadsTheExampleFile) {
    read(EXAMPLE_POTENTIAL);
    EXPECT_EQ(model.predictor_count, 2);
    EXPECT_EQ(model.predictor_positions, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(model.intercepts, (std::vector<double>{-2.5, -3.1}));
    EXPECT_EQ(model.devpressure_coefficients, (std::vector<double>{0.08, 0.05}));
    ASSERT_EQ(model.predictor_coefficients.size(), 2u);
    EXPECT_EQ(model.predictor_coefficients[0], (std::vector<double>{-0.01, -0.02}));
    EXPECT_EQ(model.predictor_coefficients[1], (std::vector<double>{0.3, 0.2}));
    EXPECT_EQ(model.has_coefficients, (std::vector<bool>{true, true}));
    EXPECT_EQ(model.region_ids, (std::vector<int32_t>{1, 2}));
}

TEST_F(PotentialFixture, OptionOrderOnlyChangesThePositions) {
    set_predictor("slope", 1);
    set_predictor("road_dens", 0);
    read(EXAMPLE_POTENTIAL);
    EXPECT_EQ(model.predictor_positions, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(model.predictor_coefficients[0], (std::vector<double>{-0.01, -0.02}));
    EXPECT_EQ(model.predictor_coefficients[1], (std::vector<double>{0.3, 0.2}));
}

TEST_F(PotentialFixture, LinesAreMatchedByRegionId) {
    // Regions in another order than the lines, an unknown region, blank
    // lines, padded and quoted fields, and a repeated id whose later line wins.
    read("ID,intercept,devpressure\n"
         "\n"
         "2, -3.1 ,0.05\n"
         "7,1,1\n"
         "\"1\",-9,9\n"
         "1,-2.5,0.08\n");
    EXPECT_EQ(model.predictor_count, 0);
    EXPECT_TRUE(model.predictor_coefficients.empty());
    EXPECT_EQ(model.intercepts, (std::vector<double>{-2.5, -3.1}));
    EXPECT_EQ(model.devpressure_coefficients, (std::vector<double>{0.08, 0.05}));
}

TEST_F(PotentialFixture, RegionWithoutLineIsRecorded) {
    read("ID,intercept,devpressure\n2,-3.1,0.05\n9,1,1\n");
    EXPECT_EQ(model.has_coefficients, (std::vector<bool>{false, true}));
}

TEST_F(PotentialFixture, Errors) {
    const std::string file = model.filename;
    EXPECT_EQ(read_failure(""),
              "Development potential parameters file <" + file + "> contains less than one line");
    EXPECT_EQ(read_failure("ID,intercept\n1,2\n"),
              "Incorrect header in development potential file <" + file + ">");
    EXPECT_EQ(read_failure("ID,intercept,devpressure,slope,elevation\n"),
              "Specified predictor <elevation> in development potential file <" + file +
                  "> was not provided.");
    // Header names are not trimmed.
    EXPECT_EQ(read_failure("ID,intercept,devpressure, slope\n"),
              "Specified predictor < slope> in development potential file <" + file +
                  "> was not provided.");
    EXPECT_EQ(read_failure("ID,intercept,devpressure,slope,road_dens\n1,-2.5,0.08,-0.01\n"),
              "Potential: wrong number of columns: 1,-2.5,0.08,-0.01");
    EXPECT_EQ(read_failure("ID,intercept,devpressure,slope,road_dens\n1,-2.5,0.08,-0.01,0.3,4\n"),
              "Potential: wrong number of columns: 1,-2.5,0.08,-0.01,0.3,4");
    model.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_potential_file(model, regions, predictors); }),
              "Cannot open development potential parameters file <" + model.filename + ">");
}

// ---- Patch sizes -------------------------------------------------------------

struct PatchCase {
    const char* name;
    const char* text;
    std::vector<int32_t> region_ids;
    double discount;
    bool single_column;
    std::vector<std::vector<int>> sizes;  // by region index, or [0] for a single column
    int max_patch_size;
};

TEST(PatchSizes, ReadsTheLibrary) {
    const PatchCase cases[] = {
        {"single column", "5\n10\n12\n", {1, 2}, 1.0, true, {{5, 10, 12}}, 12},
        {"single column, no region", "5\n", {}, 1.0, true, {{5}}, 5},
        {"example, discount 0.5", "1,2\n10,3\n4,\n", {1, 2}, 0.5, false, {{5, 2}, {1}}, 5},
        {"discount 0.3 drops sizes", "1,2\n3,10\n2,20\n", {1, 2}, 0.3, false, {{1}, {3, 6}}, 6},
        {"header order is not region order", "2,1\n7,8\n", {1, 2}, 1.0, false, {{8}, {7}}, 8},
        {"extra column raises the maximum", "1,2,99\n4,5,50\n", {1, 2}, 1.0, false, {{4}, {5}}, 50},
        {"7.9 reads as 7", "1,2\n7.9,7.9\n", {1, 2}, 1.0, false, {{7}, {7}}, 7},
        {"7.9 reads as 7 before the discount", "7.9\n", {1}, 0.5, true, {{3}}, 3},
        {"columns of different lengths", "1,2\n3,4\n,5\n", {1, 2}, 1.0, false, {{3}, {4, 5}}, 5},
        {"every size dropped", "1,2\n0,abc\n-4,\n", {1, 2}, 1.0, false, {{1}, {1}}, 1},
        {"quoted fields, CR line ends", "\"1\",\"2\"\r\"3\",4\r", {1, 2}, 1.0, false, {{3}, {4}}, 4},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempMapset mapset;
        StringMap regions;
        fill_regions(regions, c.region_ids);
        PatchLibrary library;
        library.filename = mapset.path("patches.csv");
        write_text(library.filename, c.text);
        read_patch_sizes(library, regions, c.discount);
        EXPECT_EQ(library.single_column, c.single_column);
        EXPECT_EQ(library.max_patch_size, c.max_patch_size);
        ASSERT_GE(library.sizes.size(), c.sizes.size());
        for (size_t r = 0; r < c.sizes.size(); r++) {
            EXPECT_EQ(library.sizes[r], c.sizes[r]) << "list " << r;
            EXPECT_EQ(library.patch_count[r], int(c.sizes[r].size()));
        }
        if (!c.single_column) {
            EXPECT_EQ(library.sizes.size(), c.region_ids.size());
        }
    }
}

TEST(PatchSizes, Errors) {
    TempMapset mapset;
    const std::string file = mapset.path("patches.csv");
    struct Case {
        const char* text;
        std::vector<int32_t> region_ids;
        std::string message;
    } cases[] = {
        {"", {1}, "Patch library file <" + file + "> contains less than one line"},
        {"1,2\n3,4\n", {1, 2, 3},
         "Patch library file <" + file + "> has only 2 columns but there are 3 subregions"},
        {"1,2,9\n3,4,5\n", {1, 2, 3},
         "Subregion id <3> not found in header of patch file <" + file + ">"},
        // Header fields must equal the id text exactly.
        {"1, 2\n3,4\n", {1, 2}, "Subregion id <2> not found in header of patch file <" + file + ">"},
        {"1,2\n3,4,5\n", {1, 2}, "Patch library file <" + file + "> has inconsistent number of columns"},
        {"1,2\n3,4\n5\n", {1, 2}, "Patch library file <" + file + "> has inconsistent number of columns"},
        {"1,2\n3,4\n\n", {1, 2}, "Patch library file <" + file + "> has inconsistent number of columns"},
        {"5\n6,7\n", {1, 2}, "Patch library file <" + file + "> has inconsistent number of columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StringMap regions;
        fill_regions(regions, c.region_ids);
        PatchLibrary library;
        library.filename = file;
        write_text(file, c.text);
        EXPECT_EQ(fatal_message([&] { read_patch_sizes(library, regions, 1.0); }), c.message);
    }
}

TEST(PatchSizes, UnopenableFileIsNamed) {
    TempMapset mapset;
    StringMap regions;
    fill_regions(regions, {1});
    PatchLibrary library;
    library.filename = mapset.path("absent.csv");
    const std::string message = fatal_message([&] { read_patch_sizes(library, regions, 1.0); });
    EXPECT_NE(message.find("<" + library.filename + ">"), std::string::npos) << message;
}

TEST(PatchSizes, FirstMissingIdInMapIterationOrderIsReported) {
    TempMapset mapset;
    StringMap regions;
    const std::vector<int32_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    fill_regions(regions, ids);
    StringMapIter it = map_iter_();
    std::string first_in_iteration;
    while (const char* key = map_next_(regions, it))
        if (std::string(key) != "1") {
            first_in_iteration = key;
            break;
        }
    ASSERT_NE(first_in_iteration, "2") << "the fixture must tell iteration from index order";
    PatchLibrary library;
    library.filename = mapset.path("patches.csv");
    write_text(library.filename, "1,a,b,c,d,e,f,g,h,i,j,k\n");
    EXPECT_EQ(fatal_message([&] { read_patch_sizes(library, regions, 1.0); }),
              "Subregion id <" + first_in_iteration + "> not found in header of patch file <" +
                  library.filename + ">");
}

// ---- Zoning ------------------------------------------------------------------

constexpr const char* NO_EFFECT_TAIL =
    ". Values in zoning raster (zoning IDs) must be one of the predefined IDs (see documentation) "
    "or must be provided in zoning_effects file.";

TEST(ZoningEffects, PredefinedTableWithoutFile) {
    StringMap regions;
    fill_regions(regions, {1, 2});
    ZoningEffects effects;
    effects.use_stringency = false;
    read_zoning_file(effects, regions);
    EXPECT_EQ(effects.num_zones, 14);
    EXPECT_EQ(effects.num_regions, 0);
    EXPECT_FALSE(effects.use_stringency);
    EXPECT_TRUE(effects.stringency.empty());
    EXPECT_EQ(zone_to_effect(effects, 302, 1), -1.0f);
    EXPECT_EQ(zone_to_effect(effects, 301, 0), 0.115f);
    EXPECT_EQ(zone_to_effect(effects, 0, 0), 0.0f);
    EXPECT_EQ(zone_to_effect(effects, 101, 0), -0.124f);
    EXPECT_EQ(zone_to_effect(effects, 203, 0), -0.817f);
    EXPECT_EQ(fatal_message([&] { zone_to_effect(effects, 999, 0); }),
              std::string("No zoning effect found for zone id 999") + NO_EFFECT_TAIL);
}

struct ZoningFixture : ::testing::Test {
    TempMapset mapset;
    StringMap regions;
    ZoningEffects effects;

    void SetUp() override {
        fill_regions(regions, {1, 2});
        effects.use_stringency = true;
        effects.filename = mapset.path("zoning.csv");
        effects.separator = ",";
    }
    void read(const std::string& text) {
        write_text(effects.filename, text);
        read_zoning_file(effects, regions);
    }
    std::string read_failure(const std::string& text) {
        return fatal_message([&] { read(text); });
    }
};

TEST_F(ZoningFixture, TableByRegionAndZone) {
    read("ID,stringency,100, 200 ,100\n2,1.5,0,-1,0.9\n\n1,0.5,-0.5,1,0.7,ignored\n");
    EXPECT_TRUE(effects.use_stringency);
    EXPECT_EQ(effects.num_zones, 3);
    EXPECT_EQ(effects.num_regions, 2);
    EXPECT_EQ(effects.stringency, (std::vector<float>{0.5f, 1.5f}));
    ASSERT_EQ(effects.effects.size(), 6u);
    // File order, region 2 (index 1) first.
    EXPECT_EQ(effects.effects[0].region_idx, 1);
    EXPECT_EQ(effects.effects[1].zone_id, 200);
    EXPECT_EQ(effects.effects[1].effect, -1.0f);
    EXPECT_EQ(effects.effects[3].region_idx, 0);
    EXPECT_EQ(zone_to_effect(effects, 100, 0), -0.5f);  // the left of two columns 100 wins
    EXPECT_EQ(zone_to_effect(effects, 200, 0), 1.0f);
    EXPECT_EQ(zone_to_effect(effects, 100, 1), 0.0f);
    // With zone columns the predefined table is not consulted.
    EXPECT_EQ(fatal_message([&] { zone_to_effect(effects, 301, 1); }),
              std::string("No zoning effect found for zone id 301 in region index 1") + NO_EFFECT_TAIL);
}

TEST_F(ZoningFixture, StringencyOnlyHeaderUsesThePredefinedEffects) {
    read("ID,stringency\n1,0.5\n2,1\n");
    EXPECT_EQ(effects.num_regions, 0);
    EXPECT_EQ(effects.num_zones, 14);
    EXPECT_TRUE(effects.use_stringency);
    EXPECT_EQ(effects.stringency, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(zone_to_effect(effects, 302, 1), -1.0f);
}

TEST_F(ZoningFixture, AllOnesStringencyTurnsStringencyOff) {
    read("ID,stringency,100\n1,1,0.2\n7,0.5,0\n2,1.0,0.3\n");
    EXPECT_FALSE(effects.use_stringency);
    EXPECT_EQ(effects.stringency, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(zone_to_effect(effects, 100, 1), 0.3f);
}

TEST_F(ZoningFixture, StringencyBounds) {
    for (const char* accepted : {"0.01", "1.99", "1", " 0.5 "}) {
        SCOPED_TRACE(accepted);
        read(std::string("ID,stringency\n1,") + accepted + "\n2,1\n");
        EXPECT_EQ(effects.stringency[0], float(std::atof(accepted)));
        effects.use_stringency = true;
    }
    for (const char* rejected : {"0", "2", "-0.5", "2.5", "none"}) {
        SCOPED_TRACE(rejected);
        const std::string message = read_failure(std::string("ID,stringency\n1,1\n2,") + rejected + "\n");
        EXPECT_EQ(message,
                  host_format("Zoning stringency must be a value between 0 and 2 not including 0 or 2 "
                              "(region 2, index 1, stringency %.2f). If you do not wish to assign "
                              "stringency, set to 1",
                              std::atof(rejected)));
    }
}

TEST_F(ZoningFixture, EffectBounds) {
    read("ID,stringency,100,200\n1,1,-1,1\n2,1,0,0\n");
    EXPECT_EQ(zone_to_effect(effects, 100, 0), -1.0f);
    EXPECT_EQ(zone_to_effect(effects, 200, 0), 1.0f);
    for (const char* rejected : {"-1.01", "1.01"}) {
        SCOPED_TRACE(rejected);
        effects.use_stringency = true;
        EXPECT_EQ(read_failure(std::string("ID,stringency,100\n1,1,0\n2,1,") + rejected + "\n"),
                  host_format("Zoning effect must be a value between -1 and 1 (region 2, index 1, "
                              "zoning effect %.2f). If you do not wish to assign a zone effect, set to 0",
                              std::atof(rejected)));
    }
}

TEST_F(ZoningFixture, Errors) {
    const std::string file = effects.filename;
    EXPECT_EQ(read_failure(""), "Zone effects file <" + file + "> contains less than one line");
    EXPECT_EQ(read_failure("ID\n1\n"), "Incorrect header in zone effects file <" + file + ">");
    EXPECT_EQ(read_failure("ID,stringency\n1\n"),
              "Wrong number of columns (1) in zone effects file, should be at least 2");
    EXPECT_EQ(read_failure("ID,stringency,100,200\n1,1,0\n"),
              "Wrong number of columns (1,1,0) in zone effects file, should be at least 2");
    EXPECT_EQ(read_failure("ID,stringency\n1,1\n"),
              "Incorrect number of regions provided in zoning effects file (1, instead of 2).");
    EXPECT_EQ(read_failure("ID,stringency\n1,1\n9,1\n"),
              "Incorrect number of regions provided in zoning effects file (1, instead of 2).");
    const std::string twice = read_failure("ID,stringency\n1,1\n1,0.5\n2,1\n");
    EXPECT_NE(twice.find("<1>"), std::string::npos) << twice;
    EXPECT_NE(twice.find(file), std::string::npos) << twice;
    effects.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_zoning_file(effects, regions); }),
              "Cannot open zone effects file <" + effects.filename + ">");
}

// ---- Incentive ---------------------------------------------------------------

TEST(IncentiveTable, PowerTwoTable) {
    PotentialModel model;
    initialize_incentive(model, 2.0f);
    ASSERT_EQ(model.incentive_table_size, 1001);
    ASSERT_EQ(model.incentive_table.size(), 1001u);
    EXPECT_EQ(model.incentive_table[0], 0.0f);
    EXPECT_EQ(model.incentive_table[500], 0.25f);
    EXPECT_EQ(model.incentive_table[1000], 1.0f);
    EXPECT_FLOAT_EQ(model.incentive_table[100], 0.01f);
    for (int i = 1; i < 1001; i++) ASSERT_LT(model.incentive_table[i - 1], model.incentive_table[i]);
}

}  // namespace
