// The run: set-up reads every input into the run record, then one call per
// step, then the final map.
#include "src/main.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"
#include "host/threads.h"
#include "src/inputs.h"
#include "src/map.h"
#include "src/output.h"
#include "src/redistribute.h"
#include "src/run_summary.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the process, every thread: on a shared machine the steadier
// measure next to the wall time.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Bytes per cell of the layers the run will have; flood layers count only
// when the flood maps file lists maps.
uint64_t budgeted_cell_bytes(const LayerStore& layers, const FloodInputs& floods) {
    LayerUseFlags flags = layers;
    flags.use_climate = floods.num_entries > 0;
    flags.flood_depth_maps = floods.depth_maps;
    flags.flood_depth_count = floods.num_probabilities;
    flags.use_ddf_raster = false;  // not counted
    uint64_t bytes = 0;
    for (const LayerSpec& entry : layer_table)
        if (entry.budgeted && layer_in_use(entry, flags))
            bytes += static_cast<uint64_t>(layer_cell_bytes(entry, flags));
    return bytes;
}

}  // namespace

int manage_memory(SegmentGeometry& geometry, const LayerStore& layers, const FloodInputs& floods,
                  float memory_limit, uint64_t undeveloped_estimate) {
    geometry.rows_per_segment = 64;
    geometry.cols_per_segment = 64;
    const uint64_t rows = static_cast<uint64_t>(raster_window_rows());
    const uint64_t cols = static_cast<uint64_t>(raster_window_cols());

    const uint64_t candidate_bytes = 17 * undeveloped_estimate;
    const double limit = static_cast<double>(memory_limit);
    if (memory_limit > 0 && static_cast<double>(candidate_bytes) > limit * 1e9)
        host_warning(
            _("Not sufficient memory, will attempt to use more than specified. Will need at least %d MB "
              "(memory=%g GB allows %.0f bytes, the candidate lists need %llu)"),
            static_cast<int>((candidate_bytes + 999999) / 1000000), limit, limit * 1e9,
            static_cast<unsigned long long>(candidate_bytes));

    const uint64_t cell_bytes = budgeted_cell_bytes(layers, floods);
    const uint64_t footprint = candidate_bytes + rows * cell_bytes * cols;
    const uint64_t segment_bytes = 64 * 64 * cell_bytes;

    int n = static_cast<int>((limit * 1e9 - static_cast<double>(candidate_bytes)) /
                             static_cast<double>(segment_bytes));
    if (n < 1) n = 1;
    const int total = static_cast<int>((rows / 64 + (rows % 64 ? 1 : 0)) * (cols / 64 + (cols % 64 ? 1 : 0)));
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

namespace {

// ---- Set-up phases, in the order they run ------------------------------------

void read_matrix(Run& run) {
    if (run.settings.files.redistribution_matrix.empty()) return;
    run.redistribution.filename = run.settings.files.redistribution_matrix;
    read_redistribution_matrix(run.redistribution);
}

void set_up_flood_response(Run& run) {
    const FloodSettings& flood = run.settings.flood;
    if (flood.response_func.empty()) return;
    initialize_flood_response(run.floods.response, flood.response_func, flood.response_stddev);
}

// The per-step matrix files are written during the run: refuse existing ones
// and unwritable ones now, before any output.
void check_matrix_outputs(Run& run) {
    const std::string& base = run.settings.files.redistribution_output;
    if (base.empty()) return;
    RedistributionMatrix& matrix = run.redistribution;
    matrix.output_basename = base;
    if (check_matrix_filenames_exist(matrix, run.num_steps) && !host_overwrite_allowed())
        host_fatal_error(
            "%s", _("At least one of the requested matrix output files exists. Use --o to overwrite."));
    for (int step = 0; step < run.num_steps; step++) {
        const std::string name = get_matrix_filename(matrix, step, run.num_steps);
        std::string error;
        if (!host_check_file_creatable(name, error))
            host_fatal_error(_("Cannot create redistribution matrix output file <%s>: %s"), name.c_str(),
                             error.c_str());
    }
}

void read_flood_maps(Run& run) {
    if (!run.layers.use_climate) return;
    FloodInputs& inputs = run.floods.inputs;
    inputs.filename = run.settings.files.flood_maps;
    inputs.separator = run.settings.files.separator;
    read_flood_file(inputs);
    // Known steps: a missing map is found before the rasters are read.
    if (run.settings.num_steps > 0) check_flood_maps_exist(inputs, run.settings.num_steps);
    // A log that cannot be written must not end a long run at its very end.
    if (!run.settings.files.flood_log.empty()) check_flood_log_file(run.settings.files.flood_log);
}

// Which depth-damage regions apply and, for probability maps, the HAND
// raster and percentile the water levels come from.
void set_up_floods(Run& run) {
    if (!run.layers.use_climate) return;
    const RunSettings& s = run.settings;
    InputMapNames& names = run.settings.names;
    DepthDamageFunctions& ddf = run.floods.ddf;
    ddf.source =
        choose_ddf_region_source(s.flood.ddf_subregions, names.subregions, names.subregions_potential);
    names.ddf_subregions = ddf.source == DDFRegionSource::own_raster ? s.flood.ddf_subregions : "";
    run.layers.use_ddf_raster = ddf.source == DDFRegionSource::own_raster;
    ddf.filename = s.files.depth_damage_functions;
    ddf.separator = s.files.separator;
    names.hand.clear();
    if (run.floods.inputs.depth_maps) return;
    if (s.flood.hand.empty())
        host_fatal_error("%s", _("When using flood probability rasters, HAND raster is required"));
    names.hand = s.flood.hand;
    if (!s.flood.has_hand_percentile)
        host_fatal_error("%s", _("When using flood probability rasters, HAND percentile is required"));
    run.floods.hand_percentile = static_cast<float>(s.flood.hand_percentile);
}

// After the rasters and the steps: the flood maps the run loads, the
// depth-damage functions and the log.
void read_flood_tables(Run& run) {
    if (!run.layers.use_climate) return;
    FloodState& floods = run.floods;
    RegionIndex& index = run.index;
    check_flood_maps(floods.inputs, run.layers, run.settings.names.huc, run.num_steps);
    if (!floods.ddf.filename.empty())
        read_DDF_file(floods.ddf, select_ddf_region_map(floods.ddf.source, index.region_map,
                                                        index.potential_region_map, index.ddf_region_map));
    initialize_flood_log(floods.log,
                         static_cast<size_t>(index.huc_map.entry_count) * static_cast<size_t>(run.num_steps));
}

void size_tile_cache(Run& run) {
    run.undeveloped_estimate = estimate_undev_size(run.settings.names);
    SegmentGeometry& geometry = run.geometry;
    geometry.segments_in_memory = manage_memory(geometry, run.layers, run.floods.inputs,
                                                run.settings.memory_limit, run.undeveloped_estimate);
    // A row of tiles is small next to any limit (64 rows of every layer)
    // and keeps the per-step scans from reading each tile 64 times.
    const int kept =
        keep_one_tile_row(geometry.segments_in_memory, raster_window_cols(), geometry.cols_per_segment);
    if (kept != geometry.segments_in_memory)
        host_verbose_message("Keeping one row of tiles per layer in memory: %d segments", kept);
    geometry.segments_in_memory = kept;
}

// A predictor map that no column of the potential file names takes no part
// in the model. Not refused: the option is required, so a model of intercept
// and pressure alone, or a file fitted on fewer predictors than a shared
// command line names, has such maps by design.
void warn_unused_predictors(const std::vector<std::string>& predictors, const PotentialModel& model) {
    std::string columns;
    for (const int32_t position : model.predictor_positions)
        columns += (columns.empty() ? "" : ", ") + predictors[size_t(position)];
    for (size_t i = 0; i < predictors.size(); i++) {
        // A name listed twice is used through its last position.
        const bool used =
            std::any_of(model.predictor_positions.begin(), model.predictor_positions.end(),
                        [&](int32_t position) { return predictors[size_t(position)] == predictors[i]; });
        if (used) continue;
        host_warning(_("Option <%s>: raster map <%s> is not a column of development potential file <%s> "
                       "(its predictors: %s), so it takes no part in the model"),
                     "predictors", predictors[i].c_str(), model.filename.c_str(),
                     columns.empty() ? _("none") : columns.c_str());
    }
}

void read_potential(Run& run) {
    const RunSettings& s = run.settings;
    fill_predictor_map(s.names, run.index.predictor_map, s.num_predictors);
    host_verbose_message("Reading potential file...");
    run.model.filename = s.files.devpot_params;
    run.model.separator = s.files.separator;
    read_potential_file(
        run.model,
        run.layers.use_potential_subregions ? run.index.potential_region_map : run.index.region_map,
        run.index.predictor_map);
    warn_unused_predictors(s.names.predictors, run.model);
    host_verbose_message("Reading predictors...");
    read_predictors(s.names, run.layers, run.model);
}

void read_demand(Run& run) {
    host_verbose_message("Reading demand file...");
    DemandTable& demand = run.demand;
    demand.filename = run.settings.files.demand;
    demand.use_population = !run.settings.files.population_demand.empty();
    demand.population_filename = run.settings.files.population_demand;
    demand.separator = run.settings.files.separator;
    read_demand_file(demand, run.index.region_map);
}

// Every step reads its demand and year from the table, so a run has between
// 1 and step_count steps.
int count_steps(const RunSettings& settings, const DemandTable& demand) {
    const int requested = settings.num_steps;
    if (requested < 0)
        host_fatal_error(_("Option <%s>: the number of steps must not be negative (%d given)"), "num_steps",
                         requested);
    if (step_count(demand) < 1)
        host_fatal_error(_("Demand file <%s> has no data line: there is no step to simulate"),
                         demand.filename.c_str());
    if (requested > step_count(demand))
        host_fatal_error(_("Option <%s>: %d steps requested but demand file <%s> has only %d"), "num_steps",
                         requested, demand.filename.c_str(), step_count(demand));
    return requested == 0 ? step_count(demand) : requested;
}

// ---- Outputs: every name checked before the run, so it never fails near its end --

struct OutputMap {
    const char* key;  // the option naming it
    std::string name;
};

// The maps the run writes: the final map, and with `steps` above 0 the series.
std::vector<OutputMap> output_maps(const RunOutputs& out, int steps) {
    std::vector<OutputMap> maps{{"output", out.final_map}};
    for (const auto& [key, base] : {std::pair<const char*, const std::string&>{"output_series", out.series},
                                    {"output_adaptation", out.adaptation_series}}) {
        if (base.empty()) continue;
        for (int s = 0; s < steps; ++s) maps.push_back({key, name_for_step(base, s, steps)});
    }
    return maps;
}

[[noreturn]] void refuse_output(const char* key, const std::string& problem) {
    host_fatal_error(_("Option <%s>: %s"), key, problem.c_str());
}

// Before any input is read: the current mapset takes new maps, and the final
// map's name and the series' base names are names of maps.
void check_output_names(const RunOutputs& out) {
    const std::string mapset_problem = host_current_mapset_problem();
    if (!mapset_problem.empty()) host_fatal_error("%s", mapset_problem.c_str());
    const std::string problem = raster_new_name_problem(out.final_map);
    if (!problem.empty()) refuse_output("output", problem);
    for (const auto& [key, base] : {std::pair<const char*, const std::string&>{"output_series", out.series},
                                    {"output_adaptation", out.adaptation_series}}) {
        if (base.empty()) continue;
        const std::string base_problem = raster_name_problem(base);
        if (!base_problem.empty()) refuse_output(key, base_problem);
    }
}

// Once the number of steps is known: each series name, existing maps, and
// two outputs that would be the same map.
void check_output_series(const RunOutputs& out, int steps) {
    std::map<std::string, const OutputMap*> by_file;
    const std::vector<OutputMap> maps = output_maps(out, steps);
    for (const OutputMap& map : maps) {
        const std::string problem = raster_new_name_problem(map.name);
        if (!problem.empty()) refuse_output(map.key, problem);
        host_check_output_raster(map.key, map.name);
        const auto [it, added] = by_file.emplace(host_new_raster_path(map.name), &map);
        if (!added)
            host_fatal_error(_("Option <%s>: raster map <%s> is also written for option <%s>: give the "
                               "outputs different names"),
                             map.key, map.name.c_str(), it->second->key);
    }
}

// Every input file and map the run reads, before any is: a name that
// cannot be found ends the run at once, named with its option, instead of
// after the rasters read before it.
void check_inputs_exist(const RunSettings& s, const LayerUseFlags& use) {
    const RunFiles& f = s.files;
    const std::pair<const char*, const std::string*> files[] = {
        {"devpot_params", &f.devpot_params},
        {"demand", &f.demand},
        {"population_demand", &f.population_demand},
        {"patch_sizes", &f.patch_sizes},
        {"redistribution_matrix", &f.redistribution_matrix},
        {"flood_maps_file", &f.flood_maps},
        {"depth_damage_functions", &f.depth_damage_functions},
        {"zoning_effects", &f.zoning_effects},
    };
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        if (!host_file_exists(*path))
            host_fatal_error(_("Option <%s>: file <%s> not found"), key, path->c_str());
        if (host_is_directory(*path))
            host_fatal_error(_("Option <%s>: <%s> is a directory, not a file"), key, path->c_str());
    }
    const InputMapNames& n = s.names;
    std::vector<std::pair<const char*, std::string>> maps = {
        {"developed", n.developed},
        {"subregions", n.subregions},
        {"subregions_potential", n.subregions_potential},
        {"development_pressure", n.development_pressure},
        {"potential_weight", n.potential_weight},
        {"zoning", n.zoning},
    };
    for (const std::string& predictor : n.predictors) maps.emplace_back("predictors", predictor);
    // The flood maps are read only in a flood run.
    if (use.use_climate)
        for (const auto& [key, name] : {std::pair<const char*, const std::string&>{"huc", n.huc},
                                        {"adaptive_capacity", n.adaptive_capacity},
                                        {"adaptation", n.adaptation},
                                        {"hand", s.flood.hand},
                                        {"ddf_subregions", s.flood.ddf_subregions}})
            maps.emplace_back(key, name);
    for (const auto& [key, name] : maps)
        if (!name.empty() && host_find_raster(name, "").empty())
            host_fatal_error(_("Option <%s>: raster map <%s> not found"), key, name.c_str());
}

void read_zoning(Run& run) {
    if (!run.layers.use_zoning) return;
    ZoningEffects& zoning = run.zoning;
    zoning.use_stringency = !run.settings.files.zoning_effects.empty();
    zoning.filename = run.settings.files.zoning_effects;
    zoning.separator = run.settings.files.separator;
    read_zoning_file(zoning, run.index.region_map);
    if (run.settings.files.zoning_effects.empty()) return;
    for (const ZoneEffect& e : zoning.effects)
        host_verbose_message("Region %d, zone %d, effect %.3f", e.region_idx, e.zone_id,
                             static_cast<double>(e.effect));
}

void read_patches(Run& run) {
    host_verbose_message("Reading patch size file...");
    run.patches.filename = run.settings.files.patch_sizes;
    read_patch_sizes(run.patches, run.index.region_map, run.settings.discount_factor);
}

}  // namespace

