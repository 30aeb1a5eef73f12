// Looks inside the built noop.exe: the manifest it carries as a resource, and the PE headers
// that make it a self-contained 32-bit console program.
#include "suite.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks a built program in two ways. The manifest tests load it as a data file through module and
// go through the Windows resource calls, then compare the resource with the source file and pick
// its attributes out with regular expressions. The header test does without the loader: pe_image
// reads the file's bytes, finds the headers and sections, and follows RVAs to the import names.
// Both ways lean on read_file, which gives an empty string for a file it cannot open, so callers
// must check for that.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns the handle for one test. Loading as a data file maps the program without running its code
// or loading its imports, which is enough for the resource calls. Copying is deleted so that
// FreeLibrary runs once for a handle; h is null when loading failed, and tests assert on it first.
struct module {
    HMODULE h = nullptr;
    explicit module(const std::string& path)
        : h(LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE))
    {}
    module(const module&) = delete;
    module& operator=(const module&) = delete;
    ~module()
    {
        if (h)
            FreeLibrary(h);
    }
};

// Called back for each resource name; `names` carries the address of the caller's vector. A name
// may be a small integer in place of a pointer, and reading that as a string would crash, so id 1
// is stored as "#1". TRUE keeps the enumeration going.
BOOL CALLBACK collect_name(HMODULE, LPCSTR, LPSTR name, LONG_PTR names)
{
    auto* out = reinterpret_cast<std::vector<std::string>*>(names);
    out->push_back(IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name))
                                        : std::string(name));
    return TRUE;
}

// Every attribute of every `element` in `xml`, one map per occurrence.
std::vector<std::map<std::string, std::string>> elements(const std::string& xml, const std::string& element)
{
    std::vector<std::map<std::string, std::string>> found;
    // The name must be followed by a blank, a slash or the closing bracket, so a longer element
    // name that merely starts the same does not match.
    std::regex tag("<\\s*" + element + "(\\s[^>]*)?/?>");
    std::regex attribute(R"re(([A-Za-z_:][-\w.:]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    for (auto t = std::sregex_iterator(xml.begin(), xml.end(), tag); t != std::sregex_iterator(); ++t) {
        std::map<std::string, std::string> attributes;
        // For <x a="1"/> this is ` a="1"/`: the trailing slash is caught too, but the attribute
        // pattern passes over it. It is empty for an element without attributes, which still adds
        // an empty map.
        std::string inside = (*t)[1].str();
        // Group 2 holds a double-quoted value and group 3 a single-quoted one; testing `matched`
        // keeps an empty "" apart from the other form.
        for (auto a = std::sregex_iterator(inside.begin(), inside.end(), attribute);
             a != std::sregex_iterator(); ++a)
            attributes[(*a)[1].str()] = (*a)[2].matched ? (*a)[2].str() : (*a)[3].str();
        found.push_back(attributes);
    }
    return found;
}

