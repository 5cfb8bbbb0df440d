// Aggregation of the replicate maps. The grid is cut into bands of rows;
// for each band every replicate map is opened and only the band's rows are
// read, so each map is streamed once and the per-cell counts need memory for
// one band, whatever the number of replicates. The maps are written row by
// row as each band is finished.
//
// The most likely map is allocated from a compact record of each cell (its
// subregion and replicates developed by each step), kept in memory when it
// fits the band's budget and in a temporary file otherwise, so the
// replicates are read once; only the candidates (cells some replicate
// develops) are held together, for the allocation.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/csv.h"
#include "host/raster.h"
#include "src/inputs.h"
#include "src/map.h"
#include "src/output.h"
#include "src/simulation.h"
#include "tools/ensemble.h"

namespace {

// A new map abandoned (its temporary file removed) unless it is closed.
struct NewMap {
    int fd = -1;
    std::string name;
    // Fast compression: at the default level, compressing these maps of
    // few distinct values took about seven times the rest of the aggregation.
    NewMap(const std::string& n, RasterType type)
        : fd(raster_open_new(n, type, RasterCompression::fast)), name(n) {}
    NewMap(const NewMap&) = delete;
    NewMap& operator=(const NewMap&) = delete;
    NewMap(NewMap&& o) noexcept : fd(o.fd), name(std::move(o.name)) { o.fd = -1; }
    NewMap& operator=(NewMap&&) = delete;
    ~NewMap() {
        if (fd < 0) return;
        try {
            raster_unopen(fd);
        } catch (...) {}
    }
    // Hands the map over to raster_close_together.
    int release() { return std::exchange(fd, -1); }
};

bool same_grid(const Region& a, const Region& b) {
    auto close = [](double x, double y, double res) { return std::abs(x - y) <= 1e-6 * res; };
    return a.rows == b.rows && a.cols == b.cols && close(a.north, b.north, a.ns_res) &&
           close(a.south, b.south, a.ns_res) && close(a.east, b.east, a.ew_res) &&
           close(a.west, b.west, a.ew_res) && a.crs_wkt == b.crs_wkt;
}

// Rows per band: what `bytes` of counts hold, whole tiles of 256 rows when
// more than one fits, at least one row.
int band_rows(const AggregateInputs& in, int rows, int cols) {
    const int64_t per_row = int64_t(cols) * (in.num_steps + 2) * int64_t(sizeof(uint32_t));
    int64_t n = std::max<int64_t>(1, in.band_bytes / std::max<int64_t>(per_row, 1));
    if (n >= 256) n -= n % 256;
    return static_cast<int>(std::min<int64_t>(n, rows));
}

// Dense subregion index of every cell of a row (-1: null or no column in
// the demand table; such cells cannot be developed by a run).
void region_row(InputRaster& subregions, int row, const std::map<int32_t, int>& index_of,
                std::vector<int32_t>& ids, int32_t* out) {
    raster_get_row(subregions.fd, ids.data(), row, CELL_INT);
    for (size_t c = 0; c < ids.size(); ++c) {
        const auto found = ids[c] == RASTER_INT_NULL ? index_of.end() : index_of.find(ids[c]);
        out[c] = found == index_of.end() ? -1 : found->second;
    }
}

// Values a run writes (a flood run's abandoned cells as -1 .. -S, a run
// without floods as -2 .. -(S + 1)); anything below is refused too.
void refuse_cell(const std::string& path, int row, int col, int32_t value, int steps) {
    if (value > steps || value < -(steps + 1))
        host_fatal_error(_("Replicate map <%s> holds %d at row %d, column %d, but a run of the scenario's %d "
                           "steps writes only values from %d to %d"),
                         path.c_str(), value, row, col, steps, -(steps + 1), steps);
    host_fatal_error(_("Replicate map <%s>: the cell at row %d, column %d was developed in step %d but "
                       "lies outside every subregion of the demand table"),
                     path.c_str(), row, col, value);
}

enum class MapKind { probability, mean_step, likely };

// The most likely map has the colours and classes of orvane's development
// maps; the others are ramps labelled with what their ends mean.
void set_colors(int fd, MapKind kind, const AggregateInputs& in) {
    const int steps = in.num_steps;
    Colors colors;
    raster_init_colors(colors);
    if (kind == MapKind::likely) {
        add_development_classes(colors, steps, in.floods, false, in.years);
    } else if (kind == MapKind::mean_step) {
        raster_add_d_color_rule(0, 200, 200, 200, 0, 200, 200, 200, colors);
        raster_add_d_color_rule(1, 255, 100, 50, std::max(steps, 1), 255, 255, 0, colors);
        raster_add_color_label(0, _("developed before step 1"), colors);
        for (int n = 1; n <= steps; ++n)
            raster_add_color_label(n, host_format(_("step %d%s"), n, step_period_text(n, in.years).c_str()),
                                   colors);
    } else {
        raster_add_d_color_rule(0, 255, 255, 204, 0.5, 253, 141, 60, colors);
        raster_add_d_color_rule(0.5, 253, 141, 60, 1, 128, 0, 38, colors);
        raster_add_color_label(0, _("0: developed in no replicate"), colors);
        raster_add_color_label(0.5, _("0.5: in half of the replicates"), colors);
        raster_add_color_label(1, _("1: developed in every replicate"), colors);
    }
    raster_set_colors(fd, colors);
    raster_free_colors(colors);
}

// What a map shows, in its band description and VALUES item.
void set_values_text(int fd, MapKind kind, const AggregateInputs& in, int step) {
    const int steps = in.num_steps;
    if (kind == MapKind::likely) {
        raster_set_description(fd, _("most likely development state"));
        raster_set_metadata(fd, "VALUES", development_values_text(steps, in.floods, false));
    } else if (kind == MapKind::mean_step) {
        raster_set_description(fd,
                               _("mean step of development across the replicates that developed the cell"));
        raster_set_metadata(
            fd, "VALUES",
            host_format(_("null: excluded, or developed in no replicate; 0 to %d: the mean step "
                          "(0: developed before step 1)"),
                        steps));
    } else {
        raster_set_description(
            fd, step < 0
                    ? host_format(_("probability of development by the end of step %d (the last)"), steps)
                    : host_format(_("probability of development by the end of step %d"), step + 1));
        raster_set_metadata(
            fd, "VALUES",
            _("null: excluded; 0 to 1: the share of replicates in which the cell is developed"));
    }
}

// Colours, history and time stamp go into the map before it is closed, so
// that they arrive with it. `step`: the 0-based step of a per-step map, -1
// for the others.
void describe_map(const NewMap& map, MapKind kind, const AggregateInputs& in, int step) {
    set_colors(map.fd, kind, in);
    set_values_text(map.fd, kind, in, step);
    History history;
    raster_short_history(map.name, "raster", history);
    raster_command_history(history);
    raster_set_history(map.fd, history);
    const int first_year = in.years.empty() ? 0 : in.years.front();
    const int last_year = in.years.empty() ? 0 : in.years.back();
    TimeStamp timestamp;
    if (step >= 0)
        create_timestamp(in.years.empty() ? 0 : in.years[size_t(step)], timestamp);
    else
        create_timestamp_range(first_year, last_year, timestamp);
    host_set_raster_timestamp(map.fd, timestamp);
}

}  // namespace

