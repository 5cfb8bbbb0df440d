// Option declarations shared by the companion programs, through the host
// option parser (key=value, --help, --overwrite, --quiet, --verbose). One
// style: define_<kind>(key, ..., description), then in_section when the
// program groups its options.
#pragma once

#include <string>
#include <vector>

#include "host/options.h"

Option* define_raster_input(const char* key, bool required, const char* description);
Option* define_raster_inputs(const char* key, bool required, const char* description);
Option* define_raster_output(const char* key, bool required, const char* description);
Option* define_output_file(const char* key, bool required, const char* description);
Option* define_input_file(const char* key, bool required, const char* description);
// A free text option (a name, a value passed on).
Option* define_text_option(const char* key, bool required, const char* description);
Option* define_word_option(const char* key, const char* words, const char* default_answer,
                           const char* description);
// An integer or number option; `range` as the parser reads it ("1-", "0-100"), may be null.
Option* define_int_option(const char* key, bool required, const char* default_answer, const char* range,
                          const char* description);
Option* define_double_option(const char* key, bool required, const char* default_answer, const char* range,
                             const char* description);
Option* define_int_list(const char* key, const char* default_answer, const char* range,
                        const char* description);
Flag* define_flag(char key, const char* description);
// The section of --help, the manual and --describe that lists the option.
Option* in_section(Option* option, const char* section);
Flag* in_section(Flag* flag, const char* section);

// Answers of an integer list, ascending, each once.
std::vector<int> sorted_factors(const Option* option);
