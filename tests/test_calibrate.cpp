// orvane-calibrate: the searched parameters, the search, the score of an
// evaluation, and the program end to end on the small scenario, where the
// reference map is made by orvane itself with known settings.
#include <gtest/gtest.h>

#include <gdal.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "host/messages.h"
#include "host/process.h"
#include "tests/ensemble_fixture.h"
#include "tools/calibrate.h"
#include "tools/pressure.h"

namespace fs = std::filesystem;
using namespace ensemble_test;

namespace {

// A key missing from the table throws, so a misspelt key in a test ends that test with its name.
const SearchableParameter& searchable(const std::string& key) {
    for (const SearchableParameter& p : searchable_parameters())
        if (key == p.key) return p;
    throw std::runtime_error("no parameter " + key);
}

SearchParameter parsed(const std::string& key, const std::string& text) {
    return parse_search_parameter(searchable(key), text);
}

// Ends in a space, so that arguments can be appended directly.
std::string tool(const std::string& name) { return std::string(ORVANE_TOOLS_DIR) + "/orvane-" + name + " "; }

// The program tests that run an ensemble skip themselves when this is false.
bool have_parallel() { return !host_find_program("parallel").empty(); }

}  // namespace

TEST(CalibrateParameters, ListsAndRangesAreReadAsGiven) {
    // Numbers in a list come back in ascending order with repeats dropped, and stay text:
    // "2,1,1.5,1" gives 1, 1.5, 2. The order matters later, since candidates are built from it.
    const SearchParameter gamma = parsed("gamma", "2,1,1.5,1");
    EXPECT_FALSE(gamma.range);
    EXPECT_EQ(gamma.values, (std::vector<std::string>{"1", "1.5", "2"}));
    // The words come back in the order of the text, not in the order occurrence,gravity,kernel
    // that the error messages list.
    const SearchParameter approach = parsed("development_pressure_approach", "kernel,occurrence");
    EXPECT_EQ(approach.values, (std::vector<std::string>{"kernel", "occurrence"}));
    const SearchParameter mean = parsed("compactness_mean", "0.1:0.9");
    EXPECT_TRUE(mean.range);
    EXPECT_EQ(mean.low, 0.1);
    EXPECT_EQ(mean.high, 0.9);
    // Five points over 0.1 to 0.9 are 0.2 apart, ends included. The expected texts are short
    // decimals: a raw sum such as 0.1 + 0.2 printed in full would give 0.30000000000000004 and
    // miss.
    EXPECT_EQ(grid_values(mean, 5), (std::vector<std::string>{"0.1", "0.3", "0.5", "0.7", "0.9"}));
    // An integer range on a finer grid than its integers: each value once.
    EXPECT_EQ(grid_values(parsed("n_dev_neighbourhood", "1:3"), 5),
              (std::vector<std::string>{"1", "2", "3"}));

    // Every combination is formed, the last parameter varying fastest. This order decides which of
    // two equally good grid candidates is met first.
    const std::vector<SearchParameter> both = {parsed("gamma", "1,2"), approach};
    EXPECT_EQ(
        grid_candidates(both, 5),
        (std::vector<Candidate>{{"1", "kernel"}, {"1", "occurrence"}, {"2", "kernel"}, {"2", "occurrence"}}));
    EXPECT_EQ(candidate_text(both, {"2", "kernel"}), "gamma=2 development_pressure_approach=kernel");
}

TEST(CalibrateParameters, BadValuesNameTheOption) {
    const struct {
        std::string key, text, message;
    } cases[] = {
        {"development_pressure_approach", "a:b",
         "Option <development_pressure_approach>: a range (low:high) "
         "needs a numeric parameter"},
        {"development_pressure_approach", "gravity,wind", "<wind> is not one of occurrence,gravity,kernel"},
        {"gamma", "1,abc", "Option <gamma>: <abc> is not a number"},
        {"gamma", "1,", "Option <gamma>: <> is not a number"},
        {"n_dev_neighbourhood", "2,2.5", "Option <n_dev_neighbourhood>: <2.5> is not a whole number"},
        {"compactness_mean", "0.9:0.1", "Option <compactness_mean>: range <0.9:0.1> is empty"},
        {"compactness_mean", "0.1:x", "Option <compactness_mean>: <x> is not a number"},
    };
    // The expected text is searched for within the message, so an entry may give just a part of
    // it. A trailing comma counts as an empty last item, hence <> for "1,".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.text);
        EXPECT_NE(fatal_message([&] { parsed(c.key, c.text); }).find(c.message), std::string::npos)
            << fatal_message([&] { parsed(c.key, c.text); });
    }
}

// A smooth objective with its peak at gamma 1.3, compactness 0.7 and the
// kernel approach.
double peak(const Candidate& c) {
    // Reads the values by position, so the parameters must be listed as gamma, compactness,
    // approach, as the adaptive test does.
    const double g = std::stod(c[0]), m = std::stod(c[1]);
    // The highest value is 0; an approach other than kernel costs a flat 0.5. Gamma 2 and
    // compactness 0.7 with gravity score -0.49 - 0.5 = -0.99.
    return -(g - 1.3) * (g - 1.3) - (m - 0.7) * (m - 0.7) - (c[2] == "kernel" ? 0 : 0.5);
}

TEST(CalibrateSearch, AdaptiveSearchClimbsToThePeakWithinItsBudget) {
    const std::vector<SearchParameter> parameters = {
        parsed("gamma", "0:4"), parsed("compactness_mean", "0:1"),
        parsed("development_pressure_approach", "occurrence,gravity,kernel")};
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::set<Candidate> asked;
        SearchSettings settings;
        settings.adaptive = true;
        settings.budget = 80;
        settings.seed = seed;
        const SearchResult r = run_search(parameters, settings, [&](const Candidate& c) {
            // An evaluation costs a whole ensemble in the program, so the search must not ask for
            // the same candidate twice. The recorded set shows a repeat at the moment it is asked.
            EXPECT_TRUE(asked.insert(c).second) << "asked twice";
            return peak(c);
        });
        EXPECT_LE(r.evaluated.size(), 80u);
        // With no repeats asked, equal sizes mean that each candidate asked for is recorded once
        // in the result.
        EXPECT_EQ(r.evaluated.size(), asked.size());
        const Candidate& best = r.evaluated[r.best];
        // The finest steps are 4/64 and 1/64: the peak is within one of them.
        EXPECT_NEAR(std::stod(best[0]), 1.3, 0.0625);
        // 1/64 is 0.015625, just under this tolerance; for gamma 4/64 is 0.0625 exactly.
        EXPECT_NEAR(std::stod(best[1]), 0.7, 0.016);
        EXPECT_EQ(best[2], "kernel");
        // The same seed takes the same path.
        const SearchResult again = run_search(parameters, settings, peak);
        // Compares the whole sequence of candidates, not just the best, so a random choice not
        // drawn from the seed would show.
        EXPECT_EQ(again.evaluated, r.evaluated);
    }
    SearchSettings small;
    small.adaptive = true;
    small.budget = 3;
    // A budget too small to climb with is still used up and not exceeded.
    EXPECT_EQ(run_search(parameters, small, peak).evaluated.size(), 3u);
}

