// The development potential reader, with the demo's predictors.
#include "fuzz/fuzz_common.h"
#include "src/inputs.h"

// The whole input is the file, read against fixed regions and predictors. No result is checked, so
// a finding is a crash or an exception other than host::FatalError.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const StringMap predictors = [] {
        StringMap map;
        const char* names[] = {"slope", "elevation", "dist_developed", "road_dens"};
        // Each name gets its position as value, from slope 0 to road_dens 3.
        for (int32_t i = 0; i < 4; i++) map_set_(map, names[i], &i, sizeof i);
        return map;
    }();
    const std::string path = fuzz_write("potential.csv", data, size);
    fuzz_run([&] {
        PotentialModel model;
        model.filename = path;
        model.separator = ",";
        read_potential_file(model, fuzz_regions(), predictors);
    });
    return 0;
}
