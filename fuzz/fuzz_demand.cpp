// The demand reader: an area file alone, then the same file as both the area
// and the population file.
#include "fuzz/fuzz_common.h"
#include "src/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("demand.csv", data, size);
    bool read = false;
    fuzz_run([&] {
        DemandTable demand;
        demand.filename = path;
        demand.separator = ",";
        read_demand_file(demand, fuzz_regions());
        for (const auto& cells : demand.cells)
            if (cells.size() != demand.years.size()) __builtin_trap();
        read = true;
    });
    if (!read) return 0;
    fuzz_run([&] {
        DemandTable demand;
        demand.filename = path;
        demand.population_filename = path;
        demand.use_population = true;
        demand.separator = ",";
        read_demand_file(demand, fuzz_regions());
    });
    return 0;
}
