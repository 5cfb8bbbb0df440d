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
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <mutex>
#include <new>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/files.h"
#include "host/mapset.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/csv.h"
#include "host/raster.h"
#include "host/threads.h"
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
    band.by_value.assign(band.cells() * size_t(steps + 1), 0);
    band.valid.assign(band.cells(), 0);
}

namespace {

// The first column of a row that add_replicate_row refuses, -1 for none.
int first_refused_column(const BandCounts& band, const int32_t* values, const int32_t* region_index) {
    const int steps = band.steps;
    for (int c = 0; c < band.cols; ++c) {
        const int32_t v = values[c];
        if (v == RASTER_INT_NULL) continue;
        if (v < -(steps + 1) || v > steps || (v > 0 && region_index[c] < 0)) return c;
    }
    return -1;
}

}  // namespace

int add_replicate_row(BandCounts& band, int row, const int32_t* values, const int32_t* region_index,
                      int64_t* replicate_counts) {
    const int steps = band.steps;
    const size_t first = size_t(row) * size_t(band.cols), plane = band.cells();
    uint32_t* valid = band.valid.data() + first;
    uint32_t* by_value = band.by_value.data() + first;
    // Without branches on the values, which follow no pattern: a value out
    // of 0..S adds 0 to plane 0, and a cell that converts nothing adds 0 to
    // the first count. Refused values are looked for only when seen.
    uint32_t refused = 0;
    for (int c = 0; c < band.cols; ++c) {
        const int32_t v = values[c];
        const uint32_t has_value = v != RASTER_INT_NULL;
        const uint32_t counted = uint32_t(v) <= uint32_t(steps);
        const int32_t region = region_index[c];
        const uint32_t converted = counted & uint32_t(v > 0);
        const uint32_t in_region = converted & uint32_t(region >= 0);
        refused |= has_value & (uint32_t(v < -(steps + 1)) | uint32_t(v > steps) | (converted & ~in_region));
        valid[c] += has_value;
        by_value[size_t(v & -int32_t(counted)) * plane + size_t(c)] += counted;
        const int64_t at = (int64_t(region) * steps + v - 1) & -int64_t(in_region);
        replicate_counts[at] += in_region;
    }
    // The counts of a refused row are never used: the aggregation ends.
    return refused != 0 ? first_refused_column(band, values, region_index) : -1;
}

void accumulate_band(BandCounts& band, int first_row, int end_row) {
    const size_t plane = band.cells(), begin = size_t(first_row) * size_t(band.cols),
                 end = size_t(end_row) * size_t(band.cols);
    for (int s = 1; s <= band.steps; ++s) {
        uint32_t* to = band.by_value.data() + size_t(s) * plane;
        const uint32_t* from = to - plane;
        for (size_t i = begin; i < end; ++i) to[i] += from[i];
    }
}

namespace {
constexpr int max_share_table = 1024;
}  // namespace

void band_row_probability(const BandCounts& band, int row, int step, int runs, float* out) {
    const size_t first = size_t(row) * size_t(band.cols);
    const uint32_t* developed = band.by_value.data() + size_t(step + 1) * band.cells() + first;
    const uint32_t* valid = band.valid.data() + first;
    // The share of each count, worked out once a row rather than divided
    // out cell by cell: a count is at most the replicates.
    float share[max_share_table];
    const bool table = runs < max_share_table;
    if (table)
        for (int k = 0; k <= runs; ++k) share[k] = float(double(k) / double(runs));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (table)
        for (int c = 0; c < band.cols; ++c) out[c] = valid[c] == 0 ? nan : share[developed[c]];
    else
        for (int c = 0; c < band.cols; ++c)
            out[c] = valid[c] == 0 ? nan : float(double(developed[c]) / double(runs));
}

