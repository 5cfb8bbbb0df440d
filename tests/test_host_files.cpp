// Temporary names live in one private directory per run, removed at the end
// even when the run is interrupted; generated names are zero-filled.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/files.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

// Follows the temporary directory of a process through its life: made on demand with mode 0700,
// placed under TMPDIR, and removed on request, at exit or when a signal ends the process. The
// directory is process-wide state, so a test that needs a new one removes the old one first, and
// forked children are used to watch what happens when a process ends. The other tests cover padded
// basenames, text files that replace older ones, and the checks for whether a path exists or can
// be created.
TEST(HostFiles, TempfileNamesAreUniqueInsideAPrivateDirectory) {
    const std::string dir = host_temp_directory();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        std::string name = host_tempfile();
        EXPECT_EQ(fs::path(name).parent_path().string(), dir);
        // The name is handed out without creating the file, so uniqueness cannot rest on looking
        // for names already on disk.
        EXPECT_FALSE(file_exists(name));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 100u);
}

TEST(HostFiles, RemovingTheDirectoryRemovesItsFilesAndANewOneIsMadeOnDemand) {
    const std::string name = host_tempfile();
    // Puts a real file in the directory, so removal has to deal with contents and not just an
    // empty directory.
    write_text(name, "scratch");
    const std::string dir = host_temp_directory();
    host_remove_temp_directory();
    EXPECT_FALSE(fs::exists(dir));
    const std::string again = host_tempfile();
    EXPECT_TRUE(fs::is_directory(fs::path(again).parent_path()));
    host_remove_temp_directory();
}

TEST(HostFiles, DirectoryFollowsTmpdir) {
    TempMapset scratch;  // a fresh directory to point TMPDIR at
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves
    // just as a null test, which tells an unset TMPDIR from an empty one.
    std::string saved = old ? old : "";
    // Drops any directory made under the previous TMPDIR, so that the next request has to create
    // one and read the variable again.
    host_remove_temp_directory();
    setenv("TMPDIR", scratch.dir.c_str(), 1);
    const std::string dir = host_temp_directory();
    EXPECT_EQ(fs::path(dir).parent_path().string(), scratch.dir);
    // Removed while scratch still exists, so later tests do not inherit a path inside a deleted
    // directory.
    host_remove_temp_directory();
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// Runs `body` in a child process and returns its wait status; the child
// writes its temporary directory's path into `dir_file` first.
template <typename Body>
int run_child(const std::string& dir_file, Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        host_remove_temp_directory();  // the child makes its own
        const std::string name = host_tempfile();
        write_text(name, "data");
        write_text(dir_file, host_temp_directory());
        body();
        // Reached if body returns. It ends the child at once, without atexit handlers, so the
        // child cannot carry on with the rest of the test program.
        _exit(99);
    }
    int status = 0;
    // Blocks until the child has ended, so the caller looks for the directory after the child's
    // cleanup has finished.
    waitpid(pid, &status, 0);
    return status;
}

TEST(HostFiles, DirectoryIsRemovedAtExitAndOnTermination) {
    TempMapset scratch;
    const std::string dir_file = scratch.path("dir.txt");

    int status = run_child(dir_file, [] { std::exit(0); });
    ASSERT_TRUE(WIFEXITED(status));
    std::string dir = read_text(dir_file);
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir)) << "left behind after exit";

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        status = run_child(dir_file, [sig] { raise(sig); });
        // Cleaning up must not turn the signal into a normal exit: the child still has to die from
        // the signal it got, so that its parent sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        dir = read_text(dir_file);
        EXPECT_FALSE(fs::exists(dir)) << "left behind after signal " << sig;
    }
}

