// Per-step, per-subregion account of a run, counted from the layers.
#include "src/run_summary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "host/files.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/layers.h"
#include "src/run.h"

namespace {

// The run's own rounding of a demand value (half away from zero; nothing
// below 1, a value beyond the int range capped).
int64_t rounded_demand(float value) {
    if (!(value > 0)) return 0;
    const float rounded = std::round(value);
    if (rounded >= 2147483647.0f) return INT_MAX;
    return static_cast<int64_t>(rounded);
}

}  // namespace

void check_summary_file(const std::string& path) {
    if (path.empty()) return;
    if (host_file_exists(path) && !host_overwrite_allowed())
        host_fatal_error(_("Option <%s>: file <%s> exists. Use --overwrite to replace it."), "summary",
                         path.c_str());
    std::string error;
    if (!host_check_file_creatable(path, error))
        host_fatal_error(_("Option <%s>: cannot create file <%s>: %s"), "summary", path.c_str(),
                         error.c_str());
}

void record_summary_step(RunSummary& summary, Run& run, int step) {
    const size_t regions = run.index.region_ids.size();
    summary.cumulative_demand.resize(regions, 0);
    summary.cumulative_converted.resize(regions, 0);
    std::vector<int64_t> converted(regions, 0);
    const int rows = raster_window_rows();
    const auto cols = static_cast<size_t>(raster_window_cols());
    const int32_t value = get_developed_val_from_step(step, false);
    std::vector<int32_t> developed(cols), region(cols);
    for (int row = 0; row < rows; row++) {
        segment_get_row(run.layers.developed, developed.data(), row);
        segment_get_row(run.layers.subregions, region.data(), row);
        for (size_t col = 0; col < cols; col++)
            if (developed[col] == value && region[col] >= 0 && size_t(region[col]) < regions)
                converted[size_t(region[col])]++;
    }

    std::vector<size_t> order(regions);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return run.index.region_ids[a] < run.index.region_ids[b]; });
    for (size_t r : order) {
        RunSummaryRow row;
        row.step = step + 1;
        row.year = run.demand.years[size_t(step)];
        row.subregion = run.index.region_ids[r];
        row.demand = rounded_demand(run.demand.cells[r][size_t(step)]);
        row.converted = converted[r];
        summary.cumulative_demand[r] += row.demand;
        summary.cumulative_converted[r] += row.converted;
        row.unmet = std::max<int64_t>(0, summary.cumulative_demand[r] - summary.cumulative_converted[r]);
        summary.rows.push_back(row);
    }
}

std::string run_summary_csv(const RunSummary& summary) {
    std::string text = "step,year,subregion,converted,unmet,demand\n";
    for (const RunSummaryRow& r : summary.rows)
        text += host_format("%d,%d,%d,%lld,%lld,%lld\n", r.step, r.year, r.subregion,
                            static_cast<long long>(r.converted), static_cast<long long>(r.unmet),
                            static_cast<long long>(r.demand));
    return text;
}

void write_run_summary(const RunSummary& summary, const std::string& path) {
    std::string error;
    if (!host_write_text_file(path, run_summary_csv(summary), error))
        host_fatal_error(_("Option <%s>: cannot write file <%s>: %s"), "summary", path.c_str(),
                         error.c_str());
    host_message(_("Summary <%s> written"), path.c_str());
}
