// The plan of an ensemble: replicate names, the manifest that identifies it,
// the replicate job script and the state of each replicate from its files.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/datetime.h"
#include "host/files.h"
#include "host/history.h"
#include "host/messages.h"
#include "host/raster.h"
#include "host/text.h"
#include "tools/ensemble.h"

namespace {

// Single-quoted for a POSIX shell: nothing inside is expanded.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// Text with every control character shown as '?': in a comment line of the
// script a newline would end the comment and start a command, and in a
// message it would break the line.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Only letters, digits and "_.-" reach Slurm's own parser of the directives:
// the job name is a label, so anything else in the map name becomes '_'.
std::string slurm_job_name(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') c = '_';
    return out;
}

// The directives carry only values checked by slurm_settings_problem and
// numbers of ours; paths go to sbatch as arguments (sbatch_arguments).
std::string slurm_directives(const EnsemblePlan& plan, const SlurmSettings& slurm, const std::string& array) {
    std::string s;
    s += "#SBATCH --job-name=" + slurm_job_name(plan.name) + "\n";
    s += "#SBATCH --array=" + array + "\n";
    if (!slurm.partition.empty()) s += "#SBATCH --partition=" + slurm.partition + "\n";
    if (!slurm.time.empty()) s += "#SBATCH --time=" + slurm.time + "\n";
    if (!slurm.memory.empty()) s += "#SBATCH --mem=" + slurm.memory + "\n";
    if (slurm.cpus > 0) s += "#SBATCH --cpus-per-task=" + std::to_string(slurm.cpus) + "\n";
    return s;
}

bool only_characters(const std::string& text, const char* extra) {
    for (unsigned char c : text)
        if (!std::isalnum(c) && !std::strchr(extra, c)) return false;
    return !text.empty();
}

// The first control character of `text`, or -1.
int control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return c;
    return -1;
}

}  // namespace

int replicate_digits(int runs) { return static_cast<int>(std::to_string(std::max(runs - 1, 0)).size()); }

std::string replicate_name(const std::string& name, int index, int runs) {
    return host_generate_basename(name, index, replicate_digits(runs), 0);
}

std::string replicate_map_path(const EnsemblePlan& plan, int index) {
    return plan.runs_dir + "/" + replicate_name(plan.name, index, plan.runs) + ".tif";
}
std::string replicate_log_path(const EnsemblePlan& plan, int index) {
    return plan.runs_dir + "/" + replicate_name(plan.name, index, plan.runs) + ".log";
}
std::string replicate_exit_path(const EnsemblePlan& plan, int index) {
    return plan.runs_dir + "/" + replicate_name(plan.name, index, plan.runs) + ".exit";
}
std::string manifest_path(const EnsemblePlan& plan) { return plan.runs_dir + "/ensemble.txt"; }
std::string job_script_path(const EnsemblePlan& plan) { return plan.runs_dir + "/" + plan.name + ".sh"; }

std::string manifest_text(const EnsemblePlan& plan) {
    std::string text = "runs " + std::to_string(plan.runs) + "\nseed " + std::to_string(plan.seed) + "\n";
    for (const std::string& option : plan.scenario) text += "option " + option + "\n";
    return text;
}

bool parse_manifest(const std::string& text, EnsemblePlan& plan) {
    std::istringstream in(text);
    std::string line;
    bool has_runs = false, has_seed = false;
    plan.scenario.clear();
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        char* end = nullptr;
        if (key == "runs") {
            plan.runs = static_cast<int>(std::strtol(value.c_str(), &end, 10));
            has_runs = end && *end == '\0' && plan.runs >= 1;
        } else if (key == "seed") {
            plan.seed = std::strtol(value.c_str(), &end, 10);
            has_seed = end && *end == '\0' && !value.empty();
        } else if (key == "option") {
            plan.scenario.push_back(value);
        } else if (!line.empty()) {
            return false;
        }
    }
    return has_runs && has_seed;
}

