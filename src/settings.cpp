// Option declarations and their conversion into typed settings.
#include "src/settings.h"

#include <cstdlib>
#include <utility>

#include "host/messages.h"
#include "host/rand48.h"

namespace {

// Narrows the parsed number to single precision, which is what most real-valued settings are
// stored in. It makes no test for a missing answer, so callers use it on options that are required
// or have a default, or test has_answer first, as is done for memory and response_stddev.
float float_of(const Option* o) { return static_cast<float>(host_answer_double(o)); }

// Turns a word answer into its enum value by a linear search of the pairs given at the call; N is
// deduced from the array, so a pair can be added without stating a count. The words have to be
// spelled as in the option's allowed list. A word allowed there but absent from the pairs would
// quietly give the first pair's value.
template <class Enum, size_t N>
Enum enum_of(const Option* o, const std::pair<const char*, Enum> (&words)[N]) {
    for (const auto& [word, value] : words)
        if (o->answer == word) return value;
    return words[0].second;  // unreachable: the parser allows only these words
}

// The manual page's examples: the README's, word for word. They name the
// demo's inputs where the Debian package installs them, so that they run as
// printed.
void add_examples(Module& module) {
    // Each entry pairs a translated explanation with the command itself, which is left
    // untranslated because it has to be typed as it stands. The doubled backslash and \n print as
    // a shell line continuation. The first command gives every required option and a seed, so an
    // option that becomes required has to be added here too or the example stops running.
    module.examples = {
        {_("The demo: Olinda, Brazil, five steps of five years from 2025, from the inputs the package "
           "installs in /usr/share/orvane/demo (an install into a prefix puts them in "
           "<prefix>/share/orvane/demo). It runs inside an empty directory, the current mapset; the input "
           "maps, the initial development pressure (devpressure) among them, are found by name in "
           "/usr/share/orvane/demo, searched next. It writes final.tif and step_1.tif to step_5.tif with "
           "their colours."),
         "VESKAR_MAPSETS=\"$PWD:/usr/share/orvane/demo\" orvane \\\n"
         "  developed=developed \\\n"
         "  subregions=subregions \\\n"
         "  predictors=slope,elevation \\\n"
         "  devpot_params=/usr/share/orvane/demo/potential.csv \\\n"
         "  development_pressure=devpressure \\\n"
         "  development_pressure_approach=gravity n_dev_neighbourhood=10 gamma=1.5 scaling_factor=1 \\\n"
         "  demand=/usr/share/orvane/demo/demand.csv \\\n"
         "  patch_sizes=/usr/share/orvane/demo/patch_sizes.csv discount_factor=1 \\\n"
         "  num_neighbors=4 seed_search=probability compactness_mean=0.4 compactness_range=0.1 \\\n"
         "  random_seed=42 \\\n"
         "  output=final output_series=step"},
        {_("The final map of the demo rendered through its colour file, in the same directory:"),
         "gdaldem color-relief -alpha -of PNG final.tif final.clr final.png"},
    };
}

}  // namespace

