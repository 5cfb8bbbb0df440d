// The zoning effects reader, then effects looked up for a few zones.
#include "fuzz/fuzz_common.h"
#include "src/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("zoning.csv", data, size);
    fuzz_run([&] {
        ZoningEffects effects;
        effects.use_stringency = true;
        effects.filename = path;
        effects.separator = ",";
        read_zoning_file(effects, fuzz_regions());
        for (int32_t zone : {0, 100, 302, 7})
            for (int32_t region = 0; region < 4; region++)
                fuzz_run([&] { zone_to_effect(effects, zone, region); });
    });
    return 0;
}
