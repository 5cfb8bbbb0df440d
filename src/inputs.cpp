// Input readers: the rasters copied into the layer store in one pass, and the
// CSV inputs of the model (demand, development potential, patch sizes,
// zoning effects, flood maps, depth-damage functions), plus the incentive
// lookup table.
#include "src/inputs.h"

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

namespace {

// Line buffer of the CSV readers: at most 3999 characters per line.
constexpr int LINE_BUFFER_SIZE = 4000;

int map_count(const StringMap& map) { return static_cast<int>(map.entry_count); }

// A whole number written with a fraction ("1.5") would silently lose it;
// zeros after the point ("2020.0") are still the whole number.
bool has_fraction(const std::string& field) {
    const size_t point = field.find('.');
    if (point == std::string::npos) return false;
    for (size_t i = point + 1; i < field.size(); i++)
        if (field[i] >= '1' && field[i] <= '9') return true;
    return false;
}

// A whole number a line cannot do without: an empty field is refused too.
int required_whole(const std::string& path, const CsvRecord& record, size_t k) {
    int value = 0;
    if (!host_csv_parse_int(record.fields[k], value))
        host_csv_field_error(path, record, k, _("not a number"));
    if (has_fraction(record.fields[k])) host_csv_field_error(path, record, k, _("not a whole number"));
    return value;
}

double required_double(const std::string& path, const CsvRecord& record, size_t k) {
    double value = 0;
    if (!host_csv_parse_double(record.fields[k], value))
        host_csv_field_error(path, record, k, _("not a number"));
    return value;
}

// Where a record came from, added to messages that quote it.
std::string record_place(const std::string& path, const CsvRecord& record) {
    return host_format(_("file <%s>, line %ld"), path.c_str(), record.line_number);
}

// Raster values indexed by the dense index a map assigns to them.
std::vector<int32_t> invert_index_map(const StringMap& map) {
    std::vector<int32_t> ids(map.entry_count, 0);
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(map, it)) {
        const int32_t* index = map_get_str_int_value(map, key);
        if (index && *index >= 0 && static_cast<uint32_t>(*index) < map.entry_count)
            ids[*index] = host_csv_int(key);
    }
    return ids;
}

}  // namespace

// ---- Raster loading ----------------------------------------------------------

namespace {

// Rows read ahead from each input map, several maps at once: the maps are
// separate files, so their blocks are decoded side by side. A band of 64
// rows stays inside the block rows the GDAL cache keeps for each map.
constexpr int READ_BAND_ROWS = 64;

// Rows [first, last) of each map of `fds` (as `types`) into its buffer of
// `bands`, row after row, on the run's threads.
void read_band(const std::vector<int>& fds, const std::vector<RasterType>& types,
               std::vector<std::vector<unsigned char>>& bands, int first, int last) {
    const auto cols = static_cast<size_t>(raster_window_cols());
    host_run_tasks(static_cast<int>(fds.size()), host_threads(), [&](int k) {
        const size_t row_bytes = cols * raster_cell_size(types[size_t(k)]);
        std::vector<unsigned char>& band = bands[size_t(k)];
        if (band.size() < row_bytes * READ_BAND_ROWS) band.resize(row_bytes * READ_BAND_ROWS);
        for (int row = first; row < last; row++)
            raster_get_row(fds[size_t(k)], &band[size_t(row - first) * row_bytes], row, types[size_t(k)]);
    });
}

// The maps of `fds` band after band of READ_BAND_ROWS rows. With more than
// one thread the next band is decoded while the caller works on this one;
// a read that fails is reported when its band is asked for, so errors come
// in the same order as without the read-ahead.
class BandReader {
public:
    BandReader(std::vector<int> fds, std::vector<RasterType> types)
        : fds_(std::move(fds)),
          types_(std::move(types)),
          current_(fds_.size()),
          next_(fds_.size()),
          ahead_(host_threads() > 1) {}
    BandReader(const BandReader&) = delete;
    BandReader& operator=(const BandReader&) = delete;
    ~BandReader() {
        // A band still being read uses this reader's buffers.
        if (pending_.joinable()) pending_.join();
    }

    // Rows [first, first + READ_BAND_ROWS) clipped to the region: one buffer
    // per map.
    const std::vector<std::vector<unsigned char>>& band(int first) {
        const int rows = raster_window_rows();
        const int last = std::min(rows, first + READ_BAND_ROWS);
        if (pending_.joinable() && pending_first_ == first) {
            pending_.join();
            if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
            std::swap(current_, next_);
        } else {
            if (pending_.joinable()) pending_.join();
            error_ = nullptr;
            read_band(fds_, types_, current_, first, last);
        }
        if (ahead_ && last < rows) {
            pending_first_ = last;
            pending_ = std::thread([this, last, rows] {
                try {
                    read_band(fds_, types_, next_, last, std::min(rows, last + READ_BAND_ROWS));
                } catch (...) {
                    error_ = std::current_exception();
                }
            });
        }
        return current_;
    }

private:
    std::vector<int> fds_;
    std::vector<RasterType> types_;
    std::vector<std::vector<unsigned char>> current_, next_;
    bool ahead_;
    std::thread pending_;
    int pending_first_ = -1;
    std::exception_ptr error_;
};

}  // namespace

