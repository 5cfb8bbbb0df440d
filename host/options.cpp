#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/describe.h"
#include "host/manual.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/version.h"

namespace {

enum class RuleKind { Exclusive, Required, Collective, Requires, RequiresAll };

struct Rule {
    RuleKind kind;
    std::vector<OptionRef> refs;  // for Requires/RequiresAll: first, then others
};

// Everything the parser owns lives for the whole process (until
// host_reset_options); the unique_ptrs keep the handles stable.
struct ParserState {
    Module module;
    std::vector<std::unique_ptr<Option>> options;
    std::vector<std::unique_ptr<Flag>> flags;
    std::vector<Rule> rules;
    int next_order = 0;
    bool overwrite = false;
    std::string command_line;
    std::string program;
};

ParserState& state() {
    static ParserState s;
    return s;
}

// Refusal: one line naming the option(s) at fault.
int refuse(const std::string& text) {
    std::fprintf(stderr, "%s%s\n", _("ERROR: "), text.c_str());
    std::fflush(stderr);
    return 1;
}

std::string quote_option(const Option& o) { return "<" + o.key + ">"; }

std::string ref_name(const OptionRef& r) {
    if (r.option) return quote_option(*r.option);
    if (r.flag) return std::string("-") + r.flag->key;
    return "?";
}

bool ref_set(const OptionRef& r) {
    if (r.option) return r.option->has_answer;
    if (r.flag) return r.flag->answer;
    return false;
}

std::string join_names(const std::vector<OptionRef>& refs, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < refs.size(); ++i) {
        if (!out.empty()) out += ", ";
        out += ref_name(refs[i]);
    }
    return out;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

// Number of fields a key description names: "x,y,z" -> 3; a list pattern
// such as "name[,name,...]" names one.
size_t tuple_size(const std::string& key_desc) {
    if (key_desc.empty() || key_desc.find('[') != std::string::npos ||
        key_desc.find("...") != std::string::npos)
        return 1;
    return split_commas(key_desc).size();
}

// The whole text must be the number; no blanks, nothing after it.
bool parse_int(const std::string& text, long* out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = v;
    return true;
}

bool parse_double(const std::string& text, double* out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // "nan" and "inf" are not numbers a model parameter can take.
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A numeric range "lo-hi" (either may be negative; "lo-" is open above).
bool parse_range(const std::string& text, double* lo, double* hi, bool* open_above) {
    for (size_t dash = 1; dash < text.size(); ++dash) {
        if (text[dash] != '-') continue;
        double a = 0, b = 0;
        std::string left = text.substr(0, dash), right = text.substr(dash + 1);
        if (!parse_double(left, &a)) continue;
        if (right.empty()) {
            *lo = a;
            *open_above = true;
            return true;
        }
        if (!parse_double(right, &b)) continue;
        *lo = a;
        *hi = b;
        *open_above = false;
        return true;
    }
    return false;
}

const char* type_name(OptionType t) {
    switch (t) {
    case OptionType::Int:
        return "integer";
    case OptionType::Double:
        return "floating point";
    case OptionType::String:
        return "string";
    }
    return "string";
}

// Checks one answer against the option's type and allowed values; returns
// the refusal text, empty when the answer is accepted.
std::string check_answer(const Option& o, const std::string& value) {
    double number = 0;
    if (o.type == OptionType::Int) {
        long v = 0;
        if (!parse_int(value, &v))
            return host_format(_("Option %s: <%s> is not an integer"), quote_option(o).c_str(),
                               value.c_str());
        number = static_cast<double>(v);
    } else if (o.type == OptionType::Double) {
        if (!parse_double(value, &number))
            return host_format(_("Option %s: <%s> is not a number"), quote_option(o).c_str(), value.c_str());
    }
    if (o.options.empty()) return std::string();

    if (o.type != OptionType::String) {
        double lo = 0, hi = 0;
        bool open_above = false;
        if (o.options.find(',') == std::string::npos && parse_range(o.options, &lo, &hi, &open_above)) {
            if (number >= lo && (open_above || number <= hi)) return std::string();
            return host_format(_("Option %s: value <%s> is out of range (allowed: %s)"),
                               quote_option(o).c_str(), value.c_str(), o.options.c_str());
        }
        for (const std::string& allowed : split_commas(o.options)) {
            double a = 0;
            if (parse_double(allowed, &a) && a == number) return std::string();
        }
    } else {
        for (const std::string& allowed : split_commas(o.options))
            if (allowed == value) return std::string();
    }
    return host_format(_("Option %s: value <%s> is not allowed (allowed: %s)"), quote_option(o).c_str(),
                       value.c_str(), o.options.c_str());
}

// Splits the answer and checks every part; returns the refusal text.
std::string settle_answers(Option& o) {
    const size_t fields = tuple_size(o.key_desc);
    if (o.multiple || fields > 1) {
        o.answers = split_commas(o.answer);
        for (const std::string& a : o.answers)
            if (a.empty())
                return host_format(_("Option %s: empty value in <%s>"), quote_option(o).c_str(),
                                   o.answer.c_str());
        if (fields > 1 && o.answers.size() != fields)
            return host_format(_("Option %s takes exactly %zu values (%s), %zu given"),
                               quote_option(o).c_str(), fields, o.key_desc.c_str(), o.answers.size());
    } else {
        o.answers = {o.answer};
    }
    for (const std::string& a : o.answers) {
        std::string problem = check_answer(o, a);
        if (!problem.empty()) return problem;
    }
    return std::string();
}

std::string check_rule(const Rule& r) {
    const auto& refs = r.refs;
    size_t set = 0;
    for (const auto& ref : refs)
        if (ref_set(ref)) ++set;
    switch (r.kind) {
    case RuleKind::Exclusive:
        if (set > 1) return host_format(_("Only one of %s may be given"), join_names(refs).c_str());
        break;
    case RuleKind::Required:
        if (set == 0) return host_format(_("One of %s is required"), join_names(refs).c_str());
        break;
    case RuleKind::Collective:
        if (set > 0 && set < refs.size()) {
            std::vector<OptionRef> missing;
            for (const auto& ref : refs)
                if (!ref_set(ref)) missing.push_back(ref);
            return host_format(_("Options %s must be given together (missing: %s)"), join_names(refs).c_str(),
                               join_names(missing).c_str());
        }
        break;
    case RuleKind::Requires: {
        if (refs.empty() || !ref_set(refs[0])) break;
        for (size_t i = 1; i < refs.size(); ++i)
            if (ref_set(refs[i])) return std::string();
        if (refs.size() == 2)
            return host_format(_("Option %s requires %s"), ref_name(refs[0]).c_str(),
                               ref_name(refs[1]).c_str());
        return host_format(_("Option %s requires at least one of %s"), ref_name(refs[0]).c_str(),
                           join_names(refs, 1).c_str());
    }
    case RuleKind::RequiresAll: {
        if (refs.empty() || !ref_set(refs[0])) break;
        std::vector<OptionRef> missing;
        for (size_t i = 1; i < refs.size(); ++i)
            if (!ref_set(refs[i])) missing.push_back(refs[i]);
        if (!missing.empty())
            return host_format(_("Option %s requires all of %s (missing: %s)"), ref_name(refs[0]).c_str(),
                               join_names(refs, 1).c_str(), join_names(missing).c_str());
        break;
    }
    }
    return std::string();
}

void add_rule(RuleKind kind, std::vector<OptionRef> refs) {
    state().rules.push_back(Rule{kind, std::move(refs)});
}

bool is_flag_arg(const char* a, const char* longname, const char* shortname) {
    return std::strcmp(a, longname) == 0 || std::strcmp(a, shortname) == 0;
}

// Quotes an argument for the recorded command line when the shell would
// split or expand it.
std::string shell_quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~!") == std::string::npos) return arg;
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool env_overwrite() {
    const char* env = std::getenv("VESKAR_OVERWRITE");
    return env && std::strcmp(env, "1") == 0;
}

void print_option_help(FILE* stream, const Option& o) {
    std::string head = "  " + host_option_synopsis(o);
    if (host_option_must_be_given(o)) head += std::string("  ") + _("[required]");
    std::fprintf(stream, "%s\n", head.c_str());
    if (!o.label.empty()) std::fprintf(stream, "      %s\n", o.label.c_str());
    if (!o.description.empty()) std::fprintf(stream, "      %s\n", o.description.c_str());
    for (const auto& [word, meaning] : o.word_descriptions)
        std::fprintf(stream, "        %s: %s\n", word.c_str(), meaning.c_str());
    std::fprintf(stream, "      %s\n", host_option_details(o).c_str());
}

// An option or flag as the rules of the manual name it: "key" or "-s".
std::string plain_name(const OptionRef& r) {
    if (r.option) return r.option->key;
    if (r.flag) return std::string("-") + r.flag->key;
    return "?";
}

std::string join_plain_names(const std::vector<OptionRef>& refs, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < refs.size(); ++i) out += (out.empty() ? "" : ", ") + plain_name(refs[i]);
    return out;
}

std::string describe_rule(const Rule& r) {
    const auto& refs = r.refs;
    switch (r.kind) {
    case RuleKind::Exclusive:
        return host_format(_("At most one of %s may be given."), join_plain_names(refs).c_str());
    case RuleKind::Required:
        return host_format(_("At least one of %s must be given."), join_plain_names(refs).c_str());
    case RuleKind::Collective:
        return host_format(_("Either all or none of %s are given."), join_plain_names(refs).c_str());
    case RuleKind::Requires:
        if (refs.size() == 2)
            return host_format(_("%s requires %s."), plain_name(refs[0]).c_str(),
                               plain_name(refs[1]).c_str());
        return host_format(_("%s requires at least one of %s."), plain_name(refs[0]).c_str(),
                           join_plain_names(refs, 1).c_str());
    case RuleKind::RequiresAll:
        return host_format(_("%s requires all of %s."), plain_name(refs[0]).c_str(),
                           join_plain_names(refs, 1).c_str());
    }
    return std::string();
}

void print_flag_help(FILE* stream, const Flag& f) {
    std::fprintf(stream, "  -%c\n", f.key);
    if (!f.label.empty()) std::fprintf(stream, "      %s\n", f.label.c_str());
    if (!f.description.empty()) std::fprintf(stream, "      %s\n", f.description.c_str());
}

// Writes a text made from the table to standard output; a failed write
// (a full disk under a build) is an error, not a short file.
int print_data(const std::string& text, const char* what) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return refuse(host_format(_("Cannot write the %s to standard output"), what));
    return 2;
}

