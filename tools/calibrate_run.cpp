// The evaluations of a calibration: each candidate's scenario (with its own
// initial pressure and, on request, refitted coefficients), its replicate
// ensemble through orvane-ensemble, and its score, cached in the work
// directory so that a rerun resumes where the last one stopped.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "host/csv.h"
#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/process.h"
#include "host/text.h"
#include "tools/calibrate.h"
#include "tools/demand.h"
#include "tools/ensemble.h"
#include "tools/maps.h"
#include "tools/potential.h"
#include "tools/pressure.h"

// FNV-1a over 64 bits, written as 16 hexadecimal digits with leading zeros; empty text gives
// cbf29ce484222325. Pressure maps, potential files, demands and ensembles in the work directory
// are found again by names built on this hash, so a change here makes earlier results go unfound
// and be computed anew.
std::string text_hash(const std::string& text) {
    uint64_t h = 14695981039346656037ULL;
    // Read as unsigned char: where char is signed, a byte above 127 would be sign-extended before
    // the xor and give another hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Sixteen digits and the terminating null.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Changes the caller's list: the first option with this key is replaced in its place, otherwise
// one is added at the end. Keeping the place matters, because ensembles are named by a hash of the
// options in their order.
void set_scenario_option(std::vector<std::string>& scenario, const std::string& key,
                         const std::string& value) {
    // The equals sign belongs to the prefix compared, so that setting "subregions" does not hit
    // "subregions_potential=...".
    std::string option = key;
    option += "=";
    for (std::string& existing : scenario)
        if (existing.compare(0, option.size(), option) == 0) {
            existing = option + value;
            return;
        }
    scenario.push_back(option + value);
}

namespace {

// {1, 2, 4} becomes "1,2,4" and an empty list becomes empty text. The same form goes to
// orvane-validate and into the factors line that evaluate_candidate looks for in a score file.
std::string factor_list(const std::vector<int>& factors) {
    std::string text;
    for (int f : factors) text += (text.empty() ? "" : ",") + std::to_string(f);
    return text;
}

// An option that is present but has an empty value counts as missing and ends the run too.
std::string required_value(const std::vector<std::string>& scenario, const std::string& key) {
    std::string value = scenario_value(scenario, key);
    if (value.empty())
        host_fatal_error(_("The scenario has no <%s> option; the calibration needs it"), key.c_str());
    return value;
}

struct Kernel {
    std::string approach;
    int neighbourhood = 0;
    double gamma = 0, scaling_factor = 0;
    // Identifies the kernel in the hashed names of pressure maps and potential files. It holds the
    // values as written, so gamma=0.5 and gamma=0.50 make two files although the number is the
    // same.
    std::string text;  // the options that made it
};

Kernel kernel_of(const std::vector<std::string>& scenario) {
    Kernel k;
    k.approach = scenario_value(scenario, "development_pressure_approach");
    // The default is filled in before the text is built, so a scenario that leaves the approach
    // out shares its files with one that says gravity. The scenario itself is not changed.
    if (k.approach.empty()) k.approach = "gravity";
    const std::string n = required_value(scenario, "n_dev_neighbourhood");
    const std::string gamma = required_value(scenario, "gamma");
    const std::string scaling = required_value(scenario, "scaling_factor");
    k.neighbourhood = std::atoi(n.c_str());
    k.gamma = std::strtod(gamma.c_str(), nullptr);
    k.scaling_factor = std::strtod(scaling.c_str(), nullptr);
    k.text = "development_pressure_approach=" + k.approach + " n_dev_neighbourhood=" + n + " gamma=" + gamma +
             " scaling_factor=" + scaling;
    return k;
}

DevPressureSettings settings_of(const Kernel& k) {
    return pressure_settings(k.approach, k.neighbourhood, k.gamma, k.scaling_factor);
}

// The initial pressure of the scenario's developed map with the kernel,
// made once in the work directory (the current mapset).
std::string pressure_map(const CalibrationSetup& setup, const Kernel& kernel, const std::string& developed) {
    // The hash covers the kernel's options and the developed map's name, not its cells. Another
    // kernel or another map name therefore makes another file, and candidates with the same kernel
    // share one.
    const std::string name = "pressure_" + text_hash(kernel.text + "\ndeveloped=" + developed);
    // write_pressure_map below is given the bare name, so this path leads to the map it writes
    // only while the work directory is the current mapset.
    std::string path = setup.work_dir + "/" + name + ".tif";
    if (host_file_exists(path)) {
        if (map_reads_whole(path)) return path;
        // Cut short or damaged since it was made: made again in its place.
        host_warning(_("Pressure map <%s> made earlier does not read whole; making it again"), path.c_str());
        if (!host_remove_file(path)) host_fatal_error(_("Cannot remove <%s>"), path.c_str());
    }
    host_verbose_message(_("Initial pressure of <%s> with %s"), developed.c_str(), kernel.text.c_str());
    const std::vector<int8_t> cells = read_developed_cells("developed", developed);
    write_pressure_map(name, development_pressure(cells, settings_of(kernel)));
    return path;
}

// "a,,b" gives three parts with an empty one in the middle, "a,b," gives only two, and empty text
// gives none.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

bool is_integer_text(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno when a number is out of range but does not clear it on success, so a value
    // left from an earlier call would make a good number fail.
    errno = 0;
    std::strtol(text.c_str(), &end, 10);
    // The whole text must have been read: "12" passes, while "12x", "1.5" and "abc" stop at a
    // character other than the end.
    return *end == '\0' && errno == 0;
}

bool is_finite_number_text(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Overflow needs no errno here, since strtod returns infinity for a text such as 1e999 and
    // isfinite rejects it, along with a written "inf" or "nan".
    return *end == '\0' && std::isfinite(v);
}

// A potential file as potential_file writes it: the header of ID, intercept,
// devpressure and some of `predictors`, then at least one line per
// subregion of as many numbers, every line ended. A file cut short fails
// one of these.
bool is_whole_potential_file(const std::string& text, const std::vector<std::string>& predictors) {
    // Testing for empty text first matters, as back() may not be called on an empty string. A
    // missing last newline shows a file that stops inside a line, even when the piece left still
    // reads as a number.
    if (text.empty() || text.back() != '\n') return false;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(split_list(line + ","));
    // The comma added keeps an empty last field, which split_list would drop.
    if (lines.size() < 2) return false;
    const std::vector<std::string>& header = lines[0];
    if (header.size() < 3 || header[0] != "ID" || header[1] != "intercept" || header[2] != "devpressure")
        return false;
    // The fit may have left predictors out, so fewer columns than predictors are accepted, but a
    // column that was not asked for is not.
    for (size_t j = 3; j < header.size(); ++j)
        if (std::find(predictors.begin(), predictors.end(), header[j]) == predictors.end()) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string>& fields = lines[i];
        // Under a header of four fields, a line such as "3,0.5,-1.2" has three and fails. The ID
        // must be an integer; the fields after it may be any finite numbers.
        if (fields.size() != header.size() || !is_integer_text(fields[0])) return false;
        for (size_t j = 1; j < fields.size(); ++j)
            if (!is_finite_number_text(fields[j])) return false;
    }
    return true;
}

// Coefficients fitted on the change from start to reference with the
// kernel's pressure of the start map, made once in the work directory.
std::string refitted_potential(const CalibrationSetup& setup, const Kernel& kernel,
                               const std::vector<std::string>& scenario) {
    // A separate map of subregions for the potential goes first; without it the scenario's
    // subregions are used, and one of the two has to be there.
    std::string subregions = scenario_value(scenario, "subregions_potential");
    if (subregions.empty()) subregions = required_value(scenario, "subregions");
    // The order of this list is kept: the rasters are read in it below and handed to
    // potential_cells beside the names, so the two must stay parallel.
    const std::vector<std::string> names = split_list(required_value(scenario, "predictors"));
    // The key names what the fit is made from: kernel, both maps, subregions, predictors and seed.
    // Anything new that influences the fit must be added here, or a file fitted without it would
    // be returned as if it matched.
    const std::string key = kernel.text + "\nstart=" + setup.start_map +
                            "\nreference=" + setup.reference_map + "\nsubregions=" + subregions +
                            "\npredictors=" + scenario_value(scenario, "predictors") +
                            "\nseed=" + std::to_string(setup.seed);
    std::string path = setup.work_dir + "/potential_" + text_hash(key) + ".csv";
    if (host_file_exists(path)) {
        std::string text, error;
        // A file that cannot be read and one that is incomplete are treated alike: a warning, then
        // a new fit written to the same path.
        if (host_read_text_file(path, text, error) && is_whole_potential_file(text, names)) return path;
        host_warning(_("Potential file <%s> fitted earlier is not whole; fitting it again"), path.c_str());
    }
    host_verbose_message(_("Fitting the potential coefficients with %s"), kernel.text.c_str());
    const ComparisonMaps& maps = setup.score_inputs.maps;
    // Computed from the start map already in memory, not from the scenario's development_pressure,
    // so that the coefficients are fitted to the pressure this candidate's kernel gives.
    const std::vector<float> pressure = development_pressure(maps.start, settings_of(kernel));
    std::vector<std::vector<float>> predictors;
    predictors.reserve(names.size());
    for (const std::string& name : names) predictors.push_back(read_float_cells(name));
    const PotentialCells cells =
        potential_cells(maps.start, maps.reference, read_int_cells(subregions), pressure, predictors, names);
    PotentialSettings settings;
    settings.seed = uint64_t(setup.seed);
    const PotentialModelFit model = fit_potential(cells, settings);
    for (const std::string& note : model.notes) host_verbose_message("%s", note.c_str());
    write_output_file("potential_fit", path, potential_file(model, cells));
    return path;
}

}  // namespace