uint64_t estimate_undev_size(const InputMapNames& names) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    InputRaster developed(names.developed);
    std::vector<int32_t> row_buf = raster_allocate_c_buf();
    row_buf.resize(cols);
    uint64_t count = 0;
    // A quarter of the rows is enough to size the candidate lists.
    for (int row = 0; row < rows; row += 4) {
        raster_get_row(developed.fd, row_buf.data(), row, CELL_INT);
        for (int col = 0; col < cols; col++)
            if (!raster_is_c_null_value(&row_buf[col]) && row_buf[col] == 0) count++;
    }
    return count * 4;
}

namespace {

// One loaded layer: its table row, its input raster and the row buffer that
// goes from the raster through the cell rule into the layer.
struct LoadedLayer {
    const LayerSpec* entry;
    Segment* layer;
    InputRaster raster;  // not open for a layer without a raster (adaptation)
    std::vector<int32_t> ints;
    std::vector<float> floats;
    int64_t nulls = 0;  // null cells of the raster in the region, for messages
    // The last value given an index and its index (-1: none yet): neighbouring
    // cells mostly share a value, and a map lookup formats the key as text.
    int32_t cached_value = 0;
    int32_t cached_index = -1;

    bool cached(int32_t* v) {
        if (cached_index < 0 || *v != cached_value) return false;
        *v = cached_index;
        return true;
    }
    void remember(int32_t value, int32_t index) {
        cached_value = value;
        cached_index = index;
    }

