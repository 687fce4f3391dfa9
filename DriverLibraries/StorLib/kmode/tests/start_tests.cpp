// The library's start and its unwind, and its stop leaving nothing behind.
#include "storlib_test.h"

// If the start made three allocations, rounds 1 to 3 would fail at one of them and round 4 would
// succeed, ending the loop. Every failing round must leave the pool empty.
TEST_F(StorLibTest, AFailedStartTakesBackWhatItTookAndTheNextStartWorks) {
    // Each allocation of the start fails in turn until none is left to fail.
    for (ULONG nth = 1;; nth++) {
        PlatFaultInject("ExAllocatePoolWithTag", nth, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS status = StartLibrary();
        // Cleared before the result is judged, so the fault cannot reach a later start or the
        // stop.
        PlatFaultClearAll();
        if (NT_SUCCESS(status)) {
            EXPECT_GT(nth, 1u) << "the start allocates";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), 0u) << "allocation " << nth;
        // Keeps the endless loop from running on if the start keeps failing for some other reason.
        ASSERT_LT(nth, 20u);
    }
    // The start that ended the loop is still in force. It is stopped here so that the pool can be
    // checked and a second start can follow.
    StopLibrary();
    EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), 0u);
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
}

// The node type is the first USHORT of the device extension, so the test needs no real bus or
// storage and writes just that value into an extension of four bytes.
TEST_F(StorLibTest, OwnsOnlyDevicesWhoseExtensionNamesABusOrStorage) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    struct KIND {
        USHORT NodeType;
        BOOLEAN Own;
    };
    for (KIND kind : {KIND{STORLIB_NTC_BUS_FDO_EXTENSION, TRUE}, KIND{STORLIB_NTC_STORAGE_PDO_EXTENSION, TRUE},
                      KIND{STORLIB_NTC_NR_FIRST, FALSE}, KIND{0x0501, FALSE}}) {
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(USHORT) * 2, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *(PUSHORT)device->DeviceExtension = kind.NodeType;
        EXPECT_EQ(StorLibIsOwnDevice(device), kind.Own) << std::hex << kind.NodeType;
        EXPECT_FALSE(StorLibIsRedirectorDevice(device));
        IoDeleteDevice(device);
    }
    PDEVICE_OBJECT bare;
    // A device without an extension has a NULL DeviceExtension; it must be answered with FALSE
    // before any node type is read.
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &bare), STATUS_SUCCESS);
    EXPECT_FALSE(StorLibIsOwnDevice(bare));
    IoDeleteDevice(bare);
}

namespace {

// Returning this status stops the completion here, so the IRP stays the test's and its status can
// still be read before it is freed.
NTSTATUS SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The dispatch decides by the node type alone; every other library device is the redirector's.
TEST_F(StorLibTest, DispatchSendsEachDeviceKindToItsHandler) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    struct ROUTE {
        USHORT NodeType;
        NTSTATUS Answer;
    };
    RunAsSystemThread([&] {
        // The answer shows which handler ran: a create on a bus or storage is refused with an
        // invalid state, one on any other kind with an invalid request.
        for (ROUTE route : {ROUTE{STORLIB_NTC_BUS_FDO_EXTENSION, STATUS_INVALID_DEVICE_STATE},
                            ROUTE{STORLIB_NTC_STORAGE_PDO_EXTENSION, STATUS_INVALID_DEVICE_STATE},
                            ROUTE{STORLIB_NTC_NR_FIRST, STATUS_INVALID_DEVICE_REQUEST},
                            ROUTE{STORLIB_NTC_NR_LAST, STATUS_INVALID_DEVICE_REQUEST}}) {
            PDEVICE_OBJECT device;
            ASSERT_EQ(IoCreateDevice(driver_, sizeof(USHORT) * 2, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                      STATUS_SUCCESS);
            *(PUSHORT)device->DeviceExtension = route.NodeType;
            PIRP irp = IoAllocateIrp(1, FALSE);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            // The routine is stored in the next location, which becomes the current one a line
            // later. Set afterwards, it would need a further location that this IRP does not have.
            IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
            IoSetNextIrpStackLocation(irp);
            IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
            IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
            EXPECT_EQ(StorLibDispatch(device, irp), route.Answer) << std::hex << route.NodeType;
            // The event lives on this thread's stack and the IRP is freed below, so both must be
            // finished with before the round goes on.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            EXPECT_EQ(irp->IoStatus.Status, route.Answer);
            IoFreeIrp(irp);
            IoDeleteDevice(device);
        }
    });
}
