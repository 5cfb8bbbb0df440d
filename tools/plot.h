// Line charts drawn into a picture: axes with tick labels, one line per
// series, a legend. Text is drawn with a small built-in bitmap font (digits,
// lower-case letters and a few signs), so no font files are needed.
#pragma once

#include <string>
#include <vector>

#include "host/picture.h"

struct PlotSeries {
    std::string label;
    std::vector<double> x, y;  // NaN values leave a gap
    int rgb[3] = {0, 0, 0};
    bool dashed = false;
    bool markers = true;
};

struct PlotAxis {
    std::string title;
    double low = 0, high = 1;
    std::vector<double> ticks;
    std::vector<std::string> tick_labels;  // one per tick
    bool log2 = false;                     // positions by log2 of the value
};

struct LineChart {
    std::string title;
    PlotAxis x, y;
    std::vector<PlotSeries> series;
};

// Ticks from 0 to a round number at or above `high` (y axes of counts and
// shares).
PlotAxis linear_axis(const std::string& title, double high);

Picture draw_line_chart(const LineChart& chart, int width = 720, int height = 480);
