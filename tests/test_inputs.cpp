// The input readers: rasters into layers, demand, development potential,
// patch sizes, zoning effects and the incentive table.
#include "src/inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/mapset.h"
#include "host/messages.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/flood_inputs.h"
#include "src/input_rasters.h"
#include "src/layers.h"
#include "src/map.h"
#include "tests/fixtures.h"

namespace {

// A region map giving the ids dense indices in the order listed.
void fill_regions(StringMap& map, const std::vector<int32_t>& ids) {
    for (size_t i = 0; i < ids.size(); i++) map_set_int_value(map, ids[i], int32_t(i));
}

// The -999 for an unknown id matches no index, so a missing id shows up as a failed comparison
// instead of a null pointer being followed.
int32_t index_in(const StringMap& map, int32_t id) {
    const int32_t* v = map_get_int_value(map, id);
    return v ? *v : -999;
}

// ---- Demand ------------------------------------------------------------------

struct DemandFixture : ::testing::Test {
    TempMapset mapset;
    StringMap regions;
    DemandTable demand;

    // Regions 1 and 2 get the indices 0 and 1, so in the checks below cells[0] belongs to region 1
    // and cells[1] to region 2. The file is not written here: a test has to write it before
    // reading.
    void SetUp() override {
        fill_regions(regions, {1, 2});
        demand.filename = mapset.path("demand.csv");
        demand.separator = ",";
    }
    // Switches on the second file. From then on read_demand_file reads both files and compares
    // them, so the area file has to be there too.
    void use_population(const std::string& text) {
        demand.use_population = true;
        demand.population_filename = mapset.path("population.csv");
        write_text(demand.population_filename, text);
    }
    // Writes the text over the demand file, reads it and returns the text of the fatal error. The
    // table is the fixture's own and is reused from call to call, so a test can try several faulty
    // texts in a row.
    std::string read_failure(const std::string& text) {
        write_text(demand.filename, text);
        return fatal_message([&] { read_demand_file(demand, regions); });
    }
    // Values are ordered by region index first and by year second: cells[1] holds 40.5 for 2020
    // and 38 for 2021. The ASSERT lines stop before an index past the end would be used, but they
    // leave this helper and not the calling test.
    void expect_example_values() {
        ASSERT_EQ(step_count(demand), 2);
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
    // The first value column belongs to region 2, which has index 1. Filling cells by column
    // position would swap the two lists and put 40.5 where 100 is expected.
    write_text(demand.filename, "year,2,1\n2020,40.5,100\n2021,38,120\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, QuotedFieldsBlankLinesAndLineEndings) {
    // The variations are quotes around header and data fields, blanks around a number, blank lines
    // between the others, and a last line without an end.
    const char* texts[] = {
        "\"year\",\"1\",\"2\"\r\n\r\n2020,\"100\", 40.5 \r\n\r\n2021,120,38\r\n",
        // Lines ended by CR alone: no line feed in the whole file.
        "year,1,2\r2020,100,40.5\r2021,120,38\r",
        "year,1,2\r2020,100,40.5\r\r2021,120,38",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        write_text(demand.filename, text);
        // The same table is filled again for each text, so a read has to replace the earlier years
        // and cells. Appending would give four years at the second round instead of two.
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
    // The column of 9 stands in the middle, so dropping it must not shift region 2: its values
    // come from the fourth field, not the third.
    write_text(demand.filename, "year,1,9,2\n2020,100,7,40.5\n2021,120,7,38\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, TableWithoutDataLinesHasNoSteps) {
    // With no data line there is nothing to check against the regions, so even the header "year"
    // alone is accepted, while the same header followed by a data line is refused in the next
    // test. The cells still get one list per region.
    for (const char* text : {"year,1,2\n", "year\n", "year,1,2\n\n\n"}) {
        SCOPED_TRACE(text);
        write_text(demand.filename, text);
        read_demand_file(demand, regions);
        EXPECT_EQ(step_count(demand), 0);
        EXPECT_TRUE(demand.years.empty());
        EXPECT_EQ(demand.cells.size(), 2u);
    }
}

TEST_F(DemandFixture, ErrorsOfTheAreaFile) {
    EXPECT_EQ(read_failure(""), "Demand file contains less than one line");
    // Common part of the messages. The line number that follows counts from 1, with the header as
    // the first line.
    const std::string place = "(file <" + demand.filename + ">, line ";
    EXPECT_EQ(
        read_failure("year,1,2\n2020,100,40.5\n2021,120\n"),
        "Demand: wrong number of columns in line: 2021,120 " + place + "3: 2 fields, the header has 3)");
    EXPECT_EQ(read_failure("year,1,2\n2020,100,40.5,7\n"),
              "Demand: wrong number of columns in line: 2020,100,40.5,7 " + place +
                  "2: 4 fields, the header has 3)");
    // One value column cannot serve two regions. That is told from the number of columns alone, so
    // this message names no region.
    EXPECT_EQ(read_failure("year,1\n2020,100\n"), "Demand: some subregions are missing");
    EXPECT_EQ(read_failure("year\n2020\n"), "Demand: some subregions are missing");
}

TEST_F(DemandFixture, RegionMissingFromAWideEnoughHeaderIsNamed) {
    // Two value columns are enough in number for two regions, so the trouble appears when region 2
    // is looked up by id, and the message can name it.
    const std::string message = read_failure("year,1,9\n2020,100,40.5\n");
    EXPECT_NE(message.find("<2>"), std::string::npos) << message;
    EXPECT_NE(message.find(demand.filename), std::string::npos) << message;
}

TEST_F(DemandFixture, UnopenableFilesAreNamed) {
    demand.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_demand_file(demand, regions); }),
              "Cannot open area demand file <" + demand.filename + ">");
    demand.filename = mapset.path("demand.csv");
    // The area file is made readable so that the failure can come from the population file.
    write_text(demand.filename, "year,1,2\n2020,100,40.5\n");
    demand.use_population = true;
    demand.population_filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_demand_file(demand, regions); }),
              "Cannot open population demand file <" + demand.population_filename + ">");
}

TEST_F(DemandFixture, PopulationFileMatchingTheAreaFile) {
    write_text(demand.filename, "year,1,2\n2020,100,40.5\n2021,120,38\n");
    // The population header lists the regions in the opposite order to the area header. Each file
    // has to be mapped by its own header, or region 1 would receive 500 and 600.
    use_population("year,2,1\n2020,500,1000\n2021,600,1100.5\n");
    read_demand_file(demand, regions);
    expect_example_values();
    ASSERT_EQ(demand.population.size(), 2u);
    EXPECT_EQ(demand.population[0], (std::vector<float>{1000, 1100.5f}));
    EXPECT_EQ(demand.population[1], (std::vector<float>{500, 600}));
}

