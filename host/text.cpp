#include "host/text.h"

#include <utility>

#include "host/messages.h"

TextFile::TextFile(TextFile&& o) noexcept
    : fp(std::exchange(o.fp, nullptr)), path(std::move(o.path)), line_number(o.line_number) {}

TextFile& TextFile::operator=(TextFile&& o) noexcept {
    if (this != &o) {
        if (fp) std::fclose(fp);
        fp = std::exchange(o.fp, nullptr);
        path = std::move(o.path);
        line_number = o.line_number;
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
    f.line_number = 0;
    return f;
}

void host_rewind(TextFile& f) {
    if (f.fp) std::rewind(f.fp);
    f.line_number = 0;
}

bool host_getl2(char* buf, int size, TextFile& f) {
    if (size < 1 || !f.fp) {
        if (size >= 1) buf[0] = '\0';
        return false;
    }
    int len = 0;
    int c = std::getc(f.fp);
    if (c == EOF) {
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
    if (c == '\r') {
        int next = std::getc(f.fp);
        if (next != '\n' && next != EOF) std::ungetc(next, f.fp);
    }
    buf[len] = '\0';
    return true;
}

std::vector<std::string> host_tokenize(const std::string& line, const std::string& separator) {
    std::vector<std::string> tokens;
    std::string field;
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
    s.erase(end);
    s.erase(0, start);
    return s;
}
