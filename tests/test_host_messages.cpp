// Messages go to standard error by verbosity; fatal errors unwind to the top
// level, which prints them once; translation uses the real gettext catalogue.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <libintl.h>

#include "host/messages.h"
#include "tests/fixtures.h"

namespace {

// Captures standard error and compares it with what the message functions should print at a given
// verbosity, debug level or locale. Those settings are process-wide; VerbosityGuard puts the
// verbosity back when its scope ends, even after a failed assertion. The small body functions play
// the part of a program's main and are run through host_run_main, which turns their exceptions
// into one error line and status 1. For translation, write_mo builds a real catalogue that gettext
// then loads.
struct VerbosityGuard {
    host::Verbosity saved = host_verbosity();
    ~VerbosityGuard() { host_set_verbosity(saved); }
};

int body_ok(int, char**) { return 0; }
// Needs no return value, because host_fatal_error leaves by throwing.
int body_fatal(int, char**) { host_fatal_error("map <%s> not found in %d mapsets", "roads", 2); }
// Throws something other than FatalError, to reach the separate handling of memory failure at the
// top level.
int body_out_of_memory(int, char**) { throw std::bad_alloc(); }
// Mixes bytes that must be escaped (escape, bell, a stray 0xff and the control character encoded
// as c2 9b) with a tab and an accented letter that must pass.
int body_control_bytes(int, char**) { host_fatal_error("bad line: a\x1b[31mred\x07\tb\xff\xc3\xa9\xc2\x9b"); }

// Writes a gettext catalogue (.mo) holding the given pairs; the pairs must be
// sorted by original text, with the header entry "" first.
void write_mo(const std::string& path, const std::vector<std::pair<std::string, std::string>>& pairs) {
    const uint32_t n = static_cast<uint32_t>(pairs.size());
    // The header is seven 32-bit words, 28 bytes, and a table entry is a length and an offset, 8
    // bytes. With two pairs the originals' table starts at 28, the translations' at 44 and the
    // strings at 60.
    const uint32_t orig_table = 28, trans_table = orig_table + 8 * n;
    uint32_t offset = trans_table + 8 * n;
    // The sixth word gives the hash table a size of zero, so gettext finds a text by binary
    // search. That is why the pairs must be sorted.
    std::vector<uint32_t> head = {0x950412de, 0, n, orig_table, trans_table, 0, offset};
    std::vector<uint32_t> orig, trans;
    std::string strings;
    for (const auto& p : pairs) {
        // The recorded length leaves out the closing zero byte, although that byte is written with
        // the string and counts towards the next offset.
        orig.push_back(static_cast<uint32_t>(p.first.size()));
        orig.push_back(offset + static_cast<uint32_t>(strings.size()));
        strings += p.first + '\0';
    }
    // Runs after the first loop because the offsets continue from the strings already collected:
    // originals first, then translations.
    for (const auto& p : pairs) {
        trans.push_back(static_cast<uint32_t>(p.second.size()));
        trans.push_back(offset + static_cast<uint32_t>(strings.size()));
        strings += p.second + '\0';
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), 7 * 4);
    out.write(reinterpret_cast<const char*>(orig.data()), static_cast<std::streamsize>(orig.size() * 4));
    out.write(reinterpret_cast<const char*>(trans.data()), static_cast<std::streamsize>(trans.size() * 4));
    out.write(strings.data(), static_cast<std::streamsize>(strings.size()));
}

}  // namespace

TEST(HostMessages, VerbosityDecidesWhatIsPrinted) {
    VerbosityGuard guard;
    struct Case {
        host::Verbosity level;
        const char* expected;
    };
    // The warning appears at all three levels, even Quiet; the lower levels drop the verbose
    // message first and then the ordinary one.
    const Case cases[] = {
        {host::Verbosity::Quiet, "WARNING: w 3\n"},
        {host::Verbosity::Normal, "m 1\nWARNING: w 3\n"},
        {host::Verbosity::Verbose, "m 1\nv 2\nWARNING: w 3\n"},
    };
    for (const Case& c : cases) {
        host_set_verbosity(c.level);
        StderrCapture cap;
        host_message("m %d", 1);
        host_verbose_message("v %d", 2);
        host_warning("w %d", 3);
        EXPECT_EQ(cap.text(), c.expected) << static_cast<int>(c.level);
    }
    StderrCapture cap;
    host_set_verbosity(host::Verbosity::Normal);
    // A message that already ends its line must not get a second line break.
    host_message("ends with its own line end\n");
    EXPECT_EQ(cap.text(), "ends with its own line end\n");
}

