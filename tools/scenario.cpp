/*
 * Prepares what a replicate ensemble needs: a scenario of orvane options, taken from the command
 * line or a file, and the settings of the engine that runs the replicates. A small JSON reader
 * turns orvane's --describe output into a list of keys and types, and the scenario is checked
 * against that list for options the ensemble must own. The engine options come from one table,
 * which decides how they are declared, passed on as key=value arguments or turned into Slurm
 * directives. Gathering the directives does not check them; slurm_settings_problem does that as a
 * separate step.
 */
#include "tools/scenario.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/files.h"
#include "host/messages.h"
#include "host/process.h"
#include "host/text.h"
#include "tools/tool_options.h"

// Only the first "--" is dropped: "prog a=1 -- b=2 -- c=3" leaves prog and a=1 in `own` and
// returns b=2, -- and c=3. `own` is appended to and holds argv's own pointers, so argv must
// outlive it.
std::vector<std::string> split_at_double_dash(int argc, char** argv, std::vector<char*>& own) {
    std::vector<std::string> after;
    bool found = false;
    for (int i = 0; i < argc; ++i) {
        if (!found && i > 0 && std::strcmp(argv[i], "--") == 0) {
            found = true;
            continue;
        }
        if (found)
            after.emplace_back(argv[i]);
        else
            own.push_back(argv[i]);
    }
    return after;
}

// ---- orvane as it describes itself -------------------------------------------------

namespace {

// A reader of the JSON grammar, enough for --describe: pairing each key
// with its type needs the objects' structure, which a scan of the text
// would take from the writer's spacing and field order.
struct JsonReader {
    // A reference, so the text must outlive the reader.
    const std::string& text;
    // The next unread byte; it only moves forward.
    size_t at = 0;
    std::string error;

    // Keeps the first message, which is nearest the cause, and ignores later ones. The result is
    // false in every case, so a reading function can fail and return in one statement.
    bool fail(const std::string& why) {
        if (error.empty()) error = why + " at byte " + std::to_string(at);
        return false;
    }
    // The '\0' test is needed because strchr also finds the end of its own string, which would
    // make a NUL byte count as a blank.
    void skip_space() {
        while (at < text.size() && text[at] != '\0' && std::strchr(" \t\r\n", text[at])) ++at;
    }
    // Consumes `c` after blanks; false (no error) when another character comes.
    bool take(char c) {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
};

// Codes come from four hex digits, so they stop at 0xffff and three bytes are enough. For example
// 0xe9 takes the two-byte branch and becomes 0xc3 0xa9.
void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

bool read_string(JsonReader& r, std::string& out) {
    out.clear();
    if (!r.take('"')) return r.fail("a string expected");
    while (r.at < r.text.size()) {
        const char c = r.text[r.at++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (r.at >= r.text.size()) break;
        // The two strings are paired by position: 'n' is at index 5 of the first, and index 5 of
        // the second is a newline.
        static const char kEscapes[] = "\"\\/bfnrt", kMeanings[] = "\"\\/\b\f\n\r\t";
        const char e = r.text[r.at++];
        // A NUL is kept from strchr, which would match it with the end of kEscapes and yield an
        // index past the last escape.
        const char* plain = e != '\0' ? std::strchr(kEscapes, e) : nullptr;
        if (plain) {
            out += kMeanings[plain - kEscapes];
        } else if (e == 'u' && r.at + 4 <= r.text.size()) {
            const std::string hex = r.text.substr(r.at, 4);
            char* end = nullptr;
            const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
            // strtoul skips leading blanks and takes a sign, so "+0e9" would convert; testing the
            // first character refuses it. The test of `end` refuses digits that stop early, as in
            // "00g9".
            if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(hex[0])))
                return r.fail("a bad \\u escape");
            append_utf8(out, unsigned(code));
            r.at += 4;
        } else {
            return r.fail("a bad escape");
        }
    }
    return r.fail("a string not ended");
}

bool skip_value(JsonReader& r, int depth);

// Reads an object's members, handing each key to `member`, which reads its value.
template <class Member>
bool read_object(JsonReader& r, Member member) {
    if (!r.take('{')) return r.fail("an object expected");
    if (r.take('}')) return true;
    // A comma must be followed by another key, so {"a":1,} fails with "a string expected".
    // `member` has to consume exactly the value, because the next character is taken to be ',' or
    // '}'.
    do {
        std::string key;
        if (!read_string(r, key)) return false;
        if (!r.take(':')) return r.fail("':' expected");
        if (!member(key)) return false;
    } while (r.take(','));
    return r.take('}') || r.fail("'}' expected");
}

// The counterpart of read_object for arrays: `item` reads one element and must stop right after
// it. It is not called for [].
template <class Item>
bool read_array(JsonReader& r, Item item) {
    if (!r.take('[')) return r.fail("an array expected");
    if (r.take(']')) return true;
    do
        if (!item()) return false;
    while (r.take(','));
    return r.take(']') || r.fail("']' expected");
}

// A value of nesting no deeper than --describe's, so that no text can
// exhaust the stack.
bool skip_value(JsonReader& r, int depth) {
    // A skipped top-level value starts at depth 1 and a skipped field of an option at 2. Each
    // array or object adds one, so a value at depth 17 is refused.
    if (depth > 16) return r.fail("values nested too deeply");
    r.skip_space();
    if (r.at >= r.text.size()) return r.fail("a value expected");
    const char c = r.text[r.at];
    if (c == '{') return read_object(r, [&](const std::string&) { return skip_value(r, depth + 1); });
    if (c == '[') return read_array(r, [&] { return skip_value(r, depth + 1); });
    std::string ignored;
    if (c == '"') return read_string(r, ignored);
    // What is left is a number or a bare word. All characters that could belong to one are
    // gathered first and then judged together, so "-1.5e3" passes while "nul" or an empty word
    // fails.
    const size_t start = r.at;
    while (r.at < r.text.size() && (std::isalnum(static_cast<unsigned char>(r.text[r.at])) ||
                                    r.text[r.at] == '+' || r.text[r.at] == '-' || r.text[r.at] == '.'))
        ++r.at;
    const std::string word = r.text.substr(start, r.at - start);
    if (word == "true" || word == "false" || word == "null") return true;
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    if (!word.empty() && *end == '\0') return true;
    return r.fail("a value expected");
}

bool read_described_option(JsonReader& r, std::vector<DescribedOption>& options) {
    DescribedOption o;
    // The key and type may come in either order, with other fields between them, which are
    // skipped. The option is added only after its whole object has been read.
    const bool read = read_object(r, [&](const std::string& key) {
        if (key == "key") return read_string(r, o.key);
        if (key == "type") return read_string(r, o.type);
        return skip_value(r, 2);
    });
    if (!read) return false;
    if (o.key.empty() || o.type.empty()) return r.fail("an option without its key or type");
    options.push_back(o);
    return true;
}

}  // namespace

