// The computations behind the companion programs that prepare and judge
// runs: map comparison, new patches, development pressure, logistic fits
// and demand trends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "host/raster.h"
#include "tests/fixtures.h"
#include "tools/demand.h"
#include "tools/logistic.h"
#include "tools/maps.h"
#include "tools/patches.h"
#include "tools/potential.h"
#include "tools/pressure.h"
#include "tools/validation.h"

namespace {

constexpr int8_t X = CELL_EXCLUDED;

// 4 x 4: one cell developed at the start (0,0); observed new development at
// (0,1), (1,1), (3,3); simulated at (0,1), (1,0), (2,2).
ComparisonMaps small_comparison() {
    ComparisonMaps m;
    m.rows = 4;
    m.cols = 4;
    m.start.assign(16, 0);
    m.start[0] = 1;
    m.reference = m.start;
    for (int i : {1, 5, 15}) m.reference[size_t(i)] = 1;
    m.simulated.assign(16, 0.0f);
    for (int i : {1, 4, 10}) m.simulated[size_t(i)] = 1.0f;
    return m;
}

TEST(CompareMaps, CountsAtTheCellGridAndInBlocks) {
    const std::vector<ComparisonLine> lines = compare_maps(small_comparison(), {1, 2});
    ASSERT_EQ(lines.size(), 2u);
    const ComparisonLine& one = lines[0];
    EXPECT_EQ(one.cells, 16);
    EXPECT_EQ(one.hits, 1);
    EXPECT_EQ(one.misses, 2);
    EXPECT_EQ(one.false_alarms, 2);
    EXPECT_DOUBLE_EQ(one.figure_of_merit, 0.2);
    EXPECT_DOUBLE_EQ(one.producers_accuracy, 1.0 / 3);
    EXPECT_DOUBLE_EQ(one.users_accuracy, 1.0 / 3);
    EXPECT_DOUBLE_EQ(one.quantity_disagreement, 0);
    EXPECT_DOUBLE_EQ(one.allocation_disagreement, 0.25);
    // Random allocation of 3 cells among the 15 undeveloped: 3 * 3 / 15 hits expected.
    EXPECT_NEAR(one.random_figure_of_merit, 0.6 / 5.4, 1e-12);
    // The uniform-share map: 3 / 15 on every undeveloped cell, 3 * 0.2 hits.
    EXPECT_NEAR(one.uniform_figure_of_merit, 0.6 / 5.4, 1e-12);

    // Blocks of 2 x 2: both blocks with change hold as much observed as simulated.
    const ComparisonLine& two = lines[1];
    EXPECT_EQ(two.hits, 3);
    EXPECT_EQ(two.misses, 0);
    EXPECT_EQ(two.false_alarms, 0);
    EXPECT_DOUBLE_EQ(two.figure_of_merit, 1);
    EXPECT_DOUBLE_EQ(two.allocation_disagreement, 0);
    // Hypergeometric by hand: upper-left block (3 undeveloped, 2 observed)
    // 272/455, lower-right block (4 undeveloped, 1 observed) 290/455.
    const double hits = 562.0 / 455;
    EXPECT_NEAR(two.random_figure_of_merit, hits / (6 - hits), 1e-12);
    // Uniform shares per block: upper left min(2, 3 * 0.2), lower right
    // min(1, 4 * 0.2): 1.4 hits, more than random allocation expects.
    EXPECT_NEAR(two.uniform_figure_of_merit, 1.4 / 4.6, 1e-12);
}

TEST(CompareMaps, PerSubregionAndExcludedCells) {
    ComparisonMaps m = small_comparison();
    m.subregions.assign(16, 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.subregions[size_t(r * 4 + c)] = c < 2 ? 7 : 3;
    m.subregions[12] = RASTER_INT_NULL;  // (3,0) leaves the comparison
    m.reference[8] = X;                  // (2,0) too
    const std::vector<ComparisonLine> lines = compare_maps(m, {1, 2});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].subregion, WHOLE_AREA);
    EXPECT_EQ(lines[0].cells, 14);
    // Subregion 3 (right half) first: ids ascend.
    EXPECT_EQ(lines[2].subregion, 3);
    EXPECT_EQ(lines[2].factor, 1);
    EXPECT_EQ(lines[2].cells, 8);
    EXPECT_EQ(lines[2].hits, 0);
    EXPECT_EQ(lines[2].misses, 1);
    EXPECT_EQ(lines[2].false_alarms, 1);
    EXPECT_EQ(lines[3].factor, 2);
    EXPECT_EQ(lines[3].hits, 1);
    EXPECT_EQ(lines[4].subregion, 7);
    EXPECT_EQ(lines[4].cells, 6);
    EXPECT_EQ(lines[4].hits, 1);
    EXPECT_EQ(lines[5].hits, 2);
    // Subregion 7 draws among its own 5 undeveloped cells: 2 * 2 / 5 hits.
    EXPECT_NEAR(lines[4].random_figure_of_merit, 0.8 / 3.2, 1e-12);
    // Its uniform share is 2 / 5 on its own cells; at factor 2 its upper
    // block holds 3 of them and both observed cells: min(2, 1.2) hits.
    EXPECT_NEAR(lines[4].uniform_figure_of_merit, 0.8 / 3.2, 1e-12);
    EXPECT_NEAR(lines[5].uniform_figure_of_merit, 1.2 / 2.8, 1e-12);
}