// The name of a flag given as "--name" or "--name=value".
std::string flag_name(const char* arg) {
    const std::string text = arg;
    return text.substr(0, text.find('='));
}

bool is_description_flag(const std::string& name) {
    return name == "--version" || name == "--manual" || name == "--completion" || name == "--describe";
}

// --version, --manual, --completion[=shell] and --describe: prints the text asked for
// and returns 2, refuses a malformed request with 1, and returns -1 when
// none of them is given.
int print_description(int argc, char** argv) {
    int at = 0;
    for (int i = 1; i < argc; ++i) {
        if (!is_description_flag(flag_name(argv[i]))) continue;
        if (at != 0)
            return refuse(host_format(
                _("Give only one of --version, --manual, --completion and --describe, not %s and %s"),
                argv[at], argv[i]));
        at = i;
    }
    if (at == 0) return -1;
    const std::string arg = argv[at];
    const std::string flag = flag_name(argv[at]);
    const bool has_value = arg.size() > flag.size();
    const std::string value = has_value ? arg.substr(flag.size() + 1) : std::string();
    if (has_value && flag != "--completion")
        return refuse(host_format(_("Flag %s takes no value"), flag.c_str()));
    if (has_value && value != "bash")
        return refuse(host_format(_("Flag --completion: unknown shell <%s> (known: bash)"), value.c_str()));
    for (int i = 1; i < argc; ++i)
        if (i != at)
            return refuse(host_format(_("Flag %s takes no other argument: <%s>"), flag.c_str(), argv[i]));
    if (flag == "--version") return print_data(host_version_text(), _("version"));
    if (flag == "--manual") return print_data(host_manual_page(), _("manual page"));
    if (flag == "--describe") return print_data(host_describe_json(), _("description"));
    return print_data(host_bash_completion(), _("completion"));
}

