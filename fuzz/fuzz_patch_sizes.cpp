// The patch size reader under a few discount factors.
#include "fuzz/fuzz_common.h"
#include "src/inputs.h"

// The first byte picks the discount (5 % 4 = 1 gives 0.5) and the rest is the file. A read that
// succeeds must leave no empty list in the library, and each size must lie between 1 and
// max_patch_size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const double discounts[] = {1.0, 0.5, 0.3, 1e9};
    const double discount = discounts[data[0] % 4];
    const std::string path = fuzz_write("patch_sizes.csv", data + 1, size - 1);
    fuzz_run([&] {
        PatchLibrary library;
        library.filename = path;
        read_patch_sizes(library, fuzz_regions(), discount);
        for (const auto& sizes : library.sizes) {
            if (sizes.empty()) __builtin_trap();
            for (int s : sizes)
                if (s < 1 || s > library.max_patch_size) __builtin_trap();
        }
    });
    return 0;
}
