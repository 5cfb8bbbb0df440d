// The option parser with the simulation's options: one argument per line.
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/options.h"
#include "src/settings.h"

// Turns the input into an argument list behind a fixed program name and parses it against newly
// defined options. The separator is converted only when parsing returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzz_dir();
    std::vector<std::string> args = {"orvane"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // A last line needs no newline, but a blank line counts: "a\n\nb" gives "a", "" and "b".
    if (!current.empty()) args.push_back(current);
    std::vector<char*> argv;
    // Pointers are taken only once args is complete, as a later push_back could move the strings.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fuzz_run([&] {
        host_reset_options();
        const ModuleOptions opts = define_options();
        if (host_parser(static_cast<int>(args.size()), argv.data()) == 0)
            (void)host_option_to_separator(opts.separator);
    });
    return 0;
}
