// Population redistribution: the matrix file, the draw of a destination, the
// demand moved to it and the per-step files of moved cells.
#include "src/redistribute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/messages.h"
#include "host/rand48.h"
#include "src/map.h"
#include "tests/fixtures.h"

namespace {

// Checks how a redistribution matrix is read, how a destination is drawn from a row, how the
// demand grows and what the per-step files contain. Tests of moves first call read, which fills
// matrix from a small CSV text, then set_regions, which fills region_map and demand, and then
// redistribute, which uses all three and updates the matrix's counts and the demand. Column 99 has
// no entry in region_map and so stands for a destination outside the simulation. Random draws come
// from one shared generator, so tests that count draws seed it first.
struct MatrixFixture : ::testing::Test {
    TempMapset mapset;
    RedistributionMatrix matrix;
    StringMap region_map;  // subregion id -> region index
    DemandTable demand;

    // Each call overwrites the same file, so one test can try many texts and know the path that
    // error messages will name.
    void read(const std::string& text) {
        write_text(mapset.path("matrix.csv"), text);
        matrix.filename = mapset.path("matrix.csv");
        read_redistribution_matrix(matrix);
    }
    // Returns the message of the fatal error that reading this text raises.
    std::string read_failure(const std::string& text) {
        return fatal_message([&] { read(text); });
    }
    // Regions with ids 1 and 2 (indices 0 and 1) over `steps` steps, with
    // the given cells and population in every step.
    void set_regions(int steps, std::vector<float> cells, std::vector<float> population) {
        // Both tables are indexed by region and then step, so cells[1][0] is region 2 at the first
        // step. The values are appended: a second call needs demand emptied first.
        map_set_int_value(region_map, 1, 0);
        map_set_int_value(region_map, 2, 1);
        demand.use_population = true;
        for (size_t r = 0; r < cells.size(); r++) {
            demand.cells.emplace_back(size_t(steps), cells[r]);
            demand.population.emplace_back(size_t(steps), population[r]);
        }
        for (int s = 0; s < steps; s++) demand.years.push_back(2030 + s);
    }
};

TEST_F(MatrixFixture, ReadsDestinationsAndPercentagesAsFractions) {
    // The blank line is skipped and 07 is stored as the number 7, giving two rows.
    read("from,1,2,99\n\n1,20,30,50\n07,0,100,0\n");
    EXPECT_EQ(matrix.num_cols, 3);
    EXPECT_EQ(matrix.num_rows, 2);
    EXPECT_EQ(matrix.column_ids, (std::vector<int32_t>{1, 2, 99}));
    EXPECT_EQ(matrix.row_ids, (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(matrix.move_probabilities[0], (std::vector<float>{0.2f, 0.3f, 0.5f}));
    EXPECT_EQ(matrix.move_probabilities[1], (std::vector<float>{0.0f, 1.0f, 0.0f}));
    // The counts of moved cells start at zero, with one entry per destination column.
    EXPECT_EQ(matrix.moved_cells[1], (std::vector<float>{0, 0, 0}));
    // Rows are found by the id's text as written: 1 is, 07 is not found as 7.
    ASSERT_NE(map_get_int_value(matrix.row_index, 1), nullptr);
    EXPECT_EQ(*map_get_int_value(matrix.row_index, 1), 0);
    EXPECT_EQ(map_get_int_value(matrix.row_index, 7), nullptr);
}

TEST_F(MatrixFixture, RefusesFilesItCannotUse) {
    const std::string path = mapset.path("matrix.csv");
    EXPECT_EQ(read_failure(""), "Redistribution matrix file <" + path + "> contains less than one line");
    EXPECT_EQ(read_failure("from\n1\n"),
              "Redistribution matrix file <" + path + "> has no destination column in its header");
    EXPECT_EQ(read_failure("from,1,2\n1,50,50\n2,100\n"),
              "Number of fields in row in file <" + path + "> is not consistent (line 3)");
    // Always comma-separated, whatever the run's separator.
    EXPECT_EQ(read_failure("from;1;2\n1;50;50\n"),
              "Redistribution matrix file <" + path + "> has no destination column in its header");
    // A percentage that is not a number is named, not read as 0.
    EXPECT_EQ(read_failure("from,1,2\n1,50,50\n2,abc,100\n"),
              "File <" + path + ">, line 3, field 2 (\"abc\"): not a number");
    EXPECT_EQ(read_failure("from,1,2\n1,nan,50\n"),
              "File <" + path + ">, line 2, field 2 (\"nan\"): not a number");
    // Sets the name directly, since going through read would create the file.
    matrix.filename = mapset.path("missing.csv");
    EXPECT_EQ(fatal_message([&] { read_redistribution_matrix(matrix); }),
              "Cannot open redistribution matrix file <" + mapset.path("missing.csv") + ">");
}

TEST_F(MatrixFixture, ReadsRowsLongerThanTheOtherReadersAllow) {
    std::string header = "from", row = "1";
    // Every field adds 14 characters with its comma, so the row has 1 + 2000 x 14 = 28001.
    for (int j = 0; j < 2000; j++) {
        header += "," + std::to_string(1000 + j);
        row += j == 0 ? ",100.000000000" : ",0.00000000000";
    }
    ASSERT_GT(row.size(), 20000u);
    read(header + "\n" + row + "\n");
    EXPECT_EQ(matrix.num_cols, 2000);
    EXPECT_EQ(matrix.move_probabilities[0][0], 1.0f);
}

TEST(PickRegion, RunningSumReachingTheDrawPicksTheColumnAndTheRestGoesLast) {
    // 30 % and 30 %: draws up to 0.3 go to the first column, all others
    // (those of 0.6 and more included) to the second.
    const std::vector<float> p = {0.3f, 0.3f};
    const int32_t seed = 11;
    host_srand48(seed);
    // Gives the expected sequence for the seed without advancing the generator that pick_region
    // draws from; otherwise the picks below would be out of step with it.
    const std::vector<double> u = reference_draws(seed, 200);
    int first = 0, second = 0;
    for (double draw : u) {
        // The float nearest to 0.3 is slightly above it, so comparing with a plain 0.3 could
        // expect the wrong column for a draw that falls between the two.
        const int expected = draw <= 0.300000011920929 ? 0 : 1;  // 0.3 as a float
        EXPECT_EQ(pick_region(p, 2), expected) << draw;
        (expected == 0 ? first : second)++;
    }
    // Of 200 draws about 60 should go to the first column and 140 to the second; the low limits
    // only make sure that both outcomes were really tried.
    EXPECT_GT(first, 20);
    EXPECT_GT(second, 100);
    expect_draws_made(seed, 200);  // one draw per pick
}

TEST_F(MatrixFixture, MovesDemandToTheNextStepAtTheDestinationsDensity) {
    read("from,1,2,99\n1,0,100,0\n2,0,100,0\n3,0,0,100\n");
    // Region 1: 200 people on 100 cells, density 2; region 2: density 1.
    set_regions(3, {100, 50}, {200, 50});
    host_srand48(5);
    // Moves one cell from region 1 at step 0. The added demand goes to step 1 of the destination,
    // while the current step and the source region's own demand keep their values.
    redistribute(matrix, demand, 1, 1, region_map, 0);
    EXPECT_EQ(demand.cells[1][1], 52.0f);  // 50 + 1 x 2 / 1
    EXPECT_EQ(demand.cells[1][0], 50.0f);
    EXPECT_EQ(demand.cells[0][1], 100.0f);
    // The count is of cells at the destination, 2, not of the one cell given up at the source.
    EXPECT_EQ(matrix.moved_cells[0], (std::vector<float>{0, 2, 0}));
    // From region 2 to itself: one cell, whatever the densities.
    redistribute(matrix, demand, 2, 1, region_map, 1);
    // The call was made for step 1, so the cell is added at step 2: 50 + 1.
    EXPECT_EQ(demand.cells[1][2], 51.0f);
    EXPECT_EQ(matrix.moved_cells[1], (std::vector<float>{0, 1, 0}));
    expect_draws_made(5, 2);
}

TEST_F(MatrixFixture, UnusableDensitiesMoveOneCellForOne) {
    read("from,1,2\n1,0,100\n");
    struct Case {
        float src_cells, src_pop, dst_cells, dst_pop;
    };
    // In turn: no people at the source, no cells there, neither, no cells at the destination, and
    // a negative population there. None gives two positive densities to divide, so one cell moves
    // as one.
    for (const Case& c : {Case{100, 0, 50, 50}, Case{0, 100, 50, 50}, Case{0, 0, 50, 50},
                          Case{100, 100, 0, 50}, Case{100, 100, 50, -5}}) {
        // set_regions appends to demand, so without this reset every case after the first would
        // read the first one's numbers.
        demand = DemandTable{};
        map_deinit_(region_map);
        set_regions(2, {c.src_cells, c.dst_cells}, {c.src_pop, c.dst_pop});
        const float before = demand.cells[1][1];
        redistribute(matrix, demand, 1, 1, region_map, 0);
        EXPECT_EQ(demand.cells[1][1], before + 1.0f)
            << c.src_cells << " " << c.src_pop << " " << c.dst_cells << " " << c.dst_pop;
    }
}

TEST_F(MatrixFixture, MovesOutsideAreOnlyCountedAndTheLastStepCountsNothingElse) {
    read("from,1,2,99\n1,0,0,100\n2,100,0,0\n");
    set_regions(2, {100, 50}, {200, 50});
    const DemandTable before = demand;
    // Each call adds one cell to column 99, although region 1 has a density of 2: a destination
    // outside has no density to convert with.
    for (int step : {0, 1}) redistribute(matrix, demand, 1, 1, region_map, step);
    EXPECT_EQ(matrix.moved_cells[0], (std::vector<float>{0, 0, 2}));  // last step included
    // After the last of two steps there is no later demand to raise, so a move to region 1 leaves
    // both the demand and the count as they were.
    redistribute(matrix, demand, 2, 1, region_map, 1);                // last step, to a simulated region
    EXPECT_EQ(matrix.moved_cells[1], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(demand.cells, before.cells);
}

TEST_F(MatrixFixture, ARegionWithoutARowOnlyWarnsAndDrawsNothing) {
    read("from,1,2\n1,0,100\n");
    set_regions(2, {100, 50}, {200, 50});
    const DemandTable before = demand;
    host_srand48(3);
    StderrCapture capture;
    redistribute(matrix, demand, 2, 1, region_map, 0);
    const std::string err = capture.text();
    EXPECT_NE(err.find("Region 2 is not in redistribution matrix rows"), std::string::npos) << err;
    EXPECT_EQ(demand.cells, before.cells);
    // The row is looked up before drawing, so a region without one does not shift the random
    // sequence for what follows.
    expect_draws_made(3, 0);
}

TEST_F(MatrixFixture, WritesCumulativeCountsPerStep) {
    read("from,1,2,99\n1,0,100,0\n2,0,0,100\n");
    // Region 1 has 300 people on 100 cells, density 3, against 1 in region 2, so one cell moved
    // becomes 3. Ten steps also make the file numbers two digits wide.
    set_regions(10, {100, 50}, {300, 50});
    matrix.output_basename = mapset.path("moves");
    EXPECT_FALSE(check_matrix_filenames_exist(matrix, 10));
    redistribute(matrix, demand, 1, 1, region_map, 0);  // 3 cells to region 2
    write_redistribution_matrix(matrix, 0, 10);
    redistribute(matrix, demand, 2, 1, region_map, 1);  // outside
    redistribute(matrix, demand, 2, 1, region_map, 1);
    write_redistribution_matrix(matrix, 1, 10);
    EXPECT_EQ(get_matrix_filename(matrix, 0, 10), mapset.path("moves_01.csv"));
    EXPECT_EQ(read_text(mapset.path("moves_01.csv")), "ID,1,2,99\n1,0,3.000000,0\n2,0,0,0\n");
    // The 3 cells of the first step are still there in the second file, next to the two moves made
    // outside. Zeros are written as a bare 0, other counts with six decimals.
    EXPECT_EQ(read_text(mapset.path("moves_02.csv")), "ID,1,2,99\n1,0,3.000000,0\n2,0,0,2.000000\n");
    for (int s = 2; s < 10; s++) write_redistribution_matrix(matrix, s, 10);
    EXPECT_TRUE(file_exists(mapset.path("moves_10.csv")));
    // rfind with position 0 only tests whether the text begins with the header.
    EXPECT_EQ(read_text(mapset.path("moves_10.csv")).rfind("ID,", 0), 0u);
    EXPECT_TRUE(check_matrix_filenames_exist(matrix, 10));
}

TEST_F(MatrixFixture, ReportsAnyExistingFileOfTheSeriesAndAnUnwritableOne) {
    read("from,1\n1,100\n");
    matrix.output_basename = mapset.path("moves");
    write_text(mapset.path("moves_3.csv"), "old");
    // The last file of the series is enough to report it as existing; with two steps the series
    // ends at moves_2, so moves_3 no longer matters.
    EXPECT_TRUE(check_matrix_filenames_exist(matrix, 3));
    EXPECT_FALSE(check_matrix_filenames_exist(matrix, 2));
    matrix.output_basename = mapset.path("missing/moves");
    const std::string message = fatal_message([&] { write_redistribution_matrix(matrix, 0, 1); });
    // Compares only the start of the message, leaving open what follows the file name.
    EXPECT_EQ(
        message.rfind(
            "Cannot write redistribution matrix output file <" + mapset.path("missing/moves_1.csv") + ">", 0),
        0u)
        << message;
}

}  // namespace
