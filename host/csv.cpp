/*
 * Reads a text file line by line into records of fields and turns fields into numbers. A reader
 * from host_csv_open owns the file position and the line buffer that reading, counting and
 * rewinding share. The strict parsers first check the form of the trimmed text and only then
 * convert it, and the field helpers turn a refusal into a message that ends the run.
 */
#include "host/csv.h"

#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include "host/messages.h"

CsvReader host_csv_open(const std::string& path, const std::string& separator, int line_size) {
    CsvReader reader;
    reader.file = host_open_text(path);
    reader.separator = separator;
    // Keeps at least one byte, so a line size of zero or less still gives a valid buffer.
    reader.buffer.assign(static_cast<size_t>(line_size > 1 ? line_size : 1), '\0');
    return reader;
}

bool host_csv_read(CsvReader& reader, CsvRecord& record) {
    char* buf = reader.buffer.data();
    // At the end of the file the record is left as it was, still holding the last line read.
    if (!host_getl2(buf, static_cast<int>(reader.buffer.size()), reader.file)) return false;
    // Copies the line out of the shared buffer, which the next read overwrites.
    record.line = buf;
    record.fields = host_tokenize(record.line, reader.separator);
    record.line_number = reader.file.line_number;
    return true;
}

void host_csv_rewind(CsvReader& reader) { host_rewind(reader.file); }

long host_csv_count_line_ends(CsvReader& reader) {
    host_csv_rewind(reader);
    if (!reader.file.fp) return 0;
    long count = 0;
    // Remembers a CR so that the LF of a CR LF pair is not counted again: "a", CR LF, "b", CR, "c"
    // gives 2.
    bool after_cr = false;
    int ch;
    while ((ch = std::getc(reader.file.fp)) != EOF) {
        if (ch == '\n') {
            if (!after_cr) count++;
            after_cr = false;
        } else if (ch == '\r') {
            count++;
            after_cr = true;
        } else {
            after_cr = false;
        }
    }
    host_csv_rewind(reader);
    return count;
}

int host_csv_int(const std::string& field) {
    // Where long is wider than int the value is limited below; beyond the range of long, strtol
    // itself stops at the limit.
    long v = std::strtol(field.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double host_csv_double(const std::string& field) { return std::atof(field.c_str()); }

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The field without the blanks around it.
std::string trimmed(const std::string& field) {
    size_t start = 0, end = field.size();
    while (start < end && is_blank(field[start])) start++;
    while (end > start && is_blank(field[end - 1])) end--;
    return field.substr(start, end - start);
}

// Digits from `i`; returns how many.
size_t skip_digits(const std::string& s, size_t& i) {
    const size_t start = i;
    while (i < s.size() && is_digit(s[i])) i++;
    return i - start;
}

// [sign] digits [. digits] or [sign] . digits, then an optional exponent
// when `exponent`; true when that is the whole text.
bool is_decimal(const std::string& s, bool exponent) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "-" do
    // not.
    size_t digits = skip_digits(s, i);
    if (i < s.size() && s[i] == '.') {
        i++;
        digits += skip_digits(s, i);
    }
    if (digits == 0) return false;
    if (exponent && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        if (skip_digits(s, i) == 0) return false;
    }
    return i == s.size();
}

}  // namespace

bool host_csv_parse_int(const std::string& field, int& value) {
    const std::string text = trimmed(field);
    if (!is_decimal(text, false)) return false;
    // The conversion stops at the point, so ".5" reads 0.
    value = host_csv_int(text);
    return true;
}

bool host_csv_parse_double(const std::string& field, double& value) {
    const std::string text = trimmed(field);
    if (!is_decimal(text, true)) return false;
    const double v = std::strtod(text.c_str(), nullptr);
    // A well-formed number can still overflow: "1e999" becomes infinity and is refused, with the
    // caller's value unchanged.
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

void host_csv_field_error(const std::string& path, const CsvRecord& record, size_t k, const char* problem) {
    // An index past the last field is reported with empty text, so a missing field can be reported
    // too.
    const std::string text = k < record.fields.size() ? record.fields[k] : std::string();
    host_fatal_error(_("File <%s>, line %ld, field %zu (\"%s\"): %s"), path.c_str(), record.line_number,
                     k + 1, host_excerpt(text).c_str(), problem);
}

int host_csv_field_int(const std::string& path, const CsvRecord& record, size_t k) {
    // Here the field must exist: at() throws when k is past the end of the record.
    const std::string& field = record.fields.at(k);
    int value = 0;
    if (trimmed(field).empty() || host_csv_parse_int(field, value)) return value;
    host_csv_field_error(path, record, k, _("not a number"));
}

double host_csv_field_double(const std::string& path, const CsvRecord& record, size_t k) {
    const std::string& field = record.fields.at(k);
    double value = 0;
    if (trimmed(field).empty() || host_csv_parse_double(field, value)) return value;
    host_csv_field_error(path, record, k, _("not a number"));
}
