#include "tools/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// 5 x 7 glyphs, one text row of five columns per pixel row.
struct Glyph {
    char c;
    const char* rows[7];
};

const Glyph kFont[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'/', {"....#", "...#.", "...#.", "..#..", ".#...", ".#...", "#...."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {'%', {"##..#", "##..#", "...#.", "..#..", ".#...", "#..##", "#..##"}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'b', {"#....", "#....", "####.", "#...#", "#...#", "#...#", "####."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###."}},
    {'d', {"....#", "....#", ".####", "#...#", "#...#", "#...#", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."}},
    {'g', {".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'j', {"...#.", ".....", "..##.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'p', {".....", ".....", "####.", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".....", ".####", "#...#", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
    {'y', {".....", ".....", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####"}},
};

constexpr int kScale = 2;  // pixels per font pixel
constexpr int kCharWidth = 6 * kScale;

struct Canvas {
    Picture& pic;
    void set(int x, int y, const int rgb[3]) {
        if (x < 0 || y < 0 || x >= pic.width || y >= pic.height) return;
        uint8_t* p = &pic.rgb[(size_t(y) * pic.width + x) * 3];
        for (int k = 0; k < 3; ++k) p[k] = uint8_t(rgb[k]);
    }
    void rect(int x0, int y0, int x1, int y1, const int rgb[3]) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) set(x, y, rgb);
    }
    // A line two pixels wide; dashed lines draw 8 of every 14 pixels.
    void line(double x0, double y0, double x1, double y1, const int rgb[3], bool dashed, int& phase) {
        const int steps = int(std::max(std::abs(x1 - x0), std::abs(y1 - y0))) + 1;
        for (int i = 0; i <= steps; ++i, ++phase) {
            if (dashed && phase % 14 >= 8) continue;
            const double t = double(i) / steps;
            const int x = int(std::lround(x0 + t * (x1 - x0)));
            const int y = int(std::lround(y0 + t * (y1 - y0)));
            rect(x, y, x + 1, y + 1, rgb);
        }
    }
    void text(int x, int y, const std::string& s, const int rgb[3]) {
        for (char ch : s) {
            const char c = char(std::tolower(static_cast<unsigned char>(ch)));
            for (const Glyph& g : kFont) {
                if (g.c != c) continue;
                for (int r = 0; r < 7; ++r)
                    for (int k = 0; k < 5; ++k)
                        if (g.rows[r][k] == '#')
                            rect(x + k * kScale, y + r * kScale, x + k * kScale + kScale - 1,
                                 y + r * kScale + kScale - 1, rgb);
            }
            x += kCharWidth;
        }
    }
};

int text_width(const std::string& s) { return int(s.size()) * kCharWidth; }

double axis_position(const PlotAxis& axis, double v) {
    if (axis.log2) return (std::log2(v) - std::log2(axis.low)) / (std::log2(axis.high) - std::log2(axis.low));
    return (v - axis.low) / (axis.high - axis.low);
}

}  // namespace

PlotAxis linear_axis(const std::string& title, double high) {
    PlotAxis axis;
    axis.title = title;
    if (!(high > 0)) high = 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(high)));
    double step = magnitude;
    for (double m : {0.1, 0.2, 0.5, 1.0, 2.0})
        if (high / (m * magnitude) <= 6) {
            step = m * magnitude;
            break;
        }
    axis.low = 0;
    axis.high = std::ceil(high / step - 1e-9) * step;
    for (int i = 0; i * step <= axis.high + step * 1e-9; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", i * step);
        axis.ticks.push_back(i * step);
        axis.tick_labels.push_back(buf);
    }
    return axis;
}

Picture draw_line_chart(const LineChart& chart, int width, int height) {
    Picture pic;
    pic.width = width;
    pic.height = height;
    pic.rgb.assign(size_t(width) * height * 3, 255);
    Canvas canvas{pic};
    const int black[3] = {0, 0, 0}, grid[3] = {225, 225, 225};
    const int left = 90, right = width - 30, top = 64, bottom = height - 70;
    auto px = [&](double x) { return left + axis_position(chart.x, x) * (right - left); };
    auto py = [&](double y) { return bottom - axis_position(chart.y, y) * (bottom - top); };

    canvas.text((width - text_width(chart.title)) / 2, 10, chart.title, black);
    for (size_t i = 0; i < chart.y.ticks.size(); ++i) {
        const int y = int(std::lround(py(chart.y.ticks[i])));
        canvas.rect(left, y, right, y, grid);
        canvas.text(left - 8 - text_width(chart.y.tick_labels[i]), y - 7, chart.y.tick_labels[i], black);
    }
    for (size_t i = 0; i < chart.x.ticks.size(); ++i) {
        const int x = int(std::lround(px(chart.x.ticks[i])));
        canvas.rect(x, top, x, bottom, grid);
        canvas.text(x - text_width(chart.x.tick_labels[i]) / 2, bottom + 8, chart.x.tick_labels[i], black);
    }
    canvas.rect(left, top, left + 1, bottom, black);
    canvas.rect(left, bottom, right, bottom + 1, black);
    canvas.text((left + right - text_width(chart.x.title)) / 2, height - 30, chart.x.title, black);
    canvas.text(8, top - 26, chart.y.title, black);

    for (const PlotSeries& s : chart.series) {
        int phase = 0;
        for (size_t i = 0; i + 1 < s.x.size(); ++i)
            if (std::isfinite(s.y[i]) && std::isfinite(s.y[i + 1]))
                canvas.line(px(s.x[i]), py(s.y[i]), px(s.x[i + 1]), py(s.y[i + 1]), s.rgb, s.dashed, phase);
        if (s.markers)
            for (size_t i = 0; i < s.x.size(); ++i)
                if (std::isfinite(s.y[i])) {
                    const int x = int(std::lround(px(s.x[i]))), y = int(std::lround(py(s.y[i])));
                    canvas.rect(x - 3, y - 3, x + 4, y + 4, s.rgb);
                }
    }
    // The legend goes over the lines, on a white box.
    const int white[3] = {255, 255, 255};
    canvas.rect(right - 236, top + 2, right - 2, top + 12 + 22 * int(chart.series.size()), white);
    int legend_y = top + 8;
    for (const PlotSeries& s : chart.series) {
        int phase = 0;
        canvas.line(right - 230, legend_y + 6, right - 196, legend_y + 6, s.rgb, s.dashed, phase);
        canvas.text(right - 188, legend_y, s.label, black);
        legend_y += 22;
    }
    return pic;
}
