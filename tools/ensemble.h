// Replicate ensembles of one orvane scenario: the plan of an ensemble (names,
// seeds, the replicate job script), the engines that run the replicates
// (GNU parallel, Slurm job arrays) and the aggregation of the replicate maps
// into probability-of-development maps, a most likely map and a summary table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/messages.h"
#include "tools/plot.h"
#include "tools/scenario.h"

// ---- The plan ------------------------------------------------------------------

// One ensemble: replicate i runs `orvane <scenario> random_seed=<seed + i>
// output=<name>_<i>` with <mapset>/<name>_runs as its current mapset.
struct EnsemblePlan {
    std::string name;                   // NAME: the ensemble's output name
    int runs = 0;                       // N
    long seed = 0;                      // seed of replicate 0
    std::vector<std::string> scenario;  // orvane's options, one argument each
    std::string orvane;                 // absolute path of the orvane executable
    std::vector<std::string> extra;     // options added for every replicate (nprocs=)
    std::vector<std::string> mapsets;   // absolute map search path, current mapset first
    std::string work_dir;               // absolute working directory of the replicates
    std::string runs_dir;               // absolute <current mapset>/<name>_runs
};

// <name>_<i>, the index zero-filled to the digits of the largest index.
std::string replicate_name(const std::string& name, int index, int runs);
int replicate_digits(int runs);
std::string replicate_map_path(const EnsemblePlan& plan, int index);
std::string replicate_log_path(const EnsemblePlan& plan, int index);
// The exit status the job script records when orvane ends.
std::string replicate_exit_path(const EnsemblePlan& plan, int index);
std::string manifest_path(const EnsemblePlan& plan);
std::string job_script_path(const EnsemblePlan& plan);

// The text identifying an ensemble (runs, seed, scenario); replicates are
// reused only by an ensemble of the same text.
std::string manifest_text(const EnsemblePlan& plan);
// Reads a manifest back into runs, seed and scenario; false when it is not one.
bool parse_manifest(const std::string& text, EnsemblePlan& plan);

// The POSIX shell script that runs one replicate: its index is
// SLURM_ARRAY_TASK_ID in a job array, else the first argument. `array` is
// the job array's range ("0-19%4"); empty writes no Slurm directives. Every
// value of the user's is single-quoted data; comments show control
// characters as '?'.
std::string job_script(const EnsemblePlan& plan, const SlurmSettings& slurm, const std::string& array);

// Why a directory cannot go to sbatch as --chdir or in --output (a
// control character, or '%' and '\\' that Slurm reads as a file name
// pattern), empty when it can.
std::string slurm_path_problem(const std::string& path);
// Why a directory cannot be an entry of the map search path, empty when it can.
std::string mapset_path_problem(const std::string& path);

// Indices as a Slurm array range list: {0,1,2,5,7,8} -> "0-2,5,7-8".
std::string array_ranges(const std::vector<int>& indices);

// ---- Replicates ----------------------------------------------------------------

enum class ReplicateState { waiting, running, done, failed };

// A replicate's map is complete when it exists, can be opened, carries the
// time stamp orvane writes last and every block of it reads.
bool replicate_map_complete(const std::string& path);
// All of that but the blocks, which the aggregation reads anyway: it ends
// with UnreadableReplicate, nothing written, at a block that does not read.
bool replicate_map_stamped(const std::string& path);
// The state of one replicate from its files: failed (an exit status other
// than 0), done (a complete map; with check_map false, an exit status of 0),
// failed (an exit status of 0 but no complete map), running (a log without
// an exit status), waiting. check_map false is cheap enough for progress.
ReplicateState replicate_state(const EnsemblePlan& plan, int index, bool check_map);
// The last "ERROR:" line of a replicate's log, empty when none.
std::string replicate_error_line(const EnsemblePlan& plan, int index);

// ---- Aggregation ---------------------------------------------------------------