    void* row() { return entry->type == CELL_INT ? static_cast<void*>(ints.data()) : floats.data(); }
    void count_nulls() {
        if (entry->type == CELL_INT)
            nulls += std::count(ints.begin(), ints.end(), RASTER_INT_NULL);
        else
            nulls += std::count_if(floats.begin(), floats.end(), [](float f) { return std::isnan(f); });
    }
};

// Values of the developed map other than 0, 1 and null: counted, and the
// first few distinct ones kept for the warning.
struct OddValues {
    int64_t count = 0;
    std::vector<int32_t> values;
    bool more = false;  // distinct values beyond those kept
    void add(int32_t value) {
        count++;
        if (std::find(values.begin(), values.end(), value) != values.end()) return;
        if (values.size() < 8)
            values.push_back(value);
        else
            more = true;
    }
};

// A map that misses part of the region reads as null there: worth a word,
// since those cells silently leave the simulation.
void warn_partial_cover(const InputRaster& raster) {
    const int64_t outside = raster_cells_outside(raster.fd);
    if (outside > 0)
        host_warning(_("Raster map <%s> covers only part of the current region: %lld of the region's %lld "
                       "cells lie outside the map and read as no data"),
                     raster_map_name(raster.fd).c_str(), static_cast<long long>(outside),
                     static_cast<long long>(raster_window_rows()) * raster_window_cols());
}

// Dense index of `value`, assigned on first appearance.
int32_t next_index_of(StringMap& map, int32_t value) {
    if (const int32_t* found = map_get_int_value(map, value)) return *found;
    const auto index = static_cast<int32_t>(map.entry_count);
    map_set_int_value(map, value, index);
    return index;
}

void clamp_weight(float& weight) {
    if (weight > 1) {
        weight = 1;
        host_warning("Probability weights are > 1, truncating...");
    } else if (weight < -1) {
        weight = -1;
        host_warning("Probability weights are < -1, truncating...");
    }
}

// Rules deciding which cells take part. Every non-null subregion value gets
// an index, excluded cell or not.
void apply_core_rule(LoadedLayer& l, std::vector<char>& excluded, RegionIndex& index, OddValues& odd) {
    const int cols = static_cast<int>(excluded.size());
    for (int col = 0; col < cols; col++) {
        int32_t* v = l.ints.data() + col;
        float* f = l.floats.data() + col;
        switch (l.entry->rule) {
        case CellRule::development:
            if (raster_is_c_null_value(v)) {
                excluded[col] = 1;
                break;
            }
            if (*v != 0 && *v != 1) odd.add(*v);
            *v -= 1;
            break;
        case CellRule::region_index:
            if (raster_is_c_null_value(v)) {
                excluded[col] = 1;
            } else if (!l.cached(v)) {
                const auto before = index.region_map.entry_count;
                const int32_t id = *v;
                *v = next_index_of(index.region_map, id);
                if (index.region_map.entry_count != before) index.region_ids.push_back(id);
                l.remember(id, *v);
            }
            break;
        case CellRule::potential_index:
            if (raster_is_c_null_value(v)) {
                excluded[col] = 1;
            } else if (!l.cached(v)) {
                const int32_t id = *v;
                *v = next_index_of(index.potential_region_map, id);
                l.remember(id, *v);
            }
            break;
        case CellRule::excluding:
            if (raster_is_f_null_value(f)) excluded[col] = 1;
            break;
        case CellRule::weight:
            if (raster_is_f_null_value(f)) {
                *f = 0;
                excluded[col] = 1;
            } else {
                clamp_weight(*f);
            }
            break;
        case CellRule::zone:
            if (raster_is_c_null_value(v)) *v = 0;
            break;
        default:
            break;
        }
    }
}

// Flood rules, for cells the core rules keep; cells excluded before hold
// null in HUC and DDF_subregions, so they stay out of the HUC and damage
// regions altogether. A cell excluded here keeps its HUC index.
void apply_flood_rule(LoadedLayer& l, const std::vector<char>& core_excluded, std::vector<char>& excluded,
                      RegionIndex& index) {
    const int cols = static_cast<int>(excluded.size());
    for (int col = 0; col < cols; col++) {
        int32_t* v = l.ints.data() + col;
        const bool keyed = l.entry->rule == CellRule::huc_index || l.entry->rule == CellRule::ddf_index;
        if (core_excluded[col]) {
            if (keyed) raster_set_c_null_value(v, 1);
            continue;
        }
        switch (l.entry->rule) {
        case CellRule::flood_excluding:
            if (raster_is_f_null_value(l.floats.data() + col)) excluded[col] = 1;
            break;
        case CellRule::huc_index:
            if (!raster_is_c_null_value(v) && !l.cached(v)) {
                const int32_t id = *v;
                *v = next_index_of(index.huc_map, id);
                if (!map_get_int_(index.huc_flood_map, *v))
                    map_set_int_float_value(index.huc_flood_map, *v, 0.0f);
                l.remember(id, *v);
            }
            break;
        case CellRule::ddf_index:
            if (raster_is_c_null_value(v)) {
                excluded[col] = 1;
            } else if (!l.cached(v)) {
                const int32_t id = *v;
                *v = next_index_of(index.ddf_region_map, id);
                l.remember(id, *v);
            }
            break;
        default:
            break;
        }
    }
}

void warn_odd_developed(const std::string& name, const OddValues& odd) {
    std::string listed;
    for (int32_t value : odd.values) listed += host_format("%s%d", listed.empty() ? "" : ", ", value);
    if (odd.more) listed += ", ...";
    host_warning(
        _("Raster map <%s> of developed cells has %lld cells with values other than 0 (undeveloped), "
          "1 (developed) or no data: %s"),
        name.c_str(), static_cast<long long>(odd.count), listed.c_str());
}

// Null counts of the maps, for the message when no cell is left.
std::string describe_nulls(const std::vector<std::pair<std::string, int64_t>>& maps) {
    const long long cells = static_cast<long long>(raster_window_rows()) * raster_window_cols();
    std::string text;
    for (const auto& [name, nulls] : maps)
        text += host_format(_("%s<%s>: %lld of %lld cells no data"), text.empty() ? "" : "; ", name.c_str(),
                            static_cast<long long>(nulls), cells);
    return text;
}

// Every cell is null in one input or another: the run would end without
// developing anything, and say so only through warnings.
[[noreturn]] void fail_without_cells(const std::vector<LoadedLayer>& loaded) {
    std::vector<std::pair<std::string, int64_t>> maps;
    for (const LoadedLayer& l : loaded)
        if (l.raster.is_open()) maps.emplace_back(raster_map_name(l.raster.fd), l.nulls);
    host_fatal_error(_("No cell of the current region can take part in the simulation: every cell is no data "
                       "in at least one input map, or the maps do not overlap the region (%s)"),
                     describe_nulls(maps).c_str());
}

bool is_flood_rule(CellRule rule) {
    return rule == CellRule::flood_excluding || rule == CellRule::huc_index || rule == CellRule::ddf_index;
}

// Every layer in use that is filled from the inputs, with its raster open.
std::vector<LoadedLayer> open_loaded_layers(const InputMapNames& names, LayerStore& layers) {
    const auto cols = static_cast<size_t>(raster_window_cols());
    std::vector<LoadedLayer> loaded;
    for (const LayerSpec& entry : layer_table) {
        if (entry.rule == CellRule::none || !layer_in_use(entry, layers)) continue;
        LoadedLayer l{&entry, &(layers.*entry.member), {}, {}, {}};
        const std::string& name = names.*entry.input;
        if (!name.empty()) {
            l.raster.open(name);
            warn_partial_cover(l.raster);
        }
        // Stays all 0 without a raster: nothing is adapted.
        if (entry.type == CELL_INT)
            l.ints.assign(cols, 0);
        else
            l.floats.assign(cols, 0.0f);
        loaded.push_back(std::move(l));
    }
    return loaded;
}

}  // namespace