TEST(CalibrateSearch, GridEvaluatesEveryCandidateOnceAndKeepsTheFirstOfEqualScores) {
    const std::vector<SearchParameter> parameters = {parsed("gamma", "1,2,3"),
                                                     parsed("incentive_power", "1,2")};
    SearchSettings settings;
    // Both parameters are lists, so the number of grid points has no influence here: the grid
    // stays 3 x 2 = 6 candidates.
    settings.grid_points = 5;
    const SearchResult r = run_search(parameters, settings, [](const Candidate& c) {
        return c[0] == "1" ? 0.0 : 1.0;  // gamma 2 and 3 tie
    });
    ASSERT_EQ(r.evaluated.size(), 6u);
    // Gamma 1 scores 0 and the other four candidates score 1. In grid order (2, 1) comes first of
    // those four, so a later equal score must not replace the best so far.
    EXPECT_EQ(r.evaluated[r.best], (Candidate{"2", "1"}));
}

// A score that is not finite (a failed evaluation, or a damaged cache read
// as one) is never the best, whichever candidate it falls on.
TEST(CalibrateSearch, AScoreThatIsNotFiniteIsNeverTheBest) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const std::vector<SearchParameter> parameters = {parsed("gamma", "1,2,3,4")};
    // Left at its defaults, which evaluate every value of the list without a budget.
    SearchSettings grid;
    const struct {
        // Each row places the bad scores differently. With -inf, nan, -0.5, -0.7 gamma 3 wins,
        // because -0.5 is the highest finite score; with 0.2, inf, 0.1, 0.3 the infinity must lose
        // to 0.3 although it compares greater.
        std::vector<double> scores;  // of gamma 1 to 4
        std::string best;
    } cases[] = {
        {{nan, 0.2, 0.1, 0.3}, "4"}, {{0.2, inf, 0.1, 0.3}, "4"},  {{-inf, nan, -0.5, -0.7}, "3"},
        {{nan, nan, nan, 0.0}, "4"}, {{0.1, 0.5, -inf, nan}, "2"},
    };
    for (const auto& c : cases) {
        const SearchResult r = run_search(parameters, grid, [&](const Candidate& candidate) {
            // The gamma text is also the position in the row: candidate "3" takes scores[2].
            return c.scores[size_t(std::stoi(candidate[0]) - 1)];
        });
        EXPECT_EQ(r.evaluated[r.best][0], c.best) << c.best;
    }
    // An adaptive search from a failed start still climbs.
    SearchSettings adaptive;
    adaptive.adaptive = true;
    adaptive.budget = 40;
    // Several seeds, so that the result does not hang on one lucky path.
    for (uint64_t seed : {1, 2, 3, 4}) {
        adaptive.seed = seed;
        const SearchResult r = run_search({parsed("gamma", "0:4")}, adaptive, [&](const Candidate& c) {
            const double g = std::stod(c[0]);
            // Just the middle half of the range 0 to 4 has finite scores, with the peak at gamma
            // 2. Infinity above 3 would draw in a search that compared scores without testing them
            // first.
            return g < 1 ? nan : g > 3 ? inf : -(g - 2) * (g - 2);
        });
        // The tolerance is the finest step over a range of 4: 4/64 = 0.0625.
        EXPECT_NEAR(std::stod(r.evaluated[r.best][0]), 2, 0.0625) << seed;
    }
    // With no finite score at all there is no best to return, so the search ends in a fatal error
    // that gives the number of candidates.
    EXPECT_EQ(fatal_message([&] { run_search(parameters, grid, [&](const Candidate&) { return nan; }); }),
              "No candidate could be scored: the evaluations of all 4 candidates failed (a score that is not "
              "a finite number)");
}

// A scenario's word for the pressure approach reaches the pressure maps the
// calibration makes; a misspelt one used to make a gravity map silently.
TEST(CalibrateScore, AnUnknownPressureApproachIsRefusedNotTakenForGravity) {
    EXPECT_EQ(fatal_message([] { pressure_settings("gravty", 10, 1.5, 1); }),
              "Unknown development pressure approach <gravty> (one of occurrence,gravity,kernel)");
}