struct AggregateInputs {
    std::string name;                        // NAME: maps NAME_prob..., NAME_summary.csv
    std::vector<std::string> replicates;     // replicate map paths, in index order
    int num_steps = 0;                       // S
    std::vector<int32_t> years;              // year of each step (time stamps)
    std::string subregions;                  // subregions map of the scenario
    std::vector<int32_t> region_ids;         // ids of the demand table's columns
    std::vector<std::vector<int>> demand;    // [region][step] cells asked for
    std::string summary_path;                // where the CSV goes
    std::string plot_path;                   // PNG of demand and converted cells per step; empty for none
    bool floods = false;                     // the scenario has flood inputs (orvane's coding)
    int64_t band_bytes = int64_t(64) << 20;  // memory for the per-cell counts of a band of rows
};

// A replicate map whose block could not be read while it was aggregated
// (a file cut short): the aggregation ended and wrote nothing. `replicate`
// is its index in AggregateInputs::replicates; the message is the reader's.
struct UnreadableReplicate : host::FatalError {
    size_t replicate = 0;
    UnreadableReplicate(const std::string& message, size_t index)
        : host::FatalError(message), replicate(index) {}
};

// Per replicate, subregion and step: the cells developed in that step lying
// in that subregion. Filled while the maps are streamed.
struct ConversionCounts {
    int regions = 0, steps = 0;
    std::vector<int64_t> cells;  // [replicate][region][step]
    int64_t& at(size_t replicate, int region, int step) {
        return cells[(replicate * size_t(regions) + size_t(region)) * size_t(steps) + size_t(step)];
    }
};

// Statistics of one step and subregion across replicates.
struct SummaryRow {
    int step = 0;  // 1-based
    int32_t year = 0;
    int32_t region_id = 0;
    double converted_mean = 0, converted_sd = 0, converted_min = 0, converted_max = 0;
    double unmet_mean = 0, unmet_sd = 0, unmet_min = 0, unmet_max = 0;
    int64_t demand = 0;  // cells the step asks for in the subregion
};

// Reads the scenario's demand table (its `demand`, `separator` and
// `num_steps` options, as orvane reads them): the subregion ids of its
// header, the cells each asks for per step, the years, the step count; and
// the scenario's `subregions` map.
void read_scenario_demand(const std::vector<std::string>& scenario, AggregateInputs& in);
// Cells asked for by a demand value, rounded as the simulation rounds it.
int demand_cells(float value);

// Names of the maps an aggregation writes.
std::vector<std::string> aggregate_map_names(const std::string& name, int num_steps);
// Refuses (fatal error) outputs that exist without --overwrite and a summary
// that cannot be written, before any work.
void check_aggregate_outputs(const AggregateInputs& in);
// Refuses replicate maps on different grids and sets the current region to
// their grid.
void check_replicate_grids(const std::vector<std::string>& replicates);
// Mean, standard deviation (n - 1 denominator; NaN for one replicate), minimum and maximum
// of converted cells and of demand not met by the end of each step.
std::vector<SummaryRow> summarise(const AggregateInputs& in, ConversionCounts& counts);
std::string summary_csv(const std::vector<SummaryRow>& rows);
// Demand and converted cells per step, all subregions summed: the demand
// (dashed), the mean over the replicates and the band from the replicate of
// fewest to that of most converted cells (totals per replicate, so the band
// is the spread of the sums, not a sum of per-subregion extremes).
LineChart ensemble_step_chart(const AggregateInputs& in, ConversionCounts& counts);
// The whole aggregation: checks, then every replicate map streamed once
// into the maps and the summary, which appear together or not at all.
//
// NAME_likely, the most likely map, is coded as orvane's final map: 0 where
// at least half of the replicates hold 0 (all of them without floods), k
// for a cell allocated in step k, -1 for the other cells holding a value in
// some replicate (null with floods, as orvane writes undeveloped cells),
// null where every replicate is null. Step k allocates, in each subregion,
// the mean over the replicates of the cells converted by step k (rounded to
// the nearest cell, halves up) less what steps 1 .. k - 1 allocated, to the
// free candidates (cells of the subregion no replicate holds as 0), never
// to one no replicate developed by step k. The cells are shared down a
// quadtree anchored at the grid's first row and column: each quadrant
// claims the mean number of replicates' cells it holds by step k less the
// cells earlier steps gave it, and gets its claim's share, largest
// remainders first (ties to the quadrant first in row then column order);
// within the smallest blocks the cells developed by most replicates win.
// So every block at every scale holds the ensemble's mean quantity as
// nearly as whole cells allow, where taking the cells of most replicates
// everywhere piles the quantity into a few places.
void aggregate_ensemble(const AggregateInputs& in);

