// Colour ramps, written as a colour-relief text file, a QGIS style and map
// metadata. A map of classes gets a paletted style, one entry per class.
#include "host/colors.h"

#include "host/gdal_internal.h"
#include "host/mapset.h"
#include "host/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

using namespace host::detail;

// Clearing keeps the vectors' capacity, where raster_free_colors asks for the memory back. The add
// functions only append, so a Colors reused for a second map must pass through here first, or the
// old rules and labels would be written with the new ones.
void raster_init_colors(Colors& colors) {
    colors.rules.clear();
    colors.labels.clear();
    colors.classes = false;
}

// One class turns the whole table into a map of classes until raster_init_colors or
// raster_free_colors resets it; plain labels added before or after then become palette entries
// too. No colour is given here: a rule must hold the value, else the class is drawn black.
void raster_add_color_class(double value, const std::string& label, Colors& colors) {
    colors.classes = true;
    colors.labels.push_back({value, label});
}

void raster_add_color_label(double value, const std::string& label, Colors& colors) {
    colors.labels.push_back({value, label});
}

// The array rgb is written only when a rule holds the value, so a caller must preset it or test
// the result.
bool raster_color_of(const Colors& colors, double value, int rgb[3]) {
    bool found = false;
    for (const ColorRule& rule : colors.rules) {
        const double lo = std::min(rule.value1, rule.value2), hi = std::max(rule.value1, rule.value2);
        // The test is negated so that a NaN value, for which both comparisons are false, matches
        // no rule.
        if (!(value >= lo && value <= hi)) continue;
        // The position is measured from value1, not from the lower end, so a rule given downwards
        // keeps each colour at its own end: from 10 to 0, the value 2 gives (2 - 10) / (0 - 10) =
        // 0.8, close to the second colour. Equal ends would divide by zero and take the first
        // colour instead.
        const double t = hi == lo ? 0 : (value - rule.value1) / (rule.value2 - rule.value1);
        const int from[3] = {rule.r1, rule.g1, rule.b1}, to[3] = {rule.r2, rule.g2, rule.b2};
        // Rounds to the nearest step: halfway from 0 to 255 is 127.5, stored as 128. As t lies
        // between 0 and 1, channels within 0 to 255 stay there.
        for (int i = 0; i < 3; ++i) rgb[i] = int(std::lround(from[i] + t * (to[i] - from[i])));
        // The loop goes on after a match so that a later rule can overwrite the colour: with rules
        // 0 to 10 and 10 to 20, the value 10 gets the first colour of the second rule.
        found = true;
    }
    return found;
}

void raster_add_c_color_rule(int32_t v1, int r1, int g1, int b1, int32_t v2, int r2, int g2, int b2,
                             Colors& colors) {
    // A channel of 300 is stored as 255 and one of -5 as 0; hex_color depends on this range for
    // its two digits per channel.
    auto clamp = [](int c) { return std::clamp(c, 0, 255); };
    colors.rules.push_back(
        {double(v1), clamp(r1), clamp(g1), clamp(b1), double(v2), clamp(r2), clamp(g2), clamp(b2)});
}

void raster_add_d_color_rule(double v1, int r1, int g1, int b1, double v2, int r2, int g2, int b2,
                             Colors& colors) {
    auto clamp = [](int c) { return std::clamp(c, 0, 255); };
    colors.rules.push_back({v1, clamp(r1), clamp(g1), clamp(b1), v2, clamp(r2), clamp(g2), clamp(b2)});
}

// Leaves the same empty state as raster_init_colors, so the object can be filled again.
void raster_free_colors(Colors& colors) {
    colors.rules.clear();
    colors.rules.shrink_to_fit();
    colors.labels.clear();
    colors.labels.shrink_to_fit();
    colors.classes = false;
}

