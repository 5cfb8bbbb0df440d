// Year-precision date-times and the time stamps stored with raster maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/datetime.h"
#include "host/messages.h"
#include "host/raster.h"
#include "tests/fixtures.h"

namespace {

// Builds year-precision dates and checks that a time stamp made of one or two of them keeps its
// meaning when formatted, parsed and stored with a raster map. The year helper sets the type
// before the year, because a DateTime without a type refuses a year, and its results feed the
// setters for single stamps and ranges. The storage test writes its rasters into a temporary
// mapset before stamping them, since stamping an unknown map throws.
DateTime year(int y) {
    DateTime dt;
    EXPECT_EQ(host_datetime_set_type(dt, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 0), 0);
    EXPECT_EQ(host_datetime_set_year(dt, y), 0);
    return dt;
}

TEST(DateTime, OnlyAbsoluteYearPrecisionIsAccepted) {
    DateTime dt;
    EXPECT_NE(host_datetime_set_type(dt, 2, DATETIME_YEAR, DATETIME_YEAR, 0), 0);  // relative
    // The refused call above must leave dt without a type, so this also catches a failed set_type
    // that changes dt half-way.
    EXPECT_NE(host_datetime_set_year(dt, 2020), 0);                                // no type set
    EXPECT_NE(host_datetime_set_type(dt, DATETIME_ABSOLUTE, DATETIME_YEAR, 102, 0), 0);
    EXPECT_NE(host_datetime_set_type(dt, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 3), 0);
    DateTime ok = year(2020);
    EXPECT_EQ(ok.mode, DATETIME_ABSOLUTE);
    EXPECT_EQ(ok.year, 2020);
}

TEST(TimeStamp, FormatsAndParsesSingleYearsAndRanges) {
    struct Case {
        int first, last;  // last < 0: single year
        // Expected output of the formatter and input to the parser, so one row checks both
        // directions.
        const char* text;
    } cases[] = {{2020, -1, "2020"}, {2020, 2022, "2020 / 2022"}, {1999, 1999, "1999 / 1999"}};
    for (const auto& c : cases) {
        TimeStamp ts;
        host_init_timestamp(ts);
        if (c.last < 0) {
            host_set_timestamp(ts, year(c.first));
        } else {
            host_set_timestamp_range(ts, year(c.first), year(c.last));
        }
        EXPECT_EQ(host_format_timestamp(ts), c.text);
        TimeStamp back;
        ASSERT_TRUE(host_parse_timestamp(c.text, back)) << c.text;
        // A range whose ends are equal keeps two dates: "1999 / 1999" must come back with a count
        // of 2, not collapse to a single year.
        EXPECT_EQ(back.count, c.last < 0 ? 1 : 2);
        EXPECT_EQ(back.dt[0].year, c.first);
        if (c.last >= 0) {
            EXPECT_EQ(back.dt[1].year, c.last);
        }
    }
    TimeStamp none;
    host_init_timestamp(none);
    // A stamp that is initialised but holds no dates formats as empty text.
    EXPECT_EQ(host_format_timestamp(none), "");
    TimeStamp ts;
    EXPECT_FALSE(host_parse_timestamp("next year", ts));
    EXPECT_FALSE(host_parse_timestamp("2020 / 2022 / 2024", ts));
}

TEST(TimeStamp, IsStoredWithTheMapAndVisibleWithGdalinfo) {
    TempMapset mapset;
    raster_reset_window();
    Grid g;
    write_int_tif(mapset.path("dev.tif"), g, std::vector<int32_t>(16, 1));
    write_int_tif(mapset.path("step.tif"), g, std::vector<int32_t>(16, 1));

    TimeStamp range, single;
    host_init_timestamp(range);
    host_set_timestamp_range(range, year(2020), year(2022));
    host_write_raster_timestamp("dev", range);
    host_init_timestamp(single);
    host_set_timestamp(single, year(2021));
    host_write_raster_timestamp("step", single);

    EXPECT_EQ(raster_read_metadata("dev", "TIMESTAMP"), "2020 / 2022");
    EXPECT_EQ(raster_read_metadata("step", "TIMESTAMP"), "2021");
    TimeStamp back;
    ASSERT_TRUE(host_read_raster_timestamp("dev", back));
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.dt[1].year, 2022);

    // The stamp itself is valid and was stored with step just before, so the throw comes from the
    // map name.
    EXPECT_THROW(host_write_raster_timestamp("missing", single), host::FatalError);

    std::string out;
    // The skip leaves the test here, after the metadata checks above have run without the external
    // tool.
    if (run_command("command -v gdalinfo", &out) != 0) GTEST_SKIP() << "gdalinfo is not installed";
    ASSERT_EQ(run_command("gdalinfo dev.tif", &out), 0) << out;
    EXPECT_NE(out.find("TIMESTAMP=2020 / 2022"), std::string::npos) << out;
}

}  // namespace