TEST_F(DemandFixture, PopulationFileDisagreeingWithTheAreaFile) {
    const std::string files =
        "(<" + mapset.path("demand.csv") + "> and <" + mapset.path("population.csv") + ">)";
    // The area file has three lines and the years 2020 and 2021. The population texts have, in
    // turn, too few lines, too many, as many but one of them blank, another year, and line ends of
    // CR alone. The last one must count as two lines; counting line feeds would find none.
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

    // The positions are the places of the predictors in the option. The columns of the file may
    // come in another order, and the two are joined by name.
    void SetUp() override {
        fill_regions(regions, {1, 2});
        set_predictor("slope", 0);
        set_predictor("road_dens", 1);
        model.filename = mapset.path("potential.csv");
        model.separator = ",";
    }
    // Stores the position as raw bytes under the name. Setting a name a second time replaces its
    // position, which OptionOrderOnlyChangesThePositions relies on.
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
    EXPECT_EQ(model.predictor_positions.size(), 2u);
    // Entry i belongs to predictor column i of the file: slope is option 0 and road_dens option 1.
    // The coefficients go by predictor column first and region index second, so
    // predictor_coefficients[0] holds the slope values of regions 1 and 2.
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
    // The coefficients stay in file column order. The positions alone say which raster a column
    // belongs to, now 1 for slope and 0 for road_dens.
    EXPECT_EQ(model.predictor_positions, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(model.predictor_coefficients[0], (std::vector<double>{-0.01, -0.02}));
    EXPECT_EQ(model.predictor_coefficients[1], (std::vector<double>{0.3, 0.2}));
}

TEST_F(PotentialFixture, LinesAreMatchedByRegionId) {
    // Regions in another order than the lines, an unknown region, blank
    // lines, padded and quoted fields, and a repeated id whose later line wins.
    read(
        "ID,intercept,devpressure\n"
        "\n"
        "2, -3.1 ,0.05\n"
        "7,1,1\n"
        "\"1\",-9,9\n"
        "1,-2.5,0.08\n");
    // Three header fields mean a model without predictors, so both predictor lists stay empty
    // although the map knows two names.
    EXPECT_EQ(model.predictor_positions.size(), 0u);
    EXPECT_TRUE(model.predictor_coefficients.empty());
    EXPECT_EQ(model.intercepts, (std::vector<double>{-2.5, -3.1}));
    EXPECT_EQ(model.devpressure_coefficients, (std::vector<double>{0.08, 0.05}));
}

// The reader does not stop for region 1, which has no line, because such a region may have no cell
// that takes part. It leaves a false flag, and read_predictors ends the run if a cell needs the
// coefficients.
TEST_F(PotentialFixture, RegionWithoutLineIsRecorded) {
    read("ID,intercept,devpressure\n2,-3.1,0.05\n9,1,1\n");
    EXPECT_EQ(model.has_coefficients, (std::vector<bool>{false, true}));
}

TEST_F(PotentialFixture, Errors) {
    const std::string file = model.filename;
    EXPECT_EQ(read_failure(""),
              "Development potential parameters file <" + file + "> contains less than one line");
    // The id, the intercept and the pressure coefficient are the least a header must have.
    EXPECT_EQ(read_failure("ID,intercept\n1,2\n"),
              "Incorrect header in development potential file <" + file + ">");
    // This text has no data line, so the names must be checked as part of the header and not when
    // coefficients are stored.
    EXPECT_EQ(
        read_failure("ID,intercept,devpressure,slope,elevation\n"),
        "Specified predictor <elevation> in development potential file <" + file + "> was not provided.");
    // Header names are not trimmed.
    EXPECT_EQ(read_failure("ID,intercept,devpressure, slope\n"),
              "Specified predictor < slope> in development potential file <" + file + "> was not provided.");
    EXPECT_EQ(read_failure("ID,intercept,devpressure,slope,road_dens\n1,-2.5,0.08,-0.01\n"),
              "Potential: wrong number of columns: 1,-2.5,0.08,-0.01 (file <" + file +
                  ">, line 2: 4 fields, the header has 5)");
    EXPECT_EQ(read_failure("ID,intercept,devpressure,slope,road_dens\n\n1,-2.5,0.08,-0.01,0.3,4\n"),
              "Potential: wrong number of columns: 1,-2.5,0.08,-0.01,0.3,4 (file <" + file +
                  ">, line 3: 6 fields, the header has 5)");
    model.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_potential_file(model, regions, predictors); }),
              "Cannot open development potential parameters file <" + model.filename + ">");
}

// ---- Patch sizes -------------------------------------------------------------

struct PatchCase {
    const char* name;
    const char* text;
    std::vector<int32_t> region_ids;
    // Factor applied to the sizes, with the fraction of the result dropped: 3 at 0.5 gives 1.
    double discount;
    // True when one column of sizes serves all regions. Such a file starts with a size rather than
    // with a header of region ids.
    bool single_column;
    std::vector<std::vector<int>> sizes;  // by region index, or [0] for a single column
    // Largest size after the discount, taken over all columns, those of unknown regions included.
    int max_patch_size;
};