std::vector<std::string> aggregate_map_names(const std::string& name, int num_steps) {
    std::vector<std::string> names;
    names.reserve(size_t(num_steps) + 3);
    for (int s = 0; s < num_steps; ++s) names.push_back(name_for_step(name + "_prob", s, num_steps));
    names.push_back(name + "_prob");
    names.push_back(name + "_mean_step");
    names.push_back(name + "_likely");
    return names;
}

void check_aggregate_outputs(const AggregateInputs& in) {
    for (const std::string& map : aggregate_map_names(in.name, in.num_steps))
        host_check_output_raster("output", map);
    if (host_file_exists(in.summary_path) && !host_overwrite_allowed())
        host_fatal_error(_("Summary file <%s> exists. Use --overwrite to replace it."),
                         in.summary_path.c_str());
    std::string error;
    if (!host_check_file_creatable(in.summary_path, error))
        host_fatal_error(_("Cannot create summary file <%s>: %s"), in.summary_path.c_str(), error.c_str());
    if (in.plot_path.empty()) return;
    if (host_file_exists(in.plot_path) && !host_overwrite_allowed())
        host_fatal_error(_("Option <plot>: file <%s> exists. Use --overwrite to replace it."),
                         in.plot_path.c_str());
    if (!host_check_file_creatable(in.plot_path, error))
        host_fatal_error(_("Option <plot>: cannot write <%s>: %s"), in.plot_path.c_str(), error.c_str());
}

void check_replicate_grids(const std::vector<std::string>& replicates) {
    if (replicates.empty()) host_fatal_error("%s", _("No replicate map to aggregate"));
    const Region first = raster_get_cellhd(replicates[0], "");
    for (size_t i = 1; i < replicates.size(); ++i) {
        const Region other = raster_get_cellhd(replicates[i], "");
        if (!same_grid(first, other))
            host_fatal_error(_("Replicate maps <%s> (%d rows, %d columns) and <%s> (%d rows, %d columns) are "
                               "on different grids"),
                             replicates[0].c_str(), first.rows, first.cols, replicates[i].c_str(), other.rows,
                             other.cols);
    }
    raster_set_window(first);
}

void reset_band(BandCounts& band, int rows, int cols, int steps) {
    band.rows = rows;
    band.cols = cols;
    band.steps = steps;
    band.by_value.assign(size_t(rows) * size_t(cols) * size_t(steps + 1), 0);
    band.valid.assign(size_t(rows) * size_t(cols), 0);
}

int add_replicate_row(BandCounts& band, int row, const int32_t* values, const int32_t* region_index,
                      int64_t* replicate_counts) {
    const int steps = band.steps;
    const size_t first = size_t(row) * size_t(band.cols);
    uint32_t* valid = band.valid.data() + first;
    uint32_t* by_value = band.by_value.data() + first * size_t(steps + 1);
    for (int c = 0; c < band.cols; ++c, by_value += steps + 1) {
        const int32_t v = values[c];
        if (v == RASTER_INT_NULL) continue;
        valid[c]++;
        if (v < 0) {
            // Undeveloped, or abandoned after a flood.
            if (v < -(steps + 1)) return c;
            continue;
        }
        if (v > steps) return c;
        by_value[v]++;
        if (v == 0) continue;
        if (region_index[c] < 0) return c;
        replicate_counts[size_t(region_index[c]) * size_t(steps) + size_t(v - 1)]++;
    }
    return -1;
}

