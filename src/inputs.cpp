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
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "host/mapset.h"
#include "host/messages.h"
#include "host/raster.h"
#include "host/segment.h"
#include "host/text.h"
#include "src/utils.h"

namespace {

// Line buffer of the CSV readers: at most 3999 characters per line.
constexpr int LINE_BUFFER_SIZE = 4000;

// atoi-style conversion (leading blanks, optional sign, digits; stops at the
// first other character; no digits give 0) that saturates instead of
// overflowing on absurdly long numbers.
int to_int(const std::string& text) {
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double to_double(const std::string& text) { return std::atof(text.c_str()); }

int trimmed_int(std::string field) { return to_int(host_chop(field)); }
double trimmed_double(std::string field) { return to_double(host_chop(field)); }

int map_count(const StringMap& map) { return static_cast<int>(map.entry_count); }

// Raster values indexed by the dense index a map assigns to them.
std::vector<int32_t> invert_index_map(const StringMap& map) {
    std::vector<int32_t> ids(map.entry_count, 0);
    StringMapIter it = map_iter_();
    while (const char* key = map_next_(map, it)) {
        const int32_t* index = map_get_str_int_value(map, key);
        if (index && *index >= 0 && static_cast<uint32_t>(*index) < map.entry_count)
            ids[*index] = to_int(key);
    }
    return ids;
}

// Dense index of `value`, assigning the next one on first appearance.
int32_t index_of(StringMap& map, int32_t value, int32_t& next_index, StringMap* reverse) {
    if (const int32_t* found = map_get_int_value(map, value)) return *found;
    const int32_t index = next_index++;
    map_set_int_value(map, value, index);
    if (reverse) map_set_int_value(*reverse, index, value);
    return index;
}

// An input raster opened for the length of one pass.
struct InputRaster {
    int fd = -1;
    InputRaster() = default;
    explicit InputRaster(const std::string& name) : fd(raster_open_old(name, "")) {}
    InputRaster(const InputRaster&) = delete;
    InputRaster& operator=(const InputRaster&) = delete;
    InputRaster(InputRaster&& o) noexcept : fd(o.fd) { o.fd = -1; }
    InputRaster& operator=(InputRaster&&) = delete;
    void open(const std::string& name) { fd = raster_open_old(name, ""); }
    ~InputRaster() {
        if (fd >= 0) raster_close(fd);
    }
    bool is_open() const { return fd >= 0; }
};

}  // namespace

// ---- Raster loading ----------------------------------------------------------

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

void read_input_rasters(InputMapNames names, LayerStore& layers, SegmentGeometry geometry,
                        StringMap& region_map, StringMap& reverse_region_map,
                        StringMap& potential_region_map, StringMap& huc_map,
                        StringMap& huc_flood_map, StringMap& ddf_region_map) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();
    const bool climate = layers.use_climate;
    const bool use_hand = climate && !names.hand.empty();
    const bool use_ddf = climate && !names.ddf_subregions.empty();
    const bool use_adaptation_raster = climate && !names.adaptation.empty();

    InputRaster developed_in(names.developed);
    InputRaster subregions_in(names.subregions);
    InputRaster potential_in;
    if (layers.use_potential_subregions) potential_in.open(names.subregions_potential);
    InputRaster devpressure_in(names.development_pressure);
    InputRaster weight_in, zoning_in, hand_in, capacity_in, huc_in, ddf_in, adaptation_in;
    if (layers.use_weight) weight_in.open(names.potential_weight);
    if (layers.use_zoning) zoning_in.open(names.zoning);
    if (climate) {
        if (use_hand) hand_in.open(names.hand);
        capacity_in.open(names.adaptive_capacity);
        huc_in.open(names.huc);
        if (use_ddf) ddf_in.open(names.ddf_subregions);
        if (use_adaptation_raster) adaptation_in.open(names.adaptation);
    }

