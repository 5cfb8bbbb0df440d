// orvane-calibrate: hindcast calibration. Searches orvane's kernel, patch
// and incentive settings over a calibration period, running every candidate
// as a replicate ensemble and scoring it against the observed development.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/process.h"
#include "tools/calibrate.h"
#include "tools/ensemble.h"
#include "tools/maps.h"
#include "tools/plot.h"
#include "tools/scenario.h"
#include "tools/tool_options.h"

namespace {

// The pointers come from the host's define functions; copying the struct copies pointers, so the
// answers the parser fills in later are seen through the same Option objects. Optional ones
// without a default must be tested with has_answer before their answer is used.
struct CalibrateOptions {
    Option *scenario, *start, *reference, *output, *report, *report_plot, *work;
    Option *runs, *seed;
    EngineOptions engine;  // passed on to orvane-ensemble
    Option *search, *budget, *grid_points;
    Option *factors, *score_map, *patch_weight, *potential_fit;
    Option *holdout_start, *holdout_reference, *holdout_years, *holdout, *holdout_plot, *holdout_runs;
    Option *projection, *projection_demand;
    // Filled by looping over searchable_parameters(), and read back by the same index in
    // parameters_of(), so the two lists must keep the same length and order.
    std::vector<Option*> parameters;  // in the order of searchable_parameters()
};

const char* kDescription =
    "Hindcast calibration over a calibration period: searches orvane's settings by running every candidate "
    "as an ensemble of replicates (through orvane-ensemble, on the scenario given after -- or in "
    "scenario=) and scoring it against the development observed from start= to reference=. Each searched "
    "parameter is a list (gamma=1,1.5,2) or a range (compactness_mean=0.1:0.9); the others keep the "
    "scenario's values. The score of a candidate is the mean over the factors f of (FoM(f) - FoM_random(f)) "
    "minus patch_weight x M, higher is better: FoM(f) is the figure of merit of the simulated new "
    "development at aggregation factor f (the mean over the replicates, or with score_map=probability of "
    "the ensemble's probability map as shares), FoM_random(f) that of the same quantity allocated at "
    "random (exact expectation), and M the patch mismatch, the mean over the replicates of "
    "(|n - n_obs| / n_obs + |mean - mean_obs| / mean_obs + |median - median_obs| / median_obs) / 3 with n "
    "the number of new patches and mean and median their sizes in cells (patches connected as the "
    "scenario's num_neighbors). Every candidate runs with the same seeds. When the kernel is searched "
    "(development_pressure_approach, n_dev_neighbourhood, gamma) each candidate's initial pressure map is "
    "made from the scenario's developed map with its own kernel; potential_fit=refit also fits the "
    "coefficients again for each kernel from the change between start and reference. With holdout_start= "
    "and holdout_reference= the chosen candidate is then run over the hold-out period (the pressure of "
    "holdout_start with its kernel, its coefficients, the observed new development as demand) and its "
    "ensemble validated; projection= writes its scenario from the last observed date. Evaluations are "
    "kept in the work directory, named after the start, reference, scenario, runs and seed, so the same "
    "calibration run again resumes where it stopped, under any output name.";

// Defines what a calibration reads, writes and runs. The output file is the sole required output
// here; the report, its pictures and the work directory are optional, and work_dir_of() derives
// the directory when work= is not given.
void define_run_options(CalibrateOptions& o) {
    o.scenario =
        in_section(define_text_option("scenario", false,
                                      "File of orvane options, one per line (instead of options after --)"),
                   "Calibration");
    o.scenario->key_desc = "name";
    o.start = in_section(
        define_raster_input("start", true, "Developed map at the start of the period (1, 0)"), "Calibration");
    o.reference = in_section(
        define_raster_input("reference", true, "Observed developed map at the end of the period (1, 0)"),
        "Calibration");
    o.output = in_section(
        define_output_file("output", true,
                           "Options file of the best candidate: the scenario, one option per line"),
        "Calibration");
    o.report =
        in_section(define_output_file("report", false, "CSV report of every evaluation"), "Calibration");
    o.report_plot =
        in_section(define_output_file(
                       "report_plot", false,
                       "PNG picture of the score of every evaluation; beside it FILE_<parameter>.png, the "
                       "score against each searched parameter's value"),
                   "Calibration");
    o.work =
        in_section(define_text_option("work", false,
                                      "Directory of the evaluations (default: calib_ and a hash of start, "
                                      "reference, scenario, runs and seed, in the current mapset)"),
                   "Calibration");
    o.work->key_desc = "name";
    o.runs =
        in_section(define_int_option("runs", false, "5", "1-", "Replicates of every candidate"), "Ensemble");
    o.seed =
        in_section(define_int_option("seed", false, "1", nullptr,
                                     "Seed of replicate 0 (replicate i: seed + i), and of the random start"),
                   "Ensemble");
    o.engine = define_engine_options(EngineOptionsRole::pass_on);
}

void define_search_options(CalibrateOptions& o) {
    o.search = in_section(define_word_option("search", "grid,adaptive", "grid",
                                             "Every combination of the values, or a coordinate search from a "
                                             "seeded random start within budget"),
                          "Search");
    // No default is given on purpose of the check in search_settings(): has_answer then tells a
    // budget that was asked for from one that was not, which decides whether a large grid is
    // refused.
    o.budget = in_section(define_int_option("budget", false, nullptr, "1-",
                                            "Candidates evaluated at most (needed by search=adaptive)"),
                          "Search");
    o.grid_points = in_section(
        define_int_option("grid_points", false, "5", "2-", "Evenly spaced values of a range on the grid"),
        "Search");
    for (const SearchableParameter& p : searchable_parameters()) {
        // Values are taken as plain text because one option may hold a list or a low:high range;
        // the parser cannot check that form, so parse_search_parameter() does it once the answers
        // are in.
        o.parameters.push_back(in_section(
            define_text_option(p.key, false,
                               p.kind == ParameterKind::word ? "Values to search (a list)"
                                                             : "Values to search: a list or low:high"),
            "Parameters"));
        o.parameters.back()->key_desc = p.kind == ParameterKind::word ? "list" : "list_or_range";
    }
    o.factors =
        in_section(define_int_list("factors", "1,2,4,8,16,32,64", "1-",
                                   "Aggregation factors of the score: blocks of factor x factor cells"),
                   "Score");
    o.score_map =
        in_section(define_word_option("score_map", "replicates,probability", "replicates",
                                      "Score every replicate map, or the ensemble's probability map"),
                   "Score");
    o.patch_weight = in_section(
        define_double_option("patch_weight", false, "0.1", "0-", "Weight of the patch mismatch in the score"),
        "Score");
    o.potential_fit =
        in_section(define_word_option("potential_fit", "keep,refit", "keep",
                                      "Keep the scenario's coefficients, or fit them again for "
                                      "every kernel from the change between start and reference"),
                   "Score");
}

// The four options start, reference, years and CSV of the hold-out are declared optional to the
// parser, since they are needed together or not at all; holdout_of() enforces that rule.
void define_holdout_options(CalibrateOptions& o) {
    o.holdout_start =
        in_section(define_raster_input("holdout_start", false,
                                       "Developed map at the start of the hold-out period (1, 0)"),
                   "Hold-out");
    o.holdout_reference = in_section(
        define_raster_input("holdout_reference", false, "Observed developed map at the end of the hold-out"),
        "Hold-out");
    o.holdout_years = in_section(
        define_int_list("holdout_years", nullptr, nullptr,
                        "Years of holdout_start and holdout_reference: one demand step per year between"),
        "Hold-out");
    o.holdout = in_section(
        define_output_file("holdout", false,
                           "CSV of the hold-out's validations: probability map, most-likely map, replicates"),
        "Hold-out");
    o.holdout_plot = in_section(
        define_output_file("holdout_plot", false, "PNG picture of the hold-out's figures of merit"),
        "Hold-out");
    // Without a default the answer stays absent, and holdout_of() passes it on as 0 runs, meaning
    // that no count of its own was asked for.
    o.holdout_runs = in_section(define_int_option("holdout_runs", false, nullptr, "1-",
                                                  "Replicates of the hold-out's ensemble (default: runs); "
                                                  "more make a smoother probability map"),
                                "Hold-out");
    o.projection =
        in_section(define_output_file(
                       "projection", false,
                       "Scenario of the chosen candidate from the last observed date, one option per line"),
                   "Hold-out");
    o.projection_demand =
        in_section(define_input_file(
                       "projection_demand", false,
                       "Demand file of the projection (without it the projection's demand is left to you)"),
                   "Hold-out");
}

// Must run before host_parser(), which needs the module and its options defined to parse the
// command line. The returned struct is how the rest of the program reaches the answers.
CalibrateOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Calibrates orvane's settings against observed development.");
    module->description = _(kDescription);
    for (const char* k : {"raster", "calibration", "figure of merit", "ensemble"}) host_add_keyword(_(k));
    // The README's example, word for word.
    module->examples = {
        {_("Search the kernel's gamma, the compactness and the approach over 1985 to 1991, 40 candidates of 5 "
           "replicates at most, then judge the choice on 1991 to 1999 and write the projection from 1999:"),
         "orvane-calibrate start=dev1985 reference=dev1991 runs=5 seed=1 \\\n"
         "  gamma=0.5,1,1.5,2 compactness_mean=0.1:0.9 development_pressure_approach=gravity,kernel \\\n"
         "  search=adaptive budget=40 factors=1,2,4,8,16,32,64 patch_weight=0.1 \\\n"
         "  output=best.scenario report=calibration.csv scenario=calib.scenario \\\n"
         "  holdout_start=dev1991 holdout_reference=dev1999 holdout_years=1991,1999 \\\n"
         "  holdout=holdout.csv holdout_plot=holdout.png projection=projection.scenario"}};
    CalibrateOptions o;
    define_run_options(o);
    define_search_options(o);
    define_holdout_options(o);
    return o;
}