void band_row_results(const BandCounts& band, int row, int runs, std::vector<float>& prob,
                      std::vector<float>& mean_step) {
    const int steps = band.steps, cols = band.cols;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t first = size_t(row) * size_t(cols);
    for (int c = 0; c < cols; ++c) {
        const uint32_t* by_value = band.by_value.data() + (first + size_t(c)) * size_t(steps + 1);
        if (band.valid[first + size_t(c)] == 0) {
            for (int s = 0; s < steps; ++s) prob[size_t(s) * size_t(cols) + size_t(c)] = nan;
            mean_step[size_t(c)] = nan;
            continue;
        }
        uint64_t developed = by_value[0], step_sum = 0;
        for (int s = 1; s <= steps; ++s) {
            developed += by_value[s];
            step_sum += uint64_t(s) * by_value[s];
            prob[size_t(s - 1) * size_t(cols) + size_t(c)] = float(double(developed) / double(runs));
        }
        mean_step[size_t(c)] = developed ? float(double(step_sum) / double(developed)) : nan;
    }
}

namespace {

struct Moments {
    double sum = 0, sum_sq = 0, min = 0, max = 0;
    int n = 0;
    void add(double v) {
        min = n ? std::min(min, v) : v;
        max = n ? std::max(max, v) : v;
        sum += v;
        sum_sq += v * v;
        ++n;
    }
    double mean() const { return n ? sum / n : 0; }
    // Sample standard deviation; a single replicate has none.
    double sd() const {
        if (n < 2) return std::numeric_limits<double>::quiet_NaN();
        const double m = mean();
        return std::sqrt(std::max(0.0, (sum_sq - n * m * m) / (n - 1)));
    }
};

std::string csv_number(double v) {
    if (std::isnan(v)) return std::string();
    if (v == std::floor(v) && std::abs(v) < 1e15) return host_format("%.0f", v);
    return host_format("%.6g", v);
}

}  // namespace

std::vector<SummaryRow> summarise(const AggregateInputs& in, ConversionCounts& counts) {
    std::vector<SummaryRow> rows;
    const size_t runs = in.replicates.size();
    std::vector<int> order(in.region_ids.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = static_cast<int>(r);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return in.region_ids[a] < in.region_ids[b]; });
    std::vector<int64_t> cumulative_converted(runs);
    for (int region : order) {
        std::fill(cumulative_converted.begin(), cumulative_converted.end(), 0);
        int64_t cumulative_demand = 0;
        for (int s = 0; s < in.num_steps; ++s) {
            cumulative_demand += in.demand[size_t(region)][size_t(s)];
            Moments converted, unmet;
            for (size_t rep = 0; rep < runs; ++rep) {
                const int64_t c = counts.at(rep, region, s);
                cumulative_converted[rep] += c;
                converted.add(double(c));
                unmet.add(double(std::max<int64_t>(0, cumulative_demand - cumulative_converted[rep])));
            }
            SummaryRow row;
            row.step = s + 1;
            row.year = in.years.empty() ? 0 : in.years[size_t(s)];
            row.region_id = in.region_ids[size_t(region)];
            row.converted_mean = converted.mean();
            row.converted_sd = converted.sd();
            row.converted_min = converted.min;
            row.converted_max = converted.max;
            row.unmet_mean = unmet.mean();
            row.unmet_sd = unmet.sd();
            row.unmet_min = unmet.min;
            row.unmet_max = unmet.max;
            row.demand = in.demand[size_t(region)][size_t(s)];
            rows.push_back(row);
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SummaryRow& a, const SummaryRow& b) { return a.step < b.step; });
    return rows;
}

std::string summary_csv(const std::vector<SummaryRow>& rows) {
    std::string text =
        "step,year,subregion,converted_mean,converted_sd,converted_min,converted_max,"
        "unmet_mean,unmet_sd,unmet_min,unmet_max,demand\n";
    for (const SummaryRow& r : rows) {
        text += std::to_string(r.step) + "," + std::to_string(r.year) + "," + std::to_string(r.region_id);
        for (double v : {r.converted_mean, r.converted_sd, r.converted_min, r.converted_max, r.unmet_mean,
                         r.unmet_sd, r.unmet_min, r.unmet_max})
            text += "," + csv_number(v);
        text += "," + std::to_string(r.demand) + "\n";
    }
    return text;
}

