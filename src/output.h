// Output rasters: development and adaptation maps, per-step names.
#pragma once

#include <string>
#include <vector>

#include "host/datetime.h"
#include "host/raster.h"
#include "src/layers.h"

// basename + the 1-based step zero-filled to the digit count of num_steps.
std::string name_for_step(const std::string& basename, int step, int num_steps);
// Writes `developed` as an integer map with colours, history and a time
// stamp (a single year when last_year < 0, else the range). With use_climate
// undeveloped cells are null and "abandoned in step n" is written as -n.
// The map names its classes ("developed in step 2 (2025–2030)"), the years
// from `step_years` (the year each step ends; none: steps only), and states
// its coding in its metadata.
void output_developed_step(LayerStore& layers, const std::string& name, int first_year, int last_year,
                           int num_steps, bool use_climate, const std::vector<int>& step_years = {});
// Writes any layer as a map of `type`, null where `developed` is null. The
// layer's cells must be one value of that type.
void output_step(Segment& layer, LayerStore& layers, const std::string& name, RasterType type);
// The adaptation layer as output_step writes it, with its classes (the
// return periods), colours, history and the time stamp of the step's year.
void output_adaptation_step(LayerStore& layers, const std::string& name, int year);
void create_timestamp(int year, TimeStamp& ts);

// Where a per-step map is in the run.
struct StepMapPlace {
    int step;  // 0-based
    int num_steps;
    bool use_climate;
    const std::vector<int>& step_years;  // the year each step ends
};

// A map written after every step as <base>_<step>, its base name given by
// an option. A new per-step map is a row here and its option.
struct StepMap {
    const char* key;  // the option naming the base
    void (*write)(LayerStore& layers, const std::string& name, const StepMapPlace& at);
};
// The per-step maps, in the order they are checked and written.
const std::vector<StepMap>& step_map_table();

void create_timestamp_range(int first_year, int last_year, TimeStamp& ts);

// The colours and classes of a development map of `num_steps` steps: with
// `floods` undeveloped cells are null, and with `abandoned` the values -1 ..
// -num_steps are cells abandoned in that step. `step_years` as above.
void add_development_classes(Colors& colors, int num_steps, bool floods, bool abandoned,
                             const std::vector<int>& step_years);
// What the values of such a map mean, for its metadata (item VALUES).
std::string development_values_text(int num_steps, bool floods, bool abandoned);
// " (2025–2030)", " (to 2025)" for the first step, or "" without years: the
// period of a 1-based step for labels.
std::string step_period_text(int step, const std::vector<int>& step_years);