// Gets the engine options from scenario= or from the arguments after the double dash, and ends the
// run on a scenario that is empty, sets options the ensemble keeps for itself, or lacks
// <developed>. Later code can therefore read <developed> without testing for it.
std::vector<std::string> scenario_of(const CalibrateOptions& o, const std::vector<std::string>& after) {
    std::vector<std::string> scenario = read_scenario(o.scenario, after);
    if (scenario.empty())
        host_fatal_error("%s", _("No scenario: give orvane's options after -- or scenario=FILE"));
    // Every candidate runs as an ensemble: what it would refuse is refused now.
    refuse_owned_options(scenario, find_orvane().options);
    if (scenario_value(scenario, "developed").empty())
        host_fatal_error("%s", _("The scenario has no <developed> option"));
    return scenario;
}

// Turns the parameter options that were given into search parameters, in the order of
// searchable_parameters(). That order fixes the position of each value in a Candidate, and so the
// report's columns and the index k in write_report_plots().
std::vector<SearchParameter> parameters_of(const CalibrateOptions& o) {
    std::vector<SearchParameter> parameters;
    for (size_t i = 0; i < o.parameters.size(); ++i)
        if (o.parameters[i]->has_answer)
            parameters.push_back(parse_search_parameter(searchable_parameters()[i], o.parameters[i]->answer));
    if (parameters.empty())
        host_fatal_error("%s", _("Nothing to search: give at least one of development_pressure_approach=, "
                                 "n_dev_neighbourhood=, gamma=, compactness_mean=, compactness_range=, "
                                 "discount_factor=, incentive_power="));
    return parameters;
}