    const int int_bytes = static_cast<int>(raster_cell_size(CELL_INT));
    const int float_bytes = static_cast<int>(raster_cell_size(CELL_FLOAT));
    open_layer(layers.developed, geometry, int_bytes,
               "Cannot create temporary file with segments of a raster map of development");
    open_layer(layers.subregions, geometry, int_bytes,
               "Cannot create temporary file with segments of a raster map of subregions");
    open_layer(layers.devpressure, geometry, float_bytes,
               "Cannot create temporary file with segments of a raster map of development pressure");
    if (layers.use_weight)
        open_layer(layers.weight, geometry, float_bytes,
                   "Cannot create temporary file with segments of a raster map of weights");
    if (layers.use_zoning)
        open_layer(layers.zoning, geometry, int_bytes,
                   "Cannot create temporary file with segments of a raster map of zones");
    if (layers.use_potential_subregions)
        open_layer(layers.potential_subregions, geometry, int_bytes,
                   "Cannot create temporary file with segments of a raster map of subregions");
    if (climate) {
        if (use_hand)
            open_layer(layers.HAND, geometry, float_bytes,
                       "Cannot create temporary file with segments of a raster map of HAND");
        open_layer(layers.adaptive_capacity, geometry, float_bytes,
                   "Cannot create temporary file with segments of a raster map of adaptive capacity");
        open_layer(layers.HUC, geometry, int_bytes,
                   "Cannot create temporary file with segments of a raster map of HUCs");
        if (use_ddf)
            open_layer(layers.DDF_subregions, geometry, int_bytes,
                       "Cannot create temporary file with segments of a raster map of DDF subregions");
        open_layer(layers.adaptation, geometry, int_bytes,
                   "Cannot create temporary file with segments of an adaptations raster map");
    }

    int32_t next_region = 0, next_potential = 0, next_huc = 0, next_ddf = 0;

    std::vector<int32_t> developed_row(cols), subregions_row(cols), potential_row(cols),
        zoning_row(cols), huc_row(cols), ddf_row(cols);
    // Stays all 0 without an adaptation raster: nothing is adapted.
    std::vector<int32_t> adaptation_row(cols, 0);
    std::vector<float> devpressure_row(cols), weight_row(cols), hand_row(cols), capacity_row(cols);

