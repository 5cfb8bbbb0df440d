// What an interrupted run must not leave behind, and the one signal handler
// that removes it.
//
// On SIGINT, SIGTERM or SIGHUP the registered files are removed (maps being
// written under a temporary name), then the numbered files of the run's
// temporary directory and the directory itself, and the signal's default
// action ends the process. The handler is installed with the first
// registration, only for signals still at their default action: a signal
// ignored on purpose (nohup) stays ignored, and a handler set by someone else
// is kept (the normal exit paths clean up then).
//
// Registrations belong to the process that made them: a forked child never
// removes what its parent registered. The paths are copied into fixed
// buffers so that the handler needs no allocation.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Registers a file to remove on a signal. Returns its slot, or -1 when the
// path is too long or the table is full (only the signal cleanup is lost
// then; the owner still removes the file on every other path).
int host_cleanup_add_file(const std::string& path);
// Forgets a slot (the owner removed or renamed the file); -1 is ignored.
void host_cleanup_forget_file(int slot);

// Registers the run's temporary directory, whose files are named
// <dir>/<prefix><n> for n = 1, 2, ...; on a signal the first `count` of them
// (see host_cleanup_set_directory_count) and then the directory are removed.
// Replaces a directory registered before.
void host_cleanup_set_directory(const std::string& dir, const std::string& prefix);
void host_cleanup_set_directory_count(long count);
void host_cleanup_forget_directory();

// Registers a child process to stop on a signal: before anything is
// removed, every registered child gets SIGTERM and is waited for (SIGKILL
// after a grace time), so that a cancel leaves no process of ours running.
// Returns the slot, or -1 when the table is full.
int host_cleanup_add_child(pid_t pid);
// Forgets a child once it has been reaped.
void host_cleanup_forget_child(pid_t pid);
// A program (absolute path first) run on a signal after the children are
// stopped, such as the cancel of a cluster job that outlives its
// submitter. False when it does not fit the fixed buffer. Replaces the one
// set before.
bool host_cleanup_set_cancel_command(const std::vector<std::string>& argv);
void host_cleanup_forget_cancel_command();
