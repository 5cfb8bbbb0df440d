// --describe: the option table as JSON, read back by an independent JSON
// parser (Python's) and held against the table and against --help.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/options.h"
#include "tests/fixtures.h"

namespace {

// Splits the comma-separated ORVANE_PROGRAM_NAMES into names. Empty fields are dropped, so a
// doubled or trailing comma adds no program: "a,,b," gives a and b.
std::vector<std::string> program_names() {
    std::vector<std::string> names;
    std::stringstream list(ORVANE_PROGRAM_NAMES);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

// Starts the interpreter and imports json, so a missing python3 shows as a non-zero status. Tests
// that parse JSON skip on it instead of failing.
bool have_python() { return run_command("python3 -c 'import json'") == 0; }

// Runs a Python script on `json_file`; returns its standard output and
// error, failing the test when it fails (the JSON did not parse).
std::string run_python(const TempMapset& dir, const std::string& script, const std::string& json_file) {
    // Each call overwrites read.py in `dir`, so one directory serves a whole loop of calls.
    write_text(dir.path("read.py"), script);
    std::string out;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do. After a failure the error text is still returned, so the caller's
    // comparison shows it too.
    EXPECT_EQ(run_command("python3 " + dir.path("read.py") + " " + json_file, &out), 0) << out;
    return out;
}

// One line per option, flag and rule: what a front end reads.
const char* kNormalise = R"PY(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
def show(v):
    return "-" if v is None else json.dumps(v)
print("program", d["program"])
for o in d["options"]:
    extra = ""
    for k in ("choices", "minimum", "maximum", "series"):
        if k in o:
            extra += " %s=%s" % (k, show(o[k]))
    print("option %s %s required=%s repeated=%s values=%d default=%s section=%s%s" % (
        o["key"], o["type"].replace(" ", "_"), o["required"], o["repeated"], o["values"],
        show(o["default"]), show(o["section"]), extra))
for f in d["flags"]:
    print("flag", f["key"], show(f["section"]), show(f["label"]))
for r in d["rules"]:
    print("rule", r["kind"], ",".join(r["names"]))
print("standard", " ".join(f["name"] for f in d["standard_flags"]))
)PY";

// Checks the escaping twice: against literals written out by hand, then by a round trip through
// Python. The first half runs without python3.
TEST(Describe, JsonStringsEscapeQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"say \"no\"", "\"say \\\"no\\\"\""},
        {"C:\\maps", "\"C:\\\\maps\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"Olinda, Pernambuco – 28.5 m²", "\"Olinda, Pernambuco – 28.5 m²\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(host_json_string(c.text), c.json) << c.text;

    // The same strings read back by a JSON parser give the text unchanged.
    if (!have_python())
        GTEST_SKIP() << "python3 is not installed: the round trip through a JSON parser is not checked";
    TempMapset dir;
    std::string array = "[";
    std::string expected;
    for (const Case& c : cases) {
        // The array starts as "[", so a size above 1 means an element is already there and a comma
        // must come first.
        array += (array.size() > 1 ? "," : "") + host_json_string(c.text);
        // Compared as decimal bytes, which keeps line breaks and control characters in the text
        // from disturbing the output lines. The unsigned type matters: the first byte of the dash
        // must print as 226, as Python prints it, not as a negative number. The empty string
        // leaves just a line break on both sides.
        for (unsigned char u : c.text) expected += std::to_string(u) + " ";
        expected += "\n";
    }
    write_text(dir.path("strings.json"), array + "]");
    EXPECT_EQ(run_python(dir,
                         "import json, sys\n"
                         "for s in json.load(open(sys.argv[1], encoding='utf-8')):\n"
                         "    print(''.join('%d ' % b for b in s.encode('utf-8')))\n",
                         dir.path("strings.json")),
              expected);
}

// Builds an option table with one example of each case, describes it as JSON and compares the
// lines that kNormalise prints. The expected lines stand in the order of definition, so a new
// option needs its line at the matching place.
TEST(Describe, EveryKindOfOptionFlagAndRuleIsDescribedAsTheTableHasIt) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed: the description cannot be parsed";
    // The option table outlives a single test, so it is emptied here and again once the
    // description is written; leftovers would appear as extra lines.
    host_reset_options();
    Module* m = host_define_module();
    // The quotes here and the line break in the description are not printed by kNormalise; they
    // only have to leave the JSON parseable.
    m->label = "Grows \"things\".";
    m->description = "Two lines\nof description.";
    // Sets a section of its own, "Maps", to tell these options from those that set none and are
    // described under "Other".
    auto standard = [](StandardOption kind, const char* key, bool required) {
        Option* o = host_define_standard_option(kind);
        o->key = key;
        o->required = required;
        o->guisection = "Maps";
        return o;
    };
    // A null `allowed` or `fallback` leaves the field as host_define_option made it, which the
    // description must show as no limits or no default.
    auto plain = [](const char* key, OptionType type, const char* allowed, const char* fallback) {
        Option* o = host_define_option();
        o->key = key;
        o->type = type;
        if (allowed) o->options = allowed;
        if (fallback) o->answer_default = fallback;
        return o;
    };
    Option* start = standard(StandardOption::RasterInput, "start", true);
    standard(StandardOption::RasterInputs, "predictors", false);
    standard(StandardOption::RasterOutput, "output", true);
    Option* series = standard(StandardOption::RasterBasename, "series", false);
    standard(StandardOption::InputFile, "table", true);
    standard(StandardOption::OutputFile, "report", false);
    // Defined without the helper to keep their own keys and defaults: separator with "comma", and
    // nprocs with none.
    host_define_standard_option(StandardOption::Separator);
    host_define_standard_option(StandardOption::Threads);
    // An open range: "1-" gives a minimum of 1 and no maximum.
    plain("runs", OptionType::Int, "1-", "10");
    // The first dash is a sign and the second separates the bounds: minimum -1.5, maximum 2.
    plain("weight", OptionType::Double, "-1.5-2", nullptr);
    // A comma makes the text a list of choices instead of a range. The choices and the default
    // stay strings in the JSON, even for an integer option.
    plain("neighbours", OptionType::Int, "4,8", "4");
    // Choices turn the described type from text into word; compare note below, which has none.
    Option* mode = plain("mode", OptionType::String, "fast,exact", nullptr);
    mode->required = true;
    mode->answer_default = "exact";  // a default makes it optional to give
    plain("note", OptionType::String, nullptr, nullptr);
    // Repetition turns a plain string into type list, while predictors above stays map_input and
    // is only marked as repeated.
    plain("tags", OptionType::String, nullptr, nullptr)->multiple = true;
    // The two names in key_desc make this one answer of two values, hence values=2 with
    // repeated=False.
    plain("corner", OptionType::Double, nullptr, nullptr)->key_desc = "x,y";
    Flag* flag = host_define_flag();
    flag->key = 'p';
    flag->label = "Print \\ it";
    flag->guisection = "Maps";
    // Rules name options by key and flags with a dash, so this one reads "start,-p". In the two
    // requires rules the first name is the one that needs the others.
    host_option_exclusive({start, flag});
    host_option_requires(series, {start, mode});
    host_option_requires_all(flag, {series});

