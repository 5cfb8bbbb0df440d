// orvane-ensemble: runs one scenario N times with seeds S, S + 1, ... through
// GNU parallel or a Slurm job array, then aggregates the replicates' final
// maps into probability-of-development maps, a most likely map and a
// summary table.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/process.h"
#include "host/raster.h"
#include "tools/ensemble.h"
#include "tools/scenario.h"
#include "tools/tool_options.h"

namespace {

// Runs one scenario many times with consecutive seeds and combines the resulting maps. The command
// line is split at the double dash: the program's own options are parsed, and the rest becomes the
// scenario. From both an EnsemblePlan is built, which the later steps share; run_stage adds to it,
// writes the runs directory and starts the replicates, and aggregate_stage reads their maps. The
// manifest in the runs directory ties the stages together: it tells whether existing replicates
// belong to this ensemble, and it supplies the runs, seed and scenario when aggregation is asked
// for alone.
struct EnsembleOptions {
    Option *runs, *seed, *output, *scenario, *stage;
    Option* plot;
    EngineOptions engine;
    FormatOptions format;  // of the ensemble's maps; replicates keep orvane's default
    Flag *dry_run, *no_wait, *partial;
};

// Returns the option it was given, so the definitions below can be wrapped in place.
Option* ensemble_option(Option* o) { return in_section(o, "Ensemble"); }

EnsembleOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Runs replicates of an orvane scenario and aggregates them.");
    module->description = _(
        "Replicate i runs orvane with random_seed = seed + i; the scenario is orvane's options after -- or a "
        "file of them, one per line. Replicates run through GNU parallel or a Slurm job array; their final maps "
        "become maps of the probability of development per step, the mean step of development, a most likely "
        "map coded as orvane's final map, and a summary table (NAME_summary.csv) with one line per step and "
        "subregion: the cells the demand asks for, the mean, standard deviation, minimum and maximum across "
        "replicates of the cells converted in the step and of the demand not met by its end.");
    for (const char* k : {"raster", "ensemble", "replicates", "probability", "cluster"})
        host_add_keyword(_(k));
    EnsembleOptions o{};
    // Runs and seed are not marked as required, because stage=aggregate takes them from the
    // manifest; make_plan demands them when replicates are to run.
    o.runs = ensemble_option(define_int_option("runs", false, nullptr, "1-", "Number of replicates"));
    o.seed = ensemble_option(define_int_option("seed", false, nullptr, nullptr,
                                               "Random seed of replicate 0 (replicate i: seed + i)"));
    o.output = ensemble_option(define_text_option(
        "output", true,
        "Name of the ensemble: NAME_runs/, NAME_prob, NAME_prob_<step>, NAME_mean_step, NAME_likely, "
        "NAME_summary.csv"));
    o.output->key_desc = "name";
    o.scenario = ensemble_option(define_text_option(
        "scenario", false, "File of orvane options, one per line (instead of options after --)"));
    o.scenario->key_desc = "name";
    o.plot = ensemble_option(define_text_option(
        "plot", false,
        "PNG picture of the demand and the converted cells per step (mean, min to max across "
        "replicates), all subregions summed; written with the summary"));
    o.plot->key_desc = "name";
    o.stage = ensemble_option(define_word_option("stage", "all,run,aggregate", "all",
                                                 "Run the replicates, aggregate them, or both"));
    o.engine = define_engine_options(EngineOptionsRole::run);
    o.format = raster_define_format_options();
    o.dry_run = in_section(define_flag('d', "Print the replicate job script and submit nothing"), "Engine");
    o.no_wait =
        in_section(define_flag('n', "Submit the Slurm job array and return without waiting for it"), "Slurm");
    o.partial = in_section(
        define_flag('p', "Aggregate the replicates that exist when some are missing or failed"), "Ensemble");
    return o;
}

// Any engine other than slurm is treated as local, that is GNU parallel.
bool slurm_engine(const EnsembleOptions& o) { return engine_option(o.engine, "engine")->answer == "slurm"; }

// The scenario, its options checked against what orvane describes; orvane
// is asked only when there is a scenario (stage=aggregate needs none).
std::vector<std::string> scenario_of(const EnsembleOptions& o, const std::vector<std::string>& after,
                                     OrvaneProgram& orvane) {
    std::vector<std::string> scenario = read_scenario(o.scenario, after);
    // Returning here leaves `orvane` as the caller made it. That does no harm to aggregation,
    // which does not use it, and make_plan ends a run stage that has no scenario.
    if (scenario.empty()) return scenario;
    orvane = find_orvane();
    // Checked against the options orvane itself describes, which is why the program has to be
    // found first.
    refuse_owned_options(scenario, orvane.options);
    return scenario;
}