bool parse_described_options(const std::string& text, std::vector<DescribedOption>& options,
                             std::string& error) {
    // What the program may have said before its JSON (a warning) is skipped.
    size_t start = 0;
    // The object must open the text or a line of it. In "note\n{" the newline is found at 4, so
    // reading starts at 5.
    if (text.compare(0, 1, "{") != 0) {
        const size_t line = text.find("\n{");
        if (line == std::string::npos) {
            error = "no JSON object";
            return false;
        }
        start = line + 1;
    }
    JsonReader r{text, start, {}};
    // Cleared only once an object has been found, so the "no JSON object" failure leaves the
    // caller's list as it was. A later failure can leave the options read up to then, so the list
    // counts only when the result is true.
    options.clear();
    // Tells a missing "options" member from an empty list, which is accepted.
    bool listed = false;
    const bool read = read_object(r, [&](const std::string& key) {
        if (key != "options") return skip_value(r, 1);
        listed = true;
        return read_array(r, [&] { return read_described_option(r, options); });
    });
    if (read && !listed) r.fail("no \"options\" list");
    error = r.error;
    return error.empty();
}

bool has_option(const std::vector<DescribedOption>& options, const std::string& key) {
    for (const DescribedOption& o : options)
        if (o.key == key) return true;
    return false;
}

namespace {

// An executable beside the running program, else on PATH; empty when neither.
std::string beside_or_on_path(const std::string& program) {
    // The neighbour is tried first, so programs installed together use each other even when PATH
    // holds another copy.
    const std::string beside = host_executable_directory() + "/" + program;
    if (host_is_executable(beside)) return beside;
    return host_find_program(program);
}

}  // namespace

std::string find_companion(const std::string& program) {
    const std::string path = beside_or_on_path(program);
    if (path.empty())
        host_fatal_error(_("Cannot find %s beside %s (%s) or on PATH"), program.c_str(),
                         host_program_name().c_str(), host_executable_directory().c_str());
    return path;
}

