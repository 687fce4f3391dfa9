// memdrive ROOT: the memory drive shown end to end. Boots the machine of ROOT (created, with
// the driver torv6 registered for the product "MemDrive", when it is not there yet), serves a
// MemDriveFileSystem as M: from a process of its own, and lets a second process write, read
// back, truncate, flush, delete and reopen files on it, printing each step. Then the drive is
// unmounted and the machine shut down. The exit status is 0 when every step went as shown.
#include <ntos.h>

#include <stdio.h>

#include <future>
#include <string>

#include <memhost.h>
#include <platform/machine.h>
#include <platform/program.h>

namespace {

constexpr ULONG RequestTimeoutMs = 30000;

// The serving process: mounts the drive, says so, serves until told to stop, then unmounts.
// FALSE when the drive could not be served or not be unmounted.
BOOL Serve(std::promise<BOOL>* Served, std::shared_future<void> Stop) {
    MemDriveFileSystem drive;
    DWORD error = MemDriveServe(drive, RequestTimeoutMs);
    if (error != NO_ERROR) {
        printf("memdrive: serving M: failed (error %u)\n", (unsigned)error);
        Served->set_value(FALSE);
        return FALSE;
    }
    printf("memdrive: serving M: from process %u\n", (unsigned)GetCurrentProcessId());
    fflush(stdout);
    Served->set_value(TRUE);
    Stop.wait();
    error = MemDriveUnserve(drive);
    if (error != NO_ERROR) {
        printf("memdrive: unmounting M: failed (error %u)\n", (unsigned)error);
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
    BOOLEAN registered = FALSE;
    status = MemDriveRegisterDriver(TORV6_IMAGE, &registered);
    if (registered) printf("memdrive: registered the driver torv6 for the product %s\n", MemDriveProduct);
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