    for (int row = 0; row < rows; row++) {
        host_percent(row, rows, 5);
        raster_get_row(developed_in.fd, developed_row.data(), row, CELL_INT);
        raster_get_row(subregions_in.fd, subregions_row.data(), row, CELL_INT);
        if (potential_in.is_open())
            raster_get_row(potential_in.fd, potential_row.data(), row, CELL_INT);
        raster_get_row(devpressure_in.fd, devpressure_row.data(), row, CELL_FLOAT);
        if (weight_in.is_open()) raster_get_row(weight_in.fd, weight_row.data(), row, CELL_FLOAT);
        if (zoning_in.is_open()) raster_get_row(zoning_in.fd, zoning_row.data(), row, CELL_INT);
        if (hand_in.is_open()) raster_get_row(hand_in.fd, hand_row.data(), row, CELL_FLOAT);
        if (capacity_in.is_open())
            raster_get_row(capacity_in.fd, capacity_row.data(), row, CELL_FLOAT);
        if (huc_in.is_open()) raster_get_row(huc_in.fd, huc_row.data(), row, CELL_INT);
        if (ddf_in.is_open()) raster_get_row(ddf_in.fd, ddf_row.data(), row, CELL_INT);

        for (int col = 0; col < cols; col++) {
            bool excluded = false;

            int32_t& developed = developed_row[col];
            if (raster_is_c_null_value(&developed))
                excluded = true;
            else
                developed = developed - 1;

            // Every non-null subregion value gets an index, excluded cell or not.
            int32_t& region = subregions_row[col];
            if (raster_is_c_null_value(&region))
                excluded = true;
            else
                region = index_of(region_map, region, next_region, &reverse_region_map);

            if (layers.use_potential_subregions) {
                int32_t& potential = potential_row[col];
                if (raster_is_c_null_value(&potential))
                    excluded = true;
                else
                    potential = index_of(potential_region_map, potential, next_potential, nullptr);
            }

            if (raster_is_f_null_value(&devpressure_row[col])) excluded = true;

            if (layers.use_weight) {
                float& weight = weight_row[col];
                if (raster_is_f_null_value(&weight)) {
                    weight = 0;
                    excluded = true;
                } else if (weight > 1) {
                    weight = 1;
                    host_warning("Probability weights are > 1, truncating...");
                } else if (weight < -1) {
                    weight = -1;
                    host_warning("Probability weights are < -1, truncating...");
                }
            }

            if (layers.use_zoning && raster_is_c_null_value(&zoning_row[col])) zoning_row[col] = 0;

            if (climate) {
                int32_t& huc = huc_row[col];
                if (!excluded) {
                    if (use_hand && raster_is_f_null_value(&hand_row[col])) excluded = true;
                    if (raster_is_f_null_value(&capacity_row[col])) excluded = true;
                    if (!raster_is_c_null_value(&huc)) {
                        huc = index_of(huc_map, huc, next_huc, nullptr);
                        if (!map_get_int_(huc_flood_map, huc)) {
                            const float no_flood = 0.0f;
                            map_set_int_(huc_flood_map, huc, &no_flood, sizeof no_flood);
                        }
                    }
                    if (use_ddf) {
                        int32_t& ddf = ddf_row[col];
                        if (raster_is_c_null_value(&ddf))
                            excluded = true;
                        else
                            ddf = index_of(ddf_region_map, ddf, next_ddf, nullptr);
                    }
                } else {
                    // Keeps cells outside the simulation out of the HUC and
                    // damage regions altogether.
                    raster_set_c_null_value(&huc, 1);
                    if (use_ddf) raster_set_c_null_value(&ddf_row[col], 1);
                }
            }

            if (excluded) raster_set_c_null_value(&developed, 1);
        }

        if (adaptation_in.is_open())
            raster_get_row(adaptation_in.fd, adaptation_row.data(), row, CELL_INT);

        segment_put_row(layers.developed, developed_row.data(), row);
        segment_put_row(layers.subregions, subregions_row.data(), row);
        segment_put_row(layers.devpressure, devpressure_row.data(), row);
        if (layers.use_weight) segment_put_row(layers.weight, weight_row.data(), row);
        if (layers.use_zoning) segment_put_row(layers.zoning, zoning_row.data(), row);
        if (layers.use_potential_subregions)
            segment_put_row(layers.potential_subregions, potential_row.data(), row);
        if (climate) {
            if (use_hand) segment_put_row(layers.HAND, hand_row.data(), row);
            segment_put_row(layers.adaptive_capacity, capacity_row.data(), row);
            segment_put_row(layers.HUC, huc_row.data(), row);
            if (use_ddf) segment_put_row(layers.DDF_subregions, ddf_row.data(), row);
            segment_put_row(layers.adaptation, adaptation_row.data(), row);
        }
    }
    host_percent(rows, rows, 5);

    segment_flush(layers.developed);
    segment_flush(layers.subregions);
    segment_flush(layers.devpressure);
    if (layers.use_weight) segment_flush(layers.weight);
    if (layers.use_zoning) segment_flush(layers.zoning);
    if (layers.use_potential_subregions) segment_flush(layers.potential_subregions);
    if (climate) {
        if (use_hand) segment_flush(layers.HAND);
        segment_flush(layers.adaptive_capacity);
        segment_flush(layers.HUC);
        if (use_ddf) segment_flush(layers.DDF_subregions);
        segment_flush(layers.adaptation);
    }
}

int fill_predictor_map(InputMapNames names, StringMap& predictor_map, int num_predictors) {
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

namespace {

// Number of lines ends (LF, CR LF, or CR alone) in the whole file; the file is
// rewound. Counting CR alone too keeps the line-count comparison of the two
// demand files meaningful for files written with old Mac line ends.
long count_line_ends(TextFile& file) {
    long count = 0;
    bool after_cr = false;
    int ch;
    while ((ch = std::getc(file.fp)) != EOF) {
        if (ch == '\n') {
            if (!after_cr) count++;
            after_cr = false;
        } else if (ch == '\r') {
            count++;
            after_cr = true;
        } else {
            after_cr = false;
        }
    }
    host_rewind(file);
    return count;
}

}  // namespace

void read_demand_file(DemandTable& demand, const StringMap& region_map) {
    TextFile area = host_open_text(demand.filename);
    if (!area) host_fatal_error(_("Cannot open area demand file <%s>"), demand.filename.c_str());
    const long area_lines = count_line_ends(area);

    TextFile population;
    if (demand.use_population) {
        population = host_open_text(demand.population_filename);
        if (!population)
            host_fatal_error(_("Cannot open population demand file <%s>"),
                             demand.population_filename.c_str());
        if (count_line_ends(population) != area_lines)
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of lines"),
                demand.filename.c_str(), demand.population_filename.c_str());
    }

    demand.step_count = _read_demand_file(area, demand.separator, demand.cells, demand.years,
                                          region_map);
    demand.region_count = map_count(region_map);
    host_verbose_message("Number of steps in area demand file: %d", demand.step_count);

    if (demand.use_population) {
        std::vector<int32_t> population_years;
        const int population_steps = _read_demand_file(population, demand.separator,
                                                       demand.population, population_years,
                                                       region_map);
        if (population_steps != demand.step_count)
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of years"),
                demand.filename.c_str(), demand.population_filename.c_str());
        for (int s = 0; s < demand.step_count; s++)
            if (population_years[s] != demand.years[s])
                host_fatal_error(
                    _("Area and population demand files (<%s> and <%s>) have different years"),
                    demand.filename.c_str(), demand.population_filename.c_str());
    }
}

