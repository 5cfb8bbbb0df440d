// Worker threads for the per-cell scans.
//
// The number of threads is process-wide and set once from the `nprocs`
// option. Work is cut into numbered tasks whose results the callers combine
// in task order, so that nothing a run computes depends on the thread count.
#pragma once

#include <exception>
#include <functional>

// Threads for a `nprocs` answer: a positive count as it is, 0 all cores, a
// negative value all cores but that many (at least one thread).
int host_resolve_nprocs(int nprocs);
// Sets the threads later scans use (at least 1); the default is every core.
void host_set_threads(int threads);
int host_threads();

// Runs task(0) ... task(count - 1) on up to `threads` threads (the calling
// thread included), each task once, in any order and on any thread. When
// tasks fail, the failure of the lowest-numbered one is rethrown after every
// started task has ended, so the reported error does not depend on the
// threads either.
void host_run_tasks(int count, int threads, const std::function<void(int)>& task);