// Forgets the answers of an earlier parse and notes the program's name and
// command line (for the history of the maps written).
void start_parse(ParserState& s, int argc, char** argv) {
    s.overwrite = false;
    s.command_line.clear();
    s.program = "orvane";
    if (argc > 0 && argv[0]) {
        s.program = argv[0];
        if (auto slash = s.program.rfind('/'); slash != std::string::npos) s.program.erase(0, slash + 1);
    }
    s.command_line = s.program;
    for (int i = 1; i < argc; ++i) s.command_line += " " + shell_quoted(argv[i]);
    for (auto& o : s.options) {
        o->given = false;
        o->has_answer = false;
        o->answer.clear();
        o->answers.clear();
    }
    for (auto& f : s.flags) f->answer = false;
}

// Prints the help and returns 2 when it is asked for anywhere on the
// command line, -1 when it is not.
int print_help_if_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (is_flag_arg(argv[i], "--help", "--h") || std::strcmp(argv[i], "-h") == 0) {
            // Asked for, the help is the program's output: it goes through
            // a pager or into a file.
            host_usage(stdout);
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                return refuse(host_format(_("Cannot write the %s to standard output"), _("help")));
            return 2;
        }
    }
    return -1;
}

// --verbose and --quiet as given.
struct TalkFlags {
    bool verbose = false;
    bool quiet = false;
};

