// Hostile values against orvane-ensemble: a copy of the program beside a
// stand-in orvane that records the arguments and the map search path it is
// started with, so that a test sees exactly what reached a replicate, and a
// table of values that try to break out of a script or a command line.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace hostile_test {

namespace fs = std::filesystem;

// Every payload creates a file named PWN in the directory it runs in (or in
// the directory a command separator leaves it in).
inline const std::vector<std::string>& hostile_values() {
    static const std::vector<std::string> values{
        "a b",          "it's",        "say \"hi\"",   "a;touch PWN",
        "a&touch PWN",  "a|touch PWN", "$(touch PWN)", "`touch PWN`",
        "a\ntouch PWN", "*",           "-x",           "--overwrite",
        "a\\b",         "$HOME",       "%A_%a",        std::string(180, 'v') + "$(touch PWN)",
    };
    return values;
}

// Starts `argv` in `dir` with `env` added, output to `log`; returns its id.
inline pid_t start_in(const std::string& dir, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || fd < 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` in `dir` with `env` added to the environment; standard output
// and error together into `out`. No shell is involved.
inline int run_in(const std::string& dir, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& argv, std::string& out) {
    char tmpl[] = "/tmp/orvane-hostile-out-XXXXXX";
    close(mkstemp(tmpl));
    const int status = wait_status(start_in(dir, env, argv, tmpl));
    out = read_text(tmpl);
    unlink(tmpl);
    return status;
}

// Live processes (zombies aside) whose environment holds `marker`: every
// descendant of a program started with StubPrograms::env() carries it.
inline std::vector<std::string> processes_with(const std::string& marker) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = read_text(e.path().string() + "/environ");
        if (environ.find(marker) == std::string::npos) continue;
        const std::string stat = read_text(e.path().string() + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        std::string cmdline = read_text(e.path().string() + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(pid + ": " + cmdline);
    }
    return found;
}

// Files named PWN anywhere under `root`: a payload that ran.
inline std::vector<std::string> payload_files(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == "PWN" || it->path().filename() == "PWN.sh")
            found.push_back(it->path().string());
    return found;
}

// A directory with orvane-ensemble copied in and a stand-in orvane beside
// it: orvane-ensemble starts the orvane beside its own executable.
struct StubPrograms {
    std::string dir, ensemble, records, map;
    explicit StubPrograms(const std::string& root) {
        dir = root + "/bin";
        records = root + "/records";
        map = root + "/template.tif";
        fs::create_directories(dir);
        fs::create_directories(records);
        ensemble = dir + "/orvane-ensemble";
        fs::copy_file(ORVANE_ENSEMBLE_BINARY, ensemble);
        // The stand-in: each argument and the search path end with a NUL
        // byte, one file per process; the replicate's map is a copy of a
        // complete map into the current mapset (the search path's first entry).
        // It describes no options, so replicates get no nprocs.
        write_text(dir + "/orvane",
                   "#!/bin/sh\n"
                   "[ \"$1\" = --describe ] && { echo '{\"options\": []}'; exit 0; }\n"
                   "record=\"$ORVANE_STUB_RECORDS/argv.$$\"\n"
                   "printf '%s\\0' \"$0\" \"$@\" > \"$record\"\n"
                   "printf '%s\\0' \"$VESKAR_MAPSETS\" > \"$record.mapsets\"\n"
                   "printf '%s\\0' \"$PWD\" > \"$record.cwd\"\n"
                   "[ -n \"$ORVANE_STUB_SLEEP\" ] && sleep \"$ORVANE_STUB_SLEEP\"\n"
                   "name=\n"
                   "for a in \"$@\"; do case \"$a\" in output=*) name=\"${a#output=}\";; esac; done\n"
                   "cp \"$ORVANE_STUB_MAP\" \"${VESKAR_MAPSETS%%:*}/$name.tif\"\n");
        fs::permissions(dir + "/orvane", fs::perms::owner_all);
        Grid g;
        g.rows = 2;
        g.cols = 2;
        write_int_tif(map, g, {0, -1, 1, -1});
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(map.c_str(), GA_Update);
        GDALSetMetadataItem(ds, "TIMESTAMP", "2030", nullptr);
        GDALClose(ds);
    }
    std::map<std::string, std::string> env() const {
        return {{"ORVANE_STUB_RECORDS", records}, {"ORVANE_STUB_MAP", map}};
    }
    // The recorded runs: per process, its arguments, search path and
    // working directory.
    struct Run {
        std::vector<std::string> argv;
        std::string mapsets, cwd;
    };
    std::vector<Run> runs() const {
        std::vector<Run> out;
        for (const auto& e : fs::directory_iterator(records)) {
            const std::string p = e.path().string();
            if (p.find('.', records.size() + 1) != p.rfind('.')) continue;  // argv.<pid> only
            Run r;
            std::string text = read_text(p), field;
            for (char c : text) {
                if (c == '\0') {
                    r.argv.push_back(field);
                    field.clear();
                } else {
                    field += c;
                }
            }
            const std::string m = read_text(p + ".mapsets"), w = read_text(p + ".cwd");
            r.mapsets = m.substr(0, m.size() ? m.size() - 1 : 0);
            r.cwd = w.substr(0, w.size() ? w.size() - 1 : 0);
            out.push_back(r);
        }
        return out;
    }
    void clear_records() const {
        for (const auto& e : fs::directory_iterator(records)) fs::remove(e.path());
    }
};

}  // namespace hostile_test