TEST(Manifest, IsTheOnlyManifestResourceAndHasIdOne)
{
    module m(support::program_under_test());
    ASSERT_NE(m.h, nullptr) << "LoadLibraryExA failed, error " << GetLastError();
    std::vector<std::string> names;
    // With no manifest the callback is not called, so names stays empty and the comparison fails.
    EnumResourceNamesA(m.h, RT_MANIFEST, collect_name, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_EQ(names, std::vector<std::string>{"#1"});
}

TEST(Manifest, AsksForTheCallersLevelWithoutUiAccess)
{
    module m(support::program_under_test());
    ASSERT_NE(m.h, nullptr) << "LoadLibraryExA failed, error " << GetLastError();
    HRSRC found = FindResourceA(m.h, MAKEINTRESOURCEA(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr) << "no RT_MANIFEST resource 1 in " << support::program_under_test();
    HGLOBAL loaded = LoadResource(m.h, found);
    ASSERT_NE(loaded, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    ASSERT_NE(bytes, nullptr);
    // The size is passed because a resource need not end in a zero byte.
    std::string manifest(bytes, SizeofResource(m.h, found));

    // The resource is the manifest file itself, not a stale or generated one.
    ASSERT_FALSE(support::suite_path(1).empty());
    std::string source = read_file(support::suite_path(1));
    ASSERT_FALSE(source.empty()) << "cannot read " << support::suite_path(1);
    EXPECT_EQ(manifest, source);

    auto levels = elements(manifest, "requestedExecutionLevel");
    ASSERT_EQ(levels.size(), 1u) << manifest;
    EXPECT_EQ(levels[0]["level"], "asInvoker");
    EXPECT_EQ(levels[0]["uiAccess"], "false");
    // The lookups above add a missing attribute as an empty value, so this count catches
    // additional attributes; a missing one has already failed its own comparison.
    EXPECT_EQ(levels[0].size(), 2u) << "unexpected attributes on requestedExecutionLevel";
}

// The headers of a PE file read straight from disk, with RVAs mapped through its sections.
struct pe_image {
    std::string bytes;
    // Points into bytes, so it is valid only while that string stays unchanged and in place. Null
    // when the file is too short or has no DOS header; the PE signature itself is left to the
    // test.
    const IMAGE_NT_HEADERS32* nt = nullptr;
    std::vector<IMAGE_SECTION_HEADER> sections;

    explicit pe_image(const std::string& path) : bytes(read_file(path))
    {
        if (bytes.size() < sizeof(IMAGE_DOS_HEADER))
            return;
        IMAGE_DOS_HEADER dos;
        std::memcpy(&dos, bytes.data(), sizeof dos);
        // e_lfanew is signed: a negative value has to be refused before the cast turns it into a
        // huge offset.
        if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
            static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > bytes.size())
            return;
        nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes.data() + dos.e_lfanew);
        // The section table follows the optional header, whose length the file states itself. With
        // e_lfanew 128 and an optional header of 224 bytes it starts at 128 + 24 + 224 = 376.
        std::size_t first = static_cast<std::size_t>(dos.e_lfanew) +
                            offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                            nt->FileHeader.SizeOfOptionalHeader;
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            std::size_t at = first + i * sizeof(IMAGE_SECTION_HEADER);
            if (at + sizeof(IMAGE_SECTION_HEADER) > bytes.size())
                break;
            IMAGE_SECTION_HEADER s;
            std::memcpy(&s, bytes.data() + at, sizeof s);
            sections.push_back(s);
        }
    }

    // Offset in the file of `rva`, or 0 where no section holds it.
    std::size_t offset(DWORD rva) const
    {
        for (const IMAGE_SECTION_HEADER& s : sections) {
            // Either size can be the larger: raw data is padded to the file alignment, while
            // zero-filled data takes up memory only.
            DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
                // For a section at RVA 0x5000 with raw data at 0x2400, RVA 0x503C lies at 0x243C
                // in the file.
                std::size_t at = rva - s.VirtualAddress + s.PointerToRawData;
                return at < bytes.size() ? at : 0;
            }
        }
        return 0;
    }

    // Names of the imported DLLs, lower-cased.
    std::set<std::string> imports() const
    {
        std::set<std::string> names;
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        std::size_t at = offset(dir.VirtualAddress);
        // The table has no count: a descriptor whose Name is 0 ends it. A program without an
        // import directory gives offset 0 and an empty set.
        for (; at != 0 && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= bytes.size();
             at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR d;
            std::memcpy(&d, bytes.data() + at, sizeof d);
            if (d.Name == 0)
                break;
            std::size_t name = offset(d.Name);
            std::string dll = name ? std::string(bytes.c_str() + name) : "<bad name rva>";
            // DLL names ignore case on Windows, and linkers write them either way.
            std::transform(dll.begin(), dll.end(), dll.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            names.insert(dll);
        }
        return names;
    }
};

TEST(Image, IsA32BitConsoleProgramImportingOnlyKernel32AndMsvcrt)
{
    pe_image pe(support::program_under_test());
    ASSERT_NE(pe.nt, nullptr) << support::program_under_test() << " is not a PE file";
    EXPECT_EQ(pe.nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(pe.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    // Stops here on a mismatch, since a 64-bit optional header keeps its data directories at
    // another offset and imports() would read the wrong fields.
    ASSERT_EQ(pe.nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC) << "not PE32";
    EXPECT_EQ(pe.nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(pe.imports(), (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

} // namespace