void read_input_rasters(const InputMapNames& names, LayerStore& layers, RegionIndex& index) {
    const int rows = raster_window_rows();
    std::vector<LoadedLayer> loaded = open_loaded_layers(names, layers);
    std::vector<char> excluded(static_cast<size_t>(raster_window_cols()));
    std::vector<char> core_excluded(excluded.size());
    LoadedLayer& developed = loaded.front();
    OddValues odd;
    int64_t taking_part = 0;

    std::vector<int> fds;
    std::vector<RasterType> types;
    for (const LoadedLayer& l : loaded) {
        if (!l.raster.is_open()) continue;
        fds.push_back(l.raster.fd);
        types.push_back(l.entry->type);
    }
    BandReader reader(fds, types);
    const std::vector<std::vector<unsigned char>>* band = nullptr;

    for (int row = 0; row < rows; row++) {
        host_percent(row, rows, 5);
        const int in_band = row % READ_BAND_ROWS;
        if (in_band == 0) band = &reader.band(row);
        const std::vector<std::vector<unsigned char>>& bands = *band;
        std::fill(excluded.begin(), excluded.end(), 0);
        size_t k = 0;
        for (LoadedLayer& l : loaded) {
            if (!l.raster.is_open()) continue;
            const size_t row_bytes = excluded.size() * raster_cell_size(l.entry->type);
            std::memcpy(l.row(), &bands[k++][size_t(in_band) * row_bytes], row_bytes);
            l.count_nulls();
        }
        for (LoadedLayer& l : loaded)
            if (!is_flood_rule(l.entry->rule)) apply_core_rule(l, excluded, index, odd);
        core_excluded = excluded;
        for (LoadedLayer& l : loaded)
            if (is_flood_rule(l.entry->rule)) apply_flood_rule(l, core_excluded, excluded, index);
        for (size_t col = 0; col < excluded.size(); col++)
            if (excluded[col]) raster_set_c_null_value(&developed.ints[col], 1);
        taking_part += std::count(excluded.begin(), excluded.end(), 0);
        for (LoadedLayer& l : loaded) segment_put_row(*l.layer, l.row(), row);
    }
    host_percent(rows, rows, 5);
    if (odd.count > 0) warn_odd_developed(names.developed, odd);
    if (taking_part == 0) fail_without_cells(loaded);
}

int fill_predictor_map(const InputMapNames& names, StringMap& predictor_map, int num_predictors) {
    for (int i = 0; i < num_predictors && i < static_cast<int>(names.predictors.size()); i++) {
        const std::string& name = names.predictors[i];
        const int32_t position = i;
        std::string bare, mapset;
        if (host_unqualified_name(name, "", bare, mapset)) {
            map_set_(predictor_map, bare.c_str(), &position, sizeof position);
        } else {
            // A name the host cannot find gets no qualified form; opening it
            // in read_predictors ends the run with the host's message.
            const std::string found_in = host_find_raster(name, "");
            if (!found_in.empty()) {
                const std::string qualified = host_fully_qualified_name(name, found_in);
                map_set_(predictor_map, qualified.c_str(), &position, sizeof position);
            }
        }
        map_set_(predictor_map, name.c_str(), &position, sizeof position);
    }
    return num_predictors;
}

// ---- Demand ------------------------------------------------------------------

void read_demand_file(DemandTable& demand, const StringMap& region_map) {
    CsvReader area = host_csv_open(demand.filename, demand.separator, LINE_BUFFER_SIZE);
    if (!area) host_fatal_error(_("Cannot open area demand file <%s>"), demand.filename.c_str());
    CsvReader population;
    if (demand.use_population) {
        population = host_csv_open(demand.population_filename, demand.separator, LINE_BUFFER_SIZE);
        if (!population)
            host_fatal_error(_("Cannot open population demand file <%s>"),
                             demand.population_filename.c_str());
    }

    // Each file is read once, so that a pipe serves as well as a file.
    read_demand_values(area, demand.cells, demand.years, region_map);
    host_verbose_message("Number of steps in area demand file: %d", step_count(demand));

    if (demand.use_population) {
        std::vector<int32_t> population_years;
        const int population_steps =
            read_demand_values(population, demand.population, population_years, region_map);
        // Line ends, CR alone included: the comparison stays meaningful for
        // files written with old Mac line ends.
        if (host_csv_line_ends_read(population) != host_csv_line_ends_read(area))
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of lines"),
                demand.filename.c_str(), demand.population_filename.c_str());
        if (population_steps != step_count(demand))
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of years"),
                demand.filename.c_str(), demand.population_filename.c_str());
        for (int s = 0; s < step_count(demand); s++)
            if (population_years[s] != demand.years[s])
                host_fatal_error(_("Area and population demand files (<%s> and <%s>) have different years"),
                                 demand.filename.c_str(), demand.population_filename.c_str());
    }
}

