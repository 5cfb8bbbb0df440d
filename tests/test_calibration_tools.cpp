// The companion programs that prepare and judge runs, run as a user runs
// them: small fixtures for their outputs and errors, and the real
// Plum Island maps (skipped when the shared data are absent).
#include <gtest/gtest.h>

#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fixtures.h"

namespace {

constexpr int32_t N = INT32_MIN;

std::string tool(const std::string& name) { return std::string(ORVANE_TOOLS_DIR) + "/orvane-" + name + " "; }

std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string f;
        while (std::getline(s, f, ',')) fields.push_back(f);
        if (!line.empty() && line.back() == ',') fields.push_back("");
        lines.push_back(fields);
    }
    return lines;
}

// The small comparison: 4 x 4, developed at the start (0,0); observed new
// development (0,1), (1,1), (3,3); simulated (0,1), (1,0), (2,2).
void write_comparison_maps() {
    Grid g;
    std::vector<int32_t> start(16, 0), reference(16, 0);
    start[0] = reference[0] = 1;
    for (int i : {1, 5, 15}) reference[size_t(i)] = 1;
    write_int_tif("start.tif", g, start);
    write_int_tif("reference.tif", g, reference);
    // An orvane output map: -1 undeveloped, 0 before the run, step numbers;
    // an abandoned cell (-2) and a null cell are undeveloped at the end.
    std::vector<int32_t> simulated(16, -1);
    simulated[0] = 0;
    simulated[1] = 1;
    simulated[4] = 2;
    simulated[10] = 2;
    simulated[6] = -2;
    simulated[7] = N;
    write_int_tif("simulated.tif", g, simulated);
}

TEST(ValidateTool, WritesTheComparisonAndThePlot) {
    TempMapset mapset;
    write_comparison_maps();
    std::string log;
    ASSERT_EQ(
        run_command(tool("validate") + "start=start reference=reference simulated=simulated factors=1,2 "
                                       "output=cmp.csv plot=cmp.png",
                    &log),
        0)
        << log;
    const auto csv = read_csv("cmp.csv");
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_EQ(csv[0], (std::vector<std::string>{
                          "factor", "cells", "observed_change", "simulated_change", "hits", "misses",
                          "false_alarms", "figure_of_merit", "producers_accuracy", "users_accuracy",
                          "quantity_disagreement", "allocation_disagreement", "random_figure_of_merit",
                          "reference", "reference_figure_of_merit", "skill"}));
    EXPECT_EQ(csv[1][0], "1");
    EXPECT_EQ(csv[1][4], "1");
    EXPECT_EQ(csv[1][5], "2");
    EXPECT_EQ(csv[1][6], "2");
    EXPECT_EQ(csv[1][7], "0.2");
    EXPECT_EQ(csv[2][7], "1");
    // A hard map is judged against random allocation: 3 * 3 / 15 hits
    // expected at factor 1, 562 / 455 at factor 2 (worked out by hand).
    const double random_two = 562.0 / 455 / (6 - 562.0 / 455);
    for (const auto& [row, random, fom] :
         std::vector<std::tuple<size_t, double, double>>{{1, 0.6 / 5.4, 0.2}, {2, random_two, 1}}) {
        EXPECT_EQ(csv[row][13], "random_allocation");
        EXPECT_NEAR(std::atof(csv[row][12].c_str()), random, 1e-12);
        EXPECT_EQ(csv[row][14], csv[row][12]);
        EXPECT_NEAR(std::atof(csv[row][15].c_str()), fom / random, 1e-12) << "skill, row " << row;
    }
    EXPECT_EQ(read_text("cmp.png").substr(1, 3), "PNG");

    // The same as a 0/1 map, with subregions: a line per factor and subregion.
    std::vector<int32_t> binary(16, 0), subregions(16, 5);
    for (int i : {0, 1, 4, 10}) binary[size_t(i)] = 1;
    write_int_tif("binary.tif", Grid{}, binary);
    write_int_tif("subregions.tif", Grid{}, subregions);
    ASSERT_EQ(run_command(tool("validate") + "start=start reference=reference simulated=binary "
                                             "simulated_format=binary subregions=subregions output=sub.csv",
                          &log),
              0)
        << log;
    const auto sub = read_csv("sub.csv");
    ASSERT_EQ(sub.size(), 1u + 9 * 2);
    EXPECT_EQ(sub[0][1], "subregion");
    EXPECT_EQ(sub[1][1], "all");
    EXPECT_EQ(sub[10][1], "5");
    EXPECT_EQ(sub[1][5], "1");

    // The same 0/1 map stored as floats: whole numbers, read alike. Read as
    // a step map its 0 means developed before the run, which the run from
    // <start> never writes where <start> is undeveloped: a warning.
    write_float_tif("binary32.tif", Grid{}, std::vector<float>(binary.begin(), binary.end()));
    ASSERT_EQ(run_command(tool("validate") + "start=start reference=reference simulated=binary32 "
                                             "simulated_format=binary subregions=subregions output=sub32.csv",
                          &log),
              0)
        << log;
    EXPECT_EQ(read_text("sub32.csv"), read_text("sub.csv"));
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    ASSERT_EQ(
        run_command(tool("validate") + "start=start reference=reference simulated=binary32 output=step.csv",
                    &log),
        0)
        << log;
    EXPECT_NE(
        log.find("Option <simulated>: raster map <binary32> holds 0 (developed before the run) on 12 of "
                 "the 15 cells undeveloped in <start>"),
        std::string::npos)
        << log;
}