TEST(PatchSizes, ReadsTheLibrary) {
    // With discount 0.3 the sizes 1, 3 and 2 become 0.3, 0.9 and 0.6, which truncate to 0 and are
    // dropped; a region left with nothing gets the single size 1. The other column of that case
    // keeps 10 and 20 as 3 and 6 and loses its 2. Empty fields are skipped, so columns may have
    // different lengths.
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
        {"every size dropped", "1,2\n0, \n-4,\n", {1, 2}, 1.0, false, {{1}, {1}}, 1},
        {"blank lines skipped", "1,2\n3,4\n\n5,\n\n", {1, 2}, 1.0, false, {{3, 5}, {4}}, 5},
        {"blank lines of a single column", "5\n\n6\n\n", {1, 2}, 1.0, true, {{5, 6}}, 6},
        {"duplicate column of no region", "1,2,9,9\n3,4,5,6\n", {1, 2}, 1.0, false, {{3}, {4}}, 6},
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
        // A single column is compared through list 0, and the library may hold further lists. With
        // columns by region the number of lists has to equal the number of regions, which is
        // checked below.
        ASSERT_GE(library.sizes.size(), c.sizes.size());
        for (size_t r = 0; r < c.sizes.size(); r++) {
            EXPECT_EQ(library.sizes[r], c.sizes[r]) << "list " << r;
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
        {"1,2\n3,4\n",
         {1, 2, 3},
         "Patch library file <" + file + "> has only 2 columns but there are 3 subregions"},
        {"1,2,9\n3,4,5\n", {1, 2, 3}, "Subregion id <3> not found in header of patch file <" + file + ">"},
        // Header fields must equal the id text exactly.
        {"1, 2\n3,4\n", {1, 2}, "Subregion id <2> not found in header of patch file <" + file + ">"},
        {"1,2\n3,4,5\n",
         {1, 2},
         "Patch library file <" + file +
             "> has inconsistent number of columns (line 2: 3 fields, the first line has 2)"},
        {"1,2\n3,4\n\n5\n",
         {1, 2},
         "Patch library file <" + file +
             "> has inconsistent number of columns (line 4: 1 fields, the first line has 2)"},
        {"5\n6,7\n",
         {1, 2},
         "Patch library file <" + file +
             "> has inconsistent number of columns (line 2: 2 fields, the first line has 1)"},
        {"1,2,1\n3,4,5\n",
         {1, 2},
         "Subregion id <1> is listed more than once in header of patch file <" + file + ">"},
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
    // Walks the map to find the first id other than 1, which is the one region the header below
    // offers.
    StringMapIter it = map_iter_();
    std::string first_in_iteration;
    while (const char* key = map_next_(regions, it))
        if (std::string(key) != "1") {
            first_in_iteration = key;
            break;
        }
    // In index order region 2 would be the first one missing. If the map also began with 2, the
    // test could not tell which order the reader follows.
    ASSERT_NE(first_in_iteration, "2") << "the fixture must tell iteration from index order";
    PatchLibrary library;
    library.filename = mapset.path("patches.csv");
    // Twelve columns for twelve regions, so the check of the column count passes and the lookup of
    // ids is reached.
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
    // Without stringency no file is named, and the effects come from the 14 predefined zones.
    effects.use_stringency = false;
    read_zoning_file(effects, regions);
    EXPECT_EQ(effects.num_zones, 14);
    // Zero regions mark effects that hold for any region, which is why the message for zone 999
    // below names no region index.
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

// The reader both uses and changes use_stringency: it clears the flag when all regions have
// stringency 1. A test that reads several times through one ZoningEffects may have to set it again
// between reads.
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
    // The text combines blanks around a zone id, zone 100 given twice, a blank line, regions in
    // reverse order and a field beyond the header.
    read("ID,stringency,100, 200 ,100\n2,1.5,0,-1,0.9\n\n1,0.5,-0.5,1,0.7,ignored\n");
    EXPECT_TRUE(effects.use_stringency);
    // The repeated zone is counted, so 2 regions with 3 zone columns give the 6 entries checked
    // below.
    EXPECT_EQ(effects.num_zones, 3);
    EXPECT_EQ(effects.num_regions, 2);
    // Ordered by region index, although the file lists region 2 first.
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
    // A header that ends after stringency brings no effects of its own, so the predefined table
    // serves for them while the stringency values still come from the file.
    read("ID,stringency\n1,0.5\n2,1\n");
    EXPECT_EQ(effects.num_regions, 0);
    EXPECT_EQ(effects.num_zones, 14);
    EXPECT_TRUE(effects.use_stringency);
    EXPECT_EQ(effects.stringency, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(zone_to_effect(effects, 302, 1), -1.0f);
}

TEST_F(ZoningFixture, AllOnesStringencyTurnsStringencyOff) {
    // Region 7 is unknown, and its 0.5 must not keep stringency on: what counts are the 1 and the
    // 1.0 of the two known regions.
    read("ID,stringency,100\n1,1,0.2\n7,0.5,0\n2,1.0,0.3\n");
    EXPECT_FALSE(effects.use_stringency);
    EXPECT_EQ(effects.stringency, (std::vector<float>{1.0f, 1.0f}));
    // The zone effects of the file remain in use when stringency is off.
    EXPECT_EQ(zone_to_effect(effects, 100, 1), 0.3f);
}

TEST_F(ZoningFixture, StringencyBounds) {
    const struct {
        const char* text;
        float value;
    } accepted[] = {{"0.01", 0.01f}, {"1.99", 1.99f}, {"1", 1.0f}, {" 0.5 ", 0.5f}};
    for (const auto& a : accepted) {
        SCOPED_TRACE(a.text);
        read(std::string("ID,stringency\n1,") + a.text + "\n2,1\n");
        EXPECT_EQ(effects.stringency[0], a.value);
        // The accepted text "1" gives both regions stringency 1, on which the reader clears the
        // flag. Setting it again lets the next round start as SetUp left it.
        effects.use_stringency = true;
    }
    const struct {
        const char* text;
        const char* shown;
    } rejected[] = {{"0", "0.00"}, {"2", "2.00"}, {"-0.5", "-0.50"}, {"2.5", "2.50"}};
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.text);
        const std::string message = read_failure(std::string("ID,stringency\n1,1\n2,") + r.text + "\n");
        // The value is shown with two decimals, and the region both by its id and by its index.
        EXPECT_EQ(message,
                  std::string("Zoning stringency must be a value between 0 and 2 not including 0 or 2 "
                              "(region 2, index 1, stringency ") +
                      r.shown + "). If you do not wish to assign stringency, set to 1");
    }
    // Text that is no number is named as such, not read as 0.
    EXPECT_EQ(read_failure("ID,stringency\n1,1\n2,none\n"),
              "File <" + effects.filename + ">, line 3, field 2 (\"none\"): not a number");
}

TEST_F(ZoningFixture, EffectBounds) {
    // Both bounds belong to the allowed range, unlike those of stringency. The stringencies are
    // all 1 in this text, so the read also clears use_stringency, and the loop below sets it
    // again.
    read("ID,stringency,100,200\n1,1,-1,1\n2,1,0,0\n");
    EXPECT_EQ(zone_to_effect(effects, 100, 0), -1.0f);
    EXPECT_EQ(zone_to_effect(effects, 200, 0), 1.0f);
    for (const char* rejected : {"-1.01", "1.01"}) {
        SCOPED_TRACE(rejected);
        effects.use_stringency = true;
        EXPECT_EQ(
            read_failure(std::string("ID,stringency,100\n1,1,0\n2,1,") + rejected + "\n"),
            std::string("Zoning effect must be a value between -1 and 1 (region 2, index 1, zoning effect ") +
                rejected + "). If you do not wish to assign a zone effect, set to 0");
    }
}

TEST_F(ZoningFixture, Errors) {
    const std::string file = effects.filename;
    EXPECT_EQ(read_failure(""), "Zone effects file <" + file + "> contains less than one line");
    EXPECT_EQ(read_failure("ID\n1\n"), "Incorrect header in zone effects file <" + file + ">");
    EXPECT_EQ(read_failure("ID,stringency\n1\n"),
              "Wrong number of columns (1) in zone effects file, should be at least 2 (file <" + file +
                  ">, line 2: 1 fields, the header has 2)");
    // The message speaks of at least 2, but a line has to be as long as the header: 3 fields are
    // too few for 4. A longer line is accepted, as TableByRegionAndZone shows.
    EXPECT_EQ(read_failure("ID,stringency,100,200\n1,1,0\n"),
              "Wrong number of columns (1,1,0) in zone effects file, should be at least 2 (file <" + file +
                  ">, line 2: 3 fields, the header has 4)");
    EXPECT_EQ(read_failure("ID,stringency\n1,1\n"),
              "Incorrect number of regions provided in zoning effects file (1, instead of 2).");
    // Two lines are given, but region 9 is unknown and not counted, which leaves one region of
    // two.
    EXPECT_EQ(read_failure("ID,stringency\n1,1\n9,1\n"),
              "Incorrect number of regions provided in zoning effects file (1, instead of 2).");
    // A region given twice is refused here, whereas the potential reader lets the later line win.
    const std::string twice = read_failure("ID,stringency\n1,1\n1,0.5\n2,1\n");
    EXPECT_NE(twice.find("<1>"), std::string::npos) << twice;
    EXPECT_NE(twice.find(file), std::string::npos) << twice;
    effects.filename = mapset.path("absent.csv");
    EXPECT_EQ(fatal_message([&] { read_zoning_file(effects, regions); }),
              "Cannot open zone effects file <" + effects.filename + ">");
}

// ---- Hardened readers ------------------------------------------------------