namespace {

using SO = StandardOption;
using OT = OptionType;

// The input maps and the development pressure.
void define_model_options(ModuleOptions& o) {
    // The arguments run: kind, key, whether it is required, label, description and section. A null
    // label or description leaves that text out.
    o.developed = host_define_option_of_kind(
        SO::RasterInput, "developed", true, nullptr,
        "Raster map of developed areas (=1), undeveloped (=0) and excluded (no data)", "Basic input");
    o.subregions = host_define_option_of_kind(SO::RasterInput, "subregions", true, nullptr,
                                              "Raster map of subregions", "Basic input");
    // Giving this map is what turns on use_potential_subregions in convert_answers; no separate
    // switch exists.
    o.subregions_potential = host_define_option_of_kind(
        SO::RasterInput, "subregions_potential", false, "Raster map of subregions used with potential file",
        "If not specified, the raster specified in subregions parameter is used", "Potential");
    // The answers keep the order typed, and their count becomes num_predictors: slope,elevation
    // gives 2. Swapping two names would pair each map with the other's coefficient.
    o.predictors = host_define_option_of_kind(
        SO::RasterInputs, "predictors", true, "Names of predictor variable raster maps",
        "Listed in the same order as in the development potential table", "Potential");
    o.development_pressure =
        host_define_option_of_kind(SO::RasterInput, "development_pressure", true, nullptr,
                                   "Raster map of development pressure", "Development pressure");
    // No range is stated here, since a range or word list could not carry the whole test;
    // convert_answers passes the number to check_devpressure_neighbourhood instead.
    o.n_dev_neighbourhood = host_define_option_of_type(
        "n_dev_neighbourhood", OT::Int, true, false, nullptr, nullptr, nullptr,
        "Size of square used to recalculate development pressure", "Development pressure");
    // The allowed words come from the development pressure code, not from a literal here, so a new
    // approach is added there. The default, gravity, has to remain one of those words.
    o.development_pressure_approach = host_define_option_of_type(
        "development_pressure_approach", OT::String, true, false, devpressure_approach_list(), "gravity",
        nullptr, "Approaches to derive development pressure", "Development pressure");
    // Descriptions are appended after the option exists because the defining call has no argument
    // for them.
    for (const DevPressureWord& w : devpressure_approach_words())
        o.development_pressure_approach->word_descriptions.push_back({w.word, _(w.description)});
    o.gamma =
        host_define_option_of_type("gamma", OT::Double, true, false, nullptr, nullptr, nullptr,
                                   "Influence of distance between neighboring cells", "Development pressure");
    o.scaling_factor =
        host_define_option_of_type("scaling_factor", OT::Double, true, false, nullptr, nullptr, nullptr,
                                   "Scaling factor of development pressure", "Development pressure");
}

// The outputs and the files the run reads.
void define_file_options(ModuleOptions& o) {
    o.output = host_define_option_of_kind(SO::RasterOutput, "output", true, nullptr,
                                          "State of the development at the end of simulation", "Output");
    // This handle is not used to read the answer. convert_names looks for options whose key equals
    // a key of step_map_table(), so the key here and the one in that table have to change
    // together, or the series is silently not written.
    o.output_series = host_define_option_of_kind(
        SO::RasterBasename, "output_series", false,
        "Basename for raster maps of development generated after each step", nullptr, "Output");
    o.devpot_params = host_define_option_of_kind(
        SO::InputFile, "devpot_params", true,
        "CSV file with development potential parameters for each region",
        "Each line should contain region ID followed by parameters (intercepts, development pressure, other predictors).",
        "Potential");
    o.demand = host_define_option_of_kind(
        SO::InputFile, "demand", true, nullptr,
        "CSV file with number of cells to convert for each step and subregion", "Demand");
    o.population_demand =
        host_define_option_of_kind(SO::InputFile, "population_demand", false, nullptr,
                                   "CSV file with population size to accommodate", "Demand");
    o.separator = host_define_standard_option(SO::Separator);
    // The default is the word, not the character: convert_names has host_option_to_separator turn
    // comma into ",". It is set after the call because the standard option brings its own record.
    o.separator->answer_default = "comma";
    o.separator->description = _("Separator used in input CSV files");
    o.patch_sizes = host_define_option_of_kind(SO::InputFile, "patch_sizes", true, nullptr,
                                               "File containing list of patch sizes to use", "PGA");
    o.redistribution_matrix = host_define_option_of_kind(
        SO::InputFile, "redistribution_matrix", false, nullptr,
        "Matrix containing probabilities of moving from one subregion to another", "Climate scenarios");
    o.redistribution_output = host_define_option_of_kind(
        SO::OutputFile, "redistribution_output", false, nullptr,
        "Base name for output file containing matrix of pixels moved from one subregion to another",
        "Climate scenarios");
}

// The flood extension's inputs and outputs.
void define_flood_options(ModuleOptions& o) {
    o.hand = host_define_option_of_kind(SO::RasterInput, "hand", false, nullptr,
                                        "Height Above Nearest Drainage raster", "Climate scenarios");
    // There is no default, so an absent answer can be told from a percentile of 0, which is within
    // the range. convert_flood_answers keeps that difference in has_hand_percentile.
    o.hand_percentile = host_define_option_of_type(
        "hand_percentile", OT::Int, false, false, "0-100", nullptr, nullptr,
        "Percentile of HAND values within inundated area for depth estimation", "Climate scenarios");
    // The presence of this file alone decides use_climate, and the rules below make the rest of
    // the flood inputs come with it.
    o.flood_maps_file = host_define_option_of_kind(
        SO::InputFile, "flood_maps_file", false, nullptr,
        "CSV file with (step, return period, map of depth) or (step, map of return period)",
        "Climate scenarios");
    o.flood_logfile =
        host_define_option_of_kind(SO::OutputFile, "flood_logfile", false, nullptr,
                                   "CSV file with (step, HUC ID, flood probability)", "Climate scenarios");
    o.huc = host_define_option_of_kind(SO::RasterInput, "huc", false, nullptr, "Raster of HUCs",
                                       "Climate scenarios");
    o.adaptive_capacity = host_define_option_of_kind(SO::RasterInput, "adaptive_capacity", false, nullptr,
                                                     "Adaptive capacity raster", "Climate scenarios");
    o.adaptation = host_define_option_of_kind(
        SO::RasterInput, "adaptation", false,
        "Raster map of current adaptations for specific flood return periods (e.g. 5, 20)", nullptr,
        "Climate scenarios");
    // Like output_series, this is collected by its key in convert_names; the handle serves only
    // the rule that ties it to adaptive_capacity.
    o.output_adaptation = host_define_option_of_kind(
        SO::RasterBasename, "output_adaptation", false,
        "Basename for raster maps of adaptation generated after each step", nullptr, "Output");
    o.depth_damage_functions =
        host_define_option_of_kind(SO::InputFile, "depth_damage_functions", false, nullptr,
                                   "CSV file with depth-damage function", "Climate scenarios");
    o.ddf_subregions =
        host_define_option_of_kind(SO::RasterInput, "ddf_subregions", false, nullptr,
                                   "Subregions raster for depth-damage functions", "Climate scenarios");
    // The second flag allows several values in one answer, so the result is read from the answers
    // list and not as a single number.
    o.response_func = host_define_option_of_type(
        "response_func", OT::Double, false, true, nullptr, nullptr, nullptr,
        "Coefficients of linear functions for flood response", "Climate scenarios");
    // This order is the contract for FloodSettings::response_func, whose entries are stored by
    // position: entry 0 is vuln_a and entry 3 is resil_b.
    o.response_func->key_desc = "vuln_a,vuln_b,resil_a,resil_b";
    o.response_stddev = host_define_option_of_type(
        "response_stddev", OT::Double, false, false, "0-1", nullptr,
        "Standard deviation of stochastic response adjustment",
        "Flood response is adjusted stochastically by adding a random number N(0, stddev).",
        "Climate scenarios");
}

// Patch growing, the steps and the scenarios.
void define_patch_options(ModuleOptions& o) {
    // A comma-separated list admits just those values, so 4 and 8 pass and 6 does not, unlike a
    // range such as 0-10.
    o.num_neighbors =
        host_define_option_of_type("num_neighbors", OT::Int, true, false, "4,8", "4", nullptr,
                                   "The number of neighbors to be used for patch generation (4 or 8)", "PGA");
    o.discount_factor = host_define_option_of_type("discount_factor", OT::Double, true, false, nullptr,
                                                   nullptr, nullptr, "Discount factor of patch size", "PGA");
    o.seed_search =
        host_define_option_of_type("seed_search", OT::String, true, false, "random,probability",
                                   "probability", nullptr, "The way location of a seed is determined", "PGA");
    // The same two words stand in the allowed list above, in these descriptions and in the enum_of
    // call of convert_model_answers; a new method needs all three. With random, get_seed scales
    // one draw by the list length, so a draw of 0.25 over 200 candidates picks position 50.
    o.seed_search->word_descriptions = {
        {"random", _("uniform distribution: every candidate cell of the subregion is as likely")},
        {"probability", _("development probability: a cell is drawn in proportion to its probability")}};
    o.compactness_mean =
        host_define_option_of_type("compactness_mean", OT::Double, true, false, nullptr, nullptr, nullptr,
                                   "Mean value of patch compactness to control patch shapes", "PGA");
    o.compactness_range =
        host_define_option_of_type("compactness_range", OT::Double, true, false, nullptr, nullptr, nullptr,
                                   "Range of patch compactness to control patch shapes", "PGA");
    // It has no default so that leaving it out can mean the length of the demand table;
    // convert_model_answers stores that case as 0.
    o.num_steps = host_define_option_of_type("num_steps", OT::Int, false, false, nullptr, nullptr, nullptr,
                                             "Number of steps to be simulated", "Basic input");
    // The sign selects the formula in develop_probability. With p = 0.4, a weight of -0.5 gives (1
    // - 0.5) * 0.4 = 0.2, and a weight of 0.5 gives 0.5 + 0.4 - 0.2 = 0.7. For weights from -1 to
    // 1 the result stays between 0 and 1; a weight of 0 leaves p alone.
    o.potential_weight = host_define_option_of_kind(
        SO::RasterInput, "potential_weight", false, "Raster map of weights altering development potential",
        "Values need to be between -1 and 1, where negative locally reduces probability and positive increases probability.",
        "Scenarios");
    o.zoning = host_define_option_of_kind(
        SO::RasterInput, "zoning", false,
        "Raster map of zoning districts used to alter development potential",
        "Values indicating zoning district. Values should either relate to what is included in zoning_effects file or should be values from 100-302 to align with predefined zoning districts (see documentation for more details.)",
        "Scenarios");
    // When stringency is in use it multiplies the zone's effect, and the product is clamped to
    // -1..1 before it is applied. An effect of 0.6 with stringency 2 becomes 1.2, is cut to 1 and
    // raises the probability to 1.
    o.zoning_effects = host_define_option_of_kind(
        SO::InputFile, "zoning_effects", false, "CSV file with zoning effects per region",
        "Each line should contain region ID followed by a stringency value per region and effects for each unique zoning district. If you do not wish to apply stringency effect, set stringency value to 1. If zoning districts are excluded, predefined effects will be applied for each zoning district.",
        "Scenarios");
    // The default of 1 leaves probabilities as they are and lets the conversion read the answer
    // without a has_answer test. An exponent of 2 turns 0.9 into 0.81 but 0.5 into 0.25, so cells
    // that were already likely gain an advantage over the others.
    o.incentive_power = host_define_option_of_type(
        "incentive_power", OT::Double, false, false, "0-10", "1",
        "Exponent to transform probability values p to p^x to simulate infill vs. sprawl",
        "Values > 1 encourage infill, < 1 urban sprawl", "Scenarios");
}

// Random numbers, memory, threads, the summary and the formats.
void define_run_options(ModuleOptions& o) {
    // No default is given, because a default would count as a seed and defeat the rule that the
    // user chooses between this option and the flag.
    o.random_seed = host_define_option_of_type(
        "random_seed", OT::Int, false, false, nullptr, nullptr, "Seed for random number generator",
        "The same seed can be used to obtain same results or random seed can be generated by other means.",
        "Random numbers");
    // The flag is created blank and filled in field by field, since host_define_flag takes no
    // arguments.
    o.generate_seed = host_define_flag();
    o.generate_seed->key = 's';
    o.generate_seed->label = _("Generate random seed (result is non-deterministic)");
    o.generate_seed->description = _(
        "Automatically generates random seed for random number generator (use when you don't want to provide the seed option)");
    o.generate_seed->guisection = _("Random numbers");
    // Left out, the limit becomes -1 in the settings, which marks that none was given.
    o.memory = host_define_option_of_type("memory", OT::Double, false, false, nullptr, nullptr, nullptr,
                                          "Memory in GB", nullptr);
    o.nprocs = host_define_standard_option(SO::Threads);
    // With a default in place the conversion can read nprocs directly. On a machine with 8 cores,
    // 0 means 8 threads and -2 means 6.
    o.nprocs->answer_default = "0";
    o.nprocs->label = _("Number of threads for parallel computing");
    o.nprocs->description =
        _("0: all cores; a negative value: all cores but that many. Results do not depend on it.");
    // The unmet column works on running totals, so an overshoot in one step offsets later demand:
    // 100 demanded and 104 converted so far gives 0, while 100 and 90 gives 10.
    o.summary = host_define_option_of_kind(
        SO::OutputFile, "summary", false,
        "CSV file of demand, converted cells and unmet demand per step and subregion",
        "Columns step, year, subregion, converted, unmet (cumulative demand less "
        "cumulative converted cells, at least 0) and demand",
        "Output");
    // The raster layer defines these options itself, and the handles are passed back to it unread
    // at the start of convert_answers.
    o.format = raster_define_format_options();
}

// The rules between options.
void define_option_rules(const ModuleOptions& o) {
    // Together these two rules demand exactly one source of the seed: the first forbids giving
    // both, the second forbids giving neither. seed_generator depends on this, as it has a branch
    // for each source and no fallback.
    host_option_exclusive({o.random_seed, o.generate_seed});
    host_option_required({o.random_seed, o.generate_seed});
    // All of these are given or none is. That is why convert_answers can test flood_maps_file
    // alone and take the whole group as present.
    host_option_collective({o.flood_maps_file, o.redistribution_matrix, o.population_demand,
                            o.adaptive_capacity, o.huc, o.depth_damage_functions, o.response_func,
                            o.response_stddev});
    // Since adaptive_capacity belongs to the group above, asking for this output in effect calls
    // for the complete set of flood inputs.
    host_option_requires(o.output_adaptation, {o.adaptive_capacity});
    // The rule runs one way: hand needs a percentile, but a percentile without hand is accepted.
    host_option_requires(o.hand, {o.hand_percentile});
    host_option_requires(o.flood_logfile, {o.flood_maps_file});
    // Zoning may be given without an effects file, in which case the predefined effects apply, but
    // the file has no meaning without the map.
    host_option_requires_all(o.zoning_effects, {o.zoning});
}

}  // namespace

