// Development pressure: the precomputed kernel and its update around new cells.
#pragma once

#include <vector>

#include "src/layers.h"

enum class DevPressureApproach { occurrence = 0, gravity = 1, kernel = 2 };

struct DevPressureSettings {
    float scaling_factor = 0;
    float gamma = 0;
    int neighbourhood = 0;                   // n: the kernel reaches n cells each way
    std::vector<std::vector<float>> matrix;  // (2n + 1) x (2n + 1)
    DevPressureApproach approach = DevPressureApproach::gravity;
};

// Ends the run when the neighbourhood is negative.
void initialize_devpressure_matrix(DevPressureSettings& settings);
void update_development_pressure_precomputed(int row, int col, LayerStore& layers,
                                             const DevPressureSettings& settings);
