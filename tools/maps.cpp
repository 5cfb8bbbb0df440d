/*
 * Moves raster maps and text between disk and memory for the tools: headers are compared, cells
 * read into flat vectors, float maps and files written, numbers formatted for CSV. The readers and
 * the map writer share one layout, row by row over the current raster window, so a vector read
 * under one window must not be written under another. A grid check starts from one map's header
 * and compares later maps against it. Mismatched grids, bad cell values and unwritable files end
 * in a fatal error naming the option, while map_reads_whole leaves the decision to its caller.
 */
#include "tools/maps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"

namespace {

// The tolerance is a millionth of a cell, so it scales with the grid: for a resolution of 30,
// bounds may differ by 0.00003. It absorbs rounding in stored bounds without accepting a shifted
// grid.
bool near(double a, double b, double res) { return std::abs(a - b) <= 1e-6 * res; }

}  // namespace

GridCheck start_grid_check(const std::string& name) {
    GridCheck check;
    check.first_name = name;
    check.first = raster_get_cellhd(name, "");
    return check;
}

// Cell sizes need no test of their own: equal row and column counts over equal bounds imply them.
// The bounds are judged by the first map's resolution.
void check_same_grid(const GridCheck& check, const std::string& key, const std::string& name) {
    const Region g = raster_get_cellhd(name, "");
    const Region& f = check.first;
    const bool same = g.rows == f.rows && g.cols == f.cols && near(g.north, f.north, f.ns_res) &&
                      near(g.south, f.south, f.ns_res) && near(g.west, f.west, f.ew_res) &&
                      near(g.east, f.east, f.ew_res);
    if (!same)
        host_fatal_error(_("Option <%s>: raster map <%s> (%d rows, %d columns) is not on the grid of <%s> "
                           "(%d rows, %d columns, same bounds needed)"),
                         key.c_str(), name.c_str(), g.rows, g.cols, check.first_name.c_str(), f.rows, f.cols);
}

std::vector<int32_t> read_int_cells(const std::string& name) {
    InputRaster map(name);
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<int32_t> cells(size_t(rows) * size_t(cols));
    // The row is widened to size_t before multiplying, so the offset cannot overflow int on a
    // large grid.
    for (int row = 0; row < rows; ++row) raster_get_row(map.fd, &cells[size_t(row) * cols], row, CELL_INT);
    return cells;
}

std::vector<float> read_float_cells(const std::string& name) {
    InputRaster map(name);
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<float> cells(size_t(rows) * size_t(cols));
    for (int row = 0; row < rows; ++row) raster_get_row(map.fd, &cells[size_t(row) * cols], row, CELL_FLOAT);
    return cells;
}

std::vector<int8_t> read_developed_cells(const std::string& key, const std::string& name) {
    // Read exactly, a row at a time: a fraction read as a whole number would
    // be truncated to 0 (undeveloped) without a word.
    InputRaster map(name);
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<int8_t> cells(size_t(rows) * size_t(cols));
    // One row of doubles is reused, so the wide type costs memory for a single row while the
    // result keeps one byte per cell.
    std::vector<double> row_values(static_cast<size_t>(cols));
    for (int row = 0; row < rows; ++row) {
        raster_get_row(map.fd, row_values.data(), row, CELL_DOUBLE);
        for (int col = 0; col < cols; ++col) {
            const double v = row_values[size_t(col)];
            int8_t& cell = cells[size_t(row) * size_t(cols) + size_t(col)];
            // No data can arrive as NaN or as the integer null converted to double. Both must be
            // caught here, or the integer null would fall through to the fatal error.
            if (std::isnan(v) || v == double(RASTER_INT_NULL)) {
                cell = CELL_EXCLUDED;
            } else if (v == 0 || v == 1) {
                cell = int8_t(v);
            } else {
                // Reached by values such as 0.5 or 2. Row and column are reported counting from 1.
                host_fatal_error(
                    _("Option <%s>: raster map <%s> holds %.9g at row %d, column %d; a developed "
                      "map holds only 1 (developed), 0 (undeveloped) and no data"),
                    key.c_str(), name.c_str(), v, row + 1, col + 1);
            }
        }
    }
    return cells;
}

// An existing file is refused first unless overwriting is allowed; only then is the path tested
// for writing.
void check_output_file(const std::string& key, const std::string& path) {
    if (host_file_exists(path) && !host_overwrite_allowed())
        host_fatal_error(_("Option <%s>: file <%s> exists. Use --overwrite to replace it."), key.c_str(),
                         path.c_str());
    std::string error;
    if (!host_check_file_creatable(path, error))
        host_fatal_error(_("Option <%s>: cannot write <%s>: %s"), key.c_str(), path.c_str(), error.c_str());
}

void write_output_file(const std::string& key, const std::string& path, const std::string& text) {
    std::string error;
    if (!host_write_text_file(path, text, error))
        host_fatal_error(_("Option <%s>: cannot write <%s>: %s"), key.c_str(), path.c_str(), error.c_str());
    host_verbose_message(_("File <%s> written"), path.c_str());
}

// `cells` must hold rows times columns of the current window, since its size is not checked.
void write_float_map(const std::string& name, const std::vector<float>& cells, const Ramp& ramp) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    int fd = raster_open_new(name, CELL_FLOAT);
    try {
        for (int row = 0; row < rows; ++row) raster_put_row(fd, &cells[size_t(row) * cols], CELL_FLOAT);
        // Set before the close, so that they arrive with the map.
        Colors colors;
        raster_init_colors(colors);
        // A single rule spans the whole ramp, from the low value and colour to the high ones.
        colors.rules.push_back(ColorRule{ramp.low, ramp.low_rgb[0], ramp.low_rgb[1], ramp.low_rgb[2],
                                         ramp.high, ramp.high_rgb[0], ramp.high_rgb[1], ramp.high_rgb[2]});
        if (!ramp.low_label.empty()) raster_add_color_label(ramp.low, ramp.low_label, colors);
        if (!ramp.high_label.empty()) raster_add_color_label(ramp.high, ramp.high_label, colors);
        raster_set_colors(fd, colors);
        if (!ramp.description.empty()) raster_set_description(fd, ramp.description);
        if (!ramp.values.empty()) raster_set_metadata(fd, "VALUES", ramp.values);
        History history;
        raster_short_history(name, "raster", history);
        raster_command_history(history);
        raster_set_history(fd, history);
    } catch (...) {
        // Gives up the unfinished map before passing the exception on. The close stands outside
        // the try, so a map is never both closed and unopened here.
        raster_unopen(fd);
        throw;
    }
    raster_close(fd);
    host_message(_("Raster map <%s> created"), name.c_str());
}

bool map_reads_whole(const std::string& path) {
    std::string error;
    if (raster_file_reads_whole(path, error)) return true;
    // The reason goes only to the debug output; the caller learns just that the read failed.
    host_debug(1, "<%s> does not read whole: %s", path.c_str(), error.c_str());
    return false;
}

// Takes the fewest significant digits, from 6 up, that read back as the same double; 17 always
// suffice. For 1234567, six digits give 1.23457e+06, which differs, and seven give 1234567.
std::string format_csv_number(double value) {
    if (std::isnan(value)) return "NA";
    char buf[64];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

// Compares as float, for which 9 digits suffice: 0.1f comes out as 0.1, where format_csv_number
// would spell out the digits of its double value, 0.10000000149011612.
std::string format_csv_float(float value) {
    if (std::isnan(value)) return "NA";
    char buf[64];
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, double(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    return buf;
}