void set_up(Run& run) {
    host_set_threads(host_resolve_nprocs(run.settings.nprocs));
    raster_set_threads(host_threads());
    host_debug(1, "Using %d threads", host_threads());
    check_output_names(run.settings.outputs);
    check_summary_file(run.settings.outputs.summary);
    check_inputs_exist(run.settings, run.layers);
    // The series are known now when the steps are given.
    if (run.settings.num_steps > 0) check_output_series(run.settings.outputs, run.settings.num_steps);
    initialize_devpressure_matrix(run.settings.devpressure, raster_window_rows(), raster_window_cols());
    read_flood_maps(run);
    if (run.settings.incentive_power != 1.0f) initialize_incentive(run.model, run.settings.incentive_power);
    read_matrix(run);
    const auto t_load = std::chrono::steady_clock::now();
    const double cpu_load = cpu_seconds();
    size_tile_cache(run);
    set_up_floods(run);
    set_up_flood_response(run);
    if (run.layers.use_climate) init_flood_segment(run.floods.inputs, run.layers, run.geometry);
    open_layers(run.layers, run.geometry);
    host_verbose_message("Reading input rasters...");
    read_input_rasters(run.settings.names, run.layers, run.index);
    if (run.layers.use_climate) create_bboxes(run.layers.HUC, run.layers.developed, run.floods.boxes);
    read_potential(run);
    read_demand(run);
    run.num_steps = count_steps(run.settings, run.demand);
    check_output_series(run.settings.outputs, run.num_steps);
    check_matrix_outputs(run);
    read_flood_tables(run);
    read_zoning(run);
    read_patches(run);
    const int regions = static_cast<int>(run.index.region_ids.size());
    run.developables = initialize_developables(regions, run.undeveloped_estimate);
    run.extra_cells.assign(static_cast<size_t>(regions), 0);
    host_verbose_message("Inputs read in %.2f s, CPU %.2f s", seconds_since(t_load),
                         cpu_seconds() - cpu_load);
    // The first scan of every candidate belongs to the set-up: each step then
    // computes only what changed, the first one included.
    const auto t_probability = std::chrono::steady_clock::now();
    const double cpu_probability = cpu_seconds();
    recompute_probabilities(run.developables, run.layers, run.model, run.zoning);
    host_verbose_message("Initial probabilities computed in %.2f s, CPU %.2f s", seconds_since(t_probability),
                         cpu_seconds() - cpu_probability);
    host_verbose_message("Starting simulation...");
}

