// The run: set-up reads every input into the run record, then one call per
// step, then the final map.
#include "src/main.h"

#include <algorithm>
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
#include "src/flood_stage.h"
#include "src/input_rasters.h"
#include "src/inputs.h"
#include "src/map.h"
#include "src/output.h"
#include "src/redistribute.h"
#include "src/run_summary.h"
#include "src/scan.h"

namespace {

// Bytes per cell of the layers the run will have; flood layers count only
// when the flood maps file lists maps.
uint64_t budgeted_cell_bytes(const LayerStore& layers, const FloodInputs& floods) {
    LayerUseFlags flags = layers;
    flags.use_climate = floods.num_entries > 0;
    flags.flood_depth_maps = floods.depth_maps;
    flags.flood_depth_count = floods.num_probabilities;
    flags.use_ddf_raster = false;  // not counted
    uint64_t bytes = 0;
    for (const LayerRow& entry : layer_table)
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

    const uint64_t candidate_bytes = CANDIDATE_BYTES * undeveloped_estimate;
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

void size_tile_cache(Run& run) {
    run.undeveloped_estimate = estimate_undev_size(run.names);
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
    fill_predictor_map(run.names, run.index.predictor_map, s.num_predictors);
    host_verbose_message("Reading potential file...");
    run.model.filename = s.files.devpot_params;
    run.model.separator = s.files.separator;
    read_potential_file(
        run.model,
        run.layers.use_potential_subregions ? run.index.potential_region_map : run.index.region_map,
        run.index.predictor_map);
    warn_unused_predictors(s.names.predictors, run.model);
    host_verbose_message("Reading predictors...");
    read_predictors(run.names, run.layers, run.model);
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
    for (const StepSeries& series : out.step_series)
        for (int s = 0; s < steps; ++s)
            maps.push_back({series.map->key, name_for_step(series.base, s, steps)});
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
    for (const StepSeries& series : out.step_series) {
        const std::string base_problem = raster_name_problem(series.base);
        if (!base_problem.empty()) refuse_output(series.map->key, base_problem);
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

namespace {

// Before any input is read: the threads, and every option naming an output or
// an input, so that a wrong name ends the run at once.
void check_command_line(const RunSettings& settings, const LayerUseFlags& use) {
    host_set_threads(host_resolve_nprocs(settings.nprocs));
    raster_set_threads(host_threads());
    host_debug(1, "Using %d threads", host_threads());
    check_output_names(settings.outputs);
    check_summary_file(settings.outputs.summary);
    check_inputs_exist(settings, use);
    // The series are known now when the steps are given.
    if (settings.num_steps > 0) check_output_series(settings.outputs, settings.num_steps);
    // A candidate's entry holds the cell's id in 39 bits.
    const int64_t cells = int64_t{raster_window_rows()} * raster_window_cols();
    if (cells - 1 > MAX_CANDIDATE_ID)
        host_fatal_error(
            _("The current region has %lld cells (%d rows, %d columns); a run takes at most %lld"),
            static_cast<long long>(cells), raster_window_rows(), raster_window_cols(),
            static_cast<long long>(MAX_CANDIDATE_ID + 1));
}

// The rasters into the layers, and every table the run reads against them.
void read_inputs(Run& run) {
    const ScopedPhase phase("Inputs read");
    size_tile_cache(run);
    set_up_flood_layers(run.floods, run.settings, run.names, run.layers, run.geometry);
    open_layers(run.layers, run.geometry);
    host_verbose_message("Reading input rasters...");
    read_input_rasters(run.names, run.layers, run.index);
    locate_hucs(run.floods, run.layers);
    read_potential(run);
    read_demand(run);
    run.num_steps = count_steps(run.settings, run.demand);
    check_output_series(run.settings.outputs, run.num_steps);
    read_flood_tables(run.floods, run.redistribution, run.settings, run.layers, run.index, run.num_steps);
    read_zoning(run);
    read_patches(run);
    const int regions = static_cast<int>(run.index.region_ids.size());
    run.developables = initialize_developables(regions, run.undeveloped_estimate);
    run.extra_cells.assign(static_cast<size_t>(regions), 0);
}

}  // namespace

void set_up(Run& run) {
    run.names = run.settings.names;
    check_command_line(run.settings, run.layers);
    run.pressure = run.settings.devpressure;
    initialize_devpressure_matrix(run.pressure, raster_window_rows(), raster_window_cols());
    read_flood_files(run.floods, run.redistribution, run.settings, run.layers.use_climate);
    if (run.settings.incentive_power != 1.0f) initialize_incentive(run.model, run.settings.incentive_power);
    read_inputs(run);
    {
        // The first scan of every candidate belongs to the set-up: each step
        // then computes only what changed, the first one included.
        const ScopedPhase phase("Initial probabilities computed");
        recompute_probabilities(run.developables, run.layers, run.model, run.zoning);
    }
    host_verbose_message("Starting simulation...");
}

Conversion conversion_of(Run& run) {
    return Conversion{
        run.layers,         run.developables, run.extra_cells,          run.demand,           run.patches,
        run.settings.patch, run.pressure,     run.settings.seed_search, run.index.region_ids, {}};
}

FloodStep flood_step_of(Run& run) {
    return FloodStep{run.floods, run.redistribution, run.layers, run.index, run.demand};
}

namespace {

void tell_region_step(const Run& run, int step, int region) {
    const int steps = run.num_steps;
    const int regions = static_cast<int>(run.index.region_ids.size());
    // Stringency only exists with zoning effects; without them there is none to tell.
    if (run.zoning.use_stringency)
        host_verbose_message("Computing step %d (out of %d), region %d (%d out of %d), stringency %.2f",
                             step + 1, steps, run.index.region_ids[region], region + 1, regions,
                             static_cast<double>(run.zoning.stringency[region]));
    else
        host_verbose_message("Computing step %d (out of %d), region %d (%d out of %d)", step + 1, steps,
                             run.index.region_ids[region], region + 1, regions);
}

// Every region's demand of the step; the last step converts no more than it asks.
void convert_regions(Run& run, int step) {
    const int regions = static_cast<int>(run.index.region_ids.size());
    const bool allow_overshoot = step != run.num_steps - 1;
    const bool count = !run.settings.outputs.summary.empty();
    Conversion conversion = conversion_of(run);
    PressureRaises raises(run.layers, *run.developables.scan, run.pressure);
    conversion.raises = &raises;
    for (int region = 0; region < regions; ++region) {
        tell_region_step(run, step, region);
        compute_step(conversion, step, region, allow_overshoot);
        if (count && !conversion.developed.empty())
            count_converted_cells(run.summary, run.layers.subregions, conversion.developed);
    }
    raises.finish();
}

void write_step_maps(Run& run, int step) {
    const int steps = run.num_steps;
    const StepMapPlace at{step, steps, run.layers.use_climate, run.demand.years};
    for (const StepSeries& series : run.settings.outputs.step_series)
        series.map->write(run.layers, name_for_step(series.base, step, steps), at);
}

}  // namespace

void run_step(Run& run, int step) {
    const PhaseTimer probabilities;
    update_probabilities(run.developables, run.layers, run.model, run.zoning);
    const double t_probability = probabilities.seconds();
    const double cpu_probability = probabilities.cpu_seconds();
    const PhaseTimer conversion;
    convert_regions(run, step);
    host_verbose_message("Step %d timing: probabilities %.3f s, conversion %.3f s, CPU %.3f s, %.3f s",
                         step + 1, t_probability, conversion.seconds(), cpu_probability,
                         conversion.cpu_seconds());
    // Counted before the floods, which may abandon cells of this very step.
    if (!run.settings.outputs.summary.empty()) record_summary_step(run.summary, run, step);
    if (run.layers.use_climate) {
        FloodStep flood = flood_step_of(run);
        run_flood_stage(flood, step, run.num_steps);
    }
    write_step_maps(run, step);
}

void finish(Run& run) {
    {
        const ScopedPhase phase("Final map written");
        output_developed_step(run.layers, run.settings.outputs.final_map, run.demand.years[0],
                              run.demand.years[run.num_steps - 1], run.num_steps, run.layers.use_climate,
                              run.demand.years);
    }
    finish_flood_stage(run.floods, run.redistribution, run.settings.files.flood_log, run.index.huc_map);
    if (!run.settings.outputs.summary.empty()) write_run_summary(run.summary, run.settings.outputs.summary);
    // The layers' temporary files go with them; everything else is owned by
    // standard containers.
    close_layers(run.layers);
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
