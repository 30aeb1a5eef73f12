// The release zip as a Windows user gets it: unpacked by the fixture, looked at here under Wine.
// Usage: package_tests <unpacked folder> <version> <built treelist.exe> <built noop.exe> <README.md>
#include "suite.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the registration hands the suite: the folder the zip was unpacked into, the version, then
// the built treelist.exe, noop.exe and README.md that the zip must hold.
std::string unpacked()
{
    return support::suite_path(0);
}
// The version as plain text, such as 1.2.3. It names the package folder and is compared with the
// version strings as it stands, and with the numeric versions through four_parts.
std::string version()
{
    return support::suite_arguments().at(1);
}

// Binary mode keeps line endings as they are, so contents compare byte for byte. A file that
// cannot be opened reads as empty.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder the zip holds everything in.
fs::path package_folder()
{
    return fs::path(unpacked()) / ("treelist-" + version() + "-win32");
}

// "1.2.3" as a fixed version of four parts, "1.2.3.0": parts that are not written count as 0.
std::string four_parts(const std::string& version)
{
    std::istringstream in(version);
    std::string part;
    std::string out;
    int count = 0;
    while (std::getline(in, part, '.')) {
        // Going through a number drops leading zeros, so "01" becomes "1", as in the numeric
        // resource fields. A part that does not start with a number makes stoul throw.
        out += (count ? "." : "") + std::to_string(std::stoul(part));
        ++count;
    }
    // "1.2.3" leaves count at 3, so one ".0" is added.
    for (; count < 4; ++count)
        out += ".0";
    return out;
}

