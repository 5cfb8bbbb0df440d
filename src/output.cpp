/*
 * Writes layers of the run as raster maps, row by row, leaving null the cells that are null in
 * `developed`. A writer opens a NewMap, puts its rows, attaches what describes the map, closes it
 * and only then reports it; an exception before the close abandons the map. The development and
 * adaptation maps also get colours, class labels, metadata, history and a time stamp, while
 * output_step writes bare values. step_map_table links option keys to small adapters that pick the
 * year of the step and call these writers.
 */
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
    // Negative once close() has taken over, which tells the destructor that nothing is left to
    // abandon.
    int fd;
    NewMap(const std::string& name, RasterType type) : fd(raster_open_new(name, type)) {}
    NewMap(const NewMap&) = delete;
    NewMap& operator=(const NewMap&) = delete;
    ~NewMap() {
        if (fd < 0) return;
        // The destructor may run while a fatal error unwinds the stack, and a second exception
        // leaving it would terminate the program.
        try {
            raster_unopen(fd);
        } catch (...) {}
    }
    void close() {
        int f = fd;
        // Cleared before the call, so that if raster_close throws, the destructor does not also
        // unopen a map already handed over for closing.
        fd = -1;
        raster_close(f);
    }
};

// Value written for a stored `developed` value that is not null; null
// (RASTER_INT_NULL) where the map shows nothing.
inline int32_t developed_output_value(int32_t stored, bool use_climate) {
    // Without climate the stored coding goes out as it is, undeveloped cells included.
    if (!use_climate) return stored;
    if (stored == DEVELOPED_CANDIDATE) return RASTER_INT_NULL;
    // Stored -2 becomes -1 and stored -4 becomes -3, so abandoned cells fill the range -num_steps
    // to -1 that the colour rules and class labels cover.
    if (stored <= -2) return stored + 1;  // abandoned in step n becomes -n
    return stored;
}

void set_history(int fd, const std::string& name) {
    History history;
    raster_short_history(name, "raster", history);
    raster_command_history(history);
    raster_set_history(fd, history);
}

void write_layer_rows(Segment& layer, LayerStore& layers, int fd, RasterType type);

DateTime year_datetime(int year) {
    DateTime dt;
    // The year is both the first and the last field of the date, so the stamp claims no month or
    // day.
    host_datetime_set_type(dt, DATETIME_ABSOLUTE, DATETIME_YEAR, DATETIME_YEAR, 0);
    host_datetime_set_year(dt, year);
    return dt;
}

}  // namespace

std::string name_for_step(const std::string& basename, int step, int num_steps) {
    // log10 of a count below 1 has no digit count; such a run has no steps.
    int digits = num_steps >= 1 ? static_cast<int>(std::log10(static_cast<double>(num_steps)) + 1) : 1;
    // `step` is 0-based and names are 1-based: step 0 of 12 passes number 1 with 2 digits. The
    // equal width keeps the maps of a run in step order when sorted by name.
    return host_generate_basename(basename, step + 1, digits, 0);
}