namespace {

struct ColorStop {
    double value;
    int r, g, b;
    // Compares the value and all three channels, so two stops at one value with different colours
    // count as different.
    bool operator==(const ColorStop&) const = default;
};

// Text safe inside a double-quoted XML attribute.
std::string xml_attribute(const std::string& text) {
    // The output is built in one pass over the input, so the ampersand of an entity just written
    // is not escaped again.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The ends of every ramp in value order; a stop repeated with the same colour
// is kept once. Between consecutive stops both renderers interpolate linearly.
std::vector<ColorStop> color_stops(const Colors& colors) {
    // Rules 0 to 10 and 10 to 20 that share a colour at 10 give the stops 0, 10 and 20. When their
    // colours at 10 differ, both stops stay, which draws a sharp step there.
    std::vector<ColorStop> stops;
    for (const auto& rule : colors.rules) {
        ColorStop a{rule.value1, rule.r1, rule.g1, rule.b1};
        ColorStop b{rule.value2, rule.r2, rule.g2, rule.b2};
        // The whole stop is swapped, so each colour moves with its value.
        if (a.value > b.value) std::swap(a, b);
        stops.push_back(a);
        if (!(b == a)) stops.push_back(b);
    }
    // The sort must be stable: stops at one value keep the order of their rules, so at a step the
    // colour of the lower ramp stays before that of the upper one when the rules were added
    // upwards. It also brings equal stops together, as std::unique drops only neighbours.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const ColorStop& x, const ColorStop& y) { return x.value < y.value; });
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    return stops;
}

// The buffer holds exactly the hash sign, six digits and the terminating zero, which is enough
// only for channels from 0 to 255.
std::string hex_color(const ColorStop& s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", s.r, s.g, s.b);
    return buf;
}

// The label of a value: its own when one is given, else the number.
std::string label_of(const Colors& colors, double value) {
    // Values are compared exactly, and the first label given for a value wins.
    for (const ColorLabel& l : colors.labels)
        if (l.value == value) return l.label;
    return format_number(value);
}

// Stops of the ramp with every labelled value between its ends added in
// the colour the ramp gives it, so that the legend shows each label.
std::vector<ColorStop> labelled_stops(const Colors& colors, std::vector<ColorStop> stops) {
    // On a ramp from black at 0 to white at 10, a label at 5 adds a stop of 128, 128, 128. The
    // search covers stops added by earlier turns of this loop, so two labels at one value add one
    // stop. A label that no rule holds adds none and does not show.
    for (const ColorLabel& l : colors.labels) {
        int rgb[3];
        const bool on_stop =
            std::any_of(stops.begin(), stops.end(), [&](const ColorStop& s) { return s.value == l.value; });
        if (!on_stop && raster_color_of(colors, l.value, rgb))
            stops.push_back({l.value, rgb[0], rgb[1], rgb[2]});
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const ColorStop& x, const ColorStop& y) { return x.value < y.value; });
    return stops;
}

const char* kQmlHeader =
    "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n"
    "<qgis version=\"3.22.0\" styleCategories=\"Symbology\">\n"
    "  <pipe>\n";

const char* kQmlFooter =
    "    <brightnesscontrast brightness=\"0\" contrast=\"0\" gamma=\"1\"/>\n"
    "    <huesaturation saturation=\"0\" grayscaleMode=\"0\" colorizeOn=\"0\" colorizeRed=\"255\""
    " colorizeGreen=\"128\" colorizeBlue=\"128\" colorizeStrength=\"100\"/>\n"
    "    <rasterresampler maxOversampling=\"2\"/>\n"
    "  </pipe>\n"
    "  <blendMode>0</blendMode>\n"
    "</qgis>\n";

// A map of classes: one palette entry per class, in value order.
std::string qgis_paletted_style(const Colors& colors) {
    // Sorts a copy, as the caller's labels are const and keep the order in which they were added.
    std::vector<ColorLabel> classes = colors.labels;
    std::stable_sort(classes.begin(), classes.end(),
                     [](const ColorLabel& x, const ColorLabel& y) { return x.value < y.value; });
    std::ostringstream q;
    q << kQmlHeader
      << "    <rasterrenderer type=\"paletted\" band=\"1\" opacity=\"1\" alphaBand=\"-1\" nodataColor=\"\">\n"
      << "      <rasterTransparency/>\n"
      << "      <colorPalette>\n";
    for (const ColorLabel& c : classes) {
        // Black is what remains for a class that no rule holds, since raster_color_of then leaves
        // the array alone.
        int rgb[3] = {0, 0, 0};
        raster_color_of(colors, c.value, rgb);
        q << "        <paletteEntry value=\"" << format_number(c.value) << "\" color=\""
          << hex_color({c.value, rgb[0], rgb[1], rgb[2]}) << "\" alpha=\"255\" label=\""
          << xml_attribute(c.label) << "\"/>\n";
    }
    q << "      </colorPalette>\n"
      << "    </rasterrenderer>\n"
      << kQmlFooter;
    return q.str();
}

std::string qgis_style(const Colors& colors, const std::vector<ColorStop>& stops) {
    // The stops arrive sorted, so the first and last are the ends of the ramp; without any stop
    // both limits are 0.
    std::string min = stops.empty() ? "0" : format_number(stops.front().value);
    std::string max = stops.empty() ? "0" : format_number(stops.back().value);
    std::ostringstream q;
    q << kQmlHeader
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
        q << "          <item value=\"" << format_number(s.value) << "\" label=\""
          << xml_attribute(label_of(colors, s.value)) << "\" color=\"" << hex_color(s)
          << "\" alpha=\"255\"/>\n";
    q << "        </colorrampshader>\n"
      << "      </rastershader>\n"
      << "    </rasterrenderer>\n"
      << kQmlFooter;
    return q.str();
}

}  // namespace