// Registers the module and its options with the host and returns the handles. No answer is read
// here: the command line has to be parsed between this call and convert_answers.
ModuleOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Simulates landuse change using Orvane.");
    module->description = _(
        "Module uses Patch-Growing Algorithm (PGA) to simulate urban-rural landscape structure development.");
    for (const char* k : {"raster", "patch growing", "urban", "landscape", "modeling"})
        host_add_keyword(_(k));
    add_examples(*module);

    ModuleOptions o;
    // The order of these calls is the order in which the options are defined, and ModuleOptions
    // lists its members in the same order. A moved definition should be moved there as well.
    define_model_options(o);
    define_file_options(o);
    define_flood_options(o);
    define_patch_options(o);
    define_run_options(o);
    // This has to come last. The rules are given the handles themselves, and a handle is null
    // until its option has been defined.
    define_option_rules(o);
    return o;
}

namespace {

// Sets up the shared random generator before anything draws from it. The seed searches and
// acceptance tests take their numbers from one sequence, so an extra draw made after this point
// and before the simulation would change the result of a given seed.
void seed_generator(const ModuleOptions& o, RunSettings& s) {
    if (o.generate_seed->answer) {
        // This call both picks a seed and installs it, so there is no host_srand48 here. The value
        // is reported because the user has no other way to learn what was picked.
        long seed = host_srand48_auto();
        s.seed = static_cast<int32_t>(seed);
        host_message("Generated random seed (-s): %ld", seed);
    }
    if (o.random_seed->has_answer) {
        s.seed = host_answer_int(o.random_seed);
        host_srand48(s.seed);
        host_message("Read random seed from %s option: %ld", o.random_seed->key.c_str(),
                     static_cast<long>(s.seed));
    }
}

// Most answers are read without a test because their options are required or have a default. Only
// num_steps and memory can be absent, and each gets a marker value instead. Making another of
// these options optional without a default calls for the same treatment.
void convert_model_answers(const ModuleOptions& o, RunSettings& s) {
    s.devpressure.scaling_factor = float_of(o.scaling_factor);
    s.devpressure.gamma = float_of(o.gamma);
    s.devpressure.neighbourhood = host_answer_int(o.n_dev_neighbourhood);
    // The parser allows only the listed words.
    devpressure_approach_of(o.development_pressure_approach->answer, s.devpressure.approach);
    // Kept in double precision, unlike the neighbouring real values, because its settings field is
    // a double.
    s.discount_factor = host_answer_double(o.discount_factor);
    s.seed_search = enum_of(
        o.seed_search, {std::pair{"random", SeedSearch::random}, {"probability", SeedSearch::probability}});
    s.patch.compactness_mean = float_of(o.compactness_mean);
    s.patch.compactness_range = float_of(o.compactness_range);
    s.patch.num_neighbors = host_answer_int(o.num_neighbors);
    // 0 stands for as many steps as the demand table has.
    s.num_steps = o.num_steps->has_answer ? host_answer_int(o.num_steps) : 0;
    s.num_predictors = static_cast<int>(o.predictors->answers.size());
    s.memory_limit = o.memory->has_answer ? float_of(o.memory) : -1.0f;
    s.nprocs = host_answer_int(o.nprocs);
    s.incentive_power = float_of(o.incentive_power);
}

// Copies names without opening anything. An option that was not given yields an empty text, and
// that is how later code recognises an unused map or file.
void convert_names(const ModuleOptions& o, RunSettings& s) {
    InputMapNames& n = s.names;
    n.developed = host_answer_text(o.developed);
    n.subregions = host_answer_text(o.subregions);
    n.development_pressure = host_answer_text(o.development_pressure);
    n.predictors = o.predictors->answers;
    n.potential_weight = host_answer_text(o.potential_weight);
    n.zoning = host_answer_text(o.zoning);
    n.subregions_potential = host_answer_text(o.subregions_potential);
    n.adaptation = host_answer_text(o.adaptation);
    // Flood rasters get their layer names once the flood form is known.
    n.adaptive_capacity = host_answer_text(o.adaptive_capacity);
    n.huc = host_answer_text(o.huc);
    s.flood.hand = host_answer_text(o.hand);
    s.flood.ddf_subregions = host_answer_text(o.ddf_subregions);

    RunFiles& f = s.files;
    f.devpot_params = host_answer_text(o.devpot_params);
    f.demand = host_answer_text(o.demand);
    f.population_demand = host_answer_text(o.population_demand);
    f.patch_sizes = host_answer_text(o.patch_sizes);
    f.zoning_effects = host_answer_text(o.zoning_effects);
    f.flood_maps = host_answer_text(o.flood_maps_file);
    f.flood_log = host_answer_text(o.flood_logfile);
    f.depth_damage_functions = host_answer_text(o.depth_damage_functions);
    f.redistribution_matrix = host_answer_text(o.redistribution_matrix);
    f.redistribution_output = host_answer_text(o.redistribution_output);
    f.separator = host_option_to_separator(o.separator);

    s.outputs.final_map = host_answer_text(o.output);
    // The outer loop runs over the table, so the series come out in the table's order whatever the
    // order on the command line. Options without an answer are skipped. Each entry keeps a pointer
    // to its table row, so the loop variable has to stay a reference and the table has to outlive
    // the settings.
    for (const StepMap& step_map : step_map_table())
        for (const Option* option : host_defined_options())
            if (option->key == step_map.key && !host_answer_text(option).empty())
                s.outputs.step_series.push_back({&step_map, option->answer});
    s.outputs.summary = host_answer_text(o.summary);
}

// Optional numbers are stored with a has_ flag beside them, because 0 is a valid answer for both
// the percentile and the deviation and could not also mean absent.
void convert_flood_answers(const ModuleOptions& o, RunSettings& s) {
    FloodSettings& f = s.flood;
    f.has_hand_percentile = o.hand_percentile->has_answer;
    if (f.has_hand_percentile) f.hand_percentile = host_answer_int(o.hand_percentile);
    // Values are appended in the order typed, and without the option the list stays empty. strtod
    // returns 0 for text that is not a number and its end pointer is not used here, so the check
    // of the text is left to the option's Double type.
    for (const std::string& a : o.response_func->answers)
        f.response_func.push_back(std::strtod(a.c_str(), nullptr));
    f.has_response_stddev = o.response_stddev->has_answer;
    if (f.has_response_stddev) f.response_stddev = float_of(o.response_stddev);
}

}  // namespace

// Call it once, after parsing, with fresh settings: the step series and the response coefficients
// are appended, so a second call on the same object would list them twice.
void convert_answers(const ModuleOptions& o, RunSettings& s, LayerStore& layers) {
    raster_use_format_options(o.format);
    seed_generator(o, s);
    convert_model_answers(o, s);
    // The kernel needs the grid, built at set-up; the option is checked now.
    check_devpressure_neighbourhood(s.devpressure.neighbourhood);
    convert_names(o, s);
    convert_flood_answers(o, s);
    // These flags tell the rest of the program which optional layers exist. develop_probability,
    // for one, looks at a cell's weight or zone only when the matching flag is set.
    layers.use_weight = o.potential_weight->has_answer;
    layers.use_zoning = o.zoning->has_answer;
    layers.use_potential_subregions = o.subregions_potential->has_answer;
    layers.use_climate = o.flood_maps_file->has_answer;
}
