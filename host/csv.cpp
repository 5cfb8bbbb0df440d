#include "host/csv.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

CsvReader host_csv_open(const std::string& path, const std::string& separator, int line_size) {
    CsvReader reader;
    reader.file = host_open_text(path);
    reader.separator = separator;
    reader.buffer.assign(static_cast<size_t>(line_size > 1 ? line_size : 1), '\0');
    return reader;
}

bool host_csv_read(CsvReader& reader, CsvRecord& record) {
    char* buf = reader.buffer.data();
    if (!host_getl2(buf, static_cast<int>(reader.buffer.size()), reader.file)) return false;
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
    long v = std::strtol(field.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double host_csv_double(const std::string& field) { return std::atof(field.c_str()); }