OrvaneProgram find_orvane() {
    OrvaneProgram orvane;
    orvane.path = beside_or_on_path("orvane");
    if (orvane.path.empty())
        host_fatal_error(_("Cannot find the orvane executable beside %s (%s) or on PATH"),
                         host_program_name().c_str(), host_executable_directory().c_str());
    // Which options a scenario may hold, and whether it takes nprocs, is
    // orvane's to tell.
    std::string said, error;
    // The status is judged before the text: after a failed run the output serves only as an
    // excerpt in the message and is not parsed.
    const int status = host_run_program({orvane.path, "--describe"}, said);
    if (status != 0)
        host_fatal_error(_("Cannot ask <%s> for its options: --describe ended with status %d: %s"),
                         orvane.path.c_str(), status, host_excerpt(said).c_str());
    if (!parse_described_options(said, orvane.options, error))
        host_fatal_error(_("<%s --describe> did not state its options: %s"), orvane.path.c_str(),
                         error.c_str());
    return orvane;
}

// ---- The scenario ----------------------------------------------------------------

std::vector<std::string> read_scenario(const Option* file, const std::vector<std::string>& after) {
    // A bare "--" with nothing after it does not conflict with scenario=FILE, because `after` is
    // then empty.
    if (file->has_answer && !after.empty())
        host_fatal_error("%s", _("Give the scenario either after -- or as scenario=FILE, not both"));
    return file->has_answer ? read_scenario_file(file->answer) : after;
}

std::vector<std::string> read_scenario_file(const std::string& path) {
    std::string text, error;
    if (!host_read_text_file(path, text, error))
        host_fatal_error(_("Option <%s>: cannot read scenario file: %s"), "scenario", error.c_str());
    std::vector<std::string> options;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Blanks are cut before the tests, so an indented '#' line is skipped too. A '#' further
        // along belongs to the option: "a=1 # x" is kept whole.
        host_chop(line);
        if (line.empty() || line[0] == '#') continue;
        options.push_back(line);
    }
    return options;
}

// The first match wins when a key is repeated. The character after the key must be '=', so "seed"
// does not match "seeds=4", and the length test keeps that index inside the option. "key=" gives
// the same empty result as an absent key.
std::string scenario_value(const std::vector<std::string>& scenario, const std::string& key) {
    for (const std::string& option : scenario)
        if (option.size() > key.size() && option.compare(0, key.size(), key) == 0 &&
            option[key.size()] == '=')
            return option.substr(key.size() + 1);
    return std::string();
}

namespace {

// The first control character of `text`, or -1.
int control_character(const std::string& text) {
    // Read as unsigned, or the bytes of UTF-8 letters could be negative and pass for control
    // characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return c;
    return -1;
}

// What orvane's description cannot tell: its types do not say that these
// print and stop, draw the seed, or replace maps.
constexpr const char* kPrintingFlags[] = {"--help",   "-h",           "--version",
                                          "--manual", "--completion", "--describe"};
constexpr const char* kSeedOption = "random_seed";
constexpr const char* kSeedFlag = "-s";  // a seed drawn from the clock
constexpr const char* kOverwriteFlags[] = {"--overwrite", "--o"};

// Outputs every replicate would write over the others: all but `output`,
// which the ensemble names per replicate.
bool written_over_by_replicates(const std::vector<DescribedOption>& orvane, const std::string& key) {
    // A key that orvane does not describe is not found here and so counts as harmless; this is no
    // check that the option exists.
    for (const DescribedOption& o : orvane)
        if (o.key == key && o.key != "output" && (o.type == "map output" || o.type == "file output"))
            return true;
    return false;
}

}  // namespace

