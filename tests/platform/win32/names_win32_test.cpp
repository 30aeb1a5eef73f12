// The Win32 layer's naming rules on find records made by hand, as volumes without short names
// (ReFS, NTFS with 8.3 names off) and foreign file systems give them, which Wine never does: it
// makes a short name for every name that is no 8.3 name. Linked with the strict conversions, and
// run in code page 1252 and in 65001 (ctest entries of their own).
#include "fs.h"
#include "names_win32.h"
#include "strict_calls_win32.h"
#include "win32_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

struct name_case {
    const wchar_t* name;
    const wchar_t* short_name;
    const char* cp1252;   // what the listing writes in code page 1252
    const char* cp65001;  // and in 65001
    const wchar_t* opens; // the name the walk appends to go below it; null: not entered
};

// Names without short names, then names Windows never allows, with the short names Wine makes
// for them (some holding a backslash or a colon themselves).
const name_case cases[] = {
    {L"plain.txt", L"", "plain.txt", "plain.txt", L"plain.txt"},
    {L"caf\u00E9", L"", "caf\xE9", "caf\xC3\xA9", L"caf\u00E9"},
    {L"\u65E5\u672C", L"", "??", "\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
    {L"\U0001F600.txt", L"", "?.txt", "\xF0\x9F\x98\x80.txt", L"\U0001F600.txt"},
    {L"\U0001F600\U0001F601x\u00E9", L"", "??x\xE9", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81x\xC3\xA9",
     L"\U0001F600\U0001F601x\u00E9"},
    {L"\u65E5\u672C.txt", L"NIHON~1.TXT", "NIHON~1.TXT", "\xE6\x97\xA5\xE6\x9C\xAC.txt", L"\u65E5\u672C.txt"},
    // Stray surrogates: no code page holds them.
    {L"a\xD800z", L"", "a?z", "a?z", L"a\xD800z"},
    {L"\xDC00\xD83D", L"", "??", "??", L"\xDC00\xD83D"},
    // Names Windows never allows.
    {L"b*d", L"B_D~~KLA", "B_D~~KLA", "B_D~~KLA", L"B_D~~KLA"},
    {L"e\"d", L"", "e?d", "e?d", nullptr},
    {L"a\\b", L"A\\B~~ARY", "a?b", "a?b", nullptr},
    {L"..\\out", L"_~~~~FWM.\\OU", "..?out", "..?out", nullptr},
    {L"c:d", L"C:D~~KNE", "c?d", "c?d", nullptr},
    {L"l\nd \"Z:\\forged\\\"", L"LINE~Z2G", "LINE~Z2G", "LINE~Z2G", L"LINE~Z2G"},
    {L"l\nd \"Z:\\forged\\\"", L"", "l?d ?Z??forged??", "l?d ?Z??forged??", nullptr},
    {L"<|>?/\x7F", L"", "?????\x7F", "?????\x7F", nullptr},
    {L"\u65E5\t\U0001F600", L"", "???", "\xE6\x97\xA5?\xF0\x9F\x98\x80", nullptr},
    // A trailing dot or space: the long form of the wide path opens the name as it is.
    {L"trail.", L"TRAI~DS2", "TRAI~DS2", "TRAI~DS2", L"trail."},
    {L"dir. .", L"", "dir???", "dir???", L"dir. ."},
    {L"...", L"", "???", "???", L"..."},
    {L"\u65E5 ", L"", "??", "\xE6\x97\xA5?", L"\u65E5 "},
    // A short name that is no better than the name is not used.
    {L"x*y", L"X*Y~1", "x?y", "x?y", nullptr},
    {L"end.", L"END.", "end?", "end?", L"end."},
    // The directory's own entries stay what they are.
    {L".", L"", ".", ".", L"."},
    {L"..", L"", "..", "..", L".."},
};

WIN32_FIND_DATAW find_record(const wchar_t* name, const wchar_t* short_name)
{
    WIN32_FIND_DATAW found{};
    found.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    std::wcscpy(found.cFileName, name);
    std::wcscpy(found.cAlternateFileName, short_name);
    return found;
}

std::string expected_name(const name_case& c)
{
    return GetACP() == 65001 ? c.cp65001 : c.cp1252;
}

class Names : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GetACP() == 1252 || GetACP() == 65001) << "run with LC_ALL=C.UTF-8 or hi_IN.UTF-8";
    }
};

