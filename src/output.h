// Output rasters: development and adaptation maps, per-step names.
#pragma once

#include <string>

#include "host/datetime.h"
#include "host/raster.h"
#include "src/layers.h"

// basename + the 1-based step zero-filled to the digit count of num_steps.
std::string name_for_step(const std::string& basename, int step, int num_steps);
// Writes `developed` as an integer map with colours, history and a time
// stamp (a single year when last_year < 0, else the range). With use_climate
// undeveloped cells are null and "abandoned in step n" is written as -n.
void output_developed_step(LayerStore& layers, const std::string& name, int first_year, int last_year,
                           int num_steps, bool use_climate);
// Writes any layer as a map of `type`, null where `developed` is null. The
// layer's cells must be one value of that type.
void output_step(Segment& layer, LayerStore& layers, const std::string& name, RasterType type);
void create_timestamp(int year, TimeStamp& ts);
void create_timestamp_range(int first_year, int last_year, TimeStamp& ts);
