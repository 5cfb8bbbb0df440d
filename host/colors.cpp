// Colour ramps, written as a colour-relief text file, a QGIS style and map
// metadata.
#include "host/colors.h"

#include "host/gdal_internal.h"
#include "host/mapset.h"
#include "host/messages.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace host::detail;

void raster_init_colors(Colors& colors) { colors.rules.clear(); }

void raster_add_c_color_rule(int32_t v1, int r1, int g1, int b1, int32_t v2, int r2, int g2, int b2,
                             Colors& colors) {
    auto clamp = [](int c) { return std::clamp(c, 0, 255); };
    colors.rules.push_back(
        {double(v1), clamp(r1), clamp(g1), clamp(b1), double(v2), clamp(r2), clamp(g2), clamp(b2)});
}

void raster_add_d_color_rule(double v1, int r1, int g1, int b1, double v2, int r2, int g2, int b2,
                             Colors& colors) {
    auto clamp = [](int c) { return std::clamp(c, 0, 255); };
    colors.rules.push_back({v1, clamp(r1), clamp(g1), clamp(b1), v2, clamp(r2), clamp(g2), clamp(b2)});
}

void raster_free_colors(Colors& colors) {
    colors.rules.clear();
    colors.rules.shrink_to_fit();
}

namespace {

struct ColorStop {
    double value;
    int r, g, b;
    bool operator==(const ColorStop&) const = default;
};

// The ends of every ramp in value order; a stop repeated with the same colour
// is kept once. Between consecutive stops both renderers interpolate linearly.
std::vector<ColorStop> color_stops(const Colors& colors) {
    std::vector<ColorStop> stops;
    for (const auto& rule : colors.rules) {
        ColorStop a{rule.value1, rule.r1, rule.g1, rule.b1};
        ColorStop b{rule.value2, rule.r2, rule.g2, rule.b2};
        if (a.value > b.value) std::swap(a, b);
        stops.push_back(a);
        if (!(b == a)) stops.push_back(b);
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const ColorStop& x, const ColorStop& y) { return x.value < y.value; });
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    return stops;
}

std::string hex_color(const ColorStop& s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", s.r, s.g, s.b);
    return buf;
}

std::string qgis_style(const std::vector<ColorStop>& stops) {
    std::string min = stops.empty() ? "0" : format_number(stops.front().value);
    std::string max = stops.empty() ? "0" : format_number(stops.back().value);
    std::ostringstream q;
    q << "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n"
      << "<qgis version=\"3.22.0\" styleCategories=\"Symbology\">\n"
      << "  <pipe>\n"
      << "    <rasterrenderer type=\"singlebandpseudocolor\" band=\"1\" opacity=\"1\" alphaBand=\"-1\""
      << " classificationMin=\"" << min << "\" classificationMax=\"" << max << "\" nodataColor=\"\">\n"
      << "      <rasterTransparency/>\n"
      << "      <minMaxOrigin>\n"
      << "        <limits>None</limits>\n"
      << "        <extent>WholeRaster</extent>\n"
      << "        <statAccuracy>Estimated</statAccuracy>\n"
      << "        <cumulativeCutLower>0.02</cumulativeCutLower>\n"
      << "        <cumulativeCutUpper>0.98</cumulativeCutUpper>\n"
      << "        <stdDevFactor>2</stdDevFactor>\n"
      << "      </minMaxOrigin>\n"
      << "      <rastershader>\n"
      << "        <colorrampshader colorRampType=\"INTERPOLATED\" classificationMode=\"1\" clip=\"0\""
      << " minimumValue=\"" << min << "\" maximumValue=\"" << max << "\" labelPrecision=\"0\">\n";
    for (const auto& s : stops)
        q << "          <item value=\"" << format_number(s.value) << "\" label=\"" << format_number(s.value)
          << "\" color=\"" << hex_color(s) << "\" alpha=\"255\"/>\n";
    q << "        </colorrampshader>\n"
      << "      </rastershader>\n"
      << "    </rasterrenderer>\n"
      << "    <brightnesscontrast brightness=\"0\" contrast=\"0\" gamma=\"1\"/>\n"
      << "    <huesaturation saturation=\"0\" grayscaleMode=\"0\" colorizeOn=\"0\" colorizeRed=\"255\""
      << " colorizeGreen=\"128\" colorizeBlue=\"128\" colorizeStrength=\"100\"/>\n"
      << "    <rasterresampler maxOversampling=\"2\"/>\n"
      << "  </pipe>\n"
      << "  <blendMode>0</blendMode>\n"
      << "</qgis>\n";
    return q.str();
}

}  // namespace

ColorTexts host::detail::color_texts(const Colors& colors) {
    std::vector<ColorStop> stops = color_stops(colors);
    std::ostringstream clr;
    for (const auto& s : stops)
        clr << format_number(s.value) << ' ' << s.r << ' ' << s.g << ' ' << s.b << '\n';
    clr << "nv 0 0 0 0\n";

    std::ostringstream rules;
    for (size_t i = 0; i < colors.rules.size(); ++i) {
        const ColorRule& c = colors.rules[i];
        if (i) rules << "; ";
        rules << format_number(c.value1) << ' ' << c.r1 << ':' << c.g1 << ':' << c.b1 << ' '
              << format_number(c.value2) << ' ' << c.r2 << ':' << c.g2 << ':' << c.b2;
    }
    return {clr.str(), qgis_style(stops), rules.str()};
}

void raster_write_colors(const std::string& name, const std::string& mapset, const Colors& colors) {
    std::string path = host_raster_path(name, mapset);
    if (path.empty()) host_fatal_error(_("Raster map <%s> not found"), name.c_str());
    const ColorTexts texts = color_texts(colors);
    std::string base = strip_tif_extension(path);
    write_text_file_atomically(base + ".clr", texts.clr, "colour file");
    write_text_file_atomically(base + ".qml", texts.qml, "style file");
    write_metadata_items(name, mapset, {{"COLOR_RULES", texts.rules}});
}