LineChart ensemble_step_chart(const AggregateInputs& in, ConversionCounts& counts) {
    const size_t runs = in.replicates.size();
    PlotSeries demand{"demand", {}, {}, {90, 90, 90}, true, false};
    PlotSeries mean{"converted, mean", {}, {}, {200, 60, 30}, false, true};
    PlotSeries spread{"converted, min to max", {}, {}, {200, 60, 30}, false, false, PlotStyle::band};
    LineChart chart;
    const bool years = !in.years.empty();
    double top = 0;
    for (int s = 0; s < in.num_steps; ++s) {
        const double x = years ? double(in.years[size_t(s)]) : double(s + 1);
        int64_t asked = 0;
        for (const std::vector<int>& region : in.demand) asked += region[size_t(s)];
        double sum = 0, low = 0, high = 0;
        for (size_t rep = 0; rep < runs; ++rep) {
            int64_t total = 0;
            for (int region = 0; region < counts.regions; ++region) total += counts.at(rep, region, s);
            sum += double(total);
            low = rep == 0 ? double(total) : std::min(low, double(total));
            high = rep == 0 ? double(total) : std::max(high, double(total));
        }
        demand.x.push_back(x);
        demand.y.push_back(double(asked));
        mean.x.push_back(x);
        mean.y.push_back(runs > 0 ? sum / double(runs) : std::nan(""));
        spread.x.push_back(x);
        spread.y.push_back(low);
        spread.y_high.push_back(high);
        top = std::max({top, double(asked), high});
        chart.x.ticks.push_back(x);
        chart.x.tick_labels.push_back(std::to_string(int64_t(x)));
    }
    chart.title = "ensemble " + in.name + ": demand and converted cells per step";
    chart.x.title = years ? "year" : "step";
    chart.x.low = chart.x.ticks.empty() ? 0 : chart.x.ticks.front();
    chart.x.high = chart.x.ticks.empty() ? 1 : chart.x.ticks.back();
    // One step still needs an axis of some width.
    if (chart.x.high <= chart.x.low) {
        chart.x.low -= 1;
        chart.x.high += 1;
    }
    chart.y = linear_axis("cells per step", top > 0 ? top : 1);
    chart.series = {spread, demand, mean};
    chart.note =
        std::to_string(runs) + (runs == 1 ? " replicate" : " replicates") + "; " +
        (in.region_ids.size() == 1 ? "1 subregion"
                                   : "all " + std::to_string(in.region_ids.size()) + " subregions summed");
    return chart;
}

namespace {

// The replicate maps read band by band: a band's per-cell counts and the
// dense subregion index of its cells.
struct BandReader {
    const AggregateInputs& in;
    int rows = 0, cols = 0, steps = 0, runs = 0, band_height = 0;
    std::map<int32_t, int> index_of;
    InputRaster subregions;
    BandCounts band;
    std::vector<int32_t> regions, ids, values;
    int top = -1;  // first row of the band held, -1: none

    explicit BandReader(const AggregateInputs& inputs) : in(inputs), subregions(inputs.subregions) {
        rows = raster_window_rows();
        cols = raster_window_cols();
        steps = in.num_steps;
        runs = static_cast<int>(in.replicates.size());
        for (size_t r = 0; r < in.region_ids.size(); ++r) index_of[in.region_ids[r]] = static_cast<int>(r);
        band_height = band_rows(in, rows, cols);
        regions.resize(size_t(band_height) * size_t(cols));
        ids.resize(size_t(cols));
        values.resize(size_t(cols));
    }
    int height() const { return std::min(band_height, rows - top); }
    const int32_t* region_row_of(int r) const { return regions.data() + size_t(r) * size_t(cols); }

    // Reads the band from row `first`, refusing what no run writes; fills
    // `counts` and `has_cells`.
    void read(int first, ConversionCounts& counts, std::vector<char>& has_cells, long& done, long total) {
        top = first;
        const int h = height();
        reset_band(band, h, cols, steps);
        for (int r = 0; r < h; ++r)
            region_row(subregions, top + r, index_of, ids, regions.data() + size_t(r) * size_t(cols));
        for (int rep = 0; rep < runs; ++rep) {
            InputRaster map(in.replicates[size_t(rep)]);
            int64_t* rep_counts = counts.cells.data() + size_t(rep) * size_t(counts.regions) * size_t(steps);
            for (int r = 0; r < h; ++r) {
                raster_get_row(map.fd, values.data(), top + r, CELL_INT);
                if (!has_cells[size_t(rep)])
                    has_cells[size_t(rep)] = std::any_of(values.begin(), values.end(),
                                                         [](int32_t v) { return v != RASTER_INT_NULL; });
                const int bad = add_replicate_row(band, r, values.data(), region_row_of(r), rep_counts);
                if (bad >= 0)
                    refuse_cell(in.replicates[size_t(rep)], top + r, bad, values[size_t(bad)], steps);
            }
            host_percent(++done, total, 5);
        }
    }
};

// What the most likely map needs of a cell: its kind or subregion, then
// for a candidate the replicates developed by the end of each step, each in
// `width` bytes (the fewest that hold N).
struct LikelyRecords {
    static constexpr int32_t null_cell = -2, start_cell = -3, other_cell = -1;
    int cols = 0, steps = 0, width = 1;
    size_t record = 0;                  // bytes per cell
    std::vector<unsigned char> memory;  // every row, when they fit the budget
    std::string path;                   // else a temporary file
    FILE* file = nullptr;
    size_t next = 0;  // byte of the next row in memory