// A number field that is not a number ends the run naming the file, the line
// and the field, in every reader.
TEST(ReaderNumbers, FieldsThatAreNotNumbersAreNamed) {
    TempMapset mapset;
    StringMap regions;
    fill_regions(regions, {1, 2});
    const std::string file = mapset.path("input.csv");
    // The four readers take different arguments, so each is wrapped in a function without any and
    // starts from a new table. They share one file, which the loop rewrites before each call.
    const auto read_demand = [&] {
        DemandTable demand;
        demand.filename = file;
        demand.separator = ",";
        read_demand_file(demand, regions);
    };
    const auto read_potential = [&] {
        PotentialModel model;
        model.filename = file;
        model.separator = ",";
        // No predictor is registered, so the headers of the potential cases stop after
        // devpressure.
        StringMap predictors;
        read_potential_file(model, regions, predictors);
    };
    const auto read_zoning = [&] {
        ZoningEffects effects;
        effects.use_stringency = true;
        effects.filename = file;
        effects.separator = ",";
        read_zoning_file(effects, regions);
    };
    const auto read_patches = [&] {
        PatchLibrary library;
        library.filename = file;
        read_patch_sizes(library, regions, 1.0);
    };
    struct Case {
        const char* text;
        std::function<void()> read;
        const char* place;
    };
    // Lines and fields are counted from 1. NaN and infinity have valid spellings in C number
    // parsing but are refused as input, and so is a number with other text behind it, such as
    // 0.5x. An empty year is refused, though a blank demand value reads as 0.
    const Case cases[] = {
        {"year,1,2\n2020,abc,4\n", read_demand, "line 2, field 2 (\"abc\")"},
        {"year,1,2\n2020,1,2\n2021,1,nan\n", read_demand, "line 3, field 3 (\"nan\")"},
        {"year,1,2\nabc,1,2\n", read_demand, "line 2, field 1 (\"abc\")"},
        {"year,1,2\n,1,2\n", read_demand, "line 2, field 1 (\"\")"},
        {"ID,intercept,devpressure\n1,nan,0\n2,1,1\n", read_potential, "line 2, field 2 (\"nan\")"},
        {"ID,intercept,devpressure\n1,0,0\n2,-inf,1\n", read_potential, "line 3, field 2 (\"-inf\")"},
        {"ID,intercept,devpressure\n1,0,0.5x\n", read_potential, "line 2, field 3 (\"0.5x\")"},
        {"ID,stringency,100\n1,1,abc\n2,1,0\n", read_zoning, "line 2, field 3 (\"abc\")"},
        {"ID,stringency,100\n1,one,0\n2,1,0\n", read_zoning, "line 2, field 2 (\"one\")"},
        // Separated by ';' but read with ','.
        {"1;2\n3;4\n", read_patches, "line 1, field 1 (\"1;2\")"},
        {"1,2\n3,4\n5,x\n", read_patches, "line 3, field 2 (\"x\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file, c.text);
        EXPECT_EQ(fatal_message(c.read), std::string("File <") + file + ">, " + c.place + ": not a number");
    }
}

// A year is a whole number: a fraction would be dropped without a word.
TEST_F(DemandFixture, YearsAreWholeNumbers) {
    // Truncation would turn 2020.5 into 2020 and give the same year twice.
    EXPECT_EQ(read_failure("year,1,2\n2020,100,40.5\n2020.5,120,38\n"),
              "File <" + demand.filename + ">, line 3, field 1 (\"2020.5\"): not a whole number");
    // A fraction of zeros and blanks around the number are accepted.
    write_text(demand.filename, "year,1,2\n2020.0,100,40.5\n 2021.00 ,120,38\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

TEST_F(DemandFixture, NegativeAndBlankValuesStayAsTheyWere) {
    // The last field holds a single blank and counts as 0; the negative value is passed on as it
    // is.
    write_text(demand.filename, "year,1,2\n2020,-5, \n");
    read_demand_file(demand, regions);
    EXPECT_EQ(demand.cells[0], (std::vector<float>{-5}));
    EXPECT_EQ(demand.cells[1], (std::vector<float>{0}));
}

TEST_F(DemandFixture, DuplicateRegionColumnsAreRefused) {
    // Two columns of one region would leave open which of them counts.
    EXPECT_EQ(read_failure("year,1,2,2\n2020,1,2,3\n"),
              "Subregion id <2> is listed more than once in header of demand file <" + demand.filename + ">");
    // Also when the two are written differently but read as the same id.
    EXPECT_EQ(read_failure("year,01,2,1\n2020,1,2,3\n"),
              "Subregion id <1> is listed more than once in header of demand file <" + demand.filename + ">");
    // Repeated columns of ids that are no region are ignored as before.
    write_text(demand.filename, "year,1,2,9,9\n2020,100,40.5,0,0\n2021,120,38,0,0\n");
    read_demand_file(demand, regions);
    expect_example_values();
}

// Readers read each file once, so a pipe (`demand=<(command)`) serves.
TEST_F(DemandFixture, PipesAreReadLikeFiles) {
    demand.filename = mapset.path("area.pipe");
    demand.use_population = true;
    demand.population_filename = mapset.path("population.pipe");
    {
        // Both pipes exist before the read starts, since the reader opens both files. A pipe gives
        // its content once and cannot be rewound, so a reader that went back to the beginning
        // would not find the text again.
        PipeFile area(demand.filename, "year,1,2\n2020,100,40.5\n2021,120,38\n");
        PipeFile population(demand.population_filename, "year,2,1\n2020,500,1000\n2021,600,1100.5\n");
        read_demand_file(demand, regions);
    }
    expect_example_values();
    EXPECT_EQ(demand.population[0], (std::vector<float>{1000, 1100.5f}));

    PatchLibrary library;
    library.filename = mapset.path("patches.pipe");
    {
        PipeFile patches(library.filename, "1,2\n10,3\n4,\n");
        // With discount 0.5 the 10 and the 4 become 5 and 2, and the 3 becomes 1.
        read_patch_sizes(library, regions, 0.5);
    }
    EXPECT_EQ(library.sizes, (std::vector<std::vector<int>>{{5, 2}, {1}}));
    EXPECT_EQ(library.max_patch_size, 5);
}

TEST_F(DemandFixture, DirectoryIsNamedWithTheReadError) {
    demand.filename = mapset.dir;
    EXPECT_EQ(fatal_message([&] { read_demand_file(demand, regions); }),
              "Cannot read line 1 of file <" + mapset.dir + ">: Is a directory");
}

TEST_F(DemandFixture, LinesQuotedInMessagesAreEscapedAndShortened) {
    // The line has four fields and the header three, so the error quotes it. Control characters
    // must not reach a terminal through the message, and the 200 nines are cut: some of them
    // remain, but not 100 in a row.
    const std::string message =
        read_failure("year,1,2\n2020,\x1b]0;title\x07," + std::string(200, '9') + ",1\n");
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    EXPECT_EQ(message.find('\x07'), std::string::npos);
    EXPECT_NE(message.find("2020,\\x1b]0;title\\x07,999"), std::string::npos) << message;
    EXPECT_NE(message.find("..."), std::string::npos) << message;
    EXPECT_EQ(message.find(std::string(100, '9')), std::string::npos) << message;
}

TEST_F(ZoningFixture, MissingZoneZeroSaysThatNoDataCountsAsZoneZero) {
    read("ID,stringency,100\n1,1.5,0\n2,1,0.5\n");
    // Null zoning cells are stored as zone 0, so a file without a column 0 can fail for a zone
    // that the raster's own values do not show. The message explains this for zone 0 and not for
    // others such as 7.
    const std::string message = fatal_message([&] { zone_to_effect(effects, 0, 1); });
    // rfind from position 0 finds the text there or not at all, so it tests how the message
    // begins.
    EXPECT_EQ(message.rfind("No zoning effect found for zone id 0 in region index 1.", 0), 0u) << message;
    EXPECT_NE(message.find("no data in the zoning raster count as zone 0"), std::string::npos) << message;
    EXPECT_EQ(fatal_message([&] { zone_to_effect(effects, 7, 1); }).find("count as zone 0"),
              std::string::npos);
}

// ---- Raster loading ----------------------------------------------------------

constexpr int32_t NUL = RASTER_INT_NULL;
// NaN marks no data in float rasters. It is unequal to itself, so lists that hold it are compared
// with expect_same_floats rather than EXPECT_EQ.
const float NUL_F = std::numeric_limits<float>::quiet_NaN();

// Reads the layer row by row over the current raster window, which must still have the size the
// layer was opened with.
template <class T>
std::vector<T> layer_values(Segment& layer) {
    std::vector<T> values;
    for (int r = 0; r < raster_window_rows(); r++)
        for (int c = 0; c < raster_window_cols(); c++) values.push_back(segment_get_value<T>(layer, r, c));
    return values;
}

struct RasterFixture : ::testing::Test {
    TempMapset mapset;
    Grid grid;
    InputMapNames names;
    LayerStore layers;
    SegmentGeometry geometry;
    RegionIndex index;
    // Shorter names for members of index. They are bound when the fixture is built, so index has
    // to be declared first, and they stay valid when a test assigns a new RegionIndex to it, as
    // that changes the object in place.
    StringMap& region_map = index.region_map;
    StringMap& potential_region_map = index.potential_region_map;
    StringMap& huc_map = index.huc_map;
    StringMap& huc_flood_map = index.huc_flood_map;
    StringMap& ddf_region_map = index.ddf_region_map;

    // The raster window outlives a test, so it is reset before and after; otherwise the grid size
    // of one test would reach the next.
    void SetUp() override { raster_reset_window(); }
    void TearDown() override {
        close_layers(layers);
        raster_reset_window();
    }
    void set_grid(int rows, int cols) {
        grid.rows = rows;
        grid.cols = cols;
    }
    // Returns the name so that the call can fill a field of names directly. The values go row by
    // row and have to number rows * cols of the current grid.
    std::string write_int(const std::string& name, const std::vector<int32_t>& values) {
        write_int_tif(mapset.path(name + ".tif"), grid, values);
        return name;
    }
    std::string write_float(const std::string& name, const std::vector<float>& values) {
        write_float_tif(mapset.path(name + ".tif"), grid, values);
        return name;
    }
    // The core inputs; every cell valid unless the test overwrites a raster.
    void write_core_inputs() {
        // Undeveloped cells of region 1 with pressure 0.5: none is null, so a test sees the effect
        // of the raster it replaces.
        const size_t n = size_t(grid.rows) * grid.cols;
        names.developed = write_int("developed", std::vector<int32_t>(n, 0));
        names.subregions = write_int("subregions", std::vector<int32_t>(n, 1));
        names.development_pressure = write_float("pressure", std::vector<float>(n, 0.5f));
    }
    // The window comes from the developed raster, so that one has to be written first, and it
    // fixes the size the others are read at. The flags in layers and the geometry have to be set
    // before the call, because open_layers is given both.
    void load() {
        raster_set_window(raster_get_cellhd(names.developed, ""));
        open_layers(layers, geometry);
        read_input_rasters(names, layers, index);
    }
};

TEST_F(RasterFixture, EstimateCountsUndevelopedCellsOfEveryFourthRowOfBlocks) {
    // Three columns: the whole map is one strip, so every row is counted.
    set_grid(8, 3);
    names.developed =
        write_int("developed", {1, 1, NUL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, NUL, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    raster_set_window(raster_get_cellhd(names.developed, ""));
    // 24 cells less 2 null and 4 developed ones leave 18.
    EXPECT_EQ(estimate_undev_size(names), 18u);
    names.developed =
        write_int("developed2", {0, 0, NUL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NUL, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Two nulls and one developed cell leave 21. The grid is the same as before, so the window
    // needs no change.
    EXPECT_EQ(estimate_undev_size(names), 21u);
    // 2048 columns: a strip per row, so rows 0 and 4 stand for the others.
    set_grid(8, 2048);
    std::vector<int32_t> values(size_t(8) * 2048, 1);
    std::fill_n(values.begin(), 10, 0);                // row 0
    std::fill_n(values.begin() + 2048, 2048, 0);       // row 1, not sampled
    std::fill_n(values.begin() + 4 * 2048 + 7, 5, 0);  // row 4
    values[4 * 2048] = NUL;
    names.developed = write_int("developed3", values);
    raster_set_window(raster_get_cellhd(names.developed, ""));
    // Rows 0 and 4 have 10 and 5 undeveloped cells, and 15 times 4 is 60. Neither the 2048 cells
    // of row 1 nor the null at the start of row 4 count.
    EXPECT_EQ(estimate_undev_size(names), 60u);
}

TEST_F(RasterFixture, CoreCellRules) {
    set_grid(3, 4);
    names.developed = write_int("developed", {1, 0, NUL, 0, 0, 0, 0, 0, 0, NUL, 0, 2});
    names.subregions = write_int("subregions", {7, 3, 7, 5, NUL, 3, 5, 7, 5, 9, 3, 7});
    names.development_pressure = write_float("pressure", {1.5f, 0, 2, 3, 4, 5, 6, NUL_F, 7, 8, 9, 10});
    load();
    // Values are stored less one: 1 becomes 0, 0 becomes -1 and 2 becomes 1. A null in any of the
    // three rasters excludes the cell by making it null in this layer: cell 4 for its subregion,
    // cell 7 for its pressure, cells 2 and 9 for the developed raster itself.
    EXPECT_EQ(layer_values<int32_t>(layers.developed),
              (std::vector<int32_t>{0, -1, NUL, -1, NUL, -1, -1, NUL, -1, NUL, -1, 1}));
    // Indices by first appearance, also for region 9 met only in an excluded cell.
    EXPECT_EQ(layer_values<int32_t>(layers.subregions),
              (std::vector<int32_t>{0, 1, 0, 2, NUL, 1, 2, 0, 2, 3, 1, 0}));
    // The pressure layer keeps the raster's values even in cells excluded by another map, such as
    // the 2 in cell 2 and the 8 in cell 9.
    expect_same_floats(layer_values<float>(layers.devpressure), {1.5f, 0, 2, 3, 4, 5, 6, NUL_F, 7, 8, 9, 10});
    EXPECT_EQ(region_map.entry_count, 4u);
    for (auto [id, i] : {std::pair{7, 0}, {3, 1}, {5, 2}, {9, 3}}) EXPECT_EQ(index_in(region_map, id), i);
    // region_ids leads back from an index to its id and has to agree with region_map.
    EXPECT_EQ(index.region_ids, (std::vector<int32_t>{7, 3, 5, 9}));
    // Layers whose option is off are not opened at all.
    EXPECT_FALSE(segment_is_open(layers.weight));
    EXPECT_FALSE(segment_is_open(layers.HUC));
}

TEST_F(RasterFixture, WeightsZonesAndPotentialSubregions) {
    set_grid(2, 4);
    write_core_inputs();
    // Set before load, since the flags decide which layers are opened and read.
    layers.use_weight = layers.use_zoning = layers.use_potential_subregions = true;
    names.potential_weight = write_float("weight", {1.5f, -3, 0.25f, NUL_F, 1.01f, -1, 1, 0});
    names.zoning = write_int("zoning", {NUL, 302, 0, 5, 5, NUL, 7, 8});
    names.subregions_potential = write_int("potential", {4, 4, 8, 4, NUL, 2, 8, 4});
    StderrCapture capture;
    load();
    const std::string warnings = capture.text();
    // Counts the places where the text starts; the search goes on one character after a hit and
    // ends at npos.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = warnings.find(text); at != std::string::npos; at = warnings.find(text, at + 1)) n++;
        return n;
    };
    // 1.5 and 1.01 lie above 1 and -3 below -1; the values 1 and -1 themselves give no warning.
    EXPECT_EQ(count("Probability weights are > 1, truncating..."), 2) << warnings;
    EXPECT_EQ(count("Probability weights are < -1, truncating..."), 1) << warnings;

    // The null weight of cell 3 is stored as 0, so its exclusion can be seen in the developed
    // layer but not here.
    expect_same_floats(layer_values<float>(layers.weight), {1, -1, 0.25f, 0, 1, -1, 1, 0});
    EXPECT_EQ(layer_values<int32_t>(layers.zoning), (std::vector<int32_t>{0, 302, 0, 5, 5, 0, 7, 8}));
    EXPECT_EQ(layer_values<int32_t>(layers.potential_subregions),
              (std::vector<int32_t>{0, 0, 1, 0, NUL, 2, 1, 0}));
    // 4, 8 and 2 get the indices 0, 1 and 2 in the order met, numbered apart from those of
    // region_map.
    EXPECT_EQ(potential_region_map.entry_count, 3u);
    EXPECT_EQ(index_in(potential_region_map, 2), 2);
    // Null weight and null potential region exclude; null zones do not.
    EXPECT_EQ(layer_values<int32_t>(layers.developed),
              (std::vector<int32_t>{-1, -1, -1, NUL, NUL, -1, -1, -1}));
}

TEST_F(RasterFixture, FloodLayers) {
    set_grid(2, 4);
    write_core_inputs();
    // Replaces the core raster: cell 3 starts out excluded, and cell 7 is developed.
    names.developed = write_int("developed", {0, 0, 0, NUL, 0, 0, 0, 1});
    layers.use_climate = true;
    layers.use_ddf_raster = true;  // HAND too: probability-form flood maps
    names.hand = write_float("hand", {NUL_F, 1, 2, 3, 4, 5, 6, 7});
    names.adaptive_capacity = write_float("capacity", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, NUL_F, 0.7f, 0.8f});
    names.huc = write_int("huc", {40, NUL, 20, 30, 50, 60, 40, 20});
    names.ddf_subregions = write_int("ddf", {8, 8, 8, 8, 9, 9, NUL, 8});
    names.adaptation = write_int("adaptation", {0, 10, NUL, 100, 25, 0, 0, 0});
    // Besides cell 3, three cells are excluded: 0 for its null HAND, 5 for its null capacity and 6
    // for its null DDF subregion. The null adaptation of cell 2 leaves that cell in.
    load();
    // HAND-null and capacity-null cells still index their HUC; a null HUC
    // stays null without excluding; cells excluded before are null in HUC
    // and DDF_subregions, and their values get no index.
    EXPECT_EQ(layer_values<int32_t>(layers.developed),
              (std::vector<int32_t>{NUL, -1, -1, NUL, -1, NUL, NUL, 0}));
    EXPECT_EQ(layer_values<int32_t>(layers.HUC), (std::vector<int32_t>{0, NUL, 1, NUL, 2, 3, 0, 1}));
    EXPECT_EQ(layer_values<int32_t>(layers.DDF_subregions),
              (std::vector<int32_t>{0, 0, 0, NUL, 1, 1, NUL, 0}));
    // Adaptation values are stored as they are, nulls included, and are not turned into indices.
    EXPECT_EQ(layer_values<int32_t>(layers.adaptation), (std::vector<int32_t>{0, 10, NUL, 100, 25, 0, 0, 0}));
    expect_same_floats(layer_values<float>(layers.HAND), {NUL_F, 1, 2, 3, 4, 5, 6, 7});
    expect_same_floats(layer_values<float>(layers.adaptive_capacity),
                       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, NUL_F, 0.7f, 0.8f});
    EXPECT_EQ(huc_map.entry_count, 4u);
    // index is the expected number here and hides the fixture's member of that name inside the
    // loop.
    for (auto [id, index] : {std::pair{40, 0}, {20, 1}, {50, 2}, {60, 3}})
        EXPECT_EQ(index_in(huc_map, id), index);
    // 30 occurs only in cell 3, excluded by its null in the developed raster.
    EXPECT_EQ(map_get_int_(huc_map, 30), nullptr);
    ASSERT_EQ(huc_flood_map.entry_count, 4u);
    // This map is keyed by the index of a HUC, not by its id, and holds 0 for each after loading.
    for (int h = 0; h < 4; h++) {
        const float* flood = static_cast<const float*>(map_get_int_(huc_flood_map, h));
        ASSERT_NE(flood, nullptr);
        EXPECT_EQ(*flood, 0.0f);
    }
    EXPECT_EQ(ddf_region_map.entry_count, 2u);
    EXPECT_EQ(index_in(ddf_region_map, 9), 1);
}

TEST_F(RasterFixture, FloodLayersWithoutOptionalRasters) {
    set_grid(1, 3);
    write_core_inputs();
    layers.use_climate = true;
    // This form needs no HAND raster, so that layer stays closed. The adaptation layer is opened
    // even without a raster and filled with 0.
    layers.flood_depth_maps = true;  // no HAND
    layers.flood_depth_count = 2;
    names.adaptive_capacity = write_float("capacity", {1, 1, 1});
    names.huc = write_int("huc", {5, 5, NUL});
    load();
    EXPECT_FALSE(segment_is_open(layers.HAND));
    EXPECT_FALSE(segment_is_open(layers.DDF_subregions));
    EXPECT_EQ(layer_values<int32_t>(layers.adaptation), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(layer_values<int32_t>(layers.HUC), (std::vector<int32_t>{0, 0, NUL}));
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(ddf_region_map.entry_count, 0u);
}

TEST_F(RasterFixture, LoadedLayersReadBackInEveryCacheMode) {
    set_grid(21, 30);
    const size_t n = size_t(grid.rows) * grid.cols;
    std::vector<int32_t> developed(n), subregions(n);
    std::vector<float> pressure(n);
    for (size_t i = 0; i < n; i++) {
        // Every seventh cell is null; of the others, those whose number divides by 3 are
        // developed.
        developed[i] = i % 7 == 0 ? NUL : int32_t(i % 3 == 0);
        // 7919 leaves 4 when divided by 5, so the ids run 100, 104, 103, 102, 101 and repeat: five
        // regions, met in an order that is not ascending.
        subregions[i] = int32_t(100 + (i * 7919) % 5);
        // Quarters of this size have an exact float form, so they come back unchanged.
        pressure[i] = float(i) * 0.25f;
    }
    names.developed = write_int("developed", developed);
    names.subregions = write_int("subregions", subregions);
    names.development_pressure = write_float("pressure", pressure);
    geometry.rows_per_segment = 8;
    geometry.cols_per_segment = 8;
    // 21 by 30 cells in segments of 8 give 3 by 4 segments, so 12 keeps all in memory and 1 makes
    // them replace each other.
    for (int in_memory : {3 * 4, 1}) {
        SCOPED_TRACE(in_memory);
        // The second round loads into the same fixture. The layers have to be closed to be opened
        // with the new geometry, and the index emptied so that ids are numbered from 0 again.
        close_layers(layers);
        index = RegionIndex{};
        geometry.segments_in_memory = in_memory;
        load();
        std::vector<int32_t> expected_developed(n), expected_regions(n);
        for (size_t i = 0; i < n; i++) {
            expected_developed[i] = developed[i] == NUL ? NUL : developed[i] - 1;
            // Takes the index from the map itself, so this checks that layer and map agree, not in
            // which order ids were numbered.
            expected_regions[i] = index_in(region_map, subregions[i]);
        }
        EXPECT_EQ(layer_values<int32_t>(layers.developed), expected_developed);
        EXPECT_EQ(layer_values<int32_t>(layers.subregions), expected_regions);
        expect_same_floats(layer_values<float>(layers.devpressure), pressure);
        EXPECT_EQ(region_map.entry_count, 5u);
    }
}

// ---- Predictors ----------------------------------------------------------------

// A map that misses the region, or holds only no data, would leave nothing
// to simulate; the run ends naming the maps and their no-data counts.
TEST_F(RasterFixture, NoCellTakingPartEndsTheRunNamingTheMaps) {
    set_grid(2, 2);
    write_core_inputs();
    names.developed = write_int("developed", {NUL, NUL, NUL, NUL});
    std::string message = fatal_message([&] { load(); });
    EXPECT_EQ(message.rfind("No cell of the current region can take part in the simulation", 0), 0u)
        << message;
    EXPECT_NE(message.find("<developed>: 4 of 4 cells no data"), std::string::npos) << message;
    EXPECT_NE(message.find("<subregions>: 0 of 4 cells no data"), std::string::npos) << message;
    // The load that failed may have left layers open, and the next load opens them again.
    close_layers(layers);

    // Every map valid but the subregions map lies elsewhere.
    write_core_inputs();
    // The same shape moved by 1e5 in y shares no cell with the region, so all four cells read as
    // no data.
    Grid away = grid;
    away.y0 += 1e5;
    write_int_tif(mapset.path("far.tif"), away, {1, 1, 1, 1});
    names.subregions = "far";
    StderrCapture capture;
    message = fatal_message([&] { load(); });
    const std::string err = capture.text();
    EXPECT_NE(message.find("<far>: 4 of 4 cells no data"), std::string::npos) << message;
    EXPECT_NE(
        err.find(
            "WARNING: Raster map <far> covers only part of the current region: 4 of the region's 4 cells"),
        std::string::npos)
        << err;
    // The developed raster defines the region here, so it cannot cover less than the whole.
    EXPECT_EQ(err.find("<developed> covers"), std::string::npos) << err;
}

TEST_F(RasterFixture, MapCoveringPartOfTheRegionIsWarnedAbout) {
    set_grid(2, 2);
    write_core_inputs();
    // The pressure map covers the top row of a region of 3 rows.
    Grid taller = grid;
    taller.rows = 3;
    // The 2-row files just written are replaced by 3-row ones. As load takes the region from the
    // developed raster, the region becomes 3 by 2 cells.
    write_int_tif(mapset.path("developed.tif"), taller, std::vector<int32_t>(6, 0));
    write_int_tif(mapset.path("subregions.tif"), taller, std::vector<int32_t>(6, 1));
    Grid top = grid;
    top.rows = 1;
    write_float_tif(mapset.path("pressure.tif"), top, {1, 2});
    StderrCapture capture;
    load();
    const std::string err = capture.text();
    // The map holds 2 of the region's 6 cells, which leaves 4 outside.
    EXPECT_NE(err.find("WARNING: Raster map <pressure> covers only part of the current region: 4 of the "
                       "region's 6 cells lie outside the map and read as no data"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("<developed> covers"), std::string::npos) << err;
    // The run goes on with the cells the map covers.
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, -1, NUL, NUL, NUL, NUL}));
}

TEST_F(RasterFixture, DevelopedValuesOtherThanZeroAndOneAreWarnedAboutOnce) {
    set_grid(2, 4);
    write_core_inputs();
    names.developed = write_int("developed", {0, 1, 2, 7, -3, NUL, 7, 1});
    StderrCapture capture;
    load();
    const std::string err = capture.text();
    // The unexpected cells are 2, 7, -3 and 7: four cells but three values, as a repeated value is
    // listed once, in the order met.
    const std::string warning =
        "WARNING: Raster map <developed> of developed cells has 4 cells with values other "
        "than 0 (undeveloped), 1 (developed) or no data: 2, 7, -3\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // The search goes on from just behind the start of the warning, so a further one after it
    // would be found.
    EXPECT_EQ(err.find("WARNING", err.find(warning) + 1), std::string::npos) << err;
    // The values themselves are kept as they always were.
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, 0, 1, 6, -4, NUL, 6, 0}));
}