int read_demand_values(CsvReader& file, std::vector<std::vector<float>>& values, std::vector<int32_t>& years,
                       const StringMap& region_map) {
    const int num_regions = map_count(region_map);
    CsvRecord record;

    if (!host_csv_read(file, record)) host_fatal_error("%s", _("Demand file contains less than one line"));
    const std::vector<std::string> header = std::move(record.fields);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields == 0) host_fatal_error("No columns in the header row");
    const std::string& path = host_csv_path(file);
    std::vector<int32_t> ids;
    for (int j = 1; j < num_fields; j++) ids.push_back(host_csv_int(header[j]));
    // With two columns for one region the last would silently win.
    for (size_t j = 0; j < ids.size(); j++)
        if (map_get_int_value(region_map, ids[j]) &&
            std::find(ids.begin(), ids.begin() + j, ids[j]) != ids.begin() + j)
            host_fatal_error(_("Subregion id <%d> is listed more than once in header of demand file <%s>"),
                             ids[j], path.c_str());

    // Sized by what is read: line-feed counts are 0 in files ended by CR alone.
    values.assign(num_regions, {});
    years.clear();
    int steps = 0;
    bool header_checked = false;
    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        const std::vector<std::string>& fields = record.fields;
        if (host_number_of_tokens(fields) != num_fields)
            host_fatal_error(
                _("Demand: wrong number of columns in line: %s (%s: %d fields, the header has %d)"),
                host_excerpt(record.line).c_str(), record_place(path, record).c_str(),
                host_number_of_tokens(fields), num_fields);
        if (num_fields - 1 < num_regions) host_fatal_error("%s", _("Demand: some subregions are missing"));
        if (!header_checked) {
            // Every region needs a value in every step; a region absent from
            // the header would have none.
            StringMapIter it = map_iter_();
            while (const char* key = map_next_(region_map, it)) {
                const int32_t id = host_csv_int(key);
                bool listed = false;
                for (int32_t header_id : ids) listed = listed || header_id == id;
                if (!listed)
                    host_fatal_error(_("Subregion id <%s> not found in header of demand file <%s>"), key,
                                     path.c_str());
            }
            header_checked = true;
        }
        years.push_back(required_whole(path, record, 0));
        for (auto& region_values : values) region_values.push_back(0.0f);
        for (int j = 1; j < num_fields; j++) {
            const int32_t* region = map_get_int_value(region_map, ids[j - 1]);
            if (region) values[*region][steps] = static_cast<float>(host_csv_field_double(path, record, j));
        }
        steps++;
    }
    return steps;
}

// ---- Development potential ---------------------------------------------------

void read_potential_file(PotentialModel& model, const StringMap& region_map, const StringMap& predictor_map) {
    CsvReader file = host_csv_open(model.filename, model.separator, LINE_BUFFER_SIZE);
    if (!file)
        host_fatal_error(_("Cannot open development potential parameters file <%s>"), model.filename.c_str());
    CsvRecord record;
    if (!host_csv_read(file, record))
        host_fatal_error(_("Development potential parameters file <%s> contains less than one line"),
                         model.filename.c_str());

    const std::vector<std::string> header = std::move(record.fields);
    const int num_predictors = host_number_of_tokens(header) - 3;
    if (num_predictors < 0)
        host_fatal_error(_("Incorrect header in development potential file <%s>"), model.filename.c_str());

    const int num_regions = map_count(region_map);
    model.intercepts.assign(num_regions, 0.0);
    model.devpressure_coefficients.assign(num_regions, 0.0);
    model.predictor_positions.assign(num_predictors, 0);
    model.predictor_coefficients.assign(num_predictors, std::vector<double>(num_regions, 0.0));
    model.has_coefficients.assign(num_regions, false);
    model.region_ids = invert_index_map(region_map);

    for (int k = 0; k < num_predictors; k++) {
        const std::string& name = header[k + 3];
        const int32_t* position = map_get_str_int_value(predictor_map, name.c_str());
        if (!position)
            host_fatal_error(
                _("Specified predictor <%s> in development potential file <%s> was not provided."),
                name.c_str(), model.filename.c_str());
        model.predictor_positions[k] = *position;
    }

    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        const std::vector<std::string>& fields = record.fields;
        const int num_fields = host_number_of_tokens(fields);
        if (num_fields == 0) continue;
        if (num_fields != num_predictors + 3)
            host_fatal_error(_("Potential: wrong number of columns: %s (%s: %d fields, the header has %d)"),
                             host_excerpt(record.line).c_str(), record_place(model.filename, record).c_str(),
                             num_fields, num_predictors + 3);
        const int32_t* region = map_get_int_value(region_map, host_csv_int(fields[0]));
        if (!region) continue;
        model.intercepts[*region] = host_csv_field_double(model.filename, record, 1);
        model.devpressure_coefficients[*region] = host_csv_field_double(model.filename, record, 2);
        for (int k = 0; k < num_predictors; k++)
            model.predictor_coefficients[k][*region] = host_csv_field_double(model.filename, record, k + 3);
        model.has_coefficients[*region] = true;
    }
}

