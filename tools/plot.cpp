/*
 * Lays out line charts and renders them to PNG with cairo and pango. Layout measures all text
 * first, derives margins and a picture size from it, and then gives each text and the legend a
 * place in a PlotLayout. Drawing takes its positions from that layout, so the layout must be
 * complete before anything is painted. locate_x and locate_y turn data values into pixels for both
 * stages, which keeps tick labels, grid lines and series aligned.
 */
#include "tools/plot.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <pango/pangocairo.h>

#include "host/files.h"

namespace {

constexpr double kPad = 10;   // picture edge to anything drawn
constexpr double kInset = 8;  // plot frame to the axes' ends: room for a marker on the edge
constexpr double kTick = 5;   // length of a tick mark
constexpr double kGap = 6;    // between a label and what it names
// When margins and text need room, size_picture enlarges the picture instead of letting the plot
// area fall below these sizes.
constexpr double kMinPlotWidth = 200, kMinPlotHeight = 140;
constexpr double kSwatch = 34;  // width of a legend sample
constexpr double kLegendPad = 8;
constexpr double kLegendWrap = 220;  // legend labels and notes longer than this wrap
constexpr double kMarker = 3.5;
constexpr double kBandAlpha = 0.25;
const char* const kTextFont = "Sans 10";
const char* const kTitleFont = "Sans Bold 12";

// A cairo image surface and its context, released together.
struct Drawing {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    // Cairo reports a failed creation through the status of the returned object, not through a
    // null pointer, so nothing is checked here; render_line_chart_png asks for the status before
    // it draws.
    Drawing(int width, int height) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cr = cairo_create(surface);
    }
    ~Drawing() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
};

