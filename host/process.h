// Child processes: other programs run by path with an argument vector, never
// through a shell of ours, and the executable's own directory.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A started child. Its owner waits for it; a child still running when its
// owner goes away (a fatal error unwinding) is stopped by its process id and
// reaped, so no process of ours outlives the run unnoticed.
struct ChildProcess {
    pid_t pid = -1;
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& o) noexcept : pid(o.pid) { o.pid = -1; }
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();
};

// Starts argv[0] (looked up on PATH when it holds no '/'). Standard output
// and error go to `output_path` (created or truncated) when it is not empty,
// otherwise they are the caller's. Standard input is /dev/null. False (and
// `error` set) when the child cannot be started.
bool host_spawn(const std::vector<std::string>& argv, const std::string& output_path, ChildProcess& child,
                std::string& error);
// True when the child has ended; `status` is its exit status (128 + signal
// number when a signal ended it). Does not block.
bool host_child_finished(ChildProcess& child, int& status);
// Waits for the child to end and returns its exit status as above.
int host_wait_child(ChildProcess& child);
// Runs a program to its end, collecting standard output and error together
// into `output`; returns its exit status, or -1 when it cannot be started.
int host_run_program(const std::vector<std::string>& argv, std::string& output);

// The full path of an executable found on PATH, empty when none.
std::string host_find_program(const std::string& name);
// The directory of the running executable (from /proc/self/exe), empty when
// it cannot be told.
std::string host_executable_directory();
// Whether `path` is a regular file this process may execute.
bool host_is_executable(const std::string& path);
// Number of processors this process may run on (at least 1).
int host_processor_count();
// Sleeps for the given milliseconds.
void host_sleep_ms(int milliseconds);