void output_developed_step(LayerStore& layers, const std::string& name, int first_year, int last_year,
                           int num_steps, bool use_climate, const std::vector<int>& step_years) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();

    NewMap out(name, CELL_INT);
    std::vector<int32_t> buf = raster_allocate_c_buf();
    for (int row = 0; row < rows; row++) {
        // Cells skipped below would otherwise keep the value of the row before.
        raster_set_c_null_value(buf.data(), cols);
        for (int col = 0; col < cols; col++) {
            int32_t stored = segment_get_value<int32_t>(layers.developed, row, col);
            // Null is tested ahead of the conversion, whose shift of values of -2 and below has no
            // case for it.
            if (stored == RASTER_INT_NULL) continue;
            buf[col] = developed_output_value(stored, use_climate);
        }
        raster_put_c_row(out.fd, buf.data());
    }

    // Colours, classes, history and time stamp go with the map: it appears
    // with all of them or not at all.
    Colors colors;
    raster_init_colors(colors);
    // A climate run both hides undeveloped cells and records abandonment, so one flag answers for
    // `floods` and `abandoned`. The metadata text below gets the same pair, to keep labels and
    // description in agreement.
    add_development_classes(colors, num_steps, use_climate, use_climate, step_years);
    raster_set_colors(out.fd, colors);
    raster_free_colors(colors);
    raster_set_description(out.fd, use_climate ? _("development state (flood run: undeveloped cells are no "
                                                   "data, cells abandoned in step n are -n)")
                                               : _("development state"));
    raster_set_metadata(out.fd, "VALUES", development_values_text(num_steps, use_climate, use_climate));
    set_history(out.fd, name);

    TimeStamp timestamp;
    if (last_year < 0)
        create_timestamp(first_year, timestamp);
    else
        create_timestamp_range(first_year, last_year, timestamp);
    host_set_raster_timestamp(out.fd, timestamp);
    out.close();

    host_message(_("Raster map <%s> created"), name.c_str());
}

// `layer` supplies the values and `layers` only the null mask, through `developed`.
void output_step(Segment& layer, LayerStore& layers, const std::string& name, RasterType type) {
    NewMap out(name, type);
    write_layer_rows(layer, layers, out.fd, type);
    out.close();
    host_message(_("Raster map <%s> created"), name.c_str());
}

void output_adaptation_step(LayerStore& layers, const std::string& name, int year) {
    NewMap out(name, CELL_INT);
    write_layer_rows(layers.adaptation, layers, out.fd, CELL_INT);

    // No adaptation in grey, then the return periods from light to dark blue.
    struct Level {
        int years, r, g, b;
    };
    // Colour and label of a level come from the same entry. The VALUES text further down repeats
    // these numbers by hand, so the two must change together.
    constexpr Level levels[] = {{0, 220, 220, 220},  {2, 198, 219, 239}, {5, 158, 202, 225},
                                {10, 107, 174, 214}, {20, 66, 146, 198}, {50, 33, 113, 181},
                                {100, 8, 69, 148}};
    Colors colors;
    raster_init_colors(colors);
    for (const Level& l : levels) {
        // Both ends of the rule are the same value, so each level has one flat colour and nothing
        // is blended between, say, 10 and 20.
        raster_add_c_color_rule(l.years, l.r, l.g, l.b, l.years, l.r, l.g, l.b, colors);
        raster_add_color_class(l.years,
                               l.years == 0 ? std::string(_("not adapted"))
                                            : host_format(_("adapted to %d-year floods"), l.years),
                               colors);
    }
    raster_set_colors(out.fd, colors);
    raster_free_colors(colors);
    raster_set_description(out.fd,
                           _("flood adaptation: return period in years of the floods a cell withstands"));
    raster_set_metadata(out.fd, "VALUES",
                        _("null: excluded; 0: not adapted; n (2, 5, 10, 20, 50, 100): adapted to floods of "
                          "return period n years (probability 1/n and more)"));
    set_history(out.fd, name);
    TimeStamp timestamp;
    create_timestamp(year, timestamp);
    host_set_raster_timestamp(out.fd, timestamp);
    out.close();

    host_message(_("Raster map <%s> created"), name.c_str());
}

namespace {

void write_layer_rows(Segment& layer, LayerStore& layers, int fd, RasterType type) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    // Only widths can be compared below, so the caller answers for the type itself: a 4-byte float
    // layer is as wide as a CELL_INT map.
    const size_t cell = raster_cell_size(type);
    // Each cell is copied into the row buffer at its column: a wider layer
    // cell would run past the buffer.
    if (layer.cell_bytes != cell)
        host_fatal_error("Cannot write raster map <%s>: layer cells of %zu bytes, map cells of %zu",
                         raster_map_name(fd).c_str(), layer.cell_bytes, cell);

