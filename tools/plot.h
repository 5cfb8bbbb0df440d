// Line charts for people: axes with tick labels and titles, series drawn as
// lines, points or shaded bands, a legend beside the plot area and an
// optional note under it. Drawn with cairo; text is set and measured with
// pango, so the margins are made to fit the text as it is really drawn and
// nothing is clipped or covers the data.
#pragma once

#include <string>
#include <vector>

enum class PlotStyle {
    line,    // a line through the points, with markers unless `markers` is false
    points,  // markers only (a score per evaluation, per parameter value)
    band,    // the area between `y` (low edge) and `y_high`: a spread, e.g. min to max
};

struct PlotSeries {
    std::string label;         // its legend entry; empty leaves it out of the legend
    std::vector<double> x, y;  // NaN values leave a gap
    int rgb[3] = {0, 0, 0};
    bool dashed = false;
    bool markers = true;
    PlotStyle style = PlotStyle::line;
    std::vector<double> y_high = {};  // bands only: the high edge, one per x
};

struct PlotAxis {
    std::string title;  // with the unit, e.g. "year" or "developed area (cells)"
    double low = 0, high = 1;
    std::vector<double> ticks;
    std::vector<std::string> tick_labels;  // one per tick
    bool log2 = false;                     // positions by log2 of the value
};

struct LineChart {
    std::string title;
    PlotAxis x, y;
    std::vector<PlotSeries> series;
    std::string note;  // shown under the legend, e.g. "9 points"; empty for none
};

// Ticks from 0 to a round number at or above `high` (y axes of counts and
// shares).
PlotAxis linear_axis(const std::string& title, double high);
// Ticks on round numbers from at or below `low` to at or above `high` (values
// that may be negative, such as scores).
PlotAxis linear_axis(const std::string& title, double low, double high);

// A rectangle in picture pixels, from the top left corner.
struct PlotBox {
    double left = 0, top = 0, width = 0, height = 0;
};

enum class PlotTextRole { title, x_title, y_title, x_tick, y_tick, legend, note };

struct PlotText {
    std::string text;
    PlotTextRole role = PlotTextRole::title;
    PlotBox box;              // the text's extent as drawn
    bool vertical = false;    // turned a quarter left (the y axis title)
    double wrap_width = 0;    // lines broken at this width in pixels; 0 for none
    double legend_entry = 0;  // legend texts: the middle of their entry's row
};

// Where everything of a chart goes. The picture grows beyond the size asked
// for when the text needs it.
struct PlotLayout {
    int width = 0, height = 0;
    PlotBox plot_area;  // the frame of the axes; series are drawn inside only
    PlotBox data_area;  // where the axes' low and high map: inset so markers stay inside
    PlotBox legend;     // width 0 when no series has a label
    std::vector<PlotText> texts;
};

// Lays the chart out from the measured extents of its text: the margins fit
// the tick labels, axis titles and title, the legend and note sit to the
// right of the plot area, tick labels that would overlap their neighbour
// are left out.
PlotLayout lay_out_line_chart(const LineChart& chart, int width = 720, int height = 480);

// The picture position of a value on an axis of a laid-out chart.
double locate_x(const PlotLayout& layout, const PlotAxis& axis, double value);
double locate_y(const PlotLayout& layout, const PlotAxis& axis, double value);

// Draws the chart into the bytes of a PNG file, for callers that place it
// together with other outputs. On false `error` says why.
bool render_line_chart_png(const LineChart& chart, std::string& png, std::string& error, int width = 720,
                           int height = 480);
// Draws the chart and writes it as a PNG file at `path`, under a temporary
// name in the same directory renamed into place, so that the file is
// complete or left as it was. On false `error` says why.
bool write_line_chart_png(const std::string& path, const LineChart& chart, std::string& error,
                          int width = 720, int height = 480);