// A long flag: --overwrite, --verbose or --quiet.
std::string read_long_flag(ParserState& s, const std::string& arg, TalkFlags& talk) {
    if (is_flag_arg(arg.c_str(), "--overwrite", "--o"))
        s.overwrite = true;
    else if (is_flag_arg(arg.c_str(), "--verbose", "--v"))
        talk.verbose = true;
    else if (is_flag_arg(arg.c_str(), "--quiet", "--q"))
        talk.quiet = true;
    else
        return host_format(_("Unknown flag %s"), arg.c_str());
    return std::string();
}

// One or more of the program's one-letter flags: -a, -ab.
std::string read_short_flags(ParserState& s, const std::string& arg) {
    for (size_t k = 1; k < arg.size(); ++k) {
        Flag* found = nullptr;
        for (auto& f : s.flags)
            if (f->key == arg[k]) found = f.get();
        if (!found) return host_format(_("Unknown flag -%c"), arg[k]);
        found->answer = true;
    }
    return std::string();
}

// key=value: the answer of an option, given once.
std::string read_option_answer(ParserState& s, const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        return host_format(_("Argument <%s> is not of the form key=value"), arg.c_str());
    const std::string key = arg.substr(0, eq);
    Option* opt = nullptr;
    for (auto& o : s.options)
        if (o->key == key) opt = o.get();
    if (!opt) return host_format(_("Unknown option <%s>"), key.c_str());
    if (opt->given) return host_format(_("Option <%s> given more than once"), key.c_str());
    const std::string value = arg.substr(eq + 1);
    if (value.empty()) return host_format(_("Option <%s> has no value"), key.c_str());
    opt->given = true;
    opt->has_answer = true;
    opt->answer = value;
    return std::string();
}

