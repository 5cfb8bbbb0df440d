#include "src/output.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"

namespace {

// Abandons a new map whose writing is cut short by a fatal error, so that no
// half-written map is left behind.
struct NewMap {
    int fd;
    NewMap(const std::string& name, RasterType type) : fd(raster_open_new(name, type)) {}
    NewMap(const NewMap&) = delete;
    NewMap& operator=(const NewMap&) = delete;
    ~NewMap() {
        if (fd < 0) return;
        try {
            raster_unopen(fd);
        } catch (...) {}
    }
    void close() {
        int f = fd;
        fd = -1;
        raster_close(f);
    }
};

// Value written for a stored `developed` value that is not null; null
// (RASTER_INT_NULL) where the map shows nothing.
inline int32_t developed_output_value(int32_t stored, bool use_climate) {
    if (!use_climate) return stored;
    if (stored == DEVELOPED_CANDIDATE) return RASTER_INT_NULL;
    if (stored <= -2) return stored + 1;  // abandoned in step n becomes -n
    return stored;
}

DateTime year_datetime(int year) {
    DateTime dt;
    host_datetime_set_type(dt, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 0);
    host_datetime_set_year(dt, year);
    return dt;
}

}  // namespace

std::string name_for_step(const std::string& basename, int step, int num_steps) {
    // log10 of a count below 1 has no digit count; such a run has no steps.
    int digits = num_steps >= 1 ? static_cast<int>(std::log10(static_cast<double>(num_steps)) + 1) : 1;
    return host_generate_basename(basename, step + 1, digits, 0);
}

void output_developed_step(LayerStore& layers, const std::string& name, int first_year, int last_year,
                           int num_steps, bool use_climate) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();

    NewMap out(name, CELL_INT);
    std::vector<int32_t> buf = raster_allocate_c_buf();
    for (int row = 0; row < rows; row++) {
        raster_set_c_null_value(buf.data(), cols);
        for (int col = 0; col < cols; col++) {
            int32_t stored = segment_get_value<int32_t>(layers.developed, row, col);
            if (stored == RASTER_INT_NULL) continue;
            buf[col] = developed_output_value(stored, use_climate);
        }
        raster_put_c_row(out.fd, buf.data());
    }

    // Colours, history and time stamp go with the map: it appears with all
    // of them or not at all.
    Colors colors;
    raster_init_colors(colors);
    if (use_climate)
        raster_add_c_color_rule(-num_steps, 230, 163, 255, -1, 60, 0, 80, colors);
    else
        raster_add_c_color_rule(-1, 180, 255, 160, -1, 180, 255, 160, colors);
    raster_add_c_color_rule(0, 200, 200, 200, 0, 200, 200, 200, colors);
    raster_add_c_color_rule(1, 255, 100, 50, num_steps, 255, 255, 0, colors);
    raster_set_colors(out.fd, colors);
    raster_free_colors(colors);

    History history;
    raster_short_history(name, "raster", history);
    raster_command_history(history);
    raster_set_history(out.fd, history);

    TimeStamp timestamp;
    if (last_year < 0)
        create_timestamp(first_year, timestamp);
    else
        create_timestamp_range(first_year, last_year, timestamp);
    host_set_raster_timestamp(out.fd, timestamp);
    out.close();

    host_message(_("Raster map <%s> created"), name.c_str());
}

void output_step(Segment& layer, LayerStore& layers, const std::string& name, RasterType type) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const size_t cell = raster_cell_size(type);
    // Each cell is copied into the row buffer at its column: a wider layer
    // cell would run past the buffer.
    if (layer.cell_bytes != cell)
        host_fatal_error("Cannot write raster map <%s>: layer cells of %zu bytes, map cells of %zu",
                         name.c_str(), layer.cell_bytes, cell);

    NewMap out(name, type);
    std::vector<unsigned char> buf = raster_allocate_buf(type);
    for (int row = 0; row < rows; row++) {
        raster_set_null_value(buf.data(), cols, type);
        unsigned char* ptr = buf.data();
        for (int col = 0; col < cols; col++, ptr += cell) {
            if (segment_get_value<int32_t>(layers.developed, row, col) == RASTER_INT_NULL) continue;
            segment_get(layer, ptr, row, col);
        }
        raster_put_row(out.fd, buf.data(), type);
    }
    out.close();

    host_message(_("Raster map <%s> created"), name.c_str());
}

void create_timestamp(int year, TimeStamp& ts) {
    DateTime dt = year_datetime(year);
    host_init_timestamp(ts);
    host_set_timestamp(ts, dt);
}

void create_timestamp_range(int first_year, int last_year, TimeStamp& ts) {
    DateTime first = year_datetime(first_year);
    DateTime last = year_datetime(last_year);
    host_init_timestamp(ts);
    host_set_timestamp_range(ts, first, last);
}
