// Hindcast calibration of orvane: a grid or adaptive search over the
// pressure kernel, the patch settings and the incentive power, every
// candidate run as a replicate ensemble and scored against the development
// observed over the calibration period.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/patches.h"
#include "tools/validation.h"

// ---- Searched parameters --------------------------------------------------------

enum class ParameterKind { integer, number, word };

struct SearchParameter {
    std::string key;  // orvane's option
    ParameterKind kind = ParameterKind::number;
    bool range = false;
    std::vector<std::string> values;  // a list: numbers ascending, words as given
    double low = 0, high = 0;         // a range: every value from low to high
};

// orvane's options the search may vary, in the order candidates list them.
struct SearchableParameter {
    const char* key;
    ParameterKind kind;
    const char* words;  // allowed words of a word parameter
};
const std::vector<SearchableParameter>& searchable_parameters();
// Whether the option changes the pressure kernel (so the initial pressure map).
bool changes_pressure_kernel(const std::string& key);

// "a,b,c" (a list) or "low:high" (a range of a numeric parameter); ends the
// run naming option `key` for anything else.
SearchParameter parse_search_parameter(const SearchableParameter& searchable, const std::string& text);

// A value as the candidates give it to orvane: an integer, or a number of
// at most six significant digits.
std::string format_parameter_value(double value, ParameterKind kind);

// One value per searched parameter, in their order.
using Candidate = std::vector<std::string>;
// "gamma=1.5 compactness_mean=0.4": the candidate's orvane options.
std::string candidate_text(const std::vector<SearchParameter>& parameters, const Candidate& candidate);

// A range on a grid: `points` evenly spaced values from low to high (an
// integer range rounded, each value once); a list as it is.
std::vector<std::string> grid_values(const SearchParameter& parameter, int points);
// Every combination, the last parameter varying fastest.
std::vector<Candidate> grid_candidates(const std::vector<SearchParameter>& parameters, int points);

// ---- The search -----------------------------------------------------------------

struct SearchSettings {
    bool adaptive = false;
    int budget = 0;       // distinct candidates evaluated at most (adaptive)
    int grid_points = 5;  // values of a range on the grid
    uint64_t seed = 1;    // the adaptive search's random start
};

// How a search ended: a grid evaluated whole, an adaptive search whose
// sweep at the finest steps found nothing better, or one that spent its
// budget before that.
enum class SearchEnd { grid, converged, budget };

struct SearchResult {
    std::vector<Candidate> evaluated;  // in order, each once
    std::vector<double> scores;        // higher is better
    size_t best = 0;                   // index of the best finite score (the first of equal ones)
    SearchEnd end = SearchEnd::grid;
};

// Grid: every grid candidate. Adaptive: coordinate search from a seeded
// random start. Every numeric list is walked to the next value below and
// above, a word list tries every other word, a range steps by a quarter of
// its width, halved after every sweep that finds nothing better (down to
// 1/64 of the width; 1 for integers). The search ends when a sweep at the
// finest steps finds nothing better or after `budget` distinct candidates.
// `evaluate` is asked once per distinct candidate; a score that is not
// finite is a failed evaluation, never the best, and ends the run when no
// candidate has a finite one.
SearchResult run_search(const std::vector<SearchParameter>& parameters, const SearchSettings& settings,
                        const std::function<double(const Candidate&)>& evaluate);

// ---- Scores ---------------------------------------------------------------------

// Patches of new development: how many, their mean and median size (cells).
struct PatchMetrics {
    double count = 0, mean_size = 0, median_size = 0;
};
PatchMetrics patch_metrics(const std::vector<NewPatch>& patches);
// Mean of the relative differences of count, mean size and median size
// from the observed ones (each |simulated - observed| / observed).
double patch_mismatch(const PatchMetrics& simulated, const PatchMetrics& observed);

// What every evaluation is scored against.
struct ScoreInputs {
    ComparisonMaps maps;  // rows, cols, start and reference (no subregions; simulated unused)
    std::vector<int> factors;
    int neighbours = 4;  // connectivity of patches, the scenario's num_neighbors
    PatchMetrics observed;
};
// The observed new patches of `maps.start` to `maps.reference`.
ScoreInputs make_score_inputs(ComparisonMaps maps, const std::vector<int>& factors, int neighbours);

// The parts of an evaluation's score, kept so that a cached evaluation is
// scored again with another patch weight.
struct EvaluationScore {
    int replicates = 0;
    // Per factor: the mean over replicates (or the probability map's value),
    // and its reference: random allocation of the same quantity for hard
    // maps, the uniform-share map for a probability map.
    std::vector<double> figure_of_merit, random_figure_of_merit;
    bool uniform_reference = false;  // the reference is the uniform-share map
    PatchMetrics simulated;          // mean over replicates
    double patch_mismatch = 0;       // mean over replicates of each replicate's mismatch
};

// Simulated development at the end of an orvane output map (-1 and
// abandoned cells undeveloped, 0 or a step developed, null excluded).
std::vector<int8_t> developed_at_end(const std::vector<int32_t>& output_map);