std::string scenario_refusal(const std::string& argument, const std::vector<DescribedOption>& orvane) {
    const int control = control_character(argument);
    // Zero is included because a NUL character is returned as 0; only -1 means that there is none.
    if (control >= 0)
        return host_format(
            "the option holds the control character 0x%02x (a newline is one), which no "
            "orvane option takes and the ensemble's records cannot carry",
            unsigned(control));
    // Without an '=' find gives npos and the key is the whole argument, so flags go through the
    // same tests. For "random_seed=7" the key is random_seed, whatever the value.
    const std::string key = argument.substr(0, argument.find('='));
    for (const char* flag : kPrintingFlags)
        if (argument == flag)
            return "orvane would print and not run; ask orvane itself (orvane " + argument + ")";
    if (key == kSeedOption || argument == kSeedFlag)
        return "the ensemble gives every replicate its seed (seed= of orvane-ensemble)";
    if (key == "output") return "the ensemble names every replicate's map (output= of orvane-ensemble)";
    if (written_over_by_replicates(orvane, key))
        return "replicates write only their final map; every replicate would write this output over the "
               "others";
    for (const char* flag : kOverwriteFlags)
        if (argument == flag) return "the ensemble decides which replicate maps are replaced";
    return std::string();
}

void refuse_owned_options(const std::vector<std::string>& scenario,
                          const std::vector<DescribedOption>& orvane) {
    for (const std::string& option : scenario) {
        const std::string why = scenario_refusal(option, orvane);
        if (!why.empty()) host_fatal_error(_("Scenario option <%s>: %s"), option.c_str(), why.c_str());
    }
}

// Replaces byte for byte, so the length stays the same, and bytes above 0x7f, such as those of
// accented letters, are kept.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// ---- The engine options ----------------------------------------------------------

namespace {

// Accepts letters, digits and the characters of `extra`; empty text is refused.
bool only_characters(const std::string& text, const char* extra) {
    for (unsigned char c : text)
        if (!std::isalnum(c) && !std::strchr(extra, c)) return false;
    return !text.empty();
}

// What sbatch needs of a value, empty when the value is that.
std::string partition_problem(const std::string& value) {
    if (only_characters(value, "_.,-")) return std::string();
    return "a partition name (or a comma-separated list of them) of letters, digits and '_', '.', '-'";
}

// Needs a value that is not empty, since it reads the first character; slurm_settings_of leaves
// empty answers out. The first character must be a digit, so "1-12:30" passes and "-5" does not.
// Only the characters are checked, not how they are arranged.
std::string time_problem(const std::string& value) {
    if (value == "UNLIMITED" || value == "INFINITE" ||
        (value.find_first_not_of("0123456789:-") == std::string::npos &&
         std::isdigit(static_cast<unsigned char>(value.front()))))
        return std::string();
    return "a time limit of digits, ':' and '-' (minutes, hours:minutes:seconds, days-hours:minutes, ...) or "
           "UNLIMITED";
}

std::string memory_problem(const std::string& value) {
    // The index of the first character that is no digit, or npos when all are digits. "512" passes
    // by npos. "4G" gives 1 and passes because that is its last character, "4GB" fails that test,
    // and "G" gives 0. npos must be ruled out before it is used as an index.
    const size_t digits = value.find_first_not_of("0123456789");
    const bool ok =
        digits > 0 && (digits == std::string::npos || (digits + 1 == value.size() && value[digits] != '\0' &&
                                                       std::strchr("KMGTkmgt", value[digits])));
    return ok ? std::string() : "a whole number of megabytes, or one followed by K, M, G or T";
}

// The engine options, declared once for orvane-ensemble, which runs the
// engine, and for the programs that pass them on to it. A Slurm option
// names the sbatch option it becomes and what sbatch needs of its value
// (it reaches the job script's #SBATCH lines); the parser checks numbers.
struct EngineOptionRow {
    const char* key;
    OptionType type;
    // The words a string may take or the range of a number; null for free text.
    const char* allowed;
    // The default answer, or null for none.
    const char* fallback;
    const char* section;             // orvane-ensemble's
    const char* description;         // orvane-ensemble's
    const char* passed_description;  // of a program passing it on, in its section "Ensemble"
    const char* sbatch;              // null: no #SBATCH line
    // Returns why a value is refused, or empty text. Null where no check beyond the parser's is
    // needed.
    std::string (*problem)(const std::string& value);
};

// The order of the rows matters: define_engine_options declares the options in it, and
// slurm_settings_of pairs option and row by index. An added row needs no other list changed, but
// an option added elsewhere would break the pairing.
const EngineOptionRow engine_option_table[] = {
    {"engine", OptionType::String, "local,slurm", "local", "Engine",
     "GNU parallel on this machine, or a Slurm job array",
     "orvane-ensemble's engine: GNU parallel or a Slurm job array", nullptr, nullptr},
    {"jobs", OptionType::Int, "1-", nullptr, "Engine",
     "Replicates running at once (local default: number of processors; Slurm: the array's %limit, default "
     "none)",
     "Replicates running at once", nullptr, nullptr},
    {"partition", OptionType::String, nullptr, nullptr, "Slurm", "Slurm partition (sbatch --partition)",
     "Slurm partition (passed to orvane-ensemble)", "--partition", partition_problem},
    {"time", OptionType::String, nullptr, nullptr, "Slurm", "Time limit of a replicate (sbatch --time)",
     "Slurm time limit of a replicate (passed to orvane-ensemble)", "--time", time_problem},
    {"mem", OptionType::String, nullptr, nullptr, "Slurm", "Memory of a replicate (sbatch --mem, e.g. 4G)",
     "Slurm memory of a replicate (passed to orvane-ensemble)", "--mem", memory_problem},
    {"cpus", OptionType::Int, "1-", nullptr, "Slurm", "Processors per replicate (sbatch --cpus-per-task)",
     "Slurm processors per replicate", "--cpus-per-task", nullptr},
};

// The pointer is into the constant table and stays valid; null means that no row has the key.
const EngineOptionRow* engine_row(const std::string& key) {
    for (const EngineOptionRow& row : engine_option_table)
        if (key == row.key) return &row;
    return nullptr;
}

}  // namespace