// Adds the second pass: once load has filled the region maps, the coefficients can be read, and
// read_predictors can sum the predictor rasters into their layer.
struct PredictorFixture : RasterFixture {
    StringMap predictor_map;
    PotentialModel model;

    // names.predictors has to be set and load has to be done before. The first gives the names the
    // header is checked against, the second the regions the lines are matched with. regions is
    // region_map or potential_region_map, depending on which subregions the coefficients are for.
    void read_model(const std::string& text, const StringMap& regions) {
        fill_predictor_map(names, predictor_map, int(names.predictors.size()));
        model.filename = mapset.path("potential.csv");
        model.separator = ",";
        write_text(model.filename, text);
        read_potential_file(model, regions, predictor_map);
    }
};

TEST_F(PredictorFixture, PredictorMapKnowsBareAndQualifiedNames) {
    set_grid(1, 2);
    write_float("slope", {1, 2});
    write_float("road", {1, 2});
    const std::string ms = host_mapset_name(mapset.dir);
    // One name without its mapset, one with it, and one for which no raster exists.
    names.predictors = {"slope", "road@" + ms, "absent"};
    // The result counts the three predictors, not the five names stored for them.
    EXPECT_EQ(fill_predictor_map(names, predictor_map, 3), 3);
    for (auto [name, position] : {std::pair<std::string, int>{"slope", 0},
                                  {"slope@" + ms, 0},
                                  {"road", 1},
                                  {"road@" + ms, 1},
                                  {"absent", 2}}) {
        const int32_t* found = map_get_str_int_value(predictor_map, name.c_str());
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(*found, position) << name;
    }
    // Two spellings each for slope and road, and the bare name alone for absent, which has no
    // raster to tell its mapset.
    EXPECT_EQ(predictor_map.entry_count, 5u);
}