int _read_demand_file(TextFile& file, const std::string& separator,
                      std::vector<std::vector<float>>& values, std::vector<int32_t>& years,
                      const StringMap& region_map) {
    const int num_regions = map_count(region_map);
    char buf[LINE_BUFFER_SIZE];

    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error("%s", _("Demand file contains less than one line"));
    const std::vector<std::string> header = host_tokenize(buf, separator);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields == 0) host_fatal_error("No columns in the header row");
    std::vector<int32_t> ids;
    for (int j = 1; j < num_fields; j++) ids.push_back(trimmed_int(header[j]));

    // Sized by what is read: line-feed counts are 0 in files ended by CR alone.
    values.assign(num_regions, {});
    years.clear();
    int steps = 0;
    bool header_checked = false;
    while (host_getl2(buf, sizeof buf, file)) {
        if (buf[0] == '\0') continue;
        const std::vector<std::string> fields = host_tokenize(buf, separator);
        if (host_number_of_tokens(fields) != num_fields)
            host_fatal_error(_("Demand: wrong number of columns in line: %s"), buf);
        if (num_fields - 1 < num_regions)
            host_fatal_error("%s", _("Demand: some subregions are missing"));
        if (!header_checked) {
            // Every region needs a value in every step; a region absent from
            // the header would have none.
            StringMapIter it = map_iter_();
            while (const char* key = map_next_(region_map, it)) {
                const int32_t id = to_int(key);
                bool listed = false;
                for (int32_t header_id : ids) listed = listed || header_id == id;
                if (!listed)
                    host_fatal_error(_("Subregion id <%s> not found in header of demand file <%s>"),
                                     key, file.path.c_str());
            }
            header_checked = true;
        }
        years.push_back(to_int(fields[0]));
        for (auto& region_values : values) region_values.push_back(0.0f);
        for (int j = 1; j < num_fields; j++) {
            const int32_t* region = map_get_int_value(region_map, ids[j - 1]);
            if (region) values[*region][steps] = static_cast<float>(trimmed_double(fields[j]));
        }
        steps++;
    }
    return steps;
}

// ---- Development potential ---------------------------------------------------

void read_potential_file(PotentialModel& model, const StringMap& region_map,
                         const StringMap& predictor_map) {
    TextFile file = host_open_text(model.filename);
    if (!file)
        host_fatal_error(_("Cannot open development potential parameters file <%s>"),
                         model.filename.c_str());
    char buf[LINE_BUFFER_SIZE];
    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error(_("Development potential parameters file <%s> contains less than one line"),
                         model.filename.c_str());

    const std::vector<std::string> header = host_tokenize(buf, model.separator);
    const int num_predictors = host_number_of_tokens(header) - 3;
    if (num_predictors < 0)
        host_fatal_error(_("Incorrect header in development potential file <%s>"),
                         model.filename.c_str());
    model.predictor_count = num_predictors;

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
            host_fatal_error(_("Specified predictor <%s> in development potential file <%s> was not provided."),
                             name.c_str(), model.filename.c_str());
        model.predictor_positions[k] = *position;
    }

    while (host_getl2(buf, sizeof buf, file)) {
        if (buf[0] == '\0') continue;
        const std::vector<std::string> fields = host_tokenize(buf, model.separator);
        const int num_fields = host_number_of_tokens(fields);
        if (num_fields == 0) continue;
        if (num_fields != num_predictors + 3)
            host_fatal_error(_("Potential: wrong number of columns: %s"), buf);
        const int32_t* region = map_get_int_value(region_map, trimmed_int(fields[0]));
        if (!region) continue;
        model.intercepts[*region] = trimmed_double(fields[1]);
        model.devpressure_coefficients[*region] = trimmed_double(fields[2]);
        for (int k = 0; k < num_predictors; k++)
            model.predictor_coefficients[k][*region] = trimmed_double(fields[k + 3]);
        model.has_coefficients[*region] = true;
    }
}

