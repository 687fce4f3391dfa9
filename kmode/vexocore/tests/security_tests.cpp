// IRP_MJ_QUERY_SECURITY and IRP_MJ_SET_SECURITY through the I/O manager to a mounted volume,
// served by a test thread of the serving process: what kinds 15 and 16 carry, which answers
// of the serving process the caller is given and which are refused as malformed, the
// self-relative form of every descriptor sent, and the file's record held while the serving
// process answers.
#include "transfer_test.h"

#include <cstring>
#include <vector>

namespace {

// Sends security queries and changes to a mounted volume and checks both ends: the request the
// serving process receives, and the status, length and bytes the caller gets back. Query and Set
// each send their IRP from a TRANSFER of its own, because the call does not finish until the test,
// in the serving process's place, has caught the request with WaitCall and replied through Answer;
// Join then gives the final status. Requests the driver refuses by itself need no Answer, and a
// WaitCall that times out shows that nothing was sent. DESCRIPTOR supplies the same security in
// both forms.
constexpr ULONGLONG SecuredFile = 0x00102030;
constexpr ULONGLONG SecuredHandle = 0x44;
// Exactly the parts DESCRIPTOR holds. It has no group, so asking for one as well makes its
// self-relative form an incomplete answer.
constexpr SECURITY_INFORMATION OwnerAndDacl = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// An absolute descriptor with an owner and a DACL of one ACE, and its self-relative form.
struct DESCRIPTOR {
    // Holds pointers into the two vectors below, so a copied DESCRIPTOR would still refer to the
    // original's storage.
    SECURITY_DESCRIPTOR Absolute;
    std::vector<UCHAR> Owner = BuiltinSid(545);
    std::vector<UCHAR> Dacl = std::vector<UCHAR>(64);

    // The order matters: the descriptor is initialised before its owner and DACL are set, and the
    // ACL before an ACE is added to it.
    DESCRIPTOR() {
        RtlCreateSecurityDescriptor(&Absolute, SECURITY_DESCRIPTOR_REVISION);
        RtlSetOwnerSecurityDescriptor(&Absolute, Owner.data(), FALSE);
        RtlCreateAcl((PACL)Dacl.data(), (ULONG)Dacl.size(), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)Dacl.data(), ACL_REVISION, FILE_GENERIC_READ, Owner.data());
        RtlSetDaclSecurityDescriptor(&Absolute, TRUE, (PACL)Dacl.data(), FALSE);
    }

    // The first call passes no buffer and only fetches the needed length; the second converts. The
    // result owns its bytes, so it may be taken from a temporary DESCRIPTOR.
    std::vector<UCHAR> Relative() {
        ULONG length = 0;
        RtlAbsoluteToSelfRelativeSD(&Absolute, NULL, &length);
        std::vector<UCHAR> relative(length);
        EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&Absolute, relative.data(), &length), STATUS_SUCCESS);
        return relative;
    }
};

// How the serving process answers kind 15: a Windows error, the descriptor it writes and the
// length it returns, and the length it says it needs (record byte 20).
struct SECURITY_ANSWER {
    ULONG Error;
    std::vector<UCHAR> Descriptor;
    // Kept apart from the descriptor's real size, so that a case can claim more or fewer bytes
    // than it wrote.
    ULONG ReturnedLength;
    ULONG Needed;
};

class SecurityTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { MountVolumeRecord(); });
        // With this flag off, queries and changes are both refused with
        // STATUS_INVALID_DEVICE_REQUEST and nothing is sent.
        vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0004;
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\a.txt", SecuredFile, 10);
        file_ = link->Fcb;
        fileObject_ = Open(file_, link, SecuredHandle);
        serving_->StartExchange();
    }

    // A query of the file object with a caller's buffer of Length bytes.
    std::unique_ptr<TRANSFER> Query(PFILE_OBJECT FileObject, ULONG Length, SECURITY_INFORMATION Information) {
        // For a length of 0 the request carries a null buffer, and the vector still gets one byte.
        // Refilling may move the storage, so the previous query must have ended.
        buffer_.assign(Length ? Length : 1, 0xCC);
        PDEVICE_OBJECT volume = volume_;
        PVOID buffer = Length ? buffer_.data() : nullptr;
        return std::make_unique<TRANSFER>([=](SENT_IRP* Sent) {
            PIRP irp = Build(Sent, volume, IRP_MJ_QUERY_SECURITY, FileObject);
            irp->UserBuffer = buffer;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->Parameters.QuerySecurity.SecurityInformation = Information;
            next->Parameters.QuerySecurity.Length = Length;
            Sent->Returned = IoCallDriver(volume, irp);
            WaitFor(Sent);
        });
    }

    // Only the descriptor's address is captured, not its bytes, so the caller has to keep it alive
    // until Join returns.
    std::unique_ptr<TRANSFER> Set(PFILE_OBJECT FileObject, PSECURITY_DESCRIPTOR Descriptor,
                                  SECURITY_INFORMATION Information) {
        PDEVICE_OBJECT volume = volume_;
        return std::make_unique<TRANSFER>([=](SENT_IRP* Sent) {
            PIRP irp = Build(Sent, volume, IRP_MJ_SET_SECURITY, FileObject);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->Parameters.SetSecurity.SecurityInformation = Information;
            next->Parameters.SetSecurity.SecurityDescriptor = Descriptor;
            Sent->Returned = IoCallDriver(volume, irp);
            WaitFor(Sent);
        });
    }

    // The serving thread holds the request; it answers with what the test leaves in it.
    VOID Answer(const SECURITY_ANSWER& Reply) {
        UMCB_REQUEST_RECORD& request = serving_->Request();
        if (!Reply.Descriptor.empty())
            std::memcpy(serving_->ParameterData(0), Reply.Descriptor.data(), Reply.Descriptor.size());
        request.Parameters[0].Length = Reply.ReturnedLength;
        // The low half keeps the security information that was asked for, and the high half,
        // record byte 20, takes the needed length. OwnerAndDacl is 5, so a need of 100 leaves
        // 0x0000006400000005 in the field.
        request.HandleContext = (request.HandleContext & 0xFFFFFFFFull) | ((ULONGLONG)Reply.Needed << 32);
        serving_->Block->ReplyStatus = Reply.Error;
        serving_->StartExchange();
    }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    std::vector<UCHAR> buffer_;

private:
    static PIRP Build(SENT_IRP* Sent, PDEVICE_OBJECT Volume, UCHAR Major, PFILE_OBJECT FileObject) {
        PIRP irp = BuildIrp(Sent, Volume, Major, FileObject);
        // Moves back up one location, so that the one BuildIrp prepared is the next one again.
        // Query and Set fill their parameters there, and IoCallDriver makes it current for the
        // driver.
        IoSkipCurrentIrpStackLocation(irp);
        // Makes IoIsOperationSynchronous true for this request, whatever the flags of the file
        // object say.
        irp->Flags |= IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = Major;
        next->FileObject = FileObject;
        return irp;
    }
};

// For this kind the handle field carries the security information, and the handle's own context
// moves to record byte 24. The driver offers the caller's full 200 bytes, but Information is the
// length of the descriptor returned.
TEST_F(SecurityTest, AQueryCarriesTheContextsAndTheCallersBufferAndReturnsTheDescriptor) {
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    auto query = Query(fileObject_, 200, OwnerAndDacl);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    const UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_GET_SECURITY);
    EXPECT_EQ(request.FileContext, SecuredFile);
    EXPECT_EQ((ULONG)request.HandleContext, OwnerAndDacl) << "record byte 16";
    EXPECT_EQ(request.Specific.Ulonglong[0], SecuredHandle) << "record byte 24";
    ASSERT_EQ(request.ParameterCount, 1u);
    EXPECT_EQ(request.Parameters[0].Length, 200u);
    Answer({0, relative, (ULONG)relative.size(), 0});
    IO_STATUS_BLOCK done = query->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Information, relative.size());
    EXPECT_EQ(std::memcmp(buffer_.data(), relative.data(), relative.size()), 0);
}