TEST_F(PredictorFixture, SumsInFileColumnOrderInFloat) {
    set_grid(1, 3);
    write_core_inputs();
    write_float("p1", {4, 2e8f, 1});
    write_float("p2", {1, -0.5f, NUL_F});
    write_float("p3", {0, -1e8f, 1});
    // The option lists the rasters in another order than the file's columns.
    names.predictors = {"p3", "p1", "p2@" + host_mapset_name(mapset.dir)};
    load();
    // The header names p2 bare although the option gave it with its mapset; the predictor map
    // holds both forms.
    read_model("ID,intercept,devpressure,p1,p2,p3\n1,-1,0.1,0.5,-2,1\n", region_map);
    // p1, p2 and p3 of the file are at places 1, 2 and 0 of the option.
    EXPECT_EQ(model.predictor_positions, (std::vector<int32_t>{1, 2, 0}));
    read_predictors(names, layers, model);
    // 2 - 2 + 0, and 1e8 + 1 - 1e8 whose float sum in file order is 0 (1 is
    // below the spacing of floats at 1e8); the option's order or a double
    // sum would give 1.
    const std::vector<float> sums = layer_values<float>(layers.predictors);
    EXPECT_EQ(sums[0], 0.0f);
    EXPECT_EQ(sums[1], 0.0f);
    // A null predictor excludes the cell.
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, -1, NUL}));
}