void read_predictors(const InputMapNames& names, LayerStore& layers, const PotentialModel& model) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();

    // The option's list of names may end with an empty entry.
    int num_names = 0;
    while (num_names < static_cast<int>(names.predictors.size()) && !names.predictors[num_names].empty())
        num_names++;

    std::vector<InputRaster> rasters;
    rasters.reserve(num_names);
    for (int i = 0; i < num_names; i++) {
        rasters.emplace_back(names.predictors[i]);
        warn_partial_cover(rasters.back());
    }
    std::vector<std::vector<float>> predictor_rows(num_names, std::vector<float>(cols));
    std::vector<float> sums(cols);
    std::vector<int64_t> nulls(num_names, 0);
    int64_t taking_part = 0;

    const int num_columns = static_cast<int>(model.predictor_positions.size());
    Segment& index_layer = layers.use_potential_subregions ? layers.potential_subregions : layers.subregions;
    std::vector<int> fds;
    for (const InputRaster& raster : rasters) fds.push_back(raster.fd);
    const std::vector<RasterType> types(fds.size(), CELL_FLOAT);
    BandReader reader(fds, types);
    const std::vector<std::vector<unsigned char>>* band = nullptr;
    for (int row = 0; row < rows; row++) {
        const int in_band = row % READ_BAND_ROWS;
        if (in_band == 0) band = &reader.band(row);
        const std::vector<std::vector<unsigned char>>& bands = *band;
        for (int i = 0; i < num_names; i++) {
            std::memcpy(predictor_rows[i].data(), &bands[size_t(i)][size_t(in_band) * size_t(cols) * 4],
                        size_t(cols) * 4);
            nulls[i] += std::count_if(predictor_rows[i].begin(), predictor_rows[i].end(),
                                      [](float f) { return std::isnan(f); });
        }
        for (int col = 0; col < cols; col++) {
            sums[col] = 0;
            int32_t developed;
            segment_get(layers.developed, &developed, row, col);
            if (raster_is_c_null_value(&developed)) continue;
            int32_t index;
            segment_get(index_layer, &index, row, col);
            const bool has_coefficients = index >= 0 &&
                                          index < static_cast<int32_t>(model.has_coefficients.size()) &&
                                          model.has_coefficients[index];
            bool excluded = false;
            // Summed in file column order in float: the order decides the bits.
            for (int k = 0; k < num_columns; k++) {
                const float value = predictor_rows[model.predictor_positions[k]][col];
                if (raster_is_f_null_value(&value)) {
                    raster_set_c_null_value(&developed, 1);
                    segment_put(layers.developed, &developed, row, col);
                    excluded = true;
                    break;
                }
                if (has_coefficients)
                    sums[col] += static_cast<float>(double(value) * model.predictor_coefficients[k][index]);
            }
            // A cell that stays in the simulation needs its region's model.
            if (!excluded && !has_coefficients) {
                const int32_t id = index >= 0 && index < static_cast<int32_t>(model.region_ids.size())
                                       ? model.region_ids[index]
                                       : index;
                host_fatal_error(
                    _("Subregion id <%d> has no line in development potential parameters file <%s>"), id,
                    model.filename.c_str());
            }
            if (!excluded) taking_part++;
        }
        segment_put_row(layers.predictors, sums.data(), row);
    }
    if (taking_part == 0) {
        std::vector<std::pair<std::string, int64_t>> maps;
        for (int i = 0; i < num_names; i++) maps.emplace_back(names.predictors[i], nulls[i]);
        host_fatal_error(
            _("No cell of the current region can take part in the simulation: every cell left by "
              "the other input maps is no data in at least one predictor (%s)"),
            describe_nulls(maps).c_str());
    }
}

// ---- Patch sizes -------------------------------------------------------------

