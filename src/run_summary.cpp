// Per-step, per-subregion account of a run, from the cells each step develops.
#include "src/run_summary.h"

#include <algorithm>
#include <numeric>

#include "host/files.h"
#include "host/messages.h"
#include "host/options.h"
#include "host/raster.h"
#include "host/segment.h"
#include "src/layers.h"
#include "src/run.h"
#include "src/simulation.h"
#include "src/utils.h"

// An empty path means no summary was asked for, so nothing is checked.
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

// Adds to step_converted, which record_summary_step() later reads and clears; it may be called
// several times within a step. Cells with a negative region value belong to no subregion and are
// left out.
void count_converted_cells(RunSummary& summary, Segment& subregions, const std::vector<int64_t>& cells) {
    const int cols = raster_window_cols();
    for (int64_t id : cells) {
        int row, col;
        get_xy_from_idx(uint64_t(id), cols, &row, &col);
        const int32_t region = segment_get_value<int32_t>(subregions, row, col);
        if (region < 0) continue;
        // The vector is still empty in the first step, before record_summary_step() has sized it,
        // so it grows to the highest region index met.
        if (size_t(region) >= summary.step_converted.size())
            summary.step_converted.resize(size_t(region) + 1, 0);
        summary.step_converted[size_t(region)]++;
    }
}

// Call it once per step, in step order, because the unmet figure rests on running totals.
void record_summary_step(RunSummary& summary, Run& run, int step) {
    const size_t regions = run.index.region_ids.size();
    // Resizing keeps the totals of earlier steps and zero-fills only new entries.
    summary.cumulative_demand.resize(regions, 0);
    summary.cumulative_converted.resize(regions, 0);
    std::vector<int64_t> converted(regions, 0);
    for (size_t r = 0; r < regions && r < summary.step_converted.size(); ++r)
        converted[r] = summary.step_converted[r];
    summary.step_converted.assign(regions, 0);

    // Sorts indices rather than the ids themselves, since the demand and count vectors are all
    // addressed by region index.
    std::vector<size_t> order(regions);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return run.index.region_ids[a] < run.index.region_ids[b]; });
    for (size_t r : order) {
        RunSummaryRow row;
        row.step = step + 1;
        row.year = run.demand.years[size_t(step)];
        row.subregion = run.index.region_ids[r];
        row.demand = round_demand(run.demand.cells[r][size_t(step)]);
        row.converted = converted[r];
        summary.cumulative_demand[r] += row.demand;
        summary.cumulative_converted[r] += row.converted;
        // A surplus offsets later demand: with demand 10 then 5 and 12 then 1 cells converted,
        // unmet is 0 after the first step and 15 - 13 = 2 after the second.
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

// The text is complete before the file is touched, and a failed write is fatal.
void write_run_summary(const RunSummary& summary, const std::string& path) {
    std::string error;
    if (!host_write_text_file(path, run_summary_csv(summary), error))
        host_fatal_error(_("Option <%s>: cannot write file <%s>: %s"), "summary", path.c_str(),
                         error.c_str());
    host_message(_("Summary <%s> written"), path.c_str());
}
