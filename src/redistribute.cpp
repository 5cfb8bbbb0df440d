// Population redistribution: the matrix of move probabilities, the draw of a
// destination per abandoned cell, the demand it adds, and the per-step files
// of moved cells.
#include "src/redistribute.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "host/csv.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/rand48.h"
#include "src/output.h"

namespace {

// Rows of a matrix over thousands of subregions are long.
constexpr int MATRIX_LINE_BUFFER_SIZE = 35000;

// Population per cell of a region in a step.
float density(const DemandTable& demand, int32_t region, int step) {
    // Zero demanded cells make this infinite or NaN, which usable_density() catches before
    // redistribute() scales by it.
    return demand.population[size_t(region)][size_t(step)] / demand.cells[size_t(region)][size_t(step)];
}

// NaN fails the first comparison, so it is turned down along with zero, negative and infinite
// densities.
bool usable_density(float d) { return d > 0 && !std::isinf(d); }

// Appends one source row, keeping row_index, row_ids, move_probabilities and moved_cells aligned
// on the same row number. The caller must have set num_cols and checked that the record has
// num_cols + 1 fields. A percentage of 25 is stored as 0.25.
void add_matrix_row(RedistributionMatrix& matrix, const CsvRecord& record) {
    const int32_t row = matrix.num_rows;
    map_set_str_int_value(matrix.row_index, record.fields[0].c_str(), row);
    matrix.row_ids.push_back(host_csv_int(record.fields[0]));
    std::vector<float> probabilities(size_t(matrix.num_cols));
    for (int32_t j = 0; j < matrix.num_cols; j++)
        probabilities[size_t(j)] =
            static_cast<float>(host_csv_field_double(matrix.filename, record, size_t(j) + 1) / 100);
    matrix.move_probabilities.push_back(std::move(probabilities));
    matrix.moved_cells.emplace_back(size_t(matrix.num_cols), 0.0f);
    matrix.num_rows++;
}

}  // namespace

// The header fixes the width before any row is added, because add_matrix_row() sizes its vectors
// from num_cols. A row of another width is fatal.
void read_redistribution_matrix(RedistributionMatrix& matrix) {
    const char* filename = matrix.filename.c_str();
    CsvReader file = host_csv_open(matrix.filename, ",", MATRIX_LINE_BUFFER_SIZE);
    if (!file) host_fatal_error(_("Cannot open redistribution matrix file <%s>"), filename);

    CsvRecord record;
    if (!host_csv_read(file, record))
        host_fatal_error(_("Redistribution matrix file <%s> contains less than one line"), filename);
    // Without a destination there is nothing to draw a move from.
    if (record.fields.size() < 2)
        host_fatal_error(_("Redistribution matrix file <%s> has no destination column in its header"),
                         filename);
    const size_t fields = record.fields.size();
    // Field 0 heads the source ids, so four header fields mean three destinations, columns 0 to 2.
    matrix.num_cols = static_cast<int32_t>(fields - 1);
    matrix.column_ids.clear();
    for (size_t j = 1; j < fields; j++) matrix.column_ids.push_back(host_csv_int(record.fields[j]));

    matrix.num_rows = 0;
    while (host_csv_read(file, record)) {
        if (record.is_empty()) continue;
        if (record.fields.size() != fields)
            host_fatal_error(_("Number of fields in row in file <%s> is not consistent (line %ld)"), filename,
                             record.line_number);
        add_matrix_row(matrix, record);
    }
}

std::string get_matrix_filename(const RedistributionMatrix& matrix, int step, int num_steps) {
    return host_format("%s%s", name_for_step(matrix.output_basename, step, num_steps).c_str(), ".csv");
}

// Stops at the first file found. num_steps must equal the value later given to
// write_redistribution_matrix(), since it takes part in building the names.
bool check_matrix_filenames_exist(const RedistributionMatrix& matrix, int num_steps) {
    for (int step = 0; step < num_steps; step++)
        if (host_file_exists(get_matrix_filename(matrix, step, num_steps))) return true;
    return false;
}