void band_row_mean_step(const BandCounts& band, int row, float* out) {
    const int steps = band.steps;
    const size_t first = size_t(row) * size_t(band.cols), plane = band.cells();
    const uint32_t* by_step = band.by_value.data() + first;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int c = 0; c < band.cols; ++c) {
        // The sum of s over the replicates developed in step s, from the
        // counts by the end of each step: S * cum(S) - (cum(0) + ... + cum(S - 1)).
        const uint64_t developed = by_step[size_t(steps) * plane + size_t(c)];
        uint64_t below = 0;
        for (int s = 0; s < steps; ++s) below += by_step[size_t(s) * plane + size_t(c)];
        const uint64_t step_sum = uint64_t(steps) * developed - below;
        out[c] = developed ? float(double(step_sum) / double(developed)) : nan;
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

// Rows of the replicate maps each thread reads apart from the others:
// orvane writes tiles 256 rows high, and a tile read by two threads would
// be decompressed twice.
constexpr int slice_rows = 256;
// Replicate maps held open at once, over every thread; more replicates are
// opened band by band on one thread instead, within the open-file limit.
constexpr int max_open_replicates = 256;

// The first cell of a band that no run writes: its replicate, row (in the
// band) and column; the lowest replicate, then row, is reported.
struct RefusedCell {
    int replicate = -1, row = 0, col = 0;
    int32_t value = 0;
    bool before(int rep, int r) const {
        return replicate < 0 || rep < replicate || (rep == replicate && r < row);
    }
};

// The replicate maps read band by band: a band's per-cell counts (turned
// into counts by the end of each step) and the dense subregion index of its
// cells. The slices of a band are read on up to `threads` threads, each with
// its own open replicates; the counts do not depend on which thread read
// what.
struct BandReader {
    const AggregateInputs& in;
    int rows = 0, cols = 0, steps = 0, runs = 0, band_height = 0, threads = 1;
    std::map<int32_t, int> index_of;
    InputRaster subregions;
    BandCounts band;
    std::vector<int32_t> regions, ids;
    std::vector<std::vector<InputRaster>> open;  // [thread][replicate], empty: opened per band
    std::mutex counts_lock;
    int top = -1;  // first row of the band held, -1: none

    BandReader(const AggregateInputs& inputs, int wanted_threads)
        : in(inputs), subregions(inputs.subregions) {
        rows = raster_window_rows();
        cols = raster_window_cols();
        steps = in.num_steps;
        runs = static_cast<int>(in.replicates.size());
        for (size_t r = 0; r < in.region_ids.size(); ++r) index_of[in.region_ids[r]] = static_cast<int>(r);
        band_height = band_rows(in, rows, cols);
        const int slices = (band_height + slice_rows - 1) / slice_rows;
        threads = std::max(1, std::min({wanted_threads, slices, max_open_replicates / std::max(runs, 1)}));
        if (runs <= max_open_replicates) {
            open.resize(size_t(threads));
            for (auto& set : open)
                for (const std::string& path : in.replicates) set.emplace_back(path);
        }
        regions.resize(size_t(band_height) * size_t(cols));
        ids.resize(size_t(cols));
    }
    int height() const { return std::min(band_height, rows - top); }
    const int32_t* region_row_of(int r) const { return regions.data() + size_t(r) * size_t(cols); }

    // Reads the band from row `first` and accumulates it, refusing what no
    // run writes; fills `counts` and `has_cells`.
    void read(int first, ConversionCounts& counts, std::vector<char>& has_cells) {
        top = first;
        const int h = height();
        reset_band(band, h, cols, steps);
        for (int r = 0; r < h; ++r)
            region_row(subregions, top + r, index_of, ids, regions.data() + size_t(r) * size_t(cols));
        const int slices = (h + slice_rows - 1) / slice_rows;
        const int tasks = std::min(threads, slices);
        std::vector<RefusedCell> refused(static_cast<size_t>(tasks));
        std::vector<std::vector<char>> seen(size_t(tasks), std::vector<char>(size_t(runs), 0));
        host_run_tasks(tasks, tasks,
                       [&](int t) { read_slices(t, tasks, counts, refused[size_t(t)], seen[size_t(t)]); });
        RefusedCell worst;
        for (const RefusedCell& r : refused)
            if (r.replicate >= 0 && worst.before(r.replicate, r.row)) worst = r;
        if (worst.replicate >= 0)
            refuse_cell(in.replicates[size_t(worst.replicate)], top + worst.row, worst.col, worst.value,
                        steps);
        for (const auto& s : seen)
            for (int rep = 0; rep < runs; ++rep) has_cells[size_t(rep)] |= s[size_t(rep)];
    }

    // Task `t` of `tasks` reads slices t, t + tasks, ... of the band, a few
    // rows of every replicate in turn so that the counts of those rows stay
    // in the processor's cache (the replicates' tiles stay in GDAL's);
    // replicates opened band by band are read a slice at a time.
    void read_slices(int t, int tasks, ConversionCounts& counts, RefusedCell& refused,
                     std::vector<char>& seen) {
        const int h = height();
        const int64_t row_bytes = int64_t(cols) * (steps + 2) * int64_t(sizeof(uint32_t));
        const int group = open.empty()
                              ? slice_rows
                              : int(std::clamp<int64_t>((int64_t(1) << 19) / std::max<int64_t>(row_bytes, 1),
                                                        1, slice_rows));
        const size_t per_replicate = size_t(counts.regions) * size_t(steps);
        std::vector<int32_t> values(static_cast<size_t>(cols));
        std::vector<int64_t> task_counts(size_t(runs) * per_replicate + 1, 0);
        for (int first = t * slice_rows; first < h; first += tasks * slice_rows) {
            const int end = std::min(h, first + slice_rows);
            for (int top_row = first; top_row < end; top_row += group) {
                const int stop = std::min(end, top_row + group);
                for (int rep = 0; rep < runs; ++rep) {
                    // Neither the refused replicate, in rows below, nor one after
                    // it can hold the cell reported.
                    if (refused.replicate >= 0 && rep >= refused.replicate) break;
                    InputRaster opened;
                    if (open.empty()) opened.open(in.replicates[size_t(rep)]);
                    const int fd = open.empty() ? opened.fd : open[size_t(t)][size_t(rep)].fd;
                    int64_t* rep_counts = task_counts.data() + size_t(rep) * per_replicate;
                    for (int r = top_row; r < stop; ++r) {
                        // Replicates are checked only this far before they are
                        // aggregated: a block that does not read is theirs.
                        try {
                            raster_get_row(fd, values.data(), top + r, CELL_INT);
                        } catch (const host::FatalError& e) {
                            throw UnreadableReplicate(e.what(), size_t(rep));
                        }
                        if (!seen[size_t(rep)])
                            seen[size_t(rep)] = std::any_of(values.begin(), values.end(),
                                                            [](int32_t v) { return v != RASTER_INT_NULL; });
                        const int bad =
                            add_replicate_row(band, r, values.data(), region_row_of(r), rep_counts);
                        if (bad >= 0 && refused.before(rep, r)) {
                            refused = {rep, r, bad, values[size_t(bad)]};
                            break;
                        }
                    }
                }
            }
            // A refused band is never used: the aggregation ends.
            if (refused.replicate < 0) accumulate_band(band, first, end);
        }
        if (refused.replicate >= 0) return;
        std::lock_guard<std::mutex> lock(counts_lock);
        for (size_t i = 0; i + 1 < task_counts.size(); ++i) counts.cells[i] += task_counts[i];
    }
};

// What the most likely map needs of each cell, one byte each in row-major
// order, kept in memory when it fits the band's budget and in a temporary
// file otherwise: the counts of the candidates are held apart.
enum CellKind : unsigned char { null_cell, start_cell, other_cell, candidate_cell };

struct CellKinds {
    int cols = 0;
    std::vector<unsigned char> memory;  // every row, when they fit the budget
    std::string path;                   // else a temporary file
    FILE* file = nullptr;
    size_t next = 0;  // byte of the next row in memory

    CellKinds(int columns, int64_t rows, int64_t budget) : cols(columns) {
        if (rows * int64_t(cols) <= budget) {
            memory.reserve(size_t(rows) * size_t(cols));
            return;
        }
        path = host_tempfile();
        file = std::fopen(path.c_str(), "w+b");
        if (!file) fail("create");
    }
    CellKinds(const CellKinds&) = delete;
    CellKinds& operator=(const CellKinds&) = delete;
    ~CellKinds() {
        if (!file) return;
        std::fclose(file);
        host_remove_file(path);
    }
    [[noreturn]] void fail(const char* what) const {
        host_fatal_error(_("Cannot %s temporary file <%s> of the most likely map: %s"), what, path.c_str(),
                         std::strerror(errno));
    }
    void append_row(const std::vector<unsigned char>& row) {
        if (!file)
            memory.insert(memory.end(), row.begin(), row.begin() + std::ptrdiff_t(cols));
        else if (std::fwrite(row.data(), 1, size_t(cols), file) != size_t(cols))
            fail("write");
    }
    void rewind() {
        next = 0;
        if (file && (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)) fail("write");
    }
    const unsigned char* read_row(std::vector<unsigned char>& buffer) {
        if (!file) {
            const unsigned char* row = memory.data() + next;
            next += size_t(cols);
            return row;
        }
        if (std::fread(buffer.data(), 1, size_t(cols), file) != size_t(cols)) fail("read");
        return buffer.data();
    }
};

// The bits of `x` moved to the even places of the result, by halves.
uint64_t spread_bits(uint32_t x) {
    uint64_t v = x;
    v = (v | (v << 16)) & 0x0000ffff0000ffffull;
    v = (v | (v << 8)) & 0x00ff00ff00ff00ffull;
    v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    v = (v | (v << 1)) & 0x5555555555555555ull;
    return v;
}

// The column's bits in the even places, the row's in the odd ones.
uint64_t quadtree_key(uint32_t row, uint32_t col) { return spread_bits(col) | (spread_bits(row) << 1); }

// An array grown at its end through realloc, which moves a large one by
// remapping its pages: growing copies nothing and faults no page in twice,
// where a vector's doubling did both for every candidate.
template <class T>
struct GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);
    T* items = nullptr;
    size_t count = 0, room = 0;

    GrowingArray() = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { std::free(items); }
    size_t size() const { return count; }
    T* data() { return items; }
    const T* data() const { return items; }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    // Room for `more` items at the end, left for the caller to fill.
    T* append(size_t more) {
        if (count + more > room) {
            const size_t wanted = std::max(count + more, room + room / 2 + 4096);
            void* grown = std::realloc(items, wanted * sizeof(T));
            if (!grown) throw std::bad_alloc();
            items = static_cast<T*>(grown);
            room = wanted;
        }
        T* first = items + count;
        count += more;
        return first;
    }
};

