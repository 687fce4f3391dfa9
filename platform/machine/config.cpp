// The root's layout and its configuration file: version, architecture, memory size, time zone.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mip.h"

namespace {

// The order must follow MM_SYSTEMSIZE: MipSystemSizeName indexes the table by the enum's value and
// MipParseSetting casts the matching index back to it.
const char* const MipSizeNames[] = {"small", "medium", "large"};

// Writes the lines that MachineReadConfig later hands to MipParseSetting one by one. A key added
// here must be accepted there too, or the whole file is refused as corrupt.
std::string MipFormatConfig(const MACHINE_CONFIG& Config) {
    std::ostringstream text;
    text << "version=" << Config.MajorVersion << '.' << Config.MinorVersion << '.' << Config.BuildNumber << '\n'
         << "architecture=" << (Config.Is64Bit ? "x64" : "x86") << '\n'
         << "size=" << MipSystemSizeName(Config.SystemSize) << '\n'
         << "timezonebias=" << Config.TimeZoneBias << '\n';
    return text.str();
}

BOOLEAN MipParseVersion(const std::string& Text, MACHINE_CONFIG* Config) {
    char tail;
    // The extra %c catches trailing text: "10.0.19045" converts three items and passes,
    // "10.0.19045x" converts four and "10.0" two, so both fail. Fields converted before a failure
    // stay overwritten.
    return sscanf(Text.c_str(), "%u.%u.%u%c", &Config->MajorVersion, &Config->MinorVersion, &Config->BuildNumber,
                  &tail) == 3;
}

// The Windows folders, and the file of the client/server run-time process that every Windows
// has (drivers resolve its path; nothing runs it here).
NTSTATUS MipCreateFolders(const std::string& Root, const MACHINE_CONFIG& Config) {
    std::error_code error;
    for (const char* folder : {"/C/Windows/System32/drivers", "/C/Windows/Temp", "/C/Windows/inf"}) {
        // A later success would clear the error, so after the first failure the remaining folders
        // are skipped.
        if (!error) std::filesystem::create_directories(Root + folder, error);
    }
    if (!error && Config.Is64Bit) std::filesystem::create_directories(Root + "/C/Windows/SysWOW64", error);
    if (error) return STATUS_ACCESS_DENIED;
    // Opening the stream for output is enough to create the file; it stays empty.
    std::ofstream csrss(Root + "/C/Windows/System32/csrss.exe", std::ios::binary);
    return csrss ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

}  // namespace

std::string MipConfigPath(const std::string& Root) { return Root + "/machine.conf"; }
std::string MipHivePath(const std::string& Root) { return Root + "/registry.hive"; }
std::string MipEventLogPath(const std::string& Root) { return Root + "/EventLogs"; }
std::string MipLockPath(const std::string& Root) { return Root + "/machine.lock"; }

// Does no range check: Size must be a valid index of the table, which MachineCreateRoot ensures
// before it lays out a root.
const char* MipSystemSizeName(MM_SYSTEMSIZE Size) { return MipSizeNames[Size]; }

BOOLEAN MipParseSetting(const std::string& Key, const std::string& Value, MACHINE_CONFIG* Config) {
    if (Key == "version") return MipParseVersion(Value, Config);
    if (Key == "architecture") {
        // Any other value stores FALSE here before the next line refuses it, so Config is only
        // meaningful when the result is TRUE.
        Config->Is64Bit = Value == "x64";
        return Value == "x64" || Value == "x86";
    }
    if (Key == "timezonebias") {
        char tail;
        // As with the version, "-60" converts one item and passes, while "60min" converts two and
        // fails.
        return sscanf(Value.c_str(), "%d%c", &Config->TimeZoneBias, &tail) == 1;
    }
    if (Key != "size") return FALSE;
    for (ULONG i = 0; i < ARRAYSIZE(MipSizeNames); i++) {
        if (Value == MipSizeNames[i]) {
            Config->SystemSize = (MM_SYSTEMSIZE)i;
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// The configuration is written last: a folder with one holds a whole machine.
NTSTATUS MipLayOutRoot(const std::string& Root, const MACHINE_CONFIG& Config) {
    // Asked again under the lock, because another creator may have finished since
    // MachineCreateRoot looked.
    if (std::filesystem::exists(MipConfigPath(Root))) return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS status = MipCreateFolders(Root, Config);
    if (NT_SUCCESS(status)) status = CmpCreateHive(MipHivePath(Root));
    if (!NT_SUCCESS(status)) return status;
    std::string config = MipFormatConfig(Config);
    return RtlpReplaceFile(MipConfigPath(Root), std::vector<UCHAR>(config.begin(), config.end()));
}

}  // namespace

NTSTATUS MachineCreateRoot(const std::string& Root, const MACHINE_CONFIG& Config) {
    if (Root.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The unsigned cast turns a negative size into a huge one, so one comparison refuses both
    // ends.
    if ((ULONG)Config.SystemSize > MmLargeSystem) return STATUS_INVALID_PARAMETER;
    // A root booted by this very process holds the lock already.
    if (std::filesystem::exists(MipConfigPath(Root))) return STATUS_OBJECT_NAME_COLLISION;
    std::error_code error;
    // The lock's path lies inside the root, so the folder must exist first.
    std::filesystem::create_directories(Root, error);
    if (error) return STATUS_ACCESS_DENIED;
    int lock = MipLockRootForCreation(Root);
    if (lock < 0) return STATUS_ACCESS_DENIED;
    // Every outcome of the layout comes back as a status, so the unlock below always runs.
    NTSTATUS status = MipLayOutRoot(Root, Config);
    MipUnlockRootForCreation(lock);
    return status;
}

NTSTATUS MachineReadConfig(const std::string& Root, MACHINE_CONFIG* Config) {
    std::vector<UCHAR> bytes;
    NTSTATUS status = RtlpReadFile(MipConfigPath(Root), &bytes);
    if (!NT_SUCCESS(status)) return status;
    // Parsed into a local copy, so the caller's Config stays untouched when a line is refused.
    MACHINE_CONFIG config;
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) {
        if (line.empty()) continue;
        SIZE_T equals = line.find('=');
        // Splits at the first '=': "size=medium" gives "size" and "medium", stored as 1. The npos
        // test must come first, since the substrings depend on a found position.
        if (equals == std::string::npos || !MipParseSetting(line.substr(0, equals), line.substr(equals + 1), &config)) {
            return STATUS_FILE_CORRUPT_ERROR;
        }
    }
    *Config = config;
    return STATUS_SUCCESS;
}