TEST(ValidateTool, ProbabilityMapsGiveTheOperatingCharacteristic) {
    TempMapset mapset;
    Grid g;
    g.rows = 1;
    write_int_tif("start.tif", g, {0, 0, 0, 0});
    write_int_tif("reference.tif", g, {1, 0, 1, 0});
    write_float_tif("prob.tif", g, {0.9f, 0.5f, 0.5f, 0.1f});
    std::string log;
    ASSERT_EQ(run_command(tool("validate") + "start=start reference=reference simulated=prob factors=1 "
                                             "simulated_format=probability output=p.csv toc=toc.csv",
                          &log),
              0)
        << log;
    const auto csv = read_csv("p.csv");
    EXPECT_EQ(csv[0].back(), "auc");
    EXPECT_EQ(csv[1].back(), "0.875");
    // Judged against the uniform-share map: 2 / 4 on each cell, 2 * 0.5
    // hits (at the cell grid the same as random allocation of 2 cells,
    // which stays in its column).
    EXPECT_EQ(csv[0][13], "reference");
    EXPECT_EQ(csv[1][13], "uniform_share");
    const double uniform = 1.0 / (2 + 2 - 1);
    EXPECT_NEAR(std::atof(csv[1][14].c_str()), uniform, 1e-6);
    EXPECT_NEAR(std::atof(csv[1][12].c_str()), 1.0 / 3, 1e-12);
    // Hits min(1, 0.9) + min(1, 0.5): 1.4 of 2 observed and 2 simulated.
    EXPECT_NEAR(std::atof(csv[1][15].c_str()), 1.4 / 2.6 / uniform, 1e-6);
    // One point per distinct value of the map (3) after the origin, numbered.
    EXPECT_EQ(read_text("toc.csv"),
              "point,threshold,hits_plus_false_alarms,hits\n0,inf,0,0\n1,0.9,1,1\n2,0.5,3,2\n3,0.1,4,2\n");
    EXPECT_NE(log.find("Total operating characteristic of <prob>: 4 points, the origin and one per distinct "
                       "value (3) of the map on the 4 cells undeveloped at the start; AUC 0.875"),
              std::string::npos)
        << log;
}

// The operating characteristic as a picture: read back with GDAL it has at
// least the size asked for, three colour bands, and holds the curve's
// colour (its markers) and antialiased text, not a blank.
TEST(ValidateTool, DrawsTheOperatingCharacteristic) {
    TempMapset mapset;
    Grid g;
    g.rows = 1;
    g.cols = 6;
    write_int_tif("start.tif", g, {0, 0, 0, 0, 0, 1});
    write_int_tif("reference.tif", g, {1, 0, 1, 0, 0, 1});
    write_float_tif("prob.tif", g, {1.0f, 2.0f / 3, 1.0f / 3, 1.0f / 3, 0.0f, 1.0f});
    std::string log;
    ASSERT_EQ(run_command(tool("validate") + "start=start reference=reference simulated=prob factors=1 "
                                             "simulated_format=probability output=p.csv toc_plot=toc.png",
                          &log),
              0)
        << log;
    const PictureRead white = read_picture("toc.png", {255, 255, 255});
    ASSERT_GT(white.width, 0) << log;  // read as RGB
    EXPECT_GE(white.width, 720);
    EXPECT_GE(white.height, 480);
    EXPECT_GT(white.matching, 0u);
    EXPECT_GT(read_picture("toc.png", {200, 40, 30}).matching, 0u);
    EXPECT_GT(white.distinct, 20u);
}

// The null model of a probability map is the uniform-share map: written as
// a map and judged, it scores exactly its own reference at every factor.
// The fixture clusters the observed change so that blocks differ.
TEST(ValidateTool, TheUniformShareMapScoresItsReference) {
    TempMapset mapset;
    Grid g;
    g.rows = 12;
    g.cols = 10;
    std::vector<int32_t> start(120, 0), reference(120, 0);
    std::vector<float> shares(120, 0.0f);
    for (int i = 0; i < 120; ++i) {
        const int r = i / 10, c = i % 10;
        if ((r + 2 * c) % 7 == 0) start[size_t(i)] = reference[size_t(i)] = 1;
        if (r < 5 && c < 4 && start[size_t(i)] == 0) reference[size_t(i)] = 1;  // a cluster
        if (r == 9 && c > 6) start[size_t(i)] = reference[size_t(i)] = N;
        shares[size_t(i)] = float((r * 7 + c * 3) % 10) / 10;  // a quantity of shares
    }
    write_int_tif("start.tif", g, start);
    write_int_tif("reference.tif", g, reference);
    write_float_tif("prob.tif", g, shares);
    std::string log;
    ASSERT_EQ(
        run_command(tool("validate") + "start=start reference=reference simulated=prob factors=1,2,3,4,8 "
                                       "simulated_format=probability output=p.csv",
                    &log),
        0)
        << log;
    const auto scored = read_csv("p.csv");
    // Its quantity spread evenly over the cells undeveloped at the start,
    // counted here.
    double quantity = 0, candidates = 0;
    for (size_t i = 0; i < 120; ++i)
        if (start[i] == 0) {
            quantity += shares[i];
            candidates += 1;
        }
    std::vector<float> uniform(120, NAN);
    for (size_t i = 0; i < 120; ++i)
        if (start[i] == 0) uniform[i] = float(quantity / candidates);
    write_float_tif("uniform.tif", g, uniform);
    ASSERT_EQ(run_command(tool("validate") + "start=start reference=reference simulated=uniform "
                                             "factors=1,2,3,4,8 simulated_format=probability output=u.csv",
                          &log),
              0)
        << log;
    const auto even = read_csv("u.csv");
    ASSERT_EQ(scored.size(), 6u);
    ASSERT_EQ(even.size(), 6u);
    for (size_t row = 1; row < even.size(); ++row) {
        const double reference_fom = std::atof(scored[row][14].c_str());
        EXPECT_NEAR(std::atof(even[row][7].c_str()), reference_fom, 1e-6) << "factor " << even[row][0];
        EXPECT_NEAR(std::atof(even[row][14].c_str()), reference_fom, 1e-6) << "factor " << even[row][0];
        EXPECT_NEAR(std::atof(even[row][15].c_str()), 1, 1e-5) << "factor " << even[row][0];
    }
    // The reference differs from random allocation once blocks pool cells.
    EXPECT_NE(scored[4][14], scored[4][12]);
}

