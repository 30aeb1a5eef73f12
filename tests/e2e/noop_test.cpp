// Starts the real noop under many command lines and standard-stream setups. Every run must end
// with status 0, leave standard input unread, write nothing to standard output or error, and
// create nothing in its current directory.
#include "child_process.h"
#include "scratch.h"
#include "suite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class stream { pipe, file, absent };
enum class environment { inherited, empty };

struct run_case {
    const char* name;
    // What follows the quoted program name on the command line, byte for byte. The POSIX build
    // has no command line and passes these split at spaces, one argument per word.
    std::string arguments;
    // Non-zero: `arguments` is repeated (the last copy cut short) until the whole command line,
    // program name included, is exactly this many bytes.
    std::size_t command_line_bytes = 0;
    stream in = stream::pipe;
    stream out = stream::pipe;
    stream err = stream::pipe;
    environment env = environment::inherited;
    // No command line at all, not even the program name: the entry sees no arguments.
    bool bare = false;
};

void PrintTo(const run_case& c, std::ostream* os)
{
    *os << c.name;
}

const char* const stdin_text = "input that noop must leave unread\n";

std::vector<run_case> run_cases()
{
    using s = stream;
    std::vector<run_case> cases = {
        {"no_arguments", ""},
        {"empty_command_line", "", 0, s::pipe, s::pipe, s::pipe, environment::inherited, true},
        {"quotes", R"(a "b c" "d\"e" \\"f g\\\" "" """ 'h i' "unterminated)"},
        {"wildcards", R"(* *.* ?.exe ..\* C:\*\*.txt "*" [a-z]* ~ %PATH% $HOME)", 0, s::file, s::file,
         s::file},
        {"options_and_separators", "/? -h --help -- /c dir & | > < ^ ;", 0, s::pipe, s::file, s::pipe},
        {"high_bytes", "\xe9t\xe9 \x81\x40 \xff\xfe \x7f", 0, s::file, s::pipe, s::file},
        {"many_short_arguments_30000_bytes", "x ", 30000},
        {"one_argument_30000_bytes", "y", 30000, s::file, s::file, s::file},
        {"quoted_arguments_30000_bytes", "\"a b\" ", 30000, s::absent, s::absent, s::absent},
        {"stdin_file", "", 0, s::file, s::pipe, s::pipe},
        {"stdout_file", "", 0, s::pipe, s::file, s::pipe},
        {"stderr_file", "", 0, s::pipe, s::pipe, s::file},
        {"all_files", "", 0, s::file, s::file, s::file},
        {"stdin_absent", "", 0, s::absent, s::pipe, s::pipe},
        {"stdout_absent", "", 0, s::pipe, s::absent, s::pipe},
        {"stderr_absent", "", 0, s::pipe, s::pipe, s::absent},
        {"all_absent", "", 0, s::absent, s::absent, s::absent},
        {"all_absent_with_arguments", "a \"b c\" *", 0, s::absent, s::absent, s::absent},
        {"bare_all_absent", "", 0, s::absent, s::absent, s::absent, environment::inherited, true},
        {"empty_environment", "a b", 0, s::pipe, s::pipe, s::pipe, environment::empty},
        {"empty_environment_all_absent", "", 0, s::absent, s::absent, s::absent, environment::empty},
    };
    return cases;
}

// The arguments of `c` after `prefix` (the program name and a space), padded to the full length.
std::string arguments_for(const run_case& c, std::size_t prefix_bytes)
{
    if (c.command_line_bytes == 0)
        return c.arguments;
    std::string out;
    std::size_t want = c.command_line_bytes - prefix_bytes;
    while (out.size() < want)
        out += c.arguments;
    out.resize(want);
    return out;
}

// What a run left behind, for the checks.
struct run_result {
    bool started = false;
    std::string start_error;
    bool timed_out = false;
    bool exited_normally = false;
    long exit_status = -1;
    long long stdin_left = -1;   // stdin pipe: bytes still unread
    long long stdin_offset = -1; // stdin file: position of the shared file pointer
    std::string out_written;     // what reached the stdout pipe, or the file's contents
    std::string err_written;
    long long out_offset = 0; // file position after the run (files only)
    long long err_offset = 0;
};

