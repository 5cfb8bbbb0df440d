// Temporary files, generated names and whole text files written for the user.
#pragma once

#include <string>

// A new unique file name inside the run's private temporary directory
// (created on first use under $TMPDIR or /tmp, mode 0700). The directory and
// everything in it is removed when the process ends, also after a fatal
// error or SIGINT/SIGTERM.
std::string host_tempfile();
// The private directory (created if needed).
std::string host_temp_directory();
// Removes the private directory now (also registered with atexit).
void host_remove_temp_directory();

// base + "_" + number zero-filled to `digits` digits (with `decimals`
// decimals when above 0): ("out", 3, 2, 0) -> "out_03".
std::string host_generate_basename(const std::string& base, double number, int digits, int decimals);

// Whether a file (or anything else) of that path exists.
bool host_file_exists(const std::string& path);
// Whether host_write_text_file could write `path`: the path is no directory,
// and its directory exists and may be written to. On false, `error` says why.
bool host_check_file_creatable(const std::string& path, std::string& error);
// Makes `text` the whole content of `path`, creating or replacing the file.
// It is written to a new file in the same directory and renamed over `path`,
// so the file is either complete or left as it was. On false (nothing
// changed), `error` says why.
bool host_write_text_file(const std::string& path, const std::string& text, std::string& error);

// Whether `path` is a directory.
bool host_is_directory(const std::string& path);
// Creates the directory (its parent must exist); true when it exists
// afterwards as a directory. On false, `error` says why.
bool host_make_directory(const std::string& path, std::string& error);
// The whole content of a text file; false (and `error` set) when it cannot
// be read.
bool host_read_text_file(const std::string& path, std::string& text, std::string& error);
// Removes a file when it exists; false only when it exists and stays.
bool host_remove_file(const std::string& path);
// The path made absolute against the working directory (not resolving links).
std::string host_absolute_path(const std::string& path);
// A new empty file beside `path`, named as unfinished work of this process:
// "<dir>/.<file>.unfinished-<pid>-XXXXXX". It is created exclusively, so it
// never reuses a name or follows a symbolic link someone left there, and no
// map or file a run looks up ever has such a name. Mode 0666 less the umask.
// Returns its descriptor (close-on-exec) and sets `temp_path`; -1 with errno
// set when it cannot be created.
int host_create_unfinished_file(const std::string& path, std::string& temp_path);
// A file of text written under an unfinished name, removed on a signal until
// it is renamed into place or discarded.
struct UnfinishedFile {
    std::string path;       // the temporary file; empty when there is none
    int cleanup_slot = -1;  // its entry with the signal cleanup
};
// host_create_unfinished_file holding `text`. On false nothing is left and
// `error` says why.
bool host_write_unfinished_file(const std::string& path, const std::string& text, UnfinishedFile& file,
                                std::string& error);
// Renames the file to `path` (false with `error` set when that fails; the
// file is then still there to discard).
bool host_finish_unfinished_file(UnfinishedFile& file, const std::string& path, std::string& error);
// Removes the file, if any.
void host_discard_unfinished_file(UnfinishedFile& file);