namespace {

// Region index of each column of a patch file's header, -1 for columns of
// ids that are not subregions. Every subregion needs a column, and only one.
std::vector<int32_t> patch_column_regions(const std::vector<std::string>& header, const StringMap& region_map,
                                          const char* filename) {
    const int num_fields = host_number_of_tokens(header);
    const int num_regions = map_count(region_map);
    if (num_fields < num_regions)
        host_fatal_error(_("Patch library file <%s> has only %d columns but there are %d subregions"),
                         filename, num_fields, num_regions);
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(region_map, it)) {
        const auto count = std::count(header.begin(), header.end(), std::string(key));
        if (count == 0)
            host_fatal_error(_("Subregion id <%s> not found in header of patch file <%s>"), key, filename);
        // With two columns for one region the last would silently win.
        if (count > 1)
            host_fatal_error(_("Subregion id <%s> is listed more than once in header of patch file <%s>"),
                             key, filename);
    }
    std::vector<int32_t> column_region(num_fields, -1);
    for (int k = 0; k < num_fields; k++)
        if (const int32_t* region = map_get_str_int_value(region_map, header[k].c_str()))
            column_region[k] = *region;
    return column_region;
}

// Every data line, checked for the first line's field count before any is
// used; blank lines are skipped. The file is read once, so a pipe serves.
std::vector<CsvRecord> read_patch_lines(CsvReader& file, const CsvRecord& first, size_t num_fields,
                                        bool with_header) {
    std::vector<CsvRecord> lines;
    if (!with_header) lines.push_back(first);
    CsvRecord record;
    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        if (record.fields.size() != num_fields)
            host_fatal_error(
                _("Patch library file <%s> has inconsistent number of columns (line %ld: %zu fields, "
                  "the first line has %zu)"),
                host_csv_path(file).c_str(), record.line_number, record.fields.size(), num_fields);
        lines.push_back(record);
    }
    return lines;
}

}  // namespace

void read_patch_sizes(PatchLibrary& library, const StringMap& region_map, double discount_factor) {
    const char* filename = library.filename.c_str();
    library.max_patch_size = 0;
    // Always comma-separated: the separator option does not apply here.
    CsvReader file = host_csv_open(library.filename, ",", LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open patch library file <%s>"), filename);

    CsvRecord first;
    if (!host_csv_read(file, first))
        host_fatal_error(_("Patch library file <%s> contains less than one line"), filename);
    const int num_fields = host_number_of_tokens(first.fields);
    const int num_regions = map_count(region_map);
    library.single_column = num_fields == 1;

    std::vector<int32_t> column_region(num_fields, -1);
    if (library.single_column)
        host_verbose_message(
            _("Only single column detected in patch library file <%s>. It will be used for all subregions."),
            filename);
    else
        column_region = patch_column_regions(first.fields, region_map, filename);

    const std::vector<CsvRecord> lines =
        read_patch_lines(file, first, size_t(num_fields), !library.single_column);
    const int num_lists = library.single_column ? std::max(num_regions, 1) : num_regions;
    library.sizes.assign(num_lists, {});
    for (const CsvRecord& record : lines) {
        for (int k = 0; k < num_fields; k++) {
            if (record.fields[k].empty()) continue;
            // Truncated toward zero; what truncates below 1 is dropped, and
            // a size too large for an int saturates.
            const double discounted = host_csv_field_int(library.filename, record, k) * discount_factor;
            if (!(discounted >= 1)) continue;
            const int size = discounted >= INT_MAX ? INT_MAX : static_cast<int>(discounted);
            if (size > library.max_patch_size) library.max_patch_size = size;
            if (library.single_column)
                library.sizes[0].push_back(size);
            else if (column_region[k] >= 0)
                library.sizes[column_region[k]].push_back(size);
        }
    }

    for (auto& sizes : library.sizes) {
        if (!sizes.empty()) continue;
        sizes.push_back(1);
        if (library.max_patch_size == 0) library.max_patch_size = 1;
    }
}

// ---- Zoning ------------------------------------------------------------------

void initialize_zoning_effects(ZoningEffects& effects) {
    static const ZoneEffect predefined[] = {
        {100, 0.0f, 0},    {101, -0.124f, 0}, {110, -0.44f, 0},  {120, -0.656f, 0}, {130, -0.78f, 0},
        {131, -0.79f, 0},  {200, -0.157f, 0}, {201, -0.026f, 0}, {202, -0.127f, 0}, {203, -0.817f, 0},
        {300, -0.105f, 0}, {301, 0.115f, 0},  {302, -1.0f, 0},   {0, 0.0f, 0},
    };
    effects.num_zones = static_cast<int32_t>(std::size(predefined));
    effects.num_regions = 0;
    effects.effects.assign(std::begin(predefined), std::end(predefined));
}

void read_zoning_file(ZoningEffects& effects, const StringMap& region_map) {
    if (!effects.use_stringency) {
        initialize_zoning_effects(effects);
        return;
    }
    const char* filename = effects.filename.c_str();
    CsvReader file = host_csv_open(effects.filename, effects.separator, LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open zone effects file <%s>"), filename);

    CsvRecord record;
    if (!host_csv_read(file, record))
        host_fatal_error(_("Zone effects file <%s> contains less than one line"), filename);
    const std::vector<std::string> header = std::move(record.fields);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields < 2) host_fatal_error(_("Incorrect header in zone effects file <%s>"), filename);
    std::vector<int32_t> zone_ids;
    for (int k = 2; k < num_fields; k++) zone_ids.push_back(host_csv_int(header[k]));

    const int num_regions = map_count(region_map);
    effects.stringency.assign(num_regions, 1.0f);
    effects.num_zones = num_fields - 2;
    if (effects.num_zones == 0) {
        initialize_zoning_effects(effects);
    } else {
        effects.num_regions = num_regions;
        effects.effects.clear();
        effects.effects.reserve(size_t(num_regions) * effects.num_zones);
    }

    std::vector<bool> listed(num_regions, false);
    int found = 0;
    int ones = 0;
    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        const std::vector<std::string>& fields = record.fields;
        // A row shorter than the header has no value for some of its zones.
        if (host_number_of_tokens(fields) < num_fields)
            host_fatal_error(_("Wrong number of columns (%s) in zone effects file, should be at least 2 "
                               "(%s: %d fields, the header has %d)"),
                             host_excerpt(record.line).c_str(),
                             record_place(effects.filename, record).c_str(), host_number_of_tokens(fields),
                             num_fields);
        const int32_t id = host_csv_int(fields[0]);
        const int32_t* found_region = map_get_int_value(region_map, id);
        if (!found_region) continue;
        const int32_t region = *found_region;
        if (listed[region])
            host_fatal_error(_("Subregion id <%d> is listed more than once in zone effects file <%s>"), id,
                             filename);
        listed[region] = true;
        found++;

        const float stringency = static_cast<float>(host_csv_field_double(effects.filename, record, 1));
        if (!(stringency > 0 && stringency < 2))
            host_fatal_error(_("Zoning stringency must be a value between 0 and 2 not including 0 or 2 "
                               "(region %d, index %d, stringency %.2f). If you do not wish to assign "
                               "stringency, set to 1"),
                             id, region, stringency);
        if (stringency == 1.0f) ones++;
        effects.stringency[region] = stringency;
        host_verbose_message("region %d, index %d, stringency %.2f", id, region, stringency);

        for (int k = 2; k < num_fields; k++) {
            const double effect = host_csv_field_double(effects.filename, record, k);
            if (!(effect >= -1 && effect <= 1))
                host_fatal_error(_("Zoning effect must be a value between -1 and 1 (region %d, index %d, "
                                   "zoning effect %.2f). If you do not wish to assign a zone effect, set "
                                   "to 0"),
                                 id, region, effect);
            effects.effects.push_back({zone_ids[k - 2], static_cast<float>(effect), region});
        }
    }

    if (found != num_regions)
        host_fatal_error(
            _("Incorrect number of regions provided in zoning effects file (%d, instead of %d)."), found,
            num_regions);
    if (ones == num_regions) effects.use_stringency = false;
}

