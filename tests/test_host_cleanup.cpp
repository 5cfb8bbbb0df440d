// The one signal handler: on SIGINT, SIGTERM or SIGHUP it removes the
// unfinished maps' temporary files and the run's temporary directory, leaves
// what the owners forgot or a parent registered, and never overrides a signal
// ignored on purpose or a handler of someone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/cleanup.h"
#include "host/files.h"
#include "host/options.h"
#include "host/raster.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int wait_for(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

volatile sig_atomic_t g_own_handler_ran = 0;
void own_handler(int) { g_own_handler_ran = 1; }

}  // namespace

// First in the file: the dispositions a process starts with are only seen
// before any registration has installed the handler.
TEST(HostCleanup, IgnoredSignalsAndForeignHandlersAreKept) {
    TempMapset mapset;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction current {};
        sigaction(SIGHUP, nullptr, &current);
        if (current.sa_handler != SIG_DFL) _exit(2);  // installed before the fork
        std::signal(SIGTERM, SIG_IGN);                // as under nohup
        std::signal(SIGINT, own_handler);
        write_text(mapset.path("kept"), "x");
        host_cleanup_add_file(mapset.path("kept"));
        raise(SIGTERM);  // ignored: the run goes on and keeps its file
        raise(SIGINT);   // the caller's own handler, not ours
        if (!g_own_handler_ran || !file_exists(mapset.path("kept"))) _exit(1);
        raise(SIGHUP);  // still at its default: ours removes the file and ends the run
        _exit(3);
    }
    const int status = wait_for(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "the handler was installed by an earlier test in this process";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    EXPECT_TRUE(files_in(mapset.dir).empty());
}

// An unfinished map's temporary file and the temporary directory with its
// files both go on every signal; a file its owner forgot stays.
TEST(HostCleanup, SignalRemovesUnfinishedMapsAndTheTemporaryDirectory) {
    TempMapset mapset;
    host_reset_options();
    unsetenv("VESKAR_OVERWRITE");
    set_unit_region(4, 4);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            host_remove_temp_directory();  // the child makes its own
            write_text(host_tempfile(), "scratch");
            write_text(host_tempfile(), "scratch");
            write_text(mapset.path("dir.txt"), host_temp_directory());
            write_text(mapset.path("forgotten"), "x");
            host_cleanup_forget_file(host_cleanup_add_file(mapset.path("forgotten")));
            std::vector<int32_t> row(4, 1);
            int fd = raster_open_new("unfinished", CELL_INT);
            raster_put_c_row(fd, row.data());
            // The side-car GDAL leaves beside the hidden file once it closes it.
            for (const std::string& name : files_in(mapset.dir))
                if (name.find(".unfinished-") != std::string::npos)
                    write_text(mapset.path(name + ".aux.xml"), "<PAMDataset/>");
            if (files_in(mapset.dir).size() != 4) _exit(1);  // the map's hidden file and its side-car
            raise(sig);
            _exit(2);
        }
        const int status = wait_for(child);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "signal " << sig << ", exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::string dir = read_text(mapset.path("dir.txt"));
        ASSERT_FALSE(dir.empty());
        EXPECT_FALSE(fs::exists(dir)) << "temporary directory left after signal " << sig;
        EXPECT_EQ(files_in(mapset.dir), (std::vector<std::string>{"dir.txt", "forgotten"}))
            << "signal " << sig;
    }
}

// A forked child inherits the handler and the table, but what its parent
// registered is the parent's to remove.
TEST(HostCleanup, ForkedChildLeavesWhatItsParentRegistered) {
    TempMapset mapset;
    write_text(mapset.path("parents"), "x");
    const int slot = host_cleanup_add_file(mapset.path("parents"));
    ASSERT_GE(slot, 0);
    const std::string parent_dir = host_temp_directory();
    write_text(host_tempfile(), "scratch");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raise(SIGTERM);
        _exit(2);
    }
    const int status = wait_for(child);
    host_cleanup_forget_file(slot);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(file_exists(mapset.path("parents")));
    EXPECT_TRUE(fs::is_directory(parent_dir));
    EXPECT_EQ(files_in(parent_dir).size(), 1u);
    host_remove_temp_directory();
}
