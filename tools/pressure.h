// The development pressure a developed map exerts, made with the run's own
// kernel and update so that it matches what orvane adds as cells develop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/devpressure.h"
#include "host/segment.h"

// Opens `pressure` on the current region: 0 where `developed` is 1 or 0,
// null (NaN) where it is CELL_EXCLUDED. Every tile stays in memory.
void open_pressure_layer(Segment& pressure, const std::vector<int8_t>& developed);

// The pressure of every cell of the current region (NaN where excluded):
// each developed cell adds the kernel around it, in row-major order,
// through the run's update. `settings.matrix` must be initialized.
std::vector<float> development_pressure(const std::vector<int8_t>& developed,
                                        const DevPressureSettings& settings);

// The layer's cells, row-major.
std::vector<float> pressure_cells(Segment& pressure);

// The kernel of orvane's options, converted as the run converts them, its
// matrix sized for the current region. `approach` is occurrence, gravity or
// kernel.
DevPressureSettings pressure_settings(const std::string& approach, int neighbourhood, double gamma,
                                      double scaling_factor);

// Writes a pressure map in the current mapset with its colour ramp and history.
void write_pressure_map(const std::string& name, const std::vector<float>& cells);
