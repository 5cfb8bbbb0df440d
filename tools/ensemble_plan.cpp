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
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'. Empty text still gives '', a real
    // empty argument.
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

// Only letters, digits and "_.-" reach Slurm's own parser of the directives:
// the job name is a label, so anything else in the map name becomes '_'.
std::string slurm_job_name(const std::string& name) {
    std::string out = name;
    // The cast is needed because isalnum is undefined for negative values, which bytes above 0x7f
    // have where char is signed.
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
    for (const SlurmDirective& d : slurm.directives) s += "#SBATCH " + d.option + "=" + d.value + "\n";
    return s;
}

// The first control character of `text`, or -1.
int control_character(const std::string& text) {
    // Read as unsigned, bytes above 0x7f are not mistaken for values below 0x20. A NUL returns 0,
    // so callers must test for >= 0, not for nonzero.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return c;
    return -1;
}

}  // namespace

// The width comes from the highest index, runs - 1: 10 runs need one digit (0 to 9), 11 need two
// (00 to 10). Zero runs still give one.
int replicate_digits(int runs) { return static_cast<int>(std::to_string(std::max(runs - 1, 0)).size()); }

// The padding depends on the number of runs, so the map, log and exit paths of a replicate can
// change when plan.runs does.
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

// This text is what parse_manifest reads back, so the keys must change in both. plan.extra is not
// written: plans that differ only there have the same manifest.
std::string manifest_text(const EnsemblePlan& plan) {
    std::string text = "runs " + std::to_string(plan.runs) + "\nseed " + std::to_string(plan.seed) + "\n";
    for (const std::string& option : plan.scenario) text += "option " + option + "\n";
    return text;
}

// Sets only runs, seed and scenario, and does so while reading, so after a false return the plan
// may be partly overwritten.
bool parse_manifest(const std::string& text, EnsemblePlan& plan) {
    std::istringstream in(text);
    std::string line;
    bool has_runs = false, has_seed = false;
    plan.scenario.clear();
    while (std::getline(in, line)) {
        // Only the first space splits the line, so an option value keeps its own spaces. Without a
        // space the whole line is the key and the value is empty.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        char* end = nullptr;
        if (key == "runs") {
            plan.runs = static_cast<int>(std::strtol(value.c_str(), &end, 10));
            has_runs = end && *end == '\0' && plan.runs >= 1;
        } else if (key == "seed") {
            plan.seed = std::strtol(value.c_str(), &end, 10);
            // For an empty value strtol leaves end at the terminator and returns 0, which would
            // pass as seed 0 without the last test. Runs needs no such test, as 0 fails its
            // minimum of 1.
            has_seed = end && *end == '\0' && !value.empty();
        } else if (key == "option") {
            plan.scenario.push_back(value);
        } else if (!line.empty()) {
            return false;
        }
    }
    return has_runs && has_seed;
}