// Needs the parsed parameters because the size of a grid follows from their values. On return the
// budget holds the number of candidates to expect at most, for both kinds of search.
SearchSettings search_settings(const CalibrateOptions& o, const std::vector<SearchParameter>& parameters) {
    SearchSettings s;
    s.adaptive = o.search->answer == "adaptive";
    s.grid_points = host_answer_int(o.grid_points);
    // The cast through a signed 64-bit integer makes a negative seed well defined: it wraps modulo
    // 2^64, so seed=-1 becomes 18446744073709551615, the same on each run.
    s.seed = uint64_t(int64_t(std::atol(o.seed->answer.c_str())));
    if (s.adaptive && !o.budget->has_answer)
        host_fatal_error("%s",
                         _("Option <budget>: search=adaptive needs a budget of evaluations (budget=N)"));
    // The 0 stands for a budget not given; it survives just until the grid branch below replaces
    // it, since an adaptive search without a budget has already ended the run.
    s.budget = o.budget->has_answer ? host_answer_int(o.budget) : 0;
    if (!s.adaptive) {
        // The grid is built here merely to count it. With gamma=0.5,1,1.5,2 and
        // compactness_mean=0.1:0.9 at 5 points there are 4 x 5 = 20 combinations, so budget=15
        // ends the run, while budget=20 or more lets it go on.
        const size_t points = grid_candidates(parameters, s.grid_points).size();
        if (o.budget->has_answer && points > size_t(s.budget))
            host_fatal_error(
                _("Option <budget>: the grid has %zu candidates, more than budget=%d; give fewer "
                  "values or search=adaptive"),
                points, s.budget);
        // The exact count replaces a larger budget, so that the "at most" in the progress messages
        // and the percentage in search() are measured against the real number of candidates.
        s.budget = int(points);
    }
    return s;
}

// The default is named after what the evaluations depend on, not after the
// output, so that the same calibration under another output name resumes.
std::string work_dir_of(const CalibrateOptions& o, const CalibrationSetup& setup) {
    // A directory given by the user is taken as it is, with no hash: keeping different
    // calibrations in different directories is then up to the caller.
    if (o.work->has_answer) return host_absolute_path(o.work->answer);
    // Each part is labelled and ends with a line break, so that two different sets of inputs
    // cannot run together into the same text. The searched parameters, factors and patch weight
    // are left out, so runs that differ in those alone share a directory.
    std::string identity = "start " + setup.start_map + "\nreference " + setup.reference_map + "\nruns " +
                           std::to_string(setup.runs) + "\nseed " + std::to_string(setup.seed) + "\n";
    // Paths are made absolute before hashing, so a file named relatively in one directory does not
    // pass for a file of the same name in another. The options are hashed in their given order, so
    // reordering them gives another directory.
    for (const std::string& option : scenario_with_absolute_paths(setup.scenario)) identity += option + "\n";
    return host_absolute_path(host_current_mapset_dir() + "/calib_" + text_hash(identity));
}

// The observed change and what every score needs, with the grid checks.
ScoreInputs score_inputs_of(const CalibrateOptions& o, const std::vector<std::string>& scenario) {
    // The grids are compared before any cells are read: the maps are later matched cell by cell
    // through their index, which has meaning only when all lie on one grid. The start map sets the
    // grid the others are held to.
    const GridCheck grid = start_grid_check(o.start->answer);
    check_same_grid(grid, "reference", o.reference->answer);
    check_same_grid(grid, "developed", scenario_value(scenario, "developed"));
    ComparisonMaps maps;
    maps.rows = raster_window_rows();
    maps.cols = raster_window_cols();
    maps.start = read_developed_cells("start", o.start->answer);
    maps.reference = read_developed_cells("reference", o.reference->answer);
    const std::string neighbours = scenario_value(scenario, "num_neighbors");
    // Patches are connected through 8 neighbours when the scenario says exactly "8"; any other
    // value, or no option at all, gives 4. The sorted factors set the order of the figures of
    // merit in every score and of their columns in the report.
    ScoreInputs in = make_score_inputs(maps, sorted_factors(o.factors), neighbours == "8" ? 8 : 4);
    // The patch mismatch divides by the observed count, mean and median, so a period without new
    // development could not be scored; it is refused here rather than after the first ensemble has
    // run.
    if (in.observed.count == 0)
        host_fatal_error(
            _("Option <reference>: no cell undeveloped in <%s> is developed in <%s>; there is no "
              "observed change to calibrate on"),
            o.start->answer.c_str(), o.reference->answer.c_str());
    return in;
}

// The work directory becomes the current mapset of this run and of every
// ensemble, with the grid of the current region.
void enter_work_dir(const std::string& dir) {
    // The region has to be read from the old mapset before the push below, because
    // host_current_mapset_dir() is asked for the current one. The path is judged first, so that a
    // directory unfit as a mapset is not created.
    std::string error, region;
    const std::string why = mapset_path_problem(dir);
    if (!why.empty())
        host_fatal_error(_("Option <work>: <%s> cannot be the calibration's mapset: %s"), dir.c_str(),
                         why.c_str());
    if (!host_make_directory(dir, error))
        host_fatal_error(_("Option <work>: cannot create <%s>: %s"), dir.c_str(), error.c_str());
    // The copy is tried only when a REGION file could be read; a mapset without one is no error,
    // and the work directory is then left as it is. Only a failed write ends the run.
    if (host_read_text_file(host_current_mapset_dir() + "/REGION", region, error) &&
        !host_write_text_file(dir + "/REGION", region, error))
        host_fatal_error(_("Option <work>: cannot write <%s/REGION>: %s"), dir.c_str(), error.c_str());
    // From here on the current mapset is the work directory, so whatever has to be found relative
    // to the caller's mapset must be resolved before this call.
    host_push_current_mapset(dir);
}

