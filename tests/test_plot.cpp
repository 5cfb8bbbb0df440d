// Line charts: round axes, a layout that keeps text and legend clear of the
// data and inside the picture, and the PNG file itself, read back with GDAL.
// ORVANE_KEEP_PLOTS=<directory> keeps the pictures of every kind of chart
// there for a look.
#include <gtest/gtest.h>

#include <gdal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fixtures.h"
#include "tools/plot.h"

namespace {

// Builds sample line charts, lays them out, writes them as PNG files and checks the boxes, value
// positions and pixels that result. The chart builders feed every_kind, which both the layout test
// and the PNG test walk, so a chart added there goes through both sets of checks. The PNG tests
// decode the file with read_png and compare its size with a fresh layout of the same chart. The
// last test runs the orvane-demand tool and finds its series in the picture by colour. NA stands
// for a missing value, which the layout test skips with isfinite.
const double NA = std::nan("");

// Sets only what every style needs. A caller that wants a band's upper edge, dashes or no markers
// sets y_high, dashed or markers on the result.
PlotSeries make_series(const std::string& label, std::vector<double> x, std::vector<double> y,
                       PlotStyle style, int r, int g, int b) {
    PlotSeries s;
    s.label = label;
    s.x = std::move(x);
    s.y = std::move(y);
    s.style = style;
    s.rgb[0] = r;
    s.rgb[1] = g;
    s.rgb[2] = b;
    return s;
}

// The bounds and ticks are the factors themselves, not their logarithms; the log2 flag leaves the
// conversion to locate_x. The loop doubles from 1 to 256, so the first and last ticks fall on the
// axis bounds.
PlotAxis factor_axis() {
    PlotAxis axis;
    axis.title = "resolution (block side, cells)";
    axis.log2 = true;
    axis.low = 1;
    axis.high = 256;
    for (int f = 1; f <= 256; f *= 2) {
        axis.ticks.push_back(f);
        axis.tick_labels.push_back(std::to_string(f));
    }
    return axis;
}

// Figure of merit against resolution: the mean of replicates with their
// spread, two references, a gap where a factor has no value.
LineChart merit_chart() {
    LineChart c;
    c.title = "figure of merit against resolution";
    c.x = factor_axis();
    // The bound 0.72 is rounded up to a tick, giving an axis from 0 to 0.8, which holds the
    // highest value of the chart, 0.7.
    c.y = linear_axis("figure of merit", 0.72);
    const std::vector<double> f = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    PlotSeries spread =
        make_series("replicates (min to max)", f, {0.02, 0.05, 0.08, 0.2, 0.33, 0.45, 0.55, 0.6, 0.63},
                    PlotStyle::band, 200, 40, 30);
    // For a band, y is the lower edge and y_high the upper one, matched by index: at factor 16 the
    // band runs from 0.33 to 0.43.
    spread.y_high = {0.04, 0.09, 0.14, 0.3, 0.43, 0.55, 0.65, 0.69, 0.7};
    // The NA is at factor 16, in the middle of the line, while the band and both references do
    // have a value there.
    PlotSeries mean = make_series("replicates (mean)", f, {0.03, 0.07, 0.11, 0.25, NA, 0.5, 0.6, 0.65, 0.68},
                                  PlotStyle::line, 200, 40, 30);
    PlotSeries uniform =
        make_series("uniform share", f, {0.03, 0.06, 0.1, 0.22, 0.36, 0.48, 0.58, 0.63, 0.66},
                    PlotStyle::line, 30, 90, 200);
    uniform.dashed = true;
    PlotSeries random =
        make_series("random allocation", f, {0.02, 0.05, 0.09, 0.2, 0.34, 0.46, 0.57, 0.62, 0.65},
                    PlotStyle::line, 110, 110, 110);
    random.dashed = true;
    // Without markers the series is also exempt from the exact colour check in the PNG test.
    random.markers = false;
    c.series = {spread, mean, uniform, random};
    return c;
}

// An operating characteristic: hits against hits and false alarms, with
// the count of points as a note.
LineChart operating_characteristic_chart() {
    LineChart c;
    c.title = "total operating characteristic";
    c.x = linear_axis("hits + false alarms (cells)", 40000);
    c.y = linear_axis("hits (cells)", 3300);
    PlotSeries curve =
        make_series("probability of development", {0, 900, 2500, 6000, 12000, 20000, 27000, 33000, 40000},
                    {0, 400, 900, 1500, 2100, 2600, 2950, 3150, 3265}, PlotStyle::line, 200, 40, 30);
    // Each cell is a hit until all 3265 are found, so the line climbs one for one to (3265, 3265)
    // and then stays flat.
    PlotSeries most = make_series("maximum", {0, 3265, 40000}, {0, 3265, 3265}, PlotStyle::line, 60, 60, 60);
    most.dashed = true;
    most.markers = false;
    // Two points suffice for a straight line to the same end as the curve; halfway, at 20000
    // cells, it passes 1632.5 hits.
    PlotSeries random = make_series("random", {0, 40000}, {0, 3265}, PlotStyle::line, 110, 110, 110);
    random.dashed = true;
    random.markers = false;
    c.series = {curve, most, random};
    c.note = "9 points (10 replicates give 9 thresholds between 0 and 1)";
    return c;
}

// Converted cells per step of an ensemble with their spread.
LineChart demand_chart() {
    LineChart c;
    c.title = "demand and converted cells per step";
    // Built by hand because linear_axis with a single bound starts at 0, which would squeeze the
    // years into one end of the axis.
    PlotAxis year;
    year.title = "year";
    year.low = 1991;
    year.high = 1999;
    for (int y = 1991; y <= 1999; ++y) {
        year.ticks.push_back(y);
        year.tick_labels.push_back(std::to_string(y));
    }
    c.x = year;
    c.y = linear_axis("cells per step", 520);
    // The axis starts a year earlier than the data: 1991 has a tick but no point, so there are
    // nine ticks for eight values.
    const std::vector<double> steps = {1992, 1993, 1994, 1995, 1996, 1997, 1998, 1999};
    PlotSeries spread = make_series("converted (min to max)", steps, {370, 380, 372, 379, 360, 377, 381, 375},
                                    PlotStyle::band, 30, 90, 200);
    spread.y_high = {392, 396, 395, 399, 388, 392, 400, 391};
    // Shares the band's colour, and each mean lies between the band's edges, as 381 does between
    // 370 and 392 in 1992.
    PlotSeries converted = make_series("converted (mean)", steps, {381, 388, 384, 389, 374, 385, 390, 383},
                                       PlotStyle::line, 30, 90, 200);
    PlotSeries demand =
        make_series("demand", steps, {388, 388, 388, 388, 388, 388, 388, 387}, PlotStyle::line, 200, 40, 30);
    demand.dashed = true;
    c.series = {spread, converted, demand};
    return c;
}

// A calibration's scores per evaluation: points only, negative values.
LineChart score_chart() {
    LineChart c;
    c.title = "score of each evaluation";
    c.x = linear_axis("evaluation", 40);
    // With both bounds given the axis need not start at 0. The scores below run from -0.345 at
    // evaluation 1 to -0.01 at evaluation 40, so they fit.
    c.y = linear_axis("score", -0.36, 0.04);
    PlotSeries scores = make_series("score", {}, {}, PlotStyle::points, 10, 120, 200);
    for (int i = 1; i <= 40; ++i) {
        scores.x.push_back(i);
        scores.y.push_back(-0.35 + 0.009 * i - 0.004 * (i % 7));
    }
    // Repeats the loop's formula for i = 23, where 23 % 7 is 2: -0.35 + 0.207 - 0.008 = -0.151.
    // The point therefore falls exactly on one of the first series, in another colour.
    PlotSeries best =
        make_series("best", {23}, {-0.35 + 0.009 * 23 - 0.004 * 2}, PlotStyle::points, 230, 150, 0);
    c.series = {scores, best};
    return c;
}

// Text that does not fit the size asked for: long titles and labels, a
// dozen series, tick labels crowded on a small picture.
LineChart crowded_chart() {
    LineChart c;
    c.title = "a very long title that is wider than the picture asked for, which must grow to hold it whole";
    c.x = linear_axis("a long axis title naming its unit: thousands of cells per side of each block", 100);
    // linear_axis has already filled in round ticks; they must go before the new ones are added,
    // or the axis would carry both sets. Its bounds are kept.
    c.x.ticks.clear();
    c.x.tick_labels.clear();
    // 101 labels of up to six digits cannot stand side by side at the default size, which forces
    // the layout to drop some of them.
    for (int i = 0; i <= 100; ++i) {
        c.x.ticks.push_back(i);
        c.x.tick_labels.push_back(std::to_string(i * 1000));
    }
    c.y = linear_axis("a y axis title long enough to be taller than the plot area of a small picture", 1);
    // All twelve lines share their end points, but their middle points are 0.08 apart, from 0 to
    // 0.88, and their colours differ, so each series has a spot of its own to be seen at.
    for (int k = 0; k < 12; ++k)
        c.series.push_back(make_series("series " + std::to_string(k) +
                                           " with a label long enough to be wrapped "
                                           "over more than one line in the legend",
                                       {0, 50, 100}, {0, 0.08 * k, 1}, PlotStyle::line, 20 * k, 100,
                                       200 - 10 * k));
    c.note = "a note under the legend";
    return c;
}

// The names do double duty: the PNG test uses them as file names and lists them in its expected
// set, and the layout test treats "crowded" by name. Renaming or adding a chart means updating
// those places too.
std::vector<std::pair<std::string, LineChart>> every_kind() {
    return {{"merit", merit_chart()},
            {"operating_characteristic", operating_characteristic_chart()},
            {"demand", demand_chart()},
            {"scores", score_chart()},
            {"crowded", crowded_chart()}};
}

// The comparisons are strict, so boxes that merely share an edge do not overlap: one spanning 0 to
// 10 and another starting at 10 are clear of each other.
bool overlap(const PlotBox& a, const PlotBox& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

// Edges count as inside here, so a box is inside itself and text may touch the picture's border.
bool inside(const PlotBox& inner, const PlotBox& outer) {
    return inner.left >= outer.left && inner.top >= outer.top &&
           inner.left + inner.width <= outer.left + outer.width &&
           inner.top + inner.height <= outer.top + outer.height;
}

std::string describe(const PlotBox& b) {
    return "(" + std::to_string(b.left) + ", " + std::to_string(b.top) + ", " + std::to_string(b.width) +
           " x " + std::to_string(b.height) + ")";
}

TEST(LinearAxis, RoundTicksCoverTheValues) {
    struct Case {
        double low, high;
        std::vector<std::string> labels;
    };
    // The ticks reach past the values on both sides where needed: -0.35 to 0.05 becomes -0.4 to
    // 0.1 in steps of 0.1. Equal bounds are widened around the value, so 5 to 5 becomes 2 to 8.
    const std::vector<Case> cases = {
        {0, 0.72, {"0", "0.2", "0.4", "0.6", "0.8"}},
        {0, 3265, {"0", "1000", "2000", "3000", "4000"}},
        {0, 1, {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
        {-0.35, 0.05, {"-0.4", "-0.3", "-0.2", "-0.1", "0", "0.1"}},
        {5, 5, {"2", "3", "4", "5", "6", "7", "8"}},
        {0, 2500000, {"0", "500000", "1000000", "1500000", "2000000", "2500000"}},
    };
    for (const Case& c : cases) {
        const PlotAxis axis = linear_axis("t", c.low, c.high);
        EXPECT_EQ(axis.tick_labels, c.labels) << c.low << " to " << c.high;
        ASSERT_EQ(axis.ticks.size(), axis.tick_labels.size());
        // Reading the outer labels back as numbers ties the axis bounds to its first and last
        // tick; a bound left at the raw value, 0.72 instead of 0.8, would fail.
        EXPECT_DOUBLE_EQ(axis.low, std::stod(c.labels.front()));
        EXPECT_DOUBLE_EQ(axis.high, std::stod(c.labels.back()));
    }
    // From 0, and a count of nothing still gets an axis.
    EXPECT_EQ(linear_axis("cells", 3265).tick_labels, cases[1].labels);
    // A maximum of 0 gives the same ticks as a maximum of 1. The expected labels are taken from
    // the table by position, so new cases belong at its end.
    EXPECT_EQ(linear_axis("cells", 0).tick_labels, cases[2].labels);
}

TEST(LayOutLineChart, ValuesMapOntoTheDataArea) {
    LineChart c;
    c.x = factor_axis();
    // Only the bounds matter for placing values, so the y axis has no ticks and the chart no
    // series or title.
    c.y.low = -0.5;
    c.y.high = 0.5;
    const PlotLayout l = lay_out_line_chart(c);
    const PlotBox& d = l.data_area;
    EXPECT_DOUBLE_EQ(locate_x(l, c.x, 1), d.left);
    EXPECT_DOUBLE_EQ(locate_x(l, c.x, 256), d.left + d.width);
    EXPECT_DOUBLE_EQ(locate_x(l, c.x, 16), d.left + d.width / 2);  // log2: 4 of 8 doublings
    // Pixel rows count downwards, so the high end of the axis is at the top of the data area.
    EXPECT_DOUBLE_EQ(locate_y(l, c.y, 0.5), d.top);
    EXPECT_DOUBLE_EQ(locate_y(l, c.y, -0.5), d.top + d.height);
    EXPECT_DOUBLE_EQ(locate_y(l, c.y, 0), d.top + d.height / 2);
    // An axis without a span puts its one value in the middle.
    PlotAxis flat;
    // Scaling by high minus low would divide by zero here.
    flat.low = flat.high = 3;
    EXPECT_DOUBLE_EQ(locate_x(l, flat, 3), d.left + d.width / 2);
}

TEST(LayOutLineChart, TextAndLegendStayClearOfTheDataAndInsideThePicture) {
    for (const auto& [name, chart] : every_kind()) {
        SCOPED_TRACE(name);
        const PlotLayout l = lay_out_line_chart(chart);
        EXPECT_GE(l.width, 720);
        EXPECT_GE(l.height, 480);
        // Layout boxes are in pixels of the picture, with the origin at its top left corner.
        const PlotBox picture = {0, 0, double(l.width), double(l.height)};
        EXPECT_TRUE(inside(l.plot_area, picture)) << describe(l.plot_area);
        EXPECT_TRUE(inside(l.data_area, l.plot_area));
        EXPECT_GT(l.data_area.width, 0);
        EXPECT_GT(l.data_area.height, 0);
        EXPECT_GT(l.legend.width, 0);
        EXPECT_TRUE(inside(l.legend, picture)) << describe(l.legend);
        EXPECT_FALSE(overlap(l.legend, l.plot_area)) << describe(l.legend) << " " << describe(l.plot_area);

        // A multiset keeps one entry per text, so count tells how many texts of a role were
        // placed.
        std::multiset<PlotTextRole> roles;
        for (size_t i = 0; i < l.texts.size(); ++i) {
            const PlotText& t = l.texts[i];
            roles.insert(t.role);
            EXPECT_GT(t.box.width, 0) << t.text;
            EXPECT_TRUE(inside(t.box, picture)) << t.text << " " << describe(t.box);
            EXPECT_FALSE(overlap(t.box, l.plot_area)) << t.text << " " << describe(t.box);
            if (t.role == PlotTextRole::legend) {
                EXPECT_TRUE(inside(t.box, l.legend)) << t.text;
            }
            if (t.role == PlotTextRole::note) {
                EXPECT_FALSE(overlap(t.box, l.legend));
            }
            // Comparing each text with the earlier ones covers every pair once and never a text
            // with itself.
            for (size_t k = 0; k < i; ++k)
                EXPECT_FALSE(overlap(t.box, l.texts[k].box)) << t.text << " and " << l.texts[k].text;
        }
        // Nothing asked for is dropped but tick labels that would collide.
        EXPECT_EQ(roles.count(PlotTextRole::title), 1u);
        EXPECT_EQ(roles.count(PlotTextRole::x_title), 1u);
        EXPECT_EQ(roles.count(PlotTextRole::y_title), 1u);
        // A label wrapped over several lines is still a single text, so the count equals the
        // number of series even for the crowded chart.
        EXPECT_EQ(roles.count(PlotTextRole::legend), chart.series.size());
        EXPECT_EQ(roles.count(PlotTextRole::note), chart.note.empty() ? 0u : 1u);
        EXPECT_EQ(roles.count(PlotTextRole::y_tick), chart.y.ticks.size());
        if (name == "crowded") {
            // Some of the 101 ticks must be dropped, but more than three have to remain, so that a
            // layout dropping nearly all of them fails as well.
            EXPECT_LT(roles.count(PlotTextRole::x_tick), chart.x.ticks.size());
            EXPECT_GT(roles.count(PlotTextRole::x_tick), 3u);
        } else {
            EXPECT_EQ(roles.count(PlotTextRole::x_tick), chart.x.ticks.size());
        }

        // Places each value of each series through locate_x and locate_y. The inner list adds a
        // band's upper edge; where a series has none, NA takes its place and is skipped, as are
        // gaps in the data.
        for (const PlotSeries& s : chart.series)
            for (size_t i = 0; i < s.x.size(); ++i)
                for (double y : {s.y[i], i < s.y_high.size() ? s.y_high[i] : NA}) {
                    if (!std::isfinite(y)) continue;
                    const double px = locate_x(l, chart.x, s.x[i]), py = locate_y(l, chart.y, y);
                    // The limits are inclusive, because values equal to an axis bound, such as
                    // factor 1 or 256, sit exactly on the edge.
                    EXPECT_TRUE(px >= l.data_area.left && px <= l.data_area.left + l.data_area.width &&
                                py >= l.data_area.top && py <= l.data_area.top + l.data_area.height)
                        << s.label << " point " << i << " at " << px << ", " << py;
                }
    }
}

TEST(LayOutLineChart, GrowsThePictureForText) {
    // The size asked for is a minimum, not a promise: the plot area alone has to be at least 200
    // by 140, more than the 100 rows requested, and the text comes on top of that.
    const PlotLayout small = lay_out_line_chart(merit_chart(), 200, 100);
    EXPECT_GT(small.width, 200);
    EXPECT_GT(small.height, 100);
    EXPECT_GE(small.plot_area.width, 200);
    EXPECT_GE(small.plot_area.height, 140);
    const PlotLayout crowded = lay_out_line_chart(crowded_chart());
    EXPECT_GT(crowded.width, 720);   // the title
    EXPECT_GT(crowded.height, 480);  // twelve legend entries of two lines
}

// Reads a PNG with GDAL: its size and the set of colours of its pixels.
struct ReadBack {
    // The zeros double as the failure result: a file that cannot be opened leaves them as they
    // are, and the size checks of the PNG test then fail.
    int width = 0, height = 0, bands = 0;
    std::set<std::tuple<int, int, int>> colours;
    std::vector<std::tuple<int, int, int>> pixels;  // row by row
    // The first column holding a pixel of exactly that colour; -1 for none.
    int leftmost(int r, int g, int b) const {
        // Pixels are stored row by row, so i % width is the column: in a picture 4 wide, pixel 9
        // is in column 1. With no pixels the loop never runs, so a width of 0 is never a divisor.
        int best = -1;
        for (size_t i = 0; i < pixels.size(); ++i)
            if (pixels[i] == std::make_tuple(r, g, b) && (best < 0 || int(i % width) < best))
                best = int(i % width);
        return best;
    }
};

ReadBack read_png(const std::string& path) {
    // GDAL needs its drivers registered before it can open a file; calling this again for each
    // picture does no harm.
    GDALAllRegister();
    ReadBack r;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return r;
    r.width = GDALGetRasterXSize(ds);
    r.height = GDALGetRasterYSize(ds);
    r.bands = GDALGetRasterCount(ds);
    // With fewer than three bands no colour can be put together, so pixels and colours stay empty.
    if (r.bands >= 3) {
        std::vector<std::vector<uint8_t>> band(3, std::vector<uint8_t>(size_t(r.width) * r.height));
        // GDAL numbers bands from 1, hence b + 1. A failed read sets bands to 0, which the
        // caller's check for three bands reports.
        for (int b = 0; b < 3; ++b)
            if (GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, r.width, r.height, band[b].data(),
                             r.width, r.height, GDT_Byte, 0, 0) != CE_None)
                r.bands = 0;
        for (size_t i = 0; i < band[0].size(); ++i) r.pixels.emplace_back(band[0][i], band[1][i], band[2][i]);
        r.colours.insert(r.pixels.begin(), r.pixels.end());
    }
    GDALClose(ds);
    return r;
}

TEST(WriteLineChartPng, EveryKindOfChartReadsBackWithItsSizeAndColours) {
    TempMapset tmp;
    const char* keep = std::getenv("ORVANE_KEEP_PLOTS");
    // An empty variable counts as unset. Pictures then go to the temporary directory.
    const std::string dir = keep && *keep ? std::string(keep) : tmp.dir;
    for (const auto& [name, chart] : every_kind()) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".png";
        std::string error;
        ASSERT_TRUE(write_line_chart_png(path, chart, error)) << error;
        // Laid out again with the same default size as the writer uses, so the file's dimensions
        // can be compared with it.
        const PlotLayout l = lay_out_line_chart(chart);
        const ReadBack r = read_png(path);
        EXPECT_EQ(r.width, l.width);
        EXPECT_EQ(r.height, l.height);
        EXPECT_EQ(r.bands, 3);
        EXPECT_TRUE(r.colours.count({255, 255, 255}));  // the background
        EXPECT_GT(r.colours.size(), 20u);               // antialiased text and lines, not a blank
        // A marker's inside is its series' colour exactly.
        for (const PlotSeries& s : chart.series)
            if (s.style == PlotStyle::points || (s.style == PlotStyle::line && s.markers)) {
                // Bands and lines without markers are left out, since only a marker is sure to
                // hold pixels of the unmixed colour.
                EXPECT_TRUE(r.colours.count({s.rgb[0], s.rgb[1], s.rgb[2]})) << s.label;
            }
    }
    // Only the pictures: no temporary file stays behind.
    if (!keep || !*keep) {
        // Holds only when the pictures went to the temporary directory; with ORVANE_KEEP_PLOTS set
        // they are elsewhere, in a directory that may hold other files.
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.dir))
            files.insert(entry.path().filename().string());
        EXPECT_EQ(files, (std::set<std::string>{"crowded.png", "demand.png", "merit.png",
                                                "operating_characteristic.png", "scores.png"}));
    }
}

