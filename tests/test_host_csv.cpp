// The CSV record reader: records with their line numbers under every line
// end, separators and quotes, over-long lines, rewinding, line-end counts and
// the lenient and strict number conversions of the model's readers, and files
// that cannot be read twice or at all.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/messages.h"
#include "tests/fixtures.h"

namespace {

// The three vectors run in parallel: index i holds the raw line, the split fields and the line
// number of the i-th record read.
struct Read {
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> fields;
    std::vector<long> numbers;
};

// Reads from wherever the reader stands until host_csv_read returns false, so records taken before
// the call are missing from the result. Tests that rewind or count rely on this to see where the
// reader was left.
Read read_all(CsvReader& reader) {
    Read out;
    CsvRecord record;
    while (host_csv_read(reader, record)) {
        out.lines.push_back(record.line);
        out.fields.push_back(record.fields);
        out.numbers.push_back(record.line_number);
        // An empty line still yields one empty field, so a record's emptiness has to follow the
        // raw line and not the number of fields.
        EXPECT_EQ(record.is_empty(), record.line.empty());
    }
    return out;
}

// The size is the line buffer in bytes, one more than the longest line allowed, so the default of
// 100 takes lines of up to 99 characters. A failed open is recorded as a test failure, but the
// read still follows.
Read read_file(const std::string& path, const std::string& separator, int size = 100) {
    CsvReader reader = host_csv_open(path, separator, size);
    EXPECT_TRUE(reader) << path;
    return read_all(reader);
}

using Fields = std::vector<std::vector<std::string>>;

}  // namespace

TEST(HostCsv, RecordsAndLineNumbersUnderEveryLineEnd) {
    TempMapset tmp;
    struct Case {
        const char* name;
        std::string text;
        Fields fields;
        std::vector<long> numbers;
    };
    const std::vector<Case> cases = {
        {"lf", "id,a\n1,2\n", {{"id", "a"}, {"1", "2"}}, {1, 2}},
        {"crlf", "id,a\r\n1,2\r\n", {{"id", "a"}, {"1", "2"}}, {1, 2}},
        {"cr", "id,a\r1,2\r", {{"id", "a"}, {"1", "2"}}, {1, 2}},
        {"mixed, no final end",
         "id,a\r\n1,2\r3,4\n5,6",
         {{"id", "a"}, {"1", "2"}, {"3", "4"}, {"5", "6"}},
         {1, 2, 3, 4}},
        // Empty lines are records too (one empty field); they still count.
        {"empty lines",
         "id,a\n\r\n\n7,8\r\r9,0\n",
         {{"id", "a"}, {""}, {""}, {"7", "8"}, {""}, {"9", "0"}},
         {1, 2, 3, 4, 5, 6}},
        {"empty file", "", {}, {}},
    };
    for (const Case& c : cases) {
        write_text(tmp.path("f.csv"), c.text);
        Read r = read_file(tmp.path("f.csv"), ",");
        EXPECT_EQ(r.fields, c.fields) << c.name;
        EXPECT_EQ(r.numbers, c.numbers) << c.name;
    }
}

TEST(HostCsv, SeparatorsAndQuotes) {
    TempMapset tmp;
    struct Case {
        const char* separator;
        std::string line;
        std::vector<std::string> fields;
    };
    // The separator is matched as a whole string, so "::" leaves the single colon in "b:c" alone.
    // A trailing separator opens one more empty field: "a,b,,c," gives five. Inside quotes a
    // separator is plain text and a doubled quote stands for one.
    const std::vector<Case> cases = {
        {",", "a,b,,c,", {"a", "b", "", "c", ""}},
        {";", "1;2,5;x", {"1", "2,5", "x"}},
        {"\t", "a\t b\t", {"a", " b", ""}},
        {"::", "a::b:c::", {"a", "b:c", ""}},
        {",", "\"a,b\",\"say \"\"hi\"\"\",c", {"a,b", "say \"hi\"", "c"}},
        {";", "\"x;y\";z", {"x;y", "z"}},
        {",", "  12 , 3.5 ", {"  12 ", " 3.5 "}},  // blanks are the caller's to cut
    };
    for (const Case& c : cases) {
        write_text(tmp.path("f.csv"), c.line + "\n");
        Read r = read_file(tmp.path("f.csv"), c.separator);
        // Stops the test here because the checks below index the first record.
        ASSERT_EQ(r.fields.size(), 1u) << c.line;
        EXPECT_EQ(r.fields[0], c.fields) << c.line;
        EXPECT_EQ(r.lines[0], c.line) << "the line is kept as read";
    }
}

