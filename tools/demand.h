// Demand per subregion and step: a trend of the developed cells observed at
// several dates, or population growth times the land each new inhabitant
// took in the observed period.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Trend { linear, logarithmic, exponential };

// Developed cells of one subregion at the observed years (ascending).
struct TrendFit {
    Trend trend = Trend::linear;
    double a = 0, b = 0;
    int first_year = 0;
    double at(double year) const;
};
// linear: a + b * (year - first_year); logarithmic: a + b * ln(year - first_year + 1);
// exponential: a * exp(b * (year - first_year)) (fitted on the logarithm of
// the counts, every count above 0). Least squares; ends the run naming
// `subregion` when an exponential trend meets a count of 0.
TrendFit fit_trend(Trend trend, const std::vector<int>& years, const std::vector<double>& counts,
                   int32_t subregion);

struct DemandTable {
    std::vector<int32_t> ids;
    std::vector<int> years;                  // one per step
    std::vector<std::vector<double>> cells;  // [step][subregion]
    std::vector<std::string> warnings;       // negative demand set to 0
};

// Demand of each step from cumulative totals: whole cells of the rounded
// cumulative total at the step's year minus that of the year before
// (`base` at the last observed year), so that the steps add up to the
// rounded total; a negative step becomes 0 with a warning. Ends the run
// naming the subregion and step when a step's demand is not a number of
// cells the simulation can hold (above kMaxStepDemand, or not finite).
DemandTable demand_from_totals(const std::vector<int32_t>& ids, const std::vector<int>& years,
                               const std::vector<std::vector<double>>& totals,
                               const std::vector<double>& base);

// The simulation reads a step's demand as a 32-bit count of cells.
constexpr double kMaxStepDemand = 2147483647;

// Warnings for subregions whose demand, added up step by step, needs more
// cells than `undeveloped` (per subregion, when the steps begin) holds: one
// per subregion, at the first step that does.
std::vector<std::string> check_demand_capacity(const DemandTable& table,
                                               const std::vector<double>& undeveloped);

std::string demand_file(const DemandTable& table);

// The subregion ids of a subregions map, ascending, and each cell's index
// into them (kNoSubregion for a null cell).
constexpr size_t kNoSubregion = size_t(-1);
struct SubregionIndex {
    std::vector<int32_t> ids;
    std::vector<size_t> of_cell;
};
SubregionIndex index_subregions(const std::vector<int32_t>& subregions);

// Change between two developed maps (1, 0, CELL_EXCLUDED) per subregion:
// new development (undeveloped on `from`, developed on `to`) and reverted
// cells (developed on `from`, undeveloped on `to`). Cells without data on
// either map or outside every subregion are not counted.
struct ObservedChange {
    std::vector<double> new_cells, reverted;  // per subregion
    double total_new = 0, total_reverted = 0;
};
ObservedChange count_observed_change(const SubregionIndex& index, const std::vector<int8_t>& from,
                                     const std::vector<int8_t>& to);

// Demand replaying an observed period: `steps` yearly steps sharing each
// subregion's new development out as evenly as whole cells allow (the
// rounded cumulative share, as a linear trend through the two dates gives).
DemandTable even_demand(const std::vector<int32_t>& ids, int first_year, int steps,
                        const std::vector<double>& new_cells);

// A table of values per year and subregion, as the demand file is laid out:
// header "year" and the subregion ids, one line per year.
struct YearTable {
    std::vector<int32_t> ids;
    std::vector<int> years;
    std::vector<std::vector<double>> values;  // [line][subregion]
};
// Ends the run naming the file and line at fault.
YearTable read_year_table(const std::string& path, const std::string& key);
