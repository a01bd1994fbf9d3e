// The loading benchmark's baseline: the platform loader alone, without any
// check, opening and releasing a library file.
#pragma once

#include <string>

namespace ostrel_bench {

// Loads the library at `path` with every symbol bound at once and releases
// it. False with *error set when the loader refuses.
bool BareLoadAndUnload(const char* path, std::string* error);

}  // namespace ostrel_bench
