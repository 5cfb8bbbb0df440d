// orvane-calibrate: hindcast calibration. Searches orvane's kernel, patch
// and incentive settings over a calibration period, running every candidate
// as a replicate ensemble and scoring it against the observed development.
#include <cstdlib>
#include <cstring>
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
#include "tools/tool_options.h"

namespace {

struct CalibrateOptions {
    Option *scenario, *start, *reference, *output, *report, *work;
    Option *runs, *seed, *engine, *jobs, *partition, *time, *memory, *cpus;
    Option *search, *budget, *grid_points;
    Option *factors, *score_map, *patch_weight, *potential_fit;
    std::vector<Option*> parameters;  // in the order of searchable_parameters()
};

Option* in_section(Option* o, const char* section) {
    o->guisection = _(section);
    return o;
}

Option* define_text(const char* key, const char* description, const char* section) {
    Option* o = host_define_option();
    o->key = key;
    o->description = _(description);
    o->guisection = _(section);
    return o;
}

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
    "coefficients again for each kernel from the change between start and reference. Evaluations are "
    "kept in the work directory, so the same command run again resumes where it stopped.";

void define_run_options(CalibrateOptions& o) {
    o.scenario = define_text("scenario", "File of orvane options, one per line (instead of options after --)",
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
    o.work = define_text("work",
                         "Directory of the evaluations (default: output's name without extension + _calib)",
                         "Calibration");
    o.work->key_desc = "name";
    o.runs =
        in_section(define_int_option("runs", false, "5", "1-", "Replicates of every candidate"), "Ensemble");
    o.seed =
        in_section(define_int_option("seed", false, "1", nullptr,
                                     "Seed of replicate 0 (replicate i: seed + i), and of the random start"),
                   "Ensemble");
    o.engine = in_section(define_word_option("engine", "local,slurm", "local",
                                             "orvane-ensemble's engine: GNU parallel or a Slurm job array"),
                          "Ensemble");
    o.jobs =
        in_section(define_int_option("jobs", false, nullptr, "1-", "Replicates running at once"), "Ensemble");
    o.partition = define_text("partition", "Slurm partition (passed to orvane-ensemble)", "Ensemble");
    o.time = define_text("time", "Slurm time limit of a replicate (passed to orvane-ensemble)", "Ensemble");
    o.memory = define_text("mem", "Slurm memory of a replicate (passed to orvane-ensemble)", "Ensemble");
    o.cpus = in_section(define_int_option("cpus", false, nullptr, "1-", "Slurm processors per replicate"),
                        "Ensemble");
}

void define_search_options(CalibrateOptions& o) {
    o.search = in_section(define_word_option("search", "grid,adaptive", "grid",
                                             "Every combination of the values, or a coordinate search from a "
                                             "seeded random start within budget"),
                          "Search");
    o.budget = in_section(define_int_option("budget", false, nullptr, "1-",
                                            "Candidates evaluated at most (needed by search=adaptive)"),
                          "Search");
    o.grid_points = in_section(
        define_int_option("grid_points", false, "5", "2-", "Evenly spaced values of a range on the grid"),
        "Search");
    for (const SearchableParameter& p : searchable_parameters()) {
        o.parameters.push_back(define_text(p.key,
                                           p.kind == ParameterKind::word
                                               ? "Values to search (a list)"
                                               : "Values to search: a list or low:high",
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

CalibrateOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Calibrates orvane's settings against observed development.");
    module->description = _(kDescription);
    for (const char* k : {"raster", "calibration", "figure of merit", "ensemble"}) host_add_keyword(_(k));
    // The README's example, word for word.
    module->examples = {
        {_("Search the kernel's gamma, the compactness and the approach over 1985 to 1991, 40 candidates of 5 "
           "replicates at most:"),
         "orvane-calibrate start=dev1985 reference=dev1991 runs=5 seed=1 \\\n"
         "  gamma=0.5,1,1.5,2 compactness_mean=0.1:0.9 development_pressure_approach=gravity,kernel \\\n"
         "  search=adaptive budget=40 factors=1,2,4,8,16,32,64 patch_weight=0.1 \\\n"
         "  output=best.scenario report=calibration.csv scenario=calib.scenario"}};
    CalibrateOptions o;
    define_run_options(o);
    define_search_options(o);
    return o;
}

std::vector<std::string> split_at_double_dash(int argc, char** argv, std::vector<char*>& own) {
    std::vector<std::string> after;
    bool found = false;
    for (int i = 0; i < argc; ++i) {
        if (!found && i > 0 && std::strcmp(argv[i], "--") == 0)
            found = true;
        else if (found)
            after.emplace_back(argv[i]);
        else
            own.push_back(argv[i]);
    }
    return after;
}

std::vector<std::string> scenario_of(const CalibrateOptions& o, const std::vector<std::string>& after) {
    if (o.scenario->has_answer && !after.empty())
        host_fatal_error("%s", _("Give the scenario either after -- or as scenario=FILE, not both"));
    std::vector<std::string> scenario =
        o.scenario->has_answer ? read_scenario_file(o.scenario->answer) : after;
    if (scenario.empty())
        host_fatal_error("%s", _("No scenario: give orvane's options after -- or scenario=FILE"));
    for (const std::string& option : scenario) {
        const std::string why = scenario_refusal(option);
        if (!why.empty()) host_fatal_error(_("Scenario option <%s>: %s"), option.c_str(), why.c_str());
    }
    if (scenario_value(scenario, "developed").empty())
        host_fatal_error("%s", _("The scenario has no <developed> option"));
    return scenario;
}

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

SearchSettings search_settings(const CalibrateOptions& o, const std::vector<SearchParameter>& parameters) {
    SearchSettings s;
    s.adaptive = o.search->answer == "adaptive";
    s.grid_points = int_answer(o.grid_points);
    s.seed = uint64_t(int64_t(std::atol(o.seed->answer.c_str())));
    if (s.adaptive && !o.budget->has_answer)
        host_fatal_error("%s",
                         _("Option <budget>: search=adaptive needs a budget of evaluations (budget=N)"));
    s.budget = o.budget->has_answer ? int_answer(o.budget) : 0;
    if (!s.adaptive) {
        const size_t points = grid_candidates(parameters, s.grid_points).size();
        if (o.budget->has_answer && points > size_t(s.budget))
            host_fatal_error(
                _("Option <budget>: the grid has %zu candidates, more than budget=%d; give fewer "
                  "values or search=adaptive"),
                points, s.budget);
        s.budget = int(points);
    }
    return s;
}

std::string find_ensemble() {
    std::string beside = host_executable_directory() + "/orvane-ensemble";
    if (host_is_executable(beside)) return beside;
    std::string on_path = host_find_program("orvane-ensemble");
    if (on_path.empty())
        host_fatal_error(_("Cannot find orvane-ensemble beside orvane-calibrate (%s) or on PATH"),
                         host_executable_directory().c_str());
    return on_path;
}

std::vector<std::string> ensemble_options(const CalibrateOptions& o) {
    std::vector<std::string> options{"engine=" + o.engine->answer};
    for (Option* passed : {o.jobs, o.partition, o.time, o.memory, o.cpus})
        if (passed->has_answer) options.push_back(passed->key + "=" + passed->answer);
    return options;
}

std::string work_dir_of(const CalibrateOptions& o) {
    if (o.work->has_answer) return host_absolute_path(o.work->answer);
    std::string base = o.output->answer;
    const size_t slash = base.rfind('/'), dot = base.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) base.resize(dot);
    return host_absolute_path(base + "_calib");
}

// The observed change and what every score needs, with the grid checks.
ScoreInputs score_inputs_of(const CalibrateOptions& o, const std::vector<std::string>& scenario) {
    const GridCheck grid = start_grid_check(o.start->answer);
    check_same_grid(grid, "reference", o.reference->answer);
    check_same_grid(grid, "developed", scenario_value(scenario, "developed"));
    ComparisonMaps maps;
    maps.rows = raster_window_rows();
    maps.cols = raster_window_cols();
    maps.start = read_developed_cells("start", o.start->answer);
    maps.reference = read_developed_cells("reference", o.reference->answer);
    const std::string neighbours = scenario_value(scenario, "num_neighbors");
    ScoreInputs in = make_score_inputs(maps, sorted_factors(o.factors), neighbours == "8" ? 8 : 4);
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
    std::string error, region;
    const std::string why = mapset_path_problem(dir);
    if (!why.empty())
        host_fatal_error(_("Option <work>: <%s> cannot be the calibration's mapset: %s"), dir.c_str(),
                         why.c_str());
    if (!host_make_directory(dir, error))
        host_fatal_error(_("Option <work>: cannot create <%s>: %s"), dir.c_str(), error.c_str());
    if (host_read_text_file(host_current_mapset_dir() + "/REGION", region, error) &&
        !host_write_text_file(dir + "/REGION", region, error))
        host_fatal_error(_("Option <work>: cannot write <%s/REGION>: %s"), dir.c_str(), error.c_str());
    host_push_current_mapset(dir);
}

struct Evaluated {
    EvaluationScore score;
    bool cached = false;
};

void check_inputs(const CalibrateOptions& o, CalibrationSetup& setup) {
    if (setup.score_probability && setup.runs < 2)
        host_fatal_error(_("Option <runs>: score_map=probability needs at least 2 replicates for a "
                           "probability map (runs=%d)"),
                         setup.runs);
    for (Option* out : {o.output, o.report})
        if (out->has_answer) check_output_file(out->key, out->answer);
}

std::string report_csv(const CalibrationSetup& setup, const SearchResult& result,
                       const std::map<Candidate, Evaluated>& evaluated) {
    const ScoreInputs& in = setup.score_inputs;
    std::string text = "evaluation";
    for (const SearchParameter& p : setup.parameters) text += "," + p.key;
    text += ",score,figure_of_merit_gain,patch_mismatch";
    for (int f : in.factors)
        text += ",figure_of_merit_" + std::to_string(f) + ",random_figure_of_merit_" + std::to_string(f);
    text +=
        ",patches,mean_patch_size,median_patch_size,observed_patches,observed_mean_patch_size,"
        "observed_median_patch_size,cached,best\n";
    for (size_t i = 0; i < result.evaluated.size(); ++i) {
        const Evaluated& e = evaluated.at(result.evaluated[i]);
        text += std::to_string(i + 1);
        for (const std::string& v : result.evaluated[i]) text += "," + v;
        text += "," + format_csv_number(result.scores[i]) + "," + format_csv_number(total_score(e.score, 0)) +
                "," + format_csv_number(e.score.patch_mismatch);
        for (size_t k = 0; k < in.factors.size(); ++k)
            text += "," + format_csv_number(e.score.figure_of_merit[k]) + "," +
                    format_csv_number(e.score.random_figure_of_merit[k]);
        for (double v : {e.score.simulated.count, e.score.simulated.mean_size, e.score.simulated.median_size,
                         in.observed.count, in.observed.mean_size, in.observed.median_size})
            text += "," + format_csv_number(v);
        text += std::string(e.cached ? ",1" : ",0") + (i == result.best ? ",1\n" : ",0\n");
    }
    return text;
}

std::string options_file(const CalibrationSetup& setup, const SearchResult& result) {
    const Candidate& best = result.evaluated[result.best];
    std::string text =
        "# orvane options: the best of " + std::to_string(result.evaluated.size()) +
        " candidates of orvane-calibrate, score " + format_csv_number(result.scores[result.best]) +
        "\n# searched: " + candidate_text(setup.parameters, best) +
        "\n# Maps and files made for the calibration (in " + setup.work_dir + ") belong to its start date.\n";
    for (const std::string& option : candidate_scenario(setup, best)) text += option + "\n";
    return text;
}

SearchResult search(const CalibrationSetup& setup, const SearchSettings& settings, double patch_weight,
                    std::map<Candidate, Evaluated>& evaluated) {
    int done = 0;
    auto evaluate = [&](const Candidate& c) {
        Evaluated& e = evaluated[c];
        // The evaluation's own progress would interleave with the search's.
        const host::Verbosity verbosity = host_verbosity();
        if (verbosity == host::Verbosity::Normal) host_set_verbosity(host::Verbosity::Quiet);
        e.score = evaluate_candidate(setup, c, e.cached);
        host_set_verbosity(verbosity);
        const double score = total_score(e.score, patch_weight);
        ++done;
        host_message(_("Candidate %d of at most %d%s: %s: score %s"), done, settings.budget,
                     e.cached ? " (done before)" : "", candidate_text(setup.parameters, c).c_str(),
                     format_csv_number(score).c_str());
        host_percent(done, settings.budget, 1);
        return score;
    };
    return run_search(setup.parameters, settings, evaluate);
}

int run_calibration(const CalibrateOptions& o, const std::vector<std::string>& after) {
    CalibrationSetup setup;
    setup.scenario = scenario_of(o, after);
    setup.parameters = parameters_of(o);
    const SearchSettings settings = search_settings(o, setup.parameters);
    setup.runs = int_answer(o.runs);
    setup.seed = std::atol(o.seed->answer.c_str());
    setup.score_probability = o.score_map->answer == "probability";
    setup.refit_potential = o.potential_fit->answer == "refit";
    check_inputs(o, setup);
    setup.ensemble = find_ensemble();
    setup.ensemble_options = ensemble_options(o);
    setup.start_map = o.start->answer;
    setup.reference_map = o.reference->answer;
    setup.score_inputs = score_inputs_of(o, setup.scenario);
    setup.work_dir = work_dir_of(o);
    enter_work_dir(setup.work_dir);

    std::map<Candidate, Evaluated> evaluated;
    const SearchResult result = search(setup, settings, double_answer(o.patch_weight), evaluated);
    const Candidate& best = result.evaluated[result.best];
    host_message(_("Best of %zu candidates: %s (score %s)"), result.evaluated.size(),
                 candidate_text(setup.parameters, best).c_str(),
                 format_csv_number(result.scores[result.best]).c_str());
    if (o.report->has_answer)
        write_output_file("report", o.report->answer, report_csv(setup, result, evaluated));
    write_output_file("output", o.output->answer, options_file(setup, result));
    return 0;
}

int run(int argc, char** argv) {
    host_init("orvane-calibrate", "");
    std::vector<char*> own;
    const std::vector<std::string> after = split_at_double_dash(argc, argv, own);
    const CalibrateOptions o = define_options();
    const int parsed = host_parser(static_cast<int>(own.size()), own.data());
    if (parsed == 2) return 0;
    if (parsed != 0) return 1;
    return run_calibration(o, after);
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
