// orvane-pressure: the development pressure map of a developed map, made
// with the kernel and update of the run itself.
#include <cmath>
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/region.h"
#include "tools/maps.h"
#include "tools/pressure.h"
#include "tools/tool_options.h"

namespace {

struct PressureOptions {
    Option *developed, *approach, *neighbourhood, *gamma, *scaling, *output;
};

PressureOptions define_pressure_options() {
    Module* module = host_define_module();
    module->description = _(
        "Makes the initial development pressure map of orvane (development_pressure=) from a developed map: "
        "every developed cell adds the run's kernel to the cells around it, exactly as the run does for "
        "each newly developed cell. Give the same kernel options as the run.");
    for (const char* k : {"raster", "development pressure", "calibration"}) host_add_keyword(_(k));
    PressureOptions o;
    o.developed =
        define_raster_input("developed", true, "Developed map (1 developed, 0 undeveloped, no data)");
    o.approach = define_word_option("development_pressure_approach", "occurrence,gravity,kernel", "gravity",
                                    "Approaches to derive development pressure");
    o.neighbourhood = define_int_option("n_dev_neighbourhood", true, nullptr, "0-",
                                        "Size of square used to recalculate development pressure");
    o.gamma = define_double_option("gamma", true, nullptr, nullptr,
                                   "Influence of distance between neighboring cells");
    o.scaling = define_double_option("scaling_factor", true, nullptr, nullptr,
                                     "Scaling factor of development pressure");
    o.output = define_raster_output("output", true, "Development pressure map (no data where developed is)");
    return o;
}

int run(int argc, char** argv) {
    host_init("orvane-pressure", "");
    const PressureOptions o = define_pressure_options();
    const int parsed = host_parser(argc, argv);
    if (parsed == 2) return 0;
    if (parsed != 0) return 1;

    DevPressureSettings settings;
    // Converted as the run converts them: single-precision kernel parameters.
    settings.scaling_factor = static_cast<float>(double_answer(o.scaling));
    settings.gamma = static_cast<float>(double_answer(o.gamma));
    settings.neighbourhood = int_answer(o.neighbourhood);
    const std::string& approach = o.approach->answer;
    settings.approach = approach == "occurrence" ? DevPressureApproach::occurrence
                        : approach == "kernel"   ? DevPressureApproach::kernel
                                                 : DevPressureApproach::gravity;
    initialize_devpressure_matrix(settings, raster_window_rows(), raster_window_cols());

    const std::vector<int8_t> developed = read_developed_cells("developed", o.developed->answer);
    const std::vector<float> cells = development_pressure(developed, settings);
    float high = 0;
    for (float v : cells)
        if (!std::isnan(v) && v > high) high = v;
    Ramp ramp;
    ramp.high = high > 0 ? high : 1;
    ramp.low_rgb[0] = 255, ramp.low_rgb[1] = 255, ramp.low_rgb[2] = 204;
    ramp.high_rgb[0] = 189, ramp.high_rgb[1] = 0, ramp.high_rgb[2] = 38;
    write_float_map(o.output->answer, cells, ramp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
