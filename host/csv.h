// Records of the model's CSV inputs: one line at a time, split into fields,
// with the line's number for messages.
//
// Lines end in LF, CR LF or CR alone. Fields are split at a separator text
// of one or more characters; a double quote groups a field that may hold the
// separator ("" inside it is a literal quote), as host_tokenize does. A line
// longer than the reader's buffer allows ends the run naming the file and the
// line (see host_getl2). What a record means belongs to the caller; the
// strict number helpers below give the one message about a field that is not
// a number.
#pragma once

#include <string>
#include <vector>

#include "host/text.h"

struct CsvRecord {
    std::string line;                 // the line as read, without its end
    std::vector<std::string> fields;  // an empty line gives one empty field
    long line_number = 0;             // 1-based line of the file
    bool is_empty() const { return line.empty(); }
};

struct CsvReader {
    TextFile file;
    std::string separator;
    std::vector<char> buffer;  // line buffer: lines of at most size - 1 characters
    explicit operator bool() const { return bool(file); }
};

// Opens a file for reading records split at `separator` with a line buffer
// of `line_size` bytes. When the file cannot be opened the reader tests
// false; the caller decides the message.
CsvReader host_csv_open(const std::string& path, const std::string& separator, int line_size);
// Reads the next record, empty lines included. False at the end of the file.
bool host_csv_read(CsvReader& reader, CsvRecord& record);
// Back to the first line (line numbers start again at 1); a file that cannot
// go back (a pipe) ends the run naming it. Readers that can read once should.
void host_csv_rewind(CsvReader& reader);
// Number of line ends in the whole file (LF, CR LF and CR alone each count
// once, so a last line without an end is not counted); the reader is rewound.
long host_csv_count_line_ends(CsvReader& reader);
// Line ends read so far, counted as above: after the last record, those of
// the whole file, without reading it twice.
inline long host_csv_line_ends_read(const CsvReader& reader) { return reader.file.line_ends; }
// The file's path, for messages.
inline const std::string& host_csv_path(const CsvReader& reader) { return reader.file.path; }

// Lenient numbers, as the model's readers have always taken them: leading
// blanks are skipped, conversion stops at the first character that does not
// fit, and a field with no number gives 0. Integers saturate at the 32-bit
// limits instead of overflowing.
int host_csv_int(const std::string& field);
double host_csv_double(const std::string& field);

// Strict numbers, for values a model cannot do without: blanks around the
// number are allowed, anything else in the field is not. An integer is
// decimal digits with an optional sign and an optional fraction, which is
// truncated toward zero (7.9 reads 7); it saturates as host_csv_int does.
// A double is a finite decimal number (no nan, inf or hexadecimal form).
// False when the field is not such a number (empty included).
bool host_csv_parse_int(const std::string& field, int& value);
bool host_csv_parse_double(const std::string& field, double& value);
// Field `k` (0-based) of a record read from `path` as a strict number; a
// field holding only blanks gives 0, as the lenient form always did. Anything
// else that is not a number ends the run naming the file, the line and the
// field (1-based, with its text).
int host_csv_field_int(const std::string& path, const CsvRecord& record, size_t k);
double host_csv_field_double(const std::string& path, const CsvRecord& record, size_t k);
// Field `k` of a record, with the record's file, line and field number,
// ending the run as above; for callers that check more than the form.
[[noreturn]] void host_csv_field_error(const std::string& path, const CsvRecord& record, size_t k,
                                       const char* problem);
