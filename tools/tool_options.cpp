/*
 * Short forms for declaring command-line options and flags, so that callers give only what varies.
 * The option functions end in one of two helpers, one for the host's standard kinds and one for
 * typed values, which fill in the remaining arguments. in_section can wrap a declaration because
 * it hands back the pointer it was given. sorted_factors belongs to a later stage, as it reads
 * answers that exist only after parsing.
 */
#include "tools/tool_options.h"

#include <algorithm>
#include <cstdlib>

#include "host/messages.h"

namespace {

Option* define_standard(StandardOption kind, const char* key, bool required, const char* description) {
    return host_define_option_of_kind(kind, key, required, nullptr, description, nullptr);
}

// The default comes before the allowed values here but after them in the host's call. Both are
// plain strings, so the compiler would not notice a swap.
Option* define_typed(const char* key, OptionType type, bool required, bool multiple,
                     const char* default_answer, const char* allowed, const char* description) {
    return host_define_option_of_type(key, type, required, multiple, allowed, default_answer, nullptr,
                                      description, nullptr);
}

}  // namespace

Option* define_raster_input(const char* key, bool required, const char* description) {
    return define_standard(StandardOption::RasterInput, key, required, description);
}
Option* define_raster_inputs(const char* key, bool required, const char* description) {
    return define_standard(StandardOption::RasterInputs, key, required, description);
}
Option* define_raster_output(const char* key, bool required, const char* description) {
    return define_standard(StandardOption::RasterOutput, key, required, description);
}
Option* define_output_file(const char* key, bool required, const char* description) {
    return define_standard(StandardOption::OutputFile, key, required, description);
}
Option* define_input_file(const char* key, bool required, const char* description) {
    return define_standard(StandardOption::InputFile, key, required, description);
}

Option* define_text_option(const char* key, bool required, const char* description) {
    return define_typed(key, OptionType::String, required, false, nullptr, nullptr, description);
}

// The words become the allowed values of an optional string that takes one answer.
Option* define_word_option(const char* key, const char* words, const char* default_answer,
                           const char* description) {
    return define_typed(key, OptionType::String, false, false, default_answer, words, description);
}

Option* define_int_option(const char* key, bool required, const char* default_answer, const char* range,
                          const char* description) {
    return define_typed(key, OptionType::Int, required, false, default_answer, range, description);
}

Option* define_double_option(const char* key, bool required, const char* default_answer, const char* range,
                             const char* description) {
    return define_typed(key, OptionType::Double, required, false, default_answer, range, description);
}

// Several answers are allowed, and sorted_factors can turn them into numbers.
Option* define_int_list(const char* key, const char* default_answer, const char* range,
                        const char* description) {
    return define_typed(key, OptionType::Int, false, true, default_answer, range, description);
}

Flag* define_flag(char key, const char* description) {
    Flag* f = host_define_flag();
    f->key = key;
    f->description = _(description);
    return f;
}

Option* in_section(Option* option, const char* section) {
    option->guisection = _(section);
    return option;
}

Flag* in_section(Flag* flag, const char* section) {
    flag->guisection = _(section);
    return flag;
}

// Sorting comes first because unique removes only neighbours that are equal: 4,2,4 becomes 2,4,4
// and then 2,4.
std::vector<int> sorted_factors(const Option* option) {
    std::vector<int> values;
    // Base 10 is fixed, so "08" reads as 8 and not as octal.
    for (const std::string& a : option->answers)
        if (!a.empty()) values.push_back(int(std::strtol(a.c_str(), nullptr, 10)));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // Ends the run on an empty list, so a caller can count on at least one value.
    if (values.empty()) host_fatal_error(_("Option <%s>: no value given"), option->key.c_str());
    return values;
}
