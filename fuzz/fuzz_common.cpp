#include "fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <stdexcept>

#include <unistd.h>

const std::string& fuzz_dir() {
    static const std::string dir = [] {
        // TMPDIR on a memory file system keeps each input off the disk.
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("cannot make a directory for the fuzz inputs");
        setenv("VESKAR_MAPSETS", made, 1);
        // A harness runs for hours; its inputs go with it. The path is kept
        // where no destructor reaches it before the exit handler runs.
        static char kept[4096];
        std::snprintf(kept, sizeof kept, "%s", made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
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
