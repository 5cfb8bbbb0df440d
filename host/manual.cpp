/*
 * Builds two texts from the program's option table: a manual page in roff and a bash completion
 * script. Both walk the same defined options, flags and standard flags, so a change to the table
 * shows up in each. For the page, helpers append one section after another to a shared string, and
 * labels and descriptions go through host_roff_escape on the way. The script consists of tables
 * made for the program and a fixed function body that looks them up by name.
 */
#include "host/manual.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/options.h"
#include "host/version.h"

#ifndef ORVANE_PROGRAMS
#define ORVANE_PROGRAMS ""  // the programs of the build, separated by ','
#endif

namespace {

// ---------------------------------------------------------------------------
// Manual page

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The date of the page: a build that sets SOURCE_DATE_EPOCH gets the same
// page every time.
std::string page_date() {
    std::time_t when = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char* end = nullptr;
        const long long v = std::strtoll(epoch, &end, 10);
        // Taken only when the whole value is a number of at least 0; "12x" or "-5" leaves the
        // current time in place.
        if (*end == '\0' && v >= 0) when = static_cast<std::time_t>(v);
    }
    std::tm tm{};
    // UTC, so that one epoch gives one date in every time zone: 86400 gives 1970-01-02.
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// "\fBkey=\fIvalue\fR": the key bold, the value italic.
std::string option_term(const Option& o) {
    const std::string synopsis = host_option_synopsis(o);
    // For "output=name" the part up to and including '=' is set bold and "name" italic. Without a
    // '=' the sum eq + 1 wraps to 0, and the whole text is set italic.
    const size_t eq = synopsis.find('=');
    return "\\fB" + host_roff_escape(synopsis.substr(0, eq + 1)) + "\\fI" +
           host_roff_escape(synopsis.substr(eq + 1)) + "\\fR";
}

std::string flag_term(const Flag& f) { return "\\fB\\-" + std::string(1, f.key) + "\\fR"; }

void add_synopsis(std::string& page) {
    // Adjustment is set to left for this section, so that roff does not stretch the spaces between
    // the terms; the .ad at the end turns it back on.
    page += ".SH SYNOPSIS\n.ad l\n.B " + host_roff_escape(host_usage_name()) + "\n";
    // Square brackets mark what may be left out. An option that must be given is the one kind of
    // term written without them.
    for (const Flag* f : host_defined_flags()) page += "[" + flag_term(*f) + "]\n";
    for (const Option* o : host_defined_options())
        page += (host_option_must_be_given(*o) ? option_term(*o) : "[" + option_term(*o) + "]") + "\n";
    for (const StandardFlag& f : host_standard_flags())
        page += "[\\fB" + host_roff_escape(f.name) + "\\fR]\n";
    page += ".ad\n";
}

void add_description(std::string& page) {
    const Module& m = host_module();
    page += ".SH DESCRIPTION\n";
    if (!m.label.empty()) page += host_roff_escape(m.label) + "\n";
    if (!m.description.empty()) page += ".PP\n" + host_roff_escape(m.description) + "\n";
    if (!m.keywords.empty()) {
        std::string kw;
        for (const auto& k : m.keywords) kw += (kw.empty() ? "" : ", ") + k;
        page += ".PP\n" + host_roff_escape(std::string(_("Keywords: ")) + kw) + "\n";
    }
    page += ".PP\n" +
            host_roff_escape(_("Options are key=value pairs in any order; a list is comma-separated. "
                               "Every message goes to standard error.")) +
            "\n";
}

void add_option_entry(std::string& page, const Option& o) {
    // .TP takes the next line as the tag and indents what follows, so the term has to be a line of
    // its own.
    page += ".TP\n" + option_term(o) + "\n";
    if (!o.label.empty()) page += host_roff_escape(o.label) + "\n";
    // roff joins source lines into paragraphs, so .br is what starts a new line. It is added only
    // between parts that exist; an option without label and description goes straight on to its
    // words or details.
    if (!o.label.empty() && !o.description.empty()) page += ".br\n";
    if (!o.description.empty()) page += host_roff_escape(o.description) + "\n";
    if (!o.label.empty() || !o.description.empty()) page += ".br\n";
    // Each allowed word with a meaning ends in its own .br, so the details below start on a new
    // line whether or not there were words.
    for (const auto& [word, meaning] : o.word_descriptions)
        page += "\\fB" + host_roff_escape(word) + "\\fR: " + host_roff_escape(meaning) + "\n.br\n";
    std::string details = host_option_details(o);
    if (host_option_must_be_given(o)) details = std::string(_("required; ")) + details;
    page += host_roff_escape(details) + "\n";
}

void add_flag_entry(std::string& page, const Flag& f) {
    // Laid out as an option's entry, but with no words or details, so the break stands just
    // between label and description.
    page += ".TP\n" + flag_term(f) + "\n";
    if (!f.label.empty()) page += host_roff_escape(f.label) + "\n";
    if (!f.label.empty() && !f.description.empty()) page += ".br\n";
    if (!f.description.empty()) page += host_roff_escape(f.description) + "\n";
}

// Options and flags by section, sections in order of first appearance, as
// --help lists them; then the standard flags and the rules.
void add_options(std::string& page) {
    page += ".SH OPTIONS\n";
    for (const OptionSection& section : host_option_sections()) {
        // Entries without a section name are gathered under "Other", since .SS needs a heading.
        page += ".SS " + host_roff_escape(section.name.empty() ? _("Other") : section.name) + "\n";
        // An entry is a pair of pointers, one for an option and one for a flag; a null one is
        // skipped, which keeps options and flags in their common order.
        for (const auto& [option, flag] : section.entries) {
            if (option) add_option_entry(page, *option);
            if (flag) add_flag_entry(page, *flag);
        }
    }
    page += ".SS " + host_roff_escape(_("Standard flags")) + "\n";
    for (const StandardFlag& f : host_standard_flags()) {
        std::string names = std::string("\\fB") + host_roff_escape(f.name) + "\\fR";
        // Not every standard flag has a short form; a null short_name leaves the long name alone
        // in the tag.
        if (f.short_name) names += ", \\fB" + host_roff_escape(f.short_name) + "\\fR";
        page += ".TP\n" + names + "\n" + host_roff_escape(_(f.description)) + "\n";
    }
    const std::vector<std::string> rules = host_rule_texts();
    // Leaves before the heading, so a program without rules gets no empty subsection.
    if (rules.empty()) return;
    page += ".SS " + host_roff_escape(_("Rules between options")) + "\n";
    for (const std::string& r : rules) page += ".IP \\(bu 2\n" + host_roff_escape(r) + "\n";
}

void add_entries(std::string& page, const std::vector<ManualEntry>& entries) {
    // The title is the tag of the .TP above it and the text its indented body. Both are escaped
    // here, so entries must arrive as plain text.
    for (const ManualEntry& e : entries)
        page += ".TP\n.B " + host_roff_escape(e.title) + "\n" + host_roff_escape(e.text) + "\n";
}

// The first option of the standard kind Threads, found by kind and not by key, or null when the
// program has none.
const Option* threads_option() {
    for (const Option* o : host_defined_options())
        if (o->is_standard && o->standard_kind == StandardOption::Threads) return o;
    return nullptr;
}

// What the host itself reads from the environment, then the program's own.
void add_environment(std::string& page) {
    // The order of this list is the order on the page: the host's variables, then the note on
    // threads, then what the module adds.
    std::vector<ManualEntry> entries = {
        {"VESKAR_MAPSETS",
         _("The map search path: mapset directories separated by ':'. The first is the current mapset, "
           "where new maps are written; the others are searched for input maps in order. Without it "
           "the working directory is the only mapset.")},
        {"VESKAR_OVERWRITE", _("Set to 1, existing outputs may be replaced, as with --overwrite.")},
        {"VESKAR_DEBUG", _("A debug level: debug messages up to that level are printed.")},
        {"GDAL_CACHEMAX",
         _("The size of GDAL's block cache for reading and writing maps. Without it the cache is sized "
           "to the maps open at a time instead of a share of the machine's memory.")},
        {"TMPDIR",
         _("Where temporary files are made (the tile cache paged to disk under a memory limit); /tmp "
           "when unset.")},
        {"LC_ALL, LC_MESSAGES, LANGUAGE", _("The language of messages, where a translation is installed.")},
    };
    // The note names the option by its actual key and is left out for a program without such an
    // option.
    if (const Option* threads = threads_option()) {
        std::string text = host_format(
            _("The number of threads is the %s option's, never taken from the environment; results do not "
              "depend on it."),
            threads->key.c_str());
        if (!threads->answer_default.empty())
            text += " " + host_format(_("Default: %s."), threads->answer_default.c_str());
        entries.push_back({_("Threads"), text});
    }
    const Module& m = host_module();
    // Appended after the host's own entries; the module supplies plain titles and texts, which
    // add_entries escapes.
    entries.insert(entries.end(), m.environment.begin(), m.environment.end());
    page += ".SH ENVIRONMENT\n";
    add_entries(page, entries);
}

void add_files(std::string& page) {
    std::vector<ManualEntry> entries = {
        {"MAPSET/NAME.tif",
         _("The raster map NAME of a mapset directory, a GeoTIFF. An input given as a path to an "
           "existing file is read as it is, in any format GDAL reads.")},
        {"MAPSET/NAME.clr, MAPSET/NAME.qml",
         _("Colours written beside an output map: a colour file for gdaldem color-relief and a QGIS "
           "style.")},
        {"MAPSET/REGION",
         _("The current region of a mapset: rows, columns, bounds and coordinate reference system, one "
           "key: value per line. Without it the region is the grid of the first input map.")},
    };
    const Module& m = host_module();
    // As with the environment, the module's files follow those common to all programs.
    entries.insert(entries.end(), m.files.begin(), m.files.end());
    page += ".SH FILES\n";
    add_entries(page, entries);
}

void add_exit_status(std::string& page) {
    page += ".SH EXIT STATUS\n.TP\n.B 0\n" +
            host_roff_escape(_("The run is complete, or the help, version, manual page or completion asked "
                               "for has been printed.")) +
            "\n.TP\n.B 1\n" +
            host_roff_escape(_("The command line was refused, or an error ended the run: one line starting "
                               "with ERROR: names the option, file or line at fault. An error found while "
                               "setting up ends the run before any output is written.")) +
            "\n";
    // Status 2 stands for a call without arguments that prints the usage, so it is left out where
    // such a call is a normal run.
    if (!host_module().runs_without_arguments)
        page += ".TP\n.B 2\n" +
                host_roff_escape(_("No argument was given: the usage has been printed on standard error.")) +
                "\n";
}

void add_examples(std::string& page) {
    const Module& m = host_module();
    if (m.examples.empty()) return;
    page += ".SH EXAMPLES\n";
    for (const ManualEntry& e : m.examples) {
        page += ".PP\n" + host_roff_escape(e.title) + "\n";
        // .nf keeps the line breaks of a command and .fi ends that; .RS and .RE set the indent and
        // take it back. An example may span lines, as the escaping guards the start of each one.
        page += ".PP\n.RS 4\n.nf\n" + host_roff_escape(e.text) + "\n.fi\n.RE\n";
    }
}

// The other programs of Orvane, from the build's list of programs.
void add_see_also(std::string& page) {
    std::vector<std::string> others;
    const std::string all = ORVANE_PROGRAMS;
    const std::string self = host_usage_name();
    // Splits at commas and skips empty names and the program itself: for program b, "a,b,,c"
    // leaves a and c. After the last name, start lies past the end and the loop stops.
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string name = all.substr(start, end - start);
        if (!name.empty() && name != self) others.push_back(name);
        start = end + 1;
    }
    if (others.empty()) return;
    page += ".SH SEE ALSO\n";
    // .BR sets its arguments in bold and roman by turns and joins them, giving a bold name
    // followed by (1). Every entry but the last gets a comma.
    for (size_t i = 0; i < others.size(); ++i)
        page += ".BR " + host_roff_escape(others[i]) + " (1)" + (i + 1 < others.size() ? "," : "") + "\n";
}

