// Texts made from the option table, so that they cannot drift from --help:
// the program's manual page (roff, man(7) macros) and its bash completion.
// The module record's examples, files, environment and see-also entries add
// what the table cannot say.
#pragma once

#include <string>

// The manual page, section 1. Its date is SOURCE_DATE_EPOCH's when that is
// set (reproducible builds), else today's.
std::string host_manual_page();

// A bash completion script for the program: option keys, flags, and for
// each option its allowed values, map names or file names.
std::string host_bash_completion();

// Text escaped for roff: backslashes and dashes, and a line starting with a
// control character made literal.
std::string host_roff_escape(const std::string& text);