// report_plot's picture of one parameter: FILE_<key>.png beside FILE.png.
std::string parameter_plot_path(const std::string& path, const std::string& key) {
    // "calib.png" with key gamma gives "calib_gamma.png", and so does "calib". The comparison is
    // case-sensitive, so "calib.PNG" gives "calib.PNG_gamma.png"; a bare ".png" has no stem and
    // keeps its whole name in front.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    return (png ? path.substr(0, path.size() - 4) : path) + "_" + key + ".png";
}

// What search() keeps for each candidate beside the total score held in SearchResult: the parts of
// the score, which report_csv() and report_best() need to break the total down again.
struct Evaluated {
    EvaluationScore score;
    // Set by evaluate_candidate() when the evaluation was already there from an earlier run; it
    // feeds the "done before" note and the report's cached column, and has no part in the score.
    bool cached = false;
};

// Relies on runs, score_probability and parameters being set in the setup already. It refuses
// output files up front, so that a long search does not end in a file that cannot be written.
void check_inputs(const CalibrateOptions& o, CalibrationSetup& setup) {
    if (setup.score_probability && setup.runs < 2)
        host_fatal_error(_("Option <runs>: score_map=probability needs at least 2 replicates for a "
                           "probability map (runs=%d)"),
                         setup.runs);
    for (Option* out : {o.output, o.report, o.report_plot, o.holdout, o.holdout_plot, o.projection})
        if (out->has_answer) check_output_file(out->key, out->answer);
    // The pictures per parameter have names the user never typed, so they are checked one by one
    // as well: an existing file of such a name would otherwise be noticed only after the search.
    if (o.report_plot->has_answer)
        for (const SearchParameter& p : setup.parameters)
            check_output_file(o.report_plot->key, parameter_plot_path(o.report_plot->answer, p.key));
}

// The hold-out's maps, years and programs, checked before any work.
bool holdout_of(const CalibrateOptions& o, const std::vector<std::string>& scenario, HoldoutSettings& h) {
    // Any one of these four asks for a hold-out, and then all four are needed. The plot and the
    // number of runs merely refine it, so they are refused when given alone instead of being
    // silently ignored.
    const Option* parts[] = {o.holdout_start, o.holdout_reference, o.holdout_years, o.holdout};
    const bool any =
        std::any_of(std::begin(parts), std::end(parts), [](const Option* p) { return p->has_answer; });
    if (!any) {
        for (const Option* extra : {o.holdout_plot, o.holdout_runs})
            if (extra->has_answer)
                host_fatal_error(_("Option <%s>: needs the hold-out (holdout_start=, "
                                   "holdout_reference=, holdout_years=, holdout=)"),
                                 extra->key.c_str());
        // The settings are left untouched in this case; the caller must go by the returned value
        // and not read them.
        return false;
    }
    for (const Option* p : parts)
        if (!p->has_answer)
            host_fatal_error(_("Option <%s>: the hold-out needs holdout_start=, holdout_reference=, "
                               "holdout_years= and holdout= together"),
                             p->key.c_str());
    // Empty items of the list are skipped, then exactly two rising years must remain: 1991,1999
    // passes, while 1999,1991, a repeated year, a single year or three years end the run.
    std::vector<int> years;
    for (const std::string& a : o.holdout_years->answers)
        if (!a.empty()) years.push_back(std::atoi(a.c_str()));
    if (years.size() != 2 || years[1] <= years[0])
        host_fatal_error(
            _("Option <holdout_years>: give the years of holdout_start and holdout_reference, the "
              "second later (got %s)"),
            o.holdout_years->answer.c_str());
    h.start = o.holdout_start->answer;
    h.reference = o.holdout_reference->answer;
    h.runs = o.holdout_runs->has_answer ? host_answer_int(o.holdout_runs) : 0;
    h.first_year = years[0];
    h.last_year = years[1];
    h.subregions = scenario_value(scenario, "subregions");
    if (h.subregions.empty())
        host_fatal_error("%s",
                         _("The scenario has no <subregions> option; the hold-out's demand is counted per "
                           "subregion"));
    // The hold-out maps are held to the grid of the calibration's start map, not just to each
    // other, because the same region and scenario serve both periods.
    const GridCheck grid = start_grid_check(o.start->answer);
    check_same_grid(grid, "holdout_start", h.start);
    check_same_grid(grid, "holdout_reference", h.reference);
    check_same_grid(grid, "subregions", h.subregions);
    const std::vector<int8_t> start = read_developed_cells("holdout_start", h.start);
    const std::vector<int8_t> reference = read_developed_cells("holdout_reference", h.reference);
    bool change = false;
    // Both vectors have the same length because the grids were found equal above. Excluded cells
    // are -1 and so never count as change, nor does a cell going from 1 to 0; the loop ends at the
    // first new cell.
    for (size_t i = 0; i < start.size() && !change; ++i) change = start[i] == 0 && reference[i] == 1;
    if (!change)
        host_fatal_error(_("Option <holdout_reference>: no cell undeveloped in <%s> is developed in <%s>; "
                           "there is no observed change to judge the hold-out on"),
                         h.start.c_str(), h.reference.c_str());
    check_kernel_options(scenario, "the hold-out");
    h.validate = find_companion("orvane-validate");
    return true;
}