// Adds one replicate's comparison and patches (replicate scoring), and its
// patches only when `figures` is false (the probability map gives them).
void add_replicate(const ScoreInputs& inputs, const std::vector<int32_t>& output_map, bool figures,
                   EvaluationScore& score);
// Sets the figures from an ensemble's probability map.
void add_probability_map(const ScoreInputs& inputs, const std::vector<float>& probability,
                         EvaluationScore& score);
// Turns the sums add_replicate made into means over the replicates.
void finish_score(EvaluationScore& score, bool figures_from_replicates);

// Whether every part of the score is a finite number (a failed evaluation
// has one that is not).
bool score_is_finite(const EvaluationScore& score);
// The score: mean over factors of (figure of merit - random figure of
// merit) minus patch_weight times the patch mismatch; NaN for a score that
// is not finite.
double total_score(const EvaluationScore& score, double patch_weight);

// What an evaluation scored and why, for people: the score as the
// figure-of-merit gain less the patch term, then the gain at every factor
// against its random reference, then the patches against the observed ones.
std::vector<std::string> explain_score(const EvaluationScore& score, const ScoreInputs& inputs,
                                       double patch_weight);

// The cached form of an evaluation (one "key value" line each, numbers
// exact) and back; false when the text is not one of `factors`, is cut
// short, or holds a number that is not finite.
std::string score_text(const EvaluationScore& score, const std::vector<int>& factors);
bool parse_score_text(const std::string& text, const std::vector<int>& factors, EvaluationScore& score);

// ---- Evaluations through the ensemble runner ------------------------------------

struct CalibrationSetup {
    std::vector<std::string> scenario;  // orvane's options without seed and output
    std::vector<SearchParameter> parameters;
    std::string work_dir;                       // absolute; the current mapset of every ensemble
    std::string ensemble;                       // orvane-ensemble executable
    std::vector<std::string> ensemble_options;  // engine=, jobs=, ... passed on
    int runs = 1;
    long seed = 1;
    bool refit_potential = false;
    bool score_probability = false;  // score_map=probability
    ScoreInputs score_inputs;
    std::string start_map, reference_map;  // for the refit and the cache key
};

// 64-bit FNV-1a of a text, as 16 hexadecimal digits: names of cached work.
std::string text_hash(const std::string& text);

// Replaces `key`'s option in the scenario (or appends it).
void set_scenario_option(std::vector<std::string>& scenario, const std::string& key,
                         const std::string& value);

// The candidate's scenario: the searched values, and when the kernel is
// searched the initial pressure of the scenario's developed map made with
// the candidate's kernel (NAME_calib/pressure_<hash>.tif, made once), and
// with refit_potential the coefficients fitted for that kernel
// (potential_<hash>.csv).
std::vector<std::string> candidate_scenario(const CalibrationSetup& setup, const Candidate& candidate);

// Runs (or resumes) the candidate's ensemble and scores it; a candidate
// scored before is read from its cache file. `cached` tells which.
EvaluationScore evaluate_candidate(const CalibrationSetup& setup, const Candidate& candidate, bool& cached);

// The scenario with every input file and every raster given as a relative
// path to a file made absolute, so that it runs from any directory; rasters
// given by name (found on the map search path) keep their names, and so do
// the predictors, which the coefficient file names as given.
std::vector<std::string> scenario_with_absolute_paths(const std::vector<std::string>& scenario);

// Predictors given as relative paths to files: written scenarios keep them
// as given (the coefficient file names them so), so they read only from the
// directory they were given in.
std::vector<std::string> relative_predictors(const std::vector<std::string>& scenario);

// Ends the run naming the option when the scenario lacks one of the kernel's
// options that a pressure map made for another date needs.
void check_kernel_options(const std::vector<std::string>& scenario, const char* why);

// ---- The hold-out period and the projection -------------------------------------

struct HoldoutSettings {
    std::string start, reference;  // developed maps at its first and last date
    int first_year = 0, last_year = 0;
    std::string subregions;  // the scenario's, for the demand
    std::string validate;    // orvane-validate executable
    int runs = 0;            // replicates of its ensemble; 0: the calibration's
};

// A hold-out table: the rows of every validation with the map they judge.
struct HoldoutTable {
    std::vector<std::string> columns;            // "map" first
    std::vector<std::vector<std::string>> rows;  // one field per column
};
std::string holdout_csv(const HoldoutTable& table);

// The chosen candidate run over the hold-out period: its scenario with the
// hold-out start as `developed`, that map's pressure made with its kernel
// and the observed new development of every subregion as demand (yearly
// steps, spread evenly), its coefficients kept; one ensemble of the
// calibration's runs and seed, validated through orvane-validate as a
// probability map, as a most-likely map (when the ensemble writes one) and
// replicate by replicate. Everything is made in the work directory.
HoldoutTable run_holdout(const CalibrationSetup& setup, const std::vector<std::string>& best,
                         const HoldoutSettings& holdout);

// The chosen candidate's scenario for a projection from `developed` (the
// last observed date): that map's pressure made with its kernel, the demand
// given (none when empty), every path absolute.
std::vector<std::string> projection_scenario(const CalibrationSetup& setup,
                                             const std::vector<std::string>& best,
                                             const std::string& developed, const std::string& demand);