// Checks and gathers what both stages need before anything is written. With needs_run false the
// runs, seed and scenario may be left out, and load_manifest then completes the plan.
EnsemblePlan make_plan(const EnsembleOptions& o, const std::vector<std::string>& scenario, bool needs_run) {
    EnsemblePlan plan;
    plan.name = o.output->answer;
    // The name is joined into paths and map names below, so a slash or a mapset suffix would send
    // files somewhere other than the first mapset.
    if (plan.name.find('/') != std::string::npos || plan.name.find('@') != std::string::npos)
        host_fatal_error(_("Option <output>: <%s> is a map name, not a path"), plan.name.c_str());
    // The ensemble's maps are named after it: refuse now what the last map
    // written would refuse after every replicate has run.
    const std::string name_problem = raster_name_problem(plan.name);
    if (!name_problem.empty()) host_fatal_error(_("Option <output>: %s"), name_problem.c_str());
    for (const std::string& dir : host_mapset_dirs()) {
        // Replicates run in another directory than this program, so a relative mapset path would
        // lead them to the wrong place.
        plan.mapsets.push_back(host_absolute_path(dir));
        const std::string why = mapset_path_problem(plan.mapsets.back());
        if (!why.empty())
            host_fatal_error(_("Mapset <%s> cannot be handed to the replicates: %s"),
                             plan.mapsets.back().c_str(), why.c_str());
    }
    // Trailing slashes are cut from the path, but the size test keeps a lone "/" from becoming
    // empty.
    plan.work_dir = host_absolute_path(".");
    while (plan.work_dir.size() > 1 && plan.work_dir.back() == '/') plan.work_dir.pop_back();
    // The first mapset receives the runs directory, and aggregate_inputs puts the summary table
    // there too.
    plan.runs_dir = plan.mapsets.front() + "/" + plan.name + "_runs";
    plan.scenario = scenario;
    // Without an answer the plan keeps its initial values; load_manifest therefore looks at
    // has_answer before it compares them with the stored ones.
    if (o.runs->has_answer) plan.runs = std::atoi(o.runs->answer.c_str());
    if (o.seed->has_answer) plan.seed = std::atol(o.seed->answer.c_str());
    if (needs_run) {
        if (!o.runs->has_answer || !o.seed->has_answer)
            host_fatal_error("%s", _("Options <runs> and <seed> are required to run replicates"));
        // The last seed is seed + runs - 1 and has to fit an int. Where INT_MAX is 2147483647,
        // seed 2147483640 with 8 runs ends exactly there and passes, while 10 runs would reach
        // 2147483649 and are refused.
        if (plan.seed + plan.runs - 1 > INT_MAX)
            host_fatal_error(
                _("Option <seed>: seeds %ld to %ld do not all fit orvane's random_seed (at most %d)"),
                plan.seed, plan.seed + plan.runs - 1, INT_MAX);
        if (scenario.empty())
            host_fatal_error("%s", _("No scenario: give orvane's options after -- or scenario=FILE"));
    }
    return plan;
}

// ---- Stages ----------------------------------------------------------------------

void check_engine(const EnsembleOptions& o) {
    // A dry run prints the script and starts nothing, so it also works on a machine without sbatch
    // or parallel.
    if (o.dry_run->answer) return;
    const bool slurm = slurm_engine(o);
    const char* program = slurm ? "sbatch" : "parallel";
    if (host_find_program(program).empty())
        host_fatal_error(slurm ? _("engine=slurm needs sbatch, which is not on PATH")
                               : _("engine=local needs GNU parallel (parallel), which is not on PATH"));
}

// The manifest of an existing runs directory, empty when there is none.
std::string existing_manifest(const EnsemblePlan& plan) {
    // A manifest that cannot be read counts as none. Callers then see text that differs from the
    // plan's, or report the ensemble as missing.
    std::string text, error;
    if (!host_read_text_file(manifest_path(plan), text, error)) return std::string();
    return text;
}

