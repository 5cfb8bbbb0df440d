#include "host/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/cleanup.h"
#include "host/messages.h"

namespace {

std::string temp_dir;
long temp_counter = 0;
pid_t owner_pid = 0;
bool atexit_registered = false;

constexpr const char* kNamePrefix = "t";

void remove_at_exit() { host_remove_temp_directory(); }

}  // namespace

std::string host_temp_directory() {
    if (!temp_dir.empty()) return temp_dir;
    std::string base = "/tmp";
    if (const char* env = std::getenv("TMPDIR"); env && *env) {
        struct stat st {};
        if (stat(env, &st) == 0 && S_ISDIR(st.st_mode)) base = env;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/orvane-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        host_fatal_error(_("Unable to create a temporary directory in <%s>: %s"), base.c_str(),
                         std::strerror(errno));
    temp_dir = buf.data();
    temp_counter = 0;
    owner_pid = getpid();
    // A signal removes the names handed out so far and the directory.
    host_cleanup_set_directory(temp_dir, kNamePrefix);
    if (!atexit_registered) {
        std::atexit(remove_at_exit);
        atexit_registered = true;
    }
    return temp_dir;
}

std::string host_tempfile() {
    std::string dir = host_temp_directory();
    ++temp_counter;
    host_cleanup_set_directory_count(temp_counter);
    return dir + "/" + kNamePrefix + std::to_string(temp_counter);
}

void host_remove_temp_directory() {
    if (temp_dir.empty()) return;
    // A forked child leaves the parent's directory alone.
    if (getpid() == owner_pid) {
        std::error_code ec;
        std::filesystem::remove_all(temp_dir, ec);
    }
    host_cleanup_forget_directory();
    temp_dir.clear();
}

std::string host_generate_basename(const std::string& base, double number, int digits, int decimals) {
    if (digits < 1) digits = 1;
    if (decimals < 0) decimals = 0;
    int width = digits + (decimals > 0 ? decimals + 1 : 0);
    return base + "_" + host_format("%0*.*f", width, decimals, number);
}