TEST_F(PredictorFixture, PredictorsWithoutDataForAnyCellEndTheRun) {
    set_grid(1, 3);
    write_core_inputs();
    // Cells 0 and 2 are lost to p2 and cell 1 to p1: neither raster is empty, but together they
    // leave no cell. The message counts the nulls of each raster by itself, not the cells excluded
    // so far.
    write_float("p1", {1, NUL_F, 1});
    write_float("p2", {NUL_F, 2, NUL_F});
    names.predictors = {"p1", "p2"};
    load();
    read_model("ID,intercept,devpressure,p1,p2\n1,-1,0.1,0.5,-2\n", region_map);
    EXPECT_EQ(fatal_message([&] { read_predictors(names, layers, model); }),
              "No cell of the current region can take part in the simulation: every cell left by the other "
              "input maps is no data in at least one predictor (<p1>: 1 of 3 cells no data; <p2>: 2 of 3 "
              "cells no data)");
}

TEST_F(PredictorFixture, NoPredictorColumnsGiveZeroSums) {
    set_grid(1, 2);
    write_core_inputs();
    // The null cannot exclude cell 0, since the file has no column for p1 and the raster plays no
    // part.
    write_float("p1", {NUL_F, 3});
    names.predictors = {"p1"};
    load();
    read_model("ID,intercept,devpressure\n1,-1,0.1\n", region_map);
    read_predictors(names, layers, model);
    EXPECT_EQ(layer_values<float>(layers.predictors), (std::vector<float>{0, 0}));
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, -1}));
}