// The listing's name for each record, in the process's code page.
TEST_F(Names, WrittenExactShortOrOneQuestionMarkEach)
{
    const name_conversion conversion = conversion_for(GetACP());
    for (const name_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        dir_entry entry;
        static_cast<WIN32_FIND_DATAW&>(entry) = find_record(c.name, c.short_name);
        name_entry(conversion, entry);
        EXPECT_EQ(std::string(entry.name), expected_name(c));
    }
}

// The walk goes below each record by the wide path, through the form that opens the entry: the
// wide path holds the root in the long form and then that name.
TEST_F(Names, WalkedBelowByTheFormThatOpensIt)
{
    const std::wstring root = L"\\\\?\\Z:\\root\\";
    const auto shared = std::make_unique<dir_shared>();
    dir_shared& s = *shared;
    s.conversion = conversion_for(GetACP());
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, 4096));
    for (const name_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        std::wcscpy(s.wide, root.c_str());
        dir_handle parent{};
        parent.shared = &s;
        parent.wide_length = root.size();
        dir_entry entry;
        static_cast<WIN32_FIND_DATAW&>(entry) = find_record(c.name, c.short_name);
        name_entry(s.conversion, entry);
        // The record a read keeps of it.
        dir_key key;
        entry_sink sink{&range, 0, false};
        ASSERT_TRUE(sink_add(sink, "n", 1, true, nullptr, &key, key_of(entry, key)));
        dir_handle child{};
        const bool entered = dir_open(child, parent, *reinterpret_cast<const entry_record*>(range.base), 0);
        EXPECT_EQ(entered, c.opens != nullptr);
        if (entered && c.opens) {
            EXPECT_EQ(std::wstring(s.wide, child.wide_length), root + c.opens + L"\\");
            dir_close(child);
        }
    }
    storage_release(range);
}

// An entry of a read made by hand, and whether the walk goes below its record.
struct read_case {
    const wchar_t* name;
    const wchar_t* short_name;
    bool directory;
    bool entered;
};

// Appends the record a read makes of `c` to `sink`.
void add_read(entry_sink& sink, const name_conversion& conversion, const read_case& c)
{
    dir_entry entry;
    static_cast<WIN32_FIND_DATAW&>(entry) = find_record(c.name, c.short_name);
    if (!c.directory)
        entry.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    name_entry(conversion, entry);
    dir_key key;
    const std::size_t key_bytes = c.directory ? key_of(entry, key) : 0;
    ASSERT_TRUE(sink_add(sink, entry.name, std::strlen(entry.name), c.directory, nullptr, &key, key_bytes));
}

// Whether dir_open goes below each record of range[from, end), in order; a file's is false.
std::vector<bool> entered_records(dir_shared& s, const storage_range& range, std::size_t from,
                                  std::size_t end)
{
    const std::wstring root = L"\\\\?\\Z:\\root\\";
    std::vector<bool> out;
    for (std::size_t at = from; at < end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(range.base + at);
        std::wcscpy(s.wide, root.c_str());
        dir_handle parent{};
        parent.shared = &s;
        parent.wide_length = root.size();
        dir_handle child{};
        out.push_back(entry.is_directory && dir_open(child, parent, entry, 0));
        at += entry.bytes;
    }
    return out;
}

