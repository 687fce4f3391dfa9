// The test driver and the fixture that starts it.
#include "iotest.h"

#include <user_buffer.h>

IOTEST_STATE IoTestState;
PDEVICE_OBJECT IoTestNamedDevice;
PDEVICE_OBJECT IoTestUnnamedDevice;

NTSTATUS IoTestFinish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

namespace {

NTSTATUS IoTestCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    {
        std::lock_guard<std::mutex> guard(IoTestState.Lock);
        const UNICODE_STRING& name = stack->FileObject->FileName;
        IoTestState.LastFileName.assign(name.Buffer ? name.Buffer : u"", name.Length / sizeof(WCHAR));
        IoTestState.LastCreateFileObject = stack->FileObject;
        IoTestState.LastRelatedFileObject = stack->FileObject->RelatedFileObject;
        PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
        IoTestState.LastDesiredAccess = security->DesiredAccess;
        IoTestState.LastCreateHadSubject =
            security->AccessState && SeQuerySubjectContextToken(&security->AccessState->SubjectSecurityContext);
        IoTestState.LastCreateOptions = stack->Parameters.Create.Options;
        IoTestState.LastShareAccess = stack->Parameters.Create.ShareAccess;
        IoTestState.LastRequestorMode = Irp->RequestorMode;
        IoTestState.LastCreateFlags = stack->Flags;
    }
    IoTestState.Creates++;
    if (IoTestState.CreateHandler) return IoTestState.CreateHandler(DeviceObject, Irp);
    return IoTestFinish(Irp, IoTestState.CreateStatus, FILE_OPENED);
}

NTSTATUS IoTestCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoTestState.Cleanups++;
    return IoTestFinish(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS IoTestClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoTestState.Closes++;
    return IoTestFinish(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS IoTestDeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack) {
    ULONG out = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG in = Stack->Parameters.DeviceIoControl.InputBufferLength;
    PUCHAR system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_IOTEST_ECHO:
        return IoTestFinish(Irp, STATUS_SUCCESS, in < out ? in : out);
    case IOCTL_IOTEST_OVERFLOW:
        RtlFillMemory(system, out, 'O');
        return IoTestFinish(Irp, STATUS_BUFFER_OVERFLOW, out);
    case IOCTL_IOTEST_FAIL:
        RtlFillMemory(system, out, 'F');
        return IoTestFinish(Irp, STATUS_UNSUCCESSFUL, out);
    case IOCTL_IOTEST_NEITHER:
        *(PULONG)Irp->UserBuffer = *(PULONG)Stack->Parameters.DeviceIoControl.Type3InputBuffer + 1;
        return IoTestFinish(Irp, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_IOTEST_OUT_DIRECT: {
        PVOID output = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (!output) return IoTestFinish(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlFillMemory(output, out, 'D');
        return IoTestFinish(Irp, STATUS_SUCCESS, out);
    }
    case IOCTL_IOTEST_READ:
    case IOCTL_IOTEST_WRITE:
    case IOCTL_IOTEST_READ_WRITE:
        return IoTestFinish(Irp, STATUS_SUCCESS, 0);
    default:
        return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS IoTestFileSystemControl(PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (Stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(ULONG))
        return IoTestFinish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = Stack->Parameters.FileSystemControl.FsControlCode;
    return IoTestFinish(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS IoTestDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    {
        std::lock_guard<std::mutex> guard(IoTestState.Lock);
        IoTestState.LastRequestorMode = Irp->RequestorMode;
        IoTestState.LastRequestorProcessId = IoGetRequestorProcessId(Irp);
        IoTestState.LastMinorFunction = stack->MinorFunction;
    }
    if (IoTestState.Handler) return IoTestState.Handler(DeviceObject, Irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) return IoTestDeviceControl(Irp, stack);
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) return IoTestFileSystemControl(Irp, stack);
    return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

VOID IoTestUnload(PDRIVER_OBJECT DriverObject) {
    UNICODE_STRING link = IoTestString(u"\\DosDevices\\IoTest");
    IoDeleteSymbolicLink(&link);
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}

}  // namespace

NTSTATUS IoTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTest");
    UNICODE_STRING link = IoTestString(u"\\DosDevices\\IoTest");
    NTSTATUS status = IoCreateDevice(DriverObject, 64, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &IoTestNamedDevice);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &IoTestUnnamedDevice);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoTestUnload(DriverObject);
        return status;
    }
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = IoTestDispatch;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = IoTestCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = IoTestCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = IoTestClose;
    DriverObject->DriverUnload = IoTestUnload;
    return STATUS_SUCCESS;
}

NTSTATUS IoTestOpen(PCWSTR Name, ACCESS_MASK Access, ULONG Options, PHANDLE Handle) {
    UNICODE_STRING name = IoTestString(Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus = {};
    HANDLE handle = NULL;  // the program's own, whoever keeps it
    NTSTATUS status = NtCreateFile(&handle, Access, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_OPEN, Options, NULL, 0);
    *Handle = handle;
    return status;
}

NTSTATUS IoTestUserCreate(const std::u16string& Path, ACCESS_MASK Access, ULONG Options, ULONG Disposition,
                          PHANDLE Handle) {
    UserBuffer<WCHAR> text = UserString(Path);
    UserBuffer<UNICODE_STRING> name;
    RtlInitUnicodeString(name, text);
    UserBuffer<OBJECT_ATTRIBUTES> attributes;
    InitializeObjectAttributes(attributes.get(), name.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    UserBuffer<HANDLE> handle;
    NTSTATUS status = NtCreateFile(handle, Access, attributes, ioStatus, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, Disposition, Options, NULL, 0);
    *Handle = *handle;
    return status;
}

void IoTest::SetUp() {
    MachineTest::SetUp();
    if (HasFatalFailure()) return;
    IoTestState.Creates = IoTestState.Cleanups = IoTestState.Closes = 0;
    IoTestState.CreateStatus = STATUS_SUCCESS;
    IoTestState.Handler = nullptr;
    IoTestState.CreateHandler = nullptr;
    ASSERT_EQ(MachineStartLinkedDriver(u"iotest", IoTestDriverEntry, &driver_), STATUS_SUCCESS);
}

void IoTest::TearDown() {
    IoTestState.Handler = nullptr;
    IoTestState.CreateHandler = nullptr;
    MachineTest::TearDown();
}
