// testdrv.sys: a small driver image for the loader's tests. It creates \Device\<service>
// with the link \DosDevices\<service>, opens, cleans up and closes (saying so in the debug
// output), and answers the file system control
// code 0x92000 with one byte: 1 when the requesting process is an administrator. Its service
// key can make DriverEntry fail with FailStatus, or leave out the unload routine (NoUnload=1);
// a driver that cannot unload keeps a pool block of its own for good.
#include <wdm.h>

namespace {

constexpr ULONG FSCTL_TESTDRV_IS_ADMINISTRATOR =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

PDEVICE_OBJECT TestDrvDevice;
WCHAR TestDrvLinkBuffer[128];
UNICODE_STRING TestDrvLink = {0, sizeof(TestDrvLinkBuffer), TestDrvLinkBuffer};

// The service name is the last component of the registry path.
UNICODE_STRING TestDrvServiceName(PCUNICODE_STRING RegistryPath) {
    USHORT units = RegistryPath->Length / sizeof(WCHAR), start = units;
    while (start > 0 && RegistryPath->Buffer[start - 1] != u'\\') start--;
    UNICODE_STRING name = {(USHORT)((units - start) * sizeof(WCHAR)), (USHORT)((units - start) * sizeof(WCHAR)),
                           RegistryPath->Buffer + start};
    return name;
}

ULONG TestDrvQueryDword(PUNICODE_STRING RegistryPath, PCWSTR Name) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD) return 0;
    return *(PULONG)info->Data;
}

NTSTATUS TestDrvComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS TestDrvOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return TestDrvComplete(Irp, STATUS_SUCCESS, 0); }

// Cleanup and close say that they ran: they must reach the driver even after its unload.
NTSTATUS TestDrvCleanupClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DbgPrint("testdrv: %s %wZ\n", stack->MajorFunction == IRP_MJ_CLEANUP ? "cleanup" : "close",
             &DeviceObject->DriverObject->DriverName);
    return TestDrvComplete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS TestDrvFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.FsControlCode != FSCTL_TESTDRV_IS_ADMINISTRATOR) {
        return TestDrvComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (stack->Parameters.FileSystemControl.OutputBufferLength < 1)
        return TestDrvComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    PACCESS_TOKEN token = PsReferencePrimaryToken(IoGetRequestorProcess(Irp));
    *(PUCHAR)Irp->AssociatedIrp.SystemBuffer = SeTokenIsAdmin(token) ? 1 : 0;
    PsDereferencePrimaryToken(token);
    return TestDrvComplete(Irp, STATUS_SUCCESS, 1);
}

VOID TestDrvUnload(PDRIVER_OBJECT DriverObject) {
    DbgPrint("testdrv: unload %wZ\n", &DriverObject->DriverName);
    IoDeleteSymbolicLink(&TestDrvLink);
    IoDeleteDevice(TestDrvDevice);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DbgPrint("testdrv: DriverEntry %wZ\n", RegistryPath);
    NTSTATUS failure = (NTSTATUS)TestDrvQueryDword(RegistryPath, u"FailStatus");
    if (failure) return failure;
    UNICODE_STRING service = TestDrvServiceName(RegistryPath);
    WCHAR buffer[128];
    UNICODE_STRING deviceName = {0, sizeof(buffer), buffer};
    RtlAppendUnicodeToString(&deviceName, u"\\Device\\");
    RtlAppendUnicodeStringToString(&deviceName, &service);
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &TestDrvDevice);
    if (!NT_SUCCESS(status)) return status;
    TestDrvLink.Length = 0;
    RtlAppendUnicodeToString(&TestDrvLink, u"\\DosDevices\\");
    RtlAppendUnicodeStringToString(&TestDrvLink, &service);
    status = IoCreateSymbolicLink(&TestDrvLink, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(TestDrvDevice);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = TestDrvOpen;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = TestDrvCleanupClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = TestDrvCleanupClose;
    DriverObject->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = TestDrvFileSystemControl;
    if (!TestDrvQueryDword(RegistryPath, u"NoUnload")) {
        DriverObject->DriverUnload = TestDrvUnload;
        return STATUS_SUCCESS;
    }
    return ExAllocatePoolWithTag(NonPagedPoolNx, 64, TORV_POOL_TAG('T', 'D', 'r', 'v')) ? STATUS_SUCCESS
                                                                                       : STATUS_INSUFFICIENT_RESOURCES;
}