// An ensemble of another scenario in the same directory is replaced only
// with --overwrite: its replicates must not be mixed with this one's.
bool refuse_other_ensemble(const EnsemblePlan& plan) {
    // The result tells prepare_runs_dir whether old replicates must be removed. No directory, or a
    // manifest equal to this plan's, gives false and leaves existing files in place, which is how
    // a repeated run can retry what failed. A directory without a readable manifest counts as
    // another ensemble.
    if (!host_is_directory(plan.runs_dir)) return false;
    if (existing_manifest(plan) == manifest_text(plan)) return false;
    if (!host_overwrite_allowed())
        host_fatal_error(
            _("<%s> holds replicates of another ensemble (runs, seed or scenario differ; see %s). "
              "Use --overwrite to replace them."),
            plan.runs_dir.c_str(), manifest_path(plan).c_str());
    return true;
}

void remove_replicates_of(const EnsemblePlan& plan, const std::string& old_manifest) {
    // The old manifest is parsed into a copy, so the new plan stays as it is. If it does not
    // parse, the number of old replicates is unknown and nothing is removed.
    EnsemblePlan old = plan;
    if (!parse_manifest(old_manifest, old)) return;
    for (int i = 0; i < old.runs; ++i) {
        // The names are built with the old number of runs, since replicate_name depends on it and
        // the new ensemble may have more or fewer replicates.
        const std::string base = plan.runs_dir + "/" + replicate_name(plan.name, i, old.runs);
        for (const char* ext : {".tif", ".tif.aux.xml", ".clr", ".qml", ".log", ".exit"})
            host_remove_file(base + ext);
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::string error;
    if (!host_write_text_file(path, text, error))
        host_fatal_error(_("Cannot write <%s>: %s"), path.c_str(), error.c_str());
}

// The runs directory with the manifest, the job script and the current
// region: replicates run with the directory as their current mapset.
void prepare_runs_dir(const EnsemblePlan& plan, bool replace, const std::string& script) {
    std::string error;
    // This must come before the manifest is written below: the old manifest holds the number of
    // replicates to remove, and the new one takes its place.
    if (replace) remove_replicates_of(plan, existing_manifest(plan));
    if (!host_make_directory(plan.runs_dir, error))
        host_fatal_error(_("Cannot create the replicates' directory: %s"), error.c_str());
    write_file(manifest_path(plan), manifest_text(plan));
    write_file(job_script_path(plan), script);
    // The region is copied afresh at each preparation. When the first mapset has none, a copy left
    // by an earlier run is deleted, or the replicates would compute in a region that no longer
    // applies.
    std::string region;
    if (host_read_text_file(plan.mapsets.front() + "/REGION", region, error))
        write_file(plan.runs_dir + "/REGION", region);
    else
        host_remove_file(plan.runs_dir + "/REGION");
}

// Besides building the request this may add nprocs to plan.extra, so it has to run before the job
// script is made from the plan.
EngineRequest engine_request(const EnsembleOptions& o, const OrvaneProgram& orvane, EnsemblePlan& plan) {
    EngineRequest r;
    r.slurm = slurm_engine(o);
    r.wait = !o.no_wait->answer;
    const int cores = host_processor_count();
    const Option* jobs = engine_option(o.engine, "jobs");
    // Without an answer, as many replicates run side by side as the machine has processors.
    r.jobs = jobs->has_answer ? host_answer_int(jobs) : cores;
    r.slurm_settings = slurm_settings_of(o.engine);
    const SlurmSettings& s = r.slurm_settings;
    const std::string why = slurm_settings_problem(s);
    if (!why.empty()) host_fatal_error("%s", why.c_str());
    // The two directories are handed to sbatch, which restricts what a path may contain; the local
    // engine skips this check.
    if (r.slurm)
        for (const std::string* dir : {&plan.work_dir, &plan.runs_dir}) {
            const std::string problem = slurm_path_problem(*dir);
            if (!problem.empty())
                host_fatal_error(_("engine=slurm: the directory <%s> cannot be given to sbatch: %s"),
                                 dir->c_str(), problem.c_str());
        }
    // A scenario that sets its own thread count keeps it.
    if (scenario_value(plan.scenario, "nprocs").empty() && has_option(orvane.options, "nprocs")) {
        // Local replicates divide the processors among those that run at once, which is never more
        // than there are runs. With 16 cores and 4 jobs for 10 runs each gets 16 / 4 = 4 threads;
        // with 8 jobs but 2 runs, 16 / 2 = 8. With 32 jobs for 100 runs the division gives 0,
        // which is raised to 1.
        const int share = r.slurm ? std::max(s.cpus, 1) : std::max(1, cores / std::min(r.jobs, plan.runs));
        plan.extra.push_back("nprocs=" + std::to_string(share));
    }
    return r;
}

AggregateInputs aggregate_inputs(const EnsembleOptions& o, const EnsemblePlan& plan) {
    AggregateInputs in;
    in.name = plan.name;
    // The demand is read from the scenario, so plan.scenario must be final here: either from the
    // command line or, for stage=aggregate, from load_manifest. The list of replicates is left for
    // aggregate_stage to fill.
    read_scenario_demand(plan.scenario, in);
    in.summary_path = plan.mapsets.front() + "/" + plan.name + "_summary.csv";
    if (o.plot->has_answer) in.plot_path = o.plot->answer;
    return in;
}

// Returns false when the run stage ends the program (dry run, no wait).
bool run_stage(const EnsembleOptions& o, const OrvaneProgram& orvane, EnsemblePlan& plan,
               bool then_aggregate) {
    check_engine(o);
    // The path, like the thread count that engine_request may add, goes into the plan before the
    // job script is built from it.
    plan.orvane = orvane.path;
    EngineRequest request = engine_request(o, orvane, plan);
    // The outputs of the aggregation are checked before any replicate starts, so that a conflict
    // shows up now and not after all the computing.
    if (then_aggregate) check_aggregate_outputs(aggregate_inputs(o, plan));
    // Replicates are numbered from 0, and a limit above 0 is appended in Slurm's notation for
    // tasks running at once: 20 runs with a limit of 5 give "0-19%5", and without a limit "0-19".
    const std::string array =
        "0-" + std::to_string(plan.runs - 1) +
        (request.slurm_settings.limit > 0 ? "%" + std::to_string(request.slurm_settings.limit) : "");
    const std::string script = job_script(plan, request.slurm_settings, request.slurm ? array : "");
    // Asked before the dry run is handled, so a dry run also ends here when the directory holds
    // another ensemble and --overwrite is missing. Nothing is removed until prepare_runs_dir.
    const bool replace = refuse_other_ensemble(plan);
    if (o.dry_run->answer) {
        std::fputs(script.c_str(), stdout);
        return false;
    }
    prepare_runs_dir(plan, replace, script);
    const RunOutcome outcome = run_replicates(plan, request);
    // Replicates that were submitted without waiting have no results yet, so neither failures nor
    // aggregation can be dealt with in this run.
    if (outcome.submitted) return false;
    report_failures(plan, outcome.failed);
    host_message(_("%d of %d replicates complete"), outcome.done, plan.runs);
    // Failures end the run unless aggregation follows and -p was given; aggregate_stage then finds
    // by itself which maps are complete.
    if (!outcome.failed.empty() && !(then_aggregate && o.partial->answer)) {
        // The first failure's reason goes with the error: a caller that
        // keeps only the last line (orvane-calibrate) still says why.
        const int first = outcome.failed.front();
        host_fatal_error(_("%zu of %d replicates failed (replicate %d: %s; log: %s); run the ensemble again "
                           "to retry them%s"),
                         outcome.failed.size(), plan.runs, first,
                         replicate_failure_reason(plan, first).c_str(),
                         replicate_log_path(plan, first).c_str(),
                         then_aggregate ? ", or give -p to aggregate the others" : "");
    }
    return then_aggregate;
}

// stage=aggregate: the ensemble is the one its manifest describes; options
// given on the command line must agree with it.
void load_manifest(const EnsembleOptions& o, EnsemblePlan& plan) {
    const std::string text = existing_manifest(plan);
    // Parsed into a copy, because the values from the command line are still needed in `plan` for
    // the comparison below.
    EnsemblePlan stored = plan;
    if (text.empty() || !parse_manifest(text, stored))
        host_fatal_error(_("No ensemble <%s> to aggregate: %s is missing (run its replicates first)"),
                         plan.name.c_str(), manifest_path(plan).c_str());
    // Just what was given is compared: with 20 stored runs, runs=20 or no runs option passes and
    // runs=30 ends the run. An empty scenario counts as not given.
    if ((o.runs->has_answer && plan.runs != stored.runs) ||
        (o.seed->has_answer && plan.seed != stored.seed) ||
        (!plan.scenario.empty() && plan.scenario != stored.scenario))
        host_fatal_error(_("The options given differ from those of ensemble <%s> (%s)"), plan.name.c_str(),
                         manifest_path(plan).c_str());
    // From here on the plan describes the stored ensemble, so the replicate names and the demand
    // match what was run.
    plan.runs = stored.runs;
    plan.seed = stored.seed;
    plan.scenario = stored.scenario;
}

void aggregate_stage(const EnsembleOptions& o, const EnsemblePlan& plan) {
    AggregateInputs in = aggregate_inputs(o, plan);
    // When every replicate carries its stamp they are aggregated straight
    // away: the aggregation reads every block once and writes nothing if
    // one does not read. Only then is each map read whole to say which are
    // incomplete, as below.
    bool stamped = true;
    // The loop stops at the first map without a stamp, since one is enough to require the full
    // check below.
    for (int i = 0; i < plan.runs && stamped; ++i)
        stamped = replicate_map_stamped(replicate_map_path(plan, i));
    if (stamped) {
        std::vector<int> all;
        for (int i = 0; i < plan.runs; ++i) {
            in.replicates.push_back(replicate_map_path(plan, i));
            all.push_back(i);
        }
        // A stamped map may still turn out to be unreadable. The exception leads on to the slower
        // check of each map instead of ending the run.
        try {
            aggregate_ensemble(in);
            tidy_runs_dir(plan, all, false);
            return;
        } catch (const UnreadableReplicate&) {
            // The list is emptied because the loop below adds the complete maps again; otherwise
            // they would be counted twice.
            in.replicates.clear();
        }
    }
    // Each replicate goes into one of two lists, and in.replicates grows together with `complete`,
    // so the maps keep the order of their numbers.
    std::vector<int> missing, complete;
    for (int i = 0; i < plan.runs; ++i) {
        if (replicate_map_complete(replicate_map_path(plan, i))) {
            in.replicates.push_back(replicate_map_path(plan, i));
            complete.push_back(i);
        } else {
            missing.push_back(i);
        }
    }
    // Replicates submitted without waiting leave their files until now; an
    // array may still run, so only what complete replicates left goes.
    tidy_runs_dir(plan, complete, false);
    // Gaps are accepted just with -p and at least one complete map; with none there is nothing to
    // aggregate, so the run ends even with -p.
    if (!missing.empty()) {
        if (!o.partial->answer || in.replicates.empty())
            host_fatal_error(
                _("%zu of %d replicates are missing or incomplete (first: replicate %d, log %s); "
                  "run the ensemble again to finish them%s"),
                missing.size(), plan.runs, missing.front(), replicate_log_path(plan, missing.front()).c_str(),
                in.replicates.empty() ? "" : ", or give -p to aggregate those that exist");
        host_warning(_("Aggregating %zu of %d replicates (%zu missing or failed)"), in.replicates.size(),
                     plan.runs, missing.size());
    }
    aggregate_ensemble(in);
}

int run_stages(const EnsembleOptions& o, const std::vector<std::string>& after) {
    // The format applies to the maps this program writes, so it is set before any stage can reach
    // the aggregation.
    raster_use_format_options(o.format);
    const std::string stage = o.stage->answer;
    const bool runs = stage != "aggregate";
    // Not waiting makes sense where a job array is submitted. GNU parallel runs the replicates
    // within this call, and stage=aggregate starts none.
    if (o.no_wait->answer && (!slurm_engine(o) || !runs))
        host_fatal_error("%s",
                         _("Flag -n (return without waiting) applies to engine=slurm when replicates run"));
    if (stage == "run" && o.plot->has_answer)
        host_fatal_error("%s", _("Option <plot>: drawn by the aggregation; give it with stage=all or "
                                 "stage=aggregate"));
    OrvaneProgram orvane;
    const std::vector<std::string> scenario = scenario_of(o, after, orvane);
    EnsemblePlan plan = make_plan(o, scenario, runs);
    // With stage=run, a dry run or an array that was just submitted, the work ends here with
    // success; a later call with stage=aggregate can combine the maps.
    if (runs && !run_stage(o, orvane, plan, stage == "all")) return 0;
    // When replicates ran in this call the plan is already complete from the command line;
    // otherwise it has to be filled before aggregate_stage counts the runs.
    if (!runs) load_manifest(o, plan);
    aggregate_stage(o, plan);
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    host_init("orvane-ensemble");
    std::vector<char*> own;
    // The split comes before parsing, because host_parser knows this program's options and would
    // meet orvane's as foreign ones. `own` receives the arguments to parse and `after` the
    // scenario.
    const std::vector<std::string> after = split_at_double_dash(argc, argv, own);
    const EnsembleOptions o = define_options();
    // The parser gets the shortened list and not argv; a result other than 0 means the program
    // should stop now with the status derived from it.
    const int parsed = host_parser(static_cast<int>(own.size()), own.data());
    if (parsed != 0) return host_parser_exit_status(parsed);
    return run_stages(o, after);
}

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
