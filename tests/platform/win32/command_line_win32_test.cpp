// The root argument read again from the UTF-16 command line: the split against the run-time's own
// (a child that reports its arguments), and the comparison with the run-time's argument 1. Linked
// with the strict conversions; run in code pages 1252, 932 and 65001 (ctest entries of their own).
#include "command_line_win32.h"
#include "names_win32.h"

#include "suite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every argument of `line`, read in pieces of `capacity` units.
std::vector<std::wstring> split(const std::wstring& line, std::size_t capacity)
{
    std::vector<std::wstring> out;
    argument_cursor cursor;
    for (unsigned index = 0; argument_start(line.c_str(), index, cursor); ++index) {
        std::wstring argument;
        wchar_t piece[8];
        while (const std::size_t count = argument_read(cursor, piece, capacity))
            argument.append(piece, count);
        out.push_back(argument);
    }
    return out;
}

// The arguments a child's run-time splits `line` into, in the process's code page.
std::vector<std::string> run_time_split(const std::wstring& line)
{
    support::options options;
    options.program = support::program_under_test();
    options.wide_command_line = line;
    const support::result result = support::spawn(options);
    EXPECT_TRUE(result.started()) << result.error;
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < result.out.size();) {
        const std::size_t end = result.out.find('\0', at);
        out.push_back(result.out.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Quotes, backslashes and blanks wherever they change the split, in the program's name too; a
// double-byte character whose second byte is a backslash; characters some code pages lack.
const wchar_t* const lines[] = {
    L"prog a b",
    L"\"prog\" a b",
    L"\"pro\"g a",
    L"\"prog\"a b",
    L"pr\"og a\" b",
    L"\"prog a b",
    L"\"prog\\\" a\" b",
    L"  prog a",
    L"\tprog\ta",
    L"prog",
    L"prog ",
    L"prog \t x\t y  ",
    L"prog \"a b\" c",
    L"prog \"a\"\"b\" c",
    L"prog \"a\"\"b c\" d",
    L"prog a\"\"b c",
    L"prog \"\" c",
    L"prog \"\"\"\" c",
    L"prog \"\"\"\"\"\" c",
    L"prog a\\\\b c",
    L"prog a\\\\\"b c\" d",
    L"prog a\\\\\\\"b c",
    L"prog a\\\\\\\\\"b\"c d",
    L"prog \"a\\\\\"\"b\" c",
    L"prog \"C:\\data\\\" extra",
    L"prog \"C:\\Program Files\\\" ",
    L"prog \"C:\\data\\\" \t ",
    L"prog \"C:\\data\\\\\" extra",
    L"prog C:\\data\\ extra",
    L"prog *.txt ?",
    L"prog \"\u8868\\\" x",
    L"prog \u8868\\\"x y\"",
    L"prog \"\\\u8868\\\\\" x",
    L"prog caf\u00E9 \"\u00E9 \u00E9\"",
    L"prog \U0001F600 \"\U0001F600\"\U0001F600",
};

// Each argument the code page holds is the run-time's own, byte for byte, read in pieces of any
// size; the count of arguments is the run-time's whatever they hold.
TEST(CommandLine, SplitAsTheRunTimeSplitsIt)
{
    const name_conversion conversion = conversion_for(GetACP());
    for (const wchar_t* line : lines) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(line)));
        const std::vector<std::string> reported = run_time_split(line);
        for (const std::size_t capacity : {2u, 3u, 8u}) {
            const std::vector<std::wstring> ours = split(line, capacity);
            ASSERT_EQ(ours.size(), reported.size());
            for (std::size_t i = 0; i < ours.size(); ++i) {
                char out[256];
                bool exact = ours[i].empty();
                const int size = ours[i].empty()
                                     ? 0
                                     : to_code_page(conversion, ours[i].c_str(),
                                                    static_cast<int>(ours[i].size()), out, sizeof out, exact);
                if (exact) {
                    EXPECT_EQ(std::string(out, static_cast<std::size_t>(size)), reported[i]) << i;
                }
            }
        }
    }
}

struct root_case {
    const wchar_t* line;
    const char* argument; // what the run-time handed over as argument 1
    bool cp1252;          // whether it is the root the line names, in code page 1252
    bool cp65001;         // and in 65001
};

const root_case root_cases[] = {
    // Argument 1 alone decides.
    {L"\"C:\\\u2603bin\\treelist.exe\" C:\\data", "C:\\data", true, true},
    {L"\u041F\u0440\u043E\\treelist C:\\data", "C:\\data", true, true},
    {L"treelist C:\\data \u2603 \uFF3C", "C:\\data", true, true},
    {L"treelist \"C:\\data\\\" \u2603", "C:\\data\" \xE2\x98\x83", false, true},
    {L"treelist \"C:\\data\\\" extra", "C:\\data\" extra", true, true},
    // The blank a command prompt leaves before a redirect is the argument's, after its quote.
    {L"treelist \"C:\\Program Files\\\" ", "C:\\Program Files\" ", true, true},
    {L"treelist \"C:\\Program Files\\\" ", "C:\\Program Files\"", false, false},
    {L"treelist \"\"", "", true, true},
    {L"treelist", "", false, false},
    // Byte for byte, to its end.
    {L"treelist C:\\data", "C:\\dat", false, false},
    {L"treelist C:\\data", "C:\\data2", false, false},
    {L"treelist caf\u00E9", "caf\xE9", true, false},
    {L"treelist caf\u00E9", "caf\xC3\xA9", false, true},
    // Never by best fit, never a character the code page lacks.
    {L"treelist C:\\d\uFF3Cx", "C:\\d\\x", false, false},
    {L"treelist C:\\\u2603", "C:\\?", false, false},
    {L"treelist C:\\\u2603", "C:\\\xE2\x98\x83", false, true},
    {L"treelist a\xD800z", "a?z", false, false},
    // A pair whose halves a dropped quote parts on the line is one character of the argument.
    {L"treelist \xD83D\"\xDE00\"", "\xF0\x9F\x98\x80", false, true},
};

class RootArgument : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GetACP() == 1252 || GetACP() == 65001) << "run with LC_ALL=C.UTF-8 or hi_IN.UTF-8";
    }
};

TEST_F(RootArgument, ExactOnlyWhereItIsTheRootTheLineNames)
{
    const name_conversion conversion = conversion_for(GetACP());
    for (const root_case& c : root_cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
        EXPECT_EQ(root_argument_exact(conversion, c.line, c.argument),
                  GetACP() == 65001 ? c.cp65001 : c.cp1252);
    }
}

// Arguments longer than a piece of the comparison: a surrogate pair and a run of backslashes
// before a quote at every offset, so that one straddles each piece boundary.
TEST_F(RootArgument, PairsAndBackslashRunsAcrossPieces)
{
    const name_conversion conversion = conversion_for(GetACP());
    for (std::size_t offset = 0; offset < 300; ++offset) {
        SCOPED_TRACE(offset);
        const std::wstring pair_line = L"treelist " + std::wstring(offset, L'a') + L"\U0001F600z";
        const std::string pair_argument = std::string(offset, 'a') + "\xF0\x9F\x98\x80z";
        EXPECT_EQ(root_argument_exact(conversion, pair_line.c_str(), pair_argument.c_str()),
                  GetACP() == 65001);
        const std::wstring slash_line = L"treelist " + std::wstring(2 * offset, L'\\') + L"\"x y\"";
        const std::string slash_argument = std::string(offset, '\\') + "x y";
        EXPECT_TRUE(root_argument_exact(conversion, slash_line.c_str(), slash_argument.c_str()));
    }
}

} // namespace