namespace {

// The flood maps of the step, where the flood maps file lists the step; the
// maps of the last listed step stay in force otherwise.
void load_step_floods(Run& run, int step) {
    if (run.floods.inputs.depth_maps)
        update_flood_depth(step, run.floods.inputs, run.layers, run.index.huc_flood_map);
    else
        update_flood_probability(step, run.floods.inputs, run.layers, run.index.huc_flood_map);
}

}  // namespace

void run_step(Run& run, int step) {
    const int steps = run.num_steps;
    const int regions = static_cast<int>(run.index.region_ids.size());
    const auto t_step = std::chrono::steady_clock::now();
    const double cpu_step = cpu_seconds();
    update_probabilities(run.developables, run.layers, run.model, run.zoning);
    const double t_probability = seconds_since(t_step);
    const double cpu_probability = cpu_seconds() - cpu_step;
    run.allow_overshoot = step != steps - 1;

    const auto t_convert = std::chrono::steady_clock::now();
    const double cpu_convert = cpu_seconds();
    for (int region = 0; region < regions; ++region) {
        // Stringency only exists with zoning effects; without them there is none to tell.
        if (run.zoning.use_stringency)
            host_verbose_message("Computing step %d (out of %d), region %d (%d out of %d), stringency %.2f",
                                 step + 1, steps, run.index.region_ids[region], region + 1, regions,
                                 static_cast<double>(run.zoning.stringency[region]));
        else
            host_verbose_message("Computing step %d (out of %d), region %d (%d out of %d)", step + 1, steps,
                                 run.index.region_ids[region], region + 1, regions);
        compute_step(run, step, region);
    }
    host_verbose_message("Step %d timing: probabilities %.3f s, conversion %.3f s, CPU %.3f s, %.3f s",
                         step + 1, t_probability, seconds_since(t_convert), cpu_probability,
                         cpu_seconds() - cpu_convert);
    // Counted before the floods, which may abandon cells of this very step.
    if (!run.settings.outputs.summary.empty()) record_summary_step(run.summary, run, step);
    if (run.layers.use_climate) {
        const auto t_flood = std::chrono::steady_clock::now();
        load_step_floods(run, step);
        const int hucs = static_cast<int>(run.index.huc_map.entry_count);
        for (int huc = 0; huc < hucs; ++huc) climate_step(run, step, huc);
        if (!run.settings.files.redistribution_output.empty())
            write_redistribution_matrix(run.redistribution, step, steps);
        host_verbose_message("Step %d timing: flood stage %.3f s", step + 1, seconds_since(t_flood));
    }

    const RunOutputs& out = run.settings.outputs;
    if (!out.series.empty())
        output_developed_step(run.layers, name_for_step(out.series, step, steps), run.demand.years[step], -1,
                              steps, run.layers.use_climate, run.demand.years);
    if (!out.adaptation_series.empty())
        output_adaptation_step(run.layers, name_for_step(out.adaptation_series, step, steps),
                               run.demand.years[step]);
}