void read_predictors(InputMapNames names, LayerStore& layers, const PotentialModel& model,
                     SegmentGeometry geometry) {
    const int rows = raster_window_rows();
    const int cols = raster_window_cols();

    // The option's list of names may end with an empty entry.
    int num_names = 0;
    while (num_names < static_cast<int>(names.predictors.size()) &&
           !names.predictors[num_names].empty())
        num_names++;

    std::vector<InputRaster> rasters;
    rasters.reserve(num_names);
    for (int i = 0; i < num_names; i++) rasters.emplace_back(names.predictors[i]);
    std::vector<std::vector<float>> predictor_rows(num_names, std::vector<float>(cols));
    std::vector<float> sums(cols);

    open_layer(layers.predictors, geometry, static_cast<int>(raster_cell_size(CELL_FLOAT)),
               "Cannot create temporary file with segments of predictor raster maps");

    const int num_columns = model.predictor_count;
    Segment& index_layer =
        layers.use_potential_subregions ? layers.potential_subregions : layers.subregions;
    for (int row = 0; row < rows; row++) {
        for (int i = 0; i < num_names; i++)
            raster_get_row(rasters[i].fd, predictor_rows[i].data(), row, CELL_FLOAT);
        for (int col = 0; col < cols; col++) {
            sums[col] = 0;
            int32_t developed;
            segment_get(layers.developed, &developed, row, col);
            if (raster_is_c_null_value(&developed)) continue;
            int32_t index;
            segment_get(index_layer, &index, row, col);
            const bool has_coefficients =
                index >= 0 && index < static_cast<int32_t>(model.has_coefficients.size()) &&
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
                    sums[col] += static_cast<float>(double(value) *
                                                    model.predictor_coefficients[k][index]);
            }
            // A cell that stays in the simulation needs its region's model.
            if (!excluded && !has_coefficients) {
                const int32_t id = index >= 0 && index < static_cast<int32_t>(model.region_ids.size())
                                       ? model.region_ids[index]
                                       : index;
                host_fatal_error(
                    _("Subregion id <%d> has no line in development potential parameters file <%s>"),
                    id, model.filename.c_str());
            }
        }
        segment_put_row(layers.predictors, sums.data(), row);
    }
    segment_flush(layers.predictors);
    segment_flush(layers.developed);
}

// ---- Patch sizes -------------------------------------------------------------