// ---------------------------------------------------------------------------
// Bash completion

// A text as one single-quoted shell word.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// How the value of an option is completed: "words" (its allowed values),
// "maps" (map names and files), "files", or "" (nothing to offer).
std::string value_kind(const Option& o) {
    if (o.is_standard) {
        // The standard kind is asked first, because a map or file option is an ordinary string by
        // type. Kinds not listed go on to the tests on the allowed values.
        switch (o.standard_kind) {
        case StandardOption::RasterInput:
        case StandardOption::RasterInputs:
            return "maps";
        case StandardOption::InputFile:
        case StandardOption::OutputFile:
            return "files";
        case StandardOption::Separator:
            return "words";
        default:
            break;
        }
    }
    // A numeric range ("0-100") has no words to offer; a list has.
    if (o.options.empty()) return "";
    // For a number "0-100" has no comma and gives nothing, while "1,2,5" gives words. A string
    // option is let through even with a single allowed word.
    if (o.type != OptionType::String && o.options.find(',') == std::string::npos) return "";
    return "words";
}

std::string value_words(const Option& o) {
    // The separator's names are fixed here and its options text is not used; value_kind answers
    // "words" for it for the same reason.
    if (o.is_standard && o.standard_kind == StandardOption::Separator)
        return "comma semicolon tab space pipe newline";
    std::string words = o.options;
    // The script splits this text at blanks, so "a,b" has to become "a b".
    std::replace(words.begin(), words.end(), ',', ' ');
    return words;
}