TEST(CompareMaps, ProbabilityMapsCountSharesAndGiveTheOperatingCharacteristic) {
    ComparisonMaps m = small_comparison();
    m.simulated.assign(16, 0.0f);
    m.simulated[1] = 0.5f;
    m.simulated[15] = 1.0f;
    m.simulated[4] = 0.25f;
    const ComparisonLine one = compare_maps(m, {1})[0];
    EXPECT_DOUBLE_EQ(one.hits, 1.5);
    EXPECT_DOUBLE_EQ(one.misses, 1.5);
    EXPECT_DOUBLE_EQ(one.false_alarms, 0.25);
    // A quantity of 1.75 shares over 15 cells, of which 3 observed.
    EXPECT_NEAR(one.uniform_figure_of_merit, (3 * 1.75 / 15) / (3 + 1.75 - 3 * 1.75 / 15), 1e-12);

    ComparisonMaps t;
    t.rows = 2;
    t.cols = 2;
    t.start.assign(4, 0);
    t.reference = {1, 0, 1, 0};
    t.simulated = {0.9f, 0.5f, 0.5f, 0.1f};
    const Toc toc = total_operating_characteristic(t)[0];
    ASSERT_EQ(toc.points.size(), 4u);
    const double expected[4][2] = {{0, 0}, {1, 1}, {3, 2}, {4, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(toc.points[size_t(i)].hits_plus_false_alarms, expected[i][0]);
        EXPECT_EQ(toc.points[size_t(i)].hits, expected[i][1]);
    }
    // Pairs of a developed and an undeveloped cell ranked right: 3.5 of 4.
    EXPECT_DOUBLE_EQ(toc.auc, 0.875);
}

TEST(CompareMaps, ExpectedMinimumOfHypergeometricDraws) {
    EXPECT_NEAR(expected_min_hypergeometric(2, 15, 3, 3), 272.0 / 455, 1e-12);
    EXPECT_NEAR(expected_min_hypergeometric(1, 15, 4, 3), 290.0 / 455, 1e-12);
    EXPECT_EQ(expected_min_hypergeometric(0, 15, 4, 3), 0);
    // Every cell drawn: X is the marked count.
    EXPECT_NEAR(expected_min_hypergeometric(5, 10, 3, 10), 3, 1e-12);
}

// New development (start 0, end 1) on 5 x 5:
//   1 1 . . .
//   . 1 . . 1
//   . . 1 . 1
//   . . . . .
//   1 . . . .
struct PatchFixture {
    std::vector<int8_t> start = std::vector<int8_t>(25, 0);
    std::vector<int8_t> end = std::vector<int8_t>(25, 0);
    PatchFixture() {
        for (int i : {0, 1, 6, 12, 9, 14, 20}) end[size_t(i)] = 1;
        start[24] = X;
        end[3] = 1;
        start[3] = 1;  // developed already: not new
    }
};

TEST(NewPatches, ConnectivityPerimeterShapeAndSubregion) {
    PatchFixture f;
    std::vector<int32_t> subregions(25);
    for (int i = 0; i < 25; ++i) subregions[size_t(i)] = i % 5 < 2 ? 10 : 20;

    const std::vector<NewPatch> eight = find_new_patches(5, 5, f.start, f.end, subregions, 8);
    ASSERT_EQ(eight.size(), 3u);
    EXPECT_EQ(eight[0].cells, 4);
    EXPECT_EQ(eight[0].perimeter, 12);
    EXPECT_DOUBLE_EQ(eight[0].shape_index, 1.5);
    EXPECT_EQ(eight[0].subregion, 10);  // three of its four cells
    EXPECT_EQ(eight[1].cells, 2);
    EXPECT_EQ(eight[1].subregion, 20);
    EXPECT_DOUBLE_EQ(eight[1].shape_index, 1);
    EXPECT_EQ(eight[2].cells, 1);
    EXPECT_EQ(eight[2].first_row, 4);

    const std::vector<NewPatch> four = find_new_patches(5, 5, f.start, f.end, {}, 4);
    std::vector<long> sizes;
    for (const NewPatch& p : four) sizes.push_back(p.cells);
    EXPECT_EQ(sizes, (std::vector<long>{3, 2, 1, 1}));
    EXPECT_EQ(four[0].perimeter, 8);
    EXPECT_EQ(four[0].subregion, 0);

    EXPECT_EQ(patch_size_file(eight, {10, 20}, true), "10,20\n4,2\n1,\n");
    EXPECT_EQ(patch_size_file(eight, {}, false), "4\n2\n1\n");
    // A single subregion is one column that orvane reads without a header.
    EXPECT_EQ(patch_size_file(eight, {10}, true), "4\n1\n");
}

TEST(NewPatches, LeastPerimeter) {
    const long expected[][2] = {{1, 4}, {2, 6}, {3, 8}, {4, 8}, {5, 10}, {9, 12}, {10, 14}};
    for (const auto& e : expected) EXPECT_EQ(least_perimeter(e[0]), e[1]) << e[0] << " cells";
}

// The pressure of map A plus the run's update for each newly developed
// cell equals the pressure of A with those cells.
TEST(DevelopmentPressure, MatchesTheRunsUpdates) {
    TempMapset mapset;
    const int rows = 12, cols = 15;
    set_unit_region(rows, cols);
    std::vector<int8_t> a(size_t(rows * cols), 0);
    for (int i : {3, 17, 18, 40, 77, 100, 161}) a[size_t(i)] = 1;
    a[50] = X;
    a[120] = X;
    const std::vector<int> added = {19, 60, 61, 133, 179, 0};
    std::vector<int8_t> b = a;
    for (int i : added) b[size_t(i)] = 1;

    for (DevPressureApproach approach :
         {DevPressureApproach::occurrence, DevPressureApproach::gravity, DevPressureApproach::kernel}) {
        DevPressureSettings s;
        s.approach = approach;
        s.neighbourhood = 4;
        s.gamma = 1.5f;
        s.scaling_factor = 2;
        initialize_devpressure_matrix(s, rows, cols);
        const std::vector<float> pa = development_pressure(a, s);
        Segment pressure;
        open_pressure_layer(pressure, a);
        for (int r = 0; r < rows; ++r) segment_put_row(pressure, &pa[size_t(r * cols)], r);
        for (int i : added) update_development_pressure_precomputed(i / cols, i % cols, pressure, s);
        const std::vector<float> updated = pressure_cells(pressure);
        segment_close(pressure);
        const std::vector<float> pb = development_pressure(b, s);
        for (size_t i = 0; i < pb.size(); ++i) {
            if (std::isnan(pb[i])) {
                EXPECT_TRUE(std::isnan(updated[i])) << i;
                continue;
            }
            EXPECT_NEAR(updated[i], pb[i], 1e-5f * std::max(1.0f, pb[i])) << "cell " << i;
        }
        EXPECT_TRUE(std::isnan(pb[50]));
    }
}

TEST(DevelopmentPressure, OccurrenceCountsDevelopedCellsWithinTheDisc) {
    TempMapset mapset;
    set_unit_region(3, 3);
    DevPressureSettings s;
    s.approach = DevPressureApproach::occurrence;
    s.neighbourhood = 1;
    s.scaling_factor = 1;
    s.gamma = 1;
    initialize_devpressure_matrix(s, 3, 3);
    const std::vector<float> p = development_pressure({0, 0, 0, 0, 1, 1, 0, 0, 0}, s);
    // Diagonal neighbours lie at 1.41, outside a reach of 1.
    EXPECT_EQ(p, (std::vector<float>{0, 1, 1, 1, 2, 2, 0, 1, 1}));
}

// Two groups of a binary predictor: the fit reproduces each group's share,
// so the coefficients and their standard errors have closed forms.
TEST(Logistic, SaturatedBinaryPredictor) {
    Eigen::MatrixXd x(20, 2);
    Eigen::VectorXd y = Eigen::VectorXd::Zero(20);
    for (int i = 0; i < 20; ++i) {
        x(i, 0) = 1;
        x(i, 1) = i < 10 ? 0 : 1;
    }
    for (int i : {0, 1, 10, 11, 12, 13, 14, 15}) y(i) = 1;  // 2 of 10, 6 of 10
    const LogisticFit fit = fit_logistic(x, y, Eigen::VectorXd::Zero(20));
    ASSERT_TRUE(fit.converged);
    EXPECT_NEAR(fit.coefficients(0), std::log(2.0 / 8), 1e-8);
    EXPECT_NEAR(fit.coefficients(1), std::log(6.0), 1e-8);
    EXPECT_NEAR(fit.standard_errors(0), std::sqrt(1.0 / 2 + 1.0 / 8), 1e-6);
    EXPECT_NEAR(fit.standard_errors(1), std::sqrt(1.0 / 2 + 1.0 / 8 + 1.0 / 6 + 1.0 / 4), 1e-6);
    const double ll = 2 * std::log(0.2) + 8 * std::log(0.8) + 6 * std::log(0.6) + 4 * std::log(0.4);
    EXPECT_NEAR(fit.log_likelihood, ll, 1e-9);
    EXPECT_NEAR(fit.aic, 4 - 2 * ll, 1e-9);
    EXPECT_NEAR(fit.bic, 2 * std::log(20.0) - 2 * ll, 1e-9);

    // An offset moves the intercept only.
    const LogisticFit shifted = fit_logistic(x, y, Eigen::VectorXd::Constant(20, 0.7));
    EXPECT_NEAR(shifted.coefficients(0), std::log(2.0 / 8) - 0.7, 1e-8);
    EXPECT_NEAR(shifted.coefficients(1), std::log(6.0), 1e-8);
}

TEST(Logistic, DependentColumnsAndAuc) {
    Eigen::MatrixXd x(6, 4);
    for (int i = 0; i < 6; ++i) {
        x(i, 0) = 1;
        x(i, 1) = i;
        x(i, 2) = (i * 7) % 5;
        x(i, 3) = 2 * i - 3 * ((i * 7) % 5);  // a combination of columns 1 and 2
    }
    const DependentColumns combined = find_dependent_columns(x);
    EXPECT_TRUE(combined.constant.empty());
    EXPECT_EQ(combined.combinations, (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_FALSE(find_dependent_columns(x.leftCols(3)).any());
    x.col(2).setConstant(12);
    const DependentColumns constant = find_dependent_columns(x);
    EXPECT_EQ(constant.constant, std::vector<int>{2});
    EXPECT_TRUE(constant.combinations.empty());

    EXPECT_DOUBLE_EQ(roc_auc({0.9, 0.5, 0.5, 0.1}, {1, 0, 1, 0}), 0.875);
    EXPECT_TRUE(std::isnan(roc_auc({0.1, 0.2}, {1, 1})));
}

// Predictors stored in single precision: a combination of others computed
// and stored again is not exact, yet it is a combination all the same; a
// column that shares all but 1% of its spread with others is not.
TEST(Logistic, CombinationsOfSinglePrecisionColumnsAreFound) {
    SplitMix64 rng{7};
    auto uniform = [&](double low, double high) {
        return low + (high - low) * double(rng.next() >> 11) / 9007199254740992.0;
    };
    const int n = 400;
    // 0 intercept, 1 pressure, 2 slope, 3 elevation, 4 2 slope + 1,
    // 5 slope + elevation, 6 elevation far from 0, 7 7 of it - 3.
    Eigen::MatrixXd x(n, 8);
    for (int i = 0; i < n; ++i) {
        const float slope = float(uniform(0, 38)), elevation = float(uniform(0, 133));
        const float high = float(uniform(2990, 3010));
        x.row(i) << 1, float(uniform(0, 3)), slope, elevation, 2 * slope + 1.0f, slope + elevation, high,
            7 * high - 3.0f;
    }
    auto columns = [&](std::vector<int> kept) {
        Eigen::MatrixXd part(n, Eigen::Index(kept.size()));
        for (size_t k = 0; k < kept.size(); ++k) part.col(Eigen::Index(k)) = x.col(kept[k]);
        return part;
    };
    using Sets = std::vector<std::vector<int>>;
    EXPECT_FALSE(find_dependent_columns(columns({0, 1, 2, 3, 6})).any());
    EXPECT_EQ(find_dependent_columns(columns({0, 2, 1, 2})).combinations, (Sets{{1, 3}}));
    EXPECT_EQ(find_dependent_columns(columns({0, 1, 2, 4})).combinations, (Sets{{2, 3}}));
    EXPECT_EQ(find_dependent_columns(columns({0, 1, 2, 3, 5})).combinations, (Sets{{2, 3, 4}}));
    EXPECT_EQ(find_dependent_columns(columns({0, 6, 1, 7})).combinations, (Sets{{1, 3}}));
    // Two separate combinations, each named on its own.
    const Sets both = find_dependent_columns(columns({0, 1, 2, 4, 6, 7})).combinations;
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(std::find(both.begin(), both.end(), std::vector<int>{2, 3}), both.end());
    EXPECT_NE(std::find(both.begin(), both.end(), std::vector<int>{4, 5}), both.end());

    // Close but not a combination: 1% of the spread of its own.
    Eigen::MatrixXd near = columns({0, 1, 2, 4});
    for (int i = 0; i < n; ++i) near(i, 3) += float(uniform(-0.19, 0.19));
    EXPECT_FALSE(find_dependent_columns(near).any());
}

// Cells drawn from a known model; the sample takes far more of the rare
// events than of the others, which the intercept must not show.
PotentialCells known_model_cells(int per_region) {
    PotentialCells cells;
    cells.predictor_names = {"x", "noise"};
    cells.predictors.resize(2);
    SplitMix64 rng{99};
    for (int32_t region : {1, 2})
        for (int i = 0; i < per_region; ++i) {
            const double u = double(rng.next() >> 11) / 9007199254740992.0;
            const float x = float(double(rng.next() >> 11) / 9007199254740992.0 * 4 - 2);
            const float noise = float(double(rng.next() >> 11) / 9007199254740992.0);
            const float pressure = float(double(rng.next() >> 11) / 9007199254740992.0 * 3);
            const double z = -4 + 1.0 * x + 0.5 * pressure;
            cells.subregion.push_back(region);
            cells.outcome.push_back(u < 1 / (1 + std::exp(-z)) ? 1 : 0);
            cells.pressure.push_back(pressure);
            cells.predictors[0].push_back(x);
            cells.predictors[1].push_back(noise);
        }
    return cells;
}

TEST(Potential, StratifiedSampleRecoversThePopulationModel) {
    const PotentialCells cells = known_model_cells(60000);
    PotentialSettings settings;
    settings.sample_size = 3000;
    settings.seed = 5;
    const PotentialModelFit model = fit_potential(cells, settings);
    ASSERT_EQ(model.groups.size(), 2u);
    for (const GroupFit& g : model.groups) {
        EXPECT_NEAR(g.fit.coefficients(0), -4, 0.25);
        EXPECT_NEAR(g.fit.coefficients(1), 0.5, 0.12);
        EXPECT_NEAR(g.fit.coefficients(2), 1, 0.12);
        EXPECT_NEAR(g.fit.coefficients(3), 0, 0.35);
        EXPECT_GT(g.holdout_auc, 0.7);
    }
    const std::string file = potential_file(model, cells);
    EXPECT_EQ(file.substr(0, file.find('\n')), "ID,intercept,devpressure,x,noise");
    EXPECT_EQ(file.substr(file.find('\n') + 1, 2), "1,");

    settings.selection = PotentialSettings::Selection::bic;
    const PotentialModelFit chosen = fit_potential(cells, settings);
    EXPECT_EQ(chosen.chosen, std::vector<int>{0});
    const std::string header = potential_file(chosen, cells);
    EXPECT_EQ(header.substr(0, header.find('\n')), "ID,intercept,devpressure,x");
}

TEST(Potential, PoolsSubregionsWithFewEventsAndNamesSingularPredictors) {
    PotentialCells cells = known_model_cells(20000);
    // Subregion 3: no events at all.
    for (int i = 0; i < 50; ++i) {
        cells.subregion.push_back(3);
        cells.outcome.push_back(0);
        cells.pressure.push_back(0.5f);
        cells.predictors[0].push_back(float(i) / 50);
        cells.predictors[1].push_back(0.25f);
    }
    PotentialSettings settings;
    settings.sample_size = 2000;
    const PotentialModelFit model = fit_potential(cells, settings);
    ASSERT_EQ(model.groups.size(), 3u);
    EXPECT_TRUE(model.groups[2].whole_area);
    EXPECT_EQ(model.groups[2].subregions, std::vector<int32_t>{3});
    std::string notes;
    for (const std::string& n : model.notes) notes += n + "\n";
    EXPECT_NE(notes.find("Subregion 3 has no events"), std::string::npos) << notes;
    EXPECT_NE(notes.find("whole area"), std::string::npos) << notes;
    EXPECT_NE(potential_file(model, cells).find("\n3,"), std::string::npos);

    for (size_t i = 0; i < cells.outcome.size(); ++i) cells.predictors[1][i] = 2 * cells.predictors[0][i] + 1;
    const std::string combination = fatal_message([&] { fit_potential(cells, settings); });
    EXPECT_NE(
        combination.find("The fit for subregion 1 is singular: <x> and <noise> are linear combinations"),
        std::string::npos)
        << combination;

    for (float& v : cells.predictors[1]) v = 4;
    const std::string message = fatal_message([&] { fit_potential(cells, settings); });
    EXPECT_NE(message.find("predictor <noise> is constant"), std::string::npos) << message;

    for (int8_t& o : cells.outcome) o = 0;
    EXPECT_NE(fatal_message([&] { fit_potential(cells, settings); }).find("No events"), std::string::npos);
}

// A distance to developed land is 0 exactly where the cells are developed:
// with presence as the outcome it separates the two classes, and no
// coefficients exist. Selection leaves such subsets out; without a subset
// that can be fitted the run ends naming the predictor.
TEST(Potential, SeparatingPredictorsAreNamedOrLeftOut) {
    PotentialCells cells = known_model_cells(5000);
    cells.predictor_names.push_back("distance");
    cells.predictors.emplace_back();
    for (size_t i = 0; i < cells.outcome.size(); ++i)
        cells.predictors[2].push_back(cells.outcome[i] ? 0.0f : 30.0f + float(i % 7));
    PotentialSettings settings;
    settings.sample_size = 1000;
    const std::string message = fatal_message([&] { fit_potential(cells, settings); });
    EXPECT_NE(message.find("predictor <distance>"), std::string::npos) << message;
    EXPECT_NE(message.find("separates"), std::string::npos) << message;
    EXPECT_EQ(message.find("<x>"), std::string::npos) << message;

    settings.selection = PotentialSettings::Selection::bic;
    const PotentialModelFit model = fit_potential(cells, settings);
    EXPECT_EQ(std::find(model.chosen.begin(), model.chosen.end(), 2), model.chosen.end());
    EXPECT_EQ(model.chosen, std::vector<int>{0});
    std::string notes;
    for (const std::string& n : model.notes) notes += n + "\n";
    // Every subset holding the distance: 4 of the 8.
    EXPECT_NE(notes.find("4 subsets of predictors left out"), std::string::npos) << notes;
}

TEST(Demand, TrendsAndSteps) {
    const std::vector<int> years = {2000, 2010};
    const std::vector<double> counts = {100, 200};
    EXPECT_NEAR(fit_trend(Trend::linear, years, counts, 1).at(2020), 300, 1e-9);
    EXPECT_NEAR(fit_trend(Trend::exponential, years, counts, 1).at(2020), 400, 1e-9);
    EXPECT_NEAR(fit_trend(Trend::logarithmic, years, counts, 1).at(2020),
                100 + 100 * std::log(21) / std::log(11), 1e-9);
    // Least squares through three points off one line: slope 12 / 8 per year, mean 20 at 2002.
    EXPECT_NEAR(fit_trend(Trend::linear, {2000, 2002, 2004}, {16, 22, 22}, 1).at(2006), 26, 1e-9);
    EXPECT_NE(fatal_message([] {
                  fit_trend(Trend::exponential, {1, 2}, {0, 5}, 8);
              }).find("Subregion 8"),
              std::string::npos);

    const DemandTable t = demand_from_totals({4}, {2001, 2002, 2003}, {{110.4}, {105}, {130.6}}, {100});
    EXPECT_EQ(t.cells, (std::vector<std::vector<double>>{{10}, {0}, {21}}));
    ASSERT_EQ(t.warnings.size(), 1u);
    EXPECT_NE(t.warnings[0].find("Subregion 4, 2002"), std::string::npos);
    EXPECT_EQ(demand_file(t), "year,4\n2001,10\n2002,0\n2003,21\n");

    // A step the simulation cannot hold as a 32-bit count of cells.
    for (double total : {2147483848.0, std::numeric_limits<double>::infinity()}) {
        const std::string message = fatal_message([&] {
            demand_from_totals({4, 6}, {2001, 2002}, {{110, 200}, {120, total}}, {100, 100});
        });
        EXPECT_NE(message.find("Subregion 6, 2002 (step 2)"), std::string::npos) << message;
    }
    EXPECT_EQ(demand_from_totals({4}, {2001}, {{2147483747.0}}, {100}).cells[0][0], 2147483647.0);

    // More than the undeveloped cells: a warning at the first step that
    // needs them, one per subregion.
    const DemandTable two =
        demand_from_totals({4, 6}, {2001, 2002, 2003}, {{110, 103}, {125, 104}, {140, 109}}, {100, 100});
    const std::vector<std::string> warnings = check_demand_capacity(two, {25, 3});
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(
        warnings[0].find("Subregion 4, 2003 (step 3): the demand adds up to 40 cells, more than the 25 "), 0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].find("Subregion 6, 2002 (step 2): the demand adds up to 4 cells, more than the 3 "),
              0u)
        << warnings[1];
    EXPECT_TRUE(check_demand_capacity(two, {40, 9}).empty());
}

// A replayed period asks for the cells that became developed, not the net
// change: a cell that reverted does not cancel one that was built.
TEST(Demand, ReplayCountsNewDevelopmentAndLeavesRevertedCellsOut) {
    constexpr int8_t X = CELL_EXCLUDED;
    // Subregions 7 (first row), 3 (second row), null (third row).
    constexpr int32_t N = RASTER_INT_NULL;
    const SubregionIndex index = index_subregions({7, 7, 7, 7, 3, 3, 3, 3, N, N, N, N});
    EXPECT_EQ(index.ids, (std::vector<int32_t>{3, 7}));
    EXPECT_EQ(index.of_cell[0], 1u);
    EXPECT_EQ(index.of_cell[4], 0u);
    EXPECT_EQ(index.of_cell[8], kNoSubregion);
    const std::vector<int8_t> from = {0, 0, 1, 1, 0, 1, X, 0, 0, 1, 0, 0};
    const std::vector<int8_t> to = {1, 1, 0, 1, 1, 0, 1, X, 1, 0, 1, 1};
    const ObservedChange change = count_observed_change(index, from, to);
    // Subregion 7: two new, one reverted (net +1); subregion 3: one new, one
    // reverted (net 0); a cell without data on either map and the null row
    // count nowhere.
    EXPECT_EQ(change.new_cells, (std::vector<double>{1, 2}));
    EXPECT_EQ(change.reverted, (std::vector<double>{1, 1}));
    EXPECT_EQ(change.total_new, 3);
    EXPECT_EQ(change.total_reverted, 2);

    // Spread over yearly steps as evenly as whole cells allow: 10 cells in
    // 4 steps round 2.5, 5, 7.5 and 10 (halves up); 3 cells 0.75, 1.5, 2.25, 3.
    const DemandTable even = even_demand({3, 7}, 1991, 4, {10, 3});
    EXPECT_EQ(even.years, (std::vector<int>{1992, 1993, 1994, 1995}));
    EXPECT_EQ(even.cells, (std::vector<std::vector<double>>{{3, 1}, {2, 1}, {3, 0}, {2, 1}}));
    EXPECT_TRUE(even.warnings.empty());
    // One step holds it all.
    EXPECT_EQ(even_demand({3}, 1991, 1, {3247}).cells, (std::vector<std::vector<double>>{{3247}}));
}

}  // namespace
