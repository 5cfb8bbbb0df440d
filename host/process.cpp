/*
 * Starts, watches and reaps child processes, and looks up executables and the processor count.
 * Both ways of running a program go through start_child, which forks, execs and turns a failed
 * exec into an error text for the caller. A started pid is registered with the host cleanup and
 * held in a ChildProcess. Polling, waiting or destruction reaps it, drops the registration and
 * sets the pid to -1, so that later calls leave alone a number the system may have reused.
 */
#include "host/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/cleanup.h"
#include "host/files.h"
#include "host/messages.h"

namespace {

// Follows the shell's convention: exit(3) gives 3, and a child killed by signal 9 gives 128 + 9 =
// 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 1;
}

// A name with a slash is used as it stands; any other is searched on PATH and comes back empty
// when not found.
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return host_find_program(name);
}

// In the child: standard input from /dev/null, output to the file or the
// pipe. Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const std::string& program, std::vector<char*>& args, int out_fd,
                             int error_pipe) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (out_fd >= 0) {
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive the
        // exec while out_fd itself is closed by it.
        dup2(out_fd, 1);
        dup2(out_fd, 2);
    }
    execv(program.c_str(), args.data());
    // Reached only when execv failed; errno is saved at once and sent to the parent as raw bytes.
    const int e = errno;
    ssize_t ignored = write(error_pipe, &e, sizeof e);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit would
    // run and flush a second time.
    _exit(127);
}

// Forks and execs; reports an exec failure through a close-on-exec pipe.
pid_t start_child(const std::vector<std::string>& argv, int out_fd, std::string& error) {
    if (argv.empty()) {
        error = "no program given";
        return -1;
    }
    const std::string program = resolve_program(argv[0]);
    if (program.empty() || !host_is_executable(program)) {
        error = "program <" + argv[0] + "> not found or not executable";
        return -1;
    }
    // Built before the fork because allocating memory in the child is not async-signal-safe. The
    // pointers borrow the strings of argv.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) exec_child(program, args, out_fd, fds[1]);
    // The parent must drop its own write end, or the read below would never see end of file after
    // a successful exec.
    close(fds[1]);
    if (pid < 0) {
        error = std::strerror(errno);
        close(fds[0]);
        return -1;
    }
    int exec_errno = 0;
    ssize_t n;
    do {
        n = read(fds[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    // A whole int means that exec failed; a successful exec closes the pipe and the read returns
    // 0. The failed child is reaped here, as the caller gets no pid to wait for.
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        waitpid(pid, nullptr, 0);
        error = "cannot run <" + program + ">: " + std::strerror(exec_errno);
        return -1;
    }
    return pid;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int raw = 0;
    // A signal may interrupt the wait, so it is repeated until the child is reaped and leaves no
    // zombie.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    host_cleanup_forget_child(pid);
    pid = -1;
}

bool host_spawn(const std::vector<std::string>& argv, const std::string& output_path, ChildProcess& child,
                std::string& error) {
    int out_fd = -1;
    if (!output_path.empty()) {
        out_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out_fd < 0) {
            error = output_path + ": " + std::strerror(errno);
            return false;
        }
    }
    const pid_t pid = start_child(argv, out_fd, error);
    // The child holds its own copy of the descriptor, so the parent's is closed whether or not the
    // start succeeded.
    if (out_fd >= 0) close(out_fd);
    if (pid < 0) return false;
    child.pid = pid;
    host_cleanup_add_child(pid);
    return true;
}

bool host_child_finished(ChildProcess& child, int& status) {
    // Without a child the answer is true and `status` keeps its old value.
    if (child.pid <= 0) return true;
    int raw = 0;
    const pid_t r = waitpid(child.pid, &raw, WNOHANG);
    // waitpid gives 0 while the child still runs; an interrupted call counts as not finished, so
    // the caller simply asks again.
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    status = r < 0 ? 1 : decode_status(raw);
    host_cleanup_forget_child(child.pid);
    child.pid = -1;
    return true;
}

// Returns 0 at once when there is no child, and 1 when the wait itself fails.
int host_wait_child(ChildProcess& child) {
    if (child.pid <= 0) return 0;
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(child.pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    host_cleanup_forget_child(child.pid);
    child.pid = -1;
    return r < 0 ? 1 : decode_status(raw);
}

int host_run_program(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::string error;
    ChildProcess child;
    child.pid = start_child(argv, fds[1], error);
    // Once the parent's write end is closed, the read loop ends when the last holder of the other
    // copies closes them.
    close(fds[1]);
    if (child.pid > 0) host_cleanup_add_child(child.pid);
    if (child.pid < 0) {
        close(fds[0]);
        // On a failed start `output` carries the reason instead of program output.
        output = error;
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    // The pipe is drained before waiting: a child blocked on a full pipe would never exit.
    close(fds[0]);
    return host_wait_child(child);
}

bool host_is_executable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string host_find_program(const std::string& name) {
    if (name.empty()) return std::string();
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With <=, an empty entry at the end is visited too. "/bin::/opt" yields "/bin", "." and
    // "/opt", an empty entry meaning the current directory.
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (host_is_executable(candidate)) return candidate;
        start = colon + 1;
    }
    return std::string();
}

std::string host_executable_directory() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating null, so the string is built from the returned length.
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // "/usr/bin/x" gives "/usr/bin"; "/x" keeps its slash and gives "/".
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

int host_processor_count() {
    cpu_set_t set;
    // The affinity mask counts only the processors this process may use; the number online is the
    // fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void host_sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