// Wine gives sibling names whose Unix bytes are no UTF-8 one name (each such byte U+FFFD, the short
// name alike), which opens one of them whichever record it is reached from: of subdirectories that
// one wide name opens, only the first is entered, and every record stays. Names alike in the
// listing but opened by names of their own are each entered; so is a name that differs in case.
TEST_F(Names, ADirectoryOpenedByOneNameIsEnteredOnce)
{
    const auto shared = std::make_unique<dir_shared>();
    dir_shared& s = *shared;
    s.conversion = conversion_for(GetACP());
    const read_case above = {L"D\uFFFD", L"D_~~~AG0", true, true};
    const read_case read[] = {
        {L"D\uFFFD", L"D_~~~AG0", true, true},
        {L"f\uFFFD", L"F_~~~AGK", false, false},
        {L"f\uFFFD", L"F_~~~AGK", false, false},
        {L"D\uFFFD", L"D_~~~AG0", true, false},
        {L"D\uFFFD", L"D_~~~AG0", false, false},
        {L"d\uFFFD", L"D_~~~AG1", true, true},
        // "??" in code page 1252, each opened by its own name.
        {L"\u65E5\u672C", L"", true, true},
        {L"\u672C\u65E5", L"", true, true},
        // Opened by their short names, one of them twice.
        {L"b*d", L"B_D~~KLA", true, true},
        {L"b?d", L"B_D~~KLA", true, false},
        {L"B_D~~KLA", L"", true, false},
        // Nothing opens these: they take no part.
        {L"e\"d", L"", true, false},
        {L"e\"d", L"", true, false},
        {L"D\uFFFD", L"D_~~~AG0", true, false},
    };
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, 65536));
    entry_sink sink{&range, 0, false};
    // A record of the level above, before the read's own: not one of its names.
    add_read(sink, s.conversion, above);
    const std::size_t from = sink.end;
    std::vector<bool> want;
    for (const read_case& c : read) {
        add_read(sink, s.conversion, c);
        want.push_back(c.entered);
    }
    const std::string before(range.base, sink.end);
    ASSERT_TRUE(mark_repeated_directories(sink, from));
    EXPECT_FALSE(sink.refused);
    EXPECT_EQ(entered_records(s, range, from, sink.end), want);
    // Every record kept as it was read, but the marks.
    std::size_t records = 0;
    for (std::size_t at = from; at < sink.end; ++records) {
        const auto& entry = *reinterpret_cast<const entry_record*>(range.base + at);
        const auto& was = *reinterpret_cast<const entry_record*>(before.data() + at);
        EXPECT_EQ(std::string(entry_name(entry)), std::string(entry_name(was)));
        EXPECT_EQ(entry.is_directory, was.is_directory);
        at += entry.bytes;
    }
    EXPECT_EQ(records, std::size(read));
    EXPECT_EQ(entered_records(s, range, 0, from), std::vector<bool>{true});
    storage_release(range);
}

// A wide directory: each name once, but for two repeated far apart; the first of each is entered.
// Where the table of names does not fit the reservation, the read is refused, never half checked.
TEST_F(Names, RepeatsFoundInAWideDirectoryAndTheCheckRefusedWhereItCannotBeMade)
{
    const auto shared = std::make_unique<dir_shared>();
    dir_shared& s = *shared;
    s.conversion = conversion_for(GetACP());
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, std::size_t{1} << 23));
    entry_sink sink{&range, 0, false};
    constexpr int wide = 40000;
    std::vector<std::wstring> names;
    for (int i = 0; i < wide; ++i)
        names.push_back(L"d" + std::to_wstring(i));
    names.push_back(L"d12345");
    names.push_back(L"d0");
    std::vector<bool> want;
    for (const std::wstring& name : names) {
        add_read(sink, s.conversion, {name.c_str(), L"", true, true});
        want.push_back(want.size() < static_cast<std::size_t>(wide));
    }
    ASSERT_TRUE(mark_repeated_directories(sink, 0));
    EXPECT_EQ(entered_records(s, range, 0, sink.end), want);
    storage_release(range);

    // Records that fill all but a few bytes of one page.
    ASSERT_TRUE(storage_reserve(range, 4096));
    entry_sink full{&range, 0, false};
    for (int i = 0; full.end + 128 < range.reserved; ++i)
        add_read(full, s.conversion, {(L"dir" + std::to_wstring(i)).c_str(), L"", true, true});
    EXPECT_FALSE(mark_repeated_directories(full, 0));
    EXPECT_TRUE(full.refused);
    storage_release(range);
}

