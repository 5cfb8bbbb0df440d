#include "src/main.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/messages.h"
#include "host/mapset.h"
#include "host/raster.h"
#include "host/rand48.h"
#include "src/inputs.h"
#include "src/map.h"
#include "src/output.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.1.0"
#endif

namespace {

Option* define_standard(StandardOption kind, const char* key, bool required,
                        const char* label, const char* description, const char* section) {
    Option* o = host_define_standard_option(kind);
    o->key = key;
    o->required = required;
    if (label) o->label = _(label);
    if (description) o->description = _(description);
    if (section) o->guisection = _(section);
    return o;
}

Option* define_plain(const char* key, OptionType type, bool required, bool multiple,
                     const char* allowed, const char* default_answer, const char* label,
                     const char* description, const char* section) {
    Option* o = host_define_option();
    o->key = key;
    o->type = type;
    o->required = required;
    o->multiple = multiple;
    if (allowed) o->options = allowed;
    if (default_answer) o->answer_default = default_answer;
    if (label) o->label = _(label);
    if (description) o->description = _(description);
    if (section) o->guisection = _(section);
    return o;
}

const char* answer_of(const Option* o) {
    return (o && o->has_answer) ? o->answer.c_str() : nullptr;
}

std::string text_of(const Option* o) {
    return (o && o->has_answer) ? o->answer : std::string();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

ModuleOptions define_options() {
    Module* module = host_define_module();
    module->label = _("Simulates landuse change using Orvane.");
    module->description = _("Module uses Patch-Growing Algorithm (PGA) to simulate urban-rural landscape structure development.");
    for (const char* k : {"raster", "patch growing", "urban", "landscape", "modeling"})
        host_add_keyword(_(k));

    using SO = StandardOption;
    using OT = OptionType;
    ModuleOptions o;
    o.developed = define_standard(SO::RasterInput, "developed", true, nullptr,
        "Raster map of developed areas (=1), undeveloped (=0) and excluded (no data)", "Basic input");
    o.subregions = define_standard(SO::RasterInput, "subregions", true, nullptr,
        "Raster map of subregions", "Basic input");
    o.subregions_potential = define_standard(SO::RasterInput, "subregions_potential", false,
        "Raster map of subregions used with potential file",
        "If not specified, the raster specified in subregions parameter is used", "Potential");
    o.predictors = define_standard(SO::RasterInputs, "predictors", true,
        "Names of predictor variable raster maps",
        "Listed in the same order as in the development potential table", "Potential");
    o.development_pressure = define_standard(SO::RasterInput, "development_pressure", true, nullptr,
        "Raster map of development pressure", "Development pressure");
    o.n_dev_neighbourhood = define_plain("n_dev_neighbourhood", OT::Int, true, false, nullptr, nullptr,
        nullptr, "Size of square used to recalculate development pressure", "Development pressure");
    o.development_pressure_approach = define_plain("development_pressure_approach", OT::String, true,
        false, "occurrence,gravity,kernel", "gravity", nullptr,
        "Approaches to derive development pressure", "Development pressure");
    o.gamma = define_plain("gamma", OT::Double, true, false, nullptr, nullptr, nullptr,
        "Influence of distance between neighboring cells", "Development pressure");
    o.scaling_factor = define_plain("scaling_factor", OT::Double, true, false, nullptr, nullptr,
        nullptr, "Scaling factor of development pressure", "Development pressure");
    o.output = define_standard(SO::RasterOutput, "output", true, nullptr,
        "State of the development at the end of simulation", "Output");
    o.output_series = define_standard(SO::RasterBasename, "output_series", false,
        "Basename for raster maps of development generated after each step", nullptr, "Output");
    o.devpot_params = define_standard(SO::InputFile, "devpot_params", true,
        "CSV file with development potential parameters for each region",
        "Each line should contain region ID followed by parameters (intercepts, development pressure, other predictors).",
        "Potential");
    o.demand = define_standard(SO::InputFile, "demand", true, nullptr,
        "CSV file with number of cells to convert for each step and subregion", "Demand");
    o.population_demand = define_standard(SO::InputFile, "population_demand", false, nullptr,
        "CSV file with population size to accommodate", "Demand");
    o.separator = host_define_standard_option(SO::Separator);
    o.separator->answer_default = "comma";
    o.separator->description = _("Separator used in input CSV files");
    o.patch_sizes = define_standard(SO::InputFile, "patch_sizes", true, nullptr,
        "File containing list of patch sizes to use", "PGA");
    o.redistribution_matrix = define_standard(SO::InputFile, "redistribution_matrix", false, nullptr,
        "Matrix containing probabilities of moving from one subregion to another", "Climate scenarios");
    o.redistribution_output = define_standard(SO::OutputFile, "redistribution_output", false, nullptr,
        "Base name for output file containing matrix of pixels moved from one subregion to another",
        "Climate scenarios");
    o.hand = define_standard(SO::RasterInput, "hand", false, nullptr,
        "Height Above Nearest Drainage raster", "Climate scenarios");
    o.hand_percentile = define_plain("hand_percentile", OT::Int, false, false, "0-100", nullptr, nullptr,
        "Percentile of HAND values within inundated area for depth estimation", "Climate scenarios");
    o.flood_maps_file = define_standard(SO::InputFile, "flood_maps_file", false, nullptr,
        "CSV file with (step, return period, map of depth) or (step, map of return period)",
        "Climate scenarios");
    o.flood_logfile = define_standard(SO::OutputFile, "flood_logfile", false, nullptr,
        "CSV file with (step, HUC ID, flood probability)", "Climate scenarios");
    o.huc = define_standard(SO::RasterInput, "huc", false, nullptr, "Raster of HUCs", "Climate scenarios");
    o.adaptive_capacity = define_standard(SO::RasterInput, "adaptive_capacity", false, nullptr,
        "Adaptive capacity raster", "Climate scenarios");
    o.adaptation = define_standard(SO::RasterInput, "adaptation", false,
        "Raster map of current adaptations for specific flood return periods (e.g. 5, 20)", nullptr,
        "Climate scenarios");
    o.output_adaptation = define_standard(SO::RasterBasename, "output_adaptation", false,
        "Basename for raster maps of adaptation generated after each step", nullptr, "Output");
    o.depth_damage_functions = define_standard(SO::InputFile, "depth_damage_functions", false, nullptr,
        "CSV file with depth-damage function", "Climate scenarios");
    o.ddf_subregions = define_standard(SO::RasterInput, "ddf_subregions", false, nullptr,
        "Subregions raster for depth-damage functions", "Climate scenarios");
    o.response_func = define_plain("response_func", OT::Double, false, true, nullptr, nullptr, nullptr,
        "Coefficients of linear functions for flood response", "Climate scenarios");
    o.response_func->key_desc = "vuln_a,vuln_b,resil_a,resil_b";
    o.response_stddev = define_plain("response_stddev", OT::Double, false, false, "0-1", nullptr,
        "Standard deviation of stochastic response adjustment",
        "Flood response is adjusted stochastically by ading a random number N(0, stddev).",
        "Climate scenarios");
    o.num_neighbors = define_plain("num_neighbors", OT::Int, true, false, "4,8", "4", nullptr,
        "The number of neighbors to be used for patch generation (4 or 8)", "PGA");
    o.discount_factor = define_plain("discount_factor", OT::Double, true, false, nullptr, nullptr, nullptr,
        "Discount factor of patch size", "PGA");
    o.seed_search = define_plain("seed_search", OT::String, true, false, "random,probability",
        "probability", nullptr,
        "The way location of a seed is determined (1: uniform distribution 2: development probability)",
        "PGA");
    o.compactness_mean = define_plain("compactness_mean", OT::Double, true, false, nullptr, nullptr,
        nullptr, "Mean value of patch compactness to control patch shapes", "PGA");
    o.compactness_range = define_plain("compactness_range", OT::Double, true, false, nullptr, nullptr,
        nullptr, "Range of patch compactness to control patch shapes", "PGA");
    o.num_steps = define_plain("num_steps", OT::Int, false, false, nullptr, nullptr, nullptr,
        "Number of steps to be simulated", "Basic input");
    o.potential_weight = define_standard(SO::RasterInput, "potential_weight", false,
        "Raster map of weights altering development potential",
        "Values need to be between -1 and 1, where negative locally reducesprobability and positive increases probability.",
        "Scenarios");
    o.zoning = define_standard(SO::RasterInput, "zoning", false,
        "Raster map of zoning districts used to alter development potential",
        "Values indicating zoning district. Values should either relate to what is included in zoning_effects file or should be values from 100-302 to align with predefined zoning districts (see documentation for more details.)",
        "Scenarios");
    o.zoning_effects = define_standard(SO::InputFile, "zoning_effects", false,
        "CSV file with zoning effects per region",
        "Each line should contain region ID followed by a stringency value per region and effects for each unique zoning district. If you do not wish to apply stringency effect, set stringency value to 1. If zoning districts are excluded, predefined effects will be applied for each zoning district.",
        "Scenarios");
    o.incentive_power = define_plain("incentive_power", OT::Double, false, false, "0-10", "1",
        "Exponent to transform probability values p to p^x to simulate infill vs. sprawl",
        "Values > 1 encourage infill, < 1 urban sprawl", "Scenarios");
    o.random_seed = define_plain("random_seed", OT::Int, false, false, nullptr, nullptr,
        "Seed for random number generator",
        "The same seed can be used to obtain same results or random seed can be generated by other means.",
        "Random numbers");
    o.generate_seed = host_define_flag();
    o.generate_seed->key = 's';
    o.generate_seed->label = _("Generate random seed (result is non-deterministic)");
    o.generate_seed->description = _("Automatically generates random seed for random number generator (use when you don't want to provide the seed option)");
    o.generate_seed->guisection = _("Random numbers");
    o.memory = define_plain("memory", OT::Double, false, false, nullptr, nullptr, nullptr,
        "Memory in GB", nullptr);

    host_option_exclusive({o.random_seed, o.generate_seed});
    host_option_required({o.random_seed, o.generate_seed});
    host_option_collective({o.flood_maps_file, o.redistribution_matrix, o.population_demand,
                            o.adaptive_capacity, o.huc, o.depth_damage_functions, o.response_func,
                            o.response_stddev});
    host_option_requires(o.output_adaptation, {o.adaptive_capacity});
    host_option_requires(o.hand, {o.hand_percentile});
    host_option_requires(o.flood_logfile, {o.flood_maps_file});
    host_option_requires_all(o.zoning_effects, {o.zoning});
    return o;
}

void convert_answers(const ModuleOptions& o, RunSettings& s, LayerStore& layers) {
    // 1-2: exactly one of -s and random_seed (the parser's rules).
    if (o.generate_seed->answer) {
        long seed = host_srand48_auto();
        s.seed = static_cast<int32_t>(seed);
        host_message("Generated random seed (-s): %ld", seed);
    }
    if (const char* a = answer_of(o.random_seed)) {
        s.seed = static_cast<int32_t>(std::atol(a));
        host_srand48(s.seed);
        host_message("Read random seed from %s option: %ld", o.random_seed->key.c_str(),
                     static_cast<long>(s.seed));
    }
    // 3: lenient conversions; the parser has checked the types.
    s.devpressure.scaling_factor = static_cast<float>(std::atof(o.scaling_factor->answer.c_str()));
    s.devpressure.gamma = static_cast<float>(std::atof(o.gamma->answer.c_str()));
    s.devpressure.neighbourhood = std::atoi(o.n_dev_neighbourhood->answer.c_str());
    s.discount_factor = std::atof(o.discount_factor->answer.c_str());
    // 4-5
    const std::string& approach = o.development_pressure_approach->answer;
    if (approach == "occurrence")
        s.devpressure.approach = DevPressureApproach::occurrence;
    else if (approach == "gravity")
        s.devpressure.approach = DevPressureApproach::gravity;
    else if (approach == "kernel")
        s.devpressure.approach = DevPressureApproach::kernel;
    else
        host_fatal_error("%s", _("Approach doesn't exist"));
    initialize_devpressure_matrix(s.devpressure);
    // 6
    const std::string& search = o.seed_search->answer;
    if (search == "random")
        s.seed_search = SeedSearch::random;
    else if (search == "probability")
        s.seed_search = SeedSearch::probability;
    else
        host_fatal_error("%s", _("Approach doesn't exist"));
    // 7
    s.patch.compactness_mean = static_cast<float>(std::atof(o.compactness_mean->answer.c_str()));
    s.patch.compactness_range = static_cast<float>(std::atof(o.compactness_range->answer.c_str()));
    s.patch.num_neighbors = std::atoi(o.num_neighbors->answer.c_str());
    // 8-9
    s.num_steps = 0;
    if (const char* a = answer_of(o.num_steps)) s.num_steps = std::atoi(a);
    s.num_predictors = static_cast<int>(o.predictors->answers.size());
    // 10
    layers.use_weight = o.potential_weight->has_answer;
    layers.use_zoning = o.zoning->has_answer;
    layers.use_potential_subregions = o.subregions_potential->has_answer;
    layers.use_climate = o.flood_maps_file->has_answer;
    // 11
    s.memory_limit = -1;
    if (const char* a = answer_of(o.memory)) s.memory_limit = static_cast<float>(std::atof(a));
}

int manage_memory(SegmentGeometry& geometry, const LayerStore& layers, const FloodInputs& floods,
                  float memory_limit, uint64_t undeveloped_estimate) {
    geometry.rows_per_segment = 64;
    geometry.cols_per_segment = 64;
    const uint64_t rows = static_cast<uint64_t>(raster_window_rows());
    const uint64_t cols = static_cast<uint64_t>(raster_window_cols());

    const uint64_t candidate_bytes = 17 * undeveloped_estimate;
    uint64_t footprint = candidate_bytes;
    const double limit = static_cast<double>(memory_limit);
    if (memory_limit > 0 && static_cast<double>(candidate_bytes) > limit * 1e9)
        host_warning(_("Not sufficient memory, will attempt to use more than specified. Will need at least %d MB"),
                     static_cast<int>(candidate_bytes / 1000000));

    uint64_t cell_bytes = 20;
    if (layers.use_weight) cell_bytes += 4;
    if (layers.use_zoning) cell_bytes += 4;
    if (layers.use_potential_subregions) cell_bytes += 4;
    if (floods.num_entries > 0) {
        cell_bytes += 12;
        if (floods.depth_maps)
            cell_bytes += 4 * static_cast<uint64_t>(floods.num_probabilities);
        else
            cell_bytes += 8;
    }
    footprint += rows * cell_bytes * cols;
    const uint64_t segment_bytes = 64 * 64 * cell_bytes;

    int n = static_cast<int>((limit * 1e9 - static_cast<double>(candidate_bytes)) /
                             static_cast<double>(segment_bytes));
    if (n < 1) n = 1;
    const int total = static_cast<int>((rows / 64 + (rows % 64 ? 1 : 0)) *
                                       (cols / 64 + (cols % 64 ? 1 : 0)));
    if (n > total || memory_limit < 0) n = total;

    host_verbose_message(_("Number of segments in memory: %d of %d total"), n, total);
    host_verbose_message(_("Estimated minimum memory footprint without using disk cache: %d MB"),
                         static_cast<int>(footprint / 1000000));
    return n;
}

int keep_one_tile_row(int segments_in_memory, int cols, int cols_per_segment) {
    const int tiles_per_row = (cols + cols_per_segment - 1) / cols_per_segment;
    return segments_in_memory < tiles_per_row ? tiles_per_row : segments_in_memory;
}

int run_orvane(int argc, char** argv) {
    // 1. Module, options, parsing.
    host_init(argc > 0 ? argv[0] : "orvane", ORVANE_VERSION);
    ModuleOptions opts = define_options();
    const int parsed = host_parser(argc, argv);
    if (parsed == 2) return 0;  // help printed
    if (parsed != 0) return 1;

    // 2. Settings.
    RunSettings settings;
    LayerStore layers;
    convert_answers(opts, settings, layers);

    // 3. Flood maps. The flood extension is not part of this version: refuse
    // the run at set-up rather than simulating without the floods asked for.
    FloodInputs floods;
    if (layers.use_climate)
        host_fatal_error(_("Flood scenarios (option <%s>) are not supported by this version of the module"),
                         opts.flood_maps_file->key.c_str());

    // 4. Incentive.
    PotentialModel model;
    settings.incentive_power = static_cast<float>(std::atof(opts.incentive_power->answer.c_str()));
    if (settings.incentive_power != 1.0f) initialize_incentive(model, settings.incentive_power);

    // 5. Input map names.
    InputMapNames& names = settings.names;
    names.developed = text_of(opts.developed);
    names.subregions = text_of(opts.subregions);
    names.development_pressure = text_of(opts.development_pressure);
    names.predictors = opts.predictors->answers;
    names.potential_weight = text_of(opts.potential_weight);
    names.zoning = text_of(opts.zoning);
    names.subregions_potential = text_of(opts.subregions_potential);

    // 7. Memory budget.
    const auto t_load = std::chrono::steady_clock::now();
    SegmentGeometry geometry;
    const uint64_t undeveloped_estimate = estimate_undev_size(names);
    geometry.segments_in_memory =
        manage_memory(geometry, layers, floods, settings.memory_limit, undeveloped_estimate);
    {
        // A row of tiles is small next to any limit (64 rows of every layer)
        // and keeps the per-step scans from reading each tile 64 times.
        const int kept = keep_one_tile_row(geometry.segments_in_memory, raster_window_cols(),
                                           geometry.cols_per_segment);
        if (kept != geometry.segments_in_memory)
            host_verbose_message("Keeping one row of tiles per layer in memory: %d segments", kept);
        geometry.segments_in_memory = kept;
    }

    // 11. Adaptation name and empty index maps.
    names.adaptation = text_of(opts.adaptation);
    StringMap region_map, reverse_region_map, potential_region_map, predictor_map;
    StringMap huc_map, huc_flood_map, ddf_region_map;

    // 12. Input rasters.
    host_verbose_message("Reading input rasters...");
    read_input_rasters(names, layers, geometry, region_map, reverse_region_map,
                       potential_region_map, huc_map, huc_flood_map, ddf_region_map);

    // 14. Probability layer.
    open_layer(layers.probability, geometry, static_cast<int>(raster_cell_size(CELL_FLOAT)),
               "Cannot create temporary file with segments of a raster map");

    // 15-17. Potential model and predictors.
    fill_predictor_map(names, predictor_map, settings.num_predictors);
    host_verbose_message("Reading potential file...");
    model.filename = opts.devpot_params->answer;
    model.separator = host_option_to_separator(opts.separator);
    read_potential_file(model, layers.use_potential_subregions ? potential_region_map : region_map,
                        predictor_map);
    host_verbose_message("Reading predictors...");
    read_predictors(names, layers, model, geometry);

    // 18. Demand.
    host_verbose_message("Reading demand file...");
    DemandTable demand;
    demand.filename = opts.demand->answer;
    if (opts.population_demand->has_answer) {
        demand.use_population = true;
        demand.population_filename = opts.population_demand->answer;
    }
    demand.separator = host_option_to_separator(opts.separator);
    read_demand_file(demand, region_map);

    // 19. Number of steps. Every step reads its demand and year from the
    // table, so a run must have between 1 and step_count steps.
    int S = settings.num_steps;
    if (S < 0)
        host_fatal_error(_("Option <%s>: the number of steps must not be negative (%d given)"),
                         opts.num_steps->key.c_str(), S);
    if (demand.step_count < 1)
        host_fatal_error(_("Demand file <%s> has no data line: there is no step to simulate"),
                         demand.filename.c_str());
    if (S == 0) S = demand.step_count;
    if (S > demand.step_count)
        host_fatal_error(_("Option <%s>: %d steps requested but demand file <%s> has only %d"),
                         opts.num_steps->key.c_str(), S, demand.filename.c_str(), demand.step_count);

    // Per-step maps are written during the run: refuse existing names now so
    // a long run never fails near its end.
    if (!host_overwrite_allowed()) {
        for (const Option* series : {opts.output_series, opts.output_adaptation}) {
            if (!series->has_answer) continue;
            for (int s = 0; s < S; ++s) {
                const std::string name = name_for_step(series->answer, s, S);
                if (host_raster_exists_in_current(name))
                    host_fatal_error(_("Option <%s>: raster map <%s> exists. Use --o to overwrite."),
                                     series->key.c_str(), name.c_str());
            }
        }
    }

    // 23. Zoning.
    ZoningEffects zoning;
    if (layers.use_zoning) {
        if (opts.zoning_effects->has_answer) {
            zoning.use_stringency = true;
            zoning.filename = opts.zoning_effects->answer;
            zoning.separator = host_option_to_separator(opts.separator);
            read_zoning_file(zoning, region_map);
            for (const ZoneEffect& e : zoning.effects)
                host_verbose_message("Region %d, zone %d, effect %.3f", e.region_idx, e.zone_id,
                                     static_cast<double>(e.effect));
        } else {
            zoning.use_stringency = false;
            read_zoning_file(zoning, region_map);
        }
    }

    // 24. Patch sizes.
    host_verbose_message("Reading patch size file...");
    PatchLibrary patches;
    patches.filename = opts.patch_sizes->answer;
    read_patch_sizes(patches, region_map, settings.discount_factor);

    // 25. Candidate lists and carry-over.
    const int N = static_cast<int>(region_map.entry_count);
    DevelopableCells developables = initialize_developables(N, undeveloped_estimate);
    std::vector<int32_t> extra_cells(static_cast<size_t>(N), 0);
    host_verbose_message("Inputs read in %.2f s", seconds_since(t_load));

    // 26-27. Steps.
    bool allow_overshoot = true;
    host_verbose_message("Starting simulation...");
    for (int s = 0; s < S; ++s) {
        const auto t_step = std::chrono::steady_clock::now();
        recompute_probabilities(developables, layers, model, zoning);
        const double t_probability = seconds_since(t_step);
        if (s == S - 1) allow_overshoot = false;
        const auto t_convert = std::chrono::steady_clock::now();
        for (int r = 0; r < N; ++r) {
            const int32_t* id = static_cast<const int32_t*>(map_get_int_(reverse_region_map, r));
            const int32_t region_id = id ? *id : r;
            const int32_t* idx = static_cast<const int32_t*>(map_get_int_(region_map, region_id));
            const int region = idx ? *idx : r;
            const float stringency = zoning.use_stringency ? zoning.stringency[region] : -1.0f;
            host_verbose_message("Computing step %d (out of %d), region %d (%d out of %d), stringency %.2f",
                                 s + 1, S, region_id, r + 1, N, static_cast<double>(stringency));
            compute_step(developables, demand, settings.seed_search, layers, patches, settings.patch,
                         settings.devpressure, extra_cells, s, region, reverse_region_map,
                         allow_overshoot);
        }
        const double t_conversion = seconds_since(t_convert);
        host_verbose_message("Step %d timing: probabilities %.3f s, conversion %.3f s", s + 1,
                             t_probability, t_conversion);
        if (opts.output_series->has_answer)
            output_developed_step(layers, name_for_step(opts.output_series->answer, s, S),
                                  demand.years[s], -1, S, layers.use_climate);
        if (opts.output_adaptation->has_answer)
            output_step(layers.adaptation, layers, name_for_step(opts.output_adaptation->answer, s, S),
                        CELL_INT);
    }

    // 28. Final map.
    output_developed_step(layers, opts.output->answer, demand.years[0], demand.years[S - 1], S,
                          layers.use_climate);

    // 30. Teardown: layers in the store's order (their files go with them);
    // everything else is owned by standard containers.
    close_layers(layers);
    return 0;
}