// A pango layout of one text, with the extent its glyphs and lines take
// relative to where it is drawn from.
struct TextLayout {
    PangoLayout* layout = nullptr;
    PangoRectangle extent{};
    // A wrap width of 0 leaves lines unwrapped, so the text breaks only at its own line ends.
    TextLayout(cairo_t* cr, const std::string& text, PlotTextRole role, double wrap_width) {
        layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font =
            pango_font_description_from_string(role == PlotTextRole::title ? kTitleFont : kTextFont);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        if (wrap_width > 0) {
            // Pango counts in units of 1/PANGO_SCALE pixel, so the width in pixels has to be
            // scaled up.
            pango_layout_set_width(layout, int(wrap_width * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
        // Labels may come from file names or user settings: pango takes UTF-8
        // only, so other bytes are shown as replacement characters.
        if (g_utf8_validate(text.c_str(), gssize(text.size()), nullptr)) {
            pango_layout_set_text(layout, text.c_str(), int(text.size()));
        } else {
            // The repaired copy belongs to this code. Pango keeps its own copy of the text, so it
            // can be freed as soon as the layout has it.
            gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
            pango_layout_set_text(layout, valid, -1);
            g_free(valid);
        }
        // The box holds the ink as well as the logical extent, so that no
        // glyph reaching out of its line is cut at the picture's edge.
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        // Text without ink, such as blanks, has an empty ink box whose position means nothing;
        // taking the logical box instead keeps it out of the union below.
        if (ink.width == 0 || ink.height == 0) ink = logical;
        const int x0 = std::min(ink.x, logical.x), y0 = std::min(ink.y, logical.y);
        const int x1 = std::max(ink.x + ink.width, logical.x + logical.width);
        const int y1 = std::max(ink.y + ink.height, logical.y + logical.height);
        // The origin of the extent can be negative, when a glyph reaches left of the start.
        // draw_text subtracts this origin so that the box, not the pen position, lands where the
        // layout put it.
        extent = {x0, y0, x1 - x0, y1 - y0};
    }
    ~TextLayout() { g_object_unref(layout); }
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;
};

// Sets only the size of the box; left and top are filled in by the placing functions. Role and
// wrap width are stored because draw_text builds the text again from them and must get the same
// line breaks. A vertical text swaps its sides: 80 by 15 becomes 15 by 80.
PlotText measure_text(cairo_t* cr, const std::string& text, PlotTextRole role, double wrap_width = 0,
                      bool vertical = false) {
    const TextLayout t(cr, text, role, wrap_width);
    PlotText out;
    out.text = text;
    out.role = role;
    out.vertical = vertical;
    out.wrap_width = wrap_width;
    out.box.width = vertical ? t.extent.height : t.extent.width;
    out.box.height = vertical ? t.extent.width : t.extent.height;
    return out;
}

// The position of a value between an axis's low (0) and high (1) end; an
// axis without a span puts its one value in the middle.
double axis_fraction(const PlotAxis& axis, double value) {
    // Tested first, since an axis without a span would otherwise give a NaN value a place in the
    // middle.
    if (std::isnan(value)) return value;
    if (axis.log2) {
        const double span = std::log2(axis.high) - std::log2(axis.low);
        if (!(std::isfinite(span) && span > 0)) return 0.5;
        // On an axis from 1 to 16 the value 4 lies at (2 - 0) / 4 = 0.5. Zero gives minus infinity
        // and a negative value NaN, which drawable turns away. Values outside the range are not
        // clamped and give fractions below 0 or above 1.
        return (std::log2(value) - std::log2(axis.low)) / span;
    }
    const double span = axis.high - axis.low;
    if (!(std::isfinite(span) && span > 0)) return 0.5;
    return (value - axis.low) / span;
}

bool on_axis(const PlotAxis& axis, double value) {
    const double f = axis_fraction(axis, value);
    // The tolerance keeps a tick at the very end of the axis when rounding puts it slightly
    // outside. NaN fails both comparisons and so is off the axis.
    return f >= -1e-9 && f <= 1 + 1e-9;
}

bool boxes_overlap(const PlotBox& a, const PlotBox& b) {
    // The comparisons are strict: boxes that merely share an edge do not overlap.
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

double clamp_start(double start, double size, double limit) {
    // The lower bound is applied last, so something too large for the picture starts at the
    // padding and runs over the far end. With size 50 and limit 400, a start of 380 becomes 340.
    return std::max(kPad, std::min(start, limit - kPad - size));
}

// Tick labels of an axis within its range, measured.
std::vector<PlotText> measure_tick_labels(cairo_t* cr, const PlotAxis& axis, PlotTextRole role,
                                          std::vector<double>& at) {
    std::vector<PlotText> labels;
    for (size_t i = 0; i < axis.ticks.size() && i < axis.tick_labels.size(); ++i) {
        // A skipped tick is missing from both the labels and the values in `at`, so the two stay
        // parallel and place_tick_labels can use one index for both.
        if (!std::isfinite(axis.ticks[i]) || !on_axis(axis, axis.ticks[i]) || axis.tick_labels[i].empty())
            continue;
        labels.push_back(measure_text(cr, axis.tick_labels[i], role));
        at.push_back(axis.ticks[i]);
    }
    return labels;
}

// A chart's titles and tick labels, measured before anything is placed.
struct ChartTexts {
    PlotText title, x_title, y_title;
    std::vector<double> x_at, y_at;  // the values the tick labels stand at
    std::vector<PlotText> x_ticks, y_ticks;
    double x_tick_width = 0, x_tick_height = 0, y_tick_width = 0, y_tick_height = 0;
};

// The column to the right of the plot area: the legend, then the note.
struct SideColumn {
    std::vector<PlotText> entries;
    double legend_width = 0, legend_height = 0;
    PlotText note;
    double width = 0, height = 0;
};

struct Margins {
    double left = 0, right = 0, top = 0, bottom = 0;
};

ChartTexts measure_chart_texts(cairo_t* cr, const LineChart& chart) {
    ChartTexts t;
    // Titles are measured even when empty, and pango gives an empty text the height of a line.
    // That is why the margins and the placing code test the string and not the size of the box.
    t.title = measure_text(cr, chart.title, PlotTextRole::title);
    t.x_title = measure_text(cr, chart.x.title, PlotTextRole::x_title);
    t.y_title = measure_text(cr, chart.y.title, PlotTextRole::y_title, 0, true);
    t.x_ticks = measure_tick_labels(cr, chart.x, PlotTextRole::x_tick, t.x_at);
    t.y_ticks = measure_tick_labels(cr, chart.y, PlotTextRole::y_tick, t.y_at);
    for (const PlotText& tick : t.x_ticks) {
        t.x_tick_width = std::max(t.x_tick_width, tick.box.width);
        t.x_tick_height = std::max(t.x_tick_height, tick.box.height);
    }
    for (const PlotText& tick : t.y_ticks) {
        t.y_tick_width = std::max(t.y_tick_width, tick.box.width);
        t.y_tick_height = std::max(t.y_tick_height, tick.box.height);
    }
    return t;
}

SideColumn measure_side_column(cairo_t* cr, const LineChart& chart) {
    SideColumn column;
    double label_width = 0;
    for (const PlotSeries& s : chart.series) {
        if (s.label.empty()) continue;
        column.entries.push_back(measure_text(cr, s.label, PlotTextRole::legend, kLegendWrap));
        label_width = std::max(label_width, column.entries.back().box.width);
        // A row is as high as its text, but at least 15 so that a marker fits, plus 4 to the next
        // row. place_side_column steps through the rows with the same sums; change both together
        // or the entries leave the frame.
        column.legend_height += std::max(column.entries.back().box.height, 2 * kMarker + 8) + 4;
    }
    column.legend_width = column.entries.empty() ? 0 : 2 * kLegendPad + kSwatch + kGap + label_width;
    // Padding above and below, less the gap after the last row: three rows of 15 give 3 * 19 + 16
    // - 4 = 69.
    if (!column.entries.empty()) column.legend_height += 2 * kLegendPad - 4;
    if (!chart.note.empty()) {
        // The note is measured twice: unwrapped to learn its natural width, then wrapped to the
        // legend's width or, if larger, its natural width up to the wrap limit. With a legend of
        // 120 and a natural width of 300 it wraps at 221; the added pixel is slack against
        // breaking a note that just fits.
        const double natural = measure_text(cr, chart.note, PlotTextRole::note).box.width;
        column.note = measure_text(cr, chart.note, PlotTextRole::note,
                                   std::max(column.legend_width, std::min(natural, kLegendWrap)) + 1);
    }
    column.width = std::max(column.legend_width, column.note.box.width);
    column.height = column.legend_height +
                    (chart.note.empty() ? 0 : column.note.box.height + (column.entries.empty() ? 0 : kGap));
    return column;
}

// Margins around the plot area; a tick label may stand out beyond the
// frame by half its size less the inset.
Margins find_margins(const LineChart& chart, const ChartTexts& t, const SideColumn& column) {
    Margins m;
    const double y_title_width = chart.y.title.empty() ? 0 : t.y_title.box.width + kGap;
    // The first sum stacks y title, y labels, gap and tick mark; the second is the overhang of an
    // x label centred on the left end of the axis. With a y title of 21, y labels 30 wide and x
    // labels 40 wide these are 72 and 43, so the margin is 72.
    m.left = std::max(kPad + y_title_width + t.y_tick_width + kGap + kTick,
                      kPad + y_title_width + t.x_tick_width / 2 - kInset);
    m.right = kPad + std::max(0.0, t.x_tick_width / 2 - kInset);
    // Must agree with place_side_column, which starts the column two gaps right of the plot area:
    // a column of 150 needs 10 + 150 + 12 = 172.
    if (column.width > 0) m.right = std::max(m.right, kPad + column.width + 2 * kGap);
    m.top = kPad + std::max(0.0, t.y_tick_height / 2 - kInset);
    if (!chart.title.empty()) m.top = std::max(m.top, kPad + t.title.box.height + 2 * kGap);
    m.bottom = kPad + kTick + kGap + t.x_tick_height;
    if (!chart.x.title.empty()) m.bottom += t.x_title.box.height + kGap;
    return m;
}

// The picture's size and its plot and data areas. The picture grows where
// the text would not fit the size asked for.
void size_picture(PlotLayout& out, const ChartTexts& t, const SideColumn& column, const Margins& m, int width,
                  int height) {
    // With margins of 72 and 172 a requested width of 300 becomes at least 72 + 200 + 172 = 444; a
    // larger request is kept and the plot area takes the extra room.
    double w = std::max({double(width), m.left + kMinPlotWidth + m.right, t.title.box.width + 2 * kPad,
                         t.x_title.box.width + 2 * kPad});
    // The y axis title stays beside the plot area, clear of the x axis's text.
    double h = std::max(double(height),
                        m.top + std::max({kMinPlotHeight, column.height, t.y_title.box.height}) + m.bottom);
    out.width = int(std::ceil(w));
    out.height = int(std::ceil(h));
    // The areas are derived from the rounded size, so the fraction of a pixel gained by rounding
    // up goes to the plot area and the margins stay exact.
    w = out.width;
    h = out.height;
    out.plot_area = {m.left, m.top, w - m.left - m.right, h - m.top - m.bottom};
    const PlotBox& plot = out.plot_area;
    // Data ends kInset inside the frame, more than the marker radius, so a marker on the end of an
    // axis is not cut by the clip at the frame.
    out.data_area = {plot.left + kInset, plot.top + kInset, plot.width - 2 * kInset,
                     plot.height - 2 * kInset};
}

void place_titles(PlotLayout& out, const LineChart& chart, const ChartTexts& texts) {
    const PlotBox& plot = out.plot_area;
    const double w = out.width, h = out.height;
    if (!chart.title.empty()) {
        PlotText t = texts.title;
        // Centred on the plot area rather than the picture, then moved inward if a long title
        // would pass the padding.
        t.box.left = clamp_start(plot.left + (plot.width - t.box.width) / 2, t.box.width, w);
        t.box.top = kPad;
        out.texts.push_back(t);
    }
    if (!chart.x.title.empty()) {
        PlotText t = texts.x_title;
        t.box.left = clamp_start(plot.left + (plot.width - t.box.width) / 2, t.box.width, w);
        t.box.top = h - kPad - t.box.height;
        out.texts.push_back(t);
    }
    if (!chart.y.title.empty()) {
        PlotText t = texts.y_title;
        t.box.left = kPad;
        t.box.top = clamp_start(plot.top + (plot.height - t.box.height) / 2, t.box.height, h);
        out.texts.push_back(t);
    }
}

// Tick labels that would touch a neighbour are left out (their tick and
// grid line stay).
void place_tick_labels(PlotLayout& out, const LineChart& chart, const ChartTexts& texts) {
    const PlotBox& plot = out.plot_area;
    // Only labels added from here on can be neighbours, which leaves the titles already in the
    // list out of the comparison.
    const size_t first_tick = out.texts.size();
    auto place_tick = [&](PlotText t) {
        PlotBox spaced = t.box;
        // Two pixels of room are asked for on the left and right, none above or below. The label
        // placed first wins, and x labels are not compared with y labels.
        spaced.left -= 2;
        spaced.width += 4;
        for (size_t i = first_tick; i < out.texts.size(); ++i)
            if (out.texts[i].role == t.role && boxes_overlap(spaced, out.texts[i].box)) return;
        out.texts.push_back(t);
    };
    for (size_t i = 0; i < texts.x_ticks.size(); ++i) {
        PlotText t = texts.x_ticks[i];
        // locate_x reads the data area of `out`, so size_picture must have run before.
        t.box.left = locate_x(out, chart.x, texts.x_at[i]) - t.box.width / 2;
        t.box.top = plot.top + plot.height + kTick + kGap;
        place_tick(t);
    }
    for (size_t i = 0; i < texts.y_ticks.size(); ++i) {
        PlotText t = texts.y_ticks[i];
        t.box.left = plot.left - kTick - kGap - t.box.width;
        t.box.top = locate_y(out, chart.y, texts.y_at[i]) - t.box.height / 2;
        place_tick(t);
    }
}

void place_side_column(PlotLayout& out, const LineChart& chart, const SideColumn& column) {
    const PlotBox& plot = out.plot_area;
    const double column_left = plot.left + plot.width + 2 * kGap;
    if (!column.entries.empty()) {
        out.legend = {column_left, plot.top, column.legend_width, column.legend_height};
        double y = plot.top + kLegendPad;
        for (PlotText t : column.entries) {
            const double row = std::max(t.box.height, 2 * kMarker + 8);
            t.box.left = column_left + kLegendPad + kSwatch + kGap;
            t.box.top = y + (row - t.box.height) / 2;
            // The middle of the row is stored with its text, so that draw_legend can set the
            // sample level with it without repeating the row sums.
            t.legend_entry = y + row / 2;
            out.texts.push_back(t);
            y += row + 4;
        }
    }
    if (!chart.note.empty()) {
        PlotText note = column.note;
        note.box.left = column_left;
        note.box.top = plot.top + (column.entries.empty() ? 0 : column.legend_height + kGap);
        out.texts.push_back(note);
    }
}

PlotLayout lay_out(cairo_t* cr, const LineChart& chart, int width, int height) {
    PlotLayout out;
    // The order matters: margins need the measured texts and side column, the picture size needs
    // the margins, and the placing functions read the plot and data areas that size_picture fills
    // in.
    const ChartTexts texts = measure_chart_texts(cr, chart);
    // The legend and the note make a column to the right of the plot area.
    const SideColumn column = measure_side_column(cr, chart);
    const Margins margins = find_margins(chart, texts, column);
    size_picture(out, texts, column, margins, width, height);
    place_titles(out, chart, texts);
    place_tick_labels(out, chart, texts);
    place_side_column(out, chart, column);
    return out;
}

void set_colour(cairo_t* cr, const int rgb[3], double alpha = 1) {
    cairo_set_source_rgba(cr, rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, alpha);
}

void draw_marker(cairo_t* cr, double x, double y) {
    // Without a new sub-path cairo_arc would join any current point to the start of the circle
    // with a straight line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, kMarker, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

void set_line(cairo_t* cr, const PlotSeries& s) {
    set_colour(cr, s.rgb);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const double dashes[] = {7, 4};
    // The dash pattern stays on the context after a stroke, so a solid series must pass a count of
    // 0 to switch off the one set before it.
    cairo_set_dash(cr, dashes, s.dashed ? 2 : 0, 0);
}

// Beyond the end of a list the value is NaN, so a series with lists of unequal length loses the
// unmatched points instead of reading past the end.
double value_at(const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : std::nan(""); }

// The points of a series that can be drawn: x and y (and the high edge of
// a band) with a place on their axes, so not NaN, nor 0 or less on a log2
// axis. Runs of them are drawn as one line or area.
bool drawable(const LineChart& chart, const PlotSeries& s, size_t i) {
    auto placed = [](const PlotAxis& axis, double v) { return std::isfinite(axis_fraction(axis, v)); };
    if (!placed(chart.x, value_at(s.x, i)) || !placed(chart.y, value_at(s.y, i))) return false;
    // For a band this also proves that y_high has an entry at i, which draw_series relies on when
    // it indexes that list directly.
    return s.style != PlotStyle::band || placed(chart.y, value_at(s.y_high, i));
}

void draw_series(cairo_t* cr, const PlotLayout& layout, const LineChart& chart, const PlotSeries& s) {
    const size_t n = std::min(s.x.size(), s.y.size());
    auto px = [&](size_t i) { return locate_x(layout, chart.x, s.x[i]); };
    auto py = [&](double v) { return locate_y(layout, chart.y, v); };
    if (s.style == PlotStyle::band) {
        set_colour(cr, s.rgb, kBandAlpha);
        for (size_t i = 0; i < n;) {
            if (!drawable(chart, s, i)) {
                ++i;
                continue;
            }
            // Collects a run of drawable points from i up to, but not including, end, so that a
            // gap in the data splits the band into separate areas.
            size_t end = i;
            while (end < n && drawable(chart, s, end)) ++end;
            cairo_move_to(cr, px(i), py(s.y[i]));
            for (size_t k = i + 1; k < end; ++k) cairo_line_to(cr, px(k), py(s.y[k]));
            // Returns along the high edge from end - 1 down to i. For i = 2 and end = 5 the
            // outline goes through low values 2, 3, 4 and then high values 4, 3, 2 before it
            // closes.
            for (size_t k = end; k-- > i;) cairo_line_to(cr, px(k), py(s.y_high[k]));
            cairo_close_path(cr);
            // A band of one point is a bar from its low to its high value.
            if (end == i + 1) {
                // The outline of a single point has no area, so a fill would show nothing; it is
                // stroked as wide as a marker instead.
                cairo_set_line_width(cr, 2 * kMarker);
                cairo_stroke(cr);
            } else {
                cairo_fill(cr);
            }
            i = end;
        }
        return;
    }
    if (s.style == PlotStyle::line) {
        set_line(cr, s);
        for (size_t i = 0; i + 1 < n; ++i) {
            // A segment needs both of its ends. A point with gaps on both sides gets no line and
            // shows only if the series has markers.
            if (!drawable(chart, s, i) || !drawable(chart, s, i + 1)) continue;
            // The pen is set down only at the start of a run; later segments go on from the
            // current point, so the joins are rounded and the dashes run on through them.
            if (i == 0 || !drawable(chart, s, i - 1)) cairo_move_to(cr, px(i), py(s.y[i]));
            cairo_line_to(cr, px(i + 1), py(s.y[i + 1]));
        }
        cairo_stroke(cr);
    }
    if (s.style == PlotStyle::points || s.markers) {
        set_colour(cr, s.rgb);
        for (size_t i = 0; i < n; ++i)
            if (drawable(chart, s, i)) draw_marker(cr, px(i), py(s.y[i]));
    }
}

void draw_legend_sample(cairo_t* cr, const PlotSeries& s, double left, double middle) {
    if (s.style == PlotStyle::band) {
        set_colour(cr, s.rgb, kBandAlpha);
        cairo_rectangle(cr, left, middle - 6, kSwatch, 12);
        cairo_fill(cr);
        return;
    }
    if (s.style == PlotStyle::line) {
        set_line(cr, s);
        cairo_move_to(cr, left, middle);
        cairo_line_to(cr, left + kSwatch, middle);
        cairo_stroke(cr);
    }
    if (s.style == PlotStyle::points || s.markers) {
        set_colour(cr, s.rgb);
        draw_marker(cr, left + kSwatch / 2, middle);
    }
}

void draw_text(cairo_t* cr, const PlotText& t) {
    // Built with the same text, role and wrap width as in measure_text, so lines break as they did
    // when the box was sized.
    TextLayout layout(cr, t.text, t.role, t.wrap_width);
    const double grey = t.role == PlotTextRole::x_tick || t.role == PlotTextRole::y_tick ? 0.2 : 0;
    cairo_save(cr);
    cairo_set_source_rgb(cr, grey, grey, grey);
    if (t.vertical) {
        // Turned a quarter left, read from the bottom up: the layout's x runs
        // up the picture, its y to the right.
        cairo_translate(cr, t.box.left - layout.extent.y, t.box.top + layout.extent.width + layout.extent.x);
        cairo_rotate(cr, -std::numbers::pi / 2);
        // The layout was made before the rotation and has to be told of the context's new
        // transformation before it is shown.
        pango_cairo_update_layout(cr, layout.layout);
        cairo_move_to(cr, 0, 0);
    } else {
        cairo_move_to(cr, t.box.left - layout.extent.x, t.box.top - layout.extent.y);
    }
    pango_cairo_show_layout(cr, layout.layout);
    cairo_restore(cr);
}

// Lines of one pixel on pixel centres stay sharp.
double crisp(double v) { return std::floor(v) + 0.5; }

// The grid lines and tick marks of the axes, and the frame of the plot area.
void draw_grid(cairo_t* cr, const PlotLayout& layout, const LineChart& chart) {
    const PlotBox& plot = layout.plot_area;
    const double plot_right = plot.left + plot.width, plot_bottom = plot.top + plot.height;
    cairo_set_line_width(cr, 1);
    for (double v : chart.x.ticks) {
        // The same range test as for the tick labels, but without the test for an empty label, so
        // unlabelled ticks keep their grid line and mark.
        if (!std::isfinite(v) || !on_axis(chart.x, v)) continue;
        const double x = crisp(locate_x(layout, chart.x, v));
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, x, plot.top);
        cairo_line_to(cr, x, plot_bottom);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, x, plot_bottom);
        cairo_line_to(cr, x, plot_bottom + kTick);
        cairo_stroke(cr);
    }
    for (double v : chart.y.ticks) {
        if (!std::isfinite(v) || !on_axis(chart.y, v)) continue;
        const double y = crisp(locate_y(layout, chart.y, v));
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, plot.left, y);
        cairo_line_to(cr, plot_right, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, plot.left - kTick, y);
        cairo_line_to(cr, plot.left, y);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    // Whole-number sides from a corner on a pixel centre put the right and bottom edges on pixel
    // centres too.
    cairo_rectangle(cr, crisp(plot.left), crisp(plot.top), std::round(plot.width), std::round(plot.height));
    cairo_stroke(cr);
}

// Spreads under lines, lines under points; nothing outside the frame.
void draw_all_series(cairo_t* cr, const PlotLayout& layout, const LineChart& chart) {
    const PlotBox& plot = layout.plot_area;
    cairo_save(cr);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    // A clip can only shrink until the state is restored; without the save and restore around it
    // the legend and the texts outside the frame would be cut away. It follows the frame, not the
    // data area, so values slightly out of range still show within the inset.
    cairo_clip(cr);
    for (PlotStyle style : {PlotStyle::band, PlotStyle::line, PlotStyle::points})
        for (const PlotSeries& s : chart.series)
            if (s.style == style) draw_series(cr, layout, chart, s);
    cairo_restore(cr);
}

// The legend's frame and a sample of each labelled series beside its text.
void draw_legend(cairo_t* cr, const PlotLayout& layout, const LineChart& chart) {
    if (!(layout.legend.width > 0)) return;
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, crisp(layout.legend.left), crisp(layout.legend.top), std::round(layout.legend.width),
                    std::round(layout.legend.height));
    cairo_stroke(cr);
    // Walks series and placed texts side by side: the first labelled series belongs to the first
    // legend text, and so on. This holds because measure_side_column skips empty labels in the
    // same way and place_side_column keeps the order.
    size_t entry = 0;
    for (const PlotSeries& s : chart.series) {
        if (s.label.empty()) continue;
        while (entry < layout.texts.size() && layout.texts[entry].role != PlotTextRole::legend) ++entry;
        if (entry == layout.texts.size()) break;
        draw_legend_sample(cr, s, layout.legend.left + kLegendPad, layout.texts[entry].legend_entry);
        ++entry;
    }
}

void draw_chart(cairo_t* cr, const PlotLayout& layout, const LineChart& chart) {
    // A new RGB24 surface is black, so the white background has to be painted before anything
    // else.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_grid(cr, layout, chart);
    draw_all_series(cr, layout, chart);
    draw_legend(cr, layout, chart);
    // A legend sample can leave its dash pattern on the context, whereas draw_all_series restores
    // the state it changed.
    cairo_set_dash(cr, nullptr, 0, 0);
    for (const PlotText& t : layout.texts) draw_text(cr, t);
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    // Cairo hands over the PNG in pieces; each is appended to the string that
    // render_line_chart_png passes as closure.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string tick_label(double value) {
    char buf[32];
    // Ten significant digits hide the rounding of the tick products: 0.30000000000000004 is shown
    // as 0.3.
    std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

}  // namespace

PlotAxis linear_axis(const std::string& title, double high) {
    // Zero, negative and NaN highs fall back to an axis from 0 to 1; an infinite one is caught by
    // the other overload.
    return linear_axis(title, 0, high > 0 ? high : 1);
}

PlotAxis linear_axis(const std::string& title, double low, double high) {
    PlotAxis axis;
    axis.title = title;
    if (!std::isfinite(low) || !std::isfinite(high)) low = 0, high = 1;
    if (!(high > low)) {
        // One value: a round span around it.
        const double half = low == 0 ? 1 : std::abs(low) / 2;
        low -= half;
        high += half;
    }
    // The steps are tried from fine to coarse, and the first that covers the range in at most six
    // intervals is taken. For 4 to 12 the magnitude is 1: a step of 1 needs 8 intervals, a step of
    // 2 needs 6 - 2 = 4, so the ticks are 4, 6, 8, 10 and 12.
    const double magnitude = std::pow(10.0, std::floor(std::log10(high - low)));
    double step = 5 * magnitude;
    for (double m : {0.1, 0.2, 0.5, 1.0, 2.0})
        if (std::ceil(high / (m * magnitude) - 1e-9) - std::floor(low / (m * magnitude) + 1e-9) <= 6) {
            step = m * magnitude;
            break;
        }
    // Both ends move outward to whole steps, so the axis covers the data and starts and ends on a
    // tick. The small term absorbs division error: 0.3 / 0.1 comes out just under 3 and would
    // otherwise be floored to 2.
    const long first = long(std::floor(low / step + 1e-9));
    const long last = long(std::ceil(high / step - 1e-9));
    axis.low = double(first) * step;
    axis.high = double(last) * step;
    for (long i = first; i <= last; ++i) {
        // + 0.0 turns a negative zero into zero.
        const double v = double(i) * step + 0.0;
        axis.ticks.push_back(v);
        axis.tick_labels.push_back(tick_label(v));
    }
    return axis;
}

PlotLayout lay_out_line_chart(const LineChart& chart, int width, int height) {
    // Pango needs a cairo context to measure text, but the size of its surface has no effect on
    // the result, so one pixel is enough.
    Drawing scratch(1, 1);
    return lay_out(scratch.cr, chart, width, height);
}

double locate_x(const PlotLayout& layout, const PlotAxis& axis, double value) {
    // Fraction 0 is the left edge of the data area, not of the frame. A value without a finite
    // fraction gives a position that is not finite either, so callers filter with on_axis or
    // drawable first.
    return layout.data_area.left + axis_fraction(axis, value) * layout.data_area.width;
}

double locate_y(const PlotLayout& layout, const PlotAxis& axis, double value) {
    // Picture y grows downward, hence the 1 minus: with top 30 and height 200 a fraction of 0.25
    // lands at 30 + 150 = 180.
    return layout.data_area.top + (1 - axis_fraction(axis, value)) * layout.data_area.height;
}

bool render_line_chart_png(const LineChart& chart, std::string& png, std::string& error, int width,
                           int height) {
    const PlotLayout layout = lay_out_line_chart(chart, width, height);
    png.clear();
    cairo_status_t status;
    {
        Drawing drawing(layout.width, layout.height);
        // Cairo keeps the first error on the context and ignores later drawing calls, so one check
        // before and one after the drawing are enough.
        status = cairo_status(drawing.cr);
        if (status == CAIRO_STATUS_SUCCESS) {
            draw_chart(drawing.cr, layout, chart);
            // Finishes pending drawing, so that the pixels are complete when the surface is
            // encoded.
            cairo_surface_flush(drawing.surface);
            status = cairo_status(drawing.cr);
        }
        if (status == CAIRO_STATUS_SUCCESS)
            status = cairo_surface_write_to_png_stream(drawing.surface, append_bytes, &png);
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        // On this path `png` may hold the pieces written before the failure, so callers must go by
        // the return value.
        error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

bool write_line_chart_png(const std::string& path, const LineChart& chart, std::string& error, int width,
                          int height) {
    // Checked first, so a path that cannot be created fails before the chart is rendered. If
    // rendering fails afterwards, the write below is not reached.
    if (!host_check_file_creatable(path, error)) return false;
    std::string png;
    if (!render_line_chart_png(chart, png, error, width, height)) return false;
    // The bytes go in whole under a temporary name renamed into place.
    return host_write_text_file(path, png, error);
}