void read_patch_sizes(PatchLibrary& library, const StringMap& region_map, double discount_factor) {
    const char* filename = library.filename.c_str();
    library.max_patch_size = 0;
    TextFile file = host_open_text(library.filename);
    if (!file) host_fatal_error(_("Cannot open patch library file <%s>"), filename);

    char buf[LINE_BUFFER_SIZE];
    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error(_("Patch library file <%s> contains less than one line"), filename);
    const std::vector<std::string> header = host_tokenize(buf, ",");
    const int num_fields = host_number_of_tokens(header);
    const int num_regions = map_count(region_map);
    library.single_column = num_fields == 1;

    // Region index of each column, -1 for columns of unknown ids.
    std::vector<int32_t> column_region(num_fields, -1);
    if (library.single_column) {
        host_verbose_message(
            _("Only single column detected in patch library file <%s>. It will be used for all subregions."),
            filename);
    } else {
        if (num_fields < num_regions)
            host_fatal_error(_("Patch library file <%s> has only %d columns but there are %d subregions"),
                             filename, num_fields, num_regions);
        StringMapIter it = map_iter_();
        while (const char* key = map_next_(region_map, it)) {
            bool listed = false;
            for (const std::string& field : header) listed = listed || field == key;
            if (!listed)
                host_fatal_error(_("Subregion id <%s> not found in header of patch file <%s>"), key,
                                 filename);
        }
        for (int k = 0; k < num_fields; k++)
            if (const int32_t* region = map_get_str_int_value(region_map, header[k].c_str()))
                column_region[k] = *region;
    }

    // All lines are checked before anything is stored.
    while (host_getl2(buf, sizeof buf, file))
        if (host_number_of_tokens(host_tokenize(buf, ",")) != num_fields)
            host_fatal_error(_("Patch library file <%s> has inconsistent number of columns"), filename);

    const int num_lists = library.single_column ? std::max(num_regions, 1) : num_regions;
    library.sizes.assign(num_lists, {});
    host_rewind(file);
    bool skip_header = !library.single_column;
    while (host_getl2(buf, sizeof buf, file)) {
        if (skip_header) {
            skip_header = false;
            continue;
        }
        const std::vector<std::string> fields = host_tokenize(buf, ",");
        for (int k = 0; k < num_fields; k++) {
            if (fields[k].empty()) continue;
            // Truncated toward zero; what truncates below 1 is dropped, and
            // a size too large for an int saturates.
            const double discounted = to_int(fields[k]) * discount_factor;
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
    library.patch_count.resize(num_lists);
    for (int r = 0; r < num_lists; r++) library.patch_count[r] = static_cast<int>(library.sizes[r].size());
}

// ---- Zoning ------------------------------------------------------------------

void initialize_zoning_effects(ZoningEffects& effects) {
    static const ZoneEffect predefined[] = {
        {100, 0.0f, 0},    {101, -0.124f, 0}, {110, -0.44f, 0},  {120, -0.656f, 0},
        {130, -0.78f, 0},  {131, -0.79f, 0},  {200, -0.157f, 0}, {201, -0.026f, 0},
        {202, -0.127f, 0}, {203, -0.817f, 0}, {300, -0.105f, 0}, {301, 0.115f, 0},
        {302, -1.0f, 0},   {0, 0.0f, 0},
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
    TextFile file = host_open_text(effects.filename);
    if (!file) host_fatal_error(_("Cannot open zone effects file <%s>"), filename);

    char buf[LINE_BUFFER_SIZE];
    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error(_("Zone effects file <%s> contains less than one line"), filename);
    const std::vector<std::string> header = host_tokenize(buf, effects.separator);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields < 2) host_fatal_error(_("Incorrect header in zone effects file <%s>"), filename);
    std::vector<int32_t> zone_ids;
    for (int k = 2; k < num_fields; k++) zone_ids.push_back(trimmed_int(header[k]));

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
    while (host_getl2(buf, sizeof buf, file)) {
        if (buf[0] == '\0') continue;
        const std::vector<std::string> fields = host_tokenize(buf, effects.separator);
        // A row shorter than the header has no value for some of its zones.
        if (host_number_of_tokens(fields) < num_fields)
            host_fatal_error(_("Wrong number of columns (%s) in zone effects file, should be at least 2"),
                             buf);
        const int32_t id = trimmed_int(fields[0]);
        const int32_t* found_region = map_get_int_value(region_map, id);
        if (!found_region) continue;
        const int32_t region = *found_region;
        if (listed[region])
            host_fatal_error(_("Subregion id <%d> is listed more than once in zone effects file <%s>"),
                             id, filename);
        listed[region] = true;
        found++;

        const float stringency = static_cast<float>(trimmed_double(fields[1]));
        if (!(stringency > 0 && stringency < 2))
            host_fatal_error(_("Zoning stringency must be a value between 0 and 2 not including 0 or 2 "
                               "(region %d, index %d, stringency %.2f). If you do not wish to assign "
                               "stringency, set to 1"),
                             id, region, stringency);
        if (stringency == 1.0f) ones++;
        effects.stringency[region] = stringency;
        host_verbose_message("region %d, index %d, stringency %.2f", id, region, stringency);

        for (int k = 2; k < num_fields; k++) {
            const double effect = trimmed_double(fields[k]);
            if (!(effect >= -1 && effect <= 1))
                host_fatal_error(_("Zoning effect must be a value between -1 and 1 (region %d, index %d, "
                                   "zoning effect %.2f). If you do not wish to assign a zone effect, set "
                                   "to 0"),
                                 id, region, effect);
            effects.effects.push_back({zone_ids[k - 2], static_cast<float>(effect), region});
        }
    }

    if (found != num_regions)
        host_fatal_error(_("Incorrect number of regions provided in zoning effects file (%d, instead of %d)."),
                         found, num_regions);
    if (ones == num_regions) effects.use_stringency = false;
}

float zone_to_effect(const ZoningEffects& effects, int32_t zone_id, int32_t region_idx) {
    if (effects.num_regions > 0) {
        const size_t count = size_t(effects.num_zones) * effects.num_regions;
        for (size_t i = 0; i < count && i < effects.effects.size(); i++)
            if (effects.effects[i].zone_id == zone_id && effects.effects[i].region_idx == region_idx)
                return effects.effects[i].effect;
        host_fatal_error(_("No zoning effect found for zone id %d in region index %d. Values in zoning "
                           "raster (zoning IDs) must be one of the predefined IDs (see documentation) or "
                           "must be provided in zoning_effects file."),
                         zone_id, region_idx);
    }
    for (int i = 0; i < effects.num_zones && i < static_cast<int>(effects.effects.size()); i++)
        if (effects.effects[i].zone_id == zone_id) return effects.effects[i].effect;
    host_fatal_error(_("No zoning effect found for zone id %d. Values in zoning raster (zoning IDs) "
                       "must be one of the predefined IDs (see documentation) or must be provided in "
                       "zoning_effects file."),
                     zone_id);
}

// ---- Incentive ---------------------------------------------------------------

void initialize_incentive(PotentialModel& model, float power) {
    model.incentive_table_size = 1001;
    model.incentive_table.assign(model.incentive_table_size, 0.0f);
    // The step is formed first, then multiplied: this decides the bits.
    const double step = 1.0 / (model.incentive_table_size - 1);
    for (int i = 0; i < model.incentive_table_size; i++)
        model.incentive_table[i] = static_cast<float>(std::pow(i * step, double(power)));
}

// ---- Flood inputs ------------------------------------------------------------

namespace {

// Line buffer of the flood maps file: at most 999 characters per line.
constexpr int FLOOD_LINE_BUFFER_SIZE = 1000;

struct FloodLine {
    long line_number = 0;
    std::vector<std::string> fields;
};

// Every data line, checked for the header's field count before any is used.
std::vector<FloodLine> read_flood_lines(FloodInputs& inputs, TextFile& file, int num_fields) {
    std::vector<FloodLine> lines;
    char buf[FLOOD_LINE_BUFFER_SIZE];
    while (host_getl2(buf, sizeof buf, file)) {
        FloodLine line{file.line_number, host_tokenize(buf, inputs.separator)};
        if (host_number_of_tokens(line.fields) != num_fields)
            host_fatal_error(_("Flood input file <%s> has inconsistent number of columns"),
                             inputs.filename.c_str());
        lines.push_back(std::move(line));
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
        if (inputs.depth_maps &&
            std::find(inputs.probabilities.begin(), inputs.probabilities.end(), e.probability) ==
                inputs.probabilities.end())
            inputs.probabilities.push_back(e.probability);
    }
    if (!inputs.steps.empty())
        std::qsort(inputs.steps.data(), inputs.steps.size(), sizeof(int32_t), int_cmp);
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
            const bool found = std::any_of(inputs.entries.begin(), inputs.entries.end(),
                                           [&](const FloodMapEntry& e) {
                                               return e.step == step && e.probability == probability;
                                           });
            if (!found)
                host_fatal_error(_("Flood inputs file <%s> has no flood depth map for step %d and probability %g"),
                                 inputs.filename.c_str(), step + 1, static_cast<double>(probability));
        }
    }
}

}  // namespace