// Every argument in order; the first fault ends the reading.
std::string read_arguments(ParserState& s, int argc, char** argv, TalkFlags& talk) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string problem;
        if (arg.rfind("--", 0) == 0)
            problem = read_long_flag(s, arg, talk);
        else if (arg.size() > 1 && arg[0] == '-')
            problem = read_short_flags(s, arg);
        else
            problem = read_option_answer(s, arg);
        if (!problem.empty()) return problem;
    }
    return std::string();
}

std::string set_verbosity_from(const TalkFlags& talk) {
    if (talk.verbose && talk.quiet) return _("Choose only one of --verbose and --quiet");
    if (talk.verbose) host_set_verbosity(host::Verbosity::Verbose);
    if (talk.quiet) host_set_verbosity(host::Verbosity::Quiet);
    return std::string();
}

// Defaults fill the options not given; every answer is split and checked.
std::string settle_all_answers(ParserState& s) {
    for (auto& o : s.options) {
        if (!o->has_answer && !o->answer_default.empty()) {
            o->has_answer = true;
            o->answer = o->answer_default;
        }
        if (!o->has_answer) continue;
        std::string problem = settle_answers(*o);
        if (!problem.empty()) return problem;
    }
    return std::string();
}

// The required options left without an answer, all named at once.
std::string find_missing_options(const ParserState& s) {
    std::string missing;
    size_t n_missing = 0;
    for (auto& o : s.options) {
        if (o->required && !o->has_answer) {
            if (!missing.empty()) missing += ", ";
            missing += quote_option(*o);
            ++n_missing;
        }
    }
    if (n_missing == 1) return host_format(_("Required option %s not set"), missing.c_str());
    if (n_missing > 1) return host_format(_("Required options %s not set"), missing.c_str());
    return std::string();
}

// Refused now, so that a long run does not fail at its end.
std::string find_refused_outputs(const ParserState& s) {
    for (auto& o : s.options) {
        if (o->is_standard && o->standard_kind == StandardOption::RasterOutput && o->has_answer) {
            std::string problem = host_output_raster_refusal(o->key, o->answer);
            if (!problem.empty()) return problem;
        }
    }
    return std::string();
}

Option* new_option() {
    auto& s = state();
    s.options.push_back(std::make_unique<Option>());
    Option* o = s.options.back().get();
    o->definition_order = s.next_order++;
    return o;
}

// The key, type and texts every program gives an option of this kind.
void describe_standard_option(Option& o, StandardOption kind) {
    o.type = OptionType::String;
    switch (kind) {
    case StandardOption::RasterInput:
        o.key = "input";
        o.required = true;
        o.key_desc = "name";
        o.description = _("Name of input raster map");
        break;
    case StandardOption::RasterInputs:
        o.key = "input";
        o.required = true;
        o.multiple = true;
        o.key_desc = "name[,name,...]";
        o.description = _("Name of input raster map(s)");
        break;
    case StandardOption::RasterOutput:
        o.key = "output";
        o.required = true;
        o.key_desc = "name";
        o.description = _("Name for output raster map");
        break;
    case StandardOption::RasterBasename:
        o.key = "basename";
        o.required = true;
        o.key_desc = "basename";
        o.description = _("Name for output basename raster map(s)");
        break;
    case StandardOption::InputFile:
        o.key = "input";
        o.required = true;
        o.key_desc = "name";
        o.description = _("Name of input file");
        break;
    case StandardOption::OutputFile:
        o.key = "output";
        o.required = true;
        o.key_desc = "name";
        o.description = _("Name for output file");
        break;
    case StandardOption::Separator:
        o.key = "separator";
        o.required = false;
        o.key_desc = "character";
        o.answer_default = "comma";
        o.label = _("Field separator");
        o.description = _("Field separator");
        break;
    case StandardOption::Threads:
        o.key = "nprocs";
        o.type = OptionType::Int;
        o.required = false;
        o.key_desc = "threads";
        o.description = _("Number of threads");
        break;
    }
}

}  // namespace

