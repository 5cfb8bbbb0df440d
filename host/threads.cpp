/*
 * Settles how many threads to use and runs numbered tasks on them. With several threads, a shared
 * atomic counter hands out the tasks, and failures wait in per-task slots until all threads have
 * joined.
 */
#include "host/threads.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

int cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int thread_setting = 0;  // 0 until set: every core

}  // namespace

int host_resolve_nprocs(int nprocs) {
    if (nprocs > 0) return nprocs;
    // With 8 cores, -2 gives 6, and -8 gives 0, raised to 1.
    const int n = cores() + nprocs;  // 0 adds nothing: all cores
    return n < 1 ? 1 : n;
}

void host_set_threads(int threads) { thread_setting = threads < 1 ? 1 : threads; }

int host_threads() { return thread_setting > 0 ? thread_setting : cores(); }

void host_run_tasks(int count, int threads, const std::function<void(int)>& task) {
    if (count <= 0) return;
    if (threads > count) threads = count;
    if (threads <= 1) {
        for (int k = 0; k < count; ++k) task(k);
        return;
    }
    std::atomic<int> next{0};
    std::atomic<int> first_failed{count};
    std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
    auto work = [&] {
        for (;;) {
            // Numbers are handed out in rising order, so every task below a failed one is already
            // taken and still runs; the lowest failure is always found.
            const int k = next.fetch_add(1);
            // Tasks after a failed one would only be thrown away.
            if (k >= count || k > first_failed.load()) return;
            try {
                task(k);
            } catch (...) {
                errors[static_cast<size_t>(k)] = std::current_exception();
                int seen = first_failed.load();
                // A failed exchange reloads seen, so a smaller number stored by another thread is
                // kept.
                while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {}
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}