FloodMapEntry parse_flood_line(const std::vector<std::string>& fields, bool depth_maps) {
    FloodMapEntry entry;
    const int step = trimmed_int(fields[0]);
    entry.step = step == INT_MIN ? INT_MIN : step - 1;
    if (depth_maps) entry.probability = static_cast<float>(trimmed_double(fields[1]));
    entry.map_name = host_chopped(fields[depth_maps ? 2 : 1]);
    return entry;
}

void read_flood_file(FloodInputs& inputs) {
    const char* filename = inputs.filename.c_str();
    TextFile file = host_open_text(inputs.filename);
    if (!file) host_fatal_error(_("Cannot open file <%s> with flood inputs"), filename);

    char buf[FLOOD_LINE_BUFFER_SIZE];
    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error(_("Flood inputs file <%s> contains less than one line"), filename);
    const int num_fields = host_number_of_tokens(host_tokenize(buf, inputs.separator));
    if (num_fields != 2 && num_fields != 3)
        host_fatal_error(_("Incorrect number of columns (%d) detected in file <%s>"), num_fields,
                         filename);
    inputs.depth_maps = num_fields == 3;

    const std::vector<FloodLine> lines = read_flood_lines(inputs, file, num_fields);
    inputs.entries.clear();
    inputs.entries.reserve(lines.size());
    for (const FloodLine& line : lines) {
        inputs.entries.push_back(parse_flood_line(line.fields, inputs.depth_maps));
        // A map missing now would end the run only in the step that needs it.
        const std::string& map = inputs.entries.back().map_name;
        if (host_find_raster(map, "").empty())
            host_fatal_error(_("Flood inputs file <%s>, line %ld: raster map <%s> not found"),
                             filename, line.line_number, map.c_str());
    }
    inputs.num_entries = static_cast<int32_t>(inputs.entries.size());
    collect_flood_steps(inputs);
    if (inputs.depth_maps) check_depth_pairs(inputs);
}

