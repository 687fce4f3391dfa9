// ntmachine ROOT sc create|query|start|stop|delete: services as sc manages them, on the
// machine's service database; "sc query" without a name lists the driver services. Each command
// is one boot of the machine, so a service runs only within the command that starts it.
#include <stdio.h>
#include <strings.h>

#include <filesystem>
#include <map>

#include "tool.h"

namespace {

// Creates, lists, starts, stops and deletes services through the machine's service calls. ToolSc
// picks the function by verb, and each of these boots its own TOOL_MACHINE and shuts it down after
// the work. Creating first turns the option= pairs into a map, looks the words up in the tables
// below and may copy the driver image into the machine. In these tables a word's position is the
// number stored in the service configuration, so entries must not be reordered.
const char* const ToolServiceTypes[] = {"", "kernel", "filesys"};
const char* const ToolStartTypes[] = {"boot", "system", "auto", "demand", "disabled"};
// Runs parallel to ToolStartTypes: start number 3 is demand on input and DEMAND_START on output.
const char* const ToolStartNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};

// Returns the position of the word, ignoring case. On FALSE *Index is not written.
BOOLEAN ToolLookup(const char* const* Names, ULONG Count, const std::string& Name, ULONG* Index) {
    for (ULONG i = 0; i < Count; i++) {
        // The first test passes over an entry with an empty name, so such an entry can never be
        // chosen.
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
    // The shell delivers type= kernel as two arguments and type=kernel as one. In the first case
    // the part after the equals sign is empty, so the loop takes the next argument as the value
    // and steps over it.
    for (SIZE_T i = First; i < Arguments.size(); i++) {
        // The first equals sign ends the key, so a value may contain more of them.
        SIZE_T equals = Arguments[i].find('=');
        if (equals == std::string::npos) return Arguments[i] + " is not an option= value pair";
        // The key is lowered for the comparison and the map, so binPath and BINPATH both land
        // under binpath. A repeated option keeps its last value.
        std::string key = Arguments[i].substr(0, equals);
        for (char& c : key) c = (char)tolower((unsigned char)c);
        if (key != "type" && key != "start" && key != "binpath") return "unknown option " + Arguments[i];
        std::string value = Arguments[i].substr(equals + 1);
        if (value.empty()) {
            // The index has already moved past the option, so i - 1 names the one that lacks its
            // value.
            if (++i >= Arguments.size()) return Arguments[i - 1] + " needs a value";
            value = Arguments[i];
        }
        (*Options)[key] = value;
    }
    return {};
}

// A binPath naming a built image on the host is copied into the machine's drivers folder.
NTSTATUS ToolImagePath(const std::string& BinPath, std::u16string* ImagePath) {
    // Text that is not a regular file on the host is taken as a path inside the machine and stored
    // as given.
    if (!std::filesystem::is_regular_file(BinPath)) {
        *ImagePath = MipWiden(BinPath);
        return STATUS_SUCCESS;
    }
    std::string file = std::filesystem::path(BinPath).filename().string();
    std::error_code error;
    // An image of the same name already in the folder is replaced. The error_code keeps a failed
    // copy from throwing, and every such failure is returned as STATUS_ACCESS_DENIED.
    std::filesystem::copy_file(BinPath, MachineHostPath(u"\\SystemRoot\\System32\\drivers\\" + MipWiden(file)),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return STATUS_ACCESS_DENIED;
    *ImagePath = u"\\SystemRoot\\System32\\drivers\\" + MipWiden(file);
    return STATUS_SUCCESS;
}

int ToolScCreate(const std::string& Root, const std::string& Name, const TOOL_ARGUMENTS& Arguments) {
    std::map<std::string, std::string> options;
    // Defaults when type= or start= is left out: 1 is kernel and 3 is demand, by their positions
    // in the tables.
    ULONG type = 1, start = 3;
    std::string problem = ToolParseOptions(Arguments, 2, &options);
    // Each check runs only while problem is empty, so the first mistake is the one reported, and
    // all of them are made before the machine boots.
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
    MACHINE_SERVICE_CONFIG config;
    config.Type = type;
    config.Start = start;
    config.ErrorControl = 1;
    config.ImagePath = imagePath;
    status = MachineCreateService(MipWiden(Name), config);
    // Both statuses mean that the name is taken; the second adds that the old service is still
    // waiting to be deleted.
    if (status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_DELETE_PENDING) {
        fprintf(stderr, "[SC] CreateService FAILED: the service %s already exists%s\n", Name.c_str(),
                status == STATUS_DELETE_PENDING ? " and is marked for deletion" : "");
        return 1;
    }
    if (!NT_SUCCESS(status)) return ToolFail("creating the service", status);
    MachineDereferenceService(MipWiden(Name));
    printf("[SC] CreateService SUCCESS\n");
    return machine.Shutdown() ? 1 : 0;
}

// One service as sc prints it; FALSE when it does not exist.
BOOLEAN ToolPrintService(const std::u16string& Name) {
    MACHINE_SERVICE_CONFIG config;
    if (!NT_SUCCESS(MachineReadServiceConfig(Name, &config))) return FALSE;
    BOOLEAN stoppable;
    // stoppable is looked at below only when the service is running.
    BOOLEAN running = MachineServiceRunning(Name, &stoppable);
    printf("SERVICE_NAME: %s\n", MipNarrow(Name).c_str());
    printf("        TYPE               : %u  %s\n", config.Type,
           config.Type == 2 ? "FILE_SYSTEM_DRIVER" : config.Type == 1 ? "KERNEL_DRIVER" : "?");
    printf("        STATE              : %s%s\n", running ? "4  RUNNING" : "1  STOPPED",
           running && !stoppable ? " (NOT_STOPPABLE)" : "");
    // The bound keeps a start number above 4 from indexing past the five names; it prints as a
    // question mark.
    printf("        START_TYPE         : %u  %s\n", config.Start, config.Start < 5 ? ToolStartNames[config.Start] : "?");
    // The image path is optional in a configuration; without one the field is left blank.
    printf("        BINARY_PATH_NAME   : %s\n", MipNarrow(config.ImagePath.value_or(u"")).c_str());
    if (MachineServiceMarkedForDeletion(Name)) printf("        MARKED_FOR_DELETE\n");
    return TRUE;
}

// The services as they stand after the boot has started its drivers; without a name, every
// driver service.
int ToolScQuery(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    // A service asked for by name is printed whatever its type; only the full listing filters by
    // type.
    if (!Name.empty() && !ToolPrintService(MipWiden(Name))) {
        return ToolFail("the service " + Name + " does not exist", STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // With a name the loop gets an empty list and does nothing, since that service is already
    // printed.
    for (const std::u16string& name : Name.empty() ? MachineServiceNames() : std::vector<std::u16string>{}) {
        MACHINE_SERVICE_CONFIG config;
        // Types 1 and 2 are the two driver types. Others, and services whose configuration cannot
        // be read, are passed over.
        if (!NT_SUCCESS(MachineReadServiceConfig(name, &config)) || (config.Type != 1 && config.Type != 2)) continue;
        ToolPrintService(name);
        printf("\n");
    }
    return machine.Shutdown() ? 1 : 0;
}

int ToolScStart(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = MachineStartService(MipWiden(Name));
    printf("[SC] StartService %s: %s\n", Name.c_str(), RtlpStatusText(status).c_str());
    // Shutdown is evaluated first, so it also runs after a failed start.
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}

int ToolScStop(const std::string& Root, const std::string& Name) {
    // Boots with TRUE, as ToolScQuery does, because only a service started by this same boot can
    // be running here; ToolScStart passes FALSE.
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = MachineStopService(MipWiden(Name));
    printf("[SC] ControlService %s STOP: %s\n", Name.c_str(), RtlpStatusText(status).c_str());
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}

// Marks the service for deletion; with no handle open and not running it goes at once.
int ToolScDelete(const std::string& Root, const std::string& Name) {
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = MachineMarkServiceForDeletion(MipWiden(Name));
    // An unknown name gets its own message, apart from the other reasons a deletion can fail.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ToolFail("the service " + Name + " does not exist", status);
    if (!NT_SUCCESS(status)) return ToolFail("deleting the service " + Name, status);
    printf("[SC] DeleteService SUCCESS\n");
    return machine.Shutdown() ? 1 : 0;
}

}  // namespace

int ToolSc(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    // Must precede the count test below, because query is the one verb that works without a name.
    if (Arguments.size() == 1 && Arguments[0] == "query") return ToolScQuery(Root, {});
    if (Arguments.size() < 2) {
        return ToolUsage(Arguments.empty() ? "sc needs a command and a service name"
                                           : "sc " + Arguments[0] + " needs a service name");
    }
    const std::string& verb = Arguments[0];
    const std::string& name = Arguments[1];
    // Only create receives the whole argument list; the other verbs use nothing after the name.
    if (verb == "create") return ToolScCreate(Root, name, Arguments);
    if (verb == "query") return ToolScQuery(Root, name);
    if (verb == "start") return ToolScStart(Root, name);
    if (verb == "stop") return ToolScStop(Root, name);
    if (verb == "delete") return ToolScDelete(Root, name);
    return ToolUsage("sc: unknown command " + verb);
}