// Builds one line per evaluation in the order of the search. The header and the rows are put
// together separately, so a column added to one must be added at the same place in the other.
std::string report_csv(const CalibrationSetup& setup, const SearchResult& result,
                       const std::map<Candidate, Evaluated>& evaluated, double patch_weight) {
    const ScoreInputs& in = setup.score_inputs;
    std::string text = "evaluation";
    for (const SearchParameter& p : setup.parameters) text += "," + p.key;
    text += ",score,figure_of_merit_gain,patch_mismatch,patch_penalty";
    // Adds two columns per factor, which the rows fill by index from arrays in the same order. The
    // second is named uniform when the probability map is scored, as its reference is then an even
    // share instead of a random allocation.
    for (int f : in.factors)
        text += ",figure_of_merit_" + std::to_string(f) +
                (setup.score_probability ? ",uniform_figure_of_merit_" : ",random_figure_of_merit_") +
                std::to_string(f);
    text +=
        ",patches,mean_patch_size,median_patch_size,observed_patches,observed_mean_patch_size,"
        "observed_median_patch_size,cached,best\n";
    for (size_t i = 0; i < result.evaluated.size(); ++i) {
        // The lookup throws if a candidate is missing, so each candidate listed in the result must
        // have gone through the evaluate function of search(), which is what fills this map.
        const Evaluated& e = evaluated.at(result.evaluated[i]);
        text += std::to_string(i + 1);
        for (const std::string& v : result.evaluated[i]) text += "," + v;
        // A weight of 0 leaves the gain without its patch term, so a line adds up as score = gain
        // - penalty. With a gain of 0.12, a mismatch of 0.5 and a weight of 0.1 the penalty is
        // 0.05 and the score 0.07.
        text += "," + format_csv_number(result.scores[i]) + "," + format_csv_number(total_score(e.score, 0)) +
                "," + format_csv_number(e.score.patch_mismatch) + "," +
                format_csv_number(patch_weight * e.score.patch_mismatch);
        for (size_t k = 0; k < in.factors.size(); ++k)
            text += "," + format_csv_number(e.score.figure_of_merit[k]) + "," +
                    format_csv_number(e.score.random_figure_of_merit[k]);
        // The simulated figures come first and the observed ones after, as in the header. The
        // observed values are the same on every line, so that a line can be read by itself.
        for (double v : {e.score.simulated.count, e.score.simulated.mean_size, e.score.simulated.median_size,
                         in.observed.count, in.observed.mean_size, in.observed.median_size})
            text += "," + format_csv_number(v);
        text += std::string(e.cached ? ",1" : ",0") + (i == result.best ? ",1\n" : ",0\n");
    }
    return text;
}

// The default branch covers the grid, which has no end of its own to report. The text goes both
// into the final message and into the header of the options file, so it must stay on one line.
std::string search_end_text(const SearchResult& result) {
    switch (result.end) {
    case SearchEnd::converged:
        return "the search converged: its sweep at the finest steps found nothing better";
    case SearchEnd::budget:
        return "the search stopped at its budget before converging";
    default:
        return "the grid was evaluated whole";
    }
}

// Writes the best candidate as a scenario, below header lines that start with # to keep them apart
// from the options. A text added to the header must not contain a line break unless a new #
// follows it.
std::string options_file(const CalibrationSetup& setup, const SearchResult& result) {
    const Candidate& best = result.evaluated[result.best];
    std::string text =
        "# orvane options: the best of " + std::to_string(result.evaluated.size()) +
        " candidates of orvane-calibrate, score " + format_csv_number(result.scores[result.best]) + "; " +
        search_end_text(result) + "\n# searched: " + candidate_text(setup.parameters, best) +
        "\n# Maps and files made for the calibration (in " + setup.work_dir + ") belong to its start date.\n";
    // Absolute paths let the scenario be run from another directory than the one the calibration
    // was started in.
    for (const std::string& option : scenario_with_absolute_paths(candidate_scenario(setup, best)))
        text += option + "\n";
    return text;
}

// Writes the options as the caller hands them over, under a header that names the map the
// projection starts from. Without a demand file the header says so, since the scenario cannot be
// complete until that line is added.
std::string projection_file(const CalibrationSetup& setup, const std::vector<std::string>& scenario,
                            const std::string& developed, bool with_demand) {
    std::string text = "# orvane options: a projection from <" + developed +
                       "> with the chosen candidate of orvane-calibrate: its pressure made with the chosen "
                       "kernel (in " +
                       setup.work_dir + "), the calibrated coefficients.\n";
    if (!with_demand)
        text +=
            "# The demand is yours: add a line demand=FILE (orvane-demand writes one from the observed "
            "maps) before running it.\n";
    for (const std::string& option : scenario) text += option + "\n";
    return text;
}

// The hold-out's figures of merit per factor: the probability map with its
// uniform-share reference, the most-likely map with random allocation, the
// replicates' mean and their spread; `top` the highest value of any.
struct HoldoutSeries {
    // The fields are set by position, so they depend on the order in PlotSeries. Each reference
    // has the colour of the series it belongs to, and the replicates' band that of their mean, so
    // the pairs can be told in the picture.
    PlotSeries probability{"probability map", {}, {}, {200, 40, 30}, false, true};
    PlotSeries uniform{"uniform share (its reference)", {}, {}, {200, 40, 30}, true, false};
    PlotSeries likely{"most-likely map", {}, {}, {40, 90, 200}, false, true};
    PlotSeries allocation{"random allocation (its reference)", {}, {}, {40, 90, 200}, true, false};
    PlotSeries mean{"replicates, mean", {}, {}, {30, 140, 60}, false, true};
    PlotSeries spread{"replicates, min to max", {}, {}, {30, 140, 60}, false, false, PlotStyle::band};
    double top = 0;
};

