// Module description and command-line option parser in the GIS convention:
// key=value arguments in any order, comma-separated multiple answers,
// single-letter flags (-s) and the standard flags --overwrite/--o,
// --verbose/--v, --quiet/--q, --help/--h/-h, --version, and the two that
// describe the program from its own table: --manual (its manual page) and
// --completion (its bash completion).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

enum class OptionType { Int, Double, String };

// Standard option kinds: the host pre-fills type, key description and
// behaviour (raster outputs are refused at parse time when the map exists
// and --overwrite is not given).
enum class StandardOption {
    RasterInput,
    RasterInputs,
    RasterOutput,
    RasterBasename,
    InputFile,
    OutputFile,
    Separator,
    Threads,  // key "nprocs": the number of threads of the run
};

// A titled paragraph of the manual page: an example (what it does, then the
// command), a file or an environment variable (its name, then what it is).
struct ManualEntry {
    std::string title;
    std::string text;
};

struct Module {
    std::string label;
    std::string description;
    std::vector<std::string> keywords;
    // An empty command line runs the program instead of printing its usage.
    bool runs_without_arguments = false;
    // Further texts of the manual page; the host adds its own environment
    // variables and map files to these, and the other programs of Orvane
    // as references.
    std::vector<ManualEntry> examples;
    std::vector<ManualEntry> files;
    std::vector<ManualEntry> environment;
};

struct Option {
    std::string key;
    OptionType type = OptionType::String;
    bool required = false;
    bool multiple = false;
    std::string options;   // allowed values: "a,b,c" or a range "0-100"
    std::string key_desc;  // e.g. "name" or "vuln_a,vuln_b,resil_a,resil_b"
    std::string label;
    std::string description;
    std::string answer_default;  // default answer; empty means none
    // What each allowed word means, in the order of `options`: --help and
    // the manual page list them under the option.
    std::vector<std::pair<std::string, std::string>> word_descriptions;
    std::string guisection;
    bool is_standard = false;
    StandardOption standard_kind = StandardOption::InputFile;

    // Filled by host_parser.
    bool given = false;                // given on the command line
    bool has_answer = false;           // given on the command line or defaulted
    std::string answer;                // the whole answer text
    std::vector<std::string> answers;  // split at commas when `multiple` or when
                                       // key_desc names several fields
    int definition_order = 0;          // position among options and flags (help)
};

struct Flag {
    char key = 0;
    bool answer = false;
    std::string label;
    std::string description;
    std::string guisection;
    int definition_order = 0;
};

// A handle for the rule functions: an option or a flag.
struct OptionRef {
    Option* option = nullptr;
    Flag* flag = nullptr;
    OptionRef(Option* o) : option(o) {}
    OptionRef(Flag* f) : flag(f) {}
};

Module* host_define_module();
void host_add_keyword(const char* keyword);
Option* host_define_option();
Option* host_define_standard_option(StandardOption kind);
Flag* host_define_flag();
// The one way every program declares an option, by kind (a map or file, with
// its type and checks) or by type; null texts (translated otherwise) stay unset.
Option* host_define_option_of_kind(StandardOption kind, const char* key, bool required, const char* label,
                                   const char* description, const char* section);
Option* host_define_option_of_type(const char* key, OptionType type, bool required, bool multiple,
                                   const char* allowed, const char* default_answer, const char* label,
                                   const char* description, const char* section);
// An answer as text ("" when absent) or as a number: the parser has checked
// its type and range, so plain conversions suffice.
std::string host_answer_text(const Option* o);
int host_answer_int(const Option* o);
double host_answer_double(const Option* o);

// Rules, checked after parsing in the order registered. An option counts as
// set when it has an answer (a default counts); a flag when it is given.
void host_option_exclusive(std::vector<OptionRef> refs);                        // at most one
void host_option_required(std::vector<OptionRef> refs);                         // at least one
void host_option_collective(std::vector<OptionRef> refs);                       // all or none
void host_option_requires(OptionRef first, std::vector<OptionRef> others);      // first needs one of others
void host_option_requires_all(OptionRef first, std::vector<OptionRef> others);  // first needs all of others

