// The redistribution matrix reader.
#include "fuzz/fuzz_common.h"
#include "src/redistribute.h"

// Reads the whole input as a matrix and, when the read returns normally, frees it before the next
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write("redistribution.csv", data, size);
    fuzz_run([&] {
        RedistributionMatrix matrix;
        matrix.filename = path;
        read_redistribution_matrix(matrix);
        free_redistribution_matrix(matrix);
    });
    return 0;
}