    TempMapset dir;
    write_text(dir.path("describe.json"), host_describe_json());
    const std::string out = run_python(dir, kNormalise, dir.path("describe.json"));
    host_reset_options();
    // Drops the first line, the program name. If the output has no line break, npos + 1 wraps to 0
    // and the whole text is compared.
    EXPECT_EQ(out.substr(out.find('\n') + 1),
              "option start map_input required=True repeated=False values=1 default=- section=\"Maps\"\n"
              "option predictors map_input required=False repeated=True values=1 default=- section=\"Maps\"\n"
              "option output map_output required=True repeated=False values=1 default=- section=\"Maps\"\n"
              "option series map_output required=False repeated=False values=1 default=- section=\"Maps\" "
              "series=true\n"
              "option table file_input required=True repeated=False values=1 default=- section=\"Maps\"\n"
              "option report file_output required=False repeated=False values=1 default=- section=\"Maps\"\n"
              "option separator text required=False repeated=False values=1 default=\"comma\" "
              "section=\"Other\"\n"
              "option nprocs integer required=False repeated=False values=1 default=- section=\"Other\"\n"
              "option runs integer required=False repeated=False values=1 default=\"10\" section=\"Other\" "
              "minimum=1\n"
              "option weight number required=False repeated=False values=1 default=- section=\"Other\" "
              "minimum=-1.5 maximum=2\n"
              "option neighbours integer required=False repeated=False values=1 default=\"4\" "
              "section=\"Other\" choices=[\"4\", \"8\"]\n"
              "option mode word required=False repeated=False values=1 default=\"exact\" section=\"Other\" "
              "choices=[\"fast\", \"exact\"]\n"
              "option note text required=False repeated=False values=1 default=- section=\"Other\"\n"
              "option tags list required=False repeated=True values=1 default=- section=\"Other\"\n"
              "option corner number required=False repeated=False values=2 default=- section=\"Other\"\n"
              "flag p \"Maps\" \"Print \\\\ it\"\n"
              "rule exclusive start,-p\n"
              "rule requires series,start,mode\n"
              "rule requires_all -p,series\n"
              "standard --overwrite --help --verbose --quiet --version --manual --completion --describe\n");
}

