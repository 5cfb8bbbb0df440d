// The engines: GNU parallel on this machine, a Slurm job array on a cluster.
// Neither is ours to replace; this module only starts them, watches the
// replicates' files for progress and tells which replicates failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/statvfs.h>

#include "host/cleanup.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/process.h"
#include "host/text.h"
#include "tools/ensemble.h"

namespace {

std::string engine_output_path(const EnsemblePlan& plan, const EngineRequest& request) {
    return plan.runs_dir + (request.slurm ? "/slurm-*.out" : "/parallel.out");
}

// Where earlier versions left GNU parallel's list of replicates.
std::string old_pending_list_path(const EnsemblePlan& plan) { return plan.runs_dir + "/pending.txt"; }

struct Tally {
    int done = 0, failed = 0, running = 0, waiting = 0;
    bool operator==(const Tally&) const = default;
};

Tally tally(const EnsemblePlan& plan, const std::vector<int>& indices) {
    Tally t;
    for (int i : indices) {
        switch (replicate_state(plan, i, false)) {
        case ReplicateState::done:
            ++t.done;
            break;
        case ReplicateState::failed:
            ++t.failed;
            break;
        case ReplicateState::running:
            ++t.running;
            break;
        case ReplicateState::waiting:
            ++t.waiting;
            break;
        }
    }
    return t;
}

// Prints the progress line whenever it changes until the engine ends;
// returns the engine's exit status.
int watch(ChildProcess& engine, const EnsemblePlan& plan, const std::vector<int>& indices, int earlier) {
    Tally last{-1, -1, -1, -1};
    int status = 0;
    for (;;) {
        const bool ended = host_child_finished(engine, status);
        const Tally now = tally(plan, indices);
        if (!(now == last))
            host_message(_("Replicates: %d done, %d failed, %d running, %d waiting"), now.done + earlier,
                         now.failed, now.running, now.waiting);
        last = now;
        if (ended) return status;
        host_sleep_ms(500);
    }
}

std::vector<std::string> sbatch_command(const EnsemblePlan& plan, const std::string& array,
                                        const std::string& after) {
    // Paths go as arguments, not directives: sbatch takes them byte for byte.
    std::vector<std::string> cmd{"sbatch", "--array=" + array, "--chdir=" + plan.work_dir,
                                 "--output=" + plan.runs_dir + "/slurm-%A_%a.out"};
    if (!after.empty()) {
        cmd.push_back("--dependency=afterok:" + after);
        cmd.push_back("--kill-on-invalid-dep=yes");
    }
    cmd.push_back("--parsable");
    cmd.push_back(job_script_path(plan));
    return cmd;
}

// Starts GNU parallel on `indices`, listed in `arg_file`; the returned
// child ends with them.
ChildProcess start_parallel(const EnsemblePlan& plan, const EngineRequest& request,
                            const std::vector<int>& indices, const std::string& arg_file) {
    std::string list;
    for (int i : indices) list += std::to_string(i) + "\n";
    std::string error;
    if (!host_write_text_file(arg_file, list, error))
        host_fatal_error(_("Cannot write <%s>: %s"), arg_file.c_str(), error.c_str());
    // --quote: parallel runs the command through a shell; quoted, the
    // script's path reaches /bin/sh as one word whatever it holds.
    const std::vector<std::string> cmd{
        "parallel", "--will-cite", "--quote", "--jobs",  std::to_string(request.jobs), "--halt",
        "never",    "--arg-file",  arg_file,  "/bin/sh", job_script_path(plan)};
    ChildProcess child;
    if (!host_spawn(cmd, engine_output_path(plan, request), child, error))
        host_fatal_error(_("Cannot start <%s>: %s"), cmd[0].c_str(), error.c_str());
    return child;
}

std::string submit(const EnsemblePlan& plan, const std::string& array, const std::string& after);

// Whether Slurm still holds tasks of `job`: squeue lists its pending and
// running tasks, and forgets the job some time after it ended.
bool slurm_job_active(const std::string& job) {
    std::string out;
    const int status = host_run_program({"squeue", "-h", "-j", job, "-o", "%T"}, out);
    if (status == 0) return out.find_first_not_of(" \n") != std::string::npos;
    if (out.find("Invalid job id") != std::string::npos) return false;
    host_warning(_("squeue could not tell the state of job %s: %s"), job.c_str(), out.c_str());
    return true;
}

// A Slurm job array watched until it ends; a cancel of ours cancels it too,
// since the job would outlive us otherwise.
void run_slurm_and_watch(const EnsemblePlan& plan, const std::vector<int>& indices, const std::string& array,
                         int earlier) {
    const std::string job = submit(plan, array, "");
    const std::string scancel = host_find_program("scancel");
    if (!scancel.empty()) host_cleanup_set_cancel_command({scancel, job});
    Tally last{-1, -1, -1, -1};
    for (int polls = 0;; ++polls) {
        const Tally now = tally(plan, indices);
        if (!(now == last))
            host_message(_("Replicates: %d done, %d failed, %d running, %d waiting"), now.done + earlier,
                         now.failed, now.running, now.waiting);
        last = now;
        // Slurm is asked every other second; the files every half second.
        if (polls % 4 == 0 && !slurm_job_active(job)) break;
        host_sleep_ms(500);
    }
    host_cleanup_forget_cancel_command();
    const Tally end = tally(plan, indices);
    if (!(end == last))
        host_message(_("Replicates: %d done, %d failed, %d running, %d waiting"), end.done + earlier,
                     end.failed, end.running, end.waiting);
}

// An engine that ends badly may have said why (sbatch refusing the script,
// for one); that goes to the user with the replicates' own reports.
void run_and_watch(const EnsemblePlan& plan, const EngineRequest& request, const std::vector<int>& indices,
                   const std::string& array, int earlier) {
    if (indices.empty()) return;
    if (request.slurm) return run_slurm_and_watch(plan, indices, array, earlier);
    // The list feeds only this parallel: it goes to our temporary directory
    // (removed also on a cancel), not beside the replicates, whose disk
    // may be full.
    const std::string list = host_tempfile();
    ChildProcess engine = start_parallel(plan, request, indices, list);
    const int status = watch(engine, plan, indices, earlier);
    host_remove_file(list);
    if (status == 0) return;
    std::string said, error;
    host_read_text_file(engine_output_path(plan, request), said, error);
    host_chop(said);
    if (said.find("rror") != std::string::npos) host_warning(_("parallel ended with: %s"), said.c_str());
}

std::string submit(const EnsemblePlan& plan, const std::string& array, const std::string& after) {
    std::string out;
    const int status = host_run_program(sbatch_command(plan, array, after), out);
    host_chop(out);
    if (status != 0) host_fatal_error(_("sbatch refused the job array %s: %s"), array.c_str(), out.c_str());
    return out.substr(0, out.find(';'));
}

std::string limited(const std::string& ranges, int limit) {
    return limit > 0 ? ranges + "%" + std::to_string(limit) : ranges;
}

}  // namespace

