// What a suite's registration hands it (tests/CMakeLists.txt): the program under test first, then
// the files it is checked against, on the command line after GoogleTest's own flags; and running
// that program as a child process.
#pragma once

#include "child_process.h"

#include <cstddef>
#include <string>
#include <vector>

namespace support {

// The arguments after GoogleTest's own, as ctest gives them (set by the suites' main).
const std::vector<std::string>& suite_arguments();
void set_suite_arguments(std::vector<std::string> arguments);

// Argument `index` as this platform names it, absolute (cases change the child's directory); the
// test fails when the registration gave none.
std::string suite_path(std::size_t index);

// The program under test: argument 0.
std::string program_under_test();

// Runs `options.program`, or the program under test when that is empty, with `arguments` (POSIX:
// each one argument; Windows: joined as typed, see options::arguments); the test fails when the
// child cannot be started.
result run_program(const std::vector<std::string>& arguments, options options = {});

#ifdef _WIN32
// Starts `program` with the command line `"<program>" <arguments>`, exactly as typed in a shell.
result run_raw(const std::string& program, const std::string& arguments, options options = {});
#endif

} // namespace support