std::string job_script(const EnsemblePlan& plan, const SlurmSettings& slurm, const std::string& array) {
    std::vector<std::string> command{shell_quote(plan.orvane)};
    for (const std::string& option : plan.scenario) command.push_back(shell_quote(option));
    for (const std::string& option : plan.extra) command.push_back(shell_quote(option));
    command.push_back("\"random_seed=$((" + std::to_string(plan.seed) + " + i))\"");
    command.push_back("\"output=$name\"");
    command.push_back("--overwrite");

    std::string s = "#!/bin/sh\n";
    s += "# Replicate i of the ensemble " + printable(plan.name) + " (" + std::to_string(plan.runs) +
         " runs): orvane with random_seed = " + std::to_string(plan.seed) + " + i, its final map in " +
         printable(plan.runs_dir) + ".\n";
    if (!array.empty()) s += slurm_directives(plan, slurm, array);
    s += "i=\"${SLURM_ARRAY_TASK_ID:-$1}\"\n";
    s += "case \"$i\" in ''|*[!0-9]*) echo \"replicate index missing\" >&2; exit 2;; esac\n";
    s += "name=" + shell_quote(plan.name) + "_$(printf '%0" + std::to_string(replicate_digits(plan.runs)) +
         "d' \"$i\")\n";
    s += "runs=" + shell_quote(plan.runs_dir) + "\n";
    s += "cd " + shell_quote(plan.work_dir) + " || exit 2\n";
    std::vector<std::string> path{"$runs"};
    for (const std::string& dir : plan.mapsets) path.push_back(shell_quote(dir));
    s += "VESKAR_MAPSETS=" + join(path, ":") + "\nexport VESKAR_MAPSETS\n";
    s += "rm -f \"$runs/$name.exit\"\n";
    s += join(command, " \\\n  ") + " \\\n  > \"$runs/$name.log\" 2>&1\n";
    s += "status=$?\n";
    s += "echo \"$status\" > \"$runs/$name.exit\"\n";
    s += "exit \"$status\"\n";
    return s;
}

std::string scenario_refusal(const std::string& argument) {
    const int control = control_character(argument);
    if (control >= 0)
        return host_format(
            "the option holds the control character 0x%02x (a newline is one), which no "
            "orvane option takes and the ensemble's records cannot carry",
            unsigned(control));
    const std::string key = argument.substr(0, argument.find('='));
    for (const char* flag : {"--help", "-h", "--version", "--manual", "--completion", "--describe"})
        if (argument == flag)
            return "orvane would print and not run; ask orvane itself (orvane " + argument + ")";
    if (key == "random_seed" || argument == "-s")
        return "the ensemble gives every replicate its seed (seed= of orvane-ensemble)";
    if (key == "output") return "the ensemble names every replicate's map (output= of orvane-ensemble)";
    if (key == "output_series" || key == "output_adaptation" || key == "redistribution_output" ||
        key == "flood_logfile")
        return "replicates write only their final map; every replicate would write this output over the "
               "others";
    if (argument == "--overwrite" || argument == "--o")
        return "the ensemble decides which replicate maps are replaced";
    return std::string();
}