std::vector<int> pending_replicates(const EnsemblePlan& plan) {
    std::vector<int> pending;
    for (int i = 0; i < plan.runs; ++i) {
        if (replicate_map_complete(replicate_map_path(plan, i))) continue;
        host_remove_file(replicate_exit_path(plan, i));
        host_remove_file(replicate_log_path(plan, i));
        pending.push_back(i);
    }
    return pending;
}

RunOutcome run_replicates(const EnsemblePlan& plan, const EngineRequest& request) {
    std::vector<int> pending = pending_replicates(plan);
    RunOutcome outcome;
    const int earlier = plan.runs - static_cast<int>(pending.size());
    if (earlier > 0) host_message(_("%d of %d replicates are complete already"), earlier, plan.runs);
    std::vector<int> rest = pending;
    if (earlier == 0 && !pending.empty()) {
        const int first = pending.front();
        rest.erase(rest.begin());
        if (request.slurm && !request.wait) {
            const std::string job = submit(plan, std::to_string(first), "");
            const std::string array = limited(array_ranges(rest), request.slurm_settings.limit);
            const std::string others = rest.empty() ? "" : submit(plan, array, job);
            host_message(
                _("Submitted replicate %d as job %s%s%s; aggregate with stage=aggregate when they have "
                  "finished"),
                first, job.c_str(), others.empty() ? "" : ", the others as job array ", others.c_str());
            outcome.submitted = true;
            return outcome;
        }
        host_message(_("Running replicate %d first to check the scenario"), first);
        run_and_watch(plan, request, {first}, std::to_string(first), 0);
        if (!host_file_exists(replicate_log_path(plan, first)))
            host_fatal_error(_("Replicate %d (seed %ld) did not run; the engine's messages are in %s"), first,
                             plan.seed + first, engine_output_path(plan, request).c_str());
        if (replicate_state(plan, first, true) != ReplicateState::done) {
            tidy_runs_dir(plan, {}, true);
            // Not always the scenario's fault (a full disk, for one): the
            // replicate's own last error says which.
            host_fatal_error(
                _("Replicate %d (seed %ld) failed, so no other replicate was started: %s; log: %s"), first,
                plan.seed + first, replicate_failure_reason(plan, first).c_str(),
                replicate_log_path(plan, first).c_str());
        }
    }
    if (request.slurm && !request.wait && !rest.empty()) {
        const std::string job = submit(plan, limited(array_ranges(rest), request.slurm_settings.limit), "");
        host_message(_("Submitted job array %s; aggregate with stage=aggregate when it has finished"),
                     job.c_str());
        outcome.submitted = true;
        return outcome;
    }
    run_and_watch(plan, request, rest, limited(array_ranges(rest), request.slurm_settings.limit),
                  earlier + static_cast<int>(pending.size() - rest.size()));
    std::vector<int> complete;
    for (int i = 0, p = 0; i < plan.runs; ++i) {
        const bool was_pending = p < int(pending.size()) && pending[size_t(p)] == i;
        if (was_pending) ++p;
        if (!was_pending || replicate_state(plan, i, true) == ReplicateState::done)
            complete.push_back(i);
        else
            outcome.failed.push_back(i);
    }
    outcome.done = static_cast<int>(complete.size());
    tidy_runs_dir(plan, complete, true);
    return outcome;
}

