// Line and token utilities for the CSV readers.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// A text file opened for line reading. Owns the FILE; remembers its path and
// the number of the last line read, for error messages.
struct TextFile {
    FILE* fp = nullptr;
    std::string path;
    long line_number = 0;
    long line_ends = 0;  // line ends read so far (LF, CR LF and CR alone each count once)

    TextFile() = default;
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    TextFile(TextFile&& o) noexcept;
    TextFile& operator=(TextFile&& o) noexcept;
    ~TextFile();
    explicit operator bool() const { return fp != nullptr; }
};

// Opens for reading; an unopened TextFile (false) when it cannot.
TextFile host_open_text(const std::string& path);
// Back to the start. A file that cannot go back (a pipe) ends the run naming it.
void host_rewind(TextFile& f);

// Reads one line ended by LF, CR LF or CR (or end of file) into buf, without
// its end. False at end of file. A line that does not fit into `size` - 1
// bytes, or a read error (a directory, an I/O error), ends the run with a
// message naming the file and the line number.
bool host_getl2(char* buf, int size, TextFile& f);

// Splits at the separator text (one or more characters). A double quote
// groups a field that may hold the separator; quotes are removed and "" inside
// a quoted field is a literal quote. An empty line gives one empty field.
std::vector<std::string> host_tokenize(const std::string& line, const std::string& separator);
inline int host_number_of_tokens(const std::vector<std::string>& tokens) {
    return static_cast<int>(tokens.size());
}

// Cuts blanks (space, tab, CR, LF) at both ends, in place; returns it.
std::string& host_chop(std::string& s);
