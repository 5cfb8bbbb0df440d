// Colours of raster maps: linear ramps between two values, stored beside the
// map for other programs to draw it with.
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
struct Colors {
    std::vector<ColorRule> rules;
};
void raster_init_colors(Colors& colors);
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
