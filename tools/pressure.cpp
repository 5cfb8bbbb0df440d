/*
 * Turns a map of developed cells into a map of development pressure: a layer held in a temporary
 * file is seeded with zeros and nulls, each developed cell spreads its kernel over it, and the
 * cells are read back row by row for writing as a coloured map. The kernel settings must be made
 * first, since the update works from them. Grid sizes are taken from the current region at each
 * step, so the region must stay the same throughout.
 */
#include "tools/pressure.h"

#include <cmath>
#include <limits>

#include "host/messages.h"
#include "host/raster.h"
#include "tools/maps.h"

void open_pressure_layer(Segment& pressure, const std::vector<int8_t>& developed) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    SegmentGeometry geometry;
    // Rounding up counts a partly filled tile at the edge: 130 rows by 64 columns give 3 * 1 = 3
    // tiles.
    geometry.segments_in_memory = ((rows + 63) / 64) * ((cols + 63) / 64);
    open_layer(pressure, geometry, sizeof(float), "Cannot open the development pressure layer");
    std::vector<float> row_cells(static_cast<size_t>(cols));
    for (int row = 0; row < rows; ++row) {
        // NaN plus a number is still NaN, so no later addition can turn an excluded cell into a
        // valued one.
        for (int col = 0; col < cols; ++col)
            row_cells[size_t(col)] = developed[size_t(row) * cols + col] == CELL_EXCLUDED
                                         ? std::numeric_limits<float>::quiet_NaN()
                                         : 0.0f;
        segment_put_row(pressure, row_cells.data(), row);
    }
}

std::vector<float> pressure_cells(Segment& pressure) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<float> cells(size_t(rows) * size_t(cols));
    for (int row = 0; row < rows; ++row) segment_get_row(pressure, &cells[size_t(row) * cols], row);
    return cells;
}

std::vector<float> development_pressure(const std::vector<int8_t>& developed,
                                        const DevPressureSettings& settings) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    Segment pressure;
    open_pressure_layer(pressure, developed);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col)
            if (developed[size_t(row) * cols + col] == 1)
                update_development_pressure_precomputed(row, col, pressure, settings);
        host_percent(row, rows, 5);
    }
    host_percent(rows, rows, 5);
    // The cells must be copied out before the layer is closed.
    std::vector<float> cells = pressure_cells(pressure);
    // Its temporary file goes with it.
    segment_close(pressure);
    return cells;
}

DevPressureSettings pressure_settings(const std::string& approach, int neighbourhood, double gamma,
                                      double scaling_factor) {
    DevPressureSettings settings;
    // Single-precision kernel parameters, as the run converts them.
    settings.scaling_factor = static_cast<float>(scaling_factor);
    settings.gamma = static_cast<float>(gamma);
    settings.neighbourhood = neighbourhood;
    // An unknown word used to become gravity without a word said.
    if (!devpressure_approach_of(approach, settings.approach))
        host_fatal_error(_("Unknown development pressure approach <%s> (one of %s)"), approach.c_str(),
                         devpressure_approach_list());
    // Comes last, so that the settings it is given are already complete.
    initialize_devpressure_matrix(settings, raster_window_rows(), raster_window_cols());
    return settings;
}

void write_pressure_map(const std::string& name, const std::vector<float>& cells) {
    float high = 0;
    for (float v : cells)
        if (!std::isnan(v) && v > high) high = v;
    Ramp ramp;
    // With no pressure above 0 the ramp runs up to 1, since a top of 0 would leave no range above
    // the zero of the low label.
    ramp.high = high > 0 ? high : 1;
    ramp.low_rgb[0] = 255, ramp.low_rgb[1] = 255, ramp.low_rgb[2] = 204;
    ramp.high_rgb[0] = 189, ramp.high_rgb[1] = 0, ramp.high_rgb[2] = 38;
    ramp.low_label = _("0: no developed cell within reach");
    ramp.high_label = host_format(_("%g: the highest pressure"), ramp.high);
    ramp.description = _("development pressure");
    ramp.values =
        _("null: developed or excluded; 0 and more: the pressure of the developed cells around the cell");
    write_float_map(name, cells, ramp);
}