TEST(HostCsv, OverLongLineEndsTheRunNamingFileAndLine) {
    TempMapset tmp;
    // A buffer of 8 bytes holds lines of 7 characters.
    write_text(tmp.path("f.csv"), "1234567\nshort\n12345678\n");
    // The limit leaves out the line end: "1234567" just fits, and the third line, with 8
    // characters, is the first to fail.
    CsvReader reader = host_csv_open(tmp.path("f.csv"), ",", 8);
    CsvRecord record;
    ASSERT_TRUE(host_csv_read(reader, record));
    EXPECT_EQ(record.line, "1234567");
    ASSERT_TRUE(host_csv_read(reader, record));
    const std::string msg = fatal_message([&] { host_csv_read(reader, record); });
    EXPECT_EQ(msg, "Line 3 of file <" + tmp.path("f.csv") + "> is longer than 7 characters");
}

TEST(HostCsv, UnopenableFileTestsFalseAndKeepsItsPath) {
    TempMapset tmp;
    // Opening a missing file does not end the run; the caller has to test the reader. Reading and
    // counting then answer as for an empty file, so that test is the only way to tell the two
    // apart, and the kept path lets the caller name the file.
    CsvReader reader = host_csv_open(tmp.path("missing.csv"), ",", 100);
    EXPECT_FALSE(reader);
    EXPECT_EQ(host_csv_path(reader), tmp.path("missing.csv"));
    CsvRecord record;
    EXPECT_FALSE(host_csv_read(reader, record));
    EXPECT_EQ(host_csv_count_line_ends(reader), 0);
}