TEST_F(PredictorFixture, CoefficientsOfPotentialSubregions) {
    set_grid(1, 3);
    write_core_inputs();
    layers.use_potential_subregions = true;
    names.subregions_potential = write_int("potential", {30, 40, 30});
    write_float("p1", {2, 2, 4});
    names.predictors = {"p1"};
    load();
    // The lines come in another order than the regions in the raster. Region 1 belongs to the
    // other subregions map; it is unknown in potential_region_map, and its 100 must not be used.
    read_model("ID,intercept,devpressure,p1\n40,0,0,-1\n30,0,0,0.25\n1,0,0,100\n", potential_region_map);
    read_predictors(names, layers, model);
    // 2 * 0.25, 2 * -1 and 4 * 0.25.
    EXPECT_EQ(layer_values<float>(layers.predictors), (std::vector<float>{0.5f, -2, 1}));
}

TEST_F(PredictorFixture, RegionWithCellsButNoCoefficientsEndsTheRun) {
    set_grid(1, 3);
    write_core_inputs();
    names.subregions = write_int("subregions", {1, 2, 2});
    write_float("p1", {1, 1, 1});
    names.predictors = {"p1"};
    load();
    // There is no line for region 2, whose two cells are valid. Reading the file accepts this, and
    // the run ends in read_predictors, where the cells are met.
    read_model("ID,intercept,devpressure,p1\n1,0,0,1\n", region_map);
    const std::string message = fatal_message([&] { read_predictors(names, layers, model); });
    EXPECT_NE(message.find("<2>"), std::string::npos) << message;
    EXPECT_NE(message.find(model.filename), std::string::npos) << message;
}

TEST_F(PredictorFixture, RegionWithoutCoefficientsWhoseCellsAreExcludedIsAccepted) {
    set_grid(1, 3);
    write_core_inputs();
    names.subregions = write_int("subregions", {1, 2, 2});
    names.developed = write_int("developed", {0, NUL, 0});
    write_float("p1", {1, 1, NUL_F});
    names.predictors = {"p1"};
    load();
    read_model("ID,intercept,devpressure,p1\n1,0,0,3\n", region_map);
    // Of region 2, cell 1 is null in the developed raster and cell 2 in the predictor. The second
    // null is found during this very call, so it has to count before the missing coefficients do.
    read_predictors(names, layers, model);
    EXPECT_EQ(layer_values<float>(layers.predictors)[0], 3.0f);
    EXPECT_EQ(layer_values<int32_t>(layers.developed), (std::vector<int32_t>{-1, NUL, NUL}));
}

// ---- Incentive ---------------------------------------------------------------

TEST(IncentiveTable, PowerTwoTable) {
    PotentialModel model;
    // Entry i holds i / 1000 raised to the given power, so the 1001 entries cover 0 to 1 with both
    // ends: entry 500 is 0.5 squared, 0.25.
    initialize_incentive(model, 2.0f);
    ASSERT_EQ(model.incentive_table.size(), 1001u);
    ASSERT_EQ(model.incentive_table.size(), 1001u);
    EXPECT_EQ(model.incentive_table[0], 0.0f);
    EXPECT_EQ(model.incentive_table[500], 0.25f);
    EXPECT_EQ(model.incentive_table[1000], 1.0f);
    // 0.01 has no exact float form, so this entry is compared with a tolerance, unlike 0, 0.25 and
    // 1.
    EXPECT_FLOAT_EQ(model.incentive_table[100], 0.01f);
    // Strictly increasing: two equal neighbours would mean that two steps had become one.
    for (int i = 1; i < 1001; i++) ASSERT_LT(model.incentive_table[i - 1], model.incentive_table[i]);
}

}  // namespace