std::string slurm_settings_problem(const SlurmSettings& slurm) {
    const char* why = nullptr;
    const char* key = nullptr;
    std::string value;
    if (!slurm.partition.empty() && !only_characters(slurm.partition, "_.,-")) {
        key = "partition", value = slurm.partition;
        why = "a partition name (or a comma-separated list of them) of letters, digits and '_', '.', '-'";
    } else if (!slurm.time.empty() && slurm.time != "UNLIMITED" && slurm.time != "INFINITE" &&
               (slurm.time.find_first_not_of("0123456789:-") != std::string::npos ||
                !std::isdigit(static_cast<unsigned char>(slurm.time.front())))) {
        key = "time", value = slurm.time;
        why =
            "a time limit of digits, ':' and '-' (minutes, hours:minutes:seconds, days-hours:minutes, ...) or "
            "UNLIMITED";
    } else if (!slurm.memory.empty()) {
        const size_t digits = slurm.memory.find_first_not_of("0123456789");
        const bool ok = digits > 0 && (digits == std::string::npos ||
                                       (digits + 1 == slurm.memory.size() && slurm.memory[digits] != '\0' &&
                                        std::strchr("KMGTkmgt", slurm.memory[digits])));
        if (!ok) {
            key = "mem", value = slurm.memory;
            why = "a whole number of megabytes, or one followed by K, M, G or T";
        }
    }
    if (!key) return std::string();
    return host_format("Option <%s>: <%s> is not %s", key, printable(value).c_str(), why);
}

std::string slurm_path_problem(const std::string& path) {
    const int control = control_character(path);
    if (control >= 0)
        return host_format("it holds the control character 0x%02x, which Slurm's options cannot carry",
                           unsigned(control));
    for (char c : {'%', '\\'})
        if (path.find(c) != std::string::npos)
            return host_format("it holds '%c', which Slurm reads as part of a file name pattern", c);
    return std::string();
}

std::string mapset_path_problem(const std::string& path) {
    if (path.find(':') != std::string::npos)
        return "it holds ':', which separates the directories of the map search path (VESKAR_MAPSETS)";
    return std::string();
}

std::string scenario_value(const std::vector<std::string>& scenario, const std::string& key) {
    for (const std::string& option : scenario)
        if (option.size() > key.size() && option.compare(0, key.size(), key) == 0 &&
            option[key.size()] == '=')
            return option.substr(key.size() + 1);
    return std::string();
}

std::vector<std::string> read_scenario_file(const std::string& path) {
    std::string text, error;
    if (!host_read_text_file(path, text, error))
        host_fatal_error(_("Option <%s>: cannot read scenario file: %s"), "scenario", error.c_str());
    std::vector<std::string> options;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        host_chop(line);
        if (line.empty() || line[0] == '#') continue;
        options.push_back(line);
    }
    return options;
}

std::string array_ranges(const std::vector<int>& indices) {
    std::string out;
    for (size_t i = 0; i < indices.size();) {
        size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(indices[i]);
        if (j > i) out += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return out;
}

bool replicate_map_complete(const std::string& path) {
    if (!host_file_exists(path)) return false;
    // A map that cannot be opened is not complete; the fatal error of the
    // metadata reader says nothing the caller needs.
    try {
        if (raster_read_metadata(path, "TIMESTAMP").empty()) return false;
    } catch (const host::FatalError&) {
        return false;
    }
    // A file cut short (a full disk, a copy broken off) still opens and
    // carries its stamp; only every block read proves it whole.
    std::string error;
    return raster_file_reads_whole(path, error);
}

ReplicateState replicate_state(const EnsemblePlan& plan, int index, bool check_map) {
    std::string status, error;
    const bool ended = host_read_text_file(replicate_exit_path(plan, index), status, error);
    if (ended) host_chop(status);
    if (ended && status != "0") return ReplicateState::failed;
    if (!check_map) {
        if (ended) return ReplicateState::done;
        return host_file_exists(replicate_log_path(plan, index)) ? ReplicateState::running
                                                                 : ReplicateState::waiting;
    }
    if (replicate_map_complete(replicate_map_path(plan, index))) return ReplicateState::done;
    if (ended) return ReplicateState::failed;
    return host_file_exists(replicate_log_path(plan, index)) ? ReplicateState::running
                                                             : ReplicateState::waiting;
}

std::string replicate_error_line(const EnsemblePlan& plan, int index) {
    std::string text, error;
    if (!host_read_text_file(replicate_log_path(plan, index), text, error)) return std::string();
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (line.rfind("ERROR:", 0) == 0) last = line;
    return last;
}