// Starts from a copy of the shared scenario and puts in the candidate's values, which stand in the
// same order as setup.parameters. Maps and coefficients that depend on the kernel are made
// afterwards, and their options point to the files in the work directory.
std::vector<std::string> candidate_scenario(const CalibrationSetup& setup, const Candidate& candidate) {
    std::vector<std::string> scenario = setup.scenario;
    bool kernel_searched = false;
    for (size_t i = 0; i < setup.parameters.size(); ++i) {
        set_scenario_option(scenario, setup.parameters[i].key, candidate[i]);
        kernel_searched = kernel_searched || changes_pressure_kernel(setup.parameters[i].key);
    }
    // Returning here also spares a scenario without kernel options the fatal error of kernel_of,
    // as nothing has to be derived from them.
    if (!kernel_searched && !setup.refit_potential) return scenario;
    // Read only after the loop has set every parameter; earlier it would mix the candidate's
    // values with those of the base scenario.
    const Kernel kernel = kernel_of(scenario);
    // With a refit alone the kernel is the scenario's own, so its development_pressure map stays
    // as given.
    if (kernel_searched)
        set_scenario_option(scenario, "development_pressure",
                            pressure_map(setup, kernel, required_value(scenario, "developed")));
    if (setup.refit_potential)
        set_scenario_option(scenario, "devpot_params", refitted_potential(setup, kernel, scenario));
    return scenario;
}

