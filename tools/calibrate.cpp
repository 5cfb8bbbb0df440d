// The searched parameters, the search itself and the scores of an
// evaluation; running the evaluations is in calibrate_run.cpp.
#include "tools/calibrate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "host/messages.h"
#include "src/devpressure.h"
#include "tools/maps.h"
#include "tools/potential.h"

// ---- Searched parameters --------------------------------------------------------

const std::vector<SearchableParameter>& searchable_parameters() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // Only the word parameter carries a list of allowed words; the numeric ones hold nullptr,
    // which parse_search_parameter turns into an empty list.
    static const std::vector<SearchableParameter> table = {
        {"development_pressure_approach", ParameterKind::word, devpressure_approach_list()},
        {"n_dev_neighbourhood", ParameterKind::integer, nullptr},
        {"gamma", ParameterKind::number, nullptr},
        {"compactness_mean", ParameterKind::number, nullptr},
        {"compactness_range", ParameterKind::number, nullptr},
        {"discount_factor", ParameterKind::number, nullptr},
        {"incentive_power", ParameterKind::number, nullptr},
    };
    return table;
}

// The names must match the keys of searchable_parameters() letter for letter; any other key counts
// as leaving the kernel alone.
bool changes_pressure_kernel(const std::string& key) {
    return key == "development_pressure_approach" || key == "n_dev_neighbourhood" || key == "gamma";
}

namespace {

// Keeps empty fields, so that the callers can refuse them: "1,,2" gives "1", "" and "2". An empty
// text gives no field at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no field after a final separator; without this line "1,2," would read like
    // "1,2" and the stray comma would go unnoticed.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// The number a value text holds; ends the run naming the option otherwise.
double number_of(const std::string& key, ParameterKind kind, const std::string& text) {
    // strtod leaves `end` at the first character it could not read, so "1.5x" stops at the x and
    // is refused. An empty text also leaves `end` on the terminator and needs its own test. The
    // finite test catches "nan", "inf" and numbers too large for a double.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value))
        host_fatal_error(_("Option <%s>: <%s> is not a number"), key.c_str(), host_excerpt(text).c_str());
    // The value decides, not the spelling: "4.0" passes for an integer parameter, "4.5" does not.
    if (kind == ParameterKind::integer && value != std::floor(value))
        host_fatal_error(_("Option <%s>: <%s> is not a whole number"), key.c_str(),
                         host_excerpt(text).c_str());
    return value;
}

// `colon` is the position of the first colon. A second one stays in the upper half, where
// number_of refuses it: "1:2:3" gives low 1 and the text "2:3".
SearchParameter parse_range(const SearchableParameter& s, const std::string& text, size_t colon) {
    SearchParameter p;
    p.key = s.key;
    p.kind = s.kind;
    p.range = true;
    if (s.kind == ParameterKind::word)
        host_fatal_error(_("Option <%s>: a range (low:high) needs a numeric parameter; list the values "
                           "instead (%s)"),
                         s.key, s.words);
    p.low = number_of(s.key, s.kind, text.substr(0, colon));
    p.high = number_of(s.key, s.kind, text.substr(colon + 1));
    // Equal ends are refused too, so the width high - low is above zero wherever the search
    // divides it into steps.
    if (!(p.low < p.high))
        host_fatal_error(_("Option <%s>: range <%s> is empty; give low:high with low below high"), s.key,
                         host_excerpt(text).c_str());
    return p;
}

}  // namespace

