// Line reading with every line end, refusal of over-long lines, and the
// tokenizer's quoting rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/messages.h"
#include "host/text.h"
#include "tests/fixtures.h"

namespace {

// size counts the whole buffer, so lines of up to size - 1 characters come through. Reading stops
// when host_getl2 reports the end of the file.
std::vector<std::string> read_lines(const std::string& path, int size) {
    TextFile f = host_open_text(path);
    EXPECT_TRUE(f);
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(size));
    while (host_getl2(buf.data(), size, f)) lines.emplace_back(buf.data());
    return lines;
}

}  // namespace

TEST(HostText, GetlReadsLfCrLfAndCrEndings) {
    TempMapset tmp;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // CR LF is one line end. In the "empty lines" text x is followed by LF, LF, CR LF and CR,
    // which end x and three empty lines. A last line needs no end, and an empty file has no line
    // rather than an empty one.
    const std::vector<Case> cases = {
        {"lf", "a,b\nc,d\n", {"a,b", "c,d"}},
        {"crlf", "a,b\r\nc,d\r\n", {"a,b", "c,d"}},
        {"cr", "a,b\rc,d\r", {"a,b", "c,d"}},
        {"mixed", "one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
        {"empty lines", "x\n\n\r\n\ry\n", {"x", "", "", "", "y"}},
        {"no final end", "last", {"last"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        write_text(tmp.path("f.csv"), c.text);
        EXPECT_EQ(read_lines(tmp.path("f.csv"), 100), c.lines) << c.name;
    }
}

TEST(HostText, GetlFillsTheBufferExactlyAndRefusesALongerLine) {
    TempMapset tmp;
    // Buffer of 8: 7 characters fit.
    write_text(tmp.path("fits.csv"), "1234567\n\r\nabc\n");
    // The end of a line that fills the buffer must be consumed with it, or an extra empty line
    // would follow.
    EXPECT_EQ(read_lines(tmp.path("fits.csv"), 8), (std::vector<std::string>{"1234567", "", "abc"}));

    write_text(tmp.path("long.csv"), "short\n12345678\nafter\n");
    TextFile f = host_open_text(tmp.path("long.csv"));
    char buf[8];
    ASSERT_TRUE(host_getl2(buf, sizeof buf, f));
    try {
        // 12345678 needs 9 bytes with its terminator, one more than the buffer has.
        host_getl2(buf, sizeof buf, f);
        FAIL() << "an over-long line must not be split";
    } catch (const host::FatalError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(tmp.path("long.csv")), std::string::npos) << msg;
        EXPECT_NE(msg.find("Line 2"), std::string::npos) << msg;
    }
}

TEST(HostText, LineNumbersAndRewind) {
    TempMapset tmp;
    write_text(tmp.path("f.csv"), "a\r\nb\nc\rd");
    TextFile f = host_open_text(tmp.path("f.csv"));
    char buf[16];
    ASSERT_TRUE(host_getl2(buf, sizeof buf, f));
    EXPECT_STREQ(buf, "a");
    ASSERT_TRUE(host_getl2(buf, sizeof buf, f));
    // line_number counts the lines read so far; rewinding sets it back to 0 together with the
    // position.
    EXPECT_EQ(f.line_number, 2);
    host_rewind(f);
    EXPECT_EQ(f.line_number, 0);
    ASSERT_TRUE(host_getl2(buf, sizeof buf, f));
    EXPECT_STREQ(buf, "a");

    // The new owner goes on at the place the old one had reached, so its next line is b, and the
    // source tests false.
    TextFile moved = std::move(f);
    EXPECT_FALSE(f);
    ASSERT_TRUE(host_getl2(buf, sizeof buf, moved));
    EXPECT_STREQ(buf, "b");

    EXPECT_FALSE(host_open_text(tmp.path("missing.csv")));
}

TEST(HostText, TokenizeQuotingAndSeparators) {
    struct Case {
        std::string line;
        std::string sep;
        std::vector<std::string> fields;
    };
    // An empty line is one empty field, and a separator at the end adds another. Quotes hide
    // separators, and a doubled quote inside them stands for one. With "::" a single colon is
    // ordinary text, and four in a row enclose an empty field. Blanks are kept.
    const std::vector<Case> cases = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"", ",", {""}},
        {",", ",", {"", ""}},
        {"a,,c,", ",", {"a", "", "c", ""}},
        {"\"x,y\",z", ",", {"x,y", "z"}},
        {"\"say \"\"hi\"\"\",2", ",", {"say \"hi\"", "2"}},
        {"\"\"", ",", {""}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        {"a:b::c", "::", {"a:b", "c"}},
        {"\"1::2\"::3", "::", {"1::2", "3"}},
        {"1\t2 3", "\t", {"1", "2 3"}},
        {" a , b ", ",", {" a ", " b "}},
    };
    for (const Case& c : cases) {
        auto got = host_tokenize(c.line, c.sep);
        EXPECT_EQ(got, c.fields) << "line [" << c.line << "] sep [" << c.sep << "]";
        EXPECT_EQ(host_number_of_tokens(got), static_cast<int>(c.fields.size()));
    }
}

TEST(HostText, ChopCutsBlanksAtBothEnds) {
    std::string s = " \t value with  inner blanks\r\n";
    // The string is cut in place and also returned, so both are checked.
    EXPECT_EQ(host_chop(s), "value with  inner blanks");
    EXPECT_EQ(s, "value with  inner blanks");
    std::string blanks = "  \t\r\n";
    EXPECT_EQ(host_chop(blanks), "");
}
