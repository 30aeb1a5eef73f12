/*
 * Gives the harness's two shared program paths their single definition, empty at first.
 */
#include "harness.h"

namespace harness {

std::string treelist_program;
std::string self_program;

} // namespace harness
