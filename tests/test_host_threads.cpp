/*
 * Checks how a requested thread count is resolved and stored, and that host_run_tasks runs each
 * task number from 0 up once and reports the same failure whatever the number of threads.
 */
#include "host/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int all_cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

TEST(HostThreads, NprocsCountsAllCoresOrAllButSome) {
    const int cores = all_cores();
    // Positive counts are taken as they are, even above the number of cores. Zero means all cores,
    // and a negative count is added to them with 1 as the least result: with 8 cores, -1 gives 7
    // and -8 gives 1.
    struct Case {
        int nprocs, threads;
    } cases[] = {{1, 1},      {3, 3},    {64, 64}, {0, cores}, {-1, cores > 1 ? cores - 1 : 1},
                 {-cores, 1}, {-1000, 1}};
    for (const Case& c : cases) EXPECT_EQ(host_resolve_nprocs(c.nprocs), c.threads) << c.nprocs;
}

TEST(HostThreads, EveryTaskRunsOnceOnAnyNumberOfThreads) {
    for (int threads : {1, 2, 5}) {
        // Atomic, as tasks on several threads count at the same time.
        std::vector<std::atomic<int>> runs(37);
        host_run_tasks(37, threads, [&](int k) { runs[static_cast<size_t>(k)]++; });
        for (size_t k = 0; k < runs.size(); k++)
            EXPECT_EQ(runs[k].load(), 1) << threads << " threads, task " << k;
    }
    host_run_tasks(0, 2, [](int) { FAIL() << "no task to run"; });
}

TEST(HostThreads, TheLowestFailedTaskIsReported) {
    for (int threads : {1, 2, 4}) {
        std::string message;
        try {
            host_run_tasks(40, threads, [](int k) {
                // Tasks 7, 17, 27 and 37 throw; which one is reported must not depend on which
                // thread fails first.
                if (k % 10 == 7) throw std::runtime_error("task " + std::to_string(k));
            });
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "task 7") << threads << " threads";
    }
}

TEST(HostThreads, SettingStaysAtLeastOne) {
    host_set_threads(3);
    EXPECT_EQ(host_threads(), 3);
    host_set_threads(-2);
    EXPECT_EQ(host_threads(), 1);
    host_set_threads(0);
    EXPECT_EQ(host_threads(), 1);
}
