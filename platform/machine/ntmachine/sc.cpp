// ntmachine ROOT sc create|query|start|stop|delete: services as sc manages them. Each command
// is one boot of the machine, so a service runs only within the command that starts it.
#include <stdio.h>
#include <strings.h>

#include <filesystem>
#include <map>

#include "tool.h"

namespace {

const char* const ToolServiceTypes[] = {"", "kernel", "filesys"};
const char* const ToolStartTypes[] = {"boot", "system", "auto", "demand", "disabled"};
const char* const ToolStartNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};

BOOLEAN ToolLookup(const char* const* Names, ULONG Count, const std::string& Name, ULONG* Index) {
    for (ULONG i = 0; i < Count; i++) {
        if (*Names[i] && strcasecmp(Names[i], Name.c_str()) == 0) {
            *Index = i;
            return TRUE;
        }
    }
    return FALSE;
}

// sc's "option= value" pairs (the value may also follow the '=' directly); what is wrong
// with them, or empty.
std::string ToolParseOptions(const TOOL_ARGUMENTS& Arguments, SIZE_T First,
                             std::map<std::string, std::string>* Options) {
    for (SIZE_T i = First; i < Arguments.size(); i++) {
        SIZE_T equals = Arguments[i].find('=');
        if (equals == std::string::npos) return Arguments[i] + " is not an option= value pair";
        std::string key = Arguments[i].substr(0, equals);
        for (char& c : key) c = (char)tolower((unsigned char)c);
        if (key != "type" && key != "start" && key != "binpath") return "unknown option " + Arguments[i];
        std::string value = Arguments[i].substr(equals + 1);
        if (value.empty()) {
            if (++i >= Arguments.size()) return Arguments[i - 1] + " needs a value";
            value = Arguments[i];
        }
        (*Options)[key] = value;
    }
    return {};
}

NTSTATUS ToolSetValue(HANDLE Key, const char16_t* Name, ULONG Type, const void* Data, ULONG Size) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, Type, (PVOID)Data, Size);
}

// A binPath naming a built image on the host is copied into the machine's drivers folder.
NTSTATUS ToolImagePath(const std::string& BinPath, std::u16string* ImagePath) {
    if (!std::filesystem::is_regular_file(BinPath)) {
        *ImagePath = MipWiden(BinPath);
        return STATUS_SUCCESS;
    }
    std::string file = std::filesystem::path(BinPath).filename().string();
    std::error_code error;
    std::filesystem::copy_file(BinPath, MachineHostPath(u"\\SystemRoot\\System32\\drivers\\" + MipWiden(file)),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return STATUS_ACCESS_DENIED;
    *ImagePath = u"\\SystemRoot\\System32\\drivers\\" + MipWiden(file);
    return STATUS_SUCCESS;
}

NTSTATUS ToolWriteService(HANDLE Key, ULONG Type, ULONG Start, const std::u16string& ImagePath) {
    const ULONG errorControl = 1;
    NTSTATUS status = ToolSetValue(Key, u"Type", REG_DWORD, &Type, sizeof(Type));
    if (NT_SUCCESS(status)) status = ToolSetValue(Key, u"Start", REG_DWORD, &Start, sizeof(Start));
    if (NT_SUCCESS(status)) status = ToolSetValue(Key, u"ErrorControl", REG_DWORD, &errorControl, sizeof(ULONG));
    if (NT_SUCCESS(status)) {
        status = ToolSetValue(Key, u"ImagePath", REG_EXPAND_SZ, ImagePath.c_str(),
                              (ULONG)((ImagePath.size() + 1) * sizeof(WCHAR)));
    }
    return status;
}

int ToolScCreate(const std::string& Root, const std::string& Name, const TOOL_ARGUMENTS& Arguments) {
    std::map<std::string, std::string> options;
    ULONG type = 1, start = 3;
    std::string problem = ToolParseOptions(Arguments, 2, &options);
    if (problem.empty() && !options.count("binpath")) problem = "binPath= is missing";
    if (problem.empty() && options.count("type") && !ToolLookup(ToolServiceTypes, 3, options["type"], &type)) {
        problem = "type= " + options["type"] + " is neither kernel nor filesys";
    }
    if (problem.empty() && options.count("start") && !ToolLookup(ToolStartTypes, 5, options["start"], &start)) {
        problem = "start= " + options["start"] + " is not boot, system, auto, demand or disabled";
    }
    if (!problem.empty()) return ToolUsage("sc create: " + problem);
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    std::u16string imagePath;
    NTSTATUS status = ToolImagePath(options["binpath"], &imagePath);
    if (!NT_SUCCESS(status)) return ToolFail("copying " + options["binpath"], status);
    UNICODE_STRING name;
    std::u16string path = MIP_SERVICES_PATH u"\\" + MipWiden(Name);
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    ULONG disposition;
    status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, &disposition);
    if (!NT_SUCCESS(status)) return ToolFail("creating the service key", status);
    if (disposition == REG_OPENED_EXISTING_KEY) {
        ZwClose(key);
        fprintf(stderr, "[SC] CreateService FAILED: the service %s already exists\n", Name.c_str());
        return 1;
    }
    status = ToolWriteService(key, type, start, imagePath);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return ToolFail("writing the service key", status);
    printf("[SC] CreateService SUCCESS\n");
    return machine.Shutdown() ? 1 : 0;
}