// The layer's choice of flags and arguments converts, in code pages a process can have as its ANSI
// code page and in UTF-7, which takes no flags at all (Wine has none of the others); a character
// the code page lacks, or a stray surrogate, is never exact.
TEST(StrictConversions, TakeWhatTheLayerChoosesForEachCodePage)
{
    struct conversion_case {
        UINT code_page;
        const wchar_t* text;
        int bytes; // 0: not exact
    };
    const conversion_case conversions[] = {
        {1252, L"ab", 2},     {1252, L"caf\u00E9", 4},   {932, L"\u65E5\u672C", 4},
        {936, L"ab", 2},      {65001, L"\U0001F600", 4}, {65000, L"ab", 2},
        {1252, L"\u2603", 0}, {932, L"caf\u00E9", 0},    {65001, L"a\xD800", 0},
    };
    for (const conversion_case& c : conversions) {
        SCOPED_TRACE(testing::Message()
                     << c.code_page << " " << testing::PrintToString(std::wstring(c.text)));
        char out[16];
        bool exact = false;
        const int size = to_code_page(conversion_for(c.code_page), c.text,
                                      static_cast<int>(std::wcslen(c.text)), out, sizeof out, exact);
        EXPECT_EQ(exact, c.bytes != 0);
        if (c.bytes != 0) {
            EXPECT_EQ(size, c.bytes);
        }
    }
}

// The layer's choice is one Windows takes in every code page that can be a process's ANSI code
// page, GB18030 (54936) among them, which takes only what UTF-8 takes and which Wine lacks.
TEST(StrictConversions, LayerChoosesWhatWindowsTakes)
{
    for (const UINT code_page : {874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u,
                                 1256u, 1257u, 1258u, 54936u, 65001u}) {
        const name_conversion conversion = conversion_for(code_page);
        EXPECT_EQ(strict_refusal(code_page, conversion.flags, conversion.reports_default), 0u) << code_page;
    }
}

// The strict conversions refuse what Windows documents it refuses, whatever the process's code
// page, and let the rest through: were they lenient, the suites over them would prove nothing.
TEST(StrictConversions, RefuseWhatWindowsRefuses)
{
    struct call {
        UINT code_page;
        DWORD flags;
        bool asks_default;
        DWORD error; // 0: converts
    };
    const call calls[] = {
        {CP_UTF8, WC_NO_BEST_FIT_CHARS, false, ERROR_INVALID_FLAGS},
        {CP_UTF8, 0, true, ERROR_INVALID_PARAMETER},
        {CP_UTF8, WC_ERR_INVALID_CHARS, false, 0},
        {CP_UTF8, 0, false, 0},
        {54936, WC_NO_BEST_FIT_CHARS, false, ERROR_INVALID_FLAGS},
        {54936, WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS, false, ERROR_INVALID_FLAGS},
        {1252, WC_ERR_INVALID_CHARS, false, ERROR_INVALID_FLAGS},
        {1252, WC_NO_BEST_FIT_CHARS, true, 0},
        {50220, WC_NO_BEST_FIT_CHARS, false, ERROR_INVALID_FLAGS},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(testing::Message() << c.code_page << " flags " << c.flags);
        char out[16];
        BOOL used = FALSE;
        SetLastError(0);
        const int size = wide_to_code_page(c.code_page, c.flags, L"ab", -1, out, sizeof out, nullptr,
                                           c.asks_default ? &used : nullptr);
        EXPECT_EQ(size, c.error ? 0 : 3);
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    wchar_t wide[4];
    EXPECT_EQ(code_page_to_wide(CP_UTF8, MB_PRECOMPOSED, "ab", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(code_page_to_wide(CP_UTF8, MB_ERR_INVALID_CHARS, "ab", -1, wide, 4), 3);
}

} // namespace
