// The ntmachine tool: one command per invocation, each on its own boot of the root.
#pragma once

#include <mip.h>
#include <platform/program.h>

#include <string>
#include <vector>

typedef std::vector<std::string> TOOL_ARGUMENTS;

// Boots the root for one command and shuts it down when it goes out of scope, printing
// what the verifier found; Findings() tells whether there was anything.
class TOOL_MACHINE {
public:
    TOOL_MACHINE(const std::string& Root, BOOLEAN StartServices);
    ~TOOL_MACHINE();
    NTSTATUS Status() const { return status_; }
    // Shuts down now; the number of findings.
    SIZE_T Shutdown();

private:
    NTSTATUS status_;
    BOOLEAN booted_;
};

// Ends the command: exit code 2 for a wrong command line, after saying what is wrong and
// showing the syntax.
int ToolUsage(const std::string& Problem);
// Ends the command: the exit code for a failed status, after saying what failed.
int ToolFail(const std::string& What, NTSTATUS Status);

// "HKLM\SYSTEM\x" or "HKEY_LOCAL_MACHINE\SYSTEM\x" -> "\Registry\Machine\SYSTEM\x";
// "HKU\..." -> "\Registry\User\..."; a "\Registry\..." name stays. Empty when unknown.
std::u16string ToolRegistryPath(const std::string& Key);
// Opens (or, with Create, creates with its missing parents) a key by full name.
NTSTATUS ToolOpenKey(const std::u16string& Path, BOOLEAN Create, PHANDLE Key);

int ToolCreate(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolSc(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolReg(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolObj(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolEvt(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolBoot(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolFsctl(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
int ToolRun(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
// Lists a namespace directory: name, type, and a link's target; says why when it cannot.
NTSTATUS ToolListDirectory(const std::u16string& Directory);
