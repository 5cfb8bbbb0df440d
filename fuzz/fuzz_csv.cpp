// The CSV record reader under every separator kind and a short line buffer,
// with the number conversions and message excerpts of each record.
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/csv.h"

// The first byte picks the settings and the rest becomes the file, so an empty input has nothing
// to run. Byte 6, for example, gives the tab (6 % 4 = 2) and a line size of 16 (bit 2 set).
// Records must be numbered 1, 2, 3 without a gap; a broken check traps, which fuzz_run does not
// catch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* separators[] = {",", ";", "\t", "||"};
    const std::string separator = separators[data[0] % 4];
    const int line_size = (data[0] & 4) ? 16 : 4000;
    const std::string path = fuzz_write("input.csv", data + 1, size - 1);
    fuzz_run([&] {
        CsvReader reader = host_csv_open(path, separator, line_size);
        CsvRecord record;
        long last = 0;
        while (host_csv_read(reader, record)) {
            if (record.line_number != last + 1) __builtin_trap();
            last = record.line_number;
            (void)host_excerpt(record.line);
            for (const std::string& field : record.fields) {
                int i = 0;
                double d = 0;
                // Only NaN differs from itself, so a field accepted as a double must not be one.
                if (host_csv_parse_double(field, d) && !(d == d)) __builtin_trap();
                (void)host_csv_parse_int(field, i);
                (void)host_csv_int(field);
                (void)host_csv_double(field);
            }
        }
        // Taken before the recount, so that the comparison uses the figure reached by reading
        // alone.
        const long ends = host_csv_line_ends_read(reader);
        if (host_csv_count_line_ends(reader) != ends) __builtin_trap();
    });
    return 0;
}