int ToolScQuery(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    HANDLE key;
    NTSTATUS status = MipOpenKey(MIP_SERVICES_PATH u"\\" + MipWiden(Name), KEY_READ, &key);
    if (!NT_SUCCESS(status)) return ToolFail("the service " + Name + " does not exist", status);
    ULONG type = 0, start = 0;
    std::u16string imagePath;
    MipQueryDword(key, u"Type", &type);
    MipQueryDword(key, u"Start", &start);
    MipQueryString(key, u"ImagePath", &imagePath);
    ZwClose(key);
    printf("SERVICE_NAME: %s\n", Name.c_str());
    printf("        TYPE               : %u  %s\n", type, type == 2 ? "FILE_SYSTEM_DRIVER" : "KERNEL_DRIVER");
    printf("        STATE              : 1  STOPPED\n");
    printf("        START_TYPE         : %u  %s\n", start, start < 5 ? ToolStartNames[start] : "?");
    printf("        BINARY_PATH_NAME   : %s\n", MipNarrow(imagePath).c_str());
    return machine.Shutdown() ? 1 : 0;
}

int ToolScStart(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = MachineStartService(MipWiden(Name));
    printf("[SC] StartService %s: %s\n", Name.c_str(), RtlpStatusText(status).c_str());
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}

int ToolScStop(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = MachineStopService(MipWiden(Name));
    printf("[SC] ControlService %s STOP: %s\n", Name.c_str(), RtlpStatusText(status).c_str());
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}

NTSTATUS ToolDeleteTree(HANDLE Key) {
    for (const std::u16string& subKey : MipSubKeyNames(Key)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, subKey.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Key, NULL);
        HANDLE child;
        NTSTATUS status = ZwOpenKey(&child, KEY_ALL_ACCESS, &attributes);
        if (NT_SUCCESS(status)) {
            status = ToolDeleteTree(child);
            ZwClose(child);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return ZwDeleteKey(Key);
}

int ToolScDelete(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    HANDLE key;
    NTSTATUS status = MipOpenKey(MIP_SERVICES_PATH u"\\" + MipWiden(Name), KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return ToolFail("the service " + Name + " does not exist", status);
    status = ToolDeleteTree(key);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return ToolFail("deleting the service " + Name, status);
    printf("[SC] DeleteService SUCCESS\n");
    return machine.Shutdown() ? 1 : 0;
}

}  // namespace

int ToolSc(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    if (Arguments.size() < 2) {
        return ToolUsage(Arguments.empty() ? "sc needs a command and a service name"
                                           : "sc " + Arguments[0] + " needs a service name");
    }
    const std::string& verb = Arguments[0];
    const std::string& name = Arguments[1];
    if (verb == "create") return ToolScCreate(Root, name, Arguments);
    if (verb == "query") return ToolScQuery(Root, name);
    if (verb == "start") return ToolScStart(Root, name);
    if (verb == "stop") return ToolScStop(Root, name);
    if (verb == "delete") return ToolScDelete(Root, name);
    return ToolUsage("sc: unknown command " + verb);
}