TEST(HostFiles, ForkedChildLeavesTheParentsDirectoryAlone) {
    // Made before the fork, so the child inherits the path in memory. Its exit cleanup must notice
    // that the directory belongs to another process.
    const std::string dir = host_temp_directory();
    pid_t pid = fork();
    if (pid == 0) std::exit(0);  // runs the atexit cleanup in the child
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST(HostFiles, GeneratedBasenamesAreZeroFilled) {
    struct Case {
        const char* base;
        double number;
        int digits;
        int decimals;
        const char* expected;
    };
    // The digits value is a minimum width for the whole part, and decimals are added after it: 2.5
    // with 2 digits and 1 decimal gives 02.5, while 123 with 2 digits keeps its three.
    const Case cases[] = {
        {"out", 3, 2, 0, "out_03"},  {"out", 9, 1, 0, "out_9"},     {"out", 1, 2, 0, "out_01"},
        {"out", 10, 2, 0, "out_10"}, {"out", 123, 2, 0, "out_123"},  // never truncated
        {"dev", 7, 3, 0, "dev_007"}, {"x", 2.5, 2, 1, "x_02.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_generate_basename(c.base, c.number, c.digits, c.decimals), c.expected);
}

TEST(HostFiles, TextFileIsWrittenWholeAndReplacesTheOldOne) {
    TempMapset scratch;
    const std::string path = scratch.path("log.csv");
    std::string error;
    ASSERT_TRUE(host_write_text_file(path, "0,7,0.0500\n", error)) << error;
    EXPECT_EQ(read_text(path), "0,7,0.0500\n");
    // Empty text is a valid content: it must leave an empty file, not the old line.
    ASSERT_TRUE(host_write_text_file(path, "", error)) << error;
    EXPECT_EQ(read_text(path), "");
    // A relative name is written in the working directory (the scratch one).
    ASSERT_TRUE(host_write_text_file("relative.csv", "x\n", error)) << error;
    EXPECT_EQ(read_text(scratch.path("relative.csv")), "x\n");
    // Nothing is left beside the files.
    int count = 0;
    for (const auto& entry : fs::directory_iterator(scratch.dir)) {
        (void)entry;
        count++;
    }
    // The two are log.csv and relative.csv; an intermediate file left by a write would make it
    // three.
    EXPECT_EQ(count, 2);
}

TEST(HostFiles, FilesThatCannotBeCreatedAreReportedAndNothingIsWritten) {
    TempMapset scratch;
    write_text(scratch.path("plain"), "keep");
    fs::create_directory(scratch.path("sub"));
    struct Case {
        std::string path;
        // Matched as a substring, so the wording around the system's reason stays free.
        std::string error_part;
    };
    const Case cases[] = {
        {scratch.path("missing/log.csv"), "No such file or directory"},
        {scratch.path("plain/log.csv"), "Not a directory"},
        {scratch.path("sub"), "Is a directory"},
        {"", "empty file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(host_check_file_creatable(c.path, error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // Cleared so that the second search cannot succeed on text left by the first call.
        error.clear();
        EXPECT_FALSE(host_write_text_file(c.path, "text", error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    // The second case uses this file as if it were a directory, and the failed attempt must not
    // damage it.
    EXPECT_EQ(read_text(scratch.path("plain")), "keep");
    EXPECT_TRUE(fs::is_empty(scratch.path("sub")));
    std::string error;
    EXPECT_TRUE(host_check_file_creatable(scratch.path("new.csv"), error)) << error;
    // Asking whether a file can be created must not leave that file behind.
    EXPECT_FALSE(file_exists(scratch.path("new.csv")));
}

TEST(HostFiles, FileExistenceIsTestedByPath) {
    TempMapset scratch;
    // An empty file counts as existing, so the test cannot depend on size or content.
    write_text(scratch.path("plain"), "");
    EXPECT_TRUE(host_file_exists(scratch.path("plain")));
    EXPECT_TRUE(host_file_exists("plain"));  // relative to the working directory
    EXPECT_FALSE(host_file_exists(scratch.path("missing.csv")));
    EXPECT_FALSE(host_file_exists(""));
}
