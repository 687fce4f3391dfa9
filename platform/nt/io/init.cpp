// Start and teardown of the I/O manager: its object types, its directories, its findings.
#include "iop.h"

// Sets up the object types for devices, drivers and files, along with the directories that hold
// drivers, and collects findings as text for a later reader. The three type pointers are filled by
// IopInitializeIoSystem and are NULL again after IopShutdownIoSystem. Findings may be added from
// different threads; taking them empties the list.
POBJECT_TYPE IoDeviceObjectType;
POBJECT_TYPE IoDriverObjectType;
POBJECT_TYPE IoFileObjectType;

// Code that needs both this lock and IopFsNotifyLock takes IopFsNotifyLock first.
std::mutex IopDatabaseLock;

namespace {

std::mutex IopFindingsLock;
std::vector<std::string> IopFindings;

// Devices and files share the access rights of files.
constexpr GENERIC_MAPPING IopFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                            FILE_ALL_ACCESS};

VOID IopCreateObjectType(PCWSTR Name, OB_PARSE_METHOD Parse, OB_DELETE_METHOD Delete, OB_CLOSE_METHOD Close,
                         OB_QUERYNAME_METHOD QueryName, POBJECT_TYPE* Type) {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = Name;
    initializer.GenericMapping = IopFileMapping;
    initializer.ValidAccessMask = FILE_ALL_ACCESS;
    initializer.ParseProcedure = Parse;
    initializer.DeleteProcedure = Delete;
    initializer.CloseProcedure = Close;
    initializer.QueryNameProcedure = QueryName;
    NTSTATUS status = ObCreateObjectType(&initializer, Type);
    // Nothing can run without these types, so failure stops the machine. The second parameter is 0
    // for a type and 1 for a directory.
    if (!NT_SUCCESS(status)) KeBugCheckEx(PHASE1_INITIALIZATION_FAILED, (ULONG_PTR)status, 0, 0, 0);
}

// \Driver and \FileSystem hold the driver objects; the object manager may have made them.
VOID IopCreateDirectory(PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_OPENIF turns an existing directory into a success, and OBJ_PERMANENT keeps the directory
    // once the handle is closed below.
    InitializeObjectAttributes(&attributes, &name,
                               OBJ_PERMANENT | OBJ_OPENIF | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) KeBugCheckEx(PHASE1_INITIALIZATION_FAILED, (ULONG_PTR)status, 1, 0, 0);
    ZwClose(handle);
}

}  // namespace

// The cast drops const from a constexpr table; callers may read it but must not write to it.
PGENERIC_MAPPING IoGetFileObjectGenericMapping() { return (PGENERIC_MAPPING)&IopFileMapping; }

VOID IopInitializeIoSystem() {
    // The results are thrown away on purpose: this empties both lists, so nothing left from an
    // earlier run is reported in this one.
    IopTakeVerifierFindings();
    IopTakeHardErrors();
    IopCreateObjectType(u"Device", IopParseDevice, IopDeleteDevice, NULL, NULL, &IoDeviceObjectType);
    IopCreateObjectType(u"Driver", NULL, IopDeleteDriver, NULL, NULL, &IoDriverObjectType);
    IopCreateObjectType(u"File", IopParseFile, IopDeleteFile, IopCloseFile, IopQueryFileName, &IoFileObjectType);
    IopCreateDirectory(u"\\Driver");
    IopCreateDirectory(u"\\FileSystem");
    FsRtlpStartStackOverflowThread();
}

VOID IopShutdownIoSystem() {
    FsRtlpStopStackOverflowThread();
    IopResetPlugPlay();
    IopResetFileSystems();
    IopResetIrpDatabase();
    IopSetRemainingStackSizeForTest(0);
    // Cleared last, since the resets above drop references and can delete objects of these types.
    IoDeviceObjectType = IoDriverObjectType = IoFileObjectType = NULL;
}

VOID IopAddVerifierFinding(const std::string& Finding) {
    std::lock_guard<std::mutex> guard(IopFindingsLock);
    IopFindings.push_back(Finding);
}

std::vector<std::string> IopTakeVerifierFindings() {
    std::lock_guard<std::mutex> guard(IopFindingsLock);
    return std::exchange(IopFindings, {});
}

// Works on UTF-16 units, so a character outside ASCII becomes one '?', or two when it is a
// surrogate pair.
std::string IopNarrow(PCUNICODE_STRING String) {
    std::string text;
    for (USHORT i = 0; i < String->Length / sizeof(WCHAR); i++) {
        WCHAR c = String->Buffer[i];
        text.push_back(c < 0x80 ? (char)c : '?');
    }
    return text;
}

// Reads the names through the device and its driver object, so both must still exist.
std::string IopDeviceDescription(PDEVICE_OBJECT DeviceObject) {
    IOP_DEVICE_OBJECT_EXTENSION* extension = IopDeviceExtension(DeviceObject);
    std::string name = extension->FullName.Length ? IopNarrow(&extension->FullName) : "(unnamed)";
    return "device " + name + " of driver " + IopNarrow(&DeviceObject->DriverObject->DriverName);
}