// 1 x 5 cells, nothing developed at the start; observed: the first two.
TEST(CalibrateScore, FiguresOfMeritAndPatchMismatchOfReplicates) {
    ComparisonMaps maps;
    maps.rows = 1;
    maps.cols = 5;
    maps.start = {0, 0, 0, 0, 0};
    maps.reference = {1, 1, 0, 0, 0};
    // One factor, so the vectors of the score have a single element, index 0. The two observed
    // cells touch and form one patch, hence count 1 and mean size 2 below.
    const ScoreInputs in = make_score_inputs(maps, {1}, 4);
    EXPECT_EQ(in.observed.count, 1);
    EXPECT_EQ(in.observed.mean_size, 2);
    EvaluationScore score;
    // Replicate A hits both cells (one patch of 2); B one cell and a false
    // alarm: two patches of one cell.
    add_replicate(in, {1, 1, -1, -1, -1}, true, score);
    add_replicate(in, {1, -1, 2, -1, -1}, true, score);
    // Turns what the add_replicate calls collected into means over the replicates, so it comes
    // after the last of them and before the figures are read.
    finish_score(score, true);
    EXPECT_EQ(score.replicates, 2);
    // Figures of merit 1 and 1/3; at random, 2 of 5 cells draw 0.8 expected
    // hits: 0.8 / (0.8 + 1.2 + 1.2) = 0.25.
    EXPECT_NEAR(score.figure_of_merit[0], 2.0 / 3.0, 1e-12);
    EXPECT_NEAR(score.random_figure_of_merit[0], 0.25, 1e-12);
    // B: count (2 - 1) / 1, mean and median (2 - 1) / 2: mismatch 2/3; A: 0.
    EXPECT_NEAR(score.patch_mismatch, 1.0 / 3.0, 1e-12);
    // Replicate A has one patch and B two, so the mean count is 1.5.
    EXPECT_NEAR(score.simulated.count, 1.5, 1e-12);
    // Total score: gain over the random allocation less the weighted patch mismatch, here 0.6667 -
    // 0.25 - 0.3 * 0.3333 = 0.3167.
    EXPECT_NEAR(total_score(score, 0.3), 2.0 / 3.0 - 0.25 - 0.1, 1e-12);

    // The cached form gives the same score back.
    EvaluationScore back;
    ASSERT_TRUE(parse_score_text(score_text(score, {1}), {1}, back));
    // Exact equality, so the text form has to keep enough digits to restore each double.
    EXPECT_EQ(total_score(back, 0.3), total_score(score, 0.3));

    // Scored on a probability map, the reference is the uniform-share map
    // of its quantity (2 cells: 0.4 on each of the 5), not a hard random
    // allocation. Hits 0.9 + 0.6 = 1.5: 1.5 / (2 + 2 - 1.5) = 0.6; the
    // uniform share's 0.4 + 0.4: 0.8 / (2 + 2 - 0.8) = 0.25.
    add_probability_map(in, {0.9f, 0.6f, 0.3f, 0.2f, 0.0f}, score);
    // The tolerance is wider than above because the shares are floats: 0.9f and 0.6f are not exact
    // decimals. The figures of the map replace the means of the replicates in the same score.
    EXPECT_NEAR(score.figure_of_merit[0], 0.6, 1e-6);
    EXPECT_NEAR(score.random_figure_of_merit[0], 0.25, 1e-6);
    EXPECT_NE(explain_score(score, in, 0.3)[1].find("figure of merit - uniform share"), std::string::npos);
    // A score made for one factor is refused when two are asked for, so a cached file cannot be
    // taken for a run at other factors.
    EXPECT_FALSE(parse_score_text(score_text(score, {1}), {1, 2}, back));

    // A probability map is scored as shares: 0.5 on each observed cell and
    // on one other gives 1 hit and 0.5 false alarm over 1.5 simulated cells.
    EvaluationScore shares;
    // The false passed here and to finish_score marks a score whose figures of merit come from the
    // probability map and not from the replicate; the map is added between the two calls.
    add_replicate(in, {1, 1, -1, -1, -1}, false, shares);
    add_probability_map(in, {0.5f, 0.5f, 0.5f, 0, 0}, shares);
    finish_score(shares, false);
    // Observed 2, simulated 1.5 and hits 1 make a union of 2 + 1.5 - 1 = 2.5, so the figure is 1 /
    // 2.5 = 0.4.
    EXPECT_NEAR(shares.figure_of_merit[0], 1.0 / 2.5, 1e-12);
    // The one replicate given has the observed patch exactly, so nothing mismatches.
    EXPECT_EQ(shares.patch_mismatch, 0);
}

// A cached score is trusted only when it reads back whole: any file cut
// short, or holding a number that is not finite, is not one.
TEST(CalibrateScore, ACachedScoreCutShortOrNotFiniteIsRefused) {
    EvaluationScore score;
    score.replicates = 3;
    // These numbers are sums of powers of two, so they survive a trip through text exactly and can
    // be compared with EXPECT_EQ.
    score.figure_of_merit = {0.5, 0.625};
    score.random_figure_of_merit = {0.25, 0.125};
    // These three numbers open the "patches" line of the text, and the patch mismatch is its
    // fourth: the cases below edit that line as 12,3.5,3,0.1875.
    score.simulated = PatchMetrics{12, 3.5, 3};
    score.patch_mismatch = 0.1875;
    const std::string text = score_text(score, {1, 2});
    EvaluationScore back;
    ASSERT_TRUE(parse_score_text(text, {1, 2}, back));
    EXPECT_EQ(back.figure_of_merit, score.figure_of_merit);
    EXPECT_EQ(back.patch_mismatch, 0.1875);
    EXPECT_TRUE(score_is_finite(back));
    // Tries every shorter length, from the empty file to the text without its last byte. A cut
    // inside the last number can leave another valid number, so a reader has to notice a missing
    // end.
    for (size_t n = 0; n < text.size(); ++n)
        EXPECT_FALSE(parse_score_text(text.substr(0, n), {1, 2}, back)) << n;

    // Returns the text with the value of one line replaced, from the first place where the key and
    // a space occur to the end of that line. All other lines stay valid, so a refusal is due to
    // that value.
    const auto with_line = [&](const std::string& key, const std::string& value) {
        const size_t at = text.find(key + " ");
        return text.substr(0, at) + key + " " + value + text.substr(text.find('\n', at));
    };
    // Besides nan and inf the cases cover a number too large for a double (1e999), characters left
    // after a number (3x), no replicates, a count beyond 32 bits, a repeated key, an unknown key
    // and a line without a value.
    for (const std::string& bad :
         {with_line("figure_of_merit", "nan,0.625"), with_line("figure_of_merit", "0.5,1e999"),
          with_line("random_figure_of_merit", "0.25,-inf"), with_line("patches", "12,3.5,3,inf"),
          with_line("patches", "12,3.5,3,0.1875x"), with_line("replicates", "3x"),
          with_line("replicates", "0"), with_line("replicates", "99999999999"), text + "replicates 3\n",
          text + "unknown 1\n", text + "no_value\n"})
        EXPECT_FALSE(parse_score_text(bad, {1, 2}, back)) << bad;

    // A score with a part that is not finite totals to NaN.
    EvaluationScore failed = score;
    failed.random_figure_of_merit[1] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(score_is_finite(failed));
    // NaN marks the evaluation as failed, and run_search passes over such a score when it picks
    // the best.
    EXPECT_TRUE(std::isnan(total_score(failed, 0.1)));
    // The gain is averaged over the factors: (0.5 - 0.25 + 0.625 - 0.125) / 2 = 0.375. The
    // mismatch takes off 0.1 * 0.1875 = 0.01875, which leaves 0.35625.
    EXPECT_NEAR(total_score(score, 0.1), (0.25 + 0.5) / 2 - 0.01875, 1e-15);
}

// ---- The program ------------------------------------------------------------------