Module* host_define_module() { return &state().module; }

void host_add_keyword(const char* keyword) { state().module.keywords.emplace_back(keyword ? keyword : ""); }

Option* host_define_option() { return new_option(); }

Option* host_define_standard_option(StandardOption kind) {
    Option* o = new_option();
    o->is_standard = true;
    o->standard_kind = kind;
    describe_standard_option(*o, kind);
    return o;
}

Flag* host_define_flag() {
    auto& s = state();
    s.flags.push_back(std::make_unique<Flag>());
    Flag* f = s.flags.back().get();
    f->definition_order = s.next_order++;
    return f;
}

Option* host_define_option_of_kind(StandardOption kind, const char* key, bool required, const char* label,
                                   const char* description, const char* section) {
    Option* o = host_define_standard_option(kind);
    o->key = key;
    o->required = required;
    if (label) o->label = _(label);
    if (description) o->description = _(description);
    if (section) o->guisection = _(section);
    return o;
}

Option* host_define_option_of_type(const char* key, OptionType type, bool required, bool multiple,
                                   const char* allowed, const char* default_answer, const char* label,
                                   const char* description, const char* section) {
    Option* o = host_define_option();
    o->key = key;
    o->type = type;
    o->required = required;
    o->multiple = multiple;
    if (allowed) o->options = allowed;
    if (default_answer) o->answer_default = default_answer;
    if (label) o->label = _(label);
    if (description) o->description = _(description);
    if (section) o->guisection = _(section);
    return o;
}

std::string host_answer_text(const Option* o) { return o->has_answer ? o->answer : std::string(); }
int host_answer_int(const Option* o) { return static_cast<int>(std::strtol(o->answer.c_str(), nullptr, 10)); }
double host_answer_double(const Option* o) { return std::strtod(o->answer.c_str(), nullptr); }

void host_option_exclusive(std::vector<OptionRef> refs) { add_rule(RuleKind::Exclusive, std::move(refs)); }
void host_option_required(std::vector<OptionRef> refs) { add_rule(RuleKind::Required, std::move(refs)); }
void host_option_collective(std::vector<OptionRef> refs) { add_rule(RuleKind::Collective, std::move(refs)); }

void host_option_requires(OptionRef first, std::vector<OptionRef> others) {
    others.insert(others.begin(), first);
    add_rule(RuleKind::Requires, std::move(others));
}

void host_option_requires_all(OptionRef first, std::vector<OptionRef> others) {
    others.insert(others.begin(), first);
    add_rule(RuleKind::RequiresAll, std::move(others));
}

int host_parser(int argc, char** argv) {
    auto& s = state();
    start_parse(s, argc, argv);
    if (argc <= 1 && !s.module.runs_without_arguments) {
        host_usage(stderr);
        return 3;
    }
    if (const int helped = print_help_if_asked(argc, argv); helped >= 0) return helped;
    if (const int described = print_description(argc, argv); described >= 0) return described;

    TalkFlags talk;
    std::string problem = read_arguments(s, argc, argv, talk);
    if (problem.empty()) problem = set_verbosity_from(talk);
    if (problem.empty()) problem = settle_all_answers(s);
    if (problem.empty()) problem = find_missing_options(s);
    for (size_t i = 0; problem.empty() && i < s.rules.size(); ++i) problem = check_rule(s.rules[i]);
    if (problem.empty()) problem = find_refused_outputs(s);
    return problem.empty() ? 0 : refuse(problem);
}

int host_parser_exit_status(int parsed) {
    if (parsed == 2) return 0;
    if (parsed == 3) return 2;
    return parsed == 0 ? 0 : 1;
}