// The candidates of the most likely map, in row-major order: cells of a
// subregion that no replicate holds as developed before the run and at
// least one develops, with the replicates developed by the end of each
// step, each count in `width` bytes (the fewest that hold N).
struct LikelyAllocation {
    int steps = 0, regions = 0, runs = 0, levels = 0, width = 1;
    bool floods = false;
    std::vector<int64_t> quantity;  // [region][step]: cells to allocate
    GrowingArray<uint64_t> key;    // [candidate]: its place on the quadtree (row and column bits interleaved)
    GrowingArray<int32_t> region;  // [candidate]: dense subregion index
    GrowingArray<unsigned char> counts;  // [candidate][step], `width` bytes each
    std::vector<int32_t> step;           // [candidate]: step allocated, 0 while free
    size_t next = 0;                     // next candidate when writing

    void put_count(size_t at, uint32_t n) {
        unsigned char* to = counts.data() + at * size_t(width);
        if (width == 1) {
            *to = static_cast<unsigned char>(n);
        } else if (width == 2) {
            const uint16_t v = static_cast<uint16_t>(n);
            std::memcpy(to, &v, 2);
        } else {
            std::memcpy(to, &n, 4);
        }
    }
};

// The kinds of the cells of band row `r` (grid row `row`), and its
// candidates: a cell 0 in at least half of the replicates is developed at
// the start (replicates share their starting map: a cell 0 in some of them
// was abandoned after a flood in the others); a candidate lies in a
// subregion, is 0 in none and is developed by some replicate by the end.
void gather_likely_row(LikelyAllocation& a, const BandCounts& band, int r, int row,
                       const int32_t* region_index, std::vector<unsigned char>& kinds) {
    const int steps = band.steps;
    const size_t first = size_t(r) * size_t(band.cols), plane = band.cells();
    const uint32_t* by_step = band.by_value.data() + first;
    const uint32_t* valid = band.valid.data() + first;
    for (int c = 0; c < band.cols; ++c) {
        const uint32_t start = by_step[c];
        unsigned char kind = other_cell;
        if (valid[c] == 0)
            kind = null_cell;
        else if (start > 0)
            kind = 2 * uint64_t(start) >= uint64_t(a.runs) ? start_cell : other_cell;
        else if (region_index[c] >= 0 && by_step[size_t(steps) * plane + size_t(c)] > 0)
            kind = candidate_cell;
        kinds[size_t(c)] = kind;
        if (kind != candidate_cell) continue;
        *a.key.append(1) = quadtree_key(uint32_t(row), uint32_t(c));
        *a.region.append(1) = region_index[c];
        const size_t at = a.counts.size() / size_t(a.width);
        a.counts.append(size_t(steps) * size_t(a.width));
        for (int s = 0; s < steps; ++s)
            a.put_count(at + size_t(s), by_step[size_t(s + 1) * plane + size_t(c)]);
    }
}