// Several simulated maps at once, as a list or a directory of replicates:
// each map's lines as it scores alone, then the mean, standard deviation,
// minimum and maximum of every numeric column, worked out here.
TEST(ValidateTool, ScoresSeveralMapsAndTheirSpread) {
    TempMapset mapset;
    write_comparison_maps();
    Grid g;
    std::vector<int32_t> subregions(16, 5);
    for (int i = 8; i < 16; ++i) subregions[size_t(i)] = 6;
    write_int_tif("subregions.tif", g, subregions);
    // Three step maps, written out of order; a hidden map (as one being
    // written) and a log beside them are not maps of the directory.
    ASSERT_EQ(run_command("mkdir runs"), 0);
    const std::vector<std::vector<int32_t>> runs = {
        {0, 1, -1, -1, 2, -1, -1, -1, -1, -1, 2, -1, -1, -1, -1, -1},
        {0, 1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3},
        {0, -1, 1, 1, -1, -1, 1, -1, 2, -1, -1, -1, -1, -1, -1, -1}};
    for (size_t k : {2u, 0u, 1u}) write_int_tif("runs/r_" + std::to_string(k) + ".tif", g, runs[k]);
    write_int_tif("runs/.r_3.tif", g, std::vector<int32_t>(16, 1));
    write_text("runs/r_0.log", "a log\n");
    const std::string common = "start=start reference=reference subregions=subregions factors=1,2 ";
    std::string log;
    ASSERT_EQ(run_command(tool("validate") + common + "simulated=runs output=all.csv", &log), 0) << log;
    EXPECT_NE(log.find("Option <simulated>: directory <runs> gives 3 maps, its .tif files in order of name "
                       "(r_0.tif to r_2.tif)"),
              std::string::npos)
        << log;
    const auto csv = read_csv("all.csv");
    ASSERT_GE(csv.size(), 1u);
    ASSERT_EQ(csv[0][0], "map");
    ASSERT_EQ(csv[0][1], "factor");
    ASSERT_EQ(csv[0][2], "subregion");
    const size_t lines = 2 * 3;  // factors 1, 2 for the whole area and subregions 5, 6
    ASSERT_EQ(csv.size(), 1 + 3 * lines + 4 * lines);

    // Each map's rows are its rows alone.
    for (size_t k = 0; k < 3; ++k) {
        const std::string name = "runs/r_" + std::to_string(k) + ".tif";
        ASSERT_EQ(run_command(tool("validate") + common + "simulated=" + name + " output=one.csv --overwrite",
                              &log),
                  0)
            << log;
        const auto one = read_csv("one.csv");
        ASSERT_EQ(one.size(), 1 + lines);
        for (size_t j = 0; j < lines; ++j) {
            std::vector<std::string> row = csv[1 + k * lines + j];
            EXPECT_EQ(row[0], "r_" + std::to_string(k));
            row.erase(row.begin());
            EXPECT_EQ(row, one[1 + j]) << name << ", line " << j;
        }
    }
    // The statistics, column by column.
    const char* names[] = {"mean", "sd", "min", "max"};
    for (size_t s = 0; s < 4; ++s)
        for (size_t j = 0; j < lines; ++j) {
            const auto& row = csv[1 + 3 * lines + s * lines + j];
            ASSERT_EQ(row[0], names[s]);
            EXPECT_EQ(row[1], csv[1 + j][1]);
            EXPECT_EQ(row[2], csv[1 + j][2]);
            for (size_t c = 3; c < csv[0].size(); ++c) {
                if (csv[0][c] == "reference") {
                    EXPECT_EQ(row[c], "random_allocation");
                    continue;
                }
                std::vector<std::string> fields;
                for (size_t k = 0; k < 3; ++k) fields.push_back(csv[1 + k * lines + j][c]);
                const std::string what = std::string(names[s]) + " of " + csv[0][c] + ", line " +
                                         std::to_string(j) + ": " + fields[0] + " " + fields[1] + " " +
                                         fields[2];
                if (std::find(fields.begin(), fields.end(), "NA") != fields.end()) {
                    EXPECT_EQ(row[c], "NA") << what;
                    continue;
                }
                double v[3];
                for (size_t k = 0; k < 3; ++k) v[k] = std::atof(fields[k].c_str());
                const double mean = (v[0] + v[1] + v[2]) / 3;
                const double sd = std::sqrt(((v[0] - mean) * (v[0] - mean) + (v[1] - mean) * (v[1] - mean) +
                                             (v[2] - mean) * (v[2] - mean)) /
                                            2);
                const double expected[] = {mean, sd, std::min({v[0], v[1], v[2]}),
                                           std::max({v[0], v[1], v[2]})};
                EXPECT_NEAR(std::atof(row[c].c_str()), expected[s], 1e-12) << what;
            }
        }
    // The maps spread: their figures of merit at factor 1 differ.
    EXPECT_NE(csv[1][9], csv[1 + lines][9]);

    // The same maps listed by name give the same table.
    ASSERT_EQ(run_command(tool("validate") + common +
                              "simulated=runs/r_0.tif,runs/r_1.tif,runs/r_2.tif output=list.csv",
                          &log),
              0)
        << log;
    const auto listed = read_csv("list.csv");
    ASSERT_EQ(listed.size(), csv.size());
    for (size_t i = 0; i < csv.size(); ++i) {
        std::vector<std::string> a = csv[i], b = listed[i];
        if (i >= 1 && i <= 3 * lines) {
            EXPECT_EQ(b[0], "runs/" + a[0] + ".tif");
            a.erase(a.begin());
            b.erase(b.begin());
        }
        EXPECT_EQ(a, b) << "row " << i;
    }

    // A directory with no map, and a fraction in the last map: nothing written.
    ASSERT_EQ(run_command("mkdir empty"), 0);
    std::vector<float> fraction(16, -1.0f);
    fraction[9] = 0.5f;
    write_float_tif("runs/r_9.tif", g, fraction);
    for (const auto& [simulated, message] : std::vector<std::pair<std::string, std::string>>{
             {"empty", "Option <simulated>: directory <empty> holds no map (no .tif file)"},
             {"runs", "Option <simulated>: raster map <runs/r_9.tif> holds 0.5 at row 3, column 2"}}) {
        EXPECT_EQ(run_command(tool("validate") + common + "simulated=" + simulated + " output=bad.csv", &log),
                  1)
            << log;
        EXPECT_NE(log.find(message), std::string::npos) << log;
        EXPECT_FALSE(file_exists("bad.csv")) << simulated;
    }
}