namespace {

bool empty_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::file_size(path, error) == 0 && !error;
}

// The replicate of a Slurm output "slurm-<job>_<index>.out", -1 when the
// name is not one.
int slurm_output_replicate(const std::string& name) {
    const std::string prefix = "slurm-", suffix = ".out";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t underscore = middle.find('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == middle.size() ||
        middle.size() - underscore > 10)
        return -1;
    for (size_t c = 0; c < middle.size(); ++c)
        if (c != underscore && (middle[c] < '0' || middle[c] > '9')) return -1;
    return std::atoi(middle.c_str() + underscore + 1);
}

}  // namespace

void tidy_runs_dir(const EnsemblePlan& plan, const std::vector<int>& complete, bool engines_ended) {
    std::vector<char> is_complete(size_t(std::max(plan.runs, 0)), 0);
    for (int i : complete)
        if (i >= 0 && i < plan.runs) is_complete[size_t(i)] = 1;
    const bool all = std::count(is_complete.begin(), is_complete.end(), 1) == plan.runs;
    for (int i = 0; i < plan.runs; ++i)
        if (is_complete[size_t(i)]) host_remove_file(replicate_exit_path(plan, i));
    if (engines_ended || all) host_remove_file(old_pending_list_path(plan));
    const std::string parallel_output = plan.runs_dir + "/parallel.out";
    if (all || (engines_ended && empty_file(parallel_output))) host_remove_file(parallel_output);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(plan.runs_dir, error)) {
        const std::string path = entry.path().string();
        const int i = slurm_output_replicate(entry.path().filename().string());
        if (i < 0) continue;
        if ((i < plan.runs && is_complete[size_t(i)]) || (engines_ended && empty_file(path)))
            host_remove_file(path);
    }
}

std::string replicate_failure_reason(const EnsemblePlan& plan, int index) {
    const std::string line = replicate_error_line(plan, index);
    if (!line.empty()) return line;
    std::string text, error;
    if (!host_read_text_file(replicate_log_path(plan, index), text, error)) return "never ran";
    if (!text.empty()) return "no error message";
    // An empty log of a failed replicate: orvane could not even write its
    // error, most often because the disk is full.
    struct statvfs disk;
    if (statvfs(plan.runs_dir.c_str(), &disk) != 0) return "its log is empty";
    return host_format("its log is empty and the disk of <%s> has %llu KB free", plan.runs_dir.c_str(),
                       static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize / 1024);
}

void report_failures(const EnsemblePlan& plan, const std::vector<int>& failed) {
    for (int i : failed)
        host_warning(_("Replicate %d (seed %ld) failed: %s; log: %s"), i, plan.seed + i,
                     replicate_failure_reason(plan, i).c_str(), replicate_log_path(plan, i).c_str());
}
