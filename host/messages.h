// Messages, fatal errors, progress and translation of the host layer.
//
// Everything goes to standard error; standard output stays free for data.
// A fatal error throws host::FatalError after printing nothing: the program's
// top level (see host_run_main) prints "ERROR: <message>" and exits with 1, so
// that every owner of a temporary file or a half-written map unwinds first.
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace host {

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Verbosity { Quiet = 0, Normal = 1, Verbose = 2 };

}  // namespace host

// Program name and library revision; sets up translation (text domain
// "vevodazizu") and reads the debug level from VESKAR_DEBUG.
void host_init(const char* program_name);
const std::string& host_program_name();

// format_arg: a translated format is checked against its arguments as the
// literal it translates.
const char* host_gettext(const char* domain, const char* text) __attribute__((format_arg(2)));
// Shorthand used throughout the model.
#define _(text) host_gettext("vevodazizu", text)

void host_set_verbosity(host::Verbosity v);
host::Verbosity host_verbosity();
int host_debug_level();

void host_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_verbose_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_debug(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void host_fatal_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Progress in steps of `step` percent (prints when the percentage crosses a
// multiple of `step`); silent with --quiet.
void host_percent(long done, long total, int step);

// Runs `body` and turns a fatal error into "ERROR: ..." on standard error and
// exit status 1. Every executable's main() goes through it.
int host_run_main(int (*body)(int, char**), int argc, char** argv);

// A piece of input quoted in a message: bytes a terminal would act on
// (control characters, bytes that are not UTF-8 text) become \xNN, and text
// of more than `limit` bytes is cut, ending in "...". Every message line is
// also cleared of control characters when printed; this also keeps
// excerpts short.
std::string host_excerpt(const std::string& text, size_t limit = 80);

// Formatting helper shared by the message functions.
std::string host_vformat(const char* fmt, va_list ap);
std::string host_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
