// memdrive ROOT: the memory drive shown end to end. Boots the machine of ROOT (created, with
// the driver torv6 registered for the product "MemDrive", when it is not there yet), serves a
// MemDriveFileSystem as M: from a process of its own, and lets a second process write, read
// back, truncate, flush, delete and reopen files on it, printing each step. Then the drive is
// unmounted and the machine shut down. The exit status is 0 when every step went as shown.
#include <ntos.h>

#include <stdio.h>

#include <filesystem>
#include <future>
#include <string>

#include <memdrivefs.h>
#include <platform/machine.h>
#include <platform/program.h>

namespace {

constexpr char ProductName[] = "MemDrive";
constexpr char16_t ServiceName[] = u"torv6";
constexpr ULONG RequestTimeoutMs = 30000;
constexpr ULONG MountPointSymbolicLink = 0x10000;

std::string Narrow(const std::u16string& Text) {
    std::string text;
    for (char16_t c : Text) text += c < 0x80 ? (char)c : '?';
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

NTSTATUS SetServiceDword(const std::u16string& Name, ULONG Value) {
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(ServiceName);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name.c_str());
    status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &Value, sizeof(Value));
    ZwClose(key);
    return status;
}

// The driver's service, with the product recorded on it, as an installation leaves them.
NTSTATUS RegisterDriver() {
    MACHINE_SERVICE_CONFIG config;
    if (NT_SUCCESS(MachineReadServiceConfig(ServiceName, &config))) return STATUS_SUCCESS;
    std::error_code error;
    std::filesystem::copy_file(TORV6_IMAGE, MachineHostPath(u"\\SystemRoot\\System32\\drivers\\torv6.sys"),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return STATUS_OBJECT_NAME_NOT_FOUND;
    config.Type = SERVICE_FILE_SYSTEM_DRIVER;
    config.Start = SERVICE_SYSTEM_START;
    config.ErrorControl = SERVICE_ERROR_NORMAL;
    config.ImagePath = u"\\SystemRoot\\System32\\drivers\\torv6.sys";
    NTSTATUS status = MachineCreateService(ServiceName, config);
    if (!NT_SUCCESS(status)) return status;
    MachineDereferenceService(ServiceName);
    std::string product = std::string("Guid-torv6-") + ProductName;
    status = SetServiceDword(std::u16string(product.begin(), product.end()), 1);
    if (NT_SUCCESS(status)) status = MachineStartService(ServiceName);
    printf("memdrive: registered the driver torv6 for the product %s\n", ProductName);
    return status;
}

void PrintFailure(const char* Step, const EVEXOError& Error) {
    printf("memdrive: %s: %s (error %d)\n", Step, Narrow((const char16_t*)Error.Message()).c_str(),
           (int)Error.ErrorCode());
}

// The serving process: mounts the drive, says so, serves until told to stop, then unmounts.
// FALSE when the drive could not be served or not be unmounted.
BOOL Serve(std::promise<BOOL>* Served, std::shared_future<void> Stop) {
    MemDriveFileSystem drive;
    try {
        VexoFileSystem::Initialize(ProductName);
        drive.CreateStorage();
        drive.MountMedia(RequestTimeoutMs);
        drive.AddMountPoint(u"M:", MountPointSymbolicLink, NULL);
    } catch (const EVEXOError& Error) {
        PrintFailure("serving M:", Error);
        Served->set_value(FALSE);
        return FALSE;
    }
    printf("memdrive: serving M: from process %u\n", (unsigned)GetCurrentProcessId());
    fflush(stdout);
    Served->set_value(TRUE);
    Stop.wait();
    try {
        drive.UnmountMedia(FALSE);
        drive.DeleteStorage(TRUE);
    } catch (const EVEXOError& Error) {
        PrintFailure("unmounting M:", Error);
        return FALSE;
    }
    printf("memdrive: M: unmounted\n");
    return TRUE;
}

}  // namespace

// The client's steps (memclient.cpp).
BOOL MemDriveClientSteps();

int main(int Argc, char** Argv) {
    if (Argc != 2) {
        fprintf(stderr, "usage: memdrive ROOT\n");
        return 2;
    }
    std::string root = Argv[1];
    MACHINE_CONFIG config;
    if (!NT_SUCCESS(MachineReadConfig(root, &config))) {
        NTSTATUS status = MachineCreateRoot(root, config);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "memdrive: cannot create a machine in %s (0x%08X)\n", root.c_str(), (unsigned)status);
            return 1;
        }
        printf("memdrive: created the machine %s\n", root.c_str());
    }
    NTSTATUS status = MachineBoot(root, {});
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "memdrive: cannot boot %s (0x%08X)\n", root.c_str(), (unsigned)status);
        return 1;
    }
    status = RegisterDriver();
    BOOL ok = NT_SUCCESS(status);
    if (!ok) fprintf(stderr, "memdrive: the driver torv6 did not start (0x%08X)\n", (unsigned)status);

    PLAT_PROCESS_OPTIONS serverOptions;
    serverOptions.ImageName = u"MemDrive.exe";
    serverOptions.Administrator = TRUE;
    PEPROCESS server = NULL;
    PETHREAD serving = NULL;
    std::promise<BOOL> served;
    std::promise<void> stop;
    std::shared_future<void> stopped = stop.get_future().share();
    BOOL unmounted = FALSE;
    if (ok) ok = NT_SUCCESS(PlatCreateProcess(serverOptions, &server));
    if (ok) ok = NT_SUCCESS(PlatStartThreadInProcess(server, [&] { unmounted = Serve(&served, stopped); }, &serving));
    if (ok) ok = served.get_future().get();

    if (ok) {
        PLAT_PROCESS_OPTIONS clientOptions;
        clientOptions.ImageName = u"client.exe";
        PEPROCESS client = NULL;
        ok = NT_SUCCESS(PlatCreateProcess(clientOptions, &client));
        if (ok) {
            PlatRunInProcess(client, [&] { ok = MemDriveClientSteps(); });
            PlatTerminateProcess(client, STATUS_SUCCESS);
            ObDereferenceObject(client);
        }
    }
    if (serving) {
        stop.set_value();
        KeWaitForSingleObject(serving, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(serving);
        ok = ok && unmounted;
    }
    if (server) {
        // A drive that could not be unmounted goes with its serving process.
        PlatTerminateProcess(server, STATUS_SUCCESS);
        ObDereferenceObject(server);
    }
    for (const std::string& finding : MachineShutdown()) {
        fprintf(stderr, "memdrive: verifier: %s\n", finding.c_str());
        ok = FALSE;
    }
    printf("memdrive: the machine is shut down\n");
    return ok ? 0 : 1;
}
