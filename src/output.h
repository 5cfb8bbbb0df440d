// Output rasters: development and adaptation maps, per-step names.
#pragma once

#include <string>

#include "host/datetime.h"
#include "host/raster.h"
#include "src/layers.h"

std::string name_for_step(const std::string& basename, int step, int num_steps);
void output_developed_step(LayerStore& layers, const std::string& name, int first_year,
                           int last_year, int num_steps, bool use_climate);
void output_step(Segment& layer, LayerStore& layers, const std::string& name, RasterType type);
void create_timestamp(int year, TimeStamp& ts);
void create_timestamp_range(int first_year, int last_year, TimeStamp& ts);