    LikelyRecords(int columns, int num_steps, int runs, int64_t rows, int64_t budget)
        : cols(columns), steps(num_steps) {
        width = runs <= 0xff ? 1 : runs <= 0xffff ? 2 : 4;
        record = sizeof(int32_t) + size_t(steps) * size_t(width);
        if (rows * int64_t(cols) * int64_t(record) <= budget) {
            memory.reserve(size_t(rows) * size_t(cols) * record);
            return;
        }
        path = host_tempfile();
        file = std::fopen(path.c_str(), "w+b");
        if (!file) fail("create");
    }
    LikelyRecords(const LikelyRecords&) = delete;
    LikelyRecords& operator=(const LikelyRecords&) = delete;
    ~LikelyRecords() {
        if (!file) return;
        std::fclose(file);
        host_remove_file(path);
    }
    [[noreturn]] void fail(const char* what) const {
        host_fatal_error(_("Cannot %s temporary file <%s> of the most likely map: %s"), what, path.c_str(),
                         std::strerror(errno));
    }
    size_t row_bytes() const { return size_t(cols) * record; }
    void append_row(const std::vector<unsigned char>& row) {
        if (!file)
            memory.insert(memory.end(), row.begin(), row.begin() + std::ptrdiff_t(row_bytes()));
        else if (std::fwrite(row.data(), 1, row_bytes(), file) != row_bytes())
            fail("write");
    }
    void rewind() {
        next = 0;
        if (file && (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)) fail("write");
    }
    const unsigned char* read_row(std::vector<unsigned char>& buffer) {
        if (!file) {
            const unsigned char* row = memory.data() + next;
            next += row_bytes();
            return row;
        }
        if (std::fread(buffer.data(), 1, row_bytes(), file) != row_bytes()) fail("read");
        return buffer.data();
    }
    void put_count(unsigned char* rec, int step, uint32_t n) const {
        unsigned char* at = rec + sizeof(int32_t) + size_t(step) * size_t(width);
        if (width == 1) {
            *at = static_cast<unsigned char>(n);
        } else if (width == 2) {
            const uint16_t v = static_cast<uint16_t>(n);
            std::memcpy(at, &v, 2);
        } else {
            std::memcpy(at, &n, 4);
        }
    }
    uint32_t count(const unsigned char* rec, int step) const {
        const unsigned char* at = rec + sizeof(int32_t) + size_t(step) * size_t(width);
        if (width == 1) return *at;
        if (width == 2) {
            uint16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
};

// The records of a row of the band: a cell 0 in at least half of the
// replicates is developed at the start (replicates share their starting
// map: a cell 0 in some of them was abandoned after a flood in the
// others); a candidate lies in a subregion and is 0 in none.
void encode_likely_row(const LikelyRecords& records, const BandCounts& band, int row, int runs,
                       const int32_t* region_index, std::vector<unsigned char>& out) {
    const int steps = band.steps;
    const size_t first = size_t(row) * size_t(band.cols);
    std::fill(out.begin(), out.end(), 0);
    for (int c = 0; c < band.cols; ++c) {
        const size_t cell = first + size_t(c);
        const uint32_t* by_value = band.by_value.data() + cell * size_t(steps + 1);
        unsigned char* rec = out.data() + size_t(c) * records.record;
        int32_t kind = LikelyRecords::other_cell;
        if (band.valid[cell] == 0)
            kind = LikelyRecords::null_cell;
        else if (by_value[0] > 0)
            kind = 2 * uint64_t(by_value[0]) >= uint64_t(runs) ? LikelyRecords::start_cell
                                                               : LikelyRecords::other_cell;
        else if (region_index[c] >= 0)
            kind = region_index[c];
        std::memcpy(rec, &kind, sizeof kind);
        if (kind < 0) continue;
        uint32_t by_step = 0;
        for (int s = 0; s < steps; ++s) {
            by_step += by_value[s + 1];
            records.put_count(rec, s, by_step);
        }
    }
}

// A candidate of the most likely map: a cell of a subregion that no
// replicate holds as developed before the run and at least one develops.
struct LikelyCandidate {
    uint64_t key = 0;    // the cell's place on the quadtree (row and column bits interleaved)
    int64_t cell = 0;    // row-major index
    int32_t region = 0;  // dense subregion index
    int32_t step = 0;    // step allocated, 0 while free
    size_t counts = 0;   // first of its counts (replicates developed by each step)
};

// The candidates and their counts, gathered as the replicates are read.
struct LikelyAllocation {
    int steps = 0, regions = 0, runs = 0, levels = 0;
    bool floods = false;
    std::vector<int64_t> quantity;  // [region][step]: cells to allocate
    std::vector<LikelyCandidate> candidates;
    std::vector<uint32_t> counts;  // [candidate][step]
    size_t next = 0;               // next candidate in row-major order when writing
};

// The mean of a sum over `runs` replicates, to the nearest whole cell, halves up.
int64_t likely_quantity(int64_t converted_sum, int runs) {
    return (2 * converted_sum + runs) / (2 * int64_t(runs));
}

uint64_t quadtree_key(uint32_t row, uint32_t col) {
    uint64_t key = 0;
    for (int bit = 0; bit < 32; ++bit) {
        key |= uint64_t((col >> bit) & 1u) << (2 * bit);
        key |= uint64_t((row >> bit) & 1u) << (2 * bit + 1);
    }
    return key;
}

// The quantity of each step and subregion: the mean over the replicates of
// the cells converted by the end of the step, rounded, less that of the
// step before, so the map's total is the rounded mean total.
void start_likely(LikelyAllocation& a, const AggregateInputs& in, ConversionCounts& counts, int rows,
                  int cols) {
    a.steps = in.num_steps;
    a.regions = static_cast<int>(in.region_ids.size());
    a.runs = static_cast<int>(in.replicates.size());
    a.floods = in.floods;
    a.levels = 0;
    while ((int64_t(1) << a.levels) < std::max(rows, cols)) a.levels++;
    a.quantity.assign(size_t(a.regions) * size_t(a.steps), 0);
    for (int r = 0; r < a.regions; ++r) {
        int64_t cumulative = 0, allocated = 0;
        for (int s = 0; s < a.steps; ++s) {
            for (int rep = 0; rep < a.runs; ++rep) cumulative += counts.at(size_t(rep), r, s);
            const int64_t by_step = likely_quantity(cumulative, a.runs);
            a.quantity[size_t(r) * size_t(a.steps) + size_t(s)] = by_step - allocated;
            allocated = by_step;
        }
    }
}

// Gathers the candidates of a row of records.
void gather_likely_row(LikelyAllocation& a, const LikelyRecords& records, const unsigned char* row, int r) {
    for (int c = 0; c < records.cols; ++c) {
        const unsigned char* rec = row + size_t(c) * records.record;
        int32_t kind;
        std::memcpy(&kind, rec, sizeof kind);
        if (kind < 0 || records.count(rec, a.steps - 1) == 0) continue;
        LikelyCandidate candidate;
        candidate.key = quadtree_key(uint32_t(r), uint32_t(c));
        candidate.cell = int64_t(r) * int64_t(records.cols) + c;
        candidate.region = kind;
        candidate.counts = a.counts.size();
        for (int s = 0; s < a.steps; ++s) a.counts.push_back(records.count(rec, s));
        a.candidates.push_back(candidate);
    }
}

// What a quadrant holds for a step: its expected cells (the sum of its
// replicates developed by the step, in units of 1/runs), the cells
// allocated to it in earlier steps, and its free candidates with their
// replicates.
struct Quadrant {
    size_t begin = 0, end = 0;
    int64_t expected = 0, allocated = 0, free = 0, free_weight = 0;
    int64_t share = 0, give = 0;
    unsigned __int128 remainder = 0;
};

// Shares `n` cells among the four quadrants as their claims (`share`)
// ask, largest remainders first, never more than a quadrant's free
// candidates; exact integer arithmetic.
void share_among_quadrants(Quadrant* q, int64_t n) {
    using wide = unsigned __int128;
    wide total = 0;
    for (int k = 0; k < 4; ++k) total += wide(q[k].share);
    int64_t left = n;
    for (int k = 0; k < 4; ++k) {
        const wide quota = wide(n) * wide(q[k].share);
        q[k].give = std::min(int64_t(quota / total), q[k].free);
        q[k].remainder = q[k].give < q[k].free ? quota % total : 0;
        left -= q[k].give;
    }
    // One more for the largest remainders, then, where free candidates
    // ran short, the rest to the largest claims with room.
    for (int pass = 0; pass < 2 && left > 0; ++pass) {
        bool used[4] = {false, false, false, false};
        while (left > 0) {
            int best = -1;
            for (int k = 0; k < 4; ++k) {
                if (used[k] || q[k].give >= q[k].free) continue;
                if (pass == 0 && q[k].remainder == 0) continue;
                const bool better =
                    best < 0 || (pass == 0 ? q[k].remainder > q[best].remainder : q[k].share > q[best].share);
                if (better) best = k;
            }
            if (best < 0) break;
            const int64_t more = pass == 0 ? 1 : std::min(left, q[best].free - q[best].give);
            q[best].give += more;
            left -= more;
            used[best] = true;
        }
    }
}

// Allocates `n` cells of step `s` among the candidates [begin, end), which
// share the quadtree's bits above `level`: each quadrant claims what it is
// expected to hold by the step less what earlier steps gave it, so every
// block at every scale holds the ensemble's mean quantity as nearly as
// whole cells allow; within the smallest blocks the cells most replicates
// developed win.
void allocate_likely(LikelyAllocation& a, size_t begin, size_t end, int level, int64_t n, int s) {
    if (n <= 0 || begin == end) return;
    LikelyCandidate* c = a.candidates.data();
    if (level < 0) {
        // One cell: free with replicates developed by the step, as n > 0 shows.
        c[begin].step = s + 1;
        return;
    }
    Quadrant q[4];
    size_t at = begin;
    for (int k = 0; k < 4; ++k) {
        q[k].begin = at;
        while (at < end && int((c[at].key >> (2 * level)) & 3u) == k) {
            const uint32_t developed = a.counts[c[at].counts + size_t(s)];
            q[k].expected += developed;
            if (c[at].step > 0) {
                q[k].allocated++;
            } else if (developed > 0) {
                q[k].free++;
                q[k].free_weight += developed;
            }
            at++;
        }
        q[k].end = at;
    }
    bool claimed = false;
    for (auto& quadrant : q) {
        const int64_t owed = quadrant.expected - quadrant.allocated * int64_t(a.runs);
        quadrant.share = quadrant.free > 0 ? std::max<int64_t>(owed, 0) : 0;
        claimed = claimed || quadrant.share > 0;
    }
    // Every quadrant holds its due already: the rest goes by the replicates of the free cells.
    if (!claimed)
        for (auto& quadrant : q) quadrant.share = quadrant.free_weight;
    share_among_quadrants(q, n);
    for (auto& quadrant : q) allocate_likely(a, quadrant.begin, quadrant.end, level - 1, quadrant.give, s);
}

// Every step of every subregion, in turn; then the candidates in row-major
// order for writing.
void decide_likely(LikelyAllocation& a) {
    auto& c = a.candidates;
    std::sort(c.begin(), c.end(), [](const LikelyCandidate& x, const LikelyCandidate& y) {
        return x.region != y.region ? x.region < y.region : x.key < y.key;
    });
    size_t begin = 0;
    while (begin < c.size()) {
        size_t end = begin;
        while (end < c.size() && c[end].region == c[begin].region) end++;
        const int r = c[begin].region;
        for (int s = 0; s < a.steps; ++s) {
            int64_t free = 0;
            for (size_t i = begin; i < end; ++i)
                if (c[i].step == 0 && a.counts[c[i].counts + size_t(s)] > 0) free++;
            // More than the candidates (replicates that do not share a
            // starting map): every candidate, none that no replicate developed.
            const int64_t n = std::min(a.quantity[size_t(r) * size_t(a.steps) + size_t(s)], free);
            allocate_likely(a, begin, end, a.levels - 1, n, s);
        }
        begin = end;
    }
    std::sort(c.begin(), c.end(),
              [](const LikelyCandidate& x, const LikelyCandidate& y) { return x.cell < y.cell; });
    a.next = 0;
}

// The most likely values of row `r` of records.
void likely_row(LikelyAllocation& a, const LikelyRecords& records, const unsigned char* row, int r,
                int32_t* out) {
    const int32_t undeveloped = a.floods ? RASTER_INT_NULL : -1;
    for (int c = 0; c < records.cols; ++c) {
        const unsigned char* rec = row + size_t(c) * records.record;
        int32_t kind;
        std::memcpy(&kind, rec, sizeof kind);
        int32_t value = undeveloped;
        if (kind == LikelyRecords::null_cell) {
            value = RASTER_INT_NULL;
        } else if (kind == LikelyRecords::start_cell) {
            value = 0;
        } else if (a.next < a.candidates.size() &&
                   a.candidates[a.next].cell == int64_t(r) * int64_t(records.cols) + c) {
            if (a.candidates[a.next].step > 0) value = a.candidates[a.next].step;
            a.next++;
        }
        out[c] = value;
    }
}

// Streams every replicate map once and writes the rows of the maps, which
// stay open; then allocates and writes the most likely map (the last of
// `maps`). Returns the counts.
ConversionCounts write_aggregate_rows(const AggregateInputs& in, std::vector<NewMap>& maps) {
    BandReader reader(in);
    const int rows = reader.rows, cols = reader.cols, steps = in.num_steps, runs = reader.runs;
    ConversionCounts counts;
    counts.regions = static_cast<int>(in.region_ids.size());
    counts.steps = steps;
    counts.cells.assign(size_t(runs) * size_t(counts.regions) * size_t(steps), 0);

    const int band_height = reader.band_height;
    const int bands = (rows + band_height - 1) / band_height;
    const size_t probability_maps = maps.size() - 1;
    // A band's rows of every new map stay in the block cache until the band
    // is written; a cache too small for them recompressed tiles over and
    // over (ten times the whole work at 4096 x 4096 cells).
    raster_reserve_block_cache(int64_t(band_height) * cols * int64_t(sizeof(float)) *
                               int64_t(probability_maps));
    const size_t width = static_cast<size_t>(cols);
    std::vector<float> prob(static_cast<size_t>(steps) * width), mean_step(width);
    const long total = long(runs) * long(bands);
    long done = 0;
    std::vector<char> has_cells(size_t(runs), 0);
    LikelyRecords records(cols, steps, runs, rows, in.band_bytes);
    std::vector<unsigned char> record_row(records.row_bytes());
    for (int top = 0; top < rows; top += band_height) {
        reader.read(top, counts, has_cells, done, total);
        for (int r = 0; r < reader.height(); ++r) {
            band_row_results(reader.band, r, runs, prob, mean_step);
            for (int s = 0; s < steps; ++s)
                raster_put_row(maps[size_t(s)].fd, prob.data() + size_t(s) * size_t(cols), CELL_FLOAT);
            raster_put_row(maps[size_t(steps)].fd, prob.data() + size_t(steps - 1) * size_t(cols),
                           CELL_FLOAT);
            raster_put_row(maps[size_t(steps) + 1].fd, mean_step.data(), CELL_FLOAT);
            encode_likely_row(records, reader.band, r, runs, reader.region_row_of(r), record_row);
            records.append_row(record_row);
        }
    }
    raster_reserve_block_cache(0);
    // A map of nulls only is no run's output: it would count as a run that
    // developed nothing.
    for (int rep = 0; rep < runs; ++rep)
        if (!has_cells[size_t(rep)])
            host_fatal_error(_("Replicate map <%s> holds no cell but nulls; no run writes such a map"),
                             in.replicates[size_t(rep)].c_str());

    // The candidates are gathered in one pass over the records and
    // allocated; a second pass writes the map.
    LikelyAllocation allocation;
    start_likely(allocation, in, counts, rows, cols);
    records.rewind();
    for (int row = 0; row < rows; ++row)
        gather_likely_row(allocation, records, records.read_row(record_row), row);
    decide_likely(allocation);
    std::vector<int32_t> likely(width);
    records.rewind();
    for (int row = 0; row < rows; ++row) {
        likely_row(allocation, records, records.read_row(record_row), row, likely.data());
        raster_put_row(maps.back().fd, likely.data(), CELL_INT);
    }
    return counts;
}

}  // namespace

void aggregate_ensemble(const AggregateInputs& in) {
    check_aggregate_outputs(in);
    check_replicate_grids(in.replicates);
    host_message(_("Aggregating %zu replicate maps of %d rows and %d columns"), in.replicates.size(),
                 raster_window_rows(), raster_window_cols());
    const int steps = in.num_steps;
    const std::vector<std::string> names = aggregate_map_names(in.name, steps);
    std::vector<NewMap> maps;
    maps.reserve(names.size());
    for (size_t m = 0; m < names.size(); ++m)
        maps.emplace_back(names[m], m + 1 == names.size() ? CELL_INT : CELL_FLOAT);
    ConversionCounts counts = write_aggregate_rows(in, maps);

    for (int s = 0; s < steps; ++s) describe_map(maps[size_t(s)], MapKind::probability, in, s);
    describe_map(maps[size_t(steps)], MapKind::probability, in, -1);
    describe_map(maps[size_t(steps) + 1], MapKind::mean_step, in, -1);
    describe_map(maps.back(), MapKind::likely, in, -1);

    // The maps and the summary appear together or not at all: a failure
    // (a full disk) leaves the outputs of an earlier aggregation as they were.
    // So is the plot: drawn into an unfinished file placed with them.
    std::vector<PendingFile> files(in.plot_path.empty() ? 1 : 2);
    files[0].path = in.summary_path;
    std::string error;
    if (!host_write_unfinished_file(in.summary_path, summary_csv(summarise(in, counts)), files[0].file,
                                    error))
        host_fatal_error(_("Cannot write summary file <%s>: %s"), in.summary_path.c_str(), error.c_str());
    if (!in.plot_path.empty()) {
        files[1].path = in.plot_path;
        std::string png;
        if (!render_line_chart_png(ensemble_step_chart(in, counts), png, error) ||
            !host_write_unfinished_file(in.plot_path, png, files[1].file, error)) {
            host_discard_unfinished_file(files[0].file);
            host_fatal_error(_("Option <plot>: cannot write <%s>: %s"), in.plot_path.c_str(), error.c_str());
        }
    }
    std::vector<int> fds;
    for (NewMap& map : maps) fds.push_back(map.release());
    raster_close_together(fds, files);
    for (const std::string& name : names) host_message(_("Raster map <%s> created"), name.c_str());
    host_message(_("Summary <%s> written"), in.summary_path.c_str());
    if (!in.plot_path.empty()) host_message(_("Plot <%s> written"), in.plot_path.c_str());
}

void read_scenario_demand(const std::vector<std::string>& scenario, AggregateInputs& in) {
    DemandTable demand;
    demand.filename = scenario_value(scenario, "demand");
    in.subregions = scenario_value(scenario, "subregions");
    in.floods = !scenario_value(scenario, "flood_maps_file").empty();
    if (demand.filename.empty() || in.subregions.empty())
        host_fatal_error("%s", _("The scenario needs <demand> and <subregions> (orvane requires both)"));
    Option separator;
    separator.answer = scenario_value(scenario, "separator");
    separator.has_answer = !separator.answer.empty();
    demand.separator = host_option_to_separator(&separator);

    // Every column of the table is a subregion: ids in the maps that orvane
    // saw are all among them, or orvane would have refused the run.
    CsvReader header = host_csv_open(demand.filename, demand.separator, 4000);
    if (!header) host_fatal_error(_("Cannot open area demand file <%s>"), demand.filename.c_str());
    CsvRecord record;
    if (!host_csv_read(header, record)) host_fatal_error("%s", _("Demand file contains less than one line"));
    StringMap region_map;
    in.region_ids.clear();
    for (size_t j = 1; j < record.fields.size(); ++j) {
        const int32_t id = host_csv_int(record.fields[j]);
        if (map_get_int_value(region_map, id)) continue;
        map_set_int_value(region_map, id, static_cast<int32_t>(in.region_ids.size()));
        in.region_ids.push_back(id);
    }
    read_demand_file(demand, region_map);

    const std::string steps_text = scenario_value(scenario, "num_steps");
    const int requested = steps_text.empty() ? 0 : std::atoi(steps_text.c_str());
    in.num_steps = requested > 0 && requested <= step_count(demand) ? requested : step_count(demand);
    if (in.num_steps < 1)
        host_fatal_error(_("Demand file <%s> has no data line: there is no step to simulate"),
                         demand.filename.c_str());
    in.years.assign(demand.years.begin(), demand.years.begin() + in.num_steps);
    in.demand.assign(in.region_ids.size(), {});
    for (size_t r = 0; r < in.region_ids.size(); ++r)
        for (int s = 0; s < in.num_steps; ++s)
            in.demand[r].push_back(demand_cells(demand.cells[r][size_t(s)]));
}

int demand_cells(float value) { return round_demand(value); }