// With an empty array the script has no Slurm directives and takes its index from the first
// argument.
std::string job_script(const EnsemblePlan& plan, const SlurmSettings& slurm, const std::string& array) {
    std::vector<std::string> command{shell_quote(plan.orvane)};
    for (const std::string& option : plan.scenario) command.push_back(shell_quote(option));
    for (const std::string& option : plan.extra) command.push_back(shell_quote(option));
    // Double quotes let the shell do the sum when the script runs: with seed 100, replicate 7 gets
    // random_seed=107.
    command.push_back("\"random_seed=$((" + std::to_string(plan.seed) + " + i))\"");
    command.push_back("\"output=$name\"");
    command.push_back("--overwrite");

    std::string s = "#!/bin/sh\n";
    s += "# Replicate i of the ensemble " + printable(plan.name) + " (" + std::to_string(plan.runs) +
         " runs): orvane with random_seed = " + std::to_string(plan.seed) + " + i, its final map in " +
         printable(plan.runs_dir) + ".\n";
    // These must stay above the first command, because sbatch stops looking for directives there.
    if (!array.empty()) s += slurm_directives(plan, slurm, array);
    s += "i=\"${SLURM_ARRAY_TASK_ID:-$1}\"\n";
    s += "case \"$i\" in ''|*[!0-9]*) echo \"replicate index missing\" >&2; exit 2;; esac\n";
    // This must produce the same name as replicate_name, or replicate_state would look for files
    // the job never writes. For a plan named hill with 12 runs, index 3 gives hill_03.
    s += "name=" + shell_quote(plan.name) + "_$(printf '%0" + std::to_string(replicate_digits(plan.runs)) +
         "d' \"$i\")\n";
    s += "runs=" + shell_quote(plan.runs_dir) + "\n";
    s += "cd " + shell_quote(plan.work_dir) + " || exit 2\n";
    // The runs directory is searched first, then the mapsets in their given order. A ':' inside a
    // directory would split it in two, which mapset_path_problem reports.
    std::vector<std::string> path{"$runs"};
    for (const std::string& dir : plan.mapsets) path.push_back(shell_quote(dir));
    s += "VESKAR_MAPSETS=" + join(path, ":") + "\nexport VESKAR_MAPSETS\n";
    // An exit file left by an earlier run would make replicate_state report the old result while
    // this one is still going.
    s += "rm -f \"$runs/$name.exit\"\n";
    // The shell creates the log before the program starts, which is why replicate_state can take
    // its presence as a sign of a started replicate.
    s += join(command, " \\\n  ") + " \\\n  > \"$runs/$name.log\" 2>&1\n";
    // Saved at once, since the echo below replaces $? with its own status.
    s += "status=$?\n";
    s += "echo \"$status\" > \"$runs/$name.exit\"\n";
    s += "exit \"$status\"\n";
    return s;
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

// Joins runs of consecutive indices: 0, 1, 2, 5, 7, 8 becomes "0-2,5,7-8". The input is not sorted
// here, so only neighbours in ascending order are merged. No indices give an empty string.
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

bool replicate_map_stamped(const std::string& path) {
    if (!host_file_exists(path)) return false;
    // A map that cannot be opened is not complete; the fatal error of the
    // metadata reader says nothing the caller needs.
    try {
        return !raster_read_metadata(path, "TIMESTAMP").empty();
    } catch (const host::FatalError&) {
        return false;
    }
}

bool replicate_map_complete(const std::string& path) {
    // The cheap test goes first, so that only stamped maps are read in full.
    if (!replicate_map_stamped(path)) return false;
    // A file cut short (a full disk, a copy broken off) still opens and
    // carries its stamp; only every block read proves it whole.
    std::string error;
    return raster_file_reads_whole(path, error);
}

// Without check_map the exit file alone decides between done and failed; with it, a zero status
// must also be backed by a whole map.
ReplicateState replicate_state(const EnsemblePlan& plan, int index, bool check_map) {
    std::string status, error;
    const bool ended = host_read_text_file(replicate_exit_path(plan, index), status, error);
    // The script's echo ends the status with a newline, which would make a success differ from
    // "0". An empty exit file counts as failed.
    if (ended) host_chop(status);
    if (ended && status != "0") return ReplicateState::failed;
    if (!check_map) {
        if (ended) return ReplicateState::done;
        return host_file_exists(replicate_log_path(plan, index)) ? ReplicateState::running
                                                                 : ReplicateState::waiting;
    }
    // A whole map is enough even when no exit file exists.
    if (replicate_map_complete(replicate_map_path(plan, index))) return ReplicateState::done;
    // Status 0 without a whole map is a failure.
    if (ended) return ReplicateState::failed;
    return host_file_exists(replicate_log_path(plan, index)) ? ReplicateState::running
                                                             : ReplicateState::waiting;
}

std::string replicate_error_line(const EnsemblePlan& plan, int index) {
    std::string text, error;
    if (!host_read_text_file(replicate_log_path(plan, index), text, error)) return std::string();
    std::istringstream in(text);
    std::string line, last;
    // The later of several errors wins. Searching backwards from position 0 matches only at the
    // start of the line, so "ERROR:" further in is ignored.
    while (std::getline(in, line))
        if (line.rfind("ERROR:", 0) == 0) last = line;
    return last;
}