// The standard flags, in the order the usage and the manual list them.
struct StandardFlag {
    const char* name;
    const char* short_name;  // nullptr: none
    const char* description;
};
const std::vector<StandardFlag>& host_standard_flags();

// Allowed values: for string options a word list "a,b,c" (exact match); for
// numeric options a list of numbers or an inclusive range "lo-hi" ("lo-" has
// no upper bound). A key description naming several fields ("x,y") asks for
// exactly that many comma-separated answers. An option given twice, an
// unknown key or flag, and --verbose with --quiet are refused.
// --help (or -h), --version, --manual and --completion print their text on
// standard output and return 2; the last three take no other argument,
// --completion optionally a shell ("--completion=bash", the only one known).
// An empty command line of a program that needs arguments prints the usage
// on standard error and returns 3.
// 0: parsed. 1: refused (the reason has been printed as one line naming the
// option). 2: help, the version, the manual page or the completion was asked
// for and has been printed. 3: no argument given.
int host_parser(int argc, char** argv);
// The exit status of a program whose parse ended with `parsed` (not 0):
// 0 after printing what was asked for, 2 for a missing command line (the
// usual status of a usage error), 1 for a refused one.
int host_parser_exit_status(int parsed);

// Prints the full usage (description, keywords, options by section) on
// `stream`: standard output when asked for, standard error otherwise.
void host_usage(FILE* stream);

// The table as defined so far, for the texts made from it (host/manual.h).
const Module& host_module();
std::vector<const Option*> host_defined_options();  // in definition order
std::vector<const Flag*> host_defined_flags();      // in definition order
// Options and flags grouped by section, sections in order of first
// appearance and entries in definition order: the listing of --help and of
// the manual page. Each entry is an option or a flag (the other is null).
struct OptionSection {
    std::string name;
    std::vector<std::pair<const Option*, const Flag*>> entries;
};
std::vector<OptionSection> host_option_sections();
// Whether the command line must give the option: required and without a
// default (an option with a default always has an answer, so the help
// shows it as optional with its default).
bool host_option_must_be_given(const Option& o);
// The program name the usage shows.
std::string host_usage_name();
// "key=name", "key=integer[,integer,...]", "key=a,b,c": the option as the
// usage line shows it.
std::string host_option_synopsis(const Option& o);
// "type: integer, multiple; allowed: 4,8; default: 4": the line of details
// --help prints under an option.
std::string host_option_details(const Option& o);
// Number of values a key description names: "x,y,z" -> 3, "name" -> 1.
size_t host_option_tuple_size(const Option& o);
// The rules between options, one sentence each, in the order registered.
std::vector<std::string> host_rule_texts();
// The same rules as data (--describe): the kind ("exclusive", "required",
// "collective", "requires", "requires_all") and the names ("key" or "-s"),
// for the two "requires" kinds the option that requires the others first.
struct OptionRuleRecord {
    std::string kind;
    std::vector<std::string> names;
};
std::vector<OptionRuleRecord> host_option_rules();

// Text of a separator option's answer: "comma" -> ",", "tab" -> "\t", ...
std::string host_option_to_separator(const Option* opt);

// True when existing outputs may be overwritten (--overwrite/--o given, or
// the environment variable VESKAR_OVERWRITE set to 1).
bool host_check_overwrite(int argc, char** argv);
bool host_overwrite_allowed();

// The one check of an output raster map against an existing one of that name
// in the current mapset, with the one piece of advice:
//   "Option <key>: raster map <name> exists. Use --overwrite to replace it."
// or, without an option key (a map a run makes on its own),
//   "Raster map <name> exists. Use --overwrite to replace it."
// host_output_raster_refusal gives that text, or "" when the map may be
// written (it does not exist, or overwriting is allowed);
// host_check_output_raster ends the run with it.
std::string host_output_raster_refusal(const std::string& option_key, const std::string& name);
void host_check_output_raster(const std::string& option_key, const std::string& name);

// The command line as given, for map history.
const std::string& host_command_line();

// First raster input answered on the command line, in option order; empty
// when none. The raster library takes the default region from it.
std::string host_first_raster_input();

// Forget the module, every option, flag, rule and answer (tests).
void host_reset_options();
