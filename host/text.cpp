/*
 * Reads text files line by line and cuts lines into fields. A TextFile owns its FILE and carries
 * the path and counters that the fatal messages quote. Read errors and overlong lines end the run,
 * so false from host_getl2 means end of file, an unopened file or a buffer without room.
 * host_tokenize and host_chop work on strings alone.
 */
#include "host/text.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/messages.h"

// The source keeps a null fp, so only the new object closes the FILE.
TextFile::TextFile(TextFile&& o) noexcept
    : fp(std::exchange(o.fp, nullptr)),
      path(std::move(o.path)),
      line_number(o.line_number),
      line_ends(o.line_ends) {}

TextFile& TextFile::operator=(TextFile&& o) noexcept {
    // Without this test a self-move would close the FILE and keep the dangling pointer.
    if (this != &o) {
        if (fp) std::fclose(fp);
        fp = std::exchange(o.fp, nullptr);
        path = std::move(o.path);
        line_number = o.line_number;
        line_ends = o.line_ends;
    }
    return *this;
}

TextFile::~TextFile() {
    if (fp) std::fclose(fp);
}

TextFile host_open_text(const std::string& path) {
    TextFile f;
    f.fp = std::fopen(path.c_str(), "rb");
    f.path = path;
    return f;
}

void host_rewind(TextFile& f) {
    f.line_number = 0;
    f.line_ends = 0;
    if (!f.fp) return;
    // A pipe cannot go back; reading on would silently see an empty file.
    if (std::fseek(f.fp, 0, SEEK_SET) != 0)
        host_fatal_error(_("File <%s> cannot be read twice (%s): give a regular file, not a pipe"),
                         f.path.c_str(), std::strerror(errno));
    // A leftover error flag would make host_getl2 take the next end of file for a read error.
    std::clearerr(f.fp);
}

namespace {

// A read error would otherwise look like the end of the file.
[[noreturn]] void fail_reading(const TextFile& f) {
    host_fatal_error(_("Cannot read line %ld of file <%s>: %s"), f.line_number + 1, f.path.c_str(),
                     std::strerror(errno));
}

}  // namespace

bool host_getl2(char* buf, int size, TextFile& f) {
    if (size < 1 || !f.fp) {
        if (size >= 1) buf[0] = '\0';
        return false;
    }
    int len = 0;
    errno = 0;
    int c = std::getc(f.fp);
    if (c == EOF) {
        if (std::ferror(f.fp)) fail_reading(f);
        buf[0] = '\0';
        return false;
    }
    ++f.line_number;
    while (c != EOF && c != '\n' && c != '\r') {
        if (len >= size - 1) {
            buf[len] = '\0';
            // Splitting the line in two would feed the reader wrong fields.
            host_fatal_error(_("Line %ld of file <%s> is longer than %d characters"), f.line_number,
                             f.path.c_str(), size - 1);
        }
        buf[len++] = static_cast<char>(c);
        c = std::getc(f.fp);
    }
    if (c == EOF && std::ferror(f.fp)) fail_reading(f);
    // CR LF is one line end; any other byte after CR belongs to the next line and is put back.
    if (c == '\r') {
        int next = std::getc(f.fp);
        if (next != '\n' && next != EOF) std::ungetc(next, f.fp);
    }
    // A last line without an end counts in line_number only: "a", LF, "b" leaves line_number 2 and
    // line_ends 1.
    if (c != EOF) ++f.line_ends;
    buf[len] = '\0';
    return true;
}

std::vector<std::string> host_tokenize(const std::string& line, const std::string& separator) {
    std::vector<std::string> tokens;
    std::string field;
    // An empty separator would match everywhere without advancing i, and the loop would never end.
    if (separator.empty()) {
        tokens.push_back(line);
        return tokens;
    }
    bool quoted = false;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && line[i + 1] == '"') {
                    field += '"';
                    i += 2;
                } else {
                    quoted = false;
                    ++i;
                }
            } else {
                field += c;
                ++i;
            }
        } else if (line.compare(i, separator.size(), separator) == 0) {
            tokens.push_back(std::move(field));
            field.clear();
            i += separator.size();
        } else if (c == '"') {
            // A quote may open anywhere in a field, and an unclosed one takes the rest of the
            // line. With separator ; the line "x;y";z gives x;y and z.
            quoted = true;
            ++i;
        } else {
            field += c;
            ++i;
        }
    }
    tokens.push_back(std::move(field));
    return tokens;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string& host_chop(std::string& s) {
    size_t end = s.size();
    while (end > 0 && is_blank(s[end - 1])) --end;
    size_t start = 0;
    while (start < end && is_blank(s[start])) ++start;
    // The end goes first, since cutting the front would shift its index.
    s.erase(end);
    s.erase(0, start);
    return s;
}
