/*
 * Describes the program's options, flags, rules and standard flags as one JSON text from which a
 * front end can build its form. host_describe_json reads the definitions registered at the time of
 * the call, has each made into an object through JsonObject, and joins the finished strings. Plain
 * text is escaped by host_json_string on the way, while values passed as raw must already be JSON.
 */
#include "host/describe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/options.h"
#include "host/version.h"

namespace {

// A number as JSON writes it, or "" when the text is no finite number.
std::string json_number(const std::string& text) {
    // strtod stops at the terminating zero of an empty text as well, so without this test it would
    // pass as 0.
    if (text.empty()) return "";
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return "";
    char out[32];
    // Writing the value anew turns forms that JSON forbids, such as "+5" or ".5", into 5 and 0.5.
    // Seventeen digits are enough to read the same double back.
    std::snprintf(out, sizeof out, "%.17g", v);
    return out;
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// A numeric range "lo-hi" or "lo-" (either bound may be negative), as the
// parser reads it.
bool split_range(const std::string& text, std::string* lo, std::string* hi) {
    if (text.find(',') != std::string::npos) return false;
    // Starts at 1 because a dash in front is a sign. A dash counts as the separator only when the
    // text on both sides reads as a number: "-5--1" splits into -5 and -1, and in "1e-3-5" the
    // first dash is passed over because "1e" is no number. Both outputs are written only on
    // success.
    for (size_t dash = 1; dash < text.size(); ++dash) {
        if (text[dash] != '-') continue;
        const std::string left = text.substr(0, dash), right = text.substr(dash + 1);
        if (json_number(left).empty() || (!right.empty() && json_number(right).empty())) continue;
        *lo = left;
        *hi = right;
        return true;
    }
    return false;
}

const char* plain_type(const Option& o) {
    switch (o.type) {
    case OptionType::Int:
        return "integer";
    case OptionType::Double:
        return "number";
    case OptionType::String:
        break;
    }
    // Allowed values are tested before repetition, so a repeatable option with choices is a
    // "word"; describe_option reports the repetition separately.
    if (!o.options.empty()) return "word";
    if (o.multiple || host_option_tuple_size(o) > 1) return "list";
    return "text";
}

// The type a front end builds its field from. A standard kind this
// function does not know falls back on the option's plain type.
std::string option_type(const Option& o) {
    // The standard kind goes before the plain type, which would report a map or file name as mere
    // text.
    if (o.is_standard) {
        switch (o.standard_kind) {
        case StandardOption::RasterInput:
        case StandardOption::RasterInputs:
            return "map input";
        case StandardOption::RasterOutput:
        case StandardOption::RasterBasename:
            return "map output";
        case StandardOption::InputFile:
            return "file input";
        case StandardOption::OutputFile:
            return "file output";
        default:
            break;
        }
    }
    return plain_type(o);
}

// Appends to a string owned by the caller, which must outlive the object. The constructor writes
// the opening brace, but no destructor writes the closing one, so close must be called once after
// the last member.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += "{"; }
    // The value goes in unescaped, so it must be finished JSON: a number, null, a list or a quoted
    // string. The separator is written before each member but the first, which avoids a trailing
    // comma.
    void raw(const char* key, const std::string& value) {
        out_ += (first_ ? "" : ", ") + host_json_string(key) + ": " + value;
        first_ = false;
    }
    void text(const char* key, const std::string& value) { raw(key, host_json_string(value)); }
    void boolean(const char* key, bool value) { raw(key, value ? "true" : "false"); }
    void close() { out_ += "}"; }

private:
    std::string& out_;
    bool first_ = true;
};

std::string json_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + host_json_string(items[i]);
    return out + "]";
}

std::string section_name(const std::string& section) { return section.empty() ? _("Other") : section; }