namespace {

// The small scenario with one option replaced.
std::string with(std::string options, const std::string& key, const std::string& value) {
    // The space before the key and the "=" after it keep development_pressure from matching
    // development_pressure_approach. The key must therefore be present and not be the first
    // option. For the last option `end` is npos, and replace stops at the end of the text.
    const size_t at = options.find(" " + key + "=");
    const size_t end = options.find(' ', at + 1);
    return options.replace(at + 1, end - at - 1, key + "=" + value);
}

// The truth: orvane's own run with gamma 1.5 and incentive power 2 from
// the pressure of that kernel, seed 11, as a developed map "ref".
void make_reference(const Scenario& s) {
    std::string log;
    // The pressure map is made first, since the run below reads it in place of the scenario's own
    // map. gamma=1.5 also has to agree with Scenario::options().
    ASSERT_EQ(run_command(s.env() + tool("pressure") +
                              "developed=dev development_pressure_approach=gravity n_dev_neighbourhood=2 "
                              "gamma=1.5 scaling_factor=1 output=truth_pressure",
                          &log),
              0)
        << log;
    const std::string options =
        with(Scenario::options(), "development_pressure", "truth_pressure") + " incentive_power=2";
    // Seed 11 is also the seed that calibrate() passes. A single replicate with the true settings
    // therefore repeats this run cell for cell, which the perfect scores in the grid test depend
    // on.
    ASSERT_EQ(run_command(s.env() + ORVANE_BINARY + " " + options + " random_seed=11 output=truth", &log), 0)
        << log;
    std::vector<int32_t> ref = read_int_tif(s.mapset.path("truth.tif"));
    // In orvane's output map 0 is a cell developed from the start and a positive value one
    // developed during the run, so both become 1. Negative cells are undeveloped and become 0;
    // nulls must be kept out of that test because NUL is handled apart.
    for (int32_t& v : ref)
        if (v != NUL) v = v >= 0 ? 1 : 0;
    write_int_tif(s.mapset.path("ref.tif"), s.grid, ref);
}

// Everything before "--" belongs to the calibration, everything after it to the scenario. `args`
// stands between, so it can also carry flags such as --overwrite.
std::string calibrate(const Scenario& s, const std::string& args) {
    return s.env() + tool("calibrate") + "start=dev reference=ref seed=11 jobs=1 " + args + " -- " +
           Scenario::options();
}

// Keeps the key=value lines of an options file and drops comments and blank lines. Callers join
// the result with spaces into an orvane command line.
std::vector<std::string> options_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// The calibration's work directory: the one calib_<hash> in the mapset.
std::string work_dir(const Scenario& s) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(s.mapset.dir))
        if (e.is_directory() && e.path().filename().string().rfind("calib_", 0) == 0)
            found.push_back(e.path());
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and an
    // empty path returned when there is no directory.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string() : found.front();
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CalibrateProgram, GridFindsTheSettingsThatMadeTheReferenceAndResumes) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    make_reference(s);
    // Three gammas times two powers make the 6 candidates that the counts below expect. With
    // runs=1 each candidate has one replicate, so the true one can match the reference perfectly.
    const std::string args =
        "runs=1 gamma=0.5,1.5,3 incentive_power=1,2 factors=1,2,4 output=best.txt "
        "report=report.csv report_plot=scores.png";
    std::string log;
    ASSERT_EQ(run_command(calibrate(s, args), &log), 0) << log;
    // The score per evaluation and per searched parameter, the best drawn
    // in its own colour.
    for (const char* picture : {"scores.png", "scores_gamma.png", "scores_incentive_power.png"}) {
        SCOPED_TRACE(picture);
        // The colour is the one the best candidate is drawn in; more than ten pixels of it show
        // that its mark was really drawn.
        const PictureRead read = read_picture(s.mapset.path(picture), {210, 50, 30});
        EXPECT_GE(read.width, 720);
        EXPECT_GE(read.height, 480);
        EXPECT_GT(read.matching, 10u);
    }
    EXPECT_NE(log.find("Best of 6 candidates: gamma=1.5 incentive_power=2 (score "), std::string::npos)
        << log;
    EXPECT_NE(log.find("); the grid was evaluated whole"), std::string::npos) << log;
    // Each evaluation says what its score is made of: the true settings
    // match every cell and the patches exactly.
    EXPECT_NE(log.find("- patch weight 0.1 x patch mismatch 0 (0)"), std::string::npos) << log;
    // A figure of merit of 1.0000 at factor 1 can come just from the true settings. The random
    // share after it is left open, being a fraction that depends on the run.
    EXPECT_NE(log.find("gain per factor (figure of merit - random allocation): 1: 1.0000 - 0."),
              std::string::npos)
        << log;
    // Six explanations for six candidates: each evaluation explains itself once.
    EXPECT_EQ(count_of(log, "gain per factor (figure of merit - random allocation): 1: "), 6u) << log;
    EXPECT_EQ(count_of(log, "new patches (simulated against observed): "), 6u) << log;

    // The report: every candidate, the true one marked best with a perfect match.
    const auto report = read_csv(s.mapset.path("report.csv"));
    ASSERT_EQ(report.size(), 7u);
    const std::vector<std::string>& head = report[0];
    // Returns head.size() for a column that is missing, so the two ASSERT_LT below must pass
    // before the result is used as an index.
    const auto column = [&](const std::string& name) {
        return size_t(std::find(head.begin(), head.end(), name) - head.begin());
    };
    ASSERT_LT(column("best"), head.size());
    ASSERT_LT(column("figure_of_merit_4"), head.size());
    int best_rows = 0;
    for (size_t i = 1; i < report.size(); ++i) {
        const auto& row = report[i];
        // The true settings must be the one row marked best. Every other row must say 0 and fall
        // short of a perfect figure of merit at factor 1.
        const bool truth = row[column("gamma")] == "1.5" && row[column("incentive_power")] == "2";
        EXPECT_EQ(row[column("best")], truth ? "1" : "0") << i;
        best_rows += row[column("best")] == "1";
        if (truth) {
            EXPECT_EQ(row[column("figure_of_merit_1")], "1");
            EXPECT_EQ(row[column("patch_mismatch")], "0");
        } else {
            EXPECT_LT(std::stod(row[column("figure_of_merit_1")]), 1) << i;
        }
    }
    EXPECT_EQ(best_rows, 1);

    // The options file runs in orvane and gives the reference run again.
    const std::vector<std::string> lines = options_lines(s.mapset.path("best.txt"));
    std::string options;
    for (const std::string& line : lines) options += " " + line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gamma=1.5"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "incentive_power=2"), lines.end());
    // Runs the options file as a user would, adding just the seed and an output name. Equal cells
    // show that the pressure map and the coefficients it names are those of the truth run.
    ASSERT_EQ(run_command(s.env() + ORVANE_BINARY + options + " random_seed=11 output=again", &log), 0)
        << log;
    EXPECT_EQ(raster_checksum(s.mapset.path("again.tif")), raster_checksum(s.mapset.path("truth.tif")));

    // Run again under other output names: the work directory is the same,
    // nothing is simulated again; a score lost is made again from the
    // replicate maps the ensemble kept.
    const std::string work = work_dir(s);
    std::vector<fs::path> scores;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".score") scores.push_back(e.path());
    ASSERT_EQ(scores.size(), 6u);
    // Path of the first replicate that belongs to a score file: calib_x/abc.score gives
    // calib_x/abc_runs/abc_0.tif.
    const auto replicate_of = [](const fs::path& score) {
        return fs::path(score).replace_extension("").string() + "_runs/" + score.stem().string() + "_0.tif";
    };
    // The modification time is the evidence that a replicate was reused: a new simulation would
    // write the file again.
    const auto kept = fs::last_write_time(replicate_of(scores[0]));
    fs::remove(scores[0]);
    const std::string renamed =
        "runs=1 gamma=0.5,1.5,3 incentive_power=1,2 factors=1,2,4 output=other.txt "
        "report=other.csv";
    ASSERT_EQ(run_command(calibrate(s, renamed), &log), 0) << log;
    // Five candidates are taken from their score files. The sixth, whose file was removed, is
    // scored again from its map and gets a new score file.
    EXPECT_EQ(count_of(log, "(done before)"), 5u) << log;
    EXPECT_TRUE(file_exists(scores[0].string()));
    EXPECT_EQ(fs::last_write_time(replicate_of(scores[0])), kept);
    // work_dir also expects a single calib_ directory, so a second one made for the new output
    // names would fail there.
    EXPECT_EQ(work_dir(s), work);
    const auto again = read_csv(s.mapset.path("other.csv"));
    ASSERT_EQ(again.size(), report.size());
    // Compares the two reports field by field. The "cached" column is left out because it tells
    // where a score came from, which differs between the two runs.
    for (size_t i = 0; i < report.size(); ++i)
        for (size_t k = 0; k < head.size(); ++k)
            if (k != column("cached")) {
                EXPECT_EQ(again[i][k], report[i][k]) << i << " " << head[k];
            }

    // Scored at other factors: every candidate scored again from the
    // replicates kept, with no warning of damaged work.
    ASSERT_EQ(
        run_command(calibrate(s, "runs=1 gamma=0.5,1.5,3 incentive_power=1,2 factors=1,2 output=third.txt"),
                    &log),
        0)
        << log;
    // No score can be reused, since the files hold factors 1,2,4. The replicates do not depend on
    // the factors, and their unchanged time shows that they were kept.
    EXPECT_EQ(count_of(log, "(done before)"), 0u) << log;
    EXPECT_EQ(count_of(log, "WARNING"), 0u) << log;
    EXPECT_EQ(fs::last_write_time(replicate_of(scores[0])), kept);

    // Without --overwrite the outputs are refused before anything runs.
    EXPECT_EQ(run_command(calibrate(s, args), &log), 1);
    // best.txt is still there from the first run, and these arguments name it again.
    EXPECT_NE(log.find("Option <output>: file <best.txt> exists"), std::string::npos) << log;
}