// The mean of a sum over `runs` replicates, to the nearest whole cell, halves up.
int64_t likely_quantity(int64_t converted_sum, int runs) {
    return (2 * converted_sum + runs) / (2 * int64_t(runs));
}

// The allocation's settings: the counts' width, the quadtree's depth.
void start_likely(LikelyAllocation& a, const AggregateInputs& in, int rows, int cols) {
    a.steps = in.num_steps;
    a.regions = static_cast<int>(in.region_ids.size());
    a.runs = static_cast<int>(in.replicates.size());
    a.width = a.runs <= 0xff ? 1 : a.runs <= 0xffff ? 2 : 4;
    a.floods = in.floods;
    a.levels = 0;
    while ((int64_t(1) << a.levels) < std::max(rows, cols)) a.levels++;
}

// The quantity of each step and subregion: the mean over the replicates of
// the cells converted by the end of the step, rounded, less that of the
// step before, so the map's total is the rounded mean total.
void set_likely_quantities(LikelyAllocation& a, ConversionCounts& counts) {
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
    uint64_t largest = 0;
    for (int k = 0; k < 4; ++k) {
        total += wide(q[k].share);
        largest = std::max(largest, uint64_t(q[k].share));
    }
    // The same quotients in 64 bits when the products fit, as they nearly
    // always do: 128-bit division is a slow library call.
    const bool narrow = total <= wide(UINT64_MAX) && (largest == 0 || uint64_t(n) <= UINT64_MAX / largest);
    int64_t left = n;
    for (int k = 0; k < 4; ++k) {
        if (narrow) {
            const uint64_t quota = uint64_t(n) * uint64_t(q[k].share), whole = uint64_t(total);
            q[k].give = std::min(int64_t(quota / whole), q[k].free);
            q[k].remainder = q[k].give < q[k].free ? quota % whole : 0;
        } else {
            const wide quota = wide(n) * wide(q[k].share);
            q[k].give = std::min(int64_t(quota / total), q[k].free);
            q[k].remainder = q[k].give < q[k].free ? quota % total : 0;
        }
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

// The candidates of one subregion in quadtree order, and for the step
// being allocated their replicates developed by it (`T`: the counts'
// width) and whether an earlier step took them.
template <class T>
struct RegionAllocation {
    // Candidates per stretch whose sums are taken at the start of a step.
    static constexpr size_t stretch = 64;

    LikelyAllocation& a;
    std::vector<uint64_t> key;
    std::vector<size_t> index;     // into the row-major candidates
    std::vector<uint64_t> key_to;  // the radix sort's other half
    std::vector<size_t> index_to;
    std::vector<T> counts;  // [candidate in quadtree order][step]
    std::vector<T> developed;
    std::vector<unsigned char> taken;
    // The sums of the stretches before each stretch boundary, taken at the
    // start of a step: a quadrant's sums are read before any of its cells
    // is allocated in the step, so a long range's sums are its ends scanned
    // and two lookups.
    std::vector<Quadrant> before;

    explicit RegionAllocation(LikelyAllocation& allocation) : a(allocation) {}

    // The sums of [begin, end) cell by cell, in sums as narrow as the counts
    // allow over runs short enough not to overflow them, which the compiler
    // turns into vector code.
    void scan_range(Quadrant& q, size_t begin, size_t end) const {
        using Sum = std::conditional_t<sizeof(T) == 4, uint64_t, uint32_t>;
        constexpr size_t run = sizeof(T) == 1 ? size_t(1) << 23 : sizeof(T) == 2 ? size_t(1) << 15 : SIZE_MAX;
        const T* d = developed.data();
        const unsigned char* t = taken.data();
        for (size_t from = begin; from < end;) {
            const size_t to = end - from > run ? from + run : end;
            Sum expected = 0, allocated = 0, free = 0, free_weight = 0;
            for (size_t i = from; i < to; ++i) {
                const Sum n = d[i];
                const Sum is_free = Sum(t[i] == 0);
                expected += n;
                allocated += Sum(t[i]);
                free += is_free & Sum(n != 0);
                free_weight += n & (Sum(0) - is_free);
            }
            q.expected += int64_t(expected);
            q.allocated += int64_t(allocated);
            q.free += int64_t(free);
            q.free_weight += int64_t(free_weight);
            from = to;
        }
    }

    void take_sums() {
        const size_t n = developed.size(), stretches = n / stretch;
        before.assign(stretches + 1, Quadrant{});
        for (size_t k = 0; k < stretches; ++k) {
            before[k + 1] = before[k];
            scan_range(before[k + 1], k * stretch, (k + 1) * stretch);
        }
    }

    // The sums of a quadrant over [begin, end).
    void add_range(Quadrant& q, size_t begin, size_t end) const {
        q.expected = q.allocated = q.free = q.free_weight = 0;
        const size_t first = (begin + stretch - 1) / stretch, last = end / stretch;
        if (first >= last) {
            scan_range(q, begin, end);
            return;
        }
        scan_range(q, begin, first * stretch);
        scan_range(q, last * stretch, end);
        q.expected += before[last].expected - before[first].expected;
        q.allocated += before[last].allocated - before[first].allocated;
        q.free += before[last].free - before[first].free;
        q.free_weight += before[last].free_weight - before[first].free_weight;
    }

    // Allocates `n` cells of step `s` among the candidates [begin, end),
    // which share the quadtree's bits above `level`: each quadrant claims
    // what it is expected to hold by the step less what earlier steps gave
    // it, so every block at every scale holds the ensemble's mean quantity
    // as nearly as whole cells allow; within the smallest blocks the cells
    // most replicates developed win.
    // `self`: the sums of [begin, end).
    void allocate(size_t begin, size_t end, int level, int64_t n, int s, const Quadrant& self) {
        if (n <= 0 || begin == end) return;
        // Every free candidate is owed: the quadrants would each get all of
        // theirs, down to single cells.
        if (n >= self.free) {
            for (size_t i = begin; i < end; ++i)
                if (taken[i] == 0 && developed[i] != 0) {
                    taken[i] = 1;
                    a.step[index[i]] = s + 1;
                }
            return;
        }
        if (level < 0) {
            // One cell: free with replicates developed by the step, as n > 0 shows.
            taken[begin] = 1;
            a.step[index[begin]] = s + 1;
            return;
        }
        Quadrant q[4];
        size_t at = begin;
        const int shift = 2 * level;
        for (int k = 0; k < 4; ++k) {
            // The quadrants follow each other in key order; a short range is
            // walked, its keys on a line or two of memory.
            size_t stop = end;
            if (k < 3 && end - at <= 32) {
                stop = at;
                while (stop < end && int((key[stop] >> shift) & 3u) <= k) ++stop;
            } else if (k < 3) {
                stop = size_t(std::partition_point(key.begin() + std::ptrdiff_t(at),
                                                   key.begin() + std::ptrdiff_t(end),
                                                   [&](uint64_t x) { return int((x >> shift) & 3u) <= k; }) -
                              key.begin());
            }
            q[k].begin = at;
            q[k].end = stop;
            at = stop;
        }
        // The largest quadrant's sums are what the others leave of the whole.
        int largest = 0;
        for (int k = 1; k < 4; ++k)
            if (q[k].end - q[k].begin > q[largest].end - q[largest].begin) largest = k;
        Quadrant& rest = q[largest];
        rest.expected = self.expected;
        rest.allocated = self.allocated;
        rest.free = self.free;
        rest.free_weight = self.free_weight;
        for (int k = 0; k < 4; ++k) {
            if (k == largest) continue;
            add_range(q[k], q[k].begin, q[k].end);
            rest.expected -= q[k].expected;
            rest.allocated -= q[k].allocated;
            rest.free -= q[k].free;
            rest.free_weight -= q[k].free_weight;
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
        for (auto& quadrant : q)
            if (quadrant.give > 0 && quadrant.end > quadrant.begin)
                allocate(quadrant.begin, quadrant.end, level - 1, quadrant.give, s, quadrant);
    }

    // Every step of subregion `r`, whose candidates are `members` (row-major).
    void run(int r, const size_t* members, size_t count) {
        sort_by_key(members, count);
        developed.resize(count);
        taken.assign(count, 0);
        // The counts in quadtree order: each candidate's fetched once, not once a step.
        const size_t steps = size_t(a.steps);
        const T* all_counts = reinterpret_cast<const T*>(a.counts.data());
        counts.resize(count * steps);
        for (size_t i = 0; i < count; ++i)
            std::memcpy(counts.data() + i * steps, all_counts + index[i] * steps, steps * sizeof(T));
        for (int s = 0; s < a.steps; ++s) {
            for (size_t i = 0; i < count; ++i) developed[i] = counts[i * steps + size_t(s)];
            take_sums();
            Quadrant all;
            add_range(all, 0, count);
            // More than the candidates (replicates that do not share a
            // starting map): every candidate, none that no replicate developed.
            const int64_t n = std::min(a.quantity[size_t(r) * size_t(a.steps) + size_t(s)], all.free);
            allocate(0, count, a.levels - 1, n, s, all);
        }
    }

    // Quadtree order: a radix sort of the key bytes that differ (keys of
    // one subregion are distinct cells), with the candidates' indices.
    void sort_by_key(const size_t* members, size_t count) {
        key.resize(count);
        index.assign(members, members + count);
        for (size_t i = 0; i < count; ++i) key[i] = a.key[index[i]];
        uint64_t any = 0, all = ~uint64_t(0);
        for (uint64_t k : key) {
            any |= k;
            all &= k;
        }
        key_to.resize(count);
        index_to.resize(count);
        for (int shift = 0; shift < 64; shift += 8) {
            if ((((any ^ all) >> shift) & 0xffu) == 0) continue;  // the same byte in every key
            size_t start[257] = {};
            for (uint64_t k : key) start[((k >> shift) & 0xffu) + 1]++;
            for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
            for (size_t i = 0; i < count; ++i) {
                const size_t to = start[(key[i] >> shift) & 0xffu]++;
                key_to[to] = key[i];
                index_to[to] = index[i];
            }
            key.swap(key_to);
            index.swap(index_to);
        }
    }
};

// The subregions of `busy` not yet taken by another thread, one after the
// other on this one: its buffers serve them all, so their memory is
// allocated and faulted in once rather than once a subregion.
template <class T>
void allocate_regions(LikelyAllocation& a, const std::vector<int>& busy, const std::vector<size_t>& start,
                      const std::vector<size_t>& members, std::atomic<size_t>& next) {
    RegionAllocation<T> work(a);
    for (size_t t = next++; t < busy.size(); t = next++) {
        const int r = busy[t];
        work.run(r, members.data() + start[size_t(r)], start[size_t(r) + 1] - start[size_t(r)]);
    }
}

// Every step of every subregion, the subregions on up to `threads`
// threads: each takes only its own candidates.
void decide_likely(LikelyAllocation& a, int threads) {
    const size_t n = a.region.size();
    a.step.assign(n, 0);
    // The candidates of each subregion, in row-major order.
    std::vector<size_t> start(size_t(a.regions) + 1, 0), members(n);
    for (int32_t r : a.region) start[size_t(r) + 1]++;
    for (int r = 0; r < a.regions; ++r) start[size_t(r) + 1] += start[size_t(r)];
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) members[fill[size_t(a.region[i])]++] = i;
    // The largest subregions first, so that no thread is left with a large
    // one at the end.
    std::vector<int> busy;
    for (int r = 0; r < a.regions; ++r)
        if (start[size_t(r) + 1] > start[size_t(r)]) busy.push_back(r);
    auto size_of = [&](int r) { return start[size_t(r) + 1] - start[size_t(r)]; };
    std::stable_sort(busy.begin(), busy.end(), [&](int x, int y) { return size_of(x) > size_of(y); });
    std::atomic<size_t> next{0};
    host_run_tasks(threads, threads, [&](int) {
        if (a.width == 1)
            allocate_regions<uint8_t>(a, busy, start, members, next);
        else if (a.width == 2)
            allocate_regions<uint16_t>(a, busy, start, members, next);
        else
            allocate_regions<uint32_t>(a, busy, start, members, next);
    });
    a.next = 0;
}

// The most likely values of a row of cell kinds.
void likely_row(LikelyAllocation& a, const unsigned char* kinds, int cols, int32_t* out) {
    const int32_t undeveloped = a.floods ? RASTER_INT_NULL : -1;
    for (int c = 0; c < cols; ++c) {
        int32_t value = undeveloped;
        if (kinds[c] == null_cell) {
            value = RASTER_INT_NULL;
        } else if (kinds[c] == start_cell) {
            value = 0;
        } else if (kinds[c] == candidate_cell) {
            const int32_t step = a.step[a.next++];
            if (step > 0) value = step;
        }
        out[c] = value;
    }
}

// Streams every replicate map once and writes the rows of the maps, which
// stay open; then allocates and writes the most likely map (the last of
// `maps`). Returns the counts. The maps of a band are written on up to
// `threads` threads, each map by one; the replicates are read likewise.
ConversionCounts write_aggregate_rows(const AggregateInputs& in, std::vector<NewMap>& maps, int threads) {
    BandReader reader(in, threads);
    const int rows = reader.rows, cols = reader.cols, steps = in.num_steps, runs = reader.runs;
    ConversionCounts counts;
    counts.regions = static_cast<int>(in.region_ids.size());
    counts.steps = steps;
    // One count more than the replicates need: where a cell converts nothing the counting adds 0.
    counts.cells.assign(size_t(runs) * size_t(counts.regions) * size_t(steps) + 1, 0);

    const int band_height = reader.band_height;
    const int bands = (rows + band_height - 1) / band_height;
    const size_t probability_maps = maps.size() - 1;
    std::vector<char> has_cells(size_t(runs), 0);
    LikelyAllocation allocation;
    start_likely(allocation, in, rows, cols);
    CellKinds kinds(cols, rows, in.band_bytes);
    std::vector<unsigned char> kind_row(static_cast<size_t>(cols));
    long done = 0;
    for (int top = 0; top < rows; top += band_height) {
        reader.read(top, counts, has_cells);
        const int h = reader.height();
        // Each step's map, the final probability, the mean step, and the
        // records of the most likely map: tasks of their own.
        host_run_tasks(static_cast<int>(probability_maps) + 1, threads, [&](int m) {
            if (m == static_cast<int>(probability_maps)) {
                for (int r = 0; r < h; ++r) {
                    gather_likely_row(allocation, reader.band, r, top + r, reader.region_row_of(r), kind_row);
                    kinds.append_row(kind_row);
                }
                return;
            }
            std::vector<float> values(static_cast<size_t>(cols));
            for (int r = 0; r < h; ++r) {
                if (m < steps)
                    band_row_probability(reader.band, r, m, runs, values.data());
                else if (m == steps)
                    band_row_probability(reader.band, r, steps - 1, runs, values.data());
                else
                    band_row_mean_step(reader.band, r, values.data());
                raster_put_row(maps[size_t(m)].fd, values.data(), CELL_FLOAT);
            }
        });
        done += runs;
        host_percent(done, long(runs) * long(bands), 5);
    }
    // A map of nulls only is no run's output: it would count as a run that
    // developed nothing.
    for (int rep = 0; rep < runs; ++rep)
        if (!has_cells[size_t(rep)])
            host_fatal_error(_("Replicate map <%s> holds no cell but nulls; no run writes such a map"),
                             in.replicates[size_t(rep)].c_str());

    set_likely_quantities(allocation, counts);
    decide_likely(allocation, threads);
    std::vector<int32_t> likely(static_cast<size_t>(cols));
    kinds.rewind();
    for (int row = 0; row < rows; ++row) {
        likely_row(allocation, kinds.read_row(kind_row), cols, likely.data());
        raster_put_row(maps.back().fd, likely.data(), CELL_INT);
    }
    counts.cells.pop_back();
    return counts;
}

}  // namespace

void aggregate_ensemble(const AggregateInputs& in) {
    // GDAL allocates and frees a block of 256 KB for every tile it reads or
    // writes. Past malloc's first threshold each was a new mapping whose
    // pages were faulted in and zeroed, about a sixth of the aggregation's
    // time; these are the limits malloc itself moves to once large blocks
    // come and go, set from the start.
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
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
    ConversionCounts counts = write_aggregate_rows(in, maps, host_threads());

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
