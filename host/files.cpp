/*
 * Hands out names in one private temporary directory and replaces text files as a whole. The
 * directory is made on first request; its path, the name counter and the owning process id are
 * state shared by the functions here. A text file is written under a hidden name beside its
 * target, closed, then renamed over it, or unlinked when a step fails. Unfinished files and the
 * directory stay registered with the signal cleanup until they are renamed or removed.
 */
#include "host/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/cleanup.h"
#include "host/messages.h"

namespace {

// Empty while there is no directory. Removal clears it again, so a later request makes a new
// directory.
std::string temp_dir;
long temp_counter = 0;
pid_t owner_pid = 0;
// Stays true after a removal, so a second directory does not register the handler twice; the
// handler looks at temp_dir when it runs.
bool atexit_registered = false;

// The signal cleanup gets this prefix and the counter, so names must keep the form t1, t2, t3 up
// to the count.
constexpr const char* kNamePrefix = "t";

void remove_at_exit() { host_remove_temp_directory(); }

}  // namespace

std::string host_temp_directory() {
    if (!temp_dir.empty()) return temp_dir;
    std::string base = "/tmp";
    if (const char* env = std::getenv("TMPDIR"); env && *env) {
        struct stat st {};
        // A TMPDIR that is no existing directory is passed over for /tmp instead of ending the
        // run.
        if (stat(env, &st) == 0 && S_ISDIR(st.st_mode)) base = env;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/orvane-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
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
    // The count goes up before the caller learns the name, so a file created under it is already
    // covered when a signal comes.
    host_cleanup_set_directory_count(temp_counter);
    return dir + "/" + kNamePrefix + std::to_string(temp_counter);
}

void host_remove_temp_directory() {
    if (temp_dir.empty()) return;
    // A forked child leaves the parent's directory alone.
    if (getpid() == owner_pid) {
        // The error_code form does not throw when removal fails; an exception leaving an atexit
        // handler would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(temp_dir, ec);
    }
    host_cleanup_forget_directory();
    // Cleared in a forked child too, so that a later request there makes a directory of the
    // child's own.
    temp_dir.clear();
}

std::string host_generate_basename(const std::string& base, double number, int digits, int decimals) {
    if (digits < 1) digits = 1;
    if (decimals < 0) decimals = 0;
    // The width counts the point and the decimals: digits 2 and decimals 1 give 4, so 3.5 becomes
    // "03.5". A longer number is not cut.
    int width = digits + (decimals > 0 ? decimals + 1 : 0);
    return base + "_" + host_format("%0*.*f", width, decimals, number);
}

namespace {

std::string directory_of(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent part; "." makes the checks look at the working directory.
    return dir.empty() ? "." : dir;
}

}  // namespace

bool host_file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool host_check_file_creatable(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "empty file name";
        return false;
    }
    struct stat st {};
    // A failing stat is no error here, since the file may not exist yet.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    const std::string dir = directory_of(path);
    if (stat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": " + std::strerror(ENOTDIR);
        return false;
    }
    // The file is made in its directory and renamed into place.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool host_write_text_file(const std::string& path, const std::string& text, std::string& error) {
    if (!host_check_file_creatable(path, error)) return false;
    UnfinishedFile file;
    if (!host_write_unfinished_file(path, text, file, error)) return false;
    // A successful finish empties the struct, so the discard below handles just the failed rename
    // and leaves its error text alone.
    if (host_finish_unfinished_file(file, path, error)) return true;
    host_discard_unfinished_file(file);
    return false;
}

namespace {

mode_t current_umask() {
    // The umask can be read only by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked; the loop goes on from where it stopped and
        // repeats a call interrupted by a signal.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A write of 0 bytes sets no errno, and the caller reports errno.
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int host_create_unfinished_file(const std::string& path, std::string& temp_path) {
    const std::filesystem::path p(path);
    const std::string file = p.filename().string();
    // Staying in the target's directory keeps the later rename within one file system.
    std::string tmpl =
        (p.parent_path() / ("." + file + ".unfinished-" + std::to_string(getpid()) + "-XXXXXX")).string();
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp creates the file with mode 0600. With a umask of 022 this widens it to 0644, as for
    // an ordinarily created file.
    fchmod(fd, 0666 & ~current_umask());
    temp_path = tmpl;
    return fd;
}

bool host_write_unfinished_file(const std::string& path, const std::string& text, UnfinishedFile& file,
                                std::string& error) {
    std::string temp;
    const int fd = host_create_unfinished_file(path, temp);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    file.path = temp;
    file.cleanup_slot = host_cleanup_add_file(temp);
    bool ok = write_all(fd, text);
    // Kept now because close and the unlink in the discard can overwrite errno.
    int saved = ok ? 0 : errno;
    // close can report a write error that came late, so its failure counts unless an earlier one
    // is already being reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        host_discard_unfinished_file(file);
        error = std::strerror(saved != 0 ? saved : EIO);
    }
    return ok;
}

bool host_is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_make_directory(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && host_is_directory(path))) return true;
    error = path + ": " + std::strerror(errno);
    return false;
}

bool host_read_text_file(const std::string& path, std::string& text, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 at the end and on an error alike. After an error, text holds what was read
    // before it.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) error = path + ": read error";
    return ok;
}

bool host_remove_file(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    return false;
}

std::string host_absolute_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    // Works on the text alone: "/data/x/../m.tif" becomes "/data/m.tif" even if x is a link.
    return p.lexically_normal().string();
}

bool host_finish_unfinished_file(UnfinishedFile& file, const std::string& path, std::string& error) {
    if (std::rename(file.path.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Must follow the rename: until then a signal still has to remove the unfinished file.
    host_cleanup_forget_file(file.cleanup_slot);
    file = UnfinishedFile{};
    return true;
}

void host_discard_unfinished_file(UnfinishedFile& file) {
    // Unlinked before its cleanup entry is dropped, so no moment leaves the file without an owner.
    // A second call finds an empty path and unlinks nothing.
    if (!file.path.empty()) unlink(file.path.c_str());
    host_cleanup_forget_file(file.cleanup_slot);
    file = UnfinishedFile{};
}