// Cached work damaged since it was made (cut short, a score edited to a
// number that is not finite) is made again with a warning naming it, and
// the calibration gives what it gave before.
TEST(CalibrateProgram, DamagedCachedWorkIsMadeAgainWithAWarning) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    make_reference(s);
    // Two gammas with refitted coefficients give two score files, two pressure maps and two
    // potential files, so one file of a kind can be damaged while another stays whole.
    const std::string args =
        "runs=1 gamma=1,2 potential_fit=refit factors=1,2 output=best.txt report=report.csv";
    std::string log;
    ASSERT_EQ(run_command(calibrate(s, args), &log), 0) << log;
    const auto report = read_csv(s.mapset.path("report.csv"));
    std::map<std::string, std::vector<std::string>> made;  // by kind
    for (const auto& e : fs::directory_iterator(work_dir(s))) {
        const std::string name = e.path().filename().string(), ext = e.path().extension().string();
        if (ext == ".score") made["score"].push_back(e.path());
        // The extension is tested as well, so that other files starting with pressure_ are not
        // counted as maps.
        if (name.rfind("pressure_", 0) == 0 && ext == ".tif") made["pressure"].push_back(e.path());
        if (name.rfind("potential_", 0) == 0) made["potential"].push_back(e.path());
    }
    for (const char* kind : {"score", "pressure", "potential"}) ASSERT_EQ(made[kind].size(), 2u) << kind;
    const auto cut = [](const std::string& path, uintmax_t size) { fs::resize_file(path, size); };
    std::string score = read_text(made["score"][0]);
    // 17 is the length of the searched text, a newline, figure_of_merit and a space, so `at` is
    // the start of the first number. The leading newline keeps the search from stopping inside
    // random_figure_of_merit.
    const size_t at = score.find("\nfigure_of_merit ") + 17;
    // Swaps the number up to the comma for nan. The file keeps its form and its end, so it is
    // refused for its value and not for being cut.
    write_text(made["score"][0], score.substr(0, at) + "nan" + score.substr(score.find(',', at)));
    // Small cuts near the end of the text files and a large one in the raster: a reader that
    // checked just the beginning of a file would accept all three.
    cut(made["score"][1], fs::file_size(made["score"][1]) - 3);
    cut(made["pressure"][0], fs::file_size(made["pressure"][0]) / 2);
    cut(made["potential"][0], fs::file_size(made["potential"][0]) - 2);

    // The outputs of the first run exist, so the same arguments need --overwrite.
    ASSERT_EQ(run_command(calibrate(s, args + " --overwrite"), &log), 0) << log;
    for (const std::string& warning :
         {"Score file <" + made["score"][0] + "> is not whole or holds a number that is not finite",
          "Score file <" + made["score"][1] + "> is not whole",
          "Pressure map <" + made["pressure"][0] + "> made earlier does not read whole",
          "Potential file <" + made["potential"][0] + "> fitted earlier is not whole"})
        EXPECT_NE(log.find("WARNING: " + warning), std::string::npos) << warning << "\n" << log;
    // Four files were damaged and four warnings are expected: the whole files must be accepted
    // without one.
    EXPECT_EQ(count_of(log, "WARNING"), 4u) << log;
    const auto again = read_csv(s.mapset.path("report.csv"));
    ASSERT_EQ(again.size(), report.size());
    const size_t cached = size_t(std::find(report[0].begin(), report[0].end(), "cached") - report[0].begin());
    // The files made again must lead to the same report, apart from the column that says whether a
    // score was cached.
    for (size_t i = 0; i < report.size(); ++i)
        for (size_t k = 0; k < report[i].size(); ++k)
            if (k != cached) {
                EXPECT_EQ(again[i][k], report[i][k]) << i << " " << report[0][k];
            }
    EXPECT_NE(read_text(made["potential"][0]), "");
    // Reading the raster through GDAL throws when it is still cut, so reaching the size check
    // already shows that the map was replaced.
    EXPECT_EQ(read_float_tif(made["pressure"][0]).size(), size_t(kSize) * kSize);
}