// A colon anywhere makes the text a range. Otherwise each field is checked by itself: words go
// straight into `values` in the order given, numbers are gathered first and turned to text after
// sorting. For a number, "3,1,3" ends as "1" and "3".
SearchParameter parse_search_parameter(const SearchableParameter& s, const std::string& text) {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) return parse_range(s, text, colon);
    SearchParameter p;
    p.key = s.key;
    p.kind = s.kind;
    const std::vector<std::string> words = split(s.words ? s.words : "", ',');
    std::vector<double> numbers;
    for (const std::string& value : split(text, ',')) {
        if (s.kind != ParameterKind::word) {
            numbers.push_back(number_of(s.key, s.kind, value));
        } else if (std::find(words.begin(), words.end(), value) == words.end()) {
            host_fatal_error(_("Option <%s>: <%s> is not one of %s"), s.key, host_excerpt(value).c_str(),
                             s.words);
        } else if (std::find(p.values.begin(), p.values.end(), value) == p.values.end()) {
            p.values.push_back(value);
        }
    }
    // The adaptive search takes the entries beside the current index as the next value below and
    // above, so the list has to ascend. std::unique also needs the order, as it drops only equal
    // neighbours.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (double v : numbers) p.values.push_back(format_parameter_value(v, s.kind));
    // Reached with an empty text, which split turns into no field. Later steps rely on every list
    // having at least one value, for instance when random_start draws an index.
    if (p.values.empty()) host_fatal_error(_("Option <%s>: no value given"), s.key);
    return p;
}

// The text stands for the value from here on: grid_values, moves and the table of scored
// candidates compare texts, not doubles. Two positions that print alike are therefore one
// candidate; 0.12345678 and 0.12345679 both give "0.123457".
std::string format_parameter_value(double value, ParameterKind kind) {
    char buf[64];
    if (kind == ParameterKind::integer)
        std::snprintf(buf, sizeof buf, "%.0f", std::round(value));
    else
        std::snprintf(buf, sizeof buf, "%.6g", value == 0 ? 0.0 : value);  // no "-0"
    return buf;
}

// Reads one entry of `candidate` per parameter, so the two must have the same length and order.
std::string candidate_text(const std::vector<SearchParameter>& parameters, const Candidate& candidate) {
    std::string text;
    for (size_t i = 0; i < parameters.size(); ++i)
        text += (i ? " " : "") + parameters[i].key + "=" + candidate[i];
    return text;
}

std::vector<std::string> grid_values(const SearchParameter& p, int points) {
    if (!p.range) return p.values;
    std::vector<std::string> values;
    for (int k = 0; k < points; ++k) {
        // A single point stands at low, which also avoids dividing by zero. Five points from 0 to
        // 1 give 0, 0.25, 0.5, 0.75 and 1.
        const double v = points == 1 ? p.low : p.low + (p.high - p.low) * k / (points - 1);
        const std::string text = format_parameter_value(v, p.kind);
        // Rounding can make neighbours equal: an integer range 1:4 on five points gives 1, 1.75,
        // 2.5, 3.25 and 4, printed as 1, 2, 3, 3 and 4, so four values remain.
        if (std::find(values.begin(), values.end(), text) == values.end()) values.push_back(text);
    }
    return values;
}

std::vector<Candidate> grid_candidates(const std::vector<SearchParameter>& parameters, int points) {
    // Starts from one candidate without values, which each parameter then extends by each of its
    // values. Starting from an empty list would leave nothing to extend. Two values and then three
    // give 2 x 3 = 6 candidates.
    std::vector<Candidate> candidates{Candidate{}};
    for (const SearchParameter& p : parameters) {
        std::vector<Candidate> longer;
        for (const Candidate& c : candidates)
            for (const std::string& v : grid_values(p, points)) {
                longer.push_back(c);
                longer.back().push_back(v);
            }
        candidates = std::move(longer);
    }
    return candidates;
}

// ---- The search -----------------------------------------------------------------

namespace {

// The bookkeeping shared by the grid and the adaptive search: all candidates go through score(),
// which remembers results, counts the budget and tracks the best. It holds references, so the
// parameters, settings and function must outlive it.
struct Searcher {
    const std::vector<SearchParameter>& parameters;
    const SearchSettings& settings;
    const std::function<double(const Candidate&)>& evaluate;
    SearchResult result;
    std::map<Candidate, double> seen;
    bool cut_short = false;  // a move was left untried for the budget

    // Counts distinct candidates evaluated, failed ones included; asking again for a known one
    // costs nothing.
    bool exhausted() const { return result.evaluated.size() >= size_t(settings.budget); }

