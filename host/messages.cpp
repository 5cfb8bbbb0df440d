#include "host/messages.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

#include <libintl.h>
#include <unistd.h>

#ifndef ORVANE_LOCALEDIR
#define ORVANE_LOCALEDIR "/usr/local/share/locale"
#endif

namespace {

std::string program_name;
host::Verbosity verbosity = host::Verbosity::Normal;
int debug_level = 0;

// Progress state: the last multiple of the step printed (-1: none yet) and
// whether a progress line is open on standard error, so that any other
// message starts on a fresh line.
int percent_printed = -1;
bool progress_line_open = false;

int read_debug_level() {
    const char* env = std::getenv("VESKAR_DEBUG");
    if (!env || !*env) return 0;
    return std::atoi(env);
}

void close_progress_line() {
    if (progress_line_open) {
        std::fputc('\n', stderr);
        progress_line_open = false;
    }
}

void append_escaped(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// Length of the well-formed UTF-8 sequence of a printable character at `i`,
// 0 when the bytes there are not one (C1 controls count as not printable).
size_t printable_utf8_length(const std::string& s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    if (length == 0 || i + length > s.size()) return 0;
    for (size_t k = 1; k < length; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (lead == 0xc2 && second < 0xa0) return 0;                                       // C1 controls
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xf0 && second < 0x90)) return 0;  // overlong
    if ((lead == 0xed && second >= 0xa0) || (lead == 0xf4 && second >= 0x90))
        return 0;  // surrogates, > U+10FFFF
    return length;
}

// Control characters and stray bytes as \xNN; line ends and tabs are kept
// when `keep_layout`.
std::string escape_text(const std::string& text, bool keep_layout) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            i++;
        } else if (keep_layout && (c == '\n' || c == '\t')) {
            out += static_cast<char>(c);
            i++;
        } else if (const size_t length = c >= 0x80 ? printable_utf8_length(text, i) : 0) {
            out.append(text, i, length);
            i += length;
        } else {
            append_escaped(out, c);
            i++;
        }
    }
    return out;
}

// Prints prefix + text + one line end; a line end already at the end of the
// text is not doubled. Control characters from the input never reach the
// terminal as they are.
void print_line(const char* prefix, const std::string& text) {
    close_progress_line();
    std::fputs(prefix, stderr);
    std::fputs(escape_text(text, true).c_str(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

std::string host_vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string host_excerpt(const std::string& text, size_t limit) {
    if (text.size() <= limit) return escape_text(text, false);
    // Cut before a character, not in the middle of one.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
    return escape_text(text.substr(0, cut), false) + "...";
}

std::string host_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    return s;
}

void host_init(const char* name) {
    program_name = name ? name : "";
    if (auto slash = program_name.rfind('/'); slash != std::string::npos) program_name.erase(0, slash + 1);
    // Only the message language and the character set follow the
    // environment: numbers in input files are always read with '.' as the
    // decimal point, so LC_NUMERIC stays "C".
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    bindtextdomain("vevodazizu", ORVANE_LOCALEDIR);
    debug_level = read_debug_level();
}

const std::string& host_program_name() { return program_name; }

const char* host_gettext(const char* domain, const char* text) { return dgettext(domain, text); }

void host_set_verbosity(host::Verbosity v) { verbosity = v; }
host::Verbosity host_verbosity() { return verbosity; }
int host_debug_level() { return debug_level; }

void host_message(const char* fmt, ...) {
    if (verbosity < host::Verbosity::Normal) return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    print_line("", s);
}

void host_verbose_message(const char* fmt, ...) {
    if (verbosity < host::Verbosity::Verbose) return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    print_line("", s);
}

void host_warning(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    print_line(_("WARNING: "), s);
}

void host_debug(int level, const char* fmt, ...) {
    if (debug_level < level) return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    print_line(host_format("D%d/%d: ", level, debug_level).c_str(), s);
}

void host_fatal_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = host_vformat(fmt, ap);
    va_end(ap);
    throw host::FatalError(s);
}

void host_percent(long done, long total, int step) {
    if (verbosity < host::Verbosity::Normal || total <= 0) return;
    if (step < 1) step = 1;
    long pct_long = done >= total ? 100 : (done <= 0 ? 0 : done * 100 / total);
    int pct = static_cast<int>(pct_long);
    int mark = pct - pct % step;
    if (pct == 100) mark = 100;
    if (percent_printed >= 0 && mark < percent_printed) percent_printed = -1;  // a new run
    if (mark <= percent_printed) return;

    if (isatty(STDERR_FILENO)) {
        // One line rewritten in place.
        std::fprintf(stderr, "%4d%%\b\b\b\b\b", mark);
    } else {
        // A log file gets one compact line: "0..5..10..".
        std::fprintf(stderr, mark == 100 ? "%d" : "%d..", mark);
    }
    progress_line_open = true;
    percent_printed = mark;
    if (mark == 100) {
        std::fputc('\n', stderr);
        progress_line_open = false;
        percent_printed = -1;
    }
    std::fflush(stderr);
}

int host_run_main(int (*body)(int, char**), int argc, char** argv) {
    try {
        return body(argc, argv);
    } catch (const host::FatalError& e) {
        print_line(_("ERROR: "), e.what());
    } catch (const std::bad_alloc&) {
        print_line(_("ERROR: "), _("Out of memory: the run needs more memory than the system can give"));
    } catch (const std::exception& e) {
        print_line(_("ERROR: "), e.what());
    }
    return 1;
}
