#include "fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

const std::string& fuzz_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/orvane-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) throw std::runtime_error("cannot make a directory for the fuzz inputs");
        setenv("VESKAR_MAPSETS", made, 1);
        host_set_verbosity(host::Verbosity::Quiet);
        return std::string(made);
    }();
    return dir;
}

std::string fuzz_write(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = fuzz_dir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
    return path;
}

const StringMap& fuzz_regions() {
    static const StringMap regions = [] {
        StringMap map;
        for (int32_t id = 1; id <= 4; id++) map_set_int_value(map, id, id - 1);
        return map;
    }();
    return regions;
}