// Makes all three texts in memory and touches no file; raster_write_colors stores them.
ColorTexts host::detail::color_texts(const Colors& colors) {
    std::vector<ColorStop> stops = color_stops(colors);
    std::ostringstream clr;
    for (const auto& s : stops)
        clr << format_number(s.value) << ' ' << s.r << ' ' << s.g << ' ' << s.b << '\n';
    // In gdaldem's format nv stands for the nodata value; its fourth number is an alpha of 0,
    // fully transparent.
    clr << "nv 0 0 0 0\n";

    // The metadata keeps the rules as they were added, neither sorted nor turned round, for
    // example "0 255:0:0 10 255:255:0", with "; " between rules.
    std::ostringstream rules;
    for (size_t i = 0; i < colors.rules.size(); ++i) {
        const ColorRule& c = colors.rules[i];
        if (i) rules << "; ";
        rules << format_number(c.value1) << ' ' << c.r1 << ':' << c.g1 << ':' << c.b1 << ' '
              << format_number(c.value2) << ' ' << c.r2 << ':' << c.g2 << ':' << c.b2;
    }
    // Labelled stops go into the style only; the colour-relief text has just the ends of the
    // rules.
    const std::string qml =
        colors.classes ? qgis_paletted_style(colors) : qgis_style(colors, labelled_stops(colors, stops));
    return {clr.str(), qml, rules.str()};
}

void raster_write_colors(const std::string& name, const std::string& mapset, const Colors& colors) {
    std::string path = host_raster_path(name, mapset);
    if (path.empty()) host_fatal_error(_("Raster map <%s> not found"), name.c_str());
    const ColorTexts texts = color_texts(colors);
    // The companions take the map's path without its extension, the base name under which QGIS
    // looks for a default style.
    std::string base = strip_tif_extension(path);
    write_text_file_atomically(base + ".clr", texts.clr, "colour file");
    write_text_file_atomically(base + ".qml", texts.qml, "style file");
    write_metadata_items(name, mapset, {{"COLOR_RULES", texts.rules}});
}