    std::vector<unsigned char> buf = raster_allocate_buf(type);
    for (int row = 0; row < rows; row++) {
        raster_set_null_value(buf.data(), cols, type);
        unsigned char* ptr = buf.data();
        // The pointer advances in the loop header, so a skipped null cell still moves it on: with
        // 4-byte cells, column 3 is at byte 12 whatever came before.
        for (int col = 0; col < cols; col++, ptr += cell) {
            if (segment_get_value<int32_t>(layers.developed, row, col) == RASTER_INT_NULL) continue;
            segment_get(layer, ptr, row, col);
        }
        raster_put_row(fd, buf.data(), type);
    }
}

}  // namespace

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

std::string step_period_text(int step, const std::vector<int>& step_years) {
    // Also covers an empty `step_years`. The results below start with a space because the class
    // labels append them directly to the step number.
    if (step < 1 || size_t(step) > step_years.size()) return "";
    if (step == 1) return host_format(_(" (to %d)"), step_years[0]);
    // Step n runs from the end of step n-1 to its own end: step 2 reads entries 0 and 1. Step 1
    // has no earlier entry, hence its separate wording.
    return host_format(" (%d–%d)", step_years[size_t(step) - 2], step_years[size_t(step) - 1]);
}

void add_development_classes(Colors& colors, int num_steps, bool floods, bool abandoned,
                             const std::vector<int>& step_years) {
    // Value -1 means abandoned in step 1 in one coding and undeveloped in the other, so at most
    // one of these two rules is added. With `floods` alone there are no negative values to colour.
    if (abandoned)
        raster_add_c_color_rule(-num_steps, 230, 163, 255, -1, 60, 0, 80, colors);
    else if (!floods)
        raster_add_c_color_rule(-1, 180, 255, 160, -1, 180, 255, 160, colors);
    raster_add_c_color_rule(0, 200, 200, 200, 0, 200, 200, 200, colors);
    raster_add_c_color_rule(1, 255, 100, 50, num_steps, 255, 255, 0, colors);

    if (abandoned)
        for (int n = num_steps; n >= 1; --n)
            raster_add_color_class(
                -n, host_format(_("abandoned in step %d%s"), n, step_period_text(n, step_years).c_str()),
                colors);
    if (!floods) raster_add_color_class(-1, _("undeveloped"), colors);
    raster_add_color_class(0, _("developed before step 1"), colors);
    for (int n = 1; n <= num_steps; ++n)
        raster_add_color_class(
            n, host_format(_("developed in step %d%s"), n, step_period_text(n, step_years).c_str()), colors);
}

// Takes the same flags as add_development_classes and must be given the same values, or the text
// would explain another coding than the labels show.
std::string development_values_text(int num_steps, bool floods, bool abandoned) {
    std::string text = floods ? _("null: excluded or undeveloped") : _("null: excluded; -1: undeveloped");
    text += host_format(_("; 0: developed before step 1; n (1 to %d): developed in step n"), num_steps);
    if (abandoned) text += host_format(_("; -n (-1 to -%d): abandoned in step n after a flood"), num_steps);
    return text;
}

namespace {

void write_development_step(LayerStore& layers, const std::string& name, const StepMapPlace& at) {
    // The -1 asks for a single-year stamp, the year in which this step ends. `at.step` is 0-based
    // here and must have an entry in `step_years`, whereas the labels count steps from 1.
    output_developed_step(layers, name, at.step_years[size_t(at.step)], -1, at.num_steps, at.use_climate,
                          at.step_years);
}

void write_adaptation_step(LayerStore& layers, const std::string& name, const StepMapPlace& at) {
    output_adaptation_step(layers, name, at.step_years[size_t(at.step)]);
}

}  // namespace

const std::vector<StepMap>& step_map_table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<StepMap> table = {
        {"output_series", write_development_step},
        {"output_adaptation", write_adaptation_step},
    };
    return table;
}