void host_usage(FILE* stream) {
    auto& s = state();
    const Module& m = s.module;
    std::fprintf(stream, "\n%s\n", _("Description:"));
    if (!m.label.empty()) std::fprintf(stream, " %s\n", m.label.c_str());
    if (!m.description.empty()) std::fprintf(stream, " %s\n", m.description.c_str());
    if (!m.keywords.empty()) {
        std::string kw;
        for (const auto& k : m.keywords) kw += (kw.empty() ? "" : ", ") + k;
        std::fprintf(stream, "\n%s\n %s\n", _("Keywords:"), kw.c_str());
    }

    std::string usage = " " + host_usage_name();
    if (!s.flags.empty()) {
        usage += " [-";
        for (auto& f : s.flags) usage += f->key;
        usage += "]";
    }
    for (auto& o : s.options) {
        const std::string item = host_option_synopsis(*o);
        usage += " " + (host_option_must_be_given(*o) ? item : "[" + item + "]");
    }
    for (const StandardFlag& f : host_standard_flags()) usage += std::string(" [") + f.name + "]";
    std::fprintf(stream, "\n%s\n%s\n", _("Usage:"), usage.c_str());

    for (const OptionSection& section : host_option_sections()) {
        std::fprintf(stream, "\n%s:\n", section.name.empty() ? _("Other") : section.name.c_str());
        for (const auto& [option, flag] : section.entries) {
            if (option) print_option_help(stream, *option);
            if (flag) print_flag_help(stream, *flag);
        }
    }
    std::fprintf(stream, "\n%s:\n", _("Standard flags"));
    for (const StandardFlag& f : host_standard_flags()) {
        std::string names = f.name;
        if (f.short_name) names += std::string(", ") + f.short_name;
        std::fprintf(stream, "  %s\n      %s\n", names.c_str(), _(f.description));
    }
    std::fflush(stream);
}

bool host_option_must_be_given(const Option& o) { return o.required && o.answer_default.empty(); }

const std::vector<StandardFlag>& host_standard_flags() {
    // Descriptions are translated where they are printed.
    static const std::vector<StandardFlag> flags = {
        {"--overwrite", "--o", "Allow output files to overwrite existing files"},
        {"--help", "-h", "Print usage summary on standard output"},
        {"--verbose", "--v", "Verbose module output"},
        {"--quiet", "--q", "Quiet module output"},
        {"--version", nullptr, "Print the version, the GDAL version and the build type"},
        {"--manual", nullptr, "Print the manual page (roff) to standard output"},
        {"--completion", nullptr, "Print the bash completion script to standard output"},
        {"--describe", nullptr, "Print the options as JSON (for graphical front ends) to standard output"},
    };
    return flags;
}

const Module& host_module() { return state().module; }

std::vector<const Option*> host_defined_options() {
    std::vector<const Option*> out;
    for (const auto& o : state().options) out.push_back(o.get());
    return out;
}

std::vector<const Flag*> host_defined_flags() {
    std::vector<const Flag*> out;
    for (const auto& f : state().flags) out.push_back(f.get());
    return out;
}

std::string host_usage_name() {
    if (!host_program_name().empty()) return host_program_name();
    if (!state().program.empty()) return state().program;
    return "orvane";
}

std::string host_option_synopsis(const Option& o) {
    std::string value = o.key_desc;
    if (value.empty())
        value = o.type == OptionType::Int ? "integer" : o.type == OptionType::Double ? "float" : "string";
    std::string item = o.key + "=" + value;
    if (o.multiple && value.find('[') == std::string::npos && tuple_size(o.key_desc) == 1)
        item += "[," + value + ",...]";
    return item;
}