TEST(HostMessages, DebugLevelComesFromTheEnvironment) {
    setenv("VESKAR_DEBUG", "2", 1);
    // The variable is read during host_init, so it has to be set before this call, and clearing it
    // later takes effect with the next host_init.
    host_init("orvane");
    EXPECT_EQ(host_debug_level(), 2);
    {
        StderrCapture cap;
        host_debug(2, "moved %d cells", 5);
        host_debug(3, "too detailed");
        const std::string out = cap.text();
        EXPECT_NE(out.find("moved 5 cells"), std::string::npos) << out;
        EXPECT_EQ(out.find("too detailed"), std::string::npos) << out;
    }
    unsetenv("VESKAR_DEBUG");
    host_init("orvane");
    EXPECT_EQ(host_debug_level(), 0);
    StderrCapture cap;
    host_debug(1, "hidden");
    EXPECT_EQ(cap.text(), "");
}

TEST(HostMessages, FatalErrorThrowsAndTheTopLevelPrintsOneErrorLine) {
    try {
        body_fatal(0, nullptr);
        // Reached if nothing was thrown, which would otherwise pass unnoticed.
        FAIL();
    } catch (const host::FatalError& e) {
        EXPECT_STREQ(e.what(), "map <roads> not found in 2 mapsets");
    }
    {
        StderrCapture cap;
        EXPECT_EQ(host_run_main(body_fatal, 0, nullptr), 1);
        EXPECT_EQ(cap.text(), "ERROR: map <roads> not found in 2 mapsets\n");
    }
    {
        StderrCapture cap;
        EXPECT_EQ(host_run_main(body_out_of_memory, 0, nullptr), 1);
        const std::string out = cap.text();
        // Searching backwards from position 0 tests the beginning of the text alone, so the rest
        // of the line may vary.
        EXPECT_EQ(out.rfind("ERROR: Out of memory", 0), 0u) << out;
    }
    StderrCapture cap;
    EXPECT_EQ(host_run_main(body_ok, 0, nullptr), 0);
    EXPECT_EQ(cap.text(), "");
}

TEST(HostMessages, PercentPrintsCompactStepsAndIsSilentWhenQuiet) {
    VerbosityGuard guard;
    host_set_verbosity(host::Verbosity::Normal);
    {
        StderrCapture cap;  // not a terminal
        // Forty calls print just four steps, at rows 0, 10, 20 and 30. The 100 and the line end
        // come from the extra call with row equal to the total.
        for (long row = 0; row < 40; ++row) host_percent(row, 40, 25);
        host_percent(40, 40, 25);
        host_message("after");
        EXPECT_EQ(cap.text(), "0..25..50..75..100\nafter\n");
    }
    {
        // A run broken off half-way: the next message starts on its own line,
        // and a new run starts again at 0.
        StderrCapture cap;
        // Stops at 5 of 10, so the output line is still open at 50 when the warning arrives. The
        // message functions and host_percent must share that state for the line to be closed
        // first.
        for (long i = 0; i < 6; ++i) host_percent(i, 10, 5);
        host_warning("stopped");
        for (long i = 0; i <= 2; ++i) host_percent(i, 2, 50);
        EXPECT_EQ(cap.text(), "0..10..20..30..40..50..\nWARNING: stopped\n0..50..100\n");
    }
    host_set_verbosity(host::Verbosity::Quiet);
    StderrCapture cap;
    for (long i = 0; i <= 10; ++i) host_percent(i, 10, 5);
    EXPECT_EQ(cap.text(), "");
}

