// What orvane-ensemble and orvane-calibrate share about the orvane run they
// hand on: the scenario (orvane's options after -- or in a file), orvane
// itself as its --describe states it, the options a replicate ensemble owns,
// and the engine options that run the replicates (GNU parallel or Slurm).
#pragma once

#include <string>
#include <vector>

#include "host/options.h"

// ---- The command line ------------------------------------------------------------

// The program's own arguments (argv[0] first) into `own`; returns those
// after the first "--", the scenario.
std::vector<std::string> split_at_double_dash(int argc, char** argv, std::vector<char*>& own);

// ---- orvane as it describes itself -------------------------------------------------

// One option of orvane's --describe: its key and type ("map output",
// "file output", "integer", ...).
struct DescribedOption {
    std::string key, type;
};

struct OrvaneProgram {
    std::string path;                      // absolute path of the executable
    std::vector<DescribedOption> options;  // as its --describe lists them
};

// Reads the options out of --describe's JSON (the first line starting with
// '{' opens it); false with `error` when the text is not that JSON.
bool parse_described_options(const std::string& text, std::vector<DescribedOption>& options,
                             std::string& error);
bool has_option(const std::vector<DescribedOption>& options, const std::string& key);

// `program` beside the running program, else the one on PATH; ends the run
// when there is neither.
std::string find_companion(const std::string& program);
// orvane, found as a companion, with the options it describes; ends the run
// when it cannot be found or does not describe itself.
OrvaneProgram find_orvane();

// ---- The scenario ----------------------------------------------------------------

// The scenario: the file of option `file` when given, else `after`; ends the
// run when both are given.
std::vector<std::string> read_scenario(const Option* file, const std::vector<std::string>& after);
// Reads a scenario file: one option per line; blank lines and lines starting
// with '#' are skipped, blanks around an option are cut.
std::vector<std::string> read_scenario_file(const std::string& path);
// The value of `key` among the scenario's key=value options, empty when absent.
std::string scenario_value(const std::vector<std::string>& scenario, const std::string& key);

// Why a scenario option cannot be given to the replicates of an ensemble,
// empty when it can: the ensemble sets it itself, or every replicate would
// write that output over the others (every map or file output orvane
// describes but `output`, which the ensemble names per replicate).
std::string scenario_refusal(const std::string& argument, const std::vector<DescribedOption>& orvane);
// Ends the run naming the first option scenario_refusal refuses.
void refuse_owned_options(const std::vector<std::string>& scenario,
                          const std::vector<DescribedOption>& orvane);

// Text with every control character shown as '?': in a comment line of a
// script a newline would end the comment, and in a message it would break
// the line.
std::string printable(const std::string& text);

// ---- The engine options ----------------------------------------------------------

// engine=, jobs= and the Slurm options, in their declaration order.
struct EngineOptions {
    std::vector<Option*> options;
};
// Who declares them: orvane-ensemble, which runs the engine, or a program
// that passes them on to it (orvane-calibrate), with its own descriptions
// in its section "Ensemble".
enum class EngineOptionsRole { run, pass_on };
EngineOptions define_engine_options(EngineOptionsRole role);
const Option* engine_option(const EngineOptions& engine, const char* key);
// "key=value" of every option given or with a default, for orvane-ensemble.
std::vector<std::string> engine_arguments(const EngineOptions& engine);

// One #SBATCH line of a job array: the engine option's key ("mem"),
// sbatch's option ("--mem") and the value.
struct SlurmDirective {
    std::string key, option, value;
};

// Batch settings of a Slurm job array, passed through to sbatch.
struct SlurmSettings {
    int limit = 0;                           // replicates running at once (the array's %limit); 0: all
    std::vector<SlurmDirective> directives;  // in the engine options' order
    int cpus = 0;                            // cpus per task; 0: the cluster's default
};
// The Slurm settings the engine options give.
SlurmSettings slurm_settings_of(const EngineOptions& engine);
// Why sbatch cannot be given these settings ("Option <partition>: ..."),
// empty when it can: each must be of the characters Slurm takes for it,
// so that nothing in them can add a directive or a command to the script.
std::string slurm_settings_problem(const SlurmSettings& slurm);
