// The manual page and the bash completion made from an option table, and the
// parser's flags that print them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/manual.h"
#include "host/messages.h"
#include "host/options.h"
#include "tests/fixtures.h"

namespace {

// Generates a roff manual page and a bash completion script from the option table of an invented
// module, and checks both as text and by running them through groff and bash where these are
// installed. define_module fills the process-wide option table after resetting it, so a test can
// call it again, with or without the threads option, and get a table free of earlier entries. The
// last test sends malformed requests for these texts through the parser and compares its error
// lines.
Option* plain(const char* key, OptionType type = OptionType::String) {
    Option* o = host_define_option();
    o->key = key;
    o->type = type;
    return o;
}

// A small module with an option of every kind the completion tells apart.
void define_module(bool with_threads) {
    // Must come before the definitions below, or options from an earlier call would stay in the
    // table and appear twice in the page.
    host_reset_options();
    host_init("grower");
    Module* mod = host_define_module();
    mod->label = "Grows patches.";
    mod->description = "Grows patches on a grid-based model.";
    host_add_keyword("raster");
    // The backslash at the line end and the indented second line are deliberate: the page must
    // show both unchanged, although a backslash starts an escape in roff.
    mod->examples = {{"Grow from the map dev:", "grower in=dev \\\n  method=random"}};
    mod->files = {{".grower", "A file whose name starts with a dot."}};
    Option* in = host_define_standard_option(StandardOption::RasterInput);
    in->key = "in";
    in->guisection = "Input";
    Option* preds = host_define_standard_option(StandardOption::RasterInputs);
    preds->key = "preds";
    // Made optional so that the synopsis has a bracketed option right after the required one,
    // which stays bare.
    preds->required = false;
    preds->guisection = "Input";
    Option* table = host_define_standard_option(StandardOption::InputFile);
    table->key = "table";
    table->required = false;
    table->guisection = "Input";
    Option* method = plain("method");
    method->options = "random,probability";
    method->answer_default = "probability";
    method->label = "How seeds are drawn";
    method->description = "Uniformly or by probability";
    method->guisection = "Growth";
    Option* nb = plain("nb", OptionType::Int);
    nb->options = "4,8";
    nb->guisection = "Growth";
    // Neither share nor seed gets a guisection, so the page lists them under Other.
    Option* share = plain("share", OptionType::Double);
    // A range and not a list, so completion has no values to offer for it, unlike the comma lists
    // of method and nb.
    share->options = "0-1";
    // Starts with a dot, which roff would take for a request at the start of a line unless it is
    // escaped.
    share->description = ".5 is half; -1 is none";
    Option* seed = plain("seed", OptionType::Int);
    Flag* s = host_define_flag();
    s->key = 's';
    s->label = "Generate a seed";
    s->guisection = "Growth";
    if (with_threads) {
        Option* threads = host_define_standard_option(StandardOption::Threads);
        // The page repeats this value as "Default: 1." in the entry for the threads variable.
        threads->answer_default = "1";
    }
    // The rules take the pointers returned by the definitions above. On the page they become "At
    // most one of seed, -s may be given." and "preds requires table."
    host_option_exclusive({seed, s});
    host_option_requires(preds, {table});
}

size_t position(const std::string& text, const std::string& what) {
    const size_t p = text.find(what);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value. A missing text therefore yields npos and the caller's comparisons still run.
    EXPECT_NE(p, std::string::npos) << "missing: " << what;
    return p;
}

std::string temp_file(const TempMapset& dir, const std::string& name, const std::string& text) {
    write_text(dir.path(name), text);
    return dir.path(name);
}

}  // namespace

