/*
 * Turns the distance-based weight of a developed cell into a precomputed table and adds that table
 * to the pressure layer around a given cell. initialize_devpressure_matrix must run first for the
 * same grid, because the update takes the reaches and weights from the settings without checking
 * them. The whole-grid update is the row-band update called with every row. The words for the
 * approaches live in one table, from which both the option list and the word lookup are drawn.
 */
#include "src/devpressure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/messages.h"
#include "host/raster.h"
#include "src/utils.h"

namespace {

// Distance in cells between offsets of up to a grid's size, where the squares
// may exceed an int.
double offset_distance(int64_t di, int64_t dj) { return std::sqrt(static_cast<double>(di * di + dj * dj)); }

float kernel_value(const DevPressureSettings& settings, int64_t di, int64_t dj) {
    const double d = offset_distance(di, dj);
    if (d > settings.neighbourhood) return 0;  // the kernel is a disc of radius n inside the square
    const double scaling = settings.scaling_factor;
    const double gamma = settings.gamma;
    switch (settings.approach) {
    case DevPressureApproach::occurrence:
        return 1;
    case DevPressureApproach::gravity:
        // The centre has distance 0, which would divide by zero for a positive gamma, so the cell
        // adds nothing to itself here; the other two approaches do give the centre a weight.
        return (di == 0 && dj == 0) ? 0.0f : static_cast<float>(scaling / std::pow(d, gamma));
    case DevPressureApproach::kernel:
    default:
        return static_cast<float>(scaling * std::exp(-2 * d / gamma));
    }
}

}  // namespace

const std::vector<DevPressureWord>& devpressure_approach_words() {
    static const std::vector<DevPressureWord> words = {
        {"occurrence", DevPressureApproach::occurrence,
         "each developed cell within the neighbourhood counts 1"},
        {"gravity", DevPressureApproach::gravity,
         "each developed cell counts scaling_factor / distance^gamma"},
        {"kernel", DevPressureApproach::kernel,
         "each developed cell counts scaling_factor * exp(-2 * distance / gamma)"},
    };
    return words;
}

const char* devpressure_approach_list() {
    // Built once and kept for the whole run, so the pointer returned below stays valid.
    static const std::string list = [] {
        std::string text;
        for (const DevPressureWord& w : devpressure_approach_words())
            text += (text.empty() ? "" : ",") + std::string(w.word);
        return text;
    }();
    return list.c_str();
}

// The match is exact, including case; on false, approach keeps its earlier value.
bool devpressure_approach_of(const std::string& word, DevPressureApproach& approach) {
    for (const DevPressureWord& w : devpressure_approach_words())
        if (word == w.word) {
            approach = w.approach;
            return true;
        }
    return false;
}

void check_devpressure_neighbourhood(int n) {
    // A negative reach would size the kernel below one cell.
    if (n < 0) host_fatal_error("Option n_dev_neighbourhood must be 0 or more (got %d)", n);
    if (n > DEVPRESSURE_MAX_NEIGHBOURHOOD)
        host_fatal_error(
            "Option n_dev_neighbourhood must be at most %d, so that the square of 2n + 1 cells "
            "a side can be counted (got %d)",
            DEVPRESSURE_MAX_NEIGHBOURHOOD, n);
}

void initialize_devpressure_matrix(DevPressureSettings& settings, int rows, int cols) {
    const int n = settings.neighbourhood;
    check_devpressure_neighbourhood(n);
    // On a grid of 10 rows and 100 columns, n = 30 gives reaches 9 and 30, so a matrix of 19 x 61.
    // The inner max keeps the reach at 0 for an empty grid.
    settings.reach_rows = std::min(n, std::max(rows - 1, 0));
    settings.reach_cols = std::min(n, std::max(cols - 1, 0));
    const int height = 2 * settings.reach_rows + 1;
    const int width = 2 * settings.reach_cols + 1;
    settings.matrix.assign(static_cast<size_t>(height), std::vector<float>(static_cast<size_t>(width), 0.0f));
    for (int i = 0; i < height; i++)
        for (int j = 0; j < width; j++)
            settings.matrix[i][j] = kernel_value(settings, i - settings.reach_rows, j - settings.reach_cols);
}

void add_development_pressure_in_rows(SegmentReader& pressure, int row, int col, int first_row, int last_row,
                                      const DevPressureSettings& settings, SegmentChanges* changes) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int rn = settings.reach_rows;
    const int cn = settings.reach_cols;
    // Rows must lie in the kernel, the grid and the band at once; last_row is exclusive. Row 5
    // with reach 3 and band [6, 10) updates rows 6 to 8, and a band out of reach leaves the loop
    // empty.
    const int row_first = std::max({row - rn, 0, first_row});
    const int row_last = std::min({row + rn, rows - 1, last_row - 1});
    const int col_first = col - cn < 0 ? 0 : col - cn;
    const int col_last = col + cn >= cols ? cols - 1 : col + cn;
    // A row's marks are gathered a word of the change map at a time: one
    // write per word instead of a chain of writes to the same word.
    uint64_t word = 0;
    uint64_t marks = 0;
    const auto flush = [&] {
        if (marks) changes->bits[word] |= marks;
        marks = 0;
    };
    for (int i = row_first; i <= row_last; i++) {
        const std::vector<float>& kernel_row = settings.matrix[rn + i - row];
        const uint64_t row_start = uint64_t(unsigned(i)) * (changes ? changes->cols : 0);
        // A tile's part of the row at a time, walked directly.
        int j = col_first;
        while (j <= col_last) {
            unsigned run = 0;
            // The run may go past col_last, so end is cut to it; each run must hold at least one
            // cell for j to advance.
            unsigned char* cell = pressure.row_run<sizeof(float)>(i, j, run);
            const int end = std::min(col_last, j + static_cast<int>(run) - 1);
            bool written = false;
            for (; j <= end; j++, cell += sizeof(float)) {
                const float w = kernel_row[cn + j - col];
                // Entries of 0 or below (outside the disc, or a negative scaling) never apply.
                if (!(w > 0)) continue;
                float value;
                std::memcpy(&value, cell, sizeof value);
                // Null cells stay null and are not marked as changed.
                if (raster_is_f_null_value(&value)) continue;
                value = value + w;
                std::memcpy(cell, &value, sizeof value);
                written = true;
                if (changes) {
                    // Bit number in row-major order: with 100 columns, row 2, column 5 is bit 205,
                    // which is word 3, bit 13.
                    const uint64_t at = row_start + unsigned(j);
                    if (at >> 6 != word) {
                        flush();
                        word = at >> 6;
                    }
                    marks |= uint64_t{1} << (at & 63);
                }
            }
            if (written) pressure.mark_tile_written();
        }
    }
    // The last word gathered is still pending, since the loop flushes only on moving to another
    // word.
    if (changes) flush();
}

void update_development_pressure_precomputed(int row, int col, Segment& pressure,
                                             const DevPressureSettings& settings) {
    SegmentReader reader(pressure, false);
    add_development_pressure_in_rows(reader, row, col, 0, raster_window_rows(), settings, pressure.changes);
}