// Every bad input ends with status 1 and a message naming what is at fault,
// and leaves no output behind.
TEST(CalibrationTools, RefuseBadInputNamingIt) {
    TempMapset mapset;
    write_comparison_maps();
    Grid wide;
    wide.cols = 5;
    write_int_tif("wide.tif", wide, std::vector<int32_t>(20, 0));
    std::vector<int32_t> twos(16, 0);
    twos[9] = 2;
    write_int_tif("twos.tif", Grid{}, twos);
    write_text("exists.csv", "old\n");
    write_float_tif("flat.tif", Grid{}, std::vector<float>(16, 3.0f));
    std::vector<float> pressure(16);
    for (int i = 0; i < 16; ++i) pressure[size_t(i)] = float(i % 5);
    write_float_tif("press.tif", Grid{}, pressure);
    write_int_tif("one.tif", Grid{}, std::vector<int32_t>(16, 1));
    write_int_tif("nulls.tif", Grid{}, std::vector<int32_t>(16, N));
    // A share of replicates, read as a step or 0/1 map, would be truncated.
    std::vector<float> shares(16, 0.0f);
    shares[6] = 0.25f;
    write_float_tif("shares.tif", Grid{}, shares);
    // A developed map holding a fraction, which a read as whole numbers
    // would take for 0 (undeveloped).
    std::vector<float> fraction(16, 0.0f);
    fraction[1] = 0.7f;
    write_float_tif("frac.tif", Grid{}, fraction);
    // Two predictors of which one is twice the other plus 1, in single
    // precision as a map holds them.
    std::vector<float> line(16), line21(16);
    for (int i = 0; i < 16; ++i) {
        line[size_t(i)] = float(i) * 0.37f;
        line21[size_t(i)] = 2 * line[size_t(i)] + 1;
    }
    write_float_tif("line.tif", Grid{}, line);
    write_float_tif("line21.tif", Grid{}, line21);
    const struct {
        std::string command;
        std::string expected;
    } cases[] = {
        {tool("validate") + "start=start reference=reference simulated=wide output=o.csv",
         "Option <simulated>: raster map <wide>"},
        {tool("validate") + "start=start reference=twos simulated=simulated output=o.csv",
         "Option <reference>: raster map <twos> holds 2 at row 3, column 2"},
        {tool("validate") + "start=start reference=reference simulated=simulated output=exists.csv",
         "Option <output>: file <exists.csv> exists"},
        {tool("validate") + "start=start reference=reference simulated=simulated output=o.csv toc=t.csv",
         "Option <toc>"},
        {tool("validate") + "start=start reference=reference simulated=simulated output=o.csv toc_plot=t.png",
         "Option <toc_plot>: the operating characteristic needs simulated_format=probability"},
        {tool("validate") + "start=start reference=reference simulated=shares output=o.csv",
         "Option <simulated>: raster map <shares> holds 0.25 at row 2, column 3; a step map holds whole "
         "numbers only (a map of shares needs simulated_format=probability)"},
        {tool("validate") + "start=start reference=reference simulated=shares simulated_format=binary "
                            "output=o.csv",
         "raster map <shares> holds 0.25 at row 2, column 3; a binary map holds whole numbers"},
        {tool("validate") +
             "start=start reference=reference simulated=twos simulated_format=binary output=o.csv",
         "Option <simulated>: raster map <twos> holds 2 at row 3, column 2; a binary map holds only"},
        {tool("validate") + "start=start reference=reference simulated=nulls output=o.csv",
         "Option <simulated>: raster map <nulls> has no data in any of the cells compared"},
        {tool("validate") +
             "start=start reference=reference simulated=simulated subregions=nulls output=o.csv",
         "Option <subregions>: raster map <nulls> has no data in any cell where <start> and <reference>"},
        {tool("validate") + "start=nulls reference=reference simulated=simulated output=o.csv",
         "Option <start>: raster map <nulls> has no data in any cell"},
        {tool("validate") + "start=start reference=nulls simulated=simulated output=o.csv",
         "Option <reference>: raster map <nulls> has no data in any cell where <start> has data"},
        {tool("patches") + "start=start end=twos output=o.csv", "raster map <twos> holds 2"},
        {tool("validate") + "start=frac reference=reference simulated=simulated output=o.csv",
         "Option <start>: raster map <frac> holds 0.699999988 at row 1, column 2; a developed map holds only 1 "
         "(developed), 0 (undeveloped) and no data"},
        {tool("patches") + "start=start end=frac output=o.csv",
         "Option <end>: raster map <frac> holds 0.699999988 at row 1, column 2"},
        {tool("pressure") + "developed=frac n_dev_neighbourhood=2 gamma=1 scaling_factor=1 output=o",
         "Option <developed>: raster map <frac> holds 0.699999988 at row 1, column 2"},
        {tool("demand") +
             "observed=start,frac years=2000,2010 subregions=one projection_years=2020 output=o.csv",
         "Option <observed>: raster map <frac> holds 0.699999988 at row 1, column 2"},
        {tool("potential") + "start=start end=frac subregions=one development_pressure=press "
                             "predictors=line random_seed=1 output=o.csv",
         "Option <end>: raster map <frac> holds 0.699999988 at row 1, column 2"},
        {tool("patches") + "start=reference end=reference output=o.csv", "No new development"},
        {tool("pressure") + "developed=twos n_dev_neighbourhood=2 gamma=1 scaling_factor=1 output=o",
         "Option <developed>: raster map <twos>"},
        {tool("potential") + "start=start end=reference subregions=one development_pressure=press "
                             "predictors=flat random_seed=1 min_events=1 output=o.csv",
         "predictor <flat> is constant"},
        {tool("potential") + "start=start end=reference subregions=one development_pressure=press "
                             "predictors=line,line21 random_seed=1 min_events=1 output=o.csv",
         "The fit for subregion 1 is singular: <line> and <line21> are linear combinations"},
        {tool("potential") + "start=start end=start subregions=one development_pressure=press "
                             "predictors=flat random_seed=1 output=o.csv",
         "No events"},
        {tool("demand") +
             "observed=start,reference years=2000 subregions=one projection_years=2010 output=o.csv",
         "Option <years>"},
        {tool("demand") +
             "observed=start,reference years=2000,2010 subregions=one projection_years=2005 output=o.csv",
         "Option <projection_years>: years must follow 2010, the observed year the steps count from (got "
         "2005)"},
        {tool("demand") +
             "observed=start,reference years=2010,2000 subregions=one projection_years=2020 output=o.csv",
         "Option <years>: years must increase (got 2000 after 2010)"},
        // From 1 developed cell to 4 in ten years: 4^17 cells in 2170.
        {tool("demand") + "observed=start,reference years=2000,2010 subregions=one method=exponential "
                          "projection_years=2020,2170 output=o.csv",
         "Subregion 1, 2170 (step 2): a demand of 17179869"},
    };
    for (const auto& c : cases) {
        std::string log;
        EXPECT_EQ(run_command(c.command, &log), 1) << c.command << "\n" << log;
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.command << "\n" << log;
        EXPECT_FALSE(file_exists("o.csv") || file_exists("o.tif") || file_exists("t.csv") ||
                     file_exists("t.png"))
            << c.command;
    }
    EXPECT_EQ(read_text("exists.csv"), "old\n");
}