    // The candidate's score; NaN when the budget is spent before it. A score
    // that is not finite is a failed evaluation, never the best.
    double score(const Candidate& c) {
        // Looked up before the budget test, so a candidate already scored still gets its score
        // after the budget is spent and does not set `cut_short`.
        if (auto it = seen.find(c); it != seen.end()) return it->second;
        if (exhausted()) {
            cut_short = true;
            return std::nan("");
        }
        const double s = evaluate(c);
        // Failures are stored as well, so a failed candidate is not run a second time.
        seen[c] = s;
        result.evaluated.push_back(c);
        result.scores.push_back(s);
        // The new score is already in the list, so index 0 is valid even on the first call. The
        // strict comparison keeps the first of equal scores: NaN, 0.2, 0.2, 0.3 moves `best`
        // through 0, 1, 1, 3.
        const double best = result.scores[result.best];
        if (std::isfinite(s) && (s > best || !std::isfinite(best))) result.best = result.scores.size() - 1;
        return s;
    }
};

// Where an adaptive search stands on one parameter: an index into a list,
// or a position and step in a range.
struct Coordinate {
    size_t index = 0;
    double position = 0, step = 0;
};

// An integer range never steps by less than 1, since a smaller step could round back to where it
// began: 2:20 has 18/64, about 0.28, raised to 1.
double finest_step(const SearchParameter& p) {
    const double step = (p.high - p.low) / 64;
    return p.kind == ParameterKind::integer ? std::max(1.0, step) : step;
}

// Clamping comes first. The ends of an integer range are whole numbers, so rounding afterwards
// cannot leave the range.
double snapped(const SearchParameter& p, double value) {
    const double v = std::clamp(value, p.low, p.high);
    return p.kind == ParameterKind::integer ? std::round(v) : v;
}

std::string value_at(const SearchParameter& p, const Coordinate& c) {
    return p.range ? format_parameter_value(c.position, p.kind) : p.values[c.index];
}

Candidate candidate_at(const std::vector<SearchParameter>& parameters, const std::vector<Coordinate>& at) {
    Candidate c;
    for (size_t i = 0; i < parameters.size(); ++i) c.push_back(value_at(parameters[i], at[i]));
    return c;
}

// Draws once per parameter, in their order, so the same seed with the same parameters gives the
// same start. A range starts on one of its five quarter points: for 0:8 a draw of 3 gives position
// 6 with step 2.
std::vector<Coordinate> random_start(const std::vector<SearchParameter>& parameters, uint64_t seed) {
    SplitMix64 random{seed};
    std::vector<Coordinate> at(parameters.size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        const SearchParameter& p = parameters[i];
        if (!p.range) {
            at[i].index = size_t(random.below(p.values.size()));
            continue;
        }
        // A narrow integer range needs the lower bound: 1:3 has a quarter width of 0.5, which
        // becomes 1.
        at[i].step = std::max((p.high - p.low) / 4, finest_step(p));
        at[i].position = snapped(p, p.low + (p.high - p.low) / 4 * double(random.below(5)));
    }
    return at;
}

// The moves of one parameter from where the search stands.
std::vector<Coordinate> moves(const SearchParameter& p, const Coordinate& c) {
    std::vector<Coordinate> out;
    if (p.range) {
        for (double sign : {-1.0, 1.0}) {
            // The copy carries the current step along, so moving does not undo the halvings made
            // by refine.
            Coordinate m = c;
            m.position = snapped(p, c.position + sign * c.step);
            // Drops a move that would print as the present value. At the top of 0:8 with step 2
            // the upward move is clamped back to 8 and only 6 is left to try.
            if (format_parameter_value(m.position, p.kind) != format_parameter_value(c.position, p.kind))
                out.push_back(m);
        }
        return out;
    }
    for (size_t k = 0; k < p.values.size(); ++k) {
        // Written as k + 1 == c.index because c.index - 1 would wrap around at index 0.
        const bool neighbour = p.kind == ParameterKind::word || k + 1 == c.index || k == c.index + 1;
        if (k != c.index && neighbour) out.push_back(Coordinate{k, 0, 0});
    }
    return out;
}

// One sweep over the parameters, moving to the best move of each; true when
// it found a better candidate.
bool sweep(Searcher& s, std::vector<Coordinate>& at, double& best) {
    // The parameters are handled one after another and `at` is updated in between, so a later
    // parameter is tried from the improved position of the earlier ones. `best` carries over from
    // sweep to sweep.
    bool improved = false;
    for (size_t i = 0; i < at.size(); ++i) {
        Coordinate chosen = at[i];
        for (const Coordinate& m : moves(s.parameters[i], at[i])) {
            std::vector<Coordinate> trial = at;
            trial[i] = m;
            const double score = s.score(candidate_at(s.parameters, trial));
            // A move must be strictly better. Equal scores do not move the search, so it cannot
            // wander between them without end. Failed evaluations and moves refused for the budget
            // arrive as NaN and are passed over.
            if (std::isfinite(score) && score > best) {
                best = score;
                chosen = m;
                improved = true;
            }
        }
        // Set only after all moves of this parameter were scored, since they were all taken from
        // the old position.
        at[i] = chosen;
        if (s.exhausted()) {
            // Parameters after this one were not tried, so the sweep is incomplete. If the budget
            // runs out exactly on the last move of the last parameter, the sweep still counts as
            // whole.
            s.cut_short = s.cut_short || i + 1 < at.size();
            break;
        }
    }
    return improved;
}

// Halves the steps of the ranges; false when every one is at its finest.
bool refine(const std::vector<SearchParameter>& parameters, std::vector<Coordinate>& at) {
    // Lists have no step and are skipped, so a search over lists alone gets false at once and ends
    // after its first sweep without gain. A range 0:64 goes through steps 16, 8, 4, 2 and 1; an
    // integer range 0:20 through 5, 2.5, 1.25 and 1.
    bool refined = false;
    for (size_t i = 0; i < at.size(); ++i) {
        const SearchParameter& p = parameters[i];
        if (!p.range || at[i].step <= finest_step(p)) continue;
        at[i].step = std::max(at[i].step / 2, finest_step(p));
        refined = true;
    }
    return refined;
}

}  // namespace