std::string function_name() {
    std::string name = "_";
    // Characters other than letters and digits become '_' to give a plain shell name: a program
    // x.y-z gets _x_y_z_complete.
    for (char c : host_usage_name()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_complete";
}

// The tables of the completion function: keys, flags, and per key how its
// value is completed.
std::string completion_tables() {
    // For an option "method" that allows "a,b" and may be repeated, the tables get 'method=' in
    // keys, [method]=words in kinds, 'a b' in words and [method]=1 in lists.
    std::string keys, flags, kinds, words, lists;
    for (const Option* o : host_defined_options()) {
        // The '=' is part of the stored key, so a completed key is ready for its value and the
        // script can tell that it has been given already.
        keys += " " + shell_word(o->key + "=");
        const std::string kind = value_kind(*o);
        // An option with nothing to offer gets no entry; the script reads a missing kind as empty
        // and proposes no value.
        if (!kind.empty()) kinds += " [" + o->key + "]=" + kind;
        if (kind == "words") words += " [" + o->key + "]=" + shell_word(value_words(*o));
        // Marks values that are comma-separated, either repeated or made of several parts. For
        // these the script completes what follows the last comma and keeps the text before it.
        if (o->multiple || host_option_tuple_size(*o) > 1) lists += " [" + o->key + "]=1";
    }
    for (const Flag* f : host_defined_flags()) flags += std::string(" -") + f->key;
    for (const StandardFlag& f : host_standard_flags()) flags += std::string(" ") + f.name;
    // The five names and their kinds (-a for plain arrays, -A for those looked up by key) must
    // match their use in kCompletionBody, which runs in the same function.
    return "    local -a keys=(" + keys + " ) flags=(" + flags + " )\n" + "    local -A kinds=(" + kinds +
           " ) words=(" + words + " ) lists=(" + lists + " )\n";
}

// The body shared by every program: completes the argument before the
// cursor as a whole (bash splits words at '=' and ':'), then hands bash only
// the part after its last word break.
const char* kCompletionBody = R"BODY(    COMPREPLY=()
    local arg="${COMP_LINE:0:COMP_POINT}"
    arg="${arg##*[[:space:]]}"
    local -a found=()
    local c
    if [[ "$arg" != *=* ]]; then
        if [[ "$arg" != -* ]]; then
            for c in "${keys[@]}"; do
                [[ " ${COMP_LINE:0:COMP_POINT-${#arg}} " == *" $c"* ]] && continue
                [[ "$c" == "$arg"* ]] && found+=("$c")
            done
        fi
        for c in "${flags[@]}"; do [[ "$c" == "$arg"* ]] && found+=("$c"); done
    else
        local key="${arg%%=*}" value="${arg#*=}" head=""
        [[ -n "$key" ]] || return 0
        if [[ -n "${lists[$key]:-}" && "$value" == *,* ]]; then
            head="${value%,*},"
            value="${value##*,}"
        fi
        local -a values=()
        case "${kinds[$key]:-}" in
        words)
            read -r -a values <<< "${words[$key]}" ;;
        maps)
            # Map names from the mapsets; a value with a slash is a path.
            if [[ "$value" == */* ]]; then
                while IFS= read -r file; do
                    [[ -d "$file" ]] && file+=/
                    values+=("$file")
                done < <(compgen -f -- "$value")
            else
                local dir file IFS=:
                for dir in ${VESKAR_MAPSETS:-.}; do
                    for file in "$dir"/*.tif; do
                        [[ -e "$file" ]] || continue
                        file="${file##*/}"
                        values+=("${file%.tif}")
                    done
                done
                unset IFS
                while IFS= read -r file; do values+=("$file/"); done < <(compgen -d -- "$value")
            fi ;;
        files)
            while IFS= read -r file; do
                [[ -d "$file" ]] && file+=/
                values+=("$file")
            done < <(compgen -f -- "$value") ;;
        esac
        for c in "${values[@]}"; do [[ "$c" == "$value"* ]] && found+=("$key=$head$c"); done
    fi
    local i strip=0
    for ((i = ${#arg} - 1; i >= 0; i--)); do
        if [[ "$COMP_WORDBREAKS" == *"${arg:i:1}"* ]]; then
            strip=$((i + 1))
            break
        fi
    done
    for c in "${found[@]}"; do COMPREPLY+=("${c:strip}"); done
    # A key, a directory or a list wants more typing, not a space.
    if [[ ${#COMPREPLY[@]} -eq 1 && "${COMPREPLY[0]}" == *[=/,] ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
)BODY";

}  // namespace

std::string host_roff_escape(const std::string& text) {
    std::string out;
    // The text is taken to begin a line. Where a caller puts it in mid-line, the extra \& has no
    // width and does not show.
    bool line_start = true;
    for (char c : text) {
        // A dot or an apostrophe at the start of a line would be read as a roff request and the
        // line lost, so ".tif" is written as "\&.tif".
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        line_start = c == '\n';
        // A bare backslash would start an escape, and a bare '-' may be printed as a typographic
        // hyphen that fails when pasted into a shell.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string host_manual_page() {
    const std::string name = host_usage_name();
    // Trailing periods are dropped for the NAME line, which holds a phrase: "Makes a map." becomes
    // "Makes a map". The DESCRIPTION section still prints the label in full.
    std::string label = host_module().label;
    while (!label.empty() && label.back() == '.') label.pop_back();
    // A line that begins this way is a roff comment and does not appear on the page.
    std::string page = ".\\\" Made by " + name + " --manual from its option table.\n";
    // .TH has to come before the sections. Its arguments are the title, manual section 1, the
    // date, the source with its version, and the name of the manual.
    page += ".TH " + host_roff_escape(upper(name)) + " 1 \"" + page_date() + "\" \"Orvane " +
            host_orvane_version() + "\" \"Orvane Manual\"\n";
    // No hyphenation: option names and messages are copied from the page.
    page += ".nh\n";
    // Tools such as apropos index this line, and they expect the form name, escaped dash, summary.
    page += ".SH NAME\n" + host_roff_escape(name) + " \\- " + host_roff_escape(label) + "\n";
    add_synopsis(page);
    add_description(page);
    add_options(page);
    add_environment(page);
    add_files(page);
    add_exit_status(page);
    add_examples(page);
    add_see_also(page);
    return page;
}

std::string host_bash_completion() {
    const std::string name = host_usage_name();
    const std::string function = function_name();
    // The opening brace written here is closed by the last line of kCompletionBody. The tables
    // come before the body because they are locals that it reads, and the complete command,
    // outside the function, ties it to the program's name.
    return "# bash completion for " + name + ", made by " + name + " --completion from its option table.\n" +
           function + "() {\n" + completion_tables() + kCompletionBody + "complete -F " + function + " " +
           name + "\n";
}