TEST(CalibrationTools, PatchesPressureAndDemandFiles) {
    TempMapset mapset;
    Grid g;
    g.rows = 3;
    g.cols = 5;
    write_int_tif("a.tif", g, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, N});
    write_int_tif("b.tif", g, {1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, N});
    write_int_tif("sub.tif", g, {1, 1, 1, 2, 2, 1, 1, 1, 2, 2, 1, 1, 1, 2, 2});
    std::string log;
    ASSERT_EQ(run_command(tool("patches") + "start=a end=b subregions=sub num_neighbors=4 output=p.csv "
                                            "metrics=m.csv",
                          &log),
              0)
        << log;
    EXPECT_EQ(read_text("p.csv"), "1,2\n2,2\n,1\n");
    EXPECT_EQ(read_csv("m.csv")[1], (std::vector<std::string>{"1", "1", "2", "6", "1", "1", "1"}));
    // By default patches connect as orvane grows them, across edges only:
    // the cells touching at a corner, (1,4) and (2,3), stay two patches.
    ASSERT_EQ(run_command(tool("patches") + "start=a end=b subregions=sub output=p4.csv", &log), 0) << log;
    EXPECT_EQ(read_text("p4.csv"), read_text("p.csv"));
    EXPECT_NE(log.find("3 new patches (4-connected)"), std::string::npos) << log;
    ASSERT_EQ(
        run_command(tool("patches") + "start=a end=b subregions=sub num_neighbors=8 output=p8.csv", &log), 0)
        << log;
    EXPECT_EQ(read_text("p8.csv"), "1,2\n2,3\n");

    ASSERT_EQ(run_command(tool("pressure") + "developed=a development_pressure_approach=occurrence "
                                             "n_dev_neighbourhood=1 gamma=1 scaling_factor=1 output=press",
                          &log),
              0)
        << log;
    const std::vector<float> press = read_float_tif("press.tif");
    const std::vector<float> expected = {0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, NAN};
    expect_same_floats(press, expected);
    EXPECT_TRUE(file_exists("press.clr"));

    // Developed cells of subregion 1 (1 in 2000, 3 in 2010), of 2 (0, 3):
    // linear trend to 3.8 and 5, and to 4.2 and 6.
    ASSERT_EQ(run_command(tool("demand") + "observed=a,b years=2000,2010 subregions=sub "
                                           "projection_years=2014,2020 output=d.csv plot=d.png",
                          &log),
              0)
        << log;
    EXPECT_EQ(read_text("d.csv"), "year,1,2\n2014,1,1\n2020,1,2\n");
    // Subregion 2 has 5 cells with data, 3 developed in 2010: 3 more need
    // more than it holds.
    EXPECT_NE(
        log.find("Subregion 2, 2020 (step 2): the demand adds up to 3 cells, more than the 2 undeveloped"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Subregion 1,"), std::string::npos) << log;
    EXPECT_EQ(read_text("d.png").substr(1, 3), "PNG");
    // The observed period replayed, as a calibration run needs: from 1 and 0
    // cells in 2000 to 2 and 1.5 in 2005, 3 and 3 in 2010.
    ASSERT_EQ(run_command(tool("demand") + "observed=a,b years=2000,2010 subregions=sub start_year=2000 "
                                           "projection_years=2005,2010 output=dr.csv",
                          &log),
              0)
        << log;
    EXPECT_EQ(read_text("dr.csv"), "year,1,2\n2005,1,2\n2010,1,1\n");
    for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
             {"start_year=2003 projection_years=2005",
              "Option <start_year>: 2003 is not one of the observed"},
             {"start_year=2000 projection_years=2000",
              "Option <projection_years>: years must follow 2000, the observed year the steps count from"},
             {"start_year=2000 method=population population=pop.csv population_projection=proj.csv",
              "Option <start_year>: only with a trend"}}) {
        EXPECT_EQ(
            run_command(tool("demand") + "observed=a,b years=2000,2010 subregions=sub output=bad.csv " + args,
                        &log),
            1)
            << args;
        EXPECT_NE(log.find(message), std::string::npos) << args << "\n" << log;
    }
    EXPECT_FALSE(file_exists("bad.csv"));

    // Population: subregion 1 took 2 cells for 300 new inhabitants (4.33
    // cells in 2020, 5 in 2030), 2 took 3 for 100 (6, then 4.5: a loss).
    write_text("pop.csv", "year,1,2\n2000,1000,500\n2010,1300,600\n");
    write_text("proj.csv", "year,1,2\n2020,1500,700\n2030,1600,650\n");
    ASSERT_EQ(run_command(tool("demand") + "observed=a,b years=2000,2010 subregions=sub method=population "
                                           "population=pop.csv population_projection=proj.csv output=dp.csv",
                          &log),
              0)
        << log;
    EXPECT_EQ(read_text("dp.csv"), "year,1,2\n2020,1,3\n2030,1,0\n");
    EXPECT_NE(log.find("Subregion 2, 2030: negative demand"), std::string::npos) << log;
}

// A CRS defined by its parameters alone, as the Plum Island maps carry it,
// is named "unknown" by GDAL: the region tells its projection instead.
TEST(CalibrationTools, RegionTellsACrsWithoutAName) {
    TempMapset mapset;
    Grid lcc;
    lcc.srs =
        "+proj=lcc +lat_0=41 +lon_0=-71.5 +lat_1=42.6833333333333 +lat_2=41.7166666666667 +x_0=200000 "
        "+y_0=750000 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs";
    write_int_tif("lcc.tif", lcc, std::vector<int32_t>(16, 0));
    Grid utm;
    write_int_tif("utm.tif", utm, std::vector<int32_t>(16, 0));
    std::string out;
    ASSERT_EQ(run_command(tool("region") + "raster=lcc -p", &out), 0) << out;
    EXPECT_NE(out.find("crs:   unnamed Lambert Conformal Conic 2SP, ellipsoid GRS 1980: +proj=lcc +lat_0=41 "
                       "+lon_0=-71.5 +lat_1=42.6833333333333 +lat_2=41.7166666666667 +x_0=200000 +y_0=750000 "
                       "+ellps=GRS80"),
              std::string::npos)
        << out;
    // A named CRS keeps its name.
    ASSERT_EQ(run_command(tool("region") + "raster=utm -p", &out), 0) << out;
    EXPECT_NE(out.find("crs:   WGS 84 / UTM zone 25S\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Plum Island Ecosystems, 1985 / 1991 / 1999.

const std::string kPie = std::string(ORVANE_SOURCE_DIR) + "/../shared/data/pie";

struct LandUse {
    int rows = 0, cols = 0;
    double geo[6] = {};
    std::string wkt;
    std::vector<int32_t> cells;  // -9999 no data
};

LandUse read_land_use(const std::string& path) {
    GDALAllRegister();
    LandUse lu;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return lu;
    lu.rows = GDALGetRasterYSize(ds);
    lu.cols = GDALGetRasterXSize(ds);
    GDALGetGeoTransform(ds, lu.geo);
    lu.wkt = GDALGetProjectionRef(ds);
    lu.cells.resize(size_t(lu.rows) * lu.cols);
    if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, lu.cols, lu.rows, lu.cells.data(), lu.cols,
                     lu.rows, GDT_Int32, 0, 0) != CE_None)
        lu.cells.clear();
    GDALClose(ds);
    return lu;
}

// Writes an Int32 map on the land-use grid (INT32_MIN no data).
void write_on_grid(const std::string& path, const LandUse& grid, const std::vector<int32_t>& cells) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), grid.cols, grid.rows, 1, GDT_Int32, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(grid.geo));
    GDALSetProjection(ds, grid.wkt.c_str());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, double(N));
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, grid.cols, grid.rows, const_cast<int32_t*>(cells.data()),
                           grid.cols, grid.rows, GDT_Int32, 0, 0),
              CE_None);
    GDALClose(ds);
}