namespace {

// Zone 0 is mostly no data in the zoning raster, which the file may not list.
const char* zone_zero_note() {
    return _(
        " Cells with no data in the zoning raster count as zone 0: give zone 0 a column in the "
        "zoning effects file, or give those cells a zone.");
}

}  // namespace

float zone_to_effect(const ZoningEffects& effects, int32_t zone_id, int32_t region_idx) {
    if (effects.num_regions > 0) {
        const size_t count = size_t(effects.num_zones) * effects.num_regions;
        for (size_t i = 0; i < count && i < effects.effects.size(); i++)
            if (effects.effects[i].zone_id == zone_id && effects.effects[i].region_idx == region_idx)
                return effects.effects[i].effect;
        host_fatal_error(_("No zoning effect found for zone id %d in region index %d. Values in zoning "
                           "raster (zoning IDs) must be one of the predefined IDs (see documentation) or "
                           "must be provided in zoning_effects file.%s"),
                         zone_id, region_idx, zone_id == 0 ? zone_zero_note() : "");
    }
    for (int i = 0; i < effects.num_zones && i < static_cast<int>(effects.effects.size()); i++)
        if (effects.effects[i].zone_id == zone_id) return effects.effects[i].effect;
    host_fatal_error(_("No zoning effect found for zone id %d. Values in zoning raster (zoning IDs) "
                       "must be one of the predefined IDs (see documentation) or must be provided in "
                       "zoning_effects file.%s"),
                     zone_id, zone_id == 0 ? zone_zero_note() : "");
}

// ---- Incentive ---------------------------------------------------------------

void initialize_incentive(PotentialModel& model, float power) {
    const int table_size = 1001;
    model.incentive_table.assign(table_size, 0.0f);
    // The step is formed first, then multiplied: this decides the bits.
    const double step = 1.0 / (table_size - 1);
    for (int i = 0; i < table_size; i++)
        model.incentive_table[i] = static_cast<float>(std::pow(i * step, double(power)));
}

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