// With probabilities 0.2, 0.5, 0.3 and a draw of 0.6, the running sum goes 0.2, 0.7 and column 1
// is returned. count must be at least 1, as the fallback would otherwise return -1.
int pick_region(const std::vector<float>& probabilities, int count) {
    const double u = host_drand48();
    float sum = 0;
    for (int j = 0; j < count; j++) {
        sum += probabilities[size_t(j)];
        if (static_cast<double>(sum) >= u) return j;
    }
    // Percentages short of 100 leave the rest to the last column.
    return count - 1;
}

// One draw sends all the cells to a single destination; they are not split among columns. A source
// without a matrix row is reported and skipped before the draw, so it uses up no random number. A
// source outside region_map, or a table without population, is fatal.
void redistribute(RedistributionMatrix& matrix, DemandTable& demand, int32_t source_id, int cells,
                  const StringMap& region_map, int step) {
    const int32_t* row = map_get_int_value(matrix.row_index, source_id);
    if (!row) {
        host_warning("Region %d is not in redistribution matrix rows", source_id);
        return;
    }
    const int j = pick_region(matrix.move_probabilities[size_t(*row)], matrix.num_cols);
    const int32_t destination_id = matrix.column_ids[size_t(j)];
    float& moved = matrix.moved_cells[size_t(*row)][size_t(j)];

    const int32_t* src = map_get_int_value(region_map, source_id);
    // Retreats come from simulated cells, and the flood options come with
    // the population table.
    if (!src || demand.population.empty())
        host_fatal_error("Redistribution from subregion %d: no demand and population of it", source_id);
    const float density_src = density(demand, *src, step);

    const int32_t* dst = map_get_int_value(region_map, destination_id);
    if (!dst) {
        // Outside the simulation there is no density to convert by, so the plain cell count is
        // recorded and no demand is added.
        moved += static_cast<float>(cells);
        host_debug(2, "%d cells moved from %d to %d (outside) in step %d", cells, source_id, destination_id,
                   step);
        return;
    }
    const float density_dst = density(demand, *dst, step);
    // Conversion keeps the number of people: 10 cells at density 6 moving to density 3 need 10 * 6
    // / 3 = 20 cells. Otherwise the count stays as it is.
    float amount = static_cast<float>(cells);
    // Rehoused at the destination's density where both densities make sense.
    if (*dst != *src && usable_density(density_src) && usable_density(density_dst))
        amount = static_cast<float>(cells) * density_src / density_dst;
    if (step + 1 >= step_count(demand)) return;  // no next step to add demand to

    // The added demand may be fractional; it is stored unrounded.
    demand.cells[size_t(*dst)][size_t(step) + 1] += amount;
    host_debug(2, "%f cells moved from %d to %d in step %d", static_cast<double>(amount), source_id,
               destination_id, step);
    moved += amount;
}

// Rows and columns follow the layout of the input matrix. The whole text is built first and
// written in one call, and the counts are not reset afterwards, so they carry on into the next
// step's file.
void write_redistribution_matrix(const RedistributionMatrix& matrix, int step, int num_steps) {
    std::string text = "ID";
    for (int32_t id : matrix.column_ids) text += host_format(",%d", id);
    text += "\n";
    for (int32_t i = 0; i < matrix.num_rows; i++) {
        text += host_format("%d", matrix.row_ids[size_t(i)]);
        for (float moved : matrix.moved_cells[size_t(i)]) {
            if (moved > 0)
                text += host_format(",%f", static_cast<double>(moved));
            else
                text += host_format(",%d", static_cast<int>(moved));
        }
        text += "\n";
    }
    const std::string filename = get_matrix_filename(matrix, step, num_steps);
    std::string error;
    if (!host_write_text_file(filename, text, error))
        host_fatal_error(_("Cannot write redistribution matrix output file <%s>: %s"), filename.c_str(),
                         error.c_str());
}

// Sizes are zeroed along with the vectors so that loops bounded by num_rows or num_cols find
// nothing; both file names are kept.
void free_redistribution_matrix(RedistributionMatrix& matrix) {
    matrix.move_probabilities.clear();
    matrix.moved_cells.clear();
    matrix.column_ids.clear();
    matrix.row_ids.clear();
    map_deinit_(matrix.row_index);
    matrix.num_rows = 0;
    matrix.num_cols = 0;
}
