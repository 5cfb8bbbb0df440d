// The CSV inputs of the model (demand, development potential, patch sizes,
// zoning effects) and the incentive lookup table.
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

#include "src/input_fields.h"

// ---- Demand ------------------------------------------------------------------

void read_demand_file(DemandTable& demand, const StringMap& region_map) {
    CsvReader area = host_csv_open(demand.filename, demand.separator, LINE_BUFFER_SIZE);
    if (!area) host_fatal_error(_("Cannot open area demand file <%s>"), demand.filename.c_str());
    CsvReader population;
    // The population file is opened before the area file is parsed, so a path that cannot be
    // opened ends the run early. With use_population off, the reader stays default-constructed and
    // the same test further down keeps it from being used.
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
        // The population years go into a local, because demand.years already holds the years of
        // the area file and is what step_count measures. They serve the checks below and are then
        // dropped.
        std::vector<int32_t> population_years;
        const int population_steps =
            read_demand_values(population, demand.population, population_years, region_map);
        // Line ends, CR alone included: the comparison stays meaningful for
        // files written with old Mac line ends.
        if (host_csv_line_ends_read(population) != host_csv_line_ends_read(area))
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of lines"),
                demand.filename.c_str(), demand.population_filename.c_str());
        // The counts have to match before the loop below runs, since it indexes population_years
        // by the step count of the area file. A shorter population file would otherwise be read
        // past its end.
        if (population_steps != step_count(demand))
            host_fatal_error(
                _("Area and population demand files (<%s> and <%s>) have different number of years"),
                demand.filename.c_str(), demand.population_filename.c_str());
        // Years are compared position by position, so the same years in another order are refused:
        // 2020, 2021 against 2021, 2020 already fails at step 0. This is what lets one step index
        // serve both cells and population.
        for (int s = 0; s < step_count(demand); s++)
            if (population_years[s] != demand.years[s])
                host_fatal_error(_("Area and population demand files (<%s> and <%s>) have different years"),
                                 demand.filename.c_str(), demand.population_filename.c_str());
    }
}

