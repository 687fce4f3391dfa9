/*
 * Sets up the registry for a machine with the driver's service, talks to the driver and reads back
 * what it leaves in the registry, the namespace and the System log. The fixture writes the service
 * key, the event log switch and the test's own parameters in PrepareRoot. Requests go either as a
 * hand-built IRP straight to a device object or through an opened handle. Unloading takes two
 * steps in a fixed order, the prepare control code and then the service stop, and TearDown does
 * both if a test left the driver running.
 */
#include "torv6_test.h"

namespace {

// Creating also opens a key that already exists, with full access, while plain opening gives read
// access and fails on a missing key. The caller closes the handle.
NTSTATUS OpenKey(const std::u16string& Path, PHANDLE Key, BOOLEAN Create) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (Create) return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    return ZwOpenKey(Key, KEY_READ, &attributes);
}

// Stops the I/O manager's completion here, so the IRP stays valid for SendIrp, which still reads
// its status and frees it.
NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Leaves the offset behind the NUL, ready for the next text. Without a NUL it records a failure
// and the offset ends one past the size, so further reads yield empty texts.
std::string TakeText(const std::vector<UCHAR>& Data, size_t* Offset) {
    std::string text;
    while (*Offset < Data.size() && Data[*Offset] != 0) text.push_back((char)Data[(*Offset)++]);
    EXPECT_LT(*Offset, Data.size()) << "text without its NUL";
    (*Offset)++;
    return text;
}

}  // namespace

void CreateRegistryKey(const std::u16string& Path) {
    // The search starts at 1 to pass over the leading backslash. \Registry\Machine\SOFTWARE gives
    // \Registry, then \Registry\Machine, then the whole path, for which end is npos and the loop
    // returns.
    for (size_t end = Path.find(u'\\', 1);; end = Path.find(u'\\', end + 1)) {
        HANDLE key;
        NTSTATUS status = OpenKey(Path.substr(0, end), &key, TRUE);
        ASSERT_EQ(status, STATUS_SUCCESS) << std::string(Path.begin(), Path.begin() + (end == std::u16string::npos ? Path.size() : end));
        ZwClose(key);
        if (end == std::u16string::npos) return;
    }
}

void SetRegistryValue(const std::u16string& KeyPath, const std::u16string& Name, ULONG Type, const void* Data,
                      ULONG Size) {
    CreateRegistryKey(KeyPath);
    HANDLE key;
    // Opened through the create path although the key exists by now, because the other path grants
    // only KEY_READ, which does not allow setting a value.
    ASSERT_EQ(OpenKey(KeyPath, &key, TRUE), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name.c_str());
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, Type, (PVOID)Data, Size), STATUS_SUCCESS);
    ZwClose(key);
}

void SetRegistryDword(const std::u16string& KeyPath, const std::u16string& Name, ULONG Value) {
    SetRegistryValue(KeyPath, Name, REG_DWORD, &Value, sizeof(Value));
}

void SetRegistryString(const std::u16string& KeyPath, const std::u16string& Name, const std::u16string& Text) {
    // The size includes the terminating NUL: "ab" is stored as 6 bytes.
    SetRegistryValue(KeyPath, Name, REG_SZ, Text.c_str(), (ULONG)((Text.size() + 1) * sizeof(WCHAR)));
}

// Status comes from the step that failed, the open or the query, and Data is then empty. The 4096
// bytes must also hold the information header, so a value too large for them returns an error
// status.
REGISTRY_VALUE QueryRegistryValue(const std::u16string& KeyPath, const std::u16string& Name) {
    REGISTRY_VALUE value = {};
    HANDLE key;
    value.Status = OpenKey(KeyPath, &key, FALSE);
    if (!NT_SUCCESS(value.Status)) return value;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name.c_str());
    std::vector<UCHAR> buffer(4096);
    ULONG length = 0;
    value.Status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    ZwClose(key);
    if (!NT_SUCCESS(value.Status)) return value;
    PKEY_VALUE_PARTIAL_INFORMATION information = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.data();
    value.Type = information->Type;
    value.Data.assign(information->Data, information->Data + information->DataLength);
    return value;
}

