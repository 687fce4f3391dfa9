// What the commands share: a boot for the length of a command, registry names.
#include <stdio.h>
#include <strings.h>

#include "tool.h"

// A failed boot leaves booted_ false, so the destructor then shuts nothing down; the caller has to
// check Status() before it uses the machine.
TOOL_MACHINE::TOOL_MACHINE(const std::string& Root, BOOLEAN StartServices) : booted_(FALSE) {
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = StartServices;
    status_ = MachineBoot(Root, options);
    booted_ = NT_SUCCESS(status_);
}

TOOL_MACHINE::~TOOL_MACHINE() { Shutdown(); }

SIZE_T TOOL_MACHINE::Shutdown() {
    // Clearing booted_ before the shutdown lets the destructor run after an explicit call without
    // a second MachineShutdown; the later call returns 0.
    if (!booted_) return 0;
    booted_ = FALSE;
    std::vector<std::string> findings = MachineShutdown();
    for (const std::string& finding : findings) fprintf(stderr, "verifier: %s\n", finding.c_str());
    return findings.size();
}

std::u16string ToolRegistryPath(const std::string& Key) {
    static const struct {
        const char* Root;
        const char16_t* Path;
    } roots[] = {{"HKLM", u"\\Registry\\Machine"},
                 {"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
                 {"HKU", u"\\Registry\\User"},
                 {"HKEY_USERS", u"\\Registry\\User"},
                 {"\\Registry", u"\\Registry"}};
    // The search skips a leading backslash, so "\Registry\User" gives the head "\Registry" and not
    // an empty one.
    SIZE_T end = Key.find('\\', Key[0] == '\\' ? 1 : 0);
    std::string head = Key.substr(0, end);
    for (const auto& root : roots) {
        if (strcasecmp(head.c_str(), root.Root) != 0) continue;
        // The rest keeps its backslash: in "HKLM\SYSTEM\x" end is 4 and "\SYSTEM\x" is appended. A
        // bare "HKLM" gives just the root's path.
        return root.Path + (end == std::string::npos ? std::u16string() : MipWiden(Key.substr(end)));
    }
    return {};
}

NTSTATUS ToolOpenKey(const std::u16string& Path, BOOLEAN Create, PHANDLE Key) {
    if (!Create) return MipOpenKey(Path, KEY_ALL_ACCESS, Key);
    // Each missing component is created below the one before it, as reg add does.
    HANDLE parent = NULL;
    SIZE_T start = 1;
    for (;;) {
        SIZE_T end = Path.find(u'\\', start);
        // Only the first component keeps its leading backslash, having no parent to be relative
        // to: "\Registry\Machine\X" is taken as "\Registry", "Machine", "X".
        std::u16string component = parent ? Path.substr(start, end - start) : Path.substr(0, end);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, component.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
        HANDLE key;
        NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL);
        // The parent is closed whether or not the create succeeded, so a failure leaves no handle
        // open, though keys already created stay.
        if (parent) ZwClose(parent);
        if (!NT_SUCCESS(status)) return status;
        parent = key;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    *Key = parent;
    return STATUS_SUCCESS;
}

int ToolFail(const std::string& What, NTSTATUS Status) {
    fprintf(stderr, "ntmachine: %s: %s\n", What.c_str(), RtlpStatusText(Status).c_str());
    return 1;
}