namespace {

SearchResult searched(const std::vector<SearchParameter>& parameters, const SearchSettings& settings,
                      const std::function<double(const Candidate&)>& evaluate) {
    // A copy, because the grid replaces the budget below and the Searcher refers to these settings
    // for as long as it runs.
    SearchSettings bounded = settings;
    if (!settings.adaptive) {
        const std::vector<Candidate> grid = grid_candidates(parameters, settings.grid_points);
        // The grid ignores the caller's budget: with room for every candidate, score() refuses
        // none. The result keeps its initial end, SearchEnd::grid.
        bounded.budget = int(grid.size());
        Searcher s{parameters, bounded, evaluate, {}, {}};
        for (const Candidate& c : grid) s.score(c);
        return s.result;
    }
    Searcher s{parameters, bounded, evaluate, {}, {}};
    std::vector<Coordinate> at = random_start(parameters, settings.seed);
    // The start counts against the budget like any other candidate.
    double best = s.score(candidate_at(parameters, at));
    // A failed start is beaten by any candidate scored.
    if (!std::isfinite(best)) best = -std::numeric_limits<double>::infinity();
    // Assumed until a complete sweep at the finest steps finds nothing better.
    s.result.end = SearchEnd::budget;
    while (!s.exhausted()) {
        // The order matters: refine runs only when the sweep brought no gain, so the steps stay
        // wide for as long as they still help.
        if (!sweep(s, at, best) && !refine(parameters, at)) {
            // The finest sweep found nothing better, unless the budget left
            // some of its moves untried.
            if (!s.cut_short) s.result.end = SearchEnd::converged;
            break;
        }
    }
    return s.result;
}

}  // namespace

SearchResult run_search(const std::vector<SearchParameter>& parameters, const SearchSettings& settings,
                        const std::function<double(const Candidate&)>& evaluate) {
    SearchResult result = searched(parameters, settings, evaluate);
    // The empty test must come first, as `best` is 0 even without scores. Testing the best alone
    // is enough, because score() replaces a best that is not finite with the first finite score.
    if (result.scores.empty() || !std::isfinite(result.scores[result.best]))
        host_fatal_error(
            _("No candidate could be scored: the evaluations of all %zu candidates failed (a score "
              "that is not a finite number)"),
            result.scores.size());
    return result;
}

// ---- Scores ---------------------------------------------------------------------