std::string host_option_details(const Option& o) {
    std::string details = std::string(_("type: ")) + type_name(o.type);
    if (const size_t n = tuple_size(o.key_desc); n > 1)
        details += host_format(_(", %zu values"), n);
    else if (o.multiple)
        details += std::string(", ") + _("multiple");
    if (!o.options.empty()) details += std::string("; ") + _("allowed: ") + o.options;
    if (!o.answer_default.empty()) details += std::string("; ") + _("default: ") + o.answer_default;
    if (o.is_standard && o.standard_kind == StandardOption::Separator)
        details += std::string("; ") +
                   _("names: comma, semicolon, tab, space, pipe, newline; any other text is used as it is");
    return details;
}

std::vector<OptionRuleRecord> host_option_rules() {
    // In the order of RuleKind.
    static const char* const kinds[] = {"exclusive", "required", "collective", "requires", "requires_all"};
    std::vector<OptionRuleRecord> records;
    for (const Rule& r : state().rules) {
        OptionRuleRecord record{kinds[static_cast<int>(r.kind)], {}};
        for (const OptionRef& ref : r.refs) record.names.push_back(plain_name(ref));
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> host_rule_texts() {
    std::vector<std::string> texts;
    for (const Rule& r : state().rules) texts.push_back(describe_rule(r));
    return texts;
}

size_t host_option_tuple_size(const Option& o) { return tuple_size(o.key_desc); }

std::string host_option_to_separator(const Option* opt) {
    if (!opt || !opt->has_answer) return ",";
    const std::string& a = opt->answer;
    if (a == "comma") return ",";
    if (a == "semicolon") return ";";
    if (a == "tab" || a == "\\t") return "\t";
    if (a == "space") return " ";
    if (a == "pipe") return "|";
    if (a == "newline" || a == "\\n") return "\n";
    return a;
}

bool host_check_overwrite(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && is_flag_arg(argv[i], "--overwrite", "--o")) return true;
    return env_overwrite();
}

bool host_overwrite_allowed() { return state().overwrite || env_overwrite(); }

std::string host_output_raster_refusal(const std::string& option_key, const std::string& name) {
    if (host_overwrite_allowed() || !host_raster_exists_in_current(name)) return "";
    if (option_key.empty())
        return host_format(_("Raster map <%s> exists. Use --overwrite to replace it."), name.c_str());
    return host_format(_("Option <%s>: raster map <%s> exists. Use --overwrite to replace it."),
                       option_key.c_str(), name.c_str());
}

void host_check_output_raster(const std::string& option_key, const std::string& name) {
    const std::string problem = host_output_raster_refusal(option_key, name);
    if (!problem.empty()) host_fatal_error("%s", problem.c_str());
}

const std::string& host_command_line() { return state().command_line; }

std::string host_first_raster_input() {
    for (auto& o : state().options) {
        if (o->is_standard &&
            (o->standard_kind == StandardOption::RasterInput ||
             o->standard_kind == StandardOption::RasterInputs) &&
            o->has_answer && !o->answers.empty())
            return o->answers.front();
    }
    return std::string();
}

void host_reset_options() {
    auto& s = state();
    s = ParserState();
    host_set_verbosity(host::Verbosity::Normal);
}

std::vector<OptionSection> host_option_sections() {
    const ParserState& s = state();
    struct Item {
        int order;
        const Option* option;
        const Flag* flag;
        const std::string* section;
    };
    std::vector<Item> items;
    for (auto& o : s.options) items.push_back({o->definition_order, o.get(), nullptr, &o->guisection});
    for (auto& f : s.flags) items.push_back({f->definition_order, nullptr, f.get(), &f->guisection});
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    std::vector<OptionSection> sections;
    for (const Item& it : items) {
        auto found = std::find_if(sections.begin(), sections.end(),
                                  [&](const OptionSection& sec) { return sec.name == *it.section; });
        if (found == sections.end()) found = sections.insert(sections.end(), OptionSection{*it.section, {}});
        found->entries.emplace_back(it.option, it.flag);
    }
    return sections;
}