// A scratch directory of the support library with the run's working directory and its files.
struct scratch {
    support::scratch root;
    explicit scratch(const std::string& name) : root("noop-" + name)
    {
        fs::create_directories(cwd());
        fs::create_directories(fs::path(root.path()) / "io");
    }
    fs::path cwd() const { return fs::path(root.path()) / "cwd"; }
    fs::path io(const char* name) const { return fs::path(root.path()) / "io" / name; }
};

std::string file_contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<cannot open " + path.string() + ">";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

support::stream stream_of(stream kind, const fs::path& file)
{
    switch (kind) {
    case stream::pipe:
        return {support::stream_kind::pipe, ""};
    case stream::file:
        return {support::stream_kind::file, file.string()};
    case stream::absent:
        break;
    }
    return {support::stream_kind::absent, ""};
}

run_result run(const run_case& c, const scratch& dir)
{
    support::options options;
    options.program = support::program_under_test();
    options.bare = c.bare;
#ifdef _WIN32
    // The quoted program name and a space come first on the command line.
    options.arguments = {arguments_for(c, support::program_under_test().size() + 3)};
    if (options.arguments[0].empty())
        options.arguments.clear(); // no arguments: not even a trailing space
#else
    // No command line here: the words are the arguments.
    const std::string arguments = arguments_for(c, support::program_under_test().size() + 1);
    std::size_t start = 0;
    while (start <= arguments.size()) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string::npos)
            end = arguments.size();
        if (end > start)
            options.arguments.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
#endif
    options.cwd = dir.cwd().string();
    options.empty_environment = c.env == environment::empty;
    if (c.in == stream::file)
        std::ofstream(dir.io("stdin"), std::ios::binary) << stdin_text;
    options.in = stream_of(c.in, dir.io("stdin"));
    options.input_text = stdin_text;
    options.out = stream_of(c.out, dir.io("stdout"));
    options.err = stream_of(c.err, dir.io("stderr"));
    options.time_limit = std::chrono::seconds(30);

    const support::result r = support::spawn(options);
    run_result result;
    result.started = r.started();
    result.start_error = r.error;
    result.timed_out = r.timed_out;
    result.exited_normally = r.exited;
    result.exit_status = r.exit_code;
    result.stdin_left = r.in_unread;
    result.stdin_offset = r.in_offset;
    result.out_written = c.out == stream::file ? file_contents(dir.io("stdout")) : r.out;
    result.err_written = c.err == stream::file ? file_contents(dir.io("stderr")) : r.err;
    result.out_offset = c.out == stream::file ? r.out_offset : 0;
    result.err_offset = c.err == stream::file ? r.err_offset : 0;
    return result;
}

class Runs : public testing::TestWithParam<run_case> {};

TEST_P(Runs, ExitsZeroReadsNothingWritesNothing)
{
    const run_case& c = GetParam();
    scratch dir(c.name);
    run_result r = run(c, dir);
    ASSERT_TRUE(r.started) << r.start_error;

    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited_normally);
    EXPECT_EQ(r.exit_status, 0);

    EXPECT_EQ(r.out_written, "") << "standard output";
    EXPECT_EQ(r.err_written, "") << "standard error";
    EXPECT_EQ(r.out_offset, 0) << "standard output file position";
    EXPECT_EQ(r.err_offset, 0) << "standard error file position";

    long long stdin_size = static_cast<long long>(std::char_traits<char>::length(stdin_text));
    if (c.in == stream::pipe) {
        EXPECT_EQ(r.stdin_left, stdin_size) << "bytes left in the stdin pipe";
    } else if (c.in == stream::file) {
        EXPECT_EQ(r.stdin_offset, 0) << "stdin file position";
        EXPECT_EQ(fs::file_size(dir.io("stdin")), static_cast<std::uintmax_t>(stdin_size));
    }

    EXPECT_TRUE(fs::is_empty(dir.cwd())) << "noop created something in its current directory";
}

INSTANTIATE_TEST_SUITE_P(Noop, Runs, testing::ValuesIn(run_cases()),
                         [](const testing::TestParamInfo<run_case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
