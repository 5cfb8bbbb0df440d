// The program described as data from its option table, for front ends that
// build their own forms (a desktop GIS's toolbox): --describe prints it.
#pragma once

#include <string>

// One JSON object: the program's name, version, summary, description and
// keywords; per option its key, type, value pattern, whether required or
// repeated, the number of values, default, allowed values, section, label
// and description; the flags; the rules between options; the standard
// flags. Option types: "integer", "number", "word" (a string with a list of
// allowed words, in "choices"), "text", "list" (free comma-separated words),
// "map input", "map output" ("series": true for a basename of numbered
// maps), "file input", "file output".
std::string host_describe_json();

// Text as a JSON string literal, quotes included.
std::string host_json_string(const std::string& text);
