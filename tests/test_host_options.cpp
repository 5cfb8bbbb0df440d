// The option parser: every refusal is one "ERROR:" line naming the option(s)
// at fault and status 1; help is status 2 (on standard output), an empty
// command line status 3 (usage on standard error); accepted answers are
// filled in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/messages.h"
#include "host/options.h"
#include "tests/fixtures.h"

namespace {

// Holds the option and flag handles of a made-up module, so that a test can parse a command line
// and then read the answers through them. define_test_module() fills every pointer, parse() hands
// an argument list to host_parser() and brings back its status and error text, and the tests
// compare both with what they expect. The option registry and the verbosity are shared by the
// whole process, so tests that define options call host_reset_options() first, and tests that
// change the verbosity put it back.
struct TestModule {
    Option* in = nullptr;
    Option* preds = nullptr;
    Option* out = nullptr;
    Option* series = nullptr;
    Option* count = nullptr;
    Option* ratio = nullptr;
    Option* method = nullptr;
    Option* nb = nullptr;
    Option* coef = nullptr;
    Option* list = nullptr;
    Option* sep = nullptr;
    Option* seed = nullptr;
    Option* a = nullptr;
    Option* b = nullptr;
    Option* c = nullptr;
    Option* d = nullptr;
    Option* e = nullptr;
    Option* f = nullptr;
    Option* g = nullptr;
    Option* h = nullptr;
    Option* k = nullptr;
    Flag* s = nullptr;
};

// Registers an option with only key, type and required set; callers add limits, defaults or
// descriptions afterwards. Making it optional means a command line fails only for the rule a test
// breaks on purpose.
Option* plain(const char* key, OptionType type = OptionType::String) {
    Option* o = host_define_option();
    o->key = key;
    o->type = type;
    o->required = false;
    return o;
}

// The reset has to come first, because the define calls add to a shared registry, and the rules
// come last, because they take the option pointers. Of the raster options only in is not relaxed
// to optional, so a command line without in= is refused.
TestModule define_test_module() {
    host_reset_options();
    TestModule m;
    Module* mod = host_define_module();
    mod->label = "Tests the parser.";
    mod->description = "A module made for the parser tests.";
    host_add_keyword("raster");
    host_add_keyword("testing");

    m.in = host_define_standard_option(StandardOption::RasterInput);
    m.in->key = "in";
    m.preds = host_define_standard_option(StandardOption::RasterInputs);
    m.preds->key = "preds";
    m.preds->required = false;
    m.out = host_define_standard_option(StandardOption::RasterOutput);
    m.out->key = "out";
    m.out->required = false;
    m.series = host_define_standard_option(StandardOption::RasterBasename);
    m.series->key = "series";
    m.series->required = false;
    m.count = plain("count", OptionType::Int);
    m.count->options = "0-100";
    m.ratio = plain("ratio", OptionType::Double);
    m.ratio->options = "0-1";
    m.method = plain("method");
    m.method->options = "random,probability";
    m.method->answer_default = "probability";
    m.nb = plain("nb", OptionType::Int);
    // A comma makes this a list of allowed values, unlike the dash in 0-100: nb=8 passes, while
    // nb=6 is refused although it lies between the two.
    m.nb->options = "4,8";
    m.nb->answer_default = "4";
    m.coef = plain("coef", OptionType::Double);
    m.coef->multiple = true;
    // The number of names here sets the number of values asked for. Adding a fifth name would also
    // change the 4 that the coef=1,2,3 case looks for in the message.
    m.coef->key_desc = "vuln_a,vuln_b,resil_a,resil_b";
    m.list = plain("list", OptionType::Int);
    m.list->multiple = true;
    m.sep = host_define_standard_option(StandardOption::Separator);
    m.seed = plain("seed", OptionType::Int);
    m.a = plain("a");
    m.b = plain("b");
    m.c = plain("c");
    m.d = plain("d");
    m.e = plain("e");
    m.f = plain("f");
    m.g = plain("g");
    m.h = plain("h");
    m.k = plain("k");
    m.s = host_define_flag();
    m.s->key = 's';
    m.s->label = "Generate a seed";

    // The order of these five calls is itself under test. With a=1 and d=1 but no seed, three
    // rules are broken and the message must name <seed>; once a seed is given, the collective rule
    // with <a> is reported before the requires rule with <d>.
    host_option_exclusive({m.seed, m.s});
    host_option_required({m.seed, m.s});
    host_option_collective({m.a, m.b, m.c});
    host_option_requires(m.d, {m.e, m.f});
    host_option_requires_all(m.g, {m.h, m.k});
    return m;
}

// Captures what is written to standard output between construction and text().
struct OutputCapture {
    // Duplicate of the original standard output, kept open so that text() can put it back.
    int saved_fd = -1;
    std::string file;
    // Makes text() work once: the destructor calls it again, and by then saved_fd is closed and
    // the file removed.
    bool stopped = false;
    // Keeps the text for later calls, which can no longer read it from the file.
    std::string captured;
    OutputCapture() {
        // This must be a writable array, because mkstemp replaces the X characters in place; the
        // name is therefore copied into file only after the call.
        char tmpl[] = "/tmp/orvane-stdout-XXXXXX";
        const int fd = mkstemp(tmpl);
        file = tmpl;
        // Empties the buffer first, or text printed before the capture would end up in the file.
        std::fflush(stdout);
        saved_fd = dup(1);
        // Redirecting the descriptor rather than a stream catches output however it is written.
        // Descriptor 1 then keeps the file open, so fd itself can be closed.
        dup2(fd, 1);
        close(fd);
    }
    // Restores standard output even when a failed ASSERT leaves the test early.
    ~OutputCapture() { text(); }
    std::string text() {
        if (!stopped) {
            // Has to happen while descriptor 1 still points at the file; after the dup2 the
            // buffered rest would go to the real output.
            std::fflush(stdout);
            dup2(saved_fd, 1);
            close(saved_fd);
            stopped = true;
            captured = read_text(file);
            std::remove(file.c_str());
        }
        return captured;
    }
};

struct ParseResult {
    // The start value differs from the statuses 0 to 3 that the tests expect, so a result that was
    // not filled in cannot pass for one.
    int status = -1;
    std::string err;
};

ParseResult parse(const std::vector<std::string>& args) {
    // Takes the place of argv[0], and is the word that host_command_line() is expected to start
    // with.
    std::vector<std::string> storage = {"orvane"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once storage is complete, since adding another string could move
    // the earlier ones and leave argv dangling.
    for (auto& s : storage) argv.push_back(s.data());
    // Ends the vector as for main(); it is left out of the count passed to the parser, which is
    // the size of storage.
    argv.push_back(nullptr);
    StderrCapture cap;
    ParseResult r;
    r.status = host_parser(static_cast<int>(storage.size()), argv.data());
    r.err = cap.text();
    return r;
}

// Supplies what the test module demands of each command line: in, and one of seed and -s.
// with_base({"a=1"}) gives in=elev seed=1 a=1. Cases that test the seed rule or bring their own
// seed pass false, because a repeated option is refused.
std::vector<std::string> with_base(std::vector<std::string> extra, bool seed = true) {
    std::vector<std::string> args = {"in=elev"};
    if (seed) args.push_back("seed=1");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The verbosity outlives a parse, so this sets it back when the test ends, including an early end
// through ASSERT.
struct RestoreVerbosity {
    ~RestoreVerbosity() { host_set_verbosity(host::Verbosity::Normal); }
};

}  // namespace

TEST(HostOptions, AcceptsAndRefusesCommandLines) {
    RestoreVerbosity restore;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> in_error;  // texts the one error line must hold
    };
    const std::vector<Case> cases = {
        {with_base({}), 0, {}},
        // Rule 1 and 2: exactly one of seed and -s.
        {with_base({"-s"}, false), 0, {}},
        {with_base({"-s"}), 1, {"<seed>", "-s"}},
        {with_base({}, false), 1, {"<seed>", "-s"}},
        // Collective: all or none.
        {with_base({"a=1"}), 1, {"<b>", "<c>"}},
        {with_base({"a=1", "c=2"}), 1, {"<b>"}},
        {with_base({"a=1", "b=2", "c=3"}), 0, {}},
        // Requires: one of the others.
        {with_base({"d=1"}), 1, {"<d>", "<e>", "<f>"}},
        {with_base({"d=1", "f=1"}), 0, {}},
        {with_base({"e=1"}), 0, {}},
        // Requires all.
        {with_base({"g=1", "h=1"}), 1, {"<g>", "<k>"}},
        {with_base({"g=1", "h=1", "k=1"}), 0, {}},
        {with_base({"h=1"}), 0, {}},
        // Rules are checked in registration order.
        {with_base({"d=1", "a=1"}, false), 1, {"<seed>"}},
        {with_base({"d=1", "a=1"}), 1, {"<a>"}},
        // Integer type and range (inclusive).
        {with_base({"count=0"}), 0, {}},
        {with_base({"count=100"}), 0, {}},
        {with_base({"count=101"}), 1, {"<count>", "101"}},
        {with_base({"count=-1"}), 1, {"<count>", "-1"}},
        {with_base({"count=abc"}), 1, {"<count>", "abc"}},
        {with_base({"count=5x"}), 1, {"<count>", "5x"}},
        {with_base({"count=2.5"}), 1, {"<count>"}},
        {with_base({"seed=-42"}, false), 0, {}},
        {with_base({"seed=2147483648"}, false), 1, {"<seed>"}},
        // Double type and range.
        {with_base({"ratio=0.5"}), 0, {}},
        {with_base({"ratio=1e-1"}), 0, {}},
        {with_base({"ratio=1.5"}), 1, {"<ratio>", "1.5"}},
        {with_base({"ratio=nan"}), 1, {"<ratio>"}},
        {with_base({"ratio=0.5abc"}), 1, {"<ratio>"}},
        // Allowed words and allowed numbers.
        {with_base({"method=random"}), 0, {}},
        {with_base({"method=uniform"}), 1, {"<method>", "uniform", "random,probability"}},
        {with_base({"method=Random"}), 1, {"<method>"}},
        {with_base({"nb=8"}), 0, {}},
        {with_base({"nb=6"}), 1, {"<nb>", "6"}},
        // Multiple answers: each one checked; a key description with four
        // fields asks for exactly four.
        {with_base({"list=1,2,3"}), 0, {}},
        {with_base({"list=1,x,3"}), 1, {"<list>", "x"}},
        {with_base({"list=1,,3"}), 1, {"<list>"}},
        {with_base({"coef=1,2,3.5,-4"}), 0, {}},
        {with_base({"coef=1,2,3"}), 1, {"<coef>", "4"}},
        {with_base({"coef=1,2,3,4,5"}), 1, {"<coef>"}},
        {with_base({"coef=1,2,b,4"}), 1, {"<coef>", "b"}},
        {with_base({"preds=slope,roads"}), 0, {}},
        // Standard flags and their abbreviations, in any position.
        {with_base({"--overwrite"}), 0, {}},
        {with_base({"--o"}), 0, {}},
        {with_base({"--verbose"}), 0, {}},
        {{"--v", "in=elev", "seed=1"}, 0, {}},
        {with_base({"--quiet"}), 0, {}},
        {with_base({"--q"}), 0, {}},
        {with_base({"--v", "--q"}), 1, {"--verbose", "--quiet"}},
        {with_base({"--ov"}), 1, {"--ov"}},
        // Unknown, repeated, malformed and missing.
        {with_base({"bogus=1"}), 1, {"<bogus>"}},
        {with_base({"-x"}), 1, {"-x"}},
        {with_base({"in=other"}), 1, {"<in>"}},
        {with_base({"a=1", "a=1"}), 1, {"<a>"}},
        {with_base({"justaword"}), 1, {"justaword"}},
        {with_base({"count="}), 1, {"<count>"}},
        {{"seed=1"}, 1, {"<in>"}},
        {{"count=5", "seed=1", "in=elev"}, 0, {}},
    };
    for (const Case& c : cases) {
        // Defines the module anew for each row, so that no answer is carried from one case to the
        // next. The returned handles are not needed, as only status and text are compared.
        define_test_module();
        ParseResult r = parse(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << shown;
        } else {
            // With position 0, rfind tests whether the text starts with the prefix, without
            // searching further.
            EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << shown << "\n" << r.err;
            // The first newline must also be the last character: for "ERROR: x\n", 9 characters
            // long, find gives 8. A second line would put the first newline earlier.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << shown << "\n" << r.err;
            for (const auto& text : c.in_error)
                EXPECT_NE(r.err.find(text), std::string::npos) << shown << "\n" << r.err;
        }
        // Rows with --verbose or --quiet change the verbosity, and the next row has to start from
        // Normal.
        host_set_verbosity(host::Verbosity::Normal);
    }
}

TEST(HostOptions, AnswersDefaultsAndStandardFlagsAreFilledIn) {
    RestoreVerbosity restore;
    TestModule m = define_test_module();
    ParseResult r =
        parse({"preds=slope,roads,water", "in=elev", "-s", "coef=1,2,3,4", "separator=tab", "--v", "--o"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(m.s->answer);
    EXPECT_TRUE(m.in->given);
    EXPECT_EQ(m.in->answer, "elev");
    // An option with multiple answers keeps both forms: answers holds the split values, answer the
    // text as it was typed.
    EXPECT_EQ(m.preds->answers, (std::vector<std::string>{"slope", "roads", "water"}));
    EXPECT_EQ(m.preds->answer, "slope,roads,water");
    EXPECT_EQ(m.coef->answers, (std::vector<std::string>{"1", "2", "3", "4"}));
    // Defaults always give an answer; an option without one has none.
    EXPECT_TRUE(m.method->has_answer);
    // given tells whether the option stood on the command line, has_answer whether it has a value
    // from any source. The default sets the second but not the first.
    EXPECT_FALSE(m.method->given);
    EXPECT_EQ(m.method->answer, "probability");
    // A single value from a default also appears in answers, as a list of one.
    EXPECT_EQ(m.nb->answers, (std::vector<std::string>{"4"}));
    EXPECT_FALSE(m.seed->has_answer);
    EXPECT_FALSE(m.count->has_answer);
    EXPECT_EQ(host_option_to_separator(m.sep), "\t");
    EXPECT_EQ(host_verbosity(), host::Verbosity::Verbose);
    EXPECT_TRUE(host_overwrite_allowed());
    // preds comes first on this command line, but in was defined first, and definition order
    // decides.
    EXPECT_EQ(host_first_raster_input(), "elev");
    EXPECT_EQ(host_command_line(),
              "orvane preds=slope,roads,water in=elev -s coef=1,2,3,4 separator=tab --v --o");

    // A second parse starts from nothing.
    r = parse({"in=dem", "seed=3", "--q", "a=x y", "b=1", "c=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The handles are the same as for the first parse, so these checks show that the flag, the
    // list and the overwrite permission of that parse were cleared, not merely left out.
    EXPECT_FALSE(m.s->answer);
    EXPECT_FALSE(m.preds->has_answer);
    EXPECT_EQ(host_verbosity(), host::Verbosity::Quiet);
    EXPECT_FALSE(host_overwrite_allowed());
    // Without separator= the standard option falls back to a comma.
    EXPECT_EQ(host_option_to_separator(m.sep), ",");
    // An argument containing a space is quoted as a whole, so the recorded line can be given to a
    // shell again.
    EXPECT_EQ(host_command_line(), "orvane in=dem seed=3 --q 'a=x y' b=1 c=2");
}

TEST(HostOptions, FirstRasterInputFollowsDefinitionOrder) {
    define_test_module();
    ASSERT_EQ(parse({"in=elev", "preds=slope,roads", "seed=1"}).status, 0);
    EXPECT_EQ(host_first_raster_input(), "elev");

    // Starts a new registry in which the option for several maps is defined before the one for a
    // single map, the reverse of the test module.
    host_reset_options();
    Option* first = host_define_standard_option(StandardOption::RasterInputs);
    first->key = "first";
    first->required = false;
    Option* second = host_define_standard_option(StandardOption::RasterInput);
    second->key = "second";
    second->required = false;
    Option* file = host_define_standard_option(StandardOption::InputFile);
    file->key = "file";
    file->required = false;
    ASSERT_EQ(parse({"file=x.csv", "second=b"}).status, 0);
    // first has no answer and is passed over, and file is an answered option but not a raster one,
    // so the result is b.
    EXPECT_EQ(host_first_raster_input(), "b");
    ASSERT_EQ(parse({"second=b", "first=a1,a2"}).status, 0);
    // Of a list only the first name counts: a1,a2 gives a1.
    EXPECT_EQ(host_first_raster_input(), "a1");
    ASSERT_EQ(parse({"file=x.csv"}).status, 0);
    // With no raster option answered the result is an empty string, not an error.
    EXPECT_EQ(host_first_raster_input(), "");
}

TEST(HostOptions, SeparatorNamesAndLiterals) {
    TestModule m = define_test_module();
    // Known words turn into their character, and other text is taken literally, so "::" stays two
    // characters long.
    const std::pair<const char*, const char*> cases[] = {
        {"comma", ","}, {"semicolon", ";"}, {"tab", "\t"}, {"space", " "},
        {"pipe", "|"},  {"newline", "\n"},  {"::", "::"},  {";", ";"},
    };
    for (const auto& [given, text] : cases) {
        ASSERT_EQ(parse({"in=x", "seed=1", std::string("separator=") + given}).status, 0) << given;
        EXPECT_EQ(host_option_to_separator(m.sep), text) << given;
    }
}

TEST(HostOptions, ExistingRasterOutputNeedsOverwrite) {
    TempMapset mapset;
    write_text(mapset.path("result.tif"), "not really a raster, but it exists");
    // The variable permits overwriting just as the option does; were it set in the shell that runs
    // the tests, the refusal below would not happen.
    unsetenv("VESKAR_OVERWRITE");

    define_test_module();
    ParseResult r = parse({"in=x", "seed=1", "out=result"});
    EXPECT_EQ(r.status, 1);
    // Compares the complete text including the final newline, so a change of wording in the parser
    // has to be made here too.
    EXPECT_EQ(r.err, "ERROR: Option <out>: raster map <result> exists. Use --overwrite to replace it.\n");

    EXPECT_EQ(parse({"in=x", "seed=1", "out=result", "--overwrite"}).status, 0);
    EXPECT_EQ(parse({"in=x", "seed=1", "out=fresh"}).status, 0);
    // A basename only names the maps a run will make: not checked here.
    write_text(mapset.path("series.tif"), "x");
    EXPECT_EQ(parse({"in=x", "seed=1", "series=series"}).status, 0);

    setenv("VESKAR_OVERWRITE", "1", 1);
    EXPECT_EQ(parse({"in=x", "seed=1", "out=result"}).status, 0);
    // The environment is shared with the tests that run later in the same process.
    unsetenv("VESKAR_OVERWRITE");
}

// The same check and advice for maps that are not checked at parse time
// (one map per step of a series) and for maps a run opens on its own.
TEST(HostOptions, OneOverwriteCheckForEveryOutputMap) {
    TempMapset mapset;
    write_text(mapset.path("old_1.tif"), "exists");
    unsetenv("VESKAR_OVERWRITE");
    define_test_module();
    // The refusal functions depend on whether the last parse allowed overwriting, so a parse
    // without --overwrite sets the starting point.
    ASSERT_EQ(parse({"in=x", "seed=1"}).status, 0);

    EXPECT_EQ(host_output_raster_refusal("output_series", "old_1"),
              "Option <output_series>: raster map <old_1> exists. Use --overwrite to replace it.");
    // An empty option name drops the prefix, and the sentence then starts with a capital letter.
    EXPECT_EQ(host_output_raster_refusal("", "old_1"),
              "Raster map <old_1> exists. Use --overwrite to replace it.");
    EXPECT_EQ(fatal_message([] { host_check_output_raster("output_series", "old_1"); }),
              "Option <output_series>: raster map <old_1> exists. Use --overwrite to replace it.");
    // An empty string means that the map may be written.
    EXPECT_EQ(host_output_raster_refusal("output_series", "old_2"), "");
    EXPECT_EQ(fatal_message([] { host_check_output_raster("output_series", "old_2"); }), "");

    ASSERT_EQ(parse({"in=x", "seed=1", "--overwrite"}).status, 0);
    EXPECT_EQ(host_output_raster_refusal("output_series", "old_1"), "");
    EXPECT_EQ(fatal_message([] { host_check_output_raster("output_series", "old_1"); }), "");
}

TEST(HostOptions, CheckOverwriteLooksAtTheArgumentsAndTheEnvironment) {
    unsetenv("VESKAR_OVERWRITE");
    // Named strings supply the writable characters that a char* argument vector needs. No options
    // are defined here, since host_check_overwrite() reads the raw arguments.
    std::string a0 = "orvane", a1 = "in=x", a2 = "--o", a3 = "--overwrite";
    char* plain_args[] = {a0.data(), a1.data(), nullptr};
    char* short_args[] = {a0.data(), a1.data(), a2.data(), nullptr};
    char* long_args[] = {a0.data(), a3.data(), a1.data(), nullptr};
    EXPECT_FALSE(host_check_overwrite(2, plain_args));
    EXPECT_TRUE(host_check_overwrite(3, short_args));
    EXPECT_TRUE(host_check_overwrite(3, long_args));
    setenv("VESKAR_OVERWRITE", "1", 1);
    EXPECT_TRUE(host_check_overwrite(2, plain_args));
    unsetenv("VESKAR_OVERWRITE");
}

TEST(HostOptions, HelpListsEveryOptionBySection) {
    host_reset_options();
    Module* mod = host_define_module();
    mod->label = "Simulates things.";
    mod->description = "Grows patches.";
    host_add_keyword("raster");
    host_add_keyword("patch growing");
    Option* dev = host_define_standard_option(StandardOption::RasterInput);
    dev->key = "developed";
    dev->guisection = "Basic input";
    dev->description = "Raster map of developed areas";
    Option* approach = plain("approach");
    approach->options = "occurrence,gravity,kernel";
    approach->answer_default = "gravity";
    approach->guisection = "Pressure";
    approach->label = "Approach label";
    Option* steps = plain("steps", OptionType::Int);
    // Returns to the section of the first option after approach opened another, so the help has to
    // gather entries by section rather than print them as they come.
    steps->guisection = "Basic input";
    steps->options = "0-100";
    // Without a section of its own, this option is expected under the heading Other.
    Option* memory = plain("memory", OptionType::Double);
    memory->description = "Memory in GB";
    Flag* s = host_define_flag();
    s->key = 's';
    s->label = "Generate random seed";
    s->guisection = "Pressure";

    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
    };
    // The third case shows that a help request wins even after an ordinary argument; the last has
    // no arguments at all.
    for (const Case& c : {Case{{"--help"}, 2, true}, Case{{"-h"}, 2, true},
                          Case{{"developed=x", "--h"}, 2, true}, Case{{}, 3, false}}) {
        const std::string label = c.args.empty() ? "(no arguments)" : c.args.back();
        OutputCapture out;
        ParseResult r = parse(c.args);
        // Taken before the checks, because text() puts standard output back and failure reports
        // would otherwise land in the captured file.
        const std::string printed = out.text();
        EXPECT_EQ(r.status, c.status) << label;
        // Parser status 2 becomes exit status 0, since help that was asked for is a success, while
        // status 3 becomes 2.
        EXPECT_EQ(host_parser_exit_status(r.status), c.on_stdout ? 0 : 2) << label;
        // Asked for, the help is the output; unasked, the usage is a complaint.
        const std::string& h = c.on_stdout ? printed : r.err;
        EXPECT_TRUE((c.on_stdout ? r.err : printed).empty()) << label;
        for (const char* text : {"Simulates things.", "Grows patches.", "raster, patch growing",
                                 "developed=name", "Raster map of developed areas", "Approach label",
                                 "occurrence,gravity,kernel", "gravity", "integer", "0-100", "floating point",
                                 "Memory in GB", "-s", "Generate random seed", "--overwrite", "--quiet"})
            EXPECT_NE(h.find(text), std::string::npos) << text << "\n" << h;
        // Sections in order of first appearance, options in definition order.
        const size_t basic = h.find("Basic input:"), pressure = h.find("Pressure:"), other = h.find("Other:");
        // These stop the test on failure because the searches below start at the three positions.
        ASSERT_NE(basic, std::string::npos) << h;
        ASSERT_NE(pressure, std::string::npos) << h;
        ASSERT_NE(other, std::string::npos) << h;
        EXPECT_LT(basic, pressure);
        EXPECT_LT(pressure, other);
        const size_t p_dev = h.find("  developed=", basic), p_steps = h.find("  steps=", basic);
        const size_t p_appr = h.find("  approach=", pressure), p_flag = h.find("  -s", pressure);
        const size_t p_mem = h.find("  memory=", other);
        EXPECT_LT(p_dev, p_steps);
        EXPECT_LT(p_steps, pressure);
        EXPECT_LT(p_appr, p_flag);
        EXPECT_LT(p_flag, other);
        // A missing entry gives npos, the largest value, which makes the comparisons above fail by
        // themselves. Nothing is compared after memory, so it needs its own test.
        EXPECT_NE(p_mem, std::string::npos);
    }
}

namespace {

// A word option lists each word with its meaning; an option the parser fills
// with its default is never shown as one the command line must give, while
// a required option without a default is, in the usage line and its entry.
TEST(HostOptions, HelpExplainsWordsAndMarksOnlyOptionsThatMustBeGiven) {
    host_reset_options();
    host_define_module()->label = "Words.";
    Option* search = plain("search");
    // Required, yet with a default below: the combination that must not be shown as [required].
    search->required = true;
    search->options = "random,probability";
    search->answer_default = "probability";
    search->description = "How a seed is found";
    search->word_descriptions = {{"random", "uniform over the candidates"},
                                 {"probability", "drawn by development probability"}};
    Option* input = plain("input");
    input->required = true;

    OutputCapture out;
    ASSERT_EQ(parse({"--help"}).status, 2);
    const std::string h = out.text();
    const size_t entry = h.find("\n  search=string");
    ASSERT_NE(entry, std::string::npos) << h;
    // Cuts out the one entry, so that the checks cannot match text elsewhere in the help. With
    // entry at 100 and the next entry at 400 it takes 299 characters from 101, leaving out both
    // newlines.
    const std::string search_entry = h.substr(entry + 1, h.find("\n  input=", entry) - entry - 1);
    EXPECT_NE(search_entry.find("random: uniform over the candidates\n"), std::string::npos) << search_entry;
    EXPECT_NE(search_entry.find("probability: drawn by development probability\n"), std::string::npos)
        << search_entry;
    EXPECT_LT(search_entry.find("random:"), search_entry.find("probability:")) << search_entry;
    EXPECT_NE(search_entry.find("default: probability"), std::string::npos) << search_entry;
    EXPECT_EQ(search_entry.find("[required]"), std::string::npos) << search_entry;
    EXPECT_NE(h.find("  input=string  [required]"), std::string::npos) << h;
    // In the usage line brackets mark what may be left out: search has them despite its required
    // setting, input does not.
    EXPECT_NE(h.find(" [search=string] input=string "), std::string::npos) << h;

    // Leaving the option out is accepted and answers the default.
    EXPECT_EQ(parse({"input=x"}).status, 0);
    EXPECT_EQ(search->answer, "probability");
}

}  // namespace