TEST(WriteLineChartPng, AFailedWriteSaysWhyAndWritesNothing) {
    TempMapset tmp;
    std::string error;
    EXPECT_FALSE(write_line_chart_png(tmp.path("no/such/dir/plot.png"), merit_chart(), error));
    EXPECT_NE(error.find("no/such/dir"), std::string::npos) << error;
    // Looks for the topmost missing directory, so creating even part of the path on the way to the
    // failure would show.
    EXPECT_FALSE(file_exists(tmp.path("no")));
    // A directory where the picture should go.
    error.clear();
    EXPECT_FALSE(write_line_chart_png(tmp.dir, merit_chart(), error));
    EXPECT_FALSE(error.empty());
    // Also catches a temporary file left behind by the failed attempt.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir));
}

// A replayed period (start_year before the last observed year) is
// projected from its start year: the projection's first point is the count
// of that year, not of the last observed map.
TEST(DemandPlot, AReplayedPeriodIsProjectedFromItsStartYear) {
    TempMapset mapset;
    Grid g;
    g.rows = 2;
    g.cols = 5;
    // One cell is developed in 2000 and five in 2010, so a projection starting from the wrong map
    // would start from a different count. The files have bare names, which relies on the mapset
    // directory being the working directory.
    write_int_tif("a.tif", g, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write_int_tif("b.tif", g, {1, 1, 1, 1, 0, 1, 0, 0, 0, 0});
    write_int_tif("sub.tif", g, std::vector<int32_t>(10, 1));
    std::string log;
    ASSERT_EQ(run_command(std::string(ORVANE_TOOLS_DIR) +
                              "/orvane-demand observed=a,b years=2000,2010 subregions=sub start_year=2000 "
                              "projection_years=2002,2004,2006,2008,2010 output=d.csv plot=d.png",
                          &log),
              0)
        << log;
    const ReadBack r = read_png(mapset.path("d.png"));
    // The projected (red) and observed (blue) series both begin at 2000;
    // their markers there overlap, the red one on top. Two years later is
    // about 80 pixels to the right.
    const int observed = r.leftmost(30, 90, 200), projected = r.leftmost(200, 40, 30);
    // leftmost gives -1 for a colour that is not there, so a missing series stops the test before
    // the positions are compared.
    ASSERT_GT(observed, 0);
    ASSERT_GT(projected, 0);
    // Twelve pixels allow for the covered part of the observed marker, yet are far less than the
    // 80 or so by which a projection starting in 2002 would be off.
    EXPECT_LE(std::abs(projected - observed), 12)
        << "observed from " << observed << ", projected from " << projected;
}

}  // namespace