// The per-cell counts of a band of rows: for each cell, how many replicates
// hold each value 0..S, and how many hold any value at all. The counts of
// one value lie together (`by_value[v * cells + cell]`), so that each map
// reads its own run of memory.
struct BandCounts {
    int cols = 0, rows = 0, steps = 0;
    std::vector<uint32_t> by_value;  // [0..S][cell]
    std::vector<uint32_t> valid;     // [cell]
    size_t cells() const { return size_t(rows) * size_t(cols); }
};
void reset_band(BandCounts& band, int rows, int cols, int steps);
// Adds one replicate row (CELL_INT values) to row `row` of the band and its
// conversions to `counts` of that replicate; `region_index` gives each
// cell's dense subregion index (-1: none). Returns the column of a value
// no run of S steps writes (above S or below -(S + 1)) or of a developed
// cell outside every subregion, -1 when the row is sound.
int add_replicate_row(BandCounts& band, int row, const int32_t* values, const int32_t* region_index,
                      int64_t* replicate_counts);
// Turns the counts of each value into counts of the values up to it:
// by_value[s] becomes the replicates developed by the end of step s.
void accumulate_band(BandCounts& band, int first_row, int end_row);
// The probability of development by the end of step `step` (0-based) of row
// `row` of an accumulated band, and its mean step; NaN where no replicate
// has a value.
void band_row_probability(const BandCounts& band, int row, int step, int runs, float* out);
void band_row_mean_step(const BandCounts& band, int row, float* out);

// ---- Engines -------------------------------------------------------------------

struct EngineRequest {
    bool slurm = false;  // engine=slurm, else GNU parallel
    int jobs = 1;        // replicates at once (local)
    SlurmSettings slurm_settings;
    bool wait = true;  // wait for a Slurm array to finish
};

struct RunOutcome {
    std::vector<int> failed;  // replicate indices
    int done = 0;             // complete replicates, earlier ones included
    bool submitted = false;   // submitted to Slurm without waiting
};

// Which replicates have no complete map yet; their old exit status and log
// are removed so that progress counts only what runs now.
std::vector<int> pending_replicates(const EnsemblePlan& plan);
// Runs the pending replicates. When no replicate is complete yet the first
// pending one runs alone first: a scenario orvane refuses ends the run with
// orvane's message once, before the others start.
RunOutcome run_replicates(const EnsemblePlan& plan, const EngineRequest& request);
// Why a replicate failed: the last error of its log, else what its log
// says of it (never ran; empty, with the free space of the runs directory).
std::string replicate_failure_reason(const EnsemblePlan& plan, int index);
// "Replicate 3 (seed 45) failed: <error>; log: <path>" for every failure.
void report_failures(const EnsemblePlan& plan, const std::vector<int>& failed);
// Removes from the runs directory what neither a resume nor the account of
// a failure needs: the exit status and the Slurm output of each complete
// replicate (its map says it is done), GNU parallel's output when every
// replicate is complete or it is empty, and the list of pending replicates
// that earlier versions left there.
// `engines_ended`: no engine of the ensemble runs any more (the run stage
// waited), so empty engine outputs and the list go too.
void tidy_runs_dir(const EnsemblePlan& plan, const std::vector<int>& complete, bool engines_ended);