// Sorts the rows of the hold-out table into series by the kind of map named in their first field.
// Columns are found by name, so their order in the table does not matter here.
HoldoutSeries holdout_series(const HoldoutTable& table) {
    const auto column = [&](const std::string& name) {
        // A name that is not in the header gives the index one past the last column; value() below
        // then yields NaN for it instead of reading beyond the row.
        return size_t(std::find(table.columns.begin(), table.columns.end(), name) - table.columns.begin());
    };
    const size_t factor = column("factor"), fom = column("figure_of_merit"),
                 reference = column("reference_figure_of_merit"), random = column("random_figure_of_merit");
    const auto value = [&](const std::vector<std::string>& row, size_t k) {
        return k < row.size() ? std::strtod(row[k].c_str(), nullptr) : std::nan("");
    };
    const auto add = [](PlotSeries& series, double x, double y) {
        series.x.push_back(x);
        series.y.push_back(y);
    };
    HoldoutSeries s;
    // The minimum and the maximum of a factor come in separate rows, so they are collected by
    // factor first and joined after the loop, whatever the order of the rows.
    std::map<double, double> low, high;
    for (const auto& row : table.rows) {
        const double f = value(row, factor), y = value(row, fom);
        if (!std::isfinite(f)) continue;
        if (std::isfinite(y)) s.top = std::max(s.top, y);
        if (row[0] == "probability") {
            add(s.probability, f, y);
            add(s.uniform, f, value(row, reference));
        } else if (row[0] == "most_likely") {
            add(s.likely, f, y);
            add(s.allocation, f, value(row, random));
        } else if (row[0] == "replicates_mean") {
            add(s.mean, f, y);
        } else if (row[0] == "replicates_min") {
            low[f] = y;
        } else if (row[0] == "replicates_max") {
            high[f] = y;
        }
        // The references count towards the top too, so the value axis has room for a reference
        // that lies above the simulated maps.
        for (size_t k : {reference, random})
            if (std::isfinite(value(row, k))) s.top = std::max(s.top, value(row, k));
    }
    for (const auto& [f, y] : low)
        if (high.count(f)) {
            // A factor enters the band only when both its ends are known, which keeps x, y and
            // y_high the same length. The map is sorted by factor, so the band runs from fine to
            // coarse.
            add(s.spread, f, y);
            s.spread.y_high.push_back(high[f]);
        }
    return s;
}

// Figures of merit of the hold-out against the factor, on a log2 axis of
// the probability map's factors.
void write_holdout_plot(const std::string& path, const HoldoutTable& table) {
    const HoldoutSeries s = holdout_series(table);
    LineChart chart;
    chart.title = "hold-out: figure of merit against resolution";
    chart.y = linear_axis("figure of merit", s.top);
    chart.x.title = "resolution (block side, cells)";
    chart.x.log2 = true;
    // The axis follows the probability map alone, so this series must have at least one row, with
    // its factors rising: the first and last are taken as the ends.
    const std::vector<double>& factors = s.probability.x;
    chart.x.low = factors.front();
    // A single factor would give an axis of no width, so its upper end is set one doubling higher:
    // a lone factor 4 gives an axis from 4 to 8.
    chart.x.high = factors.back() > factors.front() ? factors.back() : factors.front() * 2;
    for (double f : factors) {
        chart.x.ticks.push_back(f);
        chart.x.tick_labels.push_back(std::to_string(int(f)));
    }
    // Kinds of map that had no rows in the table are left out, so the chart has no series without
    // points.
    for (const PlotSeries* series :
         {&s.spread, &s.probability, &s.uniform, &s.likely, &s.allocation, &s.mean})
        if (!series->x.empty()) chart.series.push_back(*series);
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <holdout_plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
}

const char* kScoreTitle = "score (figure-of-merit gain \u2212 patch weight \u00d7 mismatch)";

// Scores in the order of the search, or against one parameter's value: every
// finite score as a point, the best one as its own series.
LineChart score_chart(const SearchResult& result, const std::vector<double>& x, const std::string& title) {
    // x must have an entry for each score, at the same index. The best evaluation goes into its
    // own series and not into both, so it is drawn once, in its own colour.
    PlotSeries all{"evaluations", {}, {}, {40, 90, 200}, false, true, PlotStyle::points};
    PlotSeries best{"best", {}, {}, {210, 50, 30}, false, true, PlotStyle::points};
    // Starting from the infinities lets the first finite score set both ends. Failed evaluations
    // are skipped before this point is reached in the loop, since a single one would otherwise
    // spoil the range of the axis.
    double low = INFINITY, high = -INFINITY;
    size_t failed = 0;
    for (size_t i = 0; i < result.scores.size(); ++i) {
        const double score = result.scores[i];
        if (!std::isfinite(score)) {
            ++failed;
            continue;
        }
        PlotSeries& series = i == result.best ? best : all;
        series.x.push_back(x[i]);
        series.y.push_back(score);
        low = std::min(low, score);
        high = std::max(high, score);
    }
    LineChart chart;
    chart.title = title;
    chart.y = linear_axis(kScoreTitle, low, high);
    chart.series = {all, best};
    char best_score[32];
    std::snprintf(best_score, sizeof best_score, "%.4g", result.scores[result.best]);
    // Evaluations are counted from 1 here, as in the report's first column and on the axis of the
    // first picture, so the number can be looked up in either.
    chart.note = "best: evaluation " + std::to_string(result.best + 1) + ", score " + best_score + "; " +
                 std::to_string(result.scores.size()) + " evaluations";
    if (failed > 0) chart.note += ", " + std::to_string(failed) + " failed (not drawn)";
    return chart;
}

void write_score_chart(const std::string& path, const LineChart& chart) {
    std::string error;
    if (!write_line_chart_png(path, chart, error))
        host_fatal_error(_("Option <report_plot>: cannot write <%s>: %s"), path.c_str(), error.c_str());
    host_verbose_message(_("File <%s> written"), path.c_str());
}