std::string describe_option(const Option& o) {
    std::string out;
    JsonObject j(out);
    j.text("key", o.key);
    const std::string type = option_type(o);
    j.text("type", type);
    const std::string synopsis = host_option_synopsis(o);
    // Keeps what follows the first equals sign. Without one, find returns npos, adding 1 wraps to
    // 0, and the whole synopsis is kept.
    j.text("value", synopsis.substr(synopsis.find('=') + 1));
    // An option with a default is not reported as required, since it has an answer when the user
    // gives none.
    j.boolean("required", o.required && o.answer_default.empty());
    j.boolean("repeated", o.multiple);
    j.raw("values", std::to_string(host_option_tuple_size(o)));
    // A basename shares the type "map output" with a single output map; this member tells them
    // apart.
    if (o.is_standard && o.standard_kind == StandardOption::RasterBasename) j.boolean("series", true);
    j.raw("default", o.answer_default.empty() ? "null" : host_json_string(o.answer_default));
    if (!o.options.empty()) {
        j.text("allowed", o.options);
        std::string lo, hi;
        // Only numeric options can have a range: "0-100" gives a minimum and a maximum, "1-" a
        // minimum alone. A string option whose allowed text holds a dash, and a numeric list such
        // as "1,2,5", become choices.
        if (o.type != OptionType::String && split_range(o.options, &lo, &hi)) {
            j.raw("minimum", json_number(lo));
            if (!hi.empty()) j.raw("maximum", json_number(hi));
        } else {
            j.raw("choices", json_strings(split_commas(o.options)));
        }
    }
    j.text("section", section_name(o.guisection));
    j.text("label", o.label);
    j.text("description", o.description);
    j.close();
    return out;
}

std::string describe_flag(const Flag& f) {
    std::string out;
    JsonObject j(out);
    j.text("key", std::string(1, f.key));
    j.text("section", section_name(f.guisection));
    j.text("label", f.label);
    j.text("description", f.description);
    j.close();
    return out;
}

// The items must already be JSON; each goes on its own line, and the last has no comma.
std::string json_list(const std::vector<std::string>& items, const char* indent) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i)
        out += std::string(indent) + "  " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + indent + "]";
}

}  // namespace

std::string host_json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed, and bytes of 0x80 and above would then be negative and fall
        // under the control character test; as unsigned they pass through.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                // UTF-8 bytes pass as they are: JSON text is UTF-8.
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string host_describe_json() {
    const Module& m = host_module();
    std::vector<std::string> options, flags, rules, standard;
    for (const Option* o : host_defined_options()) options.push_back(describe_option(*o));
    for (const Flag* f : host_defined_flags()) flags.push_back(describe_flag(*f));
    // The records and their texts are separate lists matched by position; a record beyond the end
    // of the texts gets an empty text.
    const std::vector<OptionRuleRecord> records = host_option_rules();
    const std::vector<std::string> texts = host_rule_texts();
    for (size_t i = 0; i < records.size(); ++i) {
        std::string out;
        JsonObject j(out);
        j.text("kind", records[i].kind);
        j.raw("names", json_strings(records[i].names));
        j.text("text", i < texts.size() ? texts[i] : std::string());
        j.close();
        rules.push_back(out);
    }
    for (const StandardFlag& f : host_standard_flags()) {
        std::string out;
        JsonObject j(out);
        j.text("name", f.name);
        // A standard flag without a short name is written as null, not as an empty string.
        j.raw("short", f.short_name ? host_json_string(f.short_name) : "null");
        j.text("description", _(f.description));
        j.close();
        standard.push_back(out);
    }
    // The outer object is put together by hand to give each member its own line; the indent passed
    // to json_list lines up the closing brackets with it.
    std::string out = "{\n";
    out += "  \"program\": " + host_json_string(host_usage_name()) + ",\n";
    out += "  \"version\": " + host_json_string(host_orvane_version()) + ",\n";
    out += "  \"summary\": " + host_json_string(m.label) + ",\n";
    out += "  \"description\": " + host_json_string(m.description) + ",\n";
    out += "  \"keywords\": " + json_strings(m.keywords) + ",\n";
    out +=
        "  \"runs_without_arguments\": " + std::string(m.runs_without_arguments ? "true" : "false") + ",\n";
    out += "  \"options\": " + json_list(options, "  ") + ",\n";
    out += "  \"flags\": " + json_list(flags, "  ") + ",\n";
    out += "  \"rules\": " + json_list(rules, "  ") + ",\n";
    out += "  \"standard_flags\": " + json_list(standard, "  ") + "\n";
    out += "}\n";
    return out;
}
