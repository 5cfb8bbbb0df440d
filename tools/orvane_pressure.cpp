// orvane-pressure: the development pressure map of a developed map, made
// with the kernel and update of the run itself.
#include <string>
#include <vector>

#include "host/messages.h"
#include "host/region.h"
#include "src/devpressure.h"
#include "tools/maps.h"
#include "tools/pressure.h"
#include "tools/tool_options.h"

namespace {

// Turns a developed map into a development pressure map with the kernel options the user gives.
// The run parses the options, applies the raster format options, builds the kernel settings, reads
// the cells, computes one pressure value array and writes it. The approach names and their
// descriptions come from the shared pressure code, so this tool and that code accept the same
// words.
struct PressureOptions {
    Option *developed, *approach, *neighbourhood, *gamma, *scaling, *output;
    FormatOptions format;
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
    o.approach = define_word_option("development_pressure_approach", devpressure_approach_list(), "gravity",
                                    "Approaches to derive development pressure");
    // Descriptions are attached from the shared table, so an approach added there gets its help
    // text without a change here.
    for (const DevPressureWord& w : devpressure_approach_words())
        o.approach->word_descriptions.push_back({w.word, _(w.description)});
    // The range lets 0 through and rejects negative sizes. Like gamma and the scaling factor it
    // has no default, so the user must state the run's own value.
    o.neighbourhood = define_int_option("n_dev_neighbourhood", true, nullptr, "0-",
                                        "Size of square used to recalculate development pressure");
    o.gamma = define_double_option("gamma", true, nullptr, nullptr,
                                   "Influence of distance between neighboring cells");
    o.scaling = define_double_option("scaling_factor", true, nullptr, nullptr,
                                     "Scaling factor of development pressure");
    o.output = define_raster_output("output", true, "Development pressure map (no data where developed is)");
    // Adds its options to the same parser, so it has to be called before host_parser.
    o.format = raster_define_format_options();
    return o;
}

int run(int argc, char** argv) {
    host_init("orvane-pressure");
    const PressureOptions o = define_pressure_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);
    // The format answers exist only after parsing, and they must be in force before the map is
    // written at the end.
    raster_use_format_options(o.format);

    // Gamma and the scaling factor are both doubles, so swapping these arguments would still
    // compile and give a wrong kernel.
    const DevPressureSettings settings =
        pressure_settings(o.approach->answer, host_answer_int(o.neighbourhood), host_answer_double(o.gamma),
                          host_answer_double(o.scaling));
    const std::vector<int8_t> developed = read_developed_cells("developed", o.developed->answer);
    const std::vector<float> cells = development_pressure(developed, settings);
    write_pressure_map(o.output->answer, cells);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return host_run_main(run, argc, argv); }
