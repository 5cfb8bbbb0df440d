// The input rasters copied into the layer store in one pass, and the
// predictors folded into one layer.
#include "src/input_rasters.h"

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
    // Every fourth row of blocks is enough to size the candidate lists, and
    // only those blocks are decoded.
    const int block_rows = raster_block_rows(developed.fd);
    uint64_t count = 0;
    uint64_t sampled = 0;
    for (int first = 0; first < rows; first += 4 * block_rows) {
        for (int row = first; row < std::min(rows, first + block_rows); row++, sampled++) {
            raster_get_row(developed.fd, row_buf.data(), row, CELL_INT);
            for (int col = 0; col < cols; col++)
                if (!raster_is_c_null_value(&row_buf[col]) && row_buf[col] == 0) count++;
        }
    }
    return sampled == 0 ? 0 : count * uint64_t(rows) / sampled;
}

namespace {

// NaN cells of a row, counted without a branch per cell.
int64_t count_nan(const std::vector<float>& values) {
    int64_t n = 0;
    for (const float f : values) n += f != f;
    return n;
}

// One loaded layer: its table row, its input raster and the row buffer that
// goes from the raster through the cell rule into the layer.
struct LoadedLayer {
    const LayerRow* entry;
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
            nulls += count_nan(floats);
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
// an index, excluded cell or not. The rule is chosen once per row: cells
// are still taken in column order, so indices are given in the same order.
void apply_core_rule(LoadedLayer& l, std::vector<char>& excluded, RegionIndex& index, OddValues& odd) {
    const int cols = static_cast<int>(excluded.size());
    int32_t* v = l.ints.data();
    float* f = l.floats.data();
    switch (l.entry->rule) {
    case CellRule::development:
        for (int col = 0; col < cols; col++) {
            if (raster_is_c_null_value(&v[col])) {
                excluded[col] = 1;
                continue;
            }
            if (v[col] != 0 && v[col] != 1) odd.add(v[col]);
            v[col] -= 1;
        }
        break;
    case CellRule::region_index:
        for (int col = 0; col < cols; col++) {
            if (raster_is_c_null_value(&v[col])) {
                excluded[col] = 1;
            } else if (!l.cached(&v[col])) {
                const auto before = index.region_map.entry_count;
                const int32_t id = v[col];
                v[col] = next_index_of(index.region_map, id);
                if (index.region_map.entry_count != before) index.region_ids.push_back(id);
                l.remember(id, v[col]);
            }
        }
        break;
    case CellRule::potential_index:
        for (int col = 0; col < cols; col++) {
            if (raster_is_c_null_value(&v[col])) {
                excluded[col] = 1;
            } else if (!l.cached(&v[col])) {
                const int32_t id = v[col];
                v[col] = next_index_of(index.potential_region_map, id);
                l.remember(id, v[col]);
            }
        }
        break;
    case CellRule::excluding:
        for (int col = 0; col < cols; col++)
            if (raster_is_f_null_value(&f[col])) excluded[col] = 1;
        break;
    case CellRule::weight:
        for (int col = 0; col < cols; col++) {
            if (raster_is_f_null_value(&f[col])) {
                f[col] = 0;
                excluded[col] = 1;
            } else {
                clamp_weight(f[col]);
            }
        }
        break;
    case CellRule::zone:
        for (int col = 0; col < cols; col++)
            if (raster_is_c_null_value(&v[col])) v[col] = 0;
        break;
    default:
        break;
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
    for (const LayerRow& entry : layer_table) {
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

namespace {

// The predictor rows of one grid row, the same row of the developed and
// index layers, and what the fold has counted so far.
struct PredictorFold {
    std::vector<std::vector<float>> rows;  // [predictor][col]
    std::vector<float> sums;               // [col]: the folded sum of the row
    std::vector<int32_t> developed;        // [col]
    std::vector<int32_t> index;            // [col]: coefficient region
    std::vector<int64_t> nulls;            // [predictor]: null cells read
    int64_t taking_part = 0;               // cells left in the simulation
    bool excluded = false;                 // a cell of the row left the simulation
};

// The names the option lists; its list may end with an empty entry.
int count_predictor_names(const InputMapNames& names) {
    int num_names = 0;
    while (num_names < static_cast<int>(names.predictors.size()) && !names.predictors[num_names].empty())
        num_names++;
    return num_names;
}

// One cell's sum of the predictors times its region's coefficients; a null
// predictor excludes the cell from the simulation instead.
void fold_cell(PredictorFold& fold, const PotentialModel& model, int col) {
    fold.sums[col] = 0;
    if (raster_is_c_null_value(&fold.developed[col])) return;
    const int32_t index = fold.index[col];
    const bool has_coefficients = index >= 0 && index < static_cast<int32_t>(model.has_coefficients.size()) &&
                                  model.has_coefficients[index];
    const int num_columns = static_cast<int>(model.predictor_positions.size());
    // Summed in file column order in float: the order decides the bits. The
    // sum stays in a register; a cell left out keeps what was summed.
    float sum = 0;
    for (int k = 0; k < num_columns; k++) {
        const float value = fold.rows[model.predictor_positions[k]][col];
        if (raster_is_f_null_value(&value)) {
            fold.sums[col] = sum;
            raster_set_c_null_value(&fold.developed[col], 1);
            fold.excluded = true;
            return;
        }
        if (has_coefficients)
            sum += static_cast<float>(double(value) * model.predictor_coefficients[k][index]);
    }
    fold.sums[col] = sum;
    // A cell that stays in the simulation needs its region's model.
    if (!has_coefficients) {
        const int32_t id = index >= 0 && index < static_cast<int32_t>(model.region_ids.size())
                               ? model.region_ids[index]
                               : index;
        host_fatal_error(_("Subregion id <%d> has no line in development potential parameters file <%s>"), id,
                         model.filename.c_str());
    }
    fold.taking_part++;
}

// Folds one grid row, a row of each layer read and written at once.
void fold_row(PredictorFold& fold, LayerStore& layers, Segment& index_layer, const PotentialModel& model,
              int row) {
    segment_get_row(layers.developed, fold.developed.data(), row);
    segment_get_row(index_layer, fold.index.data(), row);
    fold.excluded = false;
    const int cols = static_cast<int>(fold.sums.size());
    for (int col = 0; col < cols; col++) fold_cell(fold, model, col);
    if (fold.excluded) segment_put_row(layers.developed, fold.developed.data(), row);
    segment_put_row(layers.predictors, fold.sums.data(), row);
}

}  // namespace

void read_predictors(const InputMapNames& names, LayerStore& layers, const PotentialModel& model) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const int num_names = count_predictor_names(names);
    std::vector<InputRaster> rasters;
    rasters.reserve(num_names);
    for (int i = 0; i < num_names; i++) {
        rasters.emplace_back(names.predictors[i]);
        warn_partial_cover(rasters.back());
    }
    PredictorFold fold{std::vector<std::vector<float>>(num_names, std::vector<float>(cols)),
                       std::vector<float>(cols), std::vector<int32_t>(cols), std::vector<int32_t>(cols),
                       std::vector<int64_t>(num_names, 0)};
    Segment& index_layer = layers.use_potential_subregions ? layers.potential_subregions : layers.subregions;
    std::vector<int> fds;
    for (const InputRaster& raster : rasters) fds.push_back(raster.fd);
    BandReader reader(fds, std::vector<RasterType>(fds.size(), CELL_FLOAT));
    const std::vector<std::vector<unsigned char>>* band = nullptr;
    for (int row = 0; row < rows; row++) {
        const int in_band = row % READ_BAND_ROWS;
        if (in_band == 0) band = &reader.band(row);
        for (int i = 0; i < num_names; i++) {
            std::vector<float>& values = fold.rows[i];
            std::memcpy(values.data(), &(*band)[size_t(i)][size_t(in_band) * size_t(cols) * 4],
                        size_t(cols) * 4);
            fold.nulls[i] += count_nan(values);
        }
        fold_row(fold, layers, index_layer, model, row);
    }
    if (fold.taking_part > 0) return;
    std::vector<std::pair<std::string, int64_t>> maps;
    for (int i = 0; i < num_names; i++) maps.emplace_back(names.predictors[i], fold.nulls[i]);
    host_fatal_error(_("No cell of the current region can take part in the simulation: every cell left by "
                       "the other input maps is no data in at least one predictor (%s)"),
                     describe_nulls(maps).c_str());
}