// The score per evaluation, and for each searched parameter the score
// against its value; words sit at their index, labelled with the word.
void write_report_plots(const std::string& path, const CalibrationSetup& setup, const SearchResult& result) {
    const size_t n = result.evaluated.size();
    std::vector<double> order(n);
    // The horizontal position is the evaluation's number, counted from 1, while the axis begins at
    // 0.
    for (size_t i = 0; i < n; ++i) order[i] = double(i + 1);
    LineChart chart = score_chart(result, order, "calibration: score per evaluation");
    chart.x = linear_axis("evaluation", 0, double(n));
    // Evaluations are counted: no tick between two of them.
    for (size_t t = chart.x.ticks.size(); t-- > 0;)
        if (chart.x.ticks[t] != std::floor(chart.x.ticks[t])) {
            // The tick and its label share an index and have to go together. The loop runs from
            // the end, so an erase does not shift the entries still to be looked at: of the ticks
            // 0, 2.5 and 5 the middle one goes.
            chart.x.ticks.erase(chart.x.ticks.begin() + long(t));
            chart.x.tick_labels.erase(chart.x.tick_labels.begin() + long(t));
        }
    write_score_chart(path, chart);
    for (size_t k = 0; k < setup.parameters.size(); ++k) {
        const SearchParameter& p = setup.parameters[k];
        const bool words = p.kind == ParameterKind::word;
        std::vector<double> x(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string& value = result.evaluated[i][k];
            // A word has no number to plot, so its position in the list of values serves as one:
            // with gravity,kernel the first sits at 0 and the second at 1.
            x[i] = words ? double(std::find(p.values.begin(), p.values.end(), value) - p.values.begin())
                         : std::strtod(value.c_str(), nullptr);
        }
        LineChart by_value = score_chart(result, x, "calibration: score against " + p.key);
        if (words) {
            by_value.x.title = p.key;
            // Half a step of margin on each side keeps the outer words off the frame: two words at
            // 0 and 1 get an axis from -0.5 to 1.5.
            by_value.x.low = -0.5;
            by_value.x.high = double(p.values.size()) - 0.5;
            for (size_t w = 0; w < p.values.size(); ++w) {
                by_value.x.ticks.push_back(double(w));
                by_value.x.tick_labels.push_back(p.values[w]);
            }
        } else {
            // A range spans the axis with its own limits, even if no evaluation came near them. A
            // list need not be sorted, so its limits are found by going through the values:
            // 2,0.5,1 gives 0.5 to 2.
            double low = p.low, high = p.high;
            if (!p.range) {
                low = INFINITY, high = -INFINITY;
                for (const std::string& v : p.values) {
                    low = std::min(low, std::strtod(v.c_str(), nullptr));
                    high = std::max(high, std::strtod(v.c_str(), nullptr));
                }
            }
            by_value.x = linear_axis(p.key, low, high);
        }
        write_score_chart(parameter_plot_path(path, p.key), by_value);
    }
}

// Runs the search with a function that evaluates, records and reports one candidate, and returns
// its total score for run_search() to compare. The caller keeps the map of the parts, which the
// report needs after the search.
SearchResult search(const CalibrationSetup& setup, const SearchSettings& settings, double patch_weight,
                    std::map<Candidate, Evaluated>& evaluated) {
    int done = 0;
    auto evaluate = [&](const Candidate& c) {
        // The entry is made before the evaluation and filled in place. References into a std::map
        // stay valid when others are inserted, so e can be used to the end of the function.
        Evaluated& e = evaluated[c];
        // The evaluation's own progress would interleave with the search's.
        const host::Verbosity verbosity = host_verbosity();
        // Only the normal level is lowered: someone who asked for more output still gets the
        // ensemble's messages, and a quiet run stays as it is. The level is put back before the
        // candidate's own line is printed.
        if (verbosity == host::Verbosity::Normal) host_set_verbosity(host::Verbosity::Quiet);
        e.score = evaluate_candidate(setup, c, e.cached);
        host_set_verbosity(verbosity);
        const double score = total_score(e.score, patch_weight);
        // Evaluations found in the work directory are counted like new ones, so a resumed run
        // moves quickly through the same numbers up to the point where it stopped.
        ++done;
        host_message(_("Candidate %d of at most %d%s: %s: score %s"), done, settings.budget,
                     e.cached ? " (done before)" : "", candidate_text(setup.parameters, c).c_str(),
                     format_csv_number(score).c_str());
        // A failed candidate still gets its line with the score, but no breakdown, as its parts
        // hold no finite figures to explain.
        if (score_is_finite(e.score))
            for (const std::string& line : explain_score(e.score, setup.score_inputs, patch_weight))
                host_message("  %s", line.c_str());
        host_percent(done, settings.budget, 1);
        return score;
    };
    return run_search(setup.parameters, settings, evaluate);
}

// The calibration's setup from its options, every input checked before any
// work; the work directory is set apart.
CalibrationSetup calibration_setup(const CalibrateOptions& o, const std::vector<std::string>& after,
                                   SearchSettings& settings) {
    // The order matters: the scenario and the parameters come first, as the search settings and
    // the checks build on them, and the cheap checks of options and output files come before the
    // maps are read. The work_dir field stays empty here and is set by run_calibration().
    CalibrationSetup setup;
    setup.scenario = scenario_of(o, after);
    setup.parameters = parameters_of(o);
    settings = search_settings(o, setup.parameters);
    setup.runs = host_answer_int(o.runs);
    setup.seed = std::atol(o.seed->answer.c_str());
    setup.score_probability = o.score_map->answer == "probability";
    setup.refit_potential = o.potential_fit->answer == "refit";
    check_inputs(o, setup);
    setup.ensemble = find_companion("orvane-ensemble");
    setup.ensemble_options = engine_arguments(o.engine);
    setup.start_map = o.start->answer;
    setup.reference_map = o.reference->answer;
    // Reads the maps while the current mapset is still the caller's, so map names mean what they
    // meant on the command line.
    setup.score_inputs = score_inputs_of(o, setup.scenario);
    return setup;
}

// The projection's demand file as an absolute path, empty without one.
std::string projection_demand_of(const CalibrateOptions& o, const std::vector<std::string>& scenario) {
    // The scenario's kernel options are checked before the search, because the projection makes a
    // pressure map with the chosen kernel once the search is over, when a refusal would come too
    // late.
    if (o.projection->has_answer) check_kernel_options(scenario, "projection=");
    if (o.projection_demand->has_answer && !o.projection->has_answer)
        host_fatal_error("%s", _("Option <projection_demand>: needs projection="));
    // Made absolute because the path ends up in a scenario that may be run from elsewhere. An
    // empty string means no demand file, which projection_file() turns into a note for the user.
    const std::string demand =
        o.projection_demand->has_answer ? host_absolute_path(o.projection_demand->answer) : std::string();
    if (!demand.empty() && !host_file_exists(demand))
        host_fatal_error(_("Option <projection_demand>: file <%s> does not exist"),
                         o.projection_demand->answer.c_str());
    return demand;
}