void finish(Run& run) {
    const auto t_output = std::chrono::steady_clock::now();
    const double cpu_output = cpu_seconds();
    output_developed_step(run.layers, run.settings.outputs.final_map, run.demand.years[0],
                          run.demand.years[run.num_steps - 1], run.num_steps, run.layers.use_climate,
                          run.demand.years);
    host_verbose_message("Final map written in %.2f s, CPU %.2f s", seconds_since(t_output),
                         cpu_seconds() - cpu_output);
    if (!run.settings.files.flood_log.empty())
        write_flood_log(run.floods.log, run.settings.files.flood_log, run.index.huc_map);
    if (!run.settings.outputs.summary.empty()) write_run_summary(run.summary, run.settings.outputs.summary);
    // The layers' temporary files go with them; everything else is owned by
    // standard containers.
    close_layers(run.layers);
    free_redistribution_matrix(run.redistribution);
}

int run_orvane(int argc, char** argv) {
    host_init(argc > 0 ? argv[0] : "orvane");
    const ModuleOptions options = define_options();
    const int parsed = host_parser(argc, argv);
    if (parsed != 0) return host_parser_exit_status(parsed);

    Run run;
    convert_answers(options, run.settings, run.layers);
    set_up(run);
    // Verbose runs tell each step in words; normal ones keep one line of
    // progress over the steps.
    const bool progress = host_verbosity() == host::Verbosity::Normal;
    if (progress) {
        host_message(_("Simulating %d steps:"), run.num_steps);
        host_percent(0, run.num_steps, 1);
    }
    for (int step = 0; step < run.num_steps; ++step) {
        run_step(run, step);
        if (progress) host_percent(step + 1, run.num_steps, 1);
    }
    finish(run);
    return 0;
}
