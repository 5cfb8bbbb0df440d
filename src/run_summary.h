// The run's own account of each step: per subregion, the demand of the step,
// the cells converted in it and the demand still not met by its end, written
// as a CSV file with the columns of an ensemble's summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Run;
struct Segment;

struct RunSummaryRow {
    int step = 0;  // 1-based, as the step maps number them
    int32_t year = 0;
    int32_t subregion = 0;  // the raster value
    int64_t converted = 0;  // cells developed in the step
    int64_t unmet = 0;      // cumulative demand less cumulative converted, at least 0
    int64_t demand = 0;     // the step's demand, rounded as the run rounds it
};

struct RunSummary {
    std::vector<RunSummaryRow> rows;
    // Per region index, summed over the steps recorded so far.
    std::vector<int64_t> cumulative_demand;
    std::vector<int64_t> cumulative_converted;
    // Per region index: the cells developed in the current step so far,
    // counted where they lie (a patch may spill into another subregion).
    std::vector<int64_t> step_converted;
};

// Refuses a summary file that exists without --overwrite, or that cannot be
// created, before anything is read.
void check_summary_file(const std::string& path);
// Counts cells a subregion's conversion developed (row-major indices) by
// the subregion they lie in.
void count_converted_cells(RunSummary& summary, Segment& subregions, const std::vector<int64_t>& cells);
// Adds the rows of 0-based step `step`, once its conversion is done and
// before its floods, from the cells counted in the step; starts the next
// step's count.
void record_summary_step(RunSummary& summary, Run& run, int step);
// The CSV text: a header, then the rows by step and, within a step, by
// subregion value.
std::string run_summary_csv(const RunSummary& summary);
// Writes the file whole or not at all.
void write_run_summary(const RunSummary& summary, const std::string& path);
