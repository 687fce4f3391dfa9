// A machine with the driver torv6 registered as its service, and the helpers its tests share:
// registry values, the namespace, the System log, requests to the driver's devices, and the
// preparation for unload that lets the driver leave the machine clean.
#pragma once

#include <ntos.h>
#include <platform/fault.h>

#include <machine_test.h>

#include <string>
#include <vector>

#include "vexofsctl.h"

inline const std::u16string ServiceKeyPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\torv6";
inline const std::u16string ParametersKeyPath = ServiceKeyPath + u"\\Parameters";
inline const std::u16string EventLogSwitchKeyPath = u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog";

struct REGISTRY_VALUE {
    NTSTATUS Status;
    ULONG Type;
    std::vector<UCHAR> Data;
};

// Creates the key and every missing key above it (the registry creates one level at a time).
void CreateRegistryKey(const std::u16string& Path);
void SetRegistryValue(const std::u16string& KeyPath, const std::u16string& Name, ULONG Type, const void* Data,
                      ULONG Size);
void SetRegistryDword(const std::u16string& KeyPath, const std::u16string& Name, ULONG Value);
void SetRegistryString(const std::u16string& KeyPath, const std::u16string& Name, const std::u16string& Text);
REGISTRY_VALUE QueryRegistryValue(const std::u16string& KeyPath, const std::u16string& Name);
std::u16string RegistryString(const REGISTRY_VALUE& Value);  // up to the first NUL

BOOLEAN DirectoryContains(const std::u16string& Directory, const std::u16string& Name,
                          OBP_DIRECTORY_ENTRY* Entry = nullptr);

// The System log's records of the driver.
std::vector<ELF_RECORD> DriverLogRecords();

// One event's record data, as the driver lays it out.
struct EVENT_DATA {
    ULONG Line;
    std::string Date;
    std::string SourceFile;
    BOOLEAN HasText;
    std::string Text;
};
EVENT_DATA ParseEventData(const std::vector<UCHAR>& Data);

// Sends one IRP with the given major function to a device and waits for its completion.
NTSTATUS SendIrp(PDEVICE_OBJECT Device, UCHAR MajorFunction, PFILE_OBJECT FileObject = nullptr);

// Opens a device by name for reading its attributes, synchronously, as a program does.
NTSTATUS OpenDevice(const std::u16string& Name, PHANDLE File);

// Opens \??\torv6 and sends a driver-wide control code, as a program does.
NTSTATUS SendDriverControl(ULONG FsControlCode);

class Torv6Test : public MachineTest {
protected:
    void PrepareRoot() override;
    void TearDown() override;

    // Overridables for what the root holds before the driver starts.
    virtual BOOLEAN EventLogEnabled() const { return TRUE; }
    virtual ULONG ServiceStart() const { return 1; }
    virtual void PrepareParameters() {}

    MACHINE_SERVICE_STATE ServiceState();
    BOOLEAN IsDriverRunning() { return ServiceState().Running; }

    // The driver object, referenced; the caller dereferences it.
    PDRIVER_OBJECT ReferenceDriverObject();

    // Prepares the driver for unload from a kernel thread and stops the service, so that
    // nothing of it is left for the machine's shutdown checks.
    void UnloadDriver();

    void RunAsAdministrator(std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        options.ImageName = u"TorvInstall.exe";
        options.Administrator = TRUE;
        RunAsProgram(options, std::move(Body));
    }
};