std::string four_parts(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

// The version resource of a file, read the way Explorer's properties page reads it.
struct version_info {
    std::vector<char> data;
    std::string block; // "\StringFileInfo\<language><code page>\", from the first translation

    // Reads in two steps, and failure shows in what stays empty: data when there is no version
    // resource, block when the resource names no translation. The tests assert on each before
    // relying on it.
    explicit version_info(const std::string& path)
    {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        if (size == 0)
            return;
        data.resize(size);
        if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) {
            data.clear();
            return;
        }
        void* value = nullptr;
        UINT length = 0;
        // A translation is two words, language then code page, hence at least 4 bytes. Words
        // 0x0409 and 0x04B0 give the key part 040904B0.
        if (VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
            const WORD* translation = static_cast<const WORD*>(value);
            char name[64];
            std::snprintf(name, sizeof name, "\\StringFileInfo\\%04X%04X\\", translation[0], translation[1]);
            block = name;
        }
    }

    // The result points into data, so it must not outlive this object. Null when the resource or
    // its fixed part is absent.
    const VS_FIXEDFILEINFO* fixed() const
    {
        void* value = nullptr;
        UINT length = 0;
        if (data.empty() || !VerQueryValueA(data.data(), "\\", &value, &length) ||
            length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A string of the first translation; "<missing>" when there is none.
    std::string text(const std::string& key) const
    {
        void* value = nullptr;
        UINT length = 0;
        if (data.empty() || block.empty() ||
            !VerQueryValueA(data.data(), (block + key).c_str(), &value, &length))
            return "<missing>";
        return std::string(static_cast<const char*>(value));
    }
};

// A folder's name gets a trailing backslash, so a file of the same name does not pass for it. With
// the error code, a folder that cannot be opened gives an empty set, and the test fails on the
// comparison instead of an exception.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, error))
        names.insert(e.path().filename().string() + (e.is_directory() ? "\\" : ""));
    return names;
}

TEST(Zip, HoldsOneFolderWithTheTwoProgramsAndTheReadmeOnly)
{
    // Whole sets are compared, so an additional entry fails just as a missing one does.
    EXPECT_EQ(names_in(unpacked()), std::set<std::string>{"treelist-" + version() + "-win32\\"});
    EXPECT_EQ(names_in(package_folder()), (std::set<std::string>{"README.md", "noop.exe", "treelist.exe"}));
}

struct packaged_file {
    const char* name;
    std::size_t built; // the suite argument that names the file as built
};

// gtest prints a parameter with this; without it a failure would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const packaged_file& file)
{
    return out << file.name;
}

// The numbers follow the order of the suite's arguments, where 0 is the unpacked folder and 1 the
// version.
const packaged_file packaged_files[] = {
    {"treelist.exe", 2},
    {"noop.exe", 3},
    {"README.md", 4},
};

class Packaged : public testing::TestWithParam<packaged_file> {};

TEST_P(Packaged, IsTheFileAsBuilt)
{
    const std::string packaged = read_file(package_folder() / GetParam().name);
    const std::string built_path = support::suite_path(GetParam().built);
    const std::string built = read_file(built_path);
    // Two unreadable files would both read as empty and compare equal, so the built one must have
    // content.
    ASSERT_FALSE(built.empty()) << "cannot read " << built_path;
    // EXPECT_TRUE rather than EXPECT_EQ, which would print both programs' bytes on a mismatch; the
    // sizes are shown instead.
    EXPECT_TRUE(packaged == built) << GetParam().name << " in the zip differs from " << built_path << " ("
                                   << packaged.size() << " against " << built.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Files, Packaged, testing::ValuesIn(packaged_files),
                         [](const testing::TestParamInfo<packaged_file>& param) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "treelist.exe" becomes "treelist_exe".
                             std::string name = param.param.name;
                             for (char& c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

struct program_case {
    const char* base_name;
};

std::ostream& operator<<(std::ostream& out, const program_case& program)
{
    return out << program.base_name;
}

// Carries the parameter type only. Its instances run under the prefix "Programs/", which keeps
// them apart from the plain TEST that uses the same suite name.
class VersionResource : public testing::TestWithParam<program_case> {};

TEST_P(VersionResource, CarriesTheProjectVersionAndTheFilesOwnName)
{
    const std::string base = GetParam().base_name;
    const std::string path = (package_folder() / (base + ".exe")).string();
    const version_info info(path);
    ASSERT_FALSE(info.data.empty()) << "no version resource in " << path << ", error " << GetLastError();

    const VS_FIXEDFILEINFO* fixed = info.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Both sides are brought to four parts, so a version of three parts matches a resource ending
    // in .0. The strings further down must equal the version as written.
    EXPECT_EQ(four_parts(fixed->dwFileVersionMS, fixed->dwFileVersionLS), four_parts(version()))
        << "FILEVERSION";
    EXPECT_EQ(four_parts(fixed->dwProductVersionMS, fixed->dwProductVersionLS), four_parts(version()))
        << "PRODUCTVERSION";
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only flags that the mask marks as valid count.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "marked debug, pre-release or patched";

    // Without a translation each lookup below would give "<missing>"; stopping here reports the
    // cause once.
    ASSERT_FALSE(info.block.empty()) << "no translation in the version resource";
    EXPECT_EQ(info.text("ProductVersion"), version());
    EXPECT_EQ(info.text("FileVersion"), version());
    EXPECT_EQ(info.text("ProductName"), "treelist");
    EXPECT_EQ(info.text("OriginalFilename"), base + ".exe");
    EXPECT_EQ(info.text("InternalName"), base);
    const std::string description = info.text("FileDescription");
    // An absent description and one that is present but empty are different failures, so each has
    // its own check.
    EXPECT_NE(description, "<missing>");
    EXPECT_NE(description, "");
}

const program_case programs[] = {{"treelist"}, {"noop"}};

INSTANTIATE_TEST_SUITE_P(Programs, VersionResource, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<program_case>& param) {
                             return std::string(param.param.base_name);
                         });

// The two descriptions tell the programs apart in Explorer.
TEST(VersionResource, DescriptionsDiffer)
{
    const version_info treelist((package_folder() / "treelist.exe").string());
    const version_info noop((package_folder() / "noop.exe").string());
    // Two absent descriptions both read "<missing>", are therefore equal, and fail here too.
    EXPECT_NE(treelist.text("FileDescription"), noop.text("FileDescription"));
}

} // namespace