namespace {

// The last line beginning with "ERROR:", or empty text when there is none or the log cannot be
// read. Callers take empty as "no message" and look further.
std::string last_error_line(const std::string& path) {
    std::string text, error, line, last;
    if (!host_read_text_file(path, text, error)) return std::string();
    std::istringstream in(text);
    while (std::getline(in, line))
        if (line.rfind("ERROR:", 0) == 0) last = line;
    return last;
}

// ": why" when a small file cannot be written in the directory now, else "".
std::string work_dir_problem(const std::string& dir) {
    std::string temp;
    // Creating the file may work on a full disk, because an empty file needs no data block; that
    // is why a block is written as well. The reason comes back with its leading space and
    // brackets, ready to be put at the end of a message.
    const int fd = host_create_unfinished_file(dir + "/space", temp);
    if (fd < 0) return std::string(" (") + std::strerror(errno) + ")";
    const std::string block(4096, ' ');
    const bool written = write(fd, block.data(), block.size()) == ssize_t(block.size());
    // close and unlink may change errno, so the reason of a failed write is kept before them.
    const int saved = errno;
    close(fd);
    unlink(temp.c_str());
    return written ? std::string() : std::string(" (") + std::strerror(saved) + ")";
}

// Waits for the ensemble and returns only when it ended with status 0. Otherwise the run ends with
// the most precise reason to be found, looked for in the ensemble's log, then in the replicates'
// logs, then in the state of the work directory.
void run_ensemble(const CalibrationSetup& setup, const std::string& name, const std::string& scenario_path,
                  const std::string& candidate) {
    std::vector<std::string> command{setup.ensemble, "runs=" + std::to_string(setup.runs),
                                     "seed=" + std::to_string(setup.seed), "output=" + name,
                                     "scenario=" + scenario_path};
    for (const std::string& option : setup.ensemble_options) command.push_back(option);
    // Its own replicates of the same scenario are resumed, never replaced.
    command.push_back("--overwrite");
    // The ensemble is verbose only when this program is; at any other level it is told to be
    // quiet.
    command.push_back(host_verbosity() == host::Verbosity::Verbose ? "--verbose" : "--quiet");
    const std::string log = setup.work_dir + "/" + name + ".log";
    ChildProcess child;
    std::string error;
    if (!host_spawn(command, log, child, error))
        host_fatal_error(_("Cannot start <%s>: %s"), setup.ensemble.c_str(), error.c_str());
    const int status = host_wait_child(child);
    if (status == 0) return;
    const std::string line = last_error_line(log);
    if (!line.empty())
        host_fatal_error(_("The ensemble of %s failed: %s; log: %s"), candidate.c_str(), line.c_str(),
                         log.c_str());
    // No message in the log: what its replicates said, and why the log
    // itself may be empty.
    EnsemblePlan plan;
    // Only the fields that locate the replicates' files are filled in. The directory "_runs"
    // beside the log has to match where the ensemble puts them, and score_ensemble relies on the
    // same layout.
    plan.name = name;
    plan.runs = setup.runs;
    plan.runs_dir = setup.work_dir + "/" + name + "_runs";
    // The first replicate with a message ends the run, and the log named is that replicate's, not
    // the ensemble's.
    for (int i = 0; i < setup.runs; ++i) {
        const std::string replicate = replicate_error_line(plan, i);
        if (!replicate.empty())
            host_fatal_error(_("The ensemble of %s failed: replicate %d: %s; log: %s"), candidate.c_str(), i,
                             replicate.c_str(), replicate_log_path(plan, i).c_str());
    }
    // A failing program always ends its log with its message; with none
    // there, the log could not be written.
    if (status == 1)
        host_fatal_error(_("The ensemble of %s failed and its message could not be written to its log <%s>: "
                           "the work directory <%s> is full or cannot be written%s"),
                         candidate.c_str(), log.c_str(), setup.work_dir.c_str(),
                         work_dir_problem(setup.work_dir).c_str());
    host_fatal_error(_("The ensemble of %s ended with status %d and left no message; log: %s"),
                     candidate.c_str(), status, log.c_str());
}

// Expects the ensemble's files to be complete. The replicates are read whichever way it is scored;
// the flag passed along tells whether the score comes from them or from the probability map.
EvaluationScore score_ensemble(const CalibrationSetup& setup, const std::string& name) {
    EnsemblePlan plan;
    plan.name = name;
    plan.runs = setup.runs;
    plan.runs_dir = setup.work_dir + "/" + name + "_runs";
    EvaluationScore score;
    const bool from_replicates = !setup.score_probability;
    for (int i = 0; i < setup.runs; ++i)
        add_replicate(setup.score_inputs, read_int_cells(replicate_map_path(plan, i)), from_replicates,
                      score);
    if (!from_replicates)
        add_probability_map(setup.score_inputs, read_float_cells(setup.work_dir + "/" + name + "_prob.tif"),
                            score);
    // Comes last because the calls before it add to the same score, one map at a time.
    finish_score(score, from_replicates);
    return score;
}

// Every line ends with a newline, the last one too. The text is both hashed for the ensemble's
// name and written as the scenario file, so the same options in another order are another
// ensemble.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A candidate's ensemble is named after its replicates, seed and scenario.
std::string candidate_ensemble_name(const CalibrationSetup& setup, const std::string& scenario) {
    // The scenario goes in without the comment line that its file begins with.
    // add_in_sample_validations computes this name again to find the chosen candidate's files, so
    // both must pass the same runs, seed and scenario text.
    return "e" + text_hash("runs " + std::to_string(setup.runs) + "\nseed " + std::to_string(setup.seed) +
                           "\n" + scenario);
}

}  // namespace