std::u16string RegistryString(const REGISTRY_VALUE& Value) {
    std::u16string text;
    // Joins byte pairs with the low byte first, so 41 00 42 00 00 00 becomes "AB". Writing the
    // bound as i + 1 drops an odd last byte and copes with empty data.
    for (size_t i = 0; i + 1 < Value.Data.size(); i += 2) {
        char16_t c = (char16_t)(Value.Data[i] | Value.Data[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

BOOLEAN DirectoryContains(const std::u16string& Directory, const std::u16string& Name, OBP_DIRECTORY_ENTRY* Entry) {
    UNICODE_STRING directory;
    RtlInitUnicodeString(&directory, Directory.c_str());
    BOOLEAN found = FALSE;
    ObpEnumerateDirectory(&directory, [&](const OBP_DIRECTORY_ENTRY& entry) {
        // The match is exact, including case. Entry is written only on a match, so it keeps its
        // old content when the name is absent.
        if (entry.Name != Name) return;
        found = TRUE;
        if (Entry) *Entry = entry;
    });
    return found;
}

std::vector<ELF_RECORD> DriverLogRecords() {
    std::vector<ELF_RECORD> records;
    for (ELF_RECORD& record : ElfReadLog(u"System")) {
        if (record.SourceName == u"torv6") records.push_back(std::move(record));
    }
    return records;
}

EVENT_DATA ParseEventData(const std::vector<UCHAR>& Data) {
    EVENT_DATA event = {};
    if (Data.size() < 4) {
        ADD_FAILURE() << "record data of " << Data.size() << " bytes";
        return event;
    }
    // The line number is stored low byte first: 2A 01 00 00 is 298.
    event.Line = (ULONG)Data[0] | (ULONG)Data[1] << 8 | (ULONG)Data[2] << 16 | (ULONG)Data[3] << 24;
    size_t offset = 4;
    event.Date = TakeText(Data, &offset);
    event.SourceFile = TakeText(Data, &offset);
    // Bytes left after the source file mean a text is present, so a lone NUL counts as an empty
    // text, not as none.
    event.HasText = offset < Data.size();
    if (event.HasText) event.Text = TakeText(Data, &offset);
    EXPECT_EQ(offset, Data.size()) << "bytes behind the record";
    return event;
}

NTSTATUS SendIrp(PDEVICE_OBJECT Device, UCHAR MajorFunction, PFILE_OBJECT FileObject) {
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->FileObject = FileObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Asks to be called on success, error and cancel alike. The wait below therefore ends however
    // the IRP completes, even if that happens inside IoCallDriver.
    IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(Device, irp);
    // The event lives on this stack, so the function must not return before the completion routine
    // has signalled it.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS OpenDevice(const std::u16string& Name, PHANDLE File) {
    UserBuffer<WCHAR> text = UserString(Name);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    HANDLE file = NULL;  // the program's own, whoever keeps it
    // The synchronous option requires SYNCHRONIZE access. It also makes later control calls on the
    // handle return their final status.
    NTSTATUS status = NtCreateFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    *File = file;
    return status;
}

NTSTATUS SendDriverControl(ULONG FsControlCode) {
    IO_STATUS_BLOCK iosb;
    HANDLE file;
    // A refused open is returned like a refused control code, so callers cannot tell from the
    // status which step failed.
    NTSTATUS status = OpenDevice(u"\\??\\torv6", &file);
    if (!NT_SUCCESS(status)) return status;
    status = NtFsControlFile(file, NULL, NULL, NULL, &iosb, FsControlCode, NULL, 0, NULL, 0);
    NtClose(file);
    return status;
}

void Torv6Test::PrepareRoot() {
    RegisterDriverService(u"torv6", TORV6_IMAGE, ServiceStart());
    if (EventLogEnabled()) SetRegistryDword(EventLogSwitchKeyPath, u"Enabled", 1);
    PrepareParameters();
}

void Torv6Test::TearDown() {
    // Must come before the base teardown, which shuts the machine down. Tests that stopped the
    // service themselves skip it.
    if (MachineIsBooted() && IsDriverRunning()) UnloadDriver();
    MachineTest::TearDown();
}

MACHINE_SERVICE_STATE Torv6Test::ServiceState() {
    // This is the answer when the service is not listed: not running, with STATUS_NOT_FOUND.
    MACHINE_SERVICE_STATE state = {u"torv6", FALSE, STATUS_NOT_FOUND};
    for (const MACHINE_SERVICE_STATE& service : MachineServiceStates()) {
        if (service.Name == u"torv6") state = service;
    }
    return state;
}

// Returns NULL after a recorded failure. The reference taken counts in the object's pointer count
// until the caller drops it.
PDRIVER_OBJECT Torv6Test::ReferenceDriverObject() {
    PVOID driver = NULL;
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\FileSystem\\torv6");
        EXPECT_EQ(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, IoDriverObjectType, KernelMode, NULL,
                                          &driver),
                  STATUS_SUCCESS);
    });
    return (PDRIVER_OBJECT)driver;
}

void Torv6Test::UnloadDriver() {
    // Stays a failure unless the system thread gets as far as the open. A failed open or prepare
    // ends at the first assertion, so the service is not stopped unprepared.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\torv6");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE file;
        status = ZwCreateFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        if (!NT_SUCCESS(status)) return;
        status = ZwFsControlFile(file, NULL, NULL, NULL, &iosb, FSCTL_VEXO_PREPARE_UNLOAD, NULL, 0, NULL, 0);
        // Closed before the service stops, so this helper leaves no open handle on the driver's
        // device.
        ZwClose(file);
    });
    ASSERT_EQ(status, STATUS_SUCCESS) << "prepare for unload";
    ASSERT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
}
