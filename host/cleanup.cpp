#include "host/cleanup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Everything the handler reads lives in fixed buffers; a slot or the
// directory becomes visible to it only after its text is complete.
constexpr size_t kPathCapacity = 4096;
constexpr size_t kPrefixCapacity = 16;
constexpr int kFileSlots = 64;

struct FileSlot {
    volatile sig_atomic_t used = 0;
    pid_t owner = 0;
    char path[kPathCapacity] = {};
};
FileSlot g_files[kFileSlots];

struct DirectoryEntry {
    volatile sig_atomic_t used = 0;
    volatile sig_atomic_t count = 0;
    pid_t owner = 0;
    char path[kPathCapacity] = {};
    char prefix[kPrefixCapacity] = {};
};
DirectoryEntry g_directory;

// Children that must not outlive us: on a signal each is passed SIGTERM (so
// that it stops its own children and removes its unfinished files) and
// waited for, then killed if it has not ended within kChildGraceSeconds.
constexpr int kChildSlots = 32;
constexpr int kChildGraceSeconds = 20;
struct ChildSlot {
    volatile sig_atomic_t used = 0;
    pid_t owner = 0;
    pid_t pid = 0;
};
ChildSlot g_children[kChildSlots];

// A command run on a signal, once the children are stopped (a cluster's job
// cancel): the arguments as consecutive NUL-terminated texts.
constexpr size_t kCommandCapacity = 4096;
constexpr int kCommandArgs = 16;
struct CancelCommand {
    volatile sig_atomic_t used = 0;
    pid_t owner = 0;
    char text[kCommandCapacity] = {};
    char* argv[kCommandArgs + 1] = {};
};
CancelCommand g_cancel;

bool g_handlers_installed = false;

// dir + "/" + prefix + number into out, with no allocation; an empty text
// when it does not fit.
void build_numbered_name(char* out, size_t cap, const char* dir, const char* prefix, long number) {
    const size_t dir_len = std::strlen(dir);
    const size_t prefix_len = std::strlen(prefix);
    if (dir_len + prefix_len + 24 > cap) {
        out[0] = '\0';
        return;
    }
    size_t len = 0;
    std::memcpy(out, dir, dir_len);
    len += dir_len;
    out[len++] = '/';
    std::memcpy(out + len, prefix, prefix_len);
    len += prefix_len;
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (nd > 0) out[len++] = digits[--nd];
    out[len] = '\0';
}

// Only async-signal-safe calls from here on.

void sleep_briefly() {
    struct timespec pause {
        0, 50 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
}

// Waits for `pid` up to the grace time, then kills it; true when reaped.
void reap_within_grace(pid_t pid) {
    for (int i = 0; i < kChildGraceSeconds * 20; ++i) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        sleep_briefly();
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

void stop_children(pid_t self) {
    for (ChildSlot& slot : g_children)
        if (slot.used && slot.owner == self) kill(slot.pid, SIGTERM);
    for (ChildSlot& slot : g_children)
        if (slot.used && slot.owner == self) {
            reap_within_grace(slot.pid);
            slot.used = 0;
        }
    if (g_cancel.used && g_cancel.owner == self) {
        const pid_t pid = fork();
        if (pid == 0) {
            execv(g_cancel.argv[0], g_cancel.argv);
            _exit(127);
        }
        if (pid > 0) reap_within_grace(pid);
    }
}

void remove_registered_on_signal(int sig) {
    const pid_t self = getpid();
    stop_children(self);
    for (const FileSlot& slot : g_files)
        if (slot.used && slot.owner == self) {
            unlink(slot.path);
            // GDAL writes "<file>.aux.xml" beside a map it closes; a file
            // registered here has a name of its own, and so has that one.
            char side_car[kPathCapacity + sizeof ".aux.xml"];
            size_t n = 0;
            for (; slot.path[n] != '\0'; ++n) side_car[n] = slot.path[n];
            for (const char c : ".aux.xml") side_car[n++] = c;
            unlink(side_car);
        }
    if (g_directory.used && g_directory.owner == self) {
        char name[kPathCapacity + kPrefixCapacity + 32];
        const long count = g_directory.count;
        for (long i = 1; i <= count; ++i) {
            build_numbered_name(name, sizeof name, g_directory.path, g_directory.prefix, i);
            unlink(name);
        }
        rmdir(g_directory.path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_handler(int sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return;
    // A signal the caller chose to ignore (nohup) stays ignored; one with a
    // handler of its own keeps it.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = remove_registered_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

// Once per process image: a forked child inherits both the handler and this
// flag.
void install_handlers() {
    if (g_handlers_installed) return;
    install_handler(SIGINT);
    install_handler(SIGTERM);
    install_handler(SIGHUP);
    g_handlers_installed = true;
}

void copy_text(char* out, const std::string& text) { std::memcpy(out, text.c_str(), text.size() + 1); }

}  // namespace

int host_cleanup_add_file(const std::string& path) {
    install_handlers();
    if (path.size() >= kPathCapacity) return -1;
    for (int i = 0; i < kFileSlots; ++i) {
        FileSlot& slot = g_files[i];
        if (slot.used) continue;
        copy_text(slot.path, path);
        slot.owner = getpid();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return i;
    }
    return -1;
}

void host_cleanup_forget_file(int slot) {
    if (slot >= 0 && slot < kFileSlots) g_files[slot].used = 0;
}

void host_cleanup_set_directory(const std::string& dir, const std::string& prefix) {
    install_handlers();
    g_directory.used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (dir.size() >= kPathCapacity || prefix.size() >= kPrefixCapacity) return;
    copy_text(g_directory.path, dir);
    copy_text(g_directory.prefix, prefix);
    g_directory.count = 0;
    g_directory.owner = getpid();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_directory.used = 1;
}

void host_cleanup_set_directory_count(long count) { g_directory.count = static_cast<sig_atomic_t>(count); }

void host_cleanup_forget_directory() {
    g_directory.used = 0;
    g_directory.count = 0;
}

int host_cleanup_add_child(pid_t pid) {
    install_handlers();
    for (int i = 0; i < kChildSlots; ++i) {
        ChildSlot& slot = g_children[i];
        if (slot.used) continue;
        slot.pid = pid;
        slot.owner = getpid();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return i;
    }
    return -1;
}

void host_cleanup_forget_child(pid_t pid) {
    const pid_t self = getpid();
    for (ChildSlot& slot : g_children)
        if (slot.used && slot.owner == self && slot.pid == pid) slot.used = 0;
}

bool host_cleanup_set_cancel_command(const std::vector<std::string>& argv) {
    install_handlers();
    g_cancel.used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t needed = 0;
    for (const std::string& a : argv) needed += a.size() + 1;
    if (argv.empty() || argv.size() > size_t(kCommandArgs) || needed > kCommandCapacity) return false;
    char* at = g_cancel.text;
    int n = 0;
    for (const std::string& a : argv) {
        std::memcpy(at, a.c_str(), a.size() + 1);
        g_cancel.argv[n++] = at;
        at += a.size() + 1;
    }
    g_cancel.argv[n] = nullptr;
    g_cancel.owner = getpid();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_cancel.used = 1;
    return true;
}

void host_cleanup_forget_cancel_command() { g_cancel.used = 0; }