TEST_F(SecurityTest, OnlyAWellFormedAnswerReachesTheCaller) {
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    ULONG size = (ULONG)relative.size();
    // An owner that starts 4 bytes before the end cannot be complete, since the fixed part of a
    // SID alone takes 8 bytes.
    std::vector<UCHAR> ownerOutside = relative;
    ((PISECURITY_DESCRIPTOR_RELATIVE)ownerOutside.data())->Owner = size - 4;
    // Same bytes, but without the bit that says its owner and DACL are offsets within the
    // descriptor.
    std::vector<UCHAR> absolute = relative;
    ((PISECURITY_DESCRIPTOR_RELATIVE)absolute.data())->Control &= ~SE_SELF_RELATIVE;
    // Error 234 becomes STATUS_BUFFER_OVERFLOW, with the need in Information, only if the need
    // exceeds the buffer and is at most 0x3200000 bytes (50 MiB). A need of 100 is believed for a
    // buffer of 20 but contradicts one of 100. On success the returned length must match the
    // descriptor's own, so 4 bytes more or less are refused, and a part that was asked for must be
    // there.
    const struct {
        const char* Name;
        ULONG BufferLength;
        SECURITY_INFORMATION Asked;
        SECURITY_ANSWER Reply;
        NTSTATUS Status;
        ULONG_PTR Information;
    } cases[] = {
        {"BufferTooSmall", 20, OwnerAndDacl, {234, {}, 0, 100}, STATUS_BUFFER_OVERFLOW, 100},
        {"NoBufferAtAll", 0, OwnerAndDacl, {234, {}, 0, 100}, STATUS_BUFFER_OVERFLOW, 100},
        {"TheLargestNeed", 20, OwnerAndDacl, {234, {}, 0, 0x3200000}, STATUS_BUFFER_OVERFLOW, 0x3200000},
        {"NeedAboveTheLargest", 20, OwnerAndDacl, {234, {}, 0, 0x3200001}, STATUS_UNSUCCESSFUL, 0},
        {"NoNeedSaid", 20, OwnerAndDacl, {234, {}, 0, 0}, STATUS_UNSUCCESSFUL, 0},
        {"NeedNotLargerThanTheBuffer", 100, OwnerAndDacl, {234, {}, 0, 100}, STATUS_UNSUCCESSFUL, 0},
        {"ReturnedLengthLonger", 200, OwnerAndDacl, {0, relative, size + 4, 0}, STATUS_UNSUCCESSFUL, 0},
        {"ReturnedLengthShorter", 200, OwnerAndDacl, {0, relative, size - 4, 0}, STATUS_UNSUCCESSFUL, 0},
        {"NothingReturned", 200, OwnerAndDacl, {0, {}, 0, 0}, STATUS_UNSUCCESSFUL, 0},
        {"AGroupAskedForIsMissing", 200, OwnerAndDacl | GROUP_SECURITY_INFORMATION, {0, relative, size, 0},
         STATUS_UNSUCCESSFUL, 0},
        {"AnOwnerOutsideTheDescriptor", 200, OwnerAndDacl, {0, ownerOutside, size, 0}, STATUS_UNSUCCESSFUL, 0},
        {"NotSelfRelative", 200, OwnerAndDacl, {0, absolute, size, 0}, STATUS_UNSUCCESSFUL, 0},
        {"Refused", 200, OwnerAndDacl, {5, {}, 0, 0}, STATUS_ACCESS_DENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto query = Query(fileObject_, c.BufferLength, c.Asked);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        Answer(c.Reply);
        IO_STATUS_BLOCK done = query->Join();
        EXPECT_EQ(done.Status, c.Status);
        EXPECT_EQ(done.Information, c.Information);
    }
}

TEST_F(SecurityTest, AnAbsoluteDescriptorReachesTheServingProcessSelfRelative) {
    // Lets a successful change mark the handle, which each pass checks at its end.
    vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
    DESCRIPTOR descriptor;
    std::vector<UCHAR> relative = descriptor.Relative();
    const struct {
        const char* Name;
        PSECURITY_DESCRIPTOR Given;
    } cases[] = {{"Absolute", &descriptor.Absolute}, {"SelfRelative", relative.data()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Without clearing it, the mark left by the first pass would satisfy the check of the
        // second.
        CcbOf(fileObject_)->Flags &= ~CCB_FLAG_SECURITY_CHANGED;
        auto set = Set(fileObject_, c.Given, OwnerAndDacl);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.Kind, UMCB_REQ_SET_SECURITY);
        EXPECT_EQ(request.FileContext, SecuredFile);
        EXPECT_EQ((ULONG)request.HandleContext, OwnerAndDacl);
        EXPECT_EQ(request.Specific.Ulonglong[0], SecuredHandle);
        // An assertion, because the comparison below reads this many bytes of the parameter.
        ASSERT_EQ(request.Parameters[0].Length, relative.size());
        EXPECT_EQ(std::memcmp(serving_->ParameterData(0), relative.data(), relative.size()), 0);
        Answer({0, {}, request.Parameters[0].Length, 0});
        IO_STATUS_BLOCK done = set->Join();
        EXPECT_EQ(done.Status, STATUS_SUCCESS);
        EXPECT_EQ(done.Information, relative.size());
        EXPECT_TRUE(CcbOf(fileObject_)->Flags & CCB_FLAG_SECURITY_CHANGED) << "its cleanup sets the change time";
    }
}

// Without the conversion an absolute descriptor would hand the serving process its pointers.
TEST_F(SecurityTest, AnAbsoluteDescriptorIsRefusedWhereItCannotBeConverted) {
    DESCRIPTOR descriptor;
    PVOID convert = FsOptionalRoutines[OptRtlAbsoluteToSelfRelativeSD];
    FsOptionalRoutines[OptRtlAbsoluteToSelfRelativeSD] = nullptr;
    // Join ends the request before the routine is put back, so all of it runs without the
    // conversion. The table is restored before the checks because later tests share it.
    IO_STATUS_BLOCK done = Set(fileObject_, &descriptor.Absolute, OwnerAndDacl)->Join();
    FsOptionalRoutines[OptRtlAbsoluteToSelfRelativeSD] = convert;
    EXPECT_EQ(done.Status, STATUS_INVALID_SECURITY_DESCR);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was sent";
}

TEST_F(SecurityTest, AFailedChangeLeavesTheHandleUnmarked) {
    // The same volume flag as for a successful change, so that the missing mark comes from the
    // failure and not from the volume's settings.
    vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    auto set = Set(fileObject_, relative.data(), OwnerAndDacl);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    Answer({19, {}, 0, 0});
    IO_STATUS_BLOCK done = set->Join();
    EXPECT_EQ(done.Status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(done.Information, 0u);
    EXPECT_FALSE(CcbOf(fileObject_)->Flags & CCB_FLAG_SECURITY_CHANGED);
}

// A volume open has no file record, so the file context is 0 while the handle's 0x55 is still
// sent. The answer also holds a DACL that was not asked for, and is accepted all the same.
TEST_F(SecurityTest, AVolumeOpenAsksWithoutAFileOnTheDefaultQueue) {
    PFILE_OBJECT volumeOpen = CreateFileObject(vcb_);
    CcbOf(volumeOpen)->HandleContext = 0x55;
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    auto query = Query(volumeOpen, 200, OWNER_SECURITY_INFORMATION);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().FileContext, 0u);
    EXPECT_EQ(serving_->Request().Specific.Ulonglong[0], 0x55u);
    Answer({0, relative, (ULONG)relative.size(), 0});
    EXPECT_EQ(query->Join().Status, STATUS_SUCCESS);
}

TEST_F(SecurityTest, AVolumeWithoutSecurityRefusesBoth) {
    vcb_->VcbState &= ~VCB_STATE_FLAG_MOUNT_0004;
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    EXPECT_EQ(Query(fileObject_, 200, OwnerAndDacl)->Join().Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Set(fileObject_, relative.data(), OwnerAndDacl)->Join().Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was sent";
}

// While the serving process answers, a query leaves the file's record to other readers and
// a change keeps it to itself.
TEST_F(SecurityTest, TheRecordIsHeldSharedForAQueryAndExclusivelyForAChange) {
    std::vector<UCHAR> relative = DESCRIPTOR().Relative();
    // Tries from a thread of its own, since the thread that owns a resource may acquire it again,
    // and without waiting, so that a held resource gives FALSE instead of blocking the test. The
    // critical region is required: normal kernel APCs must be off while the resource is held.
    auto tryShared = [&] {
        BOOLEAN acquired = FALSE;
        RunAsSystemThread([&] {
            KeEnterCriticalRegion();
            acquired = ExAcquireResourceSharedLite(file_->Header.Resource, FALSE);
            if (acquired) ExReleaseResourceLite(file_->Header.Resource);
            KeLeaveCriticalRegion();
        });
        return acquired;
    };
    auto tryExclusive = [&] {
        BOOLEAN acquired = FALSE;
        RunAsSystemThread([&] {
            KeEnterCriticalRegion();
            acquired = ExAcquireResourceExclusiveLite(file_->Header.Resource, FALSE);
            if (acquired) ExReleaseResourceLite(file_->Header.Resource);
            KeLeaveCriticalRegion();
        });
        return acquired;
    };
    // The attempts have to fall between WaitCall and Answer, while the driver waits for the reply
    // and still holds the record.
    auto query = Query(fileObject_, 200, OwnerAndDacl);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_TRUE(tryShared());
    EXPECT_FALSE(tryExclusive());
    Answer({0, relative, (ULONG)relative.size(), 0});
    EXPECT_EQ(query->Join().Status, STATUS_SUCCESS);

    auto set = Set(fileObject_, relative.data(), OwnerAndDacl);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_FALSE(tryShared());
    // A change does not depend on the length in the reply: 0 succeeds here, as the full size does
    // in the test of both descriptor forms.
    Answer({0, {}, 0, 0});
    EXPECT_EQ(set->Join().Status, STATUS_SUCCESS);
    EXPECT_TRUE(tryExclusive()) << "released after the answer";
}

}  // namespace