// Turns a file with one row per step into arrays with one row per region. If region_map sends 5 to
// 0 and 7 to 1, the header "year,7,5" and the row "2020,20,10" give values[1][0] = 20 and
// values[0][0] = 10. Column order is therefore free, because the header decides where each value
// lands.
int read_demand_values(CsvReader& file, std::vector<std::vector<float>>& values, std::vector<int32_t>& years,
                       const StringMap& region_map) {
    const int num_regions = map_count(region_map);
    CsvRecord record;

    if (!host_csv_read(file, record)) host_fatal_error("%s", _("Demand file contains less than one line"));
    // The header is moved out of record because each later read fills that same record again.
    const std::vector<std::string> header = std::move(record.fields);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields == 0) host_fatal_error("No columns in the header row");
    const std::string& path = host_csv_path(file);
    std::vector<int32_t> ids;
    // The first header field is skipped without being parsed, so its text is free. From here on
    // ids[j - 1] belongs to field j, which the row loop relies on.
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
        // A blank line adds neither a year nor a step, so the returned count is that of stored
        // rows and can be lower than the number of lines in the file.
        if (record.is_empty()) continue;
        const std::vector<std::string>& fields = record.fields;
        if (host_number_of_tokens(fields) != num_fields)
            host_fatal_error(
                _("Demand: wrong number of columns in line: %s (%s: %d fields, the header has %d)"),
                host_excerpt(record.line).c_str(), record_place(path, record).c_str(),
                host_number_of_tokens(fields), num_fields);
        if (num_fields - 1 < num_regions) host_fatal_error("%s", _("Demand: some subregions are missing"));
        // The header is matched against the regions once, at the first data line. A file that
        // holds a header and nothing else never gets here and returns zero steps.
        if (!header_checked) {
            // Every region needs a value in every step; a region absent from
            // the header would have none.
            StringMapIter it = map_iter_();
            while (const char* key = map_next_(region_map, it)) {
                // The map key goes through the same integer conversion as the header ids, so the
                // two are compared as numbers and not as text.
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
        // Each region gets a slot for this step before any field is stored, which keeps every
        // inner vector as long as years and makes index steps valid below. Only the matching
        // columns then overwrite the zero.
        for (auto& region_values : values) region_values.push_back(0.0f);
        for (int j = 1; j < num_fields; j++) {
            // A column whose id is not in region_map is passed over without parsing its value,
            // though it still counts towards the required number of fields.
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
    // The first three columns are the region id, the intercept and the development pressure
    // coefficient; the rest are predictors. A header of three fields gives 0 predictors and is
    // accepted, while one of two fields gives -1 and is refused.
    const int num_predictors = host_number_of_tokens(header) - 3;
    if (num_predictors < 0)
        host_fatal_error(_("Incorrect header in development potential file <%s>"), model.filename.c_str());

    // Everything is sized by region before the rows are read, so a region without a row keeps zero
    // coefficients. The has_coefficients flag is what tells such a region from one whose row
    // really holds zeros.
    const int num_regions = map_count(region_map);
    model.intercepts.assign(num_regions, 0.0);
    model.devpressure_coefficients.assign(num_regions, 0.0);
    model.predictor_positions.assign(num_predictors, 0);
    model.predictor_coefficients.assign(num_predictors, std::vector<double>(num_regions, 0.0));
    model.has_coefficients.assign(num_regions, false);
    model.region_ids = invert_index_map(region_map);

    // Predictors are matched by name, so the column order of the file need not follow that of
    // predictor_map. Index k is the column order, shared by predictor_positions and
    // predictor_coefficients. A predictor in the map that the file does not name raises no error
    // here.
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
        // The field count is checked before this lookup, so a malformed row ends the run even when
        // its region is not in the map. Well-formed rows of such regions are skipped.
        const int32_t* region = map_get_int_value(region_map, host_csv_int(fields[0]));
        if (!region) continue;
        model.intercepts[*region] = host_csv_field_double(model.filename, record, 1);
        model.devpressure_coefficients[*region] = host_csv_field_double(model.filename, record, 2);
        // Storage runs by predictor first and region second, so one row of the file is spread over
        // all the inner vectors at the same region index.
        for (int k = 0; k < num_predictors; k++)
            model.predictor_coefficients[k][*region] = host_csv_field_double(model.filename, record, k + 3);
        // Set last, once every coefficient of the row has been stored.
        model.has_coefficients[*region] = true;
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
        // Header fields are compared with the map keys as exact text here, unlike the integer
        // comparison used for the demand header.
        const auto count = std::count(header.begin(), header.end(), std::string(key));
        if (count == 0)
            host_fatal_error(_("Subregion id <%s> not found in header of patch file <%s>"), key, filename);
        // With two columns for one region the last would silently win.
        if (count > 1)
            host_fatal_error(_("Subregion id <%s> is listed more than once in header of patch file <%s>"),
                             key, filename);
    }
    // With region_map sending 5 to 0 and 7 to 1, the header "7,9,5" gives 1, -1, 0. The caller
    // tests for -1 before using an entry as an index.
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
    // Without a header the first line is already data. The caller has consumed it to count the
    // fields, so it has to be put back in front of the rest.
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
    // Reset so that the maximum describes this read alone; zero also marks that no usable size has
    // been found yet.
    library.max_patch_size = 0;
    // Always comma-separated: the separator option does not apply here.
    CsvReader file = host_csv_open(library.filename, ",", LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open patch library file <%s>"), filename);

    CsvRecord first;
    if (!host_csv_read(file, first))
        host_fatal_error(_("Patch library file <%s> contains less than one line"), filename);
    const int num_fields = host_number_of_tokens(first.fields);
    const int num_regions = map_count(region_map);
    // One field on the first line means a file without a header, even when there is just one
    // subregion, so that line is read as a patch size and not as a region id.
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
    // A single-column file writes to sizes[0], so at least one list must exist even when the
    // region map is empty.
    const int num_lists = library.single_column ? std::max(num_regions, 1) : num_regions;
    library.sizes.assign(num_lists, {});
    for (const CsvRecord& record : lines) {
        for (int k = 0; k < num_fields; k++) {
            // Regions may have different numbers of patches: a shorter column is padded with empty
            // fields, which keep the field count constant and add no size.
            if (record.fields[k].empty()) continue;
            // Truncated toward zero; what truncates below 1 is dropped, and
            // a size too large for an int saturates.
            const double discounted = host_csv_field_int(library.filename, record, k) * discount_factor;
            // The negated test also drops a NaN product. With a factor of 0.5, a size of 5 becomes
            // 2.5 and is stored as 2, while a size of 1 becomes 0.5 and is dropped.
            if (!(discounted >= 1)) continue;
            // The limit is tested before the cast, because converting a double outside the range
            // of int is undefined.
            const int size = discounted >= INT_MAX ? INT_MAX : static_cast<int>(discounted);
            // Updated before the column's region is looked at, so sizes in columns of other ids
            // count too. The maximum is thus an upper bound on the stored sizes, not necessarily
            // one of them.
            if (size > library.max_patch_size) library.max_patch_size = size;
            if (library.single_column)
                library.sizes[0].push_back(size);
            else if (column_region[k] >= 0)
                library.sizes[column_region[k]].push_back(size);
        }
    }

    // No list is left empty: one without a usable size gets a single patch of 1 cell. With a
    // single column this also fills the unused lists after the first. The maximum needs raising
    // only when no size was found at all, since it is otherwise at least 1.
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
    // Zero regions marks the table as valid for every region. zone_to_effect then ignores the
    // region index, so the zeros in the third field of the predefined entries are never compared.
    effects.num_regions = 0;
    effects.effects.assign(std::begin(predefined), std::end(predefined));
}

namespace {

// The zone ids of the header (from its third field); ends the run on a
// header of fewer than two fields.
std::vector<int32_t> read_zone_header(CsvReader& file, const std::string& filename) {
    CsvRecord record;
    if (!host_csv_read(file, record))
        host_fatal_error(_("Zone effects file <%s> contains less than one line"), filename.c_str());
    const std::vector<std::string> header = std::move(record.fields);
    const int num_fields = host_number_of_tokens(header);
    if (num_fields < 2) host_fatal_error(_("Incorrect header in zone effects file <%s>"), filename.c_str());
    std::vector<int32_t> zone_ids;
    // The first two header fields stand over the region id and the stringency and are not parsed.
    // Entry k - 2 of the result therefore belongs to field k of a row.
    for (int k = 2; k < num_fields; k++) zone_ids.push_back(host_csv_int(header[k]));
    return zone_ids;
}

// One region's row: its stringency and an effect per zone. Returns whether
// the stringency is 1.
bool read_zone_row(ZoningEffects& effects, const CsvRecord& record, int32_t id, int32_t region,
                   const std::vector<int32_t>& zone_ids) {
    const float stringency = static_cast<float>(host_csv_field_double(effects.filename, record, 1));
    // Both bounds are excluded, and writing the test as a negation makes a NaN fail it as well.
    // The effect check below uses the same form but includes its bounds.
    if (!(stringency > 0 && stringency < 2))
        host_fatal_error(_("Zoning stringency must be a value between 0 and 2 not including 0 or 2 "
                           "(region %d, index %d, stringency %.2f). If you do not wish to assign "
                           "stringency, set to 1"),
                         id, region, stringency);
    effects.stringency[region] = stringency;
    host_verbose_message("region %d, index %d, stringency %.2f", id, region, stringency);
    for (size_t k = 2; k < zone_ids.size() + 2; k++) {
        const double effect = host_csv_field_double(effects.filename, record, k);
        if (!(effect >= -1 && effect <= 1))
            host_fatal_error(_("Zoning effect must be a value between -1 and 1 (region %d, index %d, "
                               "zoning effect %.2f). If you do not wish to assign a zone effect, set "
                               "to 0"),
                             id, region, effect);
        // Rows are appended in file order, so entries are not sorted by region; each carries its
        // region index for the lookup. With no zone columns this loop does not run, which leaves
        // the predefined table untouched.
        effects.effects.push_back({zone_ids[k - 2], static_cast<float>(effect), region});
    }
    // Exact comparison works because 1 has an exact float representation.
    return stringency == 1.0f;
}

}  // namespace

void read_zoning_file(ZoningEffects& effects, const StringMap& region_map) {
    // With stringency off the file is not even opened, and the stringency vector is left as it
    // was.
    if (!effects.use_stringency) {
        initialize_zoning_effects(effects);
        return;
    }
    const char* filename = effects.filename.c_str();
    CsvReader file = host_csv_open(effects.filename, effects.separator, LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open zone effects file <%s>"), filename);
    const std::vector<int32_t> zone_ids = read_zone_header(file, effects.filename);
    const int num_fields = static_cast<int>(zone_ids.size()) + 2;

    const int num_regions = map_count(region_map);
    effects.stringency.assign(num_regions, 1.0f);
    effects.num_zones = num_fields - 2;
    // A file of two columns gives stringencies but no effects. The predefined table then stands in
    // and resets num_regions to 0, while the rows below still fill the stringency of each region.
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
    CsvRecord record;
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
        // Rows of regions outside the map are skipped before their stringency and effects are
        // parsed, so out-of-range values there do not end the run.
        const int32_t id = host_csv_int(fields[0]);
        const int32_t* found_region = map_get_int_value(region_map, id);
        if (!found_region) continue;
        const int32_t region = *found_region;
        if (listed[region])
            host_fatal_error(_("Subregion id <%d> is listed more than once in zone effects file <%s>"), id,
                             filename);
        listed[region] = true;
        // Duplicates have been refused just above, so found counts distinct regions and equals
        // num_regions only when each one has a row.
        found++;
        if (read_zone_row(effects, record, id, region, zone_ids)) ones++;
    }

    if (found != num_regions)
        host_fatal_error(
            _("Incorrect number of regions provided in zoning effects file (%d, instead of %d)."), found,
            num_regions);
    // The flag changes meaning here: on entry it asks for the file to be read, afterwards it tells
    // whether any region has a stringency other than 1. The effects from the file stay in place. A
    // second call after it is cleared would replace them with the predefined table.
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
    // A positive region count means the effects came from the file, so zone and region must both
    // match. The search is linear and the first match wins. A miss ends the run instead of
    // returning a neutral effect.
    if (effects.num_regions > 0) {
        // The product is widened to size_t before multiplying, so that it does not overflow 32
        // bits.
        const size_t count = size_t(effects.num_zones) * effects.num_regions;
        for (size_t i = 0; i < count && i < effects.effects.size(); i++)
            if (effects.effects[i].zone_id == zone_id && effects.effects[i].region_idx == region_idx)
                return effects.effects[i].effect;
        host_fatal_error(_("No zoning effect found for zone id %d in region index %d. Values in zoning "
                           "raster (zoning IDs) must be one of the predefined IDs (see documentation) or "
                           "must be provided in zoning_effects file.%s"),
                         zone_id, region_idx, zone_id == 0 ? zone_zero_note() : "");
    }
    // The predefined effects hold for every region: zone 101 gives -0.124 whatever region_idx is.
    for (int i = 0; i < effects.num_zones && i < static_cast<int>(effects.effects.size()); i++)
        if (effects.effects[i].zone_id == zone_id) return effects.effects[i].effect;
    host_fatal_error(_("No zoning effect found for zone id %d. Values in zoning raster (zoning IDs) "
                       "must be one of the predefined IDs (see documentation) or must be provided in "
                       "zoning_effects file.%s"),
                     zone_id, zone_id == 0 ? zone_zero_note() : "");
}

// ---- Incentive ---------------------------------------------------------------

void initialize_incentive(PotentialModel& model, float power) {
    // An odd size puts both ends in the table: 1000 intervals of 0.001, with entry 0 for p = 0 and
    // entry 1000 for p = 1.
    const int table_size = 1001;
    model.incentive_table.assign(table_size, 0.0f);
    // The step is formed first, then multiplied: this decides the bits.
    const double step = 1.0 / (table_size - 1);
    // The power is computed in double and narrowed to float only when stored. With a power of 2,
    // entry 500 is 0.5 squared, or 0.25. With a power of 0 every entry is 1, the first included,
    // since pow(0, 0) is 1.
    for (int i = 0; i < table_size; i++)
        model.incentive_table[i] = static_cast<float>(std::pow(i * step, double(power)));
}
