// Option declarations shared by the companion programs, through the host
// option parser (key=value, --help, --overwrite, --quiet, --verbose).
#pragma once

#include <string>
#include <vector>

#include "host/options.h"

Option* define_raster_input(const char* key, bool required, const char* description);
Option* define_raster_inputs(const char* key, bool required, const char* description);
Option* define_raster_output(const char* key, bool required, const char* description);
Option* define_output_file(const char* key, bool required, const char* description);
Option* define_input_file(const char* key, bool required, const char* description);
Option* define_word_option(const char* key, const char* words, const char* default_answer,
                           const char* description);
// An integer or number option; `range` as the parser reads it ("1-", "0-100"), may be null.
Option* define_int_option(const char* key, bool required, const char* default_answer, const char* range,
                          const char* description);
Option* define_double_option(const char* key, bool required, const char* default_answer, const char* range,
                             const char* description);
Option* define_int_list(const char* key, const char* default_answer, const char* range,
                        const char* description);

// Answers of an integer list, ascending, each once.
std::vector<int> sorted_factors(const Option* option);
int int_answer(const Option* option);
double double_answer(const Option* option);