TEST(CalibrateProgram, AdaptiveSearchOnTheProbabilityMapWithRefittedCoefficients) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    make_reference(s);
    std::string log;
    ASSERT_EQ(run_command(calibrate(s,
                                    "runs=2 search=adaptive budget=3 n_dev_neighbourhood=1:4 "
                                    "score_map=probability potential_fit=refit factors=1,2 output=best.txt "
                                    "report=report.csv"),
                          &log),
              0)
        << log;
    const auto report = read_csv(s.mapset.path("report.csv"));
    // The heading and one line for each of the 3 evaluations of the budget. The range 1:4 has four
    // whole numbers, so the search stops before it has tried them all.
    ASSERT_EQ(report.size(), 4u) << log;
    // The probability map is judged against the uniform share of its quantity.
    EXPECT_NE(std::find(report[0].begin(), report[0].end(), "uniform_figure_of_merit_2"), report[0].end());
    const std::vector<std::string> lines = options_lines(s.mapset.path("best.txt"));
    // Every candidate has its own pressure map and coefficients, made in the work directory.
    std::set<std::string> made;
    // The set keeps the kinds of file found and not their number, which depends on the candidates
    // the search happens to visit.
    for (const auto& e : fs::directory_iterator(work_dir(s))) {
        const std::string name = e.path().filename().string();
        if (name.rfind("pressure_", 0) == 0 && e.path().extension() == ".tif") made.insert("pressure");
        if (name.rfind("potential_", 0) == 0) made.insert("potential");
    }
    EXPECT_EQ(made, (std::set<std::string>{"pressure", "potential"}));
    // The options file must point at coefficients fitted in the work directory and not at the
    // scenario's potential.csv.
    bool refitted = false;
    for (const std::string& line : lines)
        refitted = refitted || (line.rfind("devpot_params=", 0) == 0 &&
                                line.find(work_dir(s) + "/potential_") != std::string::npos);
    EXPECT_TRUE(refitted);
    std::string options;
    for (const std::string& line : lines) options += " " + line;
    // Just the success of the run is checked, so the seed is free. The files named in the options
    // have to exist and be readable by orvane.
    ASSERT_EQ(run_command(s.env() + ORVANE_BINARY + options + " random_seed=3 output=check", &log), 0) << log;
}

TEST(CalibrateProgram, ACandidateOrvaneRefusesEndsTheSearchNamingIt) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    make_reference(s);
    std::string log;
    // orvane takes incentive powers from 0 to 10.
    EXPECT_EQ(run_command(calibrate(s, "runs=1 incentive_power=1,20 output=best.txt"), &log), 1);
    // The calibration names the candidate, and the option name in brackets shows that the cause
    // reaches the user as well.
    EXPECT_NE(log.find("The ensemble of incentive_power=20 failed"), std::string::npos) << log;
    EXPECT_NE(log.find("<incentive_power>"), std::string::npos) << log;
    // Power 1 is valid by itself, yet no options file may be written after a failed candidate: the
    // search ends with no best settings chosen.
    EXPECT_FALSE(file_exists(s.mapset.path("best.txt")));
}