PatchMetrics patch_metrics(const std::vector<NewPatch>& patches) {
    PatchMetrics m;
    // Returns zeros, as the mean would divide by zero and the median would read outside the list.
    if (patches.empty()) return m;
    std::vector<long> sizes;
    sizes.reserve(patches.size());
    for (const NewPatch& p : patches) sizes.push_back(p.cells);
    std::sort(sizes.begin(), sizes.end());
    double sum = 0;
    for (long s : sizes) sum += double(s);
    const size_t n = sizes.size();
    m.count = double(n);
    m.mean_size = sum / double(n);
    // Needs the sorted sizes. For 2, 3, 7 and 10 the median is (3 + 7) / 2 = 5 and the mean 5.5;
    // for 2, 3 and 10 the median is 3.
    m.median_size = n % 2 ? double(sizes[n / 2]) : (double(sizes[n / 2 - 1]) + double(sizes[n / 2])) / 2;
    return m;
}

// With 12 patches of mean 5 and median 3 against 10, 4 and 3 observed: (0.2 + 0.25 + 0) / 3 =
// 0.15. Without observed patches the divisions give infinity or NaN, and total_score then treats
// the evaluation as failed.
double patch_mismatch(const PatchMetrics& simulated, const PatchMetrics& observed) {
    const double count = std::abs(simulated.count - observed.count) / observed.count;
    const double mean = std::abs(simulated.mean_size - observed.mean_size) / observed.mean_size;
    const double median = std::abs(simulated.median_size - observed.median_size) / observed.median_size;
    return (count + mean + median) / 3;
}

ScoreInputs make_score_inputs(ComparisonMaps maps, const std::vector<int>& factors, int neighbours) {
    ScoreInputs in;
    in.factors = factors;
    in.neighbours = neighbours;
    // Uses the same `neighbours` that add_replicate uses for the simulated patches; counts made
    // with different connectivity could not be compared.
    in.observed =
        patch_metrics(find_new_patches(maps.rows, maps.cols, maps.start, maps.reference, {}, neighbours));
    // Moved last, because the patch search above still reads the maps.
    in.maps = std::move(maps);
    return in;
}

std::vector<int8_t> developed_at_end(const std::vector<int32_t>& output_map) {
    std::vector<int8_t> cells(output_map.size());
    // The null value is tested first, since as a negative number it would otherwise pass for
    // undeveloped. The values -1, 0, 3 and INT32_MIN give 0, 1, 1 and CELL_EXCLUDED.
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = output_map[i] == INT32_MIN ? CELL_EXCLUDED : int8_t(output_map[i] >= 0 ? 1 : 0);
    return cells;
}

namespace {

// Adds to what is there: the first call grows the lists with zeros, later calls keep the sums.
void add_figures(const std::vector<ComparisonLine>& lines, EvaluationScore& score) {
    score.figure_of_merit.resize(lines.size(), 0);
    score.random_figure_of_merit.resize(lines.size(), 0);
    for (size_t k = 0; k < lines.size(); ++k) {
        score.figure_of_merit[k] += lines[k].figure_of_merit;
        score.random_figure_of_merit[k] += lines[k].random_figure_of_merit;
    }
}

}  // namespace

// Leaves sums in `score`, which mean nothing until finish_score has divided them. Start from a
// fresh EvaluationScore and add every replicate before finishing.
void add_replicate(const ScoreInputs& inputs, const std::vector<int32_t>& output_map, bool figures,
                   EvaluationScore& score) {
    const std::vector<int8_t> end = developed_at_end(output_map);
    const ComparisonMaps& m = inputs.maps;
    const PatchMetrics simulated =
        patch_metrics(find_new_patches(m.rows, m.cols, m.start, end, {}, inputs.neighbours));
    score.simulated.count += simulated.count;
    score.simulated.mean_size += simulated.mean_size;
    score.simulated.median_size += simulated.median_size;
    // Compared replicate by replicate, so opposite errors do not cancel: counts of 5 and 15
    // against 10 observed are each off by 0.5, though their mean is exactly right.
    score.patch_mismatch += patch_mismatch(simulated, inputs.observed);
    ++score.replicates;
    if (!figures) return;
    // A copy, because the inputs are shared by all evaluations and must keep their own maps
    // unchanged.
    ComparisonMaps maps = m;
    maps.simulated.resize(end.size());
    for (size_t i = 0; i < end.size(); ++i) maps.simulated[i] = end[i] == 1 ? 1.0f : 0.0f;
    add_figures(compare_maps(maps, inputs.factors), score);
}

