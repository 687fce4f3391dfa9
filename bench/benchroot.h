// A fresh machine root for one benchmark run, in the host's temporary folder; empty when none
// could be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

inline std::string BenchTemporaryRoot(const char* Prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(Prefix) + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}