TEST(HostManual, PageHasTheSectionsInOrderAndEveryOptionWithItsDetails) {
    define_module(false);
    const std::string page = host_manual_page();
    // The first line break plus one is the start of the second line, so exactly one line comes
    // before the title request.
    EXPECT_EQ(page.find(".TH GROWER 1 \""), page.find('\n') + 1) << page;
    // NAME has the label without its full stop.
    EXPECT_NE(page.find(".SH NAME\ngrower \\- Grows patches\n"), std::string::npos) << page;
    size_t last = 0;
    for (const char* head : {".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SS Input", ".SS Growth",
                             ".SS Other", ".SS Standard flags", ".SS Rules between options",
                             ".SH ENVIRONMENT", ".SH FILES", ".SH EXIT STATUS", ".SH EXAMPLES"}) {
        // The line breaks on both sides keep a heading from matching inside running text. Each
        // position must lie beyond the previous one, which fixes the order as well as the
        // presence.
        const size_t p = position(page, std::string("\n") + head + "\n");
        EXPECT_GT(p, last) << head << " out of order";
        last = p;
    }
    // Options and flags inside their sections, with type, allowed values,
    // default and the required mark.
    const size_t input = page.find(".SS Input"), growth = page.find(".SS Growth"),
                 other = page.find(".SS Other");
    // The .TP request begins an entry in the option list, so this pattern does not match the
    // mention of the same option in the synopsis.
    const size_t in_entry = page.find(".TP\n\\fBin=\\fIname\\fR\n");
    EXPECT_GT(in_entry, input);
    EXPECT_LT(in_entry, growth);
    EXPECT_NE(page.find("required; type: string"), std::string::npos);
    EXPECT_NE(page.find("How seeds are drawn\n.br\nUniformly or by probability\n.br\n"
                        "type: string; allowed: random,probability; default: probability\n"),
              std::string::npos)
        << page;
    EXPECT_GT(position(page, ".TP\n\\fB\\-s\\fR\n"), growth);
    EXPECT_LT(position(page, ".TP\n\\fB\\-s\\fR\n"), other);
    // Having no section of its own, share must come after the Other heading.
    EXPECT_GT(position(page, ".TP\n\\fBshare=\\fIfloat\\fR\n"), other);
    EXPECT_NE(page.find("type: floating point; allowed: 0\\-1\n"), std::string::npos);
    EXPECT_NE(page.find("\\fBpreds=\\fIname[,name,...]\\fR"), std::string::npos);
    // Optional options bracketed in the synopsis, required ones not.
    EXPECT_NE(page.find("\n\\fBin=\\fIname\\fR\n[\\fBpreds="), std::string::npos) << page;
    for (const char* flag : {"\\-\\-overwrite", "\\-\\-version", "\\-\\-manual", "\\-\\-completion"})
        EXPECT_NE(page.find(std::string("[\\fB") + flag + "\\fR]"), std::string::npos) << flag;
    EXPECT_NE(page.find(".IP \\(bu 2\nAt most one of seed, \\-s may be given.\n"), std::string::npos) << page;
    EXPECT_NE(page.find("preds requires table."), std::string::npos);
    // The host's variables and files, then the module's own.
    for (const char* text : {".B VESKAR_MAPSETS\n", ".B GDAL_CACHEMAX\n", ".B MAPSET/NAME.tif\n",
                             ".B MAPSET/REGION\n", ".B \\&.grower\n"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
    // Between .nf and .fi roff does not refill lines, so the example keeps its break and its
    // indentation; the backslash is printed through \e.
    EXPECT_NE(page.find(".nf\ngrower in=dev \\e\n  method=random\n.fi\n"), std::string::npos) << page;
}

TEST(HostManual, TextIsEscapedForRoff) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // A dot or a quote is special to roff just at the start of a line, where \& shields it. The
    // rule applies after each line break, as in the case with three lines, while "mid.dle and
    // it's" passes unchanged.
    for (const Case& c : std::vector<Case>{
             {"plain text", "plain text"},
             {"a-b --flag", "a\\-b \\-\\-flag"},
             {"back\\slash", "back\\eslash"},
             {".starts with a dot", "\\&.starts with a dot"},
             {"'quote first", "\\&'quote first"},
             {"one\n.two\n'three", "one\n\\&.two\n\\&'three"},
             {"mid.dle and it's", "mid.dle and it's"},
         })
        EXPECT_EQ(host_roff_escape(c.text), c.escaped) << c.text;
}

TEST(HostManual, EnvironmentNamesThreadsOnlyWhenTheProgramHasThem) {
    define_module(false);
    EXPECT_EQ(host_manual_page().find("Threads"), std::string::npos);
    // Defining the module again replaces the first table, so the two pages differ by the threads
    // option alone.
    define_module(true);
    const std::string page = host_manual_page();
    const size_t env = page.find(".SH ENVIRONMENT"), files = page.find(".SH FILES");
    const size_t threads = page.find(".B Threads\n");
    ASSERT_NE(threads, std::string::npos) << page;
    EXPECT_GT(threads, env);
    EXPECT_LT(threads, files);
    // The search starts at the entry itself, so the same words in the option list further up
    // cannot satisfy it.
    EXPECT_NE(page.find("nprocs option", threads), std::string::npos);
    EXPECT_NE(page.find("Default: 1.", threads), std::string::npos);
}

TEST(HostManual, PageRendersWithoutFormatterWarnings) {
    TempMapset dir;
    std::string out;
    if (run_command("command -v groff", &out) != 0) GTEST_SKIP() << "groff is not installed";
    define_module(true);
    const std::string file = temp_file(dir, "grower.1", host_manual_page());
    // With -ww groff reports all its warnings and with -z it prints no page, so anything captured
    // here is a complaint.
    ASSERT_EQ(run_command("groff -man -Tutf8 -ww -z " + file + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
    // The -P-cbou switches tell the output driver to leave out colour, overstriking and
    // underlining, which would otherwise break up the words searched for below.
    ASSERT_EQ(run_command("groff -man -Tascii -P-cbou " + file + " 2>/dev/null", &out), 0) << out;
    for (const char* text : {"grower - Grows patches", "method=string", "allowed: random,probability",
                             "At most one of seed, -s may be given.", "grower in=dev \\", ".grower"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

// The completion script in bash, as bash calls it: the line up to the cursor
// in COMP_LINE and COMP_POINT; the replies, one per line.
TEST(HostManual, CompletionOffersKeysFlagsAndValues) {
    TempMapset dir;
    std::string out;
    if (run_command("command -v bash", &out) != 0) GTEST_SKIP() << "bash is not installed";
    define_module(false);
    const std::string script = temp_file(dir, "grower.bash", host_bash_completion());
    // Two names share the prefix dev and one does not, so a completion has to filter as well as
    // list. The files can be empty because completion works on names.
    for (const char* map : {"dev.tif", "devpressure.tif", "slope.tif"}) write_text(dir.path(map), "");
    write_text(dir.path("table.csv"), "");
    ASSERT_EQ(run_command("mkdir " + dir.path("subdir") + " && touch " + dir.path("subdir/a.tif")), 0);
    struct Case {
        std::string line;
        std::string replies;  // sorted, one per line
    };
    // A key already on the line is not offered again, as in is missing after "in=dev ". In a list
    // the finished items are kept and the last one is completed: "slope,de" gives "slope,dev" and
    // "slope,devpressure". Map names lose .tif in the mapset itself, but a path through a
    // subdirectory keeps it.
    const std::vector<Case> cases = {
        {"grower me", "method=\n"},
        {"grower in=dev ",
         "--completion\n--describe\n--help\n--manual\n--overwrite\n--quiet\n--verbose\n--version\n-s\n"
         "method=\nnb=\npreds=\nseed=\nshare=\ntable=\n"},
        {"grower --ov", "--overwrite\n"},
        {"grower method=", "probability\nrandom\n"},
        {"grower method=r", "random\n"},
        {"grower nb=", "4\n8\n"},
        {"grower share=", ""},
        {"grower in=de", "dev\ndevpressure\n"},
        {"grower preds=slope,de", "slope,dev\nslope,devpressure\n"},
        {"grower in=sub", "subdir/\n"},
        {"grower in=subdir/", "subdir/a.tif\n"},
        {"grower table=tab", "table.csv\n"},
        {"grower =x", ""},
    };
    for (const Case& c : cases) {
        // The single quotes leave the variables to the inner bash. COMP_POINT is the length of the
        // line, which puts the cursor at its end. Sorting in the C locale fixes the order, with
        // "--" before "-s" before letters, and grep drops the blank line that printf makes from an
        // empty reply list.
        const std::string command =
            "cd " + dir.dir + " && VESKAR_MAPSETS=" + dir.dir + " bash -c 'source " + script +
            "; COMP_LINE=\"" + c.line +
            "\"; COMP_POINT=${#COMP_LINE}; _grower_complete; "
            "printf \"%s\\n\" \"${COMPREPLY[@]}\" | LC_ALL=C sort | grep -v \"^$\"' 2>&1";
        // The status is that of grep, which returns 1 when no line is left, so an empty reply list
        // is expected to end with 1.
        ASSERT_EQ(run_command(command, &out), c.replies.empty() ? 1 : 0) << c.line << ": " << out;
        EXPECT_EQ(out, c.replies) << c.line;
    }
}

TEST(HostManual, ParserRefusesMalformedRequestsForTheTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases cover a stray argument on either side of the flag, a value that is unknown or not
    // wanted, two requests at once, and a near miss: --manuals must not be taken for --manual.
    const std::vector<Case> cases = {
        {{"--manual", "bogus=1"}, "ERROR: Flag --manual takes no other argument: <bogus=1>\n"},
        {{"in=dev", "--completion"}, "ERROR: Flag --completion takes no other argument: <in=dev>\n"},
        {{"--completion=zsh"}, "ERROR: Flag --completion: unknown shell <zsh> (known: bash)\n"},
        {{"--manual=html"}, "ERROR: Flag --manual takes no value\n"},
        {{"--version", "--manual"},
         "ERROR: Give only one of --version, --manual, --completion and --describe, not "
         "--version and --manual\n"},
        {{"--manuals"}, "ERROR: Unknown flag --manuals\n"},
    };
    for (const Case& c : cases) {
        define_module(false);
        std::vector<std::string> storage = {"grower"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers are taken once storage has its final size; adding strings later could move
        // them and leave argv dangling.
        for (auto& s : storage) argv.push_back(s.data());
        // Ends the array as for a real main; the count passed to the parser leaves it out.
        argv.push_back(nullptr);
        // Starts after the module is defined, so that the exact comparison below sees what the
        // parser itself prints.
        StderrCapture cap;
        const int status = host_parser(static_cast<int>(storage.size()), argv.data());
        EXPECT_EQ(status, 1) << c.args[0];
        EXPECT_EQ(cap.text(), c.message);
    }
}