void add_probability_map(const ScoreInputs& inputs, const std::vector<float>& probability,
                         EvaluationScore& score) {
    ComparisonMaps maps = inputs.maps;
    maps.simulated = probability;
    // Cells without a probability count as 0, so that no NaN enters the comparison.
    for (float& v : maps.simulated)
        if (std::isnan(v)) v = 0;
    // add_figures adds, so clearing first makes this call set the figures, whatever was there
    // before.
    score.figure_of_merit.clear();
    score.random_figure_of_merit.clear();
    // A soft map against a hard random allocation gains from spreading
    // alone; the uniform-share map is its fair reference.
    const std::vector<ComparisonLine> lines = compare_maps(maps, inputs.factors);
    add_figures(lines, score);
    // Overwrites the random reference that add_figures has just filled in.
    for (size_t k = 0; k < lines.size(); ++k)
        score.random_figure_of_merit[k] = lines[k].uniform_figure_of_merit;
    score.uniform_reference = true;
}

// To be called once, after the last replicate; a second call would divide the means again. Without
// replicates nothing is divided.
void finish_score(EvaluationScore& score, bool figures_from_replicates) {
    const double n = score.replicates;
    if (n == 0) return;
    score.simulated.count /= n;
    score.simulated.mean_size /= n;
    score.simulated.median_size /= n;
    score.patch_mismatch /= n;
    // Figures from a probability map are one value per factor, not sums; dividing 0.3 by 10
    // replicates would turn it into 0.03.
    if (!figures_from_replicates) return;
    for (double& v : score.figure_of_merit) v /= n;
    for (double& v : score.random_figure_of_merit) v /= n;
}

bool score_is_finite(const EvaluationScore& score) {
    for (const std::vector<double>* list : {&score.figure_of_merit, &score.random_figure_of_merit})
        for (double v : *list)
            if (!std::isfinite(v)) return false;
    for (double v : {score.simulated.count, score.simulated.mean_size, score.simulated.median_size,
                     score.patch_mismatch})
        if (!std::isfinite(v)) return false;
    // A score without figures counts as failed, which also keeps total_score from dividing by
    // zero.
    return !score.figure_of_merit.empty();
}

// Figures 0.3 and 0.4 against references of 0.1 each gain 0.2 and 0.3, 0.25 on average; with patch
// weight 0.5 and mismatch 0.2 the score is 0.25 - 0.1 = 0.15. Both figure lists must be equally
// long, as add_figures and parse_score_text leave them.
double total_score(const EvaluationScore& score, double patch_weight) {
    if (!score_is_finite(score)) return std::nan("");
    double gain = 0;
    for (size_t k = 0; k < score.figure_of_merit.size(); ++k)
        gain += score.figure_of_merit[k] - score.random_figure_of_merit[k];
    gain /= double(score.figure_of_merit.size());
    return gain - patch_weight * score.patch_mismatch;
}

std::vector<std::string> explain_score(const EvaluationScore& score, const ScoreInputs& inputs,
                                       double patch_weight) {
    char buf[256];
    // With weight 0 the patch term drops out and the gain alone remains.
    const double gain = total_score(score, 0);
    std::snprintf(buf, sizeof buf,
                  "score %.4g = figure-of-merit gain %.4g - patch weight %g x patch mismatch %.4g (%.4g)",
                  total_score(score, patch_weight), gain, patch_weight, score.patch_mismatch,
                  patch_weight * score.patch_mismatch);
    std::vector<std::string> lines{buf};
    std::string factors = score.uniform_reference ? "gain per factor (figure of merit - uniform share):"
                                                  : "gain per factor (figure of merit - random allocation):";
    // Bounded by both lists, so a score with more figures than there are factors does not read
    // past the factors.
    for (size_t k = 0; k < score.figure_of_merit.size() && k < inputs.factors.size(); ++k) {
        std::snprintf(buf, sizeof buf, " %d: %.4f - %.4f = %+.4f%s", inputs.factors[k],
                      score.figure_of_merit[k], score.random_figure_of_merit[k],
                      score.figure_of_merit[k] - score.random_figure_of_merit[k],
                      k + 1 < score.figure_of_merit.size() ? ";" : "");
        factors += buf;
    }
    lines.push_back(factors);
    const PatchMetrics& s = score.simulated;
    const PatchMetrics& o = inputs.observed;
    std::snprintf(buf, sizeof buf,
                  "new patches (simulated against observed): %.4g against %.4g, mean size %.4g against %.4g "
                  "cells, median size %.4g against %.4g cells",
                  s.count, o.count, s.mean_size, o.mean_size, s.median_size, o.median_size);
    lines.push_back(buf);
    return lines;
}