// Gives the stored score when the cache matches, and otherwise runs the ensemble and scores it.
// `cached` tells the caller which it was. A score that is not finite is returned as well, so the
// caller has to be ready for one.
EvaluationScore evaluate_candidate(const CalibrationSetup& setup, const Candidate& candidate, bool& cached) {
    const std::string text = candidate_text(setup.parameters, candidate);
    const std::string scenario = join_lines(candidate_scenario(setup, candidate));
    const std::string name = candidate_ensemble_name(setup, scenario);
    const ScoreInputs& in = setup.score_inputs;
    // The first lines of the score file, compared byte for byte when it is read. They are needed
    // because the file's name covers only runs, seed and scenario: the same ensemble scored
    // against another reference map, neighbour count or kind of score has the same name.
    const std::string scored_by =
        "candidate " + text + "\nscored " + setup.start_map + " " + setup.reference_map + " neighbours " +
        std::to_string(in.neighbours) +
        (setup.score_probability ? " probability against uniform share" : " replicates") + "\n";
    const std::string cache = setup.work_dir + "/" + name + ".score";
    std::string stored, error;
    EvaluationScore score;
    cached = false;
    if (host_read_text_file(cache, stored, error)) {
        if (stored.compare(0, scored_by.size(), scored_by) == 0) {
            const std::string body = stored.substr(scored_by.size());
            const std::string factors = "factors " + factor_list(in.factors) + "\n";
            // The score counts only if this succeeds; whatever a failed parse leaves in it is
            // replaced after the new run.
            cached = parse_score_text(body, in.factors, score);
            // Scored at other factors (a whole first line naming others): scored
            // again silently, as against other maps.
            const size_t end = body.find('\n');
            // With "factors 1,2" stored and "factors 1,2,4" wanted, the first line is whole and
            // differs, so no warning is given. If the file stops inside that line there is no
            // newline to find, and it is reported as damaged.
            const bool other_factors = body.rfind("factors ", 0) == 0 && end != std::string::npos &&
                                       body.compare(0, end + 1, factors) != 0;
            if (!cached && !other_factors)
                host_warning(_("Score file <%s> is not whole or holds a number that is not finite; "
                               "evaluating %s again"),
                             cache.c_str(), text.c_str());
        } else if (scored_by.compare(0, stored.size(), stored) == 0) {
            host_warning(_("Score file <%s> is cut short; evaluating %s again"), cache.c_str(), text.c_str());
        }
        // Otherwise it was scored against other maps: scored again silently.
    }
    score.uniform_reference = setup.score_probability;
    if (cached) return score;
    const std::string scenario_path = setup.work_dir + "/" + name + ".scenario";
    // The candidate's text is put in front as a comment line, so that someone reading the work
    // directory can tell which values the hashed name stands for.
    write_output_file("work", scenario_path, "# " + text + "\n" + scenario);
    run_ensemble(setup, name, scenario_path, text);
    score = score_ensemble(setup, name);
    if (!score_is_finite(score)) {
        // Not cached: a failed evaluation is never taken for a result.
        host_warning(_("The evaluation of %s failed: its score is not a finite number"), text.c_str());
        return score;
    }
    // Written only after the ensemble has run and its score has been found finite, so an
    // evaluation that was broken off leaves no score file and is taken up again by a rerun.
    write_output_file("work", cache, scored_by + score_text(score, in.factors));
    return score;
}

