#include "src/devpressure.h"

#include <cmath>

#include "host/messages.h"
#include "host/raster.h"
#include "src/utils.h"

void initialize_devpressure_matrix(DevPressureSettings& settings) {
    const int n = settings.neighbourhood;
    // A negative reach would size the kernel below one cell.
    if (n < 0) host_fatal_error("Option n_dev_neighbourhood must be 0 or more (got %d)", n);
    const int size = 2 * n + 1;
    settings.matrix.assign(size, std::vector<float>(size, 0.0f));
    const double scaling = settings.scaling_factor;
    const double gamma = settings.gamma;
    for (int i = 0; i < size; i++) {
        for (int j = 0; j < size; j++) {
            const double d = get_distance(i, j, n, n);
            float value;
            if (d > n) {
                value = 0;  // the kernel is a disc of radius n inside the square
            } else {
                switch (settings.approach) {
                case DevPressureApproach::occurrence:
                    value = 1;
                    break;
                case DevPressureApproach::gravity:
                    value = (i == n && j == n) ? 0.0f : static_cast<float>(scaling / std::pow(d, gamma));
                    break;
                case DevPressureApproach::kernel:
                default:
                    value = static_cast<float>(scaling * std::exp(-2 * d / gamma));
                    break;
                }
            }
            settings.matrix[i][j] = value;
        }
    }
}

void update_development_pressure_precomputed(int row, int col, LayerStore& layers,
                                             const DevPressureSettings& settings) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int n = settings.neighbourhood;
    const int row_first = row - n < 0 ? 0 : row - n;
    const int row_last = row + n >= rows ? rows - 1 : row + n;
    const int col_first = col - n < 0 ? 0 : col - n;
    const int col_last = col + n >= cols ? cols - 1 : col + n;
    for (int i = row_first; i <= row_last; i++) {
        const std::vector<float>& kernel_row = settings.matrix[n + i - row];
        for (int j = col_first; j <= col_last; j++) {
            const float w = kernel_row[n + j - col];
            // Entries of 0 or below (outside the disc, or a negative scaling) never apply.
            if (!(w > 0)) continue;
            const float value = segment_get_value<float>(layers.devpressure, i, j);
            if (raster_is_f_null_value(&value)) continue;
            segment_put_value<float>(layers.devpressure, i, j, value + w);
        }
    }
}
