// Year-precision date-times and raster time stamps.
#pragma once

#include <string>

constexpr int DATETIME_ABSOLUTE = 1;
constexpr int DATETIME_YEAR = 101;

struct DateTime {
    int mode = 0;
    int from = 0;
    int to = 0;
    int fracsec = 0;
    int year = 0;
};

struct TimeStamp {
    int count = 0;  // 0 none, 1 single, 2 range
    DateTime dt[2];
};

int host_datetime_set_type(DateTime& dt, int mode, int from, int to, int fracsec);
int host_datetime_set_year(DateTime& dt, int year);
void host_init_timestamp(TimeStamp& ts);
void host_set_timestamp(TimeStamp& ts, const DateTime& dt);
void host_set_timestamp_range(TimeStamp& ts, const DateTime& first, const DateTime& last);
// "2020" or "2020 / 2022"
std::string host_format_timestamp(const TimeStamp& ts);
// Stores the stamp as the map's "TIMESTAMP" metadata item.
void host_write_raster_timestamp(const std::string& name, const TimeStamp& ts);
// The same for a map being written (see raster_set_metadata).
void host_set_raster_timestamp(int fd, const TimeStamp& ts);
// Reads "2020" or "2020 / 2022" back; false for other text.
bool host_parse_timestamp(const std::string& text, TimeStamp& ts);
// The map's time stamp; false when it has none.
bool host_read_raster_timestamp(const std::string& name, TimeStamp& ts);
