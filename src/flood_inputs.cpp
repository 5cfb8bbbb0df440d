// The readers of the flood files: the flood maps file and the depth-damage
// functions.
#include "src/flood_inputs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/csv.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/raster.h"
#include "host/segment.h"
#include "host/text.h"
#include "host/threads.h"
#include "src/utils.h"

#include "src/input_fields.h"

// ---- Flood inputs ------------------------------------------------------------

namespace {

// Line buffer of the flood maps file: at most 999 characters per line.
constexpr int FLOOD_LINE_BUFFER_SIZE = 1000;

// Every data line, checked for the header's field count before any is used.
std::vector<CsvRecord> read_flood_lines(const FloodInputs& inputs, CsvReader& file, int num_fields) {
    std::vector<CsvRecord> lines;
    CsvRecord record;
    while (host_csv_read(file, record)) {
        if (host_number_of_tokens(record.fields) != num_fields)
            host_fatal_error(_("Flood input file <%s> has inconsistent number of columns (line %ld)"),
                             inputs.filename.c_str(), record.line_number);
        lines.push_back(record);
    }
    return lines;
}

// Distinct steps and probabilities in entry order, then sorted ascending.
void collect_flood_steps(FloodInputs& inputs) {
    inputs.steps.clear();
    inputs.probabilities.clear();
    for (const FloodMapEntry& e : inputs.entries) {
        if (std::find(inputs.steps.begin(), inputs.steps.end(), e.step) == inputs.steps.end())
            inputs.steps.push_back(e.step);
        if (inputs.depth_maps && std::find(inputs.probabilities.begin(), inputs.probabilities.end(),
                                           e.probability) == inputs.probabilities.end())
            inputs.probabilities.push_back(e.probability);
    }
    if (!inputs.steps.empty()) std::qsort(inputs.steps.data(), inputs.steps.size(), sizeof(int32_t), int_cmp);
    if (!inputs.probabilities.empty())
        std::qsort(inputs.probabilities.data(), inputs.probabilities.size(), sizeof(float), float_cmp);
    inputs.num_flood_steps = static_cast<int32_t>(inputs.steps.size());
    inputs.num_probabilities = static_cast<int32_t>(inputs.probabilities.size());
}

// A step without a map for some probability would leave that probability's
// depths of an earlier step in the layer, so the file is refused instead.
void check_depth_pairs(const FloodInputs& inputs) {
    if (inputs.entries.empty())
        host_fatal_error(_("Flood inputs file <%s> lists no flood depth maps"), inputs.filename.c_str());
    for (int32_t step : inputs.steps) {
        for (float probability : inputs.probabilities) {
            const bool found = std::any_of(
                inputs.entries.begin(), inputs.entries.end(),
                [&](const FloodMapEntry& e) { return e.step == step && e.probability == probability; });
            if (!found)
                host_fatal_error(
                    _("Flood inputs file <%s> has no flood depth map for step %d and probability %g"),
                    inputs.filename.c_str(), step + 1, static_cast<double>(probability));
        }
    }
}

}  // namespace

FloodMapEntry parse_flood_line(const CsvRecord& record, bool depth_maps, const std::string& path) {
    FloodMapEntry entry;
    const int step = required_whole(path, record, 0);
    entry.step = step == INT_MIN ? INT_MIN : step - 1;
    if (depth_maps) {
        const double probability = required_double(path, record, 1);
        // Above 1 every HUC would flood in every step, below 0 none ever.
        if (!(probability >= 0 && probability <= 1))
            host_csv_field_error(path, record, 1, _("a probability must be from 0 to 1"));
        entry.probability = static_cast<float>(probability);
    }
    entry.map_name = record.fields[depth_maps ? 2 : 1];
    host_chop(entry.map_name);
    entry.line_number = record.line_number;
    return entry;
}

