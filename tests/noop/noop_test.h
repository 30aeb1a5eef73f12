// The noop tests: paths handed in on the command line by the test registration.
#pragma once

#include <string>

namespace noop_test {

// The built program, and the manifest source it should carry (Windows only; empty elsewhere).
extern std::string program;
extern std::string manifest_source;

} // namespace noop_test