// The chosen candidate judged over a hold-out period and set up for a
// projection, in the same command: the hold-out starts from the reference
// with more development observed three years later.
TEST(CalibrateProgram, HoldOutAndProjectionInOneCommand) {
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    Scenario s;
    make_reference(s);
    // ref2: ref with a scatter of new cells and one cell that reverted.
    std::vector<int32_t> later = read_int_tif(s.mapset.path("ref.tif"));
    // New cells of the left and the right half, matching subregions 1 and 2 of the scenario. The
    // demand columns are compared with these sums later.
    long added[2] = {0, 0};
    bool reverted = false;
    for (int i = 0; i < kSize * kSize; ++i) {
        const int r = i / kSize, c = i % kSize;
        // A regular scatter that needs no random numbers: cell (2, 6) qualifies because 2 + 12 =
        // 14 divides by 7. Just undeveloped cells are changed, so nulls and existing development
        // stay.
        if (later[size_t(i)] == 0 && r >= 2 && (r + 2 * c) % 7 == 0) {
            later[size_t(i)] = 1;
            ++added[c < 10 ? 0 : 1];
        } else if (later[size_t(i)] == 1 && !reverted && r >= 8 && r < 12 && c >= 8 && c < 12) {
            later[size_t(i)] = 0;
            reverted = true;
        }
    }
    ASSERT_TRUE(reverted);
    write_int_tif(s.mapset.path("ref2.tif"), s.grid, later);
    // The demand for the projection run at the end of the test; the calibration itself is not
    // given it.
    write_text(s.mapset.path("future.csv"), "year,1,2\n2026,2,2\n2027,2,1\n");

    // holdout_runs=3 differs from runs=2 on purpose, so that the number of replicates found shows
    // which option was used. The years 2022 and 2025 give three yearly steps.
    const std::string args =
        "runs=2 gamma=1.5,3 factors=1,2,4 output=best.txt holdout_start=ref holdout_reference=ref2 "
        "holdout_years=2022,2025 holdout_runs=3 holdout=holdout.csv holdout_plot=holdout.png "
        "projection=projection.txt";
    std::string log;
    ASSERT_EQ(run_command(calibrate(s, args), &log), 0) << log;
    const long observed = added[0] + added[1];
    EXPECT_NE(
        log.find("Hold-out demand 2022 to 2025: " + std::to_string(observed) +
                 " cells of new development from <ref> to <ref2> in 3 yearly steps; 1 cells that reverted"),
        std::string::npos)
        << log;

    // The demand: the new cells of each half in three yearly steps.
    const std::string work = work_dir(s);
    std::vector<std::string> demands, runs;
    for (const auto& e : fs::directory_iterator(work)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("holdout_demand_", 0) == 0) demands.push_back(e.path());
        // Directories whose names start with h and end in _runs belong to the hold-out. The length
        // is tested first so that the substr position cannot wrap below zero.
        if (name[0] == 'h' && name.size() > 5 && name.substr(name.size() - 5) == "_runs")
            runs.push_back(e.path());
    }
    ASSERT_EQ(demands.size(), 1u);
    const auto demand = read_csv(demands[0]);
    ASSERT_EQ(demand.size(), 4u);
    EXPECT_EQ(demand[0], (std::vector<std::string>{"year", "1", "2"}));
    // The steps start in the year after the hold-out's start and end with its last year: 2023,
    // 2024, 2025, plus the heading line.
    EXPECT_EQ(demand[1][0], "2023");
    EXPECT_EQ(demand[3][0], "2025");
    for (int k = 0; k < 2; ++k) {
        long sum = 0;
        // Column 0 holds the year, so half k is in column k + 1. Just the sum is compared, since
        // the split over the three years is up to the program.
        for (size_t i = 1; i < demand.size(); ++i) sum += std::stol(demand[i][size_t(k) + 1]);
        EXPECT_EQ(sum, added[k]) << "half " << k + 1;
    }
    // The hold-out's holdout_runs replicates (not the candidates' runs)
    // start from ref: developed there, 0 in the output map; nothing else.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::count_if(fs::directory_iterator(runs[0]), fs::directory_iterator(),
                            [](const fs::directory_entry& e) { return e.path().extension() == ".tif"; }),
              3);
    const std::vector<int32_t> ref = read_int_tif(s.mapset.path("ref.tif"));
    for (int i = 0; i < 3; ++i) {
        // The replicates are named after their directory without the _runs ending, which is the 5
        // characters removed below, plus their index.
        const std::string stem = fs::path(runs[0]).filename().string();
        const std::vector<int32_t> replicate =
            read_int_tif(runs[0] + "/" + stem.substr(0, stem.size() - 5) + "_" + std::to_string(i) + ".tif");
        for (size_t c = 0; c < ref.size(); ++c)
            if (ref[c] != NUL) {
                // Works in both directions: each cell developed in ref must be 0, and no other
                // cell may be. A hold-out started from dev would give positive values for the
                // cells developed between dev and ref.
                EXPECT_EQ(replicate[c] == 0, ref[c] == 1) << "replicate " << i << " cell " << c;
            }
    }

    // The table: every validation under its map, each judging the observed
    // change counted here: the hold-out's, and for the in-sample lines (the
    // chosen candidate's own ensemble) that of the calibration, dev to ref.
    const std::vector<int32_t> dev = read_int_tif(s.mapset.path("dev.tif"));
    long calibration_change = 0;
    // Counts cells that go from 0 to 1. Nulls are INT32_MIN and match neither side.
    for (size_t c = 0; c < dev.size(); ++c) calibration_change += dev[c] == 0 && ref[c] == 1;
    ASSERT_GT(calibration_change, 0);
    const auto table = read_csv(s.mapset.path("holdout.csv"));
    ASSERT_GE(table.size(), 2u);
    const auto& head = table[0];
    ASSERT_EQ(head[0], "map");
    // find gives head.size() for a missing heading; "observed_change" is checked below before it
    // is used as an index.
    const size_t factor = size_t(std::find(head.begin(), head.end(), "factor") - head.begin());
    const size_t change = size_t(std::find(head.begin(), head.end(), "observed_change") - head.begin());
    ASSERT_LT(change, head.size());
    std::map<std::string, int> rows;
    for (size_t i = 1; i < table.size(); ++i) {
        ++rows[table[i][0]];
        const bool in_sample = table[i][0].rfind("in_sample_", 0) == 0;
        // Lines of standard deviations are left out because they hold a spread and not the count.
        // Factor 1 is used because there the change is counted in single cells.
        if (table[i][factor] == "1" && table[i][0].find("replicates_sd") == std::string::npos) {
            EXPECT_EQ(std::stod(table[i][change]), double(in_sample ? calibration_change : observed))
                << table[i][0];
        }
    }
    // Each map has 3 lines, one for each of the factors 1, 2 and 4. The single replicates are
    // listed for the hold-out but not for the in-sample ensemble.
    EXPECT_EQ(rows, (std::map<std::string, int>{{"in_sample_probability", 3},
                                                {"in_sample_most_likely", 3},
                                                {"in_sample_replicates_mean", 3},
                                                {"in_sample_replicates_sd", 3},
                                                {"in_sample_replicates_min", 3},
                                                {"in_sample_replicates_max", 3},
                                                {"probability", 3},
                                                {"most_likely", 3},
                                                {"replicate_0", 3},
                                                {"replicate_1", 3},
                                                {"replicate_2", 3},
                                                {"replicates_mean", 3},
                                                {"replicates_sd", 3},
                                                {"replicates_min", 3},
                                                {"replicates_max", 3}}));
    // The bytes after the first one of a PNG file's signature spell PNG, so this shows the format
    // without decoding the picture.
    EXPECT_EQ(read_text(s.mapset.path("holdout.png")).substr(1, 3), "PNG");

    // The projection from ref2 with the chosen kernel's pressure of ref2; the
    // demand is the user's. It and the best scenario run from another
    // directory than the calibration's.
    const std::vector<std::string> projection = options_lines(s.mapset.path("projection.txt"));
    EXPECT_NE(
        read_text(s.mapset.path("projection.txt")).find("# The demand is yours: add a line demand=FILE"),
        std::string::npos);
    EXPECT_NE(std::find(projection.begin(), projection.end(), "developed=ref2"), projection.end());
    std::string options;
    for (const std::string& line : projection) {
        // No demand was given to the calibration, so the file must not name one; the run below
        // adds its own.
        EXPECT_NE(line.rfind("demand=", 0), 0u) << line;
        if (line.rfind("development_pressure=", 0) == 0) {
            // The path has to be the full one of the work directory, because the run below starts
            // somewhere else.
            EXPECT_EQ(line.find("development_pressure=" + work + "/pressure_"), 0u) << line;
        }
        options += " " + line;
    }
    // Changes the working directory but keeps the mapset as the map search path. Map names still
    // resolve, while any file given relative to the mapset would not be found.
    const std::string elsewhere =
        "cd " + s.tmp + " && TMPDIR=" + s.tmp + " VESKAR_MAPSETS=" + s.mapset.dir + " ";
    ASSERT_EQ(run_command(elsewhere + ORVANE_BINARY + options + " demand=" + s.mapset.path("future.csv") +
                              " random_seed=2 output=projected",
                          &log),
              0)
        << log;
    std::string best;
    // The best scenario gets no demand added, so its own demand file must be reachable from this
    // other directory too.
    for (const std::string& line : options_lines(s.mapset.path("best.txt"))) best += " " + line;
    ASSERT_EQ(run_command(elsewhere + ORVANE_BINARY + best + " random_seed=2 output=chosen", &log), 0) << log;
}

