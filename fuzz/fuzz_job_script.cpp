// The replicate job script: fields separated by NUL bytes (the ensemble's
// name, then scenario options) go into a script, which must parse (sh -n)
// and, run against a stand-in orvane, start it with exactly those options.
// Anything the ensemble refuses before writing a script is skipped.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/files.h"
#include "host/process.h"
#include "tools/ensemble.h"

namespace {

struct Setup {
    std::string stub, record, runs;
};

const Setup& setup() {
    static const Setup s = [] {
        Setup s;
        s.stub = fuzz_dir() + "/orvane";
        s.record = fuzz_dir() + "/argv";
        s.runs = fuzz_dir() + "/runs";
        std::filesystem::create_directories(s.runs);
        std::string error;
        host_write_text_file(s.stub, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"" + s.record + "\"\n",
                             error);
        std::filesystem::permissions(s.stub, std::filesystem::perms::owner_all);
        return s;
    }();
    return s;
}

std::vector<std::string> fields_of(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    std::vector<std::string> fields = fields_of(data, size);
    EnsemblePlan plan;
    plan.name = fields[0];
    // A name is one path component of the runs directory (the program
    // refuses '/', and a map name cannot be empty or start with '.').
    if (plan.name.empty() || plan.name[0] == '.' || plan.name.find('/') != std::string::npos ||
        plan.name.size() > 200)
        return 0;
    plan.scenario.assign(fields.begin() + 1, fields.end());
    for (const std::string& option : plan.scenario)
        if (!scenario_refusal(option, {}).empty()) return 0;
    plan.runs = 3;
    plan.seed = 11;
    plan.orvane = s.stub;
    plan.mapsets = {fuzz_dir()};
    plan.work_dir = fuzz_dir();
    plan.runs_dir = s.runs;
    const std::string script_path = s.runs + "/job.sh";
    std::string error;
    if (!host_write_text_file(script_path, job_script(plan, SlurmSettings{}, "0-2"), error)) std::abort();
    std::string out;
    if (host_run_program({"/bin/sh", "-n", script_path}, out) != 0) std::abort();
    std::filesystem::remove(s.record);
    if (host_run_program({"/bin/sh", script_path, "1"}, out) != 0) std::abort();
    std::string recorded;
    if (!host_read_text_file(s.record, recorded, error)) std::abort();
    std::vector<std::string> expected{s.stub};
    expected.insert(expected.end(), plan.scenario.begin(), plan.scenario.end());
    expected.push_back("random_seed=12");
    expected.push_back("output=" + plan.name + "_1");
    expected.push_back("--overwrite");
    std::string wanted;
    for (const std::string& a : expected) wanted += a + '\0';
    if (recorded != wanted) std::abort();
    for (const char* ext : {".log", ".exit"}) std::filesystem::remove(s.runs + "/" + plan.name + "_1" + ext);
    return 0;
}