EngineOptions define_engine_options(EngineOptionsRole role) {
    EngineOptions engine;
    const bool runs = role == EngineOptionsRole::run;
    for (const EngineOptionRow& row : engine_option_table) {
        const char* description = runs ? row.description : row.passed_description;
        // A string with allowed words becomes a word option, one without them a text option. The
        // text form takes no default, so a fallback in such a row would have no effect.
        Option* o = row.type == OptionType::Int
                        ? define_int_option(row.key, false, row.fallback, row.allowed, description)
                    : row.allowed ? define_word_option(row.key, row.allowed, row.fallback, description)
                                  : define_text_option(row.key, false, description);
        engine.options.push_back(in_section(o, runs ? row.section : "Ensemble"));
    }
    return engine;
}

const Option* engine_option(const EngineOptions& engine, const char* key) {
    for (const Option* o : engine.options)
        if (o->key == key) return o;
    host_fatal_error("No engine option <%s>", key);  // a slip of ours: every key is in the table
}

// Answers go on as typed, unlike in slurm_settings_of, which rewrites the numbers.
std::vector<std::string> engine_arguments(const EngineOptions& engine) {
    std::vector<std::string> arguments;
    for (const Option* o : engine.options)
        if (o->has_answer) arguments.push_back(o->key + "=" + o->answer);
    return arguments;
}

SlurmSettings slurm_settings_of(const EngineOptions& engine) {
    SlurmSettings s;
    const Option* jobs = engine_option(engine, "jobs");
    // jobs= becomes the array's limit only under engine=slurm; otherwise the limit stays 0.
    if (engine_option(engine, "engine")->answer == "slurm" && jobs->has_answer)
        s.limit = host_answer_int(jobs);
    for (size_t i = 0; i < engine.options.size(); ++i) {
        const Option* o = engine.options[i];
        const EngineOptionRow& row = engine_option_table[i];
        // Rows without an sbatch option, engine and jobs, end here. The engine chosen is not
        // looked at, so directives are gathered for a local run as well.
        if (!row.sbatch || !o->has_answer || o->answer.empty()) continue;
        // Numbers are written as numbers, whatever their spelling.
        const std::string value =
            row.type == OptionType::Int ? std::to_string(host_answer_int(o)) : o->answer;
        s.directives.push_back({row.key, row.sbatch, value});
    }
    // cpus= is used twice: cpus=4 has already added a --cpus-per-task directive above, and here it
    // sets the plain number too.
    const Option* cpus = engine_option(engine, "cpus");
    if (cpus->has_answer) s.cpus = host_answer_int(cpus);
    return s;
}

std::string slurm_settings_problem(const SlurmSettings& slurm) {
    for (const SlurmDirective& d : slurm.directives) {
        // A key that is not in the table, or a row without a check such as cpus, passes. The first
        // refused value ends the search.
        const EngineOptionRow* row = engine_row(d.key);
        const std::string why = row && row->problem ? row->problem(d.value) : std::string();
        if (!why.empty())
            return host_format("Option <%s>: <%s> is not %s", d.key.c_str(), printable(d.value).c_str(),
                               why.c_str());
    }
    return std::string();
}
