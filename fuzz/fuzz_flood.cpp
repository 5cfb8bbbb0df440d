// The flood maps file. Its maps are looked up only once the run's steps are
// known (check_flood_maps), so the reader needs none of them.
#include "fuzz/fuzz_common.h"
#include "src/flood_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("floods.csv", data, size);
    fuzz_run([&] {
        FloodInputs inputs;
        inputs.filename = path;
        inputs.separator = ",";
        read_flood_file(inputs);
    });
    return 0;
}