// ---- Depth-damage functions ----------------------------------------------------

bool parse_DDF_line(const std::vector<std::string>& fields, DepthDamageFunctions& ddf,
                    const StringMap& map) {
    // Ids match the keys as text: "1" is region 1, "01" is no region.
    const int32_t* region = map_get_str_int_value(map, host_chopped(fields[0]).c_str());
    if (!region || *region < 0 || size_t(*region) >= ddf.damage.size()) return false;
    std::vector<double>& damage = ddf.damage[size_t(*region)];
    for (int k = 0; k < ddf.num_depths; k++) damage[size_t(k)] = trimmed_double(fields[size_t(k) + 1]);
    ddf.has_ddf[size_t(*region)] = true;
    return true;
}

void read_DDF_file(DepthDamageFunctions& ddf, const StringMap& map) {
    const char* filename = ddf.filename.c_str();
    TextFile file = host_open_text(ddf.filename);
    if (!file) host_fatal_error(_("Cannot open file <%s> with depth-damage functions"), filename);

    char buf[LINE_BUFFER_SIZE];
    if (!host_getl2(buf, sizeof buf, file))
        host_fatal_error(_("Depth-damage functions file <%s> contains less than one line"), filename);
    const std::vector<std::string> header = host_tokenize(buf, ddf.separator);
    // A label alone gives no depth level to look damages up at.
    if (host_number_of_tokens(header) < 2)
        host_fatal_error(_("Incorrect header in depth-damage functions file <%s>"), filename);
    ddf.num_depths = host_number_of_tokens(header) - 1;
    ddf.num_ddf_regions = map_count(map);
    ddf.depths.assign(size_t(ddf.num_depths), 0.0);
    for (int k = 0; k < ddf.num_depths; k++) ddf.depths[size_t(k)] = trimmed_double(header[size_t(k) + 1]);
    ddf.damage.assign(size_t(ddf.num_ddf_regions), std::vector<double>(size_t(ddf.num_depths), 0.0));
    ddf.has_ddf.assign(size_t(ddf.num_ddf_regions), false);

    while (host_getl2(buf, sizeof buf, file)) {
        if (buf[0] == '\0') continue;
        const std::vector<std::string> fields = host_tokenize(buf, ddf.separator);
        if (host_number_of_tokens(fields) == 0) continue;
        if (host_number_of_tokens(fields) != ddf.num_depths + 1)
            host_fatal_error(_("DDF: wrong number of columns: %s"), buf);
        parse_DDF_line(fields, ddf, map);
    }
    for (bool has : ddf.has_ddf)
        if (!has) host_fatal_error(_("DDF: not all subregions have associated DDF"));
}