// Merely warns and does not end the run: the calibration itself can still read such a predictor
// from this directory, and the limit concerns the scenarios it writes.
void warn_relative_predictors(const std::vector<std::string>& scenario) {
    for (const std::string& name : relative_predictors(scenario))
        host_warning(_("Predictor <%s> is a relative path: the scenarios written keep it as given (the "
                       "coefficient file names it so), so they read it only from this directory; give "
                       "predictors as map names or absolute paths"),
                     name.c_str());
}

// Tells the outcome and, when it helps, why the scores are negative. The best score is the
// highest, so if it is below 0 the other finite ones are too.
void report_best(const CalibrationSetup& setup, const SearchResult& result, const EvaluationScore& chosen,
                 double patch_weight) {
    const Candidate& best = result.evaluated[result.best];
    host_message(_("Best of %zu candidates: %s (score %s); %s"), result.evaluated.size(),
                 candidate_text(setup.parameters, best).c_str(),
                 format_csv_number(result.scores[result.best]).c_str(), search_end_text(result).c_str());
    // Speaks up just when the patch term alone turns the sign: a gain of 0.05 with a mismatch of
    // 0.8 and a weight of 0.1 scores 0.05 - 0.08 = -0.03. With a gain of 0 or less the weight is
    // not the cause and nothing is said.
    if (result.scores[result.best] < 0 && total_score(chosen, 0) > 0)
        host_message(_("Every score is below 0: even the best candidate's patch term (%s x mismatch %s) "
                       "outweighs its figure-of-merit gain (%s); patch_weight= sets the balance"),
                     format_csv_number(patch_weight).c_str(),
                     format_csv_number(chosen.patch_mismatch).c_str(),
                     format_csv_number(total_score(chosen, 0)).c_str());
}

// What the search found: the chosen candidate over the hold-out and from
// the last date, then every output, written once all of them are made.
void write_results(const CalibrateOptions& o, const CalibrationSetup& setup, const SearchResult& result,
                   const std::map<Candidate, Evaluated>& evaluated, double patch_weight,
                   const HoldoutSettings* holdout, const std::string& projection_demand) {
    const std::vector<std::string> best_scenario = candidate_scenario(setup, result.evaluated[result.best]);
    HoldoutTable table;
    // The hold-out ensemble and the projection's scenario are both made before the first output is
    // written, so a failure in either leaves no half set of results behind.
    if (holdout) table = run_holdout(setup, best_scenario, *holdout);
    std::string projection;
    if (o.projection->has_answer) {
        // The projection starts from the last observed date: the end of the hold-out when there is
        // one, otherwise the end of the calibration period.
        const std::string last = holdout ? holdout->reference : setup.reference_map;
        projection =
            projection_file(setup, projection_scenario(setup, best_scenario, last, projection_demand), last,
                            !projection_demand.empty());
    }
    if (o.report->has_answer)
        write_output_file("report", o.report->answer, report_csv(setup, result, evaluated, patch_weight));
    if (o.report_plot->has_answer) write_report_plots(o.report_plot->answer, setup, result);
    write_output_file("output", o.output->answer, options_file(setup, result));
    if (holdout) {
        write_output_file("holdout", o.holdout->answer, holdout_csv(table));
        if (o.holdout_plot->has_answer) write_holdout_plot(o.holdout_plot->answer, table);
    }
    if (o.projection->has_answer) write_output_file("projection", o.projection->answer, projection);
}

// Leads the run through its stages: options and maps are checked, the work directory becomes the
// mapset, the search runs, and the results are written. Everything that can refuse the input by
// itself stands before enter_work_dir(), so a refused run creates no directory.
int run_calibration(const CalibrateOptions& o, const std::vector<std::string>& after) {
    SearchSettings settings;
    CalibrationSetup setup = calibration_setup(o, after, settings);
    HoldoutSettings holdout;
    const bool with_holdout = holdout_of(o, setup.scenario, holdout);
    const std::string projection_demand = projection_demand_of(o, setup.scenario);
    warn_relative_predictors(setup.scenario);
    // The directory's name is derived from the maps, runs, seed and scenario in the setup, so this
    // has to follow calibration_setup(). It is also needed before the search, as the header texts
    // and candidates refer to it.
    setup.work_dir = work_dir_of(o, setup);
    enter_work_dir(setup.work_dir);
    host_verbose_message(_("Work directory: %s"), setup.work_dir.c_str());

    const double patch_weight = host_answer_double(o.patch_weight);
    std::map<Candidate, Evaluated> evaluated;
    const SearchResult result = search(setup, settings, patch_weight, evaluated);
    report_best(setup, result, evaluated.at(result.evaluated[result.best]).score, patch_weight);
    // The hold-out is handed over as a pointer that is null without one; write_results() tests
    // that pointer and never the settings themselves.
    write_results(o, setup, result, evaluated, patch_weight, with_holdout ? &holdout : nullptr,
                  projection_demand);
    return 0;
}

// Splits the command line at the double dash first, so the parser sees this program's own options
// and not the engine's, whose names it would not know.
int run(int argc, char** argv) {
    host_init("orvane-calibrate");
    std::vector<char*> own;
    const std::vector<std::string> after = split_at_double_dash(argc, argv, own);
    const CalibrateOptions o = define_options();
    const int parsed = host_parser(static_cast<int>(own.size()), own.data());
    // Any result but 0 means there is nothing to calibrate; the host turns it into the exit status
    // of the process.
    if (parsed != 0) return host_parser_exit_status(parsed);
    return run_calibration(o, after);
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