// The same for a Float32 map (NaN no data).
void write_float_on_grid(const std::string& path, const LandUse& grid, const std::vector<float>& cells) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), grid.cols, grid.rows, 1, GDT_Float32, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(grid.geo));
    GDALSetProjection(ds, grid.wkt.c_str());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, NAN);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, grid.cols, grid.rows, const_cast<float*>(cells.data()),
                           grid.cols, grid.rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
}

std::vector<int32_t> built(const LandUse& lu) {
    std::vector<int32_t> out(lu.cells.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = lu.cells[i] == -9999 ? N : lu.cells[i] == 2 ? 1 : 0;
    return out;
}

struct PatchSummary {
    size_t count = 0;
    long median = 0, largest = 0;
};

PatchSummary summarize_metrics(const std::string& path) {
    const auto csv = read_csv(path);
    const size_t column = size_t(std::find(csv[0].begin(), csv[0].end(), "cells") - csv[0].begin());
    std::vector<long> sizes;
    for (size_t i = 1; i < csv.size(); ++i) sizes.push_back(std::atol(csv[i].at(column).c_str()));
    std::sort(sizes.begin(), sizes.end());
    PatchSummary s;
    s.count = sizes.size();
    if (!sizes.empty()) {
        s.median = sizes[sizes.size() / 2];
        s.largest = sizes.back();
    }
    return s;
}

class PlumIsland : public ::testing::Test {
protected:
    void SetUp() override {
        if (!file_exists(kPie + "/lu_pie_1985.tif"))
            GTEST_SKIP() << "Plum Island data absent: " << kPie << " (see the data README)";
    }

    // dev1985, dev1991, dev1999 (built land) and halves (two subregions, the
    // west and east halves) in the current directory.
    bool write_maps() {
        lu85 = read_land_use(kPie + "/lu_pie_1985.tif");
        lu91 = read_land_use(kPie + "/lu_pie_1991.tif");
        lu99 = read_land_use(kPie + "/lu_pie_1999.tif");
        if (lu85.cells.empty() || lu91.cells.empty() || lu99.cells.empty()) return false;
        write_on_grid("dev1985.tif", lu85, built(lu85));
        write_on_grid("dev1991.tif", lu85, built(lu91));
        write_on_grid("dev1999.tif", lu85, built(lu99));
        halves.resize(lu85.cells.size());
        for (size_t i = 0; i < halves.size(); ++i)
            halves[i] = lu85.cells[i] == -9999 ? N : int(i % size_t(lu85.cols)) < lu85.cols / 2 ? 1 : 2;
        write_on_grid("halves.tif", lu85, halves);
        return true;
    }

    // New built land per half between two dates, counted here.
    std::vector<long> new_built(const LandUse& from, const LandUse& to) const {
        std::vector<long> count(2, 0);
        for (size_t i = 0; i < halves.size(); ++i)
            if (halves[i] != N && to.cells[i] != -9999 && from.cells[i] != 2 && to.cells[i] == 2)
                ++count[size_t(halves[i] - 1)];
        return count;
    }

    // Built cells per half built at one date and not at a later one.
    std::vector<long> reverted_built(const LandUse& from, const LandUse& to) const {
        std::vector<long> count(2, 0);
        for (size_t i = 0; i < halves.size(); ++i)
            if (halves[i] != N && to.cells[i] != -9999 && from.cells[i] == 2 && to.cells[i] != 2)
                ++count[size_t(halves[i] - 1)];
        return count;
    }

    LandUse lu85, lu91, lu99;
    std::vector<int32_t> halves;
};

// The value of an option in an options file (lines key=value, # comments).
std::string option_in(const std::string& path, const std::string& key) {
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

TEST_F(PlumIsland, MakesTheInputsRunsAndValidates) {
    TempMapset mapset;
    ASSERT_TRUE(write_maps());
    const std::string predictors =
        "predictors=" + kPie + "/ef_001.tif," + kPie + "/ef_002.tif," + kPie + "/ef_003.tif";
    const std::string kernel = "n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 ";
    std::string log;

    // Patches of new built land: the figures of the data README, counted
    // 8-connected.
    ASSERT_EQ(run_command(tool("patches") +
                              "start=dev1985 end=dev1991 subregions=halves num_neighbors=8 output=p1.csv "
                              "metrics=m1.csv",
                          &log),
              0)
        << log;
    const PatchSummary first = summarize_metrics("m1.csv");
    EXPECT_EQ(first.count, 956u);
    EXPECT_EQ(first.median, 2);
    EXPECT_EQ(first.largest, 48);
    ASSERT_EQ(
        run_command(
            tool("patches") + "start=dev1991 end=dev1999 num_neighbors=8 output=p2.csv metrics=m2.csv", &log),
        0)
        << log;
    const PatchSummary second = summarize_metrics("m2.csv");
    EXPECT_EQ(second.count, 1033u);
    EXPECT_EQ(second.median, 2);
    EXPECT_EQ(second.largest, 76);

    // Calibration on 1985 -> 1991 only.
    ASSERT_EQ(run_command(tool("pressure") + "developed=dev1985 output=press1985 " + kernel, &log), 0) << log;
    ASSERT_EQ(run_command(tool("pressure") + "developed=dev1991 output=press1991 " + kernel, &log), 0) << log;
    ASSERT_EQ(run_command(tool("potential") +
                              "start=dev1985 end=dev1991 subregions=halves "
                              "development_pressure=press1985 random_seed=3 selection=bic "
                              "output=potential.csv report=report.csv " +
                              predictors,
                          &log),
              0)
        << log;
    const auto potential = read_csv("potential.csv");
    ASSERT_EQ(potential.size(), 3u);
    EXPECT_EQ(potential[1][0], "1");
    EXPECT_EQ(potential[2][0], "2");
    // Development pressure draws development in both halves.
    EXPECT_GT(std::atof(potential[1][2].c_str()), 0);
    EXPECT_GT(std::atof(potential[2][2].c_str()), 0);

    // Built cells per half, counted here: the 1999 quantity by the linear
    // trend of 1985 and 1991.
    double count[2][2] = {};
    for (size_t i = 0; i < halves.size(); ++i) {
        if (halves[i] == N) continue;
        count[halves[i] - 1][0] += lu85.cells[i] == 2;
        count[halves[i] - 1][1] += lu91.cells[i] == 2;
    }
    ASSERT_EQ(run_command(tool("demand") + "observed=dev1985,dev1991 years=1985,1991 subregions=halves "
                                           "projection_years=1999 output=demand.csv",
                          &log),
              0)
        << log;
    const auto demand = read_csv("demand.csv");
    ASSERT_EQ(demand.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const double total = count[k][1] + (count[k][1] - count[k][0]) * 8 / 6;
        EXPECT_EQ(std::atof(demand[1][size_t(k) + 1].c_str()), std::round(total) - count[k][1])
            << "half " << k + 1;
    }

    // The simulation of 1991 -> 1999 with these inputs, judged against 1999.
    ASSERT_EQ(run_command(std::string(ORVANE_BINARY) + " developed=dev1991 subregions=halves " + predictors +
                              " devpot_params=potential.csv development_pressure=press1991 " + kernel +
                              "demand=demand.csv patch_sizes=p1.csv num_neighbors=8 discount_factor=1 "
                              "compactness_mean=0.4 compactness_range=0.1 random_seed=1 output=sim",
                          &log),
              0)
        << log;
    ASSERT_EQ(run_command(tool("validate") + "start=dev1991 reference=dev1999 simulated=sim output=fom.csv "
                                             "plot=fom.png",
                          &log),
              0)
        << log;
    const auto fom = read_csv("fom.csv");
    ASSERT_EQ(fom.size(), 10u);
    // Observed change counted here, independently of the program.
    const std::vector<long> observed = new_built(lu91, lu99);
    EXPECT_EQ(std::atof(fom[1][2].c_str()), double(observed[0] + observed[1]));
    for (size_t i = 1; i < fom.size(); ++i)
        std::printf("factor %s: figure of merit %s, random allocation %s\n", fom[i][0].c_str(),
                    fom[i][7].c_str(), fom[i][12].c_str());

    // The uniform-share map of the observed quantity: every cell built on
    // neither date holds observed / candidates, counted here. Judged as a
    // probability map it scores its own reference at every factor, and
    // above random allocation once blocks pool cells (0.0462, 0.1088 and
    // 0.2410 at 2, 4 and 8, as measured outside this program).
    double candidates = 0;
    for (size_t i = 0; i < halves.size(); ++i)
        candidates += lu91.cells[i] != -9999 && lu99.cells[i] != -9999 && lu91.cells[i] != 2;
    const float share = float(double(observed[0] + observed[1]) / candidates);
    std::vector<float> uniform(halves.size(), NAN);
    for (size_t i = 0; i < halves.size(); ++i)
        if (lu91.cells[i] != -9999 && lu91.cells[i] != 2) uniform[i] = share;
    write_float_on_grid("uniform.tif", lu85, uniform);
    ASSERT_EQ(
        run_command(tool("validate") + "start=dev1991 reference=dev1999 simulated=uniform "
                                       "simulated_format=probability factors=1,2,4,8 output=uniform.csv",
                    &log),
        0)
        << log;
    const auto even = read_csv("uniform.csv");
    ASSERT_EQ(even.size(), 5u);
    ASSERT_EQ(even[0][14], "reference_figure_of_merit");
    const double measured[] = {NAN, 0.0462, 0.1088, 0.2410};
    for (size_t i = 1; i < even.size(); ++i) {
        const double fom_even = std::atof(even[i][7].c_str());
        EXPECT_EQ(even[i][13], "uniform_share");
        EXPECT_NEAR(fom_even, std::atof(even[i][14].c_str()), 1e-6) << "factor " << even[i][0];
        if (i > 1) {
            EXPECT_NEAR(fom_even, measured[i - 1], 5e-5) << "factor " << even[i][0];
            EXPECT_GT(fom_even, std::atof(even[i][12].c_str())) << "factor " << even[i][0];
        }
    }
}

// Sum of each column after the year of a demand file.
std::vector<long> demand_sums(const std::string& path) {
    const auto lines = read_csv(path);
    std::vector<long> sums(lines.at(0).size() - 1, 0);
    for (size_t i = 1; i < lines.size(); ++i)
        for (size_t k = 1; k < lines[i].size(); ++k) sums[k - 1] += std::atol(lines[i][k].c_str());
    return sums;
}

// The whole chain on real data: the demand of each period replayed from
// the maps, the settings calibrated on 1985 -> 1991 only, then in the same
// command the run from 1991 with the observed 1999 quantity, judged against
// 1999, and the scenario of a projection from 1999. The ensemble's
// probability of development must beat the uniform-share map and random
// allocation of the same quantity at every resolution from 1 to 64 cells.
TEST_F(PlumIsland, CalibratedOn1985And1991BeatsRandomAllocationIn1999) {
    TempMapset mapset;
    ASSERT_TRUE(write_maps());
    const std::string predictors = kPie + "/ef_002.tif," + kPie + "/ef_003.tif";
    std::string log;

    // Demand replaying each period: the cells built since its first date, not
    // the net change (3265 against 3228 cells, 3247 against 3105).
    const struct {
        std::string from, to, years, steps;
        const LandUse *first, *second;
        long new_cells, reverted;
    } periods[] = {
        {"dev1985", "dev1991", "1985,1991", "1986,1987,1988,1989,1990,1991", &lu85, &lu91, 3265, 37},
        {"dev1991", "dev1999", "1991,1999", "1992,1993,1994,1995,1996,1997,1998,1999", &lu91, &lu99, 3247,
         142}};
    for (const auto& period : periods) {
        const std::string output = "demand_" + period.from.substr(3) + ".csv";
        ASSERT_EQ(run_command(tool("demand") + "observed=" + period.from + "," + period.to +
                                  " years=" + period.years +
                                  " subregions=halves start_year=" + period.years.substr(0, 4) +
                                  " projection_years=" + period.steps + " output=" + output,
                              &log),
                  0)
            << log;
        const std::vector<long> expected = new_built(*period.first, *period.second);
        const std::vector<long> reverted = reverted_built(*period.first, *period.second);
        EXPECT_EQ(demand_sums(output), expected) << output;
        EXPECT_EQ(expected[0] + expected[1], period.new_cells);
        EXPECT_EQ(reverted[0] + reverted[1], period.reverted);
        EXPECT_NE(log.find(std::to_string(period.new_cells) + " cells of new development; " +
                           std::to_string(period.reverted) + " cells developed in "),
                  std::string::npos)
            << log;
    }

    // The calibration period's inputs: patch sizes and first coefficients.
    ASSERT_EQ(
        run_command(tool("patches") + "start=dev1985 end=dev1991 subregions=halves output=patches.csv", &log),
        0)
        << log;
    const std::string kernel = "n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1";
    ASSERT_EQ(run_command(tool("pressure") + "developed=dev1985 output=press1985 " + kernel, &log), 0) << log;
    ASSERT_EQ(run_command(tool("potential") +
                              "start=dev1985 end=dev1991 subregions=halves "
                              "development_pressure=press1985 random_seed=3 output=potential.csv "
                              "predictors=" +
                              predictors,
                          &log),
              0)
        << log;
    write_text("calibration.scenario",
               "developed=dev1985\nsubregions=halves\npredictors=" + predictors +
                   "\ndevpot_params=potential.csv\ndevelopment_pressure=press1985\n"
                   "development_pressure_approach=gravity\nn_dev_neighbourhood=10\n"
                   "gamma=1.5\nscaling_factor=1\ndemand=demand_1985.csv\n"
                   "patch_sizes=patches.csv\ndiscount_factor=1\n"
                   "compactness_mean=0.4\ncompactness_range=0.1\nseed_search=random\n");
    // The projection's demand: the linear trend of the three dates.
    ASSERT_EQ(run_command(tool("demand") + "observed=dev1985,dev1991,dev1999 years=1985,1991,1999 "
                                           "subregions=halves projection_years=2000,2001,2002,2003 "
                                           "output=demand_2000.csv",
                          &log),
              0)
        << log;

    // Calibration: the kernel refitted with the coefficients, and the patch
    // discount, scored on 1991 at factors 1 to 64; then the hold-out 1991 ->
    // 1999 and the projection from 1999 in the same command.
    ASSERT_EQ(run_command(tool("calibrate") +
                              "scenario=calibration.scenario start=dev1985 reference=dev1991 runs=10 seed=1 "
                              "search=adaptive budget=12 gamma=1,1.5,2,3 n_dev_neighbourhood=10,20 "
                              "discount_factor=0.05:1 potential_fit=refit factors=1,2,4,8,16,32,64 "
                              "output=best.scenario report=calibration.csv holdout_start=dev1991 "
                              "holdout_reference=dev1999 holdout_years=1991,1999 holdout=holdout.csv "
                              "holdout_plot=holdout.png projection=projection.scenario "
                              "projection_demand=demand_2000.csv",
                          &log),
              0)
        << log;
    const auto report = read_csv("calibration.csv");
    ASSERT_GE(report.size(), 2u);
    std::printf("calibration: %zu candidates; best:%s\n", report.size() - 1,
                read_text("best.scenario").substr(0, read_text("best.scenario").find("\n# Maps")).c_str());
    EXPECT_TRUE(log.find("the search converged") != std::string::npos ||
                log.find("the search stopped at its budget") != std::string::npos)
        << log;

    // The hold-out table: the probability map, the most-likely map and the
    // replicates, each judging the 1999 change counted here; the in-sample
    // lines judge the 1991 change.
    const auto table = read_csv("holdout.csv");
    ASSERT_GE(table.size(), 2u);
    const auto& head = table[0];
    const auto column = [&](const std::string& name) {
        const size_t k = size_t(std::find(head.begin(), head.end(), name) - head.begin());
        EXPECT_LT(k, head.size()) << name;
        return k;
    };
    const size_t factor = column("factor"), observed_change = column("observed_change"),
                 fom = column("figure_of_merit"), random = column("random_figure_of_merit"),
                 reference = column("reference_figure_of_merit");
    const auto observed = new_built(lu91, lu99), calibration_change = new_built(lu85, lu91);
    std::map<std::string, std::map<int, std::vector<std::string>>> rows;  // map, factor
    for (size_t i = 1; i < table.size(); ++i) {
        rows[table[i][0]][std::atoi(table[i][factor].c_str())] = table[i];
        const bool in_sample = table[i][0].rfind("in_sample_", 0) == 0;
        const auto& change = in_sample ? calibration_change : observed;
        if (table[i][0].find("replicates_sd") == std::string::npos) {
            EXPECT_EQ(std::atof(table[i][observed_change].c_str()), double(change[0] + change[1]))
                << table[i][0];
        }
    }
    for (const char* map : {"probability", "most_likely", "replicate_0", "replicate_9", "replicates_mean"})
        EXPECT_EQ(rows[map].size(), 7u) << map;
    for (const auto& [f, line] : rows["probability"]) {
        const double model = std::atof(line[fom].c_str());
        const double hard = std::atof(line[random].c_str()), uniform = std::atof(line[reference].c_str());
        std::printf(
            "factor %3d: probability map %.4f (random allocation %.4f, uniform share %.4f); most likely "
            "%s; replicates' mean %s\n",
            f, model, hard, uniform, rows["most_likely"][f][fom].c_str(),
            rows["replicates_mean"][f][fom].c_str());
        // Against the honest reference of a soft map too.
        EXPECT_GT(model, uniform) << "factor " << f;
        EXPECT_GT(model, hard) << "factor " << f;
    }
    EXPECT_EQ(read_text("holdout.png").substr(1, 3), "PNG");

    // The projection from 1999 runs as written.
    EXPECT_EQ(option_in("projection.scenario", "developed"), "dev1999");
    std::string projection;
    {
        std::istringstream in(read_text("projection.scenario"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#') projection += " " + line;
    }
    ASSERT_EQ(run_command(std::string(ORVANE_BINARY) + projection + " random_seed=1 output=projected", &log),
              0)
        << log;
}

}  // namespace
