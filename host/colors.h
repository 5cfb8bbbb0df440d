// Colours of raster maps: linear ramps between two values, stored beside the
// map for other programs to draw it with, and what the values mean: a map of
// classes names each of its values, a continuous map labels its ramp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ColorRule {
    double value1;
    int r1, g1, b1;
    double value2;
    int r2, g2, b2;
};
// A value and what it means ("undeveloped", "developed in step 2").
struct ColorLabel {
    double value;
    std::string label;
};
struct Colors {
    std::vector<ColorRule> rules;
    // With `classes` the map holds only the labelled values, each drawn in
    // the colour the rules give it (a paletted style, an attribute table);
    // otherwise the labels name values along the ramp.
    std::vector<ColorLabel> labels;
    bool classes = false;
};
void raster_init_colors(Colors& colors);
// A class of a map of classes: its value and name.
void raster_add_color_class(double value, const std::string& label, Colors& colors);
// A label shown at `value` in the legend of a ramp.
void raster_add_color_label(double value, const std::string& label, Colors& colors);
// The colour the rules give `value` (the last rule holding it wins, as in
// drawing); false when no rule holds it.
bool raster_color_of(const Colors& colors, double value, int rgb[3]);
void raster_add_c_color_rule(int32_t v1, int r1, int g1, int b1, int32_t v2, int r2, int g2, int b2,
                             Colors& colors);
// Stores the ramps with the map: a colour-relief text file "<map>.clr"
// beside it (gdaldem color-relief format), a QGIS style "<map>.qml", and the
// rules as map metadata.
void raster_write_colors(const std::string& name, const std::string& mapset, const Colors& colors);
void raster_free_colors(Colors& colors);
// A ramp between two floating-point values (maps of shares or means).
void raster_add_d_color_rule(double v1, int r1, int g1, int b1, double v2, int r2, int g2, int b2,
                             Colors& colors);
