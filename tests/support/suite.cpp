/*
 * Keeps the suite's arguments in one static list and starts child processes. The list has to be
 * set before suite_path() is used; its first entry is the program that run_program() starts when
 * the options name none. Both runners complete their own copy of the options and pass it to
 * spawn().
 */
#include "suite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

namespace support {

namespace {
std::vector<std::string>& arguments_given()
{
    static std::vector<std::string> arguments;
    return arguments;
}
} // namespace

const std::vector<std::string>& suite_arguments()
{
    return arguments_given();
}

void set_suite_arguments(std::vector<std::string> arguments)
{
    arguments_given() = std::move(arguments);
}

std::string suite_path(std::size_t index)
{
    const auto& arguments = suite_arguments();
    // The failure is not fatal: the caller goes on with an empty path.
    if (index >= arguments.size()) {
        ADD_FAILURE() << "the registration gave no argument " << index << " (see tests/CMakeLists.txt)";
        return {};
    }
    return std::filesystem::absolute(native_path(arguments[index])).string();
}

std::string program_under_test()
{
    return suite_path(0);
}

result run_program(const std::vector<std::string>& arguments, options options)
{
    if (options.program.empty())
        options.program = program_under_test();
    options.arguments = arguments;
    result run = spawn(options);
    // Also not fatal, so the caller still gets the result and its error text.
    EXPECT_TRUE(run.started()) << options.program << ": " << run.error;
    return run;
}

#ifdef _WIN32
result run_raw(const std::string& program, const std::string& arguments, options options)
{
    options.program = program;
    // Arguments already in the options are dropped; an empty string adds none.
    options.arguments.clear();
    if (!arguments.empty())
        options.arguments.push_back(arguments);
    return spawn(options);
}
#endif

} // namespace support
