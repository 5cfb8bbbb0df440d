// The depth-damage functions reader over DDF regions 1 to 4.
#include "fuzz/fuzz_common.h"
#include "src/flood_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("ddf.csv", data, size);
    fuzz_run([&] {
        DepthDamageFunctions ddf;
        ddf.filename = path;
        ddf.separator = ",";
        read_DDF_file(ddf, fuzz_regions());
    });
    return 0;
}
