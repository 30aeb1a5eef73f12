// Running the real treelist as a child process on fixture trees built by the tests: the names the
// end-to-end suites call, over the test support library (tests/support).
#pragma once

#include "child_process.h"
#include "listing.h"
#include "scratch.h"
#include "tree.h"

#include <string>
#include <vector>

namespace harness {

using support::line_end;
using support::sep;

// Paths of the program under test and of the test executable itself (set by main).
extern std::string treelist_program;
extern std::string self_program;

// exit_code, out, err and out_reads, and whether the run timed out.
using child_result = support::result;
// cwd and env_set; the program and its arguments are the run's own.
using child_options = support::options;

#ifdef _WIN32
// Starts `program` with the command line `"<program>" <arguments>`, exactly as typed in a shell.
inline child_result run_raw(const std::string& program, const std::string& arguments,
                            const child_options& options = {})
{
    child_options run = options;
    run.program = program;
    run.arguments.clear();
    if (!arguments.empty())
        run.arguments.push_back(arguments);
    return support::spawn(run);
}
using support::run_unix;
using support::unix_path;
using support::widen;
#else
inline child_result run_args(const std::string& program, const std::vector<std::string>& arguments,
                             const child_options& options = {})
{
    child_options run = options;
    run.program = program;
    run.arguments = arguments;
    return support::spawn(run);
}
#endif

// Runs treelist with the one argument `root`, the platform's own way.
inline child_result run_treelist(const std::string& root)
{
    child_options run;
    run.program = treelist_program;
    run.arguments = {root};
    return support::spawn(run);
}

using support::entry;

// A fresh, empty, unique directory, removed when the test (or, from SetUpTestSuite, the suite) ends.
inline std::string scratch_dir(const std::string& name)
{
    return support::scoped_scratch(name);
}
using support::remove_tree;

using support::build_tree;
using support::expect_listing;
using support::expected_record;
using support::expected_records;
using support::order_violation;
using support::parse_record;
using support::set_last_write_utc;
using support::set_size;
using support::split_records;
using support::unix_seconds;

} // namespace harness
