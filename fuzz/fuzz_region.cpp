// The region file of the current mapset, and its description once read.
#include "fuzz/fuzz_common.h"
#include "host/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_write("REGION", data, size);
    fuzz_run([&] {
        Region region;
        if (!raster_read_region_file(region)) __builtin_trap();
        if (!(region.ns_res > 0 && region.ew_res > 0)) __builtin_trap();
        (void)raster_describe_region(region);
    });
    return 0;
}