namespace {

std::string number_list(const std::vector<double>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + format_csv_number(values[i]);
    return text;
}

// Finite numbers only, each field whole.
bool parse_number_list(const std::string& text, size_t count, std::vector<double>& values) {
    // On failure `values` is left partly filled, so callers must go by the result and not by the
    // list.
    values.clear();
    for (const std::string& part : split(text, ',')) {
        char* end = nullptr;
        values.push_back(std::strtod(part.c_str(), &end));
        if (part.empty() || *end != '\0' || !std::isfinite(values.back())) return false;
    }
    return values.size() == count;
}

}  // namespace

// `uniform_reference` is not written, and parse_score_text does not touch it, so whoever reads a
// score back has to set it.
std::string score_text(const EvaluationScore& score, const std::vector<int>& factors) {
    std::string factor_list;
    for (size_t i = 0; i < factors.size(); ++i) factor_list += (i ? "," : "") + std::to_string(factors[i]);
    return "factors " + factor_list + "\nreplicates " + std::to_string(score.replicates) +
           "\nfigure_of_merit " + number_list(score.figure_of_merit) + "\nrandom_figure_of_merit " +
           number_list(score.random_figure_of_merit) + "\npatches " +
           number_list({score.simulated.count, score.simulated.mean_size, score.simulated.median_size,
                        score.patch_mismatch}) +
           "\n";
}

bool parse_score_text(const std::string& text, const std::vector<int>& factors, EvaluationScore& score) {
    // Every line ended (a file cut short in its last number reads as
    // another number), each key once and no other.
    if (text.empty() || text.back() != '\n') return false;
    static const std::set<std::string> keys = {"factors", "replicates", "figure_of_merit",
                                               "random_figure_of_merit", "patches"};
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        const std::string key = line.substr(0, space);
        // emplace reports false for a key already present, which refuses a repeated line.
        if (!keys.count(key) || !fields.emplace(key, line.substr(space + 1)).second) return false;
    }
    // The keys are known and distinct by now, so an equal count means that none is missing.
    if (fields.size() != keys.size()) return false;
    std::string factor_list;
    for (size_t i = 0; i < factors.size(); ++i) factor_list += (i ? "," : "") + std::to_string(factors[i]);
    std::vector<double> patches;
    // The factors are compared as text, in order, so a score made for "1,2" is refused for "2,1".
    // A false result may leave the figure lists of `score` already overwritten.
    if (fields["factors"] != factor_list || !parse_number_list(fields["patches"], 4, patches) ||
        !parse_number_list(fields["figure_of_merit"], factors.size(), score.figure_of_merit) ||
        !parse_number_list(fields["random_figure_of_merit"], factors.size(), score.random_figure_of_merit))
        return false;
    const std::string& replicates = fields["replicates"];
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise look
    // like a bad number.
    errno = 0;
    const long n = std::strtol(replicates.c_str(), &end, 10);
    if (replicates.empty() || *end != '\0' || errno != 0 || n < 1 || n > std::numeric_limits<int>::max())
        return false;
    score.replicates = int(n);
    // The four numbers stand in the order score_text writes them: count, mean size, median size,
    // mismatch.
    score.simulated = PatchMetrics{patches[0], patches[1], patches[2]};
    score.patch_mismatch = patches[3];
    return true;
}
