// Installing the build: programs, manual pages, completion and documentation
// under a prefix; --version, --manual and --completion of the programs; the
// refusal of an unwritable prefix and of a package whose libraries no Debian
// package provides.
#include <gtest/gtest.h>

#include <gdal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/manual.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Every program the build declares (orvane_add_program), separated by ','.
std::vector<std::string> all_programs() {
    std::vector<std::string> names;
    const std::string list = ORVANE_PROGRAM_NAMES;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

const std::vector<std::string> kPrograms = all_programs();

std::string build_dir() { return ORVANE_BINARY_DIR; }

std::string program(const std::string& name) { return build_dir() + "/" + name; }

// Undoes the roff escapes of an example block.
std::string unescape_roff(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\e") == 0) {
            out += '\\';
            ++i;
        } else if (text.compare(i, 2, "\\-") == 0) {
            out += '-';
            ++i;
        } else if (text.compare(i, 2, "\\&") == 0) {
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The blocks between ".nf" and ".fi" of a manual page.
std::vector<std::string> example_blocks(const std::string& page) {
    std::vector<std::string> blocks;
    for (size_t at = page.find(".nf\n"); at != std::string::npos; at = page.find(".nf\n", at + 1)) {
        const size_t end = page.find("\n.fi\n", at);
        if (end == std::string::npos) break;
        blocks.push_back(unescape_roff(page.substr(at + 4, end - at - 4)));
    }
    return blocks;
}

// The text with every run of blanks and line ends made one space, as CMake
// wraps its messages.
std::string single_spaced(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Everything under a directory, as paths relative to it.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(Install, BuildDeclaresTheProgramsTheReadmeNames) {
    for (const char* p : {"orvane", "orvane-region"})
        EXPECT_NE(std::find(kPrograms.begin(), kPrograms.end(), p), kPrograms.end()) << p;
}

TEST(Install, PutsProgramsPagesCompletionAndDocumentsUnderThePrefix) {
    TempMapset dir;
    const std::string prefix = dir.path("prefix");
    std::string out;
    ASSERT_EQ(run_command("cmake --install " + build_dir() + " --prefix " + prefix, &out), 0) << out;

    std::vector<std::string> expected = {"share/doc/orvane/README.md", "share/doc/orvane/copyright"};
    if (file_exists(std::string(ORVANE_SOURCE_DIR) + "/LICENSE"))
        expected.push_back("share/doc/orvane/LICENSE");
    // The demo's inputs, and the QGIS provider when the sources have it.
    for (const std::string& f : tree(std::string(ORVANE_SOURCE_DIR) + "/demo"))
        expected.push_back("share/orvane/demo/" + f);
    const std::string plugin = std::string(ORVANE_SOURCE_DIR) + "/qgis/orvane_processing";
    if (file_exists(plugin + "/metadata.txt"))
        for (const std::string& f : tree(plugin))
            if (f.find("__pycache__") == std::string::npos && !f.ends_with(".pyc"))
                expected.push_back("share/qgis/python/plugins/orvane_processing/" + f);
    for (const std::string& p : kPrograms) {
        expected.push_back("bin/" + p);
        expected.push_back("share/bash-completion/completions/" + p);
        expected.push_back("share/man/man1/" + p + ".1");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(prefix), expected);

    // The installed programs run with nothing of the build on PATH, and
    // their pages and completions are the ones they print.
    for (const std::string& p : kPrograms) {
        const std::string installed = prefix + "/bin/" + p;
        ASSERT_EQ(run_command("cd / && env -i PATH=/usr/bin:/bin " + installed + " --version", &out), 0)
            << out;
        EXPECT_EQ(out.rfind(p + " ", 0), 0u) << out;
        std::string page, completion;
        ASSERT_EQ(run_command("(" + installed + " --manual 2>/dev/null)", &page), 0);
        ASSERT_EQ(run_command("(" + installed + " --completion 2>/dev/null)", &completion), 0);
        // The date line may differ across midnight; everything else may not.
        auto without_date = [](const std::string& text) { return text.substr(text.find(".SH NAME")); };
        EXPECT_EQ(without_date(read_text(prefix + "/share/man/man1/" + p + ".1")), without_date(page));
        EXPECT_EQ(read_text(prefix + "/share/bash-completion/completions/" + p), completion);
    }
    EXPECT_EQ(read_text(prefix + "/share/doc/orvane/README.md"),
              read_text(std::string(ORVANE_SOURCE_DIR) + "/packaging/README.md"));
    EXPECT_EQ(read_text(prefix + "/share/orvane/demo/demand.csv"),
              read_text(std::string(ORVANE_SOURCE_DIR) + "/demo/demand.csv"));
}

// The installed README speaks of installed paths: orvane's manual examples
// are in it word for word, and it sends the reader to no source folder.
TEST(Install, InstalledReadmeHasTheManualsExamplesAndNoSourcePaths) {
    const std::string readme = read_text(std::string(ORVANE_SOURCE_DIR) + "/packaging/README.md");
    std::string page;
    ASSERT_EQ(run_command("(" + program("orvane") + " --manual 2>/dev/null)", &page), 0);
    const std::vector<std::string> blocks = example_blocks(page);
    ASSERT_FALSE(blocks.empty());
    for (const std::string& b : blocks) EXPECT_NE(readme.find(b + "\n"), std::string::npos) << b;
    for (const char* source_path : {"scripts/", "<repository>", " demo/", "`demo/", "build/", "out/demo"})
        EXPECT_EQ(readme.find(source_path), std::string::npos) << source_path;
}

TEST(Install, UnwritablePrefixIsRefusedBeforeAnythingIsCopied) {
    TempMapset dir;
    // Below a plain file: no directory can be made there, not even by root.
    write_text(dir.path("plain"), "");
    const std::string prefix = dir.path("plain/prefix");
    std::string out;
    EXPECT_NE(run_command("cmake --install " + build_dir() + " --prefix " + prefix, &out), 0);
    EXPECT_NE(
        single_spaced(out).find("Cannot write to the install prefix " + prefix + ": no file was installed."),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("Installing:"), std::string::npos) << out;
}

TEST(Install, VersionNamesTheProgramTheGdalItRunsWithAndTheBuild) {
    for (const std::string& p : kPrograms) {
        std::string out;
        ASSERT_EQ(run_command(program(p) + " --version", &out), 0) << out;
        // Three lines: program and version, GDAL as the library reports
        // itself, build type.
        const std::string expected_head =
            p + " " + ORVANE_VERSION + "\n" + GDALVersionInfo("--version") + "\n";
        EXPECT_EQ(out.substr(0, expected_head.size()), expected_head) << out;
        EXPECT_EQ(out.rfind("build type: ", expected_head.size()), expected_head.size()) << out;
        EXPECT_GT(out.size(), expected_head.size() + std::string("build type: \n").size()) << out;
        EXPECT_EQ(out.back(), '\n');
    }
}

TEST(Install, BuiltPagesAndCompletionsCoverEveryOptionOfHelp) {
    for (const std::string& p : kPrograms) {
        std::string help;
        ASSERT_EQ(run_command(program(p) + " --help", &help), 0) << help;
        const std::string page = read_text(build_dir() + "/man/" + p + ".1");
        const std::string completion = read_text(build_dir() + "/completions/" + p);
        // Every "key=" of the usage line.
        const size_t usage = help.find("Usage:");
        ASSERT_NE(usage, std::string::npos) << help;
        const std::string line = help.substr(usage, help.find('\n', help.find('\n', usage) + 1) - usage);
        int keys = 0;
        for (size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1)) {
            const size_t start = line.find_last_of(" [", eq) + 1;
            const std::string key = line.substr(start, eq - start);
            ++keys;
            EXPECT_NE(page.find("\\fB" + key + "=\\fI"), std::string::npos) << p << ": " << key;
            EXPECT_NE(completion.find("'" + key + "='"), std::string::npos) << p << ": " << key;
        }
        EXPECT_GT(keys, 0) << line;
        for (const std::string& other : kPrograms) {
            if (other == p) continue;
            EXPECT_NE(page.find(".BR " + host_roff_escape(other) + " (1)"), std::string::npos) << p;
        }
    }
}

TEST(Install, ManualExamplesAreTheReadmesWordForWord) {
    const std::string readme = read_text(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    for (const std::string& p : kPrograms) {
        std::string page;
        ASSERT_EQ(run_command("(" + program(p) + " --manual 2>/dev/null)", &page), 0);
        const std::vector<std::string> blocks = example_blocks(page);
        if (p == "orvane" || p == "orvane-region") {
            EXPECT_FALSE(blocks.empty()) << p;
        }
        for (const std::string& b : blocks) EXPECT_NE(readme.find(b + "\n"), std::string::npos) << b;
    }
}

TEST(Install, GeneratorsRefuseWhatTheyDoNotKnowAndWriteNothing) {
    struct Case {
        std::string args;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"--manual bogus=1", "ERROR: Flag --manual takes no other argument: <bogus=1>\n"},
             {"--completion=zsh", "ERROR: Flag --completion: unknown shell <zsh> (known: bash)\n"},
         }) {
        for (const std::string& p : kPrograms) {
            std::string out, err;
            // Standard output alone, then standard error alone.
            EXPECT_EQ(run_command("(" + program(p) + " " + c.args + " 2>/dev/null)", &out), 1) << c.args;
            EXPECT_EQ(out, "") << c.args;
            EXPECT_EQ(run_command("(" + program(p) + " " + c.args + " 2>&1 >/dev/null)", &err), 1) << c.args;
            EXPECT_EQ(err, c.message) << p;
        }
    }
}

// One convention for every program: help asked for (--help, -h) is the
// output, on standard output with status 0; an empty command line is a usage
// error, the usage on standard error with status 2. orvane-region alone runs
// without arguments: it prints the current region.
TEST(Install, HelpIsOutputAndAnEmptyCommandLineIsAUsageError) {
    for (const std::string& p : kPrograms) {
        for (const char* flag : {"--help", "-h"}) {
            std::string out, err;
            EXPECT_EQ(run_command("(" + program(p) + " " + flag + " 2>/dev/null)", &out), 0)
                << p << " " << flag;
            EXPECT_NE(out.find("Usage:\n " + p + " "), std::string::npos) << p << " " << flag << "\n" << out;
            EXPECT_EQ(run_command("(" + program(p) + " " + flag + " 2>&1 >/dev/null)", &err), 0) << p;
            EXPECT_EQ(err, "") << p << " " << flag;
        }
        if (p == "orvane-region") continue;
        std::string out, err;
        EXPECT_EQ(run_command("(" + program(p) + " 2>/dev/null)", &out), 2) << p;
        EXPECT_EQ(out, "") << p;
        EXPECT_EQ(run_command("(" + program(p) + " 2>&1 >/dev/null)", &err), 2) << p;
        EXPECT_NE(err.find("Usage:\n " + p + " "), std::string::npos) << p << "\n" << err;
    }
}

// A staged package whose program needs a library no Debian package
// provides: the package build stops with a message naming the library.
TEST(Install, PackageBuildStopsOnALibraryNoPackageProvides) {
    TempMapset dir;
    std::string out;
    if (run_command("command -v dpkg-shlibdeps && command -v cc", &out) != 0)
        GTEST_SKIP() << "dpkg-shlibdeps or a C compiler is missing";
    const std::string check = std::string(ORVANE_SOURCE_DIR) + "/cmake/check_package_dependencies.cmake";
    const std::string staging = dir.path("staging"), bin = staging + "/usr/bin";
    fs::create_directories(bin);
    write_text(dir.path("lonely.c"), "int lonely(void) { return 7; }\n");
    write_text(dir.path("main.c"), "int lonely(void);\nint main(void) { return lonely() - 7; }\n");
    ASSERT_EQ(run_command("cd " + dir.dir +
                              " && cc -shared -fPIC -o liblonely.so.1 -Wl,-soname,liblonely.so.1 "
                              "lonely.c && ln -s liblonely.so.1 liblonely.so && cc -o " +
                              bin + "/needy main.c -L. -llonely -Wl,-rpath," + dir.dir,
                          &out),
              0)
        << out;
    const std::string run = "cmake -DCPACK_TEMPORARY_DIRECTORY=" + staging +
                            " -DCPACK_TOPLEVEL_DIRECTORY=" + dir.dir + " -P " + check;
    EXPECT_NE(run_command(run, &out), 0) << out;
    EXPECT_NE(out.find("The package's run-time dependencies cannot be resolved"), std::string::npos) << out;
    EXPECT_NE(out.find("liblonely.so.1"), std::string::npos) << out;

    // The same program without the lonely library passes, with libc6.
    fs::remove(bin + "/needy");
    write_text(dir.path("alone.c"), "int main(void) { return 0; }\n");
    ASSERT_EQ(run_command("cc -o " + bin + "/alone " + dir.path("alone.c"), &out), 0) << out;
    EXPECT_EQ(run_command(run, &out), 0) << out;
    EXPECT_NE(out.find("Run-time dependencies of the package: libc6"), std::string::npos) << out;
}