// ---- Paths that work from anywhere ------------------------------------------------

namespace {

// orvane's options naming input files, and those naming raster maps. The
// predictors are not among them: the coefficient file names them as given.
constexpr const char* kFileOptions[] = {
    "devpot_params",         "demand",          "population_demand",      "patch_sizes",
    "redistribution_matrix", "flood_maps_file", "depth_damage_functions", "zoning_effects"};
// Each of these may hold a comma-separated list of maps. An option in neither table passes through
// unchanged, so a new option naming files has to be entered in one of them to have its relative
// paths made absolute.
constexpr const char* kRasterOptions[] = {
    "developed",         "subregions", "subregions_potential", "development_pressure", "hand",  "huc",
    "adaptive_capacity", "adaptation", "ddf_subregions",       "potential_weight",     "zoning"};

// The tables are taken by reference with their own array types, which lets one function loop over
// tables of different lengths.
bool is_one_of(const std::string& key, const auto& keys) {
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

// A raster given as a relative path to a file, made absolute; a map name
// and an absolute path stay as given.
std::string absolute_raster(const std::string& value) {
    // A name with "@" carries its mapset, and host_find_raster answering "." marks a plain file
    // path; only such a path is changed. An empty entry, as in "a,,b", may be indexed too: it
    // gives the null character.
    if (value[0] == '/' || value.find('@') != std::string::npos || host_find_raster(value, "") != ".")
        return value;
    return host_absolute_path(value);
}

// Takes out every option with the key, while set_scenario_option replaces only the first.
void remove_scenario_option(std::vector<std::string>& scenario, const std::string& key) {
    const std::string option = key + "=";
    std::erase_if(scenario, [&](const std::string& s) { return s.compare(0, option.size(), option) == 0; });
}

}  // namespace

// Gives one option for each option received, in the same order, so the text built from the result
// differs from the original only in its paths.
std::vector<std::string> scenario_with_absolute_paths(const std::vector<std::string>& scenario) {
    std::vector<std::string> out;
    for (const std::string& option : scenario) {
        // An option without "=" has no position to cut at: the whole of it becomes the key, the
        // value is empty, and it is passed on as it stands.
        const size_t eq = option.find('=');
        const std::string key = option.substr(0, eq),
                          value = eq == std::string::npos ? "" : option.substr(eq + 1);
        if (value.empty()) {
            out.push_back(option);
        } else if (is_one_of(key, kFileOptions)) {
            out.push_back(key + "=" + (value[0] == '/' ? value : host_absolute_path(value)));
        } else if (is_one_of(key, kRasterOptions)) {
            std::string list;
            // "zoning=a.tif,b@m" has its first entry made absolute and its second kept, then is
            // joined with commas again.
            for (const std::string& name : split_list(value))
                list += (list.empty() ? "" : ",") + absolute_raster(name);
            out.push_back(key + "=" + list);
        } else {
            out.push_back(option);
        }
    }
    return out;
}

// The predictors that scenario_with_absolute_paths leaves relative, so that a caller can deal with
// them. The test is that of absolute_raster turned round, and the two should change together.
std::vector<std::string> relative_predictors(const std::vector<std::string>& scenario) {
    std::vector<std::string> relative;
    for (const std::string& name : split_list(scenario_value(scenario, "predictors")))
        if (!name.empty() && name[0] != '/' && name.find('@') == std::string::npos &&
            host_find_raster(name, "") == ".")
            relative.push_back(name);
    return relative;
}

void check_kernel_options(const std::vector<std::string>& scenario, const char* why) {
    // The options that kernel_of cannot do without; the approach is not among them because it has
    // a default. Checking them ahead lets the message say, through `why`, what needs them.
    for (const char* key : {"n_dev_neighbourhood", "gamma", "scaling_factor"})
        if (scenario_value(scenario, key).empty())
            host_fatal_error(_("The scenario has no <%s> option; %s needs the kernel's options to make the "
                               "pressure map of another date"),
                             key, why);
}

// ---- The hold-out period and the projection -------------------------------------

namespace {

// Runs a companion program to its end with its output in `log`; a failure
// ends the run with the program's own message.
void run_companion(const std::vector<std::string>& command, const std::string& log, const std::string& what) {
    ChildProcess child;
    std::string error;
    // Program and options go as separate strings, so a path with spaces needs no quoting.
    if (!host_spawn(command, log, child, error))
        host_fatal_error(_("Cannot start <%s>: %s"), command.front().c_str(), error.c_str());
    const int status = host_wait_child(child);
    if (status == 0) return;
    const std::string line = last_error_line(log);
    host_fatal_error(_("%s failed (status %d): %s; log: %s"), what.c_str(), status,
                     line.empty() ? "no message" : line.c_str(), log.c_str());
}

// The observed new development of every subregion over the hold-out, as
// yearly steps; the reverted cells left out are told.
std::string holdout_demand(const CalibrationSetup& setup, const HoldoutSettings& h) {
    const SubregionIndex index = index_subregions(read_int_cells(h.subregions));
    const ObservedChange change =
        count_observed_change(index, read_developed_cells("holdout_start", h.start),
                              read_developed_cells("holdout_reference", h.reference));
    host_message(_("Hold-out demand %d to %d: %.0f cells of new development from <%s> to <%s> in %d yearly "
                   "steps; %.0f cells that reverted to undeveloped are left out"),
                 h.first_year, h.last_year, change.total_new, h.start.c_str(), h.reference.c_str(),
                 h.last_year - h.first_year, change.total_reverted);
    // The number of steps is the difference of the years: 2010 to 2015 makes five yearly steps,
    // the count also given in the message above.
    const DemandTable table =
        even_demand(index.ids, h.first_year, h.last_year - h.first_year, change.new_cells);
    const std::string text = demand_file(table);
    // Named after its content: the path becomes part of the hold-out's scenario and so of its
    // ensemble's name. An unchanged demand keeps that name and lets the replicates be resumed, and
    // a changed one gives a new ensemble.
    const std::string path = setup.work_dir + "/holdout_demand_" + text_hash(text) + ".csv";
    write_output_file("work", path, text);
    return path;
}

// A CSV file of orvane-validate: header and rows, fields as written.
std::vector<std::vector<std::string>> read_validation(const std::string& path) {
    CsvReader file = host_csv_open(path, ",", 1 << 16);
    if (!file) host_fatal_error(_("Cannot open <%s>, written by orvane-validate"), path.c_str());
    std::vector<std::vector<std::string>> lines;
    CsvRecord record;
    while (host_csv_read(file, record))
        if (!record.is_empty()) lines.push_back(record.fields);
    // A header and at least one row are required, which is what lets add_validation take the first
    // line as header without testing.
    if (lines.size() < 2)
        host_fatal_error(_("<%s>, written by orvane-validate, has no line of values"), path.c_str());
    return lines;
}

// Adds the lines of one validation to the table, each under the map label
// `label` gives it (from its own map column, empty when it has none).
void add_validation(HoldoutTable& table, const std::vector<std::vector<std::string>>& lines,
                    const std::function<std::string(const std::string&)>& label) {
    const std::vector<std::string>& header = lines.front();
    const bool has_map = !header.empty() && header.front() == "map";
    // Where each column of this validation lies in the table. If the table has map,a,b and the
    // file map,b,c, then c is added and the positions are 0, 2 and 3.
    std::vector<size_t> column_of(header.size());
    for (size_t j = 0; j < header.size(); ++j) {
        auto at = std::find(table.columns.begin(), table.columns.end(), header[j]);
        if (at == table.columns.end()) {
            table.columns.push_back(header[j]);
            // Rows already in the table get a value for the new column too, so that all of them
            // stay as long as the header.
            for (auto& row : table.rows) row.push_back("NA");
            // push_back may have moved the vector's storage, after which the old iterator must not
            // be used.
            at = table.columns.end() - 1;
        }
        column_of[j] = size_t(at - table.columns.begin());
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        // Made as wide as the table after all new columns were added; columns that this validation
        // lacks stay NA.
        std::vector<std::string> row(table.columns.size(), "NA");
        // A line shorter than its header leaves the remaining columns NA, and fields beyond the
        // header are ignored.
        for (size_t j = 0; j < header.size() && j < lines[i].size(); ++j) row[column_of[j]] = lines[i][j];
        // Column 0 must be the map column, as run_holdout sets it up; the label takes the place of
        // whatever was copied there.
        row[0] = label(has_map ? lines[i][0] : std::string());
        // An empty label leaves the line out.
        if (!row[0].empty()) table.rows.push_back(row);
    }
}

}  // namespace

std::string holdout_csv(const HoldoutTable& table) {
    std::string text;
    for (size_t j = 0; j < table.columns.size(); ++j) text += (j ? "," : "") + table.columns[j];
    text += "\n";
    for (const auto& row : table.rows) {
        for (size_t j = 0; j < row.size(); ++j) {
            const std::string& f = row[j];
            // The usual CSV quoting, used only where needed: a,b is written as "a,b", and a quote
            // inside a field is doubled. Without it such a field would break the columns or the
            // line.
            const bool quote = f.find_first_of(",\"\r\n") != std::string::npos;
            std::string field = f;
            if (quote) {
                field = "\"";
                for (char c : f) field += c == '"' ? std::string("\"\"") : std::string(1, c);
                field += "\"";
            }
            text += (j ? "," : "") + field;
        }
        text += "\n";
    }
    return text;
}

namespace {

// The chosen candidate's ensemble over the hold-out: its scenario from the
// hold-out start with that map's pressure and the observed demand, run in
// the work directory. Returns the ensemble's name.
std::string run_holdout_ensemble(const CalibrationSetup& setup, const std::vector<std::string>& best,
                                 const HoldoutSettings& h) {
    const Kernel kernel = kernel_of(best);
    std::vector<std::string> scenario = best;
    set_scenario_option(scenario, "developed", h.start);
    // The scenario's own pressure map belongs to another developed map, so one is made from the
    // hold-out start with the same kernel.
    set_scenario_option(scenario, "development_pressure", pressure_map(setup, kernel, h.start));
    set_scenario_option(scenario, "demand", holdout_demand(setup, h));
    // As many steps as the demand has.
    remove_scenario_option(scenario, "num_steps");
    // The paths are made absolute before the text is hashed, so the name stands for the scenario
    // as it is written to the file.
    const std::string text = join_lines(scenario_with_absolute_paths(scenario));
    // The leading "h" keeps hold-out ensembles apart from the candidates' in the shared work
    // directory, which begin with "e".
    const std::string name = "h" + text_hash("runs " + std::to_string(setup.runs) + "\nseed " +
                                             std::to_string(setup.seed) + "\n" + text);
    const std::string scenario_path = setup.work_dir + "/" + name + ".scenario";
    write_output_file("work", scenario_path, "# the hold-out run of the chosen candidate\n" + text);
    host_message(_("Hold-out: an ensemble of %d replicates from <%s> (%s)"), setup.runs, h.start.c_str(),
                 scenario_path.c_str());
    run_ensemble(setup, name, scenario_path, "the hold-out");
    return name;
}

// An ensemble (files beginning `stem`) judged through orvane-validate
// against the change from `start` to `reference`.
struct Judge {
    std::string validate;  // orvane-validate executable
    // The stem is a path without its ending; "_prob.tif", "_likely.tif" and "_runs" are added to
    // it to find the ensemble's results, and "_validation_..." to name what the judging writes.
    std::string start, reference, stem;
    std::vector<int> factors;
};

// One validation of the judged ensemble: `simulated` read as `format`, its
// CSV and log named after `suffix`.
std::vector<std::vector<std::string>> judged(const Judge& j, const std::string& simulated, const char* format,
                                             const std::string& suffix) {
    const std::string csv = j.stem + "_validation_" + suffix + ".csv";
    // The CSV is written anew on each call, even if an earlier run left one. A failure of
    // orvane-validate ends the run here, so the file read below comes from this call.
    run_companion({j.validate, "start=" + j.start, "reference=" + j.reference, "simulated=" + simulated,
                   std::string("simulated_format=") + format, "factors=" + factor_list(j.factors),
                   "output=" + csv, "--overwrite", "--quiet"},
                  j.stem + "_validation_" + suffix + ".log", "The hold-out's orvane-validate of " + suffix);
    return read_validation(csv);
}

// The text is captured by value, because the function returned outlives the argument it was made
// from. The map name it is called with is ignored, which suits validations of a single map.
std::function<std::string(const std::string&)> label(const std::string& text) {
    return [text](const std::string&) { return text; };
}

// The hold-out's ensemble judged as a probability map, as a most-likely map
// (when it has one) and replicate by replicate.
void add_holdout_validations(HoldoutTable& table, const Judge& j, const std::string& name, int runs) {
    add_validation(table, judged(j, j.stem + "_prob.tif", "probability", "probability"),
                   label("probability"));
    if (host_file_exists(j.stem + "_likely.tif"))
        add_validation(table, judged(j, j.stem + "_likely.tif", "step", "most_likely"), label("most_likely"));
    add_validation(table, judged(j, j.stem + "_runs", "step", "replicates"), [&](const std::string& map) {
        // A validation without a map column passes an empty name, which matches at i = 0 and is
        // labelled replicate_0. A name that belongs to no replicate leaves the loop and is
        // labelled as a summary.
        for (int i = 0; i < runs; ++i)
            if (map.empty() || map == replicate_name(name, i, runs)) return "replicate_" + std::to_string(i);
        return "replicates_" + map;  // mean, sd, min, max
    });
}

// The chosen candidate's own ensemble over the calibration period, judged
// the same way: the in-sample figures beside the held-out ones.
void add_in_sample_validations(HoldoutTable& table, const CalibrationSetup& calibration,
                               const std::vector<std::string>& best, const HoldoutSettings& h) {
    // `best` must hold the same lines, in the same order, that candidate_scenario gave when the
    // candidate was evaluated; otherwise the hash differs and the ensemble is not found.
    const std::string fitted =
        calibration.work_dir + "/" + candidate_ensemble_name(calibration, join_lines(best));
    if (!host_file_exists(fitted + "_prob.tif")) {
        host_warning(
            _("The chosen candidate's ensemble <%s> is no longer in the work directory; the hold-out "
              "table has no in-sample lines"),
            fitted.c_str());
        return;
    }
    const Judge j{h.validate, calibration.start_map, calibration.reference_map, fitted,
                  calibration.score_inputs.factors};
    // A calibration with a single replicate gets no in-sample probability line, while the hold-out
    // gets its own whatever its number of replicates.
    if (calibration.runs > 1)
        add_validation(table, judged(j, fitted + "_prob.tif", "probability", "probability"),
                       label("in_sample_probability"));
    if (host_file_exists(fitted + "_likely.tif"))
        add_validation(table, judged(j, fitted + "_likely.tif", "step", "most_likely"),
                       label("in_sample_most_likely"));
    add_validation(table, judged(j, fitted + "_runs", "step", "replicates"), [&](const std::string& map) {
        // Only the summary lines are kept. Any other name, and the empty one from a validation
        // without a map column, gets an empty label, by which add_validation drops the line.
        for (const char* summary : {"mean", "sd", "min", "max"})
            if (map == summary) return "in_sample_replicates_" + map;
        return std::string();  // each replicate: in the calibration report
    });
}

}  // namespace

// Runs the hold-out's ensemble to its end before judging it, then lists the held-out lines ahead
// of the in-sample ones.
HoldoutTable run_holdout(const CalibrationSetup& calibration, const std::vector<std::string>& best,
                         const HoldoutSettings& h) {
    // The hold-out's ensemble may have more replicates than each candidate's.
    CalibrationSetup setup = calibration;
    // Changed in the copy only. The in-sample part below is given the original calibration, since
    // the number of runs is part of the name under which the candidate's ensemble was stored. Zero
    // or less keeps the calibration's number.
    if (h.runs > 0) setup.runs = h.runs;
    const std::string name = run_holdout_ensemble(setup, best, h);
    HoldoutTable table;
    // Has to be the first column before any validation is added, because add_validation writes its
    // labels to column 0.
    table.columns = {"map"};
    const Judge holdout{h.validate, h.start, h.reference, setup.work_dir + "/" + name,
                        setup.score_inputs.factors};
    add_holdout_validations(table, holdout, name, setup.runs);
    add_in_sample_validations(table, calibration, best, h);
    return table;
}

// Prepares the scenario without running it, though a pressure map of the given developed map is
// made in the work directory if none is there yet. The chosen candidate's kernel and other options
// are carried over.
std::vector<std::string> projection_scenario(const CalibrationSetup& setup,
                                             const std::vector<std::string>& best,
                                             const std::string& developed, const std::string& demand) {
    const Kernel kernel = kernel_of(best);
    std::vector<std::string> scenario = best;
    set_scenario_option(scenario, "developed", developed);
    set_scenario_option(scenario, "development_pressure", pressure_map(setup, kernel, developed));
    remove_scenario_option(scenario, "num_steps");
    // Taken out even when no demand is given, so the demand of the calibration period does not
    // slip into the projection; the result then has no demand option at all.
    remove_scenario_option(scenario, "demand");
    if (!demand.empty()) scenario.push_back("demand=" + demand);
    return scenario_with_absolute_paths(scenario);
}
