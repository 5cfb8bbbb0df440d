// The flood maps file, with the demo's depth maps present (as empty files:
// only their names are looked up).
#include "fuzz/fuzz_common.h"
#include "src/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool maps = [] {
        for (const char* name : {"depth_10.tif", "depth_50.tif", "depth_100.tif"})
            fuzz_write(name, nullptr, 0);
        return true;
    }();
    (void)maps;
    const std::string path = fuzz_write("floods.csv", data, size);
    fuzz_run([&] {
        FloodInputs inputs;
        inputs.filename = path;
        inputs.separator = ",";
        read_flood_file(inputs);
    });
    return 0;
}