void read_flood_file(FloodInputs& inputs) {
    const char* filename = inputs.filename.c_str();
    CsvReader file = host_csv_open(inputs.filename, inputs.separator, FLOOD_LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open file <%s> with flood inputs"), filename);

    CsvRecord header;
    if (!host_csv_read(file, header))
        host_fatal_error(_("Flood inputs file <%s> contains less than one line"), filename);
    const int num_fields = host_number_of_tokens(header.fields);
    if (num_fields != 2 && num_fields != 3)
        host_fatal_error(_("Incorrect number of columns (%d) detected in file <%s>"), num_fields, filename);
    inputs.depth_maps = num_fields == 3;

    const std::vector<CsvRecord> lines = read_flood_lines(inputs, file, num_fields);
    inputs.entries.clear();
    inputs.entries.reserve(lines.size());
    for (const CsvRecord& line : lines)
        inputs.entries.push_back(parse_flood_line(line, inputs.depth_maps, inputs.filename));
    inputs.num_entries = static_cast<int32_t>(inputs.entries.size());
    collect_flood_steps(inputs);
    if (inputs.depth_maps) check_depth_pairs(inputs);
}

namespace {

// Rows of step 0 or below, or beyond the run, are never loaded.
bool is_step_in_run(int32_t step, int num_steps) { return step >= 0 && step < num_steps; }

}  // namespace

void check_flood_maps_exist(const FloodInputs& inputs, int num_steps) {
    for (const FloodMapEntry& e : inputs.entries) {
        if (!is_step_in_run(e.step, num_steps)) continue;
        if (host_find_raster(e.map_name, "").empty())
            host_fatal_error(_("Flood inputs file <%s>, line %ld: raster map <%s> not found"),
                             inputs.filename.c_str(), e.line_number, e.map_name.c_str());
    }
}

namespace {

// The entries whose maps the run loads, each map once: per step of the run,
// the first entry in file order (for each probability in the depth form).
std::vector<const FloodMapEntry*> loaded_flood_entries(const FloodInputs& inputs, int num_steps) {
    std::vector<const FloodMapEntry*> loaded;
    const auto add = [&](int32_t step, const float* probability) {
        for (const FloodMapEntry& e : inputs.entries) {
            if (e.step != step || (probability && e.probability != *probability)) continue;
            const bool seen = std::any_of(loaded.begin(), loaded.end(), [&](const FloodMapEntry* other) {
                return other->map_name == e.map_name;
            });
            if (!seen) loaded.push_back(&e);
            return;
        }
    };
    for (int32_t step : inputs.steps) {
        if (!is_step_in_run(step, num_steps)) continue;
        if (!inputs.depth_maps) add(step, nullptr);
        for (const float& probability : inputs.probabilities) add(step, &probability);
    }
    return loaded;
}

// One loaded flood map: what it covers, whether a probability map holds only
// probabilities, and whether any cell taking part in the simulation has a value.
void check_flood_map(const FloodInputs& inputs, const FloodMapEntry& entry, Segment& developed) {
    const InputRaster raster(entry.map_name);
    warn_partial_cover(raster);
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<float> values(static_cast<size_t>(cols));
    std::vector<int32_t> states(static_cast<size_t>(cols));
    bool any_value = false;
    for (int row = 0; row < rows; row++) {
        raster_get_row(raster.fd, values.data(), row, CELL_FLOAT);
        if (!inputs.depth_maps) {
            // Every cell counts: a HUC's water level takes in cells of any kind.
            for (int col = 0; col < cols; col++) {
                const float v = values[size_t(col)];
                if (!raster_is_f_null_value(&v) && !(v >= 0 && v <= 1))
                    host_fatal_error(
                        _("Raster map <%s> (flood inputs file <%s>, line %ld) holds %g at row %d, "
                          "column %d: a flood probability must be from 0 to 1"),
                        entry.map_name.c_str(), inputs.filename.c_str(), entry.line_number,
                        static_cast<double>(v), row, col);
            }
        }
        if (any_value) continue;
        segment_get_row(developed, states.data(), row);
        for (int col = 0; col < cols && !any_value; col++)
            any_value = !raster_is_c_null_value(&states[size_t(col)]) &&
                        !raster_is_f_null_value(&values[size_t(col)]);
        // Depth maps need no more than the first value.
        if (any_value && inputs.depth_maps) break;
    }
    if (!any_value)
        host_warning(_("Raster map <%s> (flood inputs file <%s>, line %ld) has no value on any cell taking "
                       "part in the simulation: no cell is flooded while it is in force"),
                     entry.map_name.c_str(), inputs.filename.c_str(), entry.line_number);
}

}  // namespace

void check_flood_maps(const FloodInputs& inputs, LayerStore& layers, const std::string& huc_name,
                      int num_steps) {
    check_flood_maps_exist(inputs, num_steps);
    for (const FloodMapEntry* entry : loaded_flood_entries(inputs, num_steps))
        check_flood_map(inputs, *entry, layers.developed);

    // Cells outside the simulation hold null in the HUC layer or in developed.
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    std::vector<int32_t> states(static_cast<size_t>(cols)), hucs(static_cast<size_t>(cols));
    for (int row = 0; row < rows; row++) {
        segment_get_row(layers.developed, states.data(), row);
        segment_get_row(layers.HUC, hucs.data(), row);
        for (int col = 0; col < cols; col++)
            if (!raster_is_c_null_value(&states[size_t(col)]) && !raster_is_c_null_value(&hucs[size_t(col)]))
                return;
    }
    host_warning(_("Raster map <%s> of HUCs has no value on any cell taking part in the simulation: no "
                   "HUC can flood"),
                 huc_name.c_str());
}

// ---- Depth-damage functions ----------------------------------------------------

bool parse_DDF_line(const CsvRecord& record, const std::string& path, DepthDamageFunctions& ddf,
                    const StringMap& map) {
    // Ids match the keys as text: "1" is region 1, "01" is no region.
    std::string id = record.fields[0];
    const int32_t* region = map_get_str_int_value(map, host_chop(id).c_str());
    if (!region || *region < 0 || size_t(*region) >= ddf.damage.size()) return false;
    std::vector<double>& damage = ddf.damage[size_t(*region)];
    for (int k = 0; k < ddf.num_depths; k++) {
        const double percent = host_csv_field_double(path, record, size_t(k) + 1);
        if (!(percent >= 0 && percent <= 100))
            host_csv_field_error(path, record, size_t(k) + 1,
                                 _("a damage must be a percentage from 0 to 100"));
        damage[size_t(k)] = percent;
    }
    ddf.has_ddf[size_t(*region)] = true;
    return true;
}

void read_DDF_file(DepthDamageFunctions& ddf, const StringMap& map) {
    const char* filename = ddf.filename.c_str();
    CsvReader file = host_csv_open(ddf.filename, ddf.separator, LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open file <%s> with depth-damage functions"), filename);

    CsvRecord record;
    if (!host_csv_read(file, record))
        host_fatal_error(_("Depth-damage functions file <%s> contains less than one line"), filename);
    // A label alone gives no depth level to look damages up at.
    if (host_number_of_tokens(record.fields) < 2)
        host_fatal_error(_("Incorrect header in depth-damage functions file <%s>"), filename);
    ddf.num_depths = host_number_of_tokens(record.fields) - 1;
    ddf.num_ddf_regions = map_count(map);
    ddf.depths.assign(size_t(ddf.num_depths), 0.0);
    for (int k = 0; k < ddf.num_depths; k++) {
        ddf.depths[size_t(k)] = required_double(ddf.filename, record, size_t(k) + 1);
        // The lookup takes the first level above the depth, in header order:
        // levels out of order would give another function than the one written.
        if (k > 0 && !(ddf.depths[size_t(k)] > ddf.depths[size_t(k) - 1]))
            host_csv_field_error(ddf.filename, record, size_t(k) + 1,
                                 _("depth levels must increase from left to right"));
    }
    ddf.damage.assign(size_t(ddf.num_ddf_regions), std::vector<double>(size_t(ddf.num_depths), 0.0));
    ddf.has_ddf.assign(size_t(ddf.num_ddf_regions), false);

    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        if (host_number_of_tokens(record.fields) != ddf.num_depths + 1)
            host_fatal_error(_("DDF: wrong number of columns: %s (file <%s>, line %ld)"),
                             host_excerpt(record.line).c_str(), filename, record.line_number);
        parse_DDF_line(record, ddf.filename, ddf, map);
    }
    for (bool has : ddf.has_ddf)
        if (!has) host_fatal_error("%s", _("DDF: not all subregions have associated DDF"));
}