TEST(HostCsv, CountsLineEndsAndRewindsToTheFirstLine) {
    TempMapset tmp;
    struct Case {
        std::string text;
        long line_ends;
    };
    // Line ends are not records: "a\nb" has two records but one end, and "no end" has one record
    // and none. In "a\r\n\r\n\n\rb\r" the ends are CR LF, CR LF, LF, CR and CR, which makes 5; LF
    // followed by CR is not a pair.
    const std::vector<Case> cases = {
        {"a\nb\n", 2},           {"a\r\nb\r\n", 2}, {"a\rb\r", 2}, {"a\nb", 1},
        {"a\r\n\r\n\n\rb\r", 5}, {"", 0},           {"no end", 0},
    };
    for (const Case& c : cases) {
        write_text(tmp.path("f.csv"), c.text);
        CsvReader reader = host_csv_open(tmp.path("f.csv"), ",", 100);
        CsvRecord record;
        // Counting from the middle of the file still counts the whole file
        // and leaves the reader at its start.
        host_csv_read(reader, record);
        EXPECT_EQ(host_csv_count_line_ends(reader), c.line_ends) << c.text;
        // Read without a rewind in between: the count itself must have put both the position and
        // the line numbering back to the start.
        Read after = read_all(reader);
        Read fresh = read_file(tmp.path("f.csv"), ",");
        EXPECT_EQ(after.lines, fresh.lines) << c.text;
        EXPECT_EQ(after.numbers, fresh.numbers) << c.text;
    }

    write_text(tmp.path("g.csv"), "h\n1\n2\n");
    CsvReader reader = host_csv_open(tmp.path("g.csv"), ",", 100);
    Read first = read_all(reader);
    // The reader is at the end of the file here, so rewinding must also undo the end-of-file state
    // and restart the numbers at 1.
    host_csv_rewind(reader);
    Read second = read_all(reader);
    EXPECT_EQ(second.lines, (std::vector<std::string>{"h", "1", "2"}));
    EXPECT_EQ(second.numbers, (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(first.lines, second.lines);
}

TEST(HostCsv, LenientNumbers) {
    struct IntCase {
        const char* text;
        int value;
    };
    // Leading blanks are skipped, then the longest integer prefix counts and the rest is ignored:
    // "3.9" stops at the point and gives 3, "1e3" stops at the letter and gives 1. Text without a
    // leading number gives 0, and values out of range are clamped to INT_MIN or INT_MAX.
    const IntCase ints[] = {
        {"42", 42},
        {"  -7", -7},
        {"\t+3", 3},
        {"12abc", 12},
        {"3.9", 3},
        {"-3.9", -3},
        {"", 0},
        {"abc", 0},
        {" 5 ", 5},
        {"1e3", 1},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const IntCase& c : ints) EXPECT_EQ(host_csv_int(c.text), c.value) << '"' << c.text << '"';

    struct DoubleCase {
        const char* text;
        double value;
    };
    // The same prefix rule with the floating-point grammar, so "1e3" is 1000 here although the
    // integer reader makes it 1.
    const DoubleCase doubles[] = {
        {"2.5", 2.5}, {"  -0.125", -0.125}, {"1e3", 1000.0}, {"7x", 7.0},
        {"", 0.0},    {"abc", 0.0},         {" 3 ", 3.0},    {".5", 0.5},
    };
    for (const DoubleCase& c : doubles) EXPECT_EQ(host_csv_double(c.text), c.value) << '"' << c.text << '"';
}

TEST(HostCsv, StrictNumbers) {
    struct IntCase {
        const char* text;
        bool ok;
        int value;
    };
    // The whole field must be a number, apart from blanks around it. A decimal point is accepted
    // and the fraction cut towards zero (-3.9 gives -3), but an exponent is refused. Too large a
    // value is still a success, clamped to INT_MAX.
    const IntCase ints[] = {
        {"42", true, 42},    {" -7\t", true, -7}, {"+3", true, 3},    {"7.9", true, 7},
        {"-3.9", true, -3},  {".5", true, 0},     {"3.", true, 3},    {"2147483648", true, INT_MAX},
        {"", false, 0},      {"  ", false, 0},    {"abc", false, 0},  {"12abc", false, 0},
        {"1;2;3", false, 0}, {"1e3", false, 0},   {"nan", false, 0},  {"-", false, 0},
        {".", false, 0},     {"1 2", false, 0},   {"0x10", false, 0}, {"--1", false, 0},
    };
    for (const IntCase& c : ints) {
        // No case expects -999, so a conversion that reports success without storing a value is
        // caught. What it leaves behind on failure is not checked.
        int value = -999;
        EXPECT_EQ(host_csv_parse_int(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    struct DoubleCase {
        const char* text;
        bool ok;
        double value;
    };
    // Unlike the integer form, overflow is refused here: "1e999" fails. So do the spelled-out nan
    // and infinity and hexadecimal numbers, which strtod would accept. "-0" compares equal to 0.0,
    // so its sign is not pinned.
    const DoubleCase doubles[] = {
        {"2.5", true, 2.5},  {" -0.125 ", true, -0.125}, {"1e3", true, 1000.0}, {"1E-2", true, 0.01},
        {".5", true, 0.5},   {"-0", true, 0.0},          {"abc", false, 0},     {"nan", false, 0},
        {"NaN", false, 0},   {"-inf", false, 0},         {"inf", false, 0},     {"infinity", false, 0},
        {"1e999", false, 0}, {"7x", false, 0},           {"", false, 0},        {"1e", false, 0},
        {"0x1p3", false, 0}, {"1.5.2", false, 0},        {"1;2", false, 0},     {"e5", false, 0},
    };
    for (const DoubleCase& c : doubles) {
        double value = -999;
        EXPECT_EQ(host_csv_parse_double(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(HostCsv, FieldThatIsNotANumberEndsTheRunNamingFileLineAndField) {
    TempMapset tmp;
    write_text(tmp.path("f.csv"), "year,1\n2020, 5 \n2021,\n2022,abc\n2023,\x1b[2J\n");
    CsvReader reader = host_csv_open(tmp.path("f.csv"), ",", 100);
    CsvRecord record;
    ASSERT_TRUE(host_csv_read(reader, record));
    ASSERT_TRUE(host_csv_read(reader, record));
    // The path is passed along because the error message names the file as well as the record's
    // line.
    EXPECT_EQ(host_csv_field_int(host_csv_path(reader), record, 0), 2020);
    EXPECT_EQ(host_csv_field_double(host_csv_path(reader), record, 1), 5.0);
    // The strict parser refuses an empty text, so the field readers have to treat a blank field
    // before they parse it.
    ASSERT_TRUE(host_csv_read(reader, record));
    // Blank gives 0, as it always did.
    EXPECT_EQ(host_csv_field_double(host_csv_path(reader), record, 1), 0.0);
    ASSERT_TRUE(host_csv_read(reader, record));
    EXPECT_EQ(fatal_message([&] { host_csv_field_double(host_csv_path(reader), record, 1); }),
              "File <" + tmp.path("f.csv") + ">, line 4, field 2 (\"abc\"): not a number");
    ASSERT_TRUE(host_csv_read(reader, record));
    // Control characters of the field are shown escaped.
    EXPECT_EQ(fatal_message([&] { host_csv_field_int(host_csv_path(reader), record, 1); }),
              "File <" + tmp.path("f.csv") + ">, line 5, field 2 (\"\\x1b[2J\"): not a number");
}

TEST(HostCsv, LineEndsAreCountedWhileReading) {
    TempMapset tmp;
    for (const auto& [text, ends] : std::vector<std::pair<std::string, long>>{{"a\nb\n", 2},
                                                                              {"a\r\nb\r\n", 2},
                                                                              {"a\rb\r", 2},
                                                                              {"a\nb", 1},
                                                                              {"a\r\n\r\n\n\rb\r", 5},
                                                                              {"", 0}}) {
        write_text(tmp.path("f.csv"), text);
        CsvReader reader = host_csv_open(tmp.path("f.csv"), ",", 100);
        read_all(reader);
        // Same counts as host_csv_count_line_ends, but gathered on the way through, with no second
        // pass over the file.
        EXPECT_EQ(host_csv_line_ends_read(reader), ends) << text;
    }
}

TEST(HostCsv, PipeIsReadOnceAndCannotBeRewound) {
    TempMapset tmp;
    const std::string path = tmp.path("pipe.csv");
    PipeFile pipe(path, "h\n1\n2\n");
    CsvReader reader = host_csv_open(path, ",", 100);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_all(reader).lines, (std::vector<std::string>{"h", "1", "2"}));
    // Counting with host_csv_count_line_ends would return to the start, which a pipe cannot do;
    // the count kept while reading is the one available here.
    EXPECT_EQ(host_csv_line_ends_read(reader), 3);
    const std::string msg = fatal_message([&] { host_csv_rewind(reader); });
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves the rest of its wording free.
    EXPECT_EQ(msg.rfind("File <" + path + "> cannot be read twice", 0), 0u) << msg;
    EXPECT_NE(msg.find("not a pipe"), std::string::npos) << msg;
}

TEST(HostCsv, DirectoryEndsTheRunWithTheReadError) {
    TempMapset tmp;
    CsvReader reader = host_csv_open(tmp.dir, ",", 100);
    // Linux lets a directory be opened for reading and fails only at the first read.
    if (!reader) GTEST_SKIP() << "this system does not open directories as files";
    CsvRecord record;
    const std::string msg = fatal_message([&] { host_csv_read(reader, record); });
    // The read error must not pass for the end of the file, or a directory would look like an
    // empty table. The line named is the one being attempted, hence 1.
    EXPECT_EQ(msg, "Cannot read line 1 of file <" + tmp.dir + ">: Is a directory");
}
