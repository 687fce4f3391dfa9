// Cabinets for tests, written and read with libgcab: each entry a name and its bytes, so a
// test can build any cabinet, including one whose names a cabinet tool would never write.
#pragma once

#include <string>
#include <vector>

struct TEST_CABINET_ENTRY {
    std::string Name;
    std::string Data;
};

// Writes the entries, in order, into one folder of a new cabinet at the host path.
bool TestWriteCabinet(const std::string& HostPath, const std::vector<TEST_CABINET_ENTRY>& Entries);
// The entries of the cabinet at the host path; empty when it cannot be read.
std::vector<TEST_CABINET_ENTRY> TestReadCabinet(const std::string& HostPath);
// The bytes of a host file.
std::string TestReadHostFile(const std::string& HostPath);
