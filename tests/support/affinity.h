// The processors of this process's affinity, for the tests that hold it to some of them.
#pragma once

#include <cstddef>
#include <vector>

namespace support {

// The affinity of this process (on POSIX of the calling thread, which its children inherit), as
// the processors' numbers; and setting it to some of them. Set: false where the system refuses.
std::vector<std::size_t> affinity();
bool set_affinity(const std::vector<std::size_t>& processors);

} // namespace support