// Each refusal names its cause and leaves the mapset as it was.
TEST(CalibrateProgram, BadInputEndsWithAMessageAndNothingWritten) {
    // There is no skip for a missing GNU parallel here: each case has to be refused before an
    // ensemble is started.
    Scenario s;
    write_int_tif(s.mapset.path("ref.tif"), s.grid, std::vector<int32_t>(size_t(kSize) * kSize, 1));
    // Ten columns against the scenario's twenty, so the map cannot be compared with dev cell by
    // cell.
    Grid small = s.grid;
    small.cols = 10;
    write_int_tif(s.mapset.path("narrow.tif"), small, std::vector<int32_t>(size_t(kSize) * 10, 1));
    write_text(s.mapset.path("exists.txt"), "old\n");
    // The name derived from report_plot=plot.png for gamma. The last cases but one shows that
    // derived outputs are checked like the names given.
    write_text(s.mapset.path("plot_gamma.png"), "old\n");
    const std::string opts = Scenario::options();
    const std::string maps = "start=dev reference=ref ";
    const struct {
        std::string args, scenario, message;
    } cases[] = {
        {"start=dev reference=dev gamma=1,2 output=o.txt", opts,
         "Option <reference>: no cell undeveloped in <dev> is developed in <dev>"},
        {"start=dev reference=narrow gamma=1,2 output=o.txt", opts,
         "Option <reference>: raster map <narrow>"},
        {maps + "output=o.txt", opts, "Nothing to search"},
        {maps + "development_pressure_approach=1:2 output=o.txt", opts,
         "Option <development_pressure_approach>: a range"},
        {maps + "gamma=1,x output=o.txt", opts, "Option <gamma>: <x> is not a number"},
        {maps + "gamma=1,2 budget=0 output=o.txt", opts, "Option <budget>: value <0> is out of range"},
        {maps + "gamma=1:2 search=adaptive output=o.txt", opts,
         "Option <budget>: search=adaptive needs a budget"},
        {maps + "gamma=1,2,3 budget=2 output=o.txt", opts, "Option <budget>: the grid has 3 candidates"},
        {maps + "gamma=1,2 runs=1 score_map=probability output=o.txt", opts,
         "Option <runs>: score_map=probability needs at least 2 replicates"},
        {maps + "gamma=1,2 output=o.txt", opts + " random_seed=4", "Scenario option <random_seed=4>"},
        {maps + "gamma=1,2 output=o.txt", opts + " output_series=s", "Scenario option <output_series=s>"},
        {maps + "gamma=1,2 output=o.txt", "", "No scenario"},
        {maps + "gamma=1,2 output=exists.txt", opts, "Option <output>: file <exists.txt> exists"},
        {maps + "gamma=1,2 output=o.txt holdout_start=dev holdout_reference=ref holdout=h.csv", opts,
         "Option <holdout_years>: the hold-out needs holdout_start="},
        {maps + "gamma=1,2 output=o.txt holdout_plot=h.png", opts,
         "Option <holdout_plot>: needs the hold-out"},
        {maps + "gamma=1,2 output=o.txt holdout_runs=8", opts, "Option <holdout_runs>: needs the hold-out"},
        {maps + "gamma=1,2 output=o.txt holdout_start=dev holdout_reference=ref holdout=h.csv "
                "holdout_years=2000,1990",
         opts, "Option <holdout_years>: give the years of holdout_start and holdout_reference"},
        {maps + "gamma=1,2 output=o.txt holdout_start=ref holdout_reference=ref holdout=h.csv "
                "holdout_years=2000,2005",
         opts, "Option <holdout_reference>: no cell undeveloped in <ref> is developed in <ref>"},
        {maps + "gamma=1,2 output=o.txt holdout_start=dev holdout_reference=narrow holdout=h.csv "
                "holdout_years=2000,2005",
         opts, "Option <holdout_reference>: raster map <narrow>"},
        {maps + "gamma=1,2 output=o.txt projection_demand=demand.csv", opts,
         "Option <projection_demand>: needs projection="},
        {maps + "gamma=1,2 output=o.txt projection=p.txt projection_demand=none.csv", opts,
         "Option <projection_demand>: file <none.csv> does not exist"},
        {maps + "gamma=1,2 output=o.txt report_plot=plot.png", opts,
         "Option <report_plot>: file <plot_gamma.png> exists"},
        {maps + "gamma=1,2 output=o.txt projection=exists.txt", opts,
         "Option <projection>: file <exists.txt> exists"},
    };
    // Collects the paths of all files and directories below the mapset, so a leftover work
    // directory would show as well as a leftover output.
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(s.mapset.dir)) names.insert(e.path().string());
        return names;
    };
    const auto before = files();
    for (const auto& c : cases) {
        // An empty scenario leaves out the "--" too, which is the form that must give the message
        // No scenario.
        const std::string command =
            s.env() + tool("calibrate") + c.args + (c.scenario.empty() ? "" : " -- " + c.scenario);
        SCOPED_TRACE(command);
        std::string log;
        EXPECT_EQ(run_command(command, &log), 1) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Compared after each case, so a leftover is reported with the command that made it and
        // cannot hide in the next one.
        EXPECT_EQ(files(), before);
    }
    // The list of paths does not show a change of content, so the file that was refused as an
    // output is read once more.
    EXPECT_EQ(read_text(s.mapset.path("exists.txt")), "old\n");
}