TEST(HostMessages, InitTakesMessageLanguageButNotNumberFormatFromTheEnvironment) {
    setenv("LC_ALL", "C.UTF-8", 1);
    host_init("/usr/local/bin/orvane");
    unsetenv("LC_ALL");
    EXPECT_EQ(host_program_name(), "orvane");
    // Numbers in files and options use a point, so the numeric locale stays "C" even when LC_ALL
    // names another; atof below depends on it.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    const std::string messages = std::setlocale(LC_MESSAGES, nullptr);
    EXPECT_EQ(messages, "C.UTF-8");
    EXPECT_EQ(std::atof("0.25"), 0.25);

    // Untranslated text passes through; a catalogue for the message language
    // translates through the text domain.
    EXPECT_STREQ(_("No such text in any catalogue"), "No such text in any catalogue");
    TempMapset tmp;
    // The C library may look for the locale directory under the codeset as given or in its
    // normalised spelling, so the catalogue is put under both.
    for (const char* dir : {"C.UTF-8", "C.utf8"}) {
        std::filesystem::create_directories(tmp.dir + "/" + dir + "/LC_MESSAGES");
        write_mo(
            tmp.dir + "/" + dir + "/LC_MESSAGES/vevodazizu.mo",
            {{"", "Content-Type: text/plain; charset=UTF-8\n"}, {"Raster map of subregions", "Teilgebiete"}});
    }
    bindtextdomain("vevodazizu", tmp.dir.c_str());
    EXPECT_STREQ(_("Raster map of subregions"), "Teilgebiete");
    // The same text in another domain stays untranslated, so the lookup uses the domain it is
    // given.
    EXPECT_STREQ(host_gettext("another-domain", "Raster map of subregions"), "Raster map of subregions");
    host_init("orvane");  // back to the installed catalogue directory
    // The locale outlives the test, so it is set back for those that follow.
    std::setlocale(LC_MESSAGES, "C");
    std::setlocale(LC_CTYPE, "C");
}

TEST(HostMessages, ExcerptsEscapeWhatATerminalWouldActOnAndStayShort) {
    // The case with a zero byte is built from a std::string, because a plain literal would end at
    // that byte and never test it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain, text; 1.5", "plain, text; 1.5"},
        {"a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07"},
        {"tab\tcr\rlf\n", "tab\\x09cr\\x0dlf\\x0a"},
        {"del\x7f nul" + std::string(1, '\0'), "del\\x7f nul\\x00"},
        // UTF-8 text stays; stray bytes, overlong forms and C1 controls do not.
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xc2\x9b", "\\xc2\\x9b"},
        {"cut \xc3", "cut \\xc3"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(host_excerpt(text), expected) << text;

    // The limit counts source bytes and the dots come on top. In the next case nine letters and a
    // two-byte character make 11 bytes, so the whole character is dropped and nine letters remain.
    EXPECT_EQ(host_excerpt(std::string(100, 'x'), 10), "xxxxxxxxxx...");
    // Never cut inside a character.
    EXPECT_EQ(host_excerpt("abcdefghi\xc3\xa9z", 10), "abcdefghi...");
    // A binary line of 4000 bytes becomes a short excerpt.
    std::string binary;
    for (int i = 0; i < 4000; i++) binary += static_cast<char>(i % 256);
    // An escaped byte takes four characters, so 80 source bytes give at most 320, plus three for
    // the dots.
    EXPECT_LE(host_excerpt(binary).size(), 80u * 4 + 3);
}

TEST(HostMessages, PrintedMessagesCarryNoControlCharacters) {
    StderrCapture capture;
    EXPECT_EQ(host_run_main(body_control_bytes, 0, nullptr), 1);
    const std::string err = capture.text();
    // The tab survives here, whereas host_excerpt turns it into \x09: whole messages may contain
    // tabs, quoted excerpts may not.
    EXPECT_EQ(err, "ERROR: bad line: a\\x1b[31mred\\x07\tb\\xff\xc3\xa9\\xc2\\x9b\n");
}
