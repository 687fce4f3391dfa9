// The caller's buffer: locked behind an MDL for another thread, or mapped for the driver; a
// bad buffer of a program fails its request and never reaches the exception filter as an
// access violation.
#include "volume_test.h"

#include <string>

namespace {

// Three addresses with different standing: memory of the program, memory of the kernel, and an
// address with nothing behind it.
enum BUFFER_KIND { ProgramBuffer, PoolBuffer, UnmappedBuffer };

struct BUFFER_CASE {
    const char* Name;
    BUFFER_KIND Buffer;
    KPROCESSOR_MODE RequestorMode;
    UCHAR MajorFunction;
    NTSTATUS Expected;  // of locking and of mapping
};

class UserBufferTest : public VolumeTest, public ::testing::WithParamInterface<BUFFER_CASE> {};

}  // namespace

TEST_P(UserBufferTest, LocksAndMapsOnlyWhatTheRequestorMayTouch) {
    const BUFFER_CASE& c = GetParam();
    PFCB fcb = NULL;
    PFILE_OBJECT fileObject = NULL;
    RunAsSystemThread([&] {
        fcb = CreateFcb();
        fileObject = CreateFileObject(fcb);
    });
    PVOID pool = NULL;
    // Allocated and freed in system threads around the program's run, so the block is valid kernel
    // memory throughout; a refusal can then be due only to who asks.
    RunAsSystemThread([&] { pool = ExAllocatePoolWithTag(NonPagedPool, 64, VEXO_POOL_TAG); });
    PLAT_PROCESS_OPTIONS options;
    RunAsProgram(options, [&] {
        CHAR programBuffer[64];
        PVOID buffer = c.Buffer == ProgramBuffer ? programBuffer : c.Buffer == PoolBuffer ? pool : (PVOID)0x10;
        // The first round locks and then maps through the MDL, the second maps without one. Both
        // must give the same verdict on the buffer.
        for (BOOLEAN lock : {TRUE, FALSE}) {
            SENT_IRP sent;
            PIRP irp = BuildIrp(&sent, volume_, c.MajorFunction, fileObject);
            // This field decides whether the address is checked as a program's: the same pool
            // block is refused for UserMode and accepted for KernelMode.
            irp->RequestorMode = c.RequestorMode;
            irp->UserBuffer = buffer;
            // Serves the write rows too, since the read and write parameters both begin with the
            // length.
            IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length = 64;
            KeEnterCriticalRegion();
            PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
            PVOID mapped = NULL;
            // Both routines report a bad buffer by raising. Catching the status here lets the
            // request still be completed and the critical region left.
            NTSTATUS status = CatchRaised([&] {
                if (lock) FsLockUserBuffer(irpContext, irp, IoWriteAccess, 64);
                mapped = FsMapUserBuffer(irpContext, irp);
            });
            EXPECT_EQ(status, c.Expected) << (lock ? "locked" : "mapped");
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(mapped, buffer);
                EXPECT_EQ(irp->MdlAddress != NULL, (bool)lock);
            } else {
                EXPECT_EQ(irp->MdlAddress, nullptr) << "a failed lock keeps no MDL";
            }
            FsCompleteRequest(irpContext, irp, status);
            KeLeaveCriticalRegion();
            EXPECT_EQ(WaitFor(&sent), status);
        }
    });
    RunAsSystemThread([&] { ExFreePoolWithTag(pool, VEXO_POOL_TAG); });
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, UserBufferTest,
    ::testing::Values(
        BUFFER_CASE{"ProgramRead", ProgramBuffer, UserMode, IRP_MJ_READ, STATUS_SUCCESS},
        BUFFER_CASE{"ProgramWrite", ProgramBuffer, UserMode, IRP_MJ_WRITE, STATUS_SUCCESS},
        BUFFER_CASE{"PoolFromUserMode", PoolBuffer, UserMode, IRP_MJ_READ, STATUS_INVALID_USER_BUFFER},
        BUFFER_CASE{"UnmappedFromUserMode", UnmappedBuffer, UserMode, IRP_MJ_READ, STATUS_INVALID_USER_BUFFER},
        BUFFER_CASE{"UnmappedWriteFromUserMode", UnmappedBuffer, UserMode, IRP_MJ_WRITE, STATUS_INVALID_USER_BUFFER},
        // The kernel's own buffers are the kernel's to vouch for.
        BUFFER_CASE{"PoolFromKernelMode", PoolBuffer, KernelMode, IRP_MJ_READ, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<BUFFER_CASE>& info) { return std::string(info.param.Name); });

TEST_F(VolumeTest, LockingWithoutMemoryForTheMdlFailsTheRequest) {
    RunAsSystemThread([&] {
        CHAR buffer[16];
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_READ, CreateFileObject(CreateFcb()));
        irp->UserBuffer = buffer;
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        // The fault strikes one call, so the next attempt on the same request succeeds without
        // clearing it. That also shows that a failed lock leaves the request fit for another try.
        PlatFaultInject("IoAllocateMdl", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(CatchRaised([&] { FsLockUserBuffer(irpContext, irp, IoWriteAccess, sizeof(buffer)); }),
                  STATUS_INSUFFICIENT_RESOURCES);
        FsLockUserBuffer(irpContext, irp, IoWriteAccess, sizeof(buffer));
        PMDL mdl = irp->MdlAddress;
        ASSERT_NE(mdl, nullptr);
        // The MDL already in the IRP is kept; a second one would replace the pointer and leave the
        // first one's pages locked.
        FsLockUserBuffer(irpContext, irp, IoWriteAccess, sizeof(buffer));
        EXPECT_EQ(irp->MdlAddress, mdl) << "a locked buffer is locked once";
        // Even with the pages locked, mapping them can fail. That must be raised as a status, and
        // the MDL must stay usable for the attempt that follows.
        PlatFaultInject("MmMapLockedPagesSpecifyCache", 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(CatchRaised([&] { FsMapUserBuffer(irpContext, irp); }), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FsMapUserBuffer(irpContext, irp), buffer);
        FsCompleteRequest(irpContext, irp, STATUS_SUCCESS);
        WaitFor(&sent);
    });
}
