/*
 * Builds year stamps, turns them into text and back, and keeps that text in a raster's TIMESTAMP
 * metadata. A DateTime needs its type set before it accepts a year, and the count of a TimeStamp
 * tells how many of its two dates are valid.
 */
#include "host/datetime.h"

#include "host/raster.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int host_datetime_set_type(DateTime& dt, int mode, int from, int to, int fracsec) {
    // Resets first, so a refused type leaves mode 0 and host_datetime_set_year then returns -1.
    dt = DateTime{};
    // Only what the simulation's time stamps need: absolute years.
    if (mode != DATETIME_ABSOLUTE) return -1;
    if (from != DATETIME_YEAR || to != DATETIME_YEAR) return -2;
    if (fracsec != 0) return -3;
    dt.mode = mode;
    dt.from = from;
    dt.to = to;
    dt.fracsec = fracsec;
    return 0;
}

int host_datetime_set_year(DateTime& dt, int year) {
    if (dt.mode != DATETIME_ABSOLUTE) return -1;
    dt.year = year;
    return 0;
}

void host_init_timestamp(TimeStamp& ts) { ts = TimeStamp{}; }

void host_set_timestamp(TimeStamp& ts, const DateTime& dt) {
    ts.count = 1;
    ts.dt[0] = dt;
    // Clears the second date so that nothing of an earlier range remains.
    ts.dt[1] = DateTime{};
}

void host_set_timestamp_range(TimeStamp& ts, const DateTime& first, const DateTime& last) {
    ts.count = 2;
    ts.dt[0] = first;
    ts.dt[1] = last;
}

std::string host_format_timestamp(const TimeStamp& ts) {
    if (ts.count <= 0) return "";
    std::string text = std::to_string(ts.dt[0].year);
    if (ts.count >= 2) text += " / " + std::to_string(ts.dt[1].year);
    return text;
}

bool host_parse_timestamp(const std::string& text, TimeStamp& ts) {
    host_init_timestamp(ts);
    // Empty text is a valid stamp with count 0, matching what host_format_timestamp writes for it.
    if (text.empty()) return true;
    int first = 0, last = 0;
    char tail = 0;
    DateTime a, b;
    host_datetime_set_type(a, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 0);
    host_datetime_set_type(b, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 0);
    // The extra %c catches trailing text: "2020 / 2022x" converts three items, not two, and is
    // refused, while trailing blanks are skipped. The single-year form below works the same way.
    if (std::sscanf(text.c_str(), "%d / %d %c", &first, &last, &tail) == 2) {
        host_datetime_set_year(a, first);
        host_datetime_set_year(b, last);
        host_set_timestamp_range(ts, a, b);
        return true;
    }
    if (std::sscanf(text.c_str(), "%d %c", &first, &tail) == 1) {
        host_datetime_set_year(a, first);
        host_set_timestamp(ts, a);
        return true;
    }
    return false;
}

void host_write_raster_timestamp(const std::string& name, const TimeStamp& ts) {
    raster_write_metadata(name, "TIMESTAMP", host_format_timestamp(ts));
}

void host_set_raster_timestamp(int fd, const TimeStamp& ts) {
    raster_set_metadata(fd, "TIMESTAMP", host_format_timestamp(ts));
}

bool host_read_raster_timestamp(const std::string& name, TimeStamp& ts) {
    std::string text = raster_read_metadata(name, "TIMESTAMP");
    // Empty metadata is tested here because the parser would accept it as a valid empty stamp.
    return !text.empty() && host_parse_timestamp(text, ts);
}