// What --help says of each option: its key, whether it must be given, its
// type and its default, in the order of the usage line.
struct HelpOption {
    std::string key;
    bool required = false;
    std::string type;
    // The dash stands for no default, as the Python script prints it.
    std::string default_answer = "-";
};

// Reads the help in two passes: the usage line gives the order, the keys and what is required,
// then the option blocks fill in type and default. Without a usage line the result is empty and
// both output strings stay untouched.
std::vector<HelpOption> read_help(const std::string& help, std::string* program, std::string* flags) {
    std::vector<HelpOption> options;
    const size_t usage = help.find("Usage:\n");
    if (usage == std::string::npos) return options;
    // Takes only the line after "Usage:\n", whose length is 7.
    std::stringstream line(help.substr(usage + 7, help.find('\n', usage + 7) - usage - 7));
    line >> *program;
    for (std::string item; line >> item;) {
        // Brackets mark what may be left out: "[runs=value]" becomes key runs, not required.
        const bool optional = item.front() == '[';
        const std::string inner = optional ? item.substr(1, item.size() - 2) : item;
        // Must come before the single dash test, which long flags would also pass and so overwrite
        // the flag letters.
        if (inner.rfind("--", 0) == 0) continue;
        if (inner.front() == '-') {
            *flags = inner.substr(1);
            continue;
        }
        options.push_back({inner.substr(0, inner.find('=')), !optional, "", "-"});
    }
    // Blocks "  key=value  [required]" followed by "      type: ...; default: ...".
    std::stringstream lines(help);
    // Points into `options`, which must not grow during this loop or the pointer would dangle.
    HelpOption* current = nullptr;
    for (std::string text; std::getline(lines, text);) {
        if (text.rfind("  ", 0) == 0 && text.size() > 2 && text[2] != ' ') {
            // Cleared at each new block, so the type line of a block that matches no option is not
            // credited to the option before it.
            current = nullptr;
            const std::string key = text.substr(2, text.find('=') - 2);
            for (HelpOption& o : options)
                if (text.find('=') != std::string::npos && o.key == key) current = &o;
        } else if (current && text.rfind("      type: ", 0) == 0) {
            // Skips the 12 characters of the prefix. From "integer; default: 10" the type ends at
            // the first comma or semicolon, and the default runs from after "default: " to the
            // next semicolon or the end, giving integer and 10.
            const std::string details = text.substr(12);
            current->type = details.substr(0, details.find_first_of(",;"));
            if (const size_t at = details.find("default: "); at != std::string::npos)
                current->default_answer = details.substr(at + 9, details.find(';', at) - at - 9);
        }
    }
    return options;
}

// Runs each program twice, with --describe and with --help, and brings both outputs to the same
// lines. Since the lines are compared as one text, the order of options and flags has to agree
// too.
TEST(Describe, EveryProgramsDescriptionAgreesWithItsHelp) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed: the descriptions cannot be parsed";
    const std::vector<std::string> programs = program_names();
    // Keeps an empty or shortened program list from passing unnoticed.
    ASSERT_GE(programs.size(), 9u);
    TempMapset dir;
    // Reduces the JSON types to the three words the help uses: integer, floating point, and string
    // for the rest. A null or empty default prints as a dash. A failed assert on a rule ends
    // Python with an error, which run_python reports as a test failure.
    const char* script = R"PY(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
plain = {"integer": "integer", "number": "floating point"}
print(d["program"])
print("".join(f["key"] for f in d["flags"]))
for o in d["options"]:
    print(o["key"], o["required"], plain.get(o["type"], "string"), o["default"] or "-")
for r in d["rules"]:
    assert r["kind"] in ("exclusive", "required", "collective", "requires", "requires_all"), r
    assert len(r["names"]) >= 2 and r["text"], r
)PY";
    for (const std::string& p : programs) {
        SCOPED_TRACE(p);
        const std::string program = std::string(ORVANE_BINARY_DIR) + "/" + p;
        const std::string json = dir.path(p + ".json");
        std::string out;
        ASSERT_EQ(run_command(program + " --describe > " + json, &out), 0) << out;
        EXPECT_EQ(out, "");  // nothing on standard error
        const std::string described = run_python(dir, script, json);

        std::string help, name, flags;
        run_command(program + " --help", &help);
        const std::vector<HelpOption> options = read_help(help, &name, &flags);
        // Stops when the help could not be read, as there would be nothing to compare.
        ASSERT_FALSE(options.empty()) << help;
        std::string expected = name + "\n" + flags + "\n";
        for (const HelpOption& o : options)
            expected += o.key + (o.required ? " True " : " False ") + o.type + " " + o.default_answer + "\n";
        // Ties the usage line to the executable's file name; the comparison below then ties the
        // JSON's program name to both.
        EXPECT_EQ(name, p);
        EXPECT_EQ(described, expected);
    }
}

}  // namespace
