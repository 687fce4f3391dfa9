// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION on a volume: the label and
// serial from the VPB, the sizes from the serving process (kind 3), the attributes from the
// mount flags, the sector sizes by version and routine, and a new label (kind 13) and the quota
// settings (kinds 26 and 27) carried to the serving process by the caller's request.
#include <algorithm>
#include <cstring>
#include <vector>

#include "transfer_test.h"

namespace {

// Fills the buffer wherever the caller put no data. Finding it intact just after an answer shows
// that the driver wrote no further.
constexpr UCHAR Untouched = 0xCC;
// Marks the volume's own open. A request sent to the serving process for volumeObject_ must carry
// this value as its FileContext.
constexpr ULONG VolumeHandleContext = 0x91;

// A test using this fixture plays both sides of a request. Query or Set sends the IRP from a
// TRANSFER while the test goes on, the test takes the request from serving_ with WaitCall, fills
// the reply in and calls StartExchange to send it, and Join gives the final status. buffer_ is the
// system buffer of whichever transfer is running, so one must be joined before the next Query or
// Set replaces it.
class VolumeInformationTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would run on a half-built machine.
        if (HasFatalFailure()) return;
        disk_ = CreateDisk();
        // The disk's sector size differs from the volume's 512 on purpose of comparison: an answer
        // of 512 came from the VCB, one of 4096 from the storage device.
        disk_->BytesPerSector = 4096;
        MountVolumeRecord(disk_->Device);
        vcb_->BytesPerSector = vcb_->SectorSize = 512;
        // Counted in bytes, so the attribute query must report 510 / 2 = 255 characters.
        vcb_->MaxNameLength = 510;
        vcb_->DefaultQueue = ChannelAllocateQueue();
        ASSERT_NE(vcb_->DefaultQueue, nullptr);
        // Name lengths are in bytes and leave out the terminator: five characters make 10 here,
        // and the four of the label make 8.
        RtlCopyMemory(vcb_->FileSystemName, u"FAT32", 10);
        vcb_->FileSystemNameLength = 10;
        PVPB vpb = vcb_->Vpb;
        vpb->SerialNumber = 0xA1B2C3D4;
        RtlCopyMemory(vpb->VolumeLabel, u"DATA", 8);
        vpb->VolumeLabelLength = 8;
        volumeObject_ = CreateFileObject(vcb_);
        CcbOf(volumeObject_)->HandleContext = VolumeHandleContext;
        PLINK_OBJECT file = CreateFile(VEXO_NTC_FCB, u"\\a.txt", 0x61, 10);
        fileObject_ = Open(file->Fcb, file, 0x62);
        // From here on the serving thread has an exchange waiting, which the first request
        // completes.
        serving_->StartExchange();
    }

    void TearDown() override {
        // SetUp may have stopped before there was a volume or a queue. The pointer is cleared
        // after the free so that the base TearDown can't come upon a freed queue.
        if (vcb_ && vcb_->DefaultQueue) {
            RunAsSystemThread([&] { ChannelFreeQueue(vcb_->DefaultQueue); });
            vcb_->DefaultQueue = nullptr;
        }
        FileRequestTest::TearDown();
    }

    // Serves queries and sets alike: QueryVolume and SetVolume lay out Length and
    // FsInformationClass the same way in the stack location's union, so filling one fills the
    // other.
    VOID SendVolume(SENT_IRP* Sent, UCHAR Major, PFILE_OBJECT FileObject, FS_INFORMATION_CLASS Class, ULONG Length) {
        PIRP irp = BuildIrp(Sent, volume_, Major, FileObject);
        // The driver reads and writes buffer_ directly, with no copy at completion, so a test sees
        // in it exactly what the driver left, including the bytes past Information.
        irp->AssociatedIrp.SystemBuffer = buffer_.data();
        irp->Flags = IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->Parameters.QueryVolume.Length = Length;
        stack->Parameters.QueryVolume.FsInformationClass = Class;
        Sent->Returned = DriverDispatchRouter(volume_, irp);
    }

    // The buffer is 16 bytes longer than the length the driver is told, which leaves room to look
    // just past the end. The lambda copies its arguments because it may still be running after
    // this function has returned. With no FileObject the query goes through the volume's own open.
    std::unique_ptr<TRANSFER> Query(FS_INFORMATION_CLASS Class, ULONG Length, PFILE_OBJECT FileObject = nullptr) {
        buffer_.assign(Length + 16, Untouched);
        PFILE_OBJECT target = FileObject ? FileObject : volumeObject_;
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            SendVolume(Sent, IRP_MJ_QUERY_VOLUME_INFORMATION, target, Class, Length);
            WaitFor(Sent);
        });
    }

    // For queries that the driver answers or refuses by itself. Join blocks the test, so a query
    // that asked the serving process would find nobody to reply to it.
    IO_STATUS_BLOCK QueryNow(FS_INFORMATION_CLASS Class, ULONG Length) { return Query(Class, Length)->Join(); }

    // A set with the record in the buffer, the length the caller gives.
    std::unique_ptr<TRANSFER> Set(FS_INFORMATION_CLASS Class, const std::vector<UCHAR>& Record, ULONG Length,
                                  PFILE_OBJECT FileObject = nullptr) {
        buffer_ = Record;
        // Length may be larger or smaller than the record, and the buffer covers both. A 12-byte
        // record sent with length 10 gets 28 bytes; the empty label's 4-byte record sent with
        // length 8 gets 24, of which bytes 4 to 7 are filler.
        buffer_.resize(std::max<size_t>(Record.size(), Length) + 16, Untouched);
        PFILE_OBJECT target = FileObject ? FileObject : volumeObject_;
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            SendVolume(Sent, IRP_MJ_SET_VOLUME_INFORMATION, target, Class, Length);
            WaitFor(Sent);
        });
    }

    // Lays out a ULONG byte count followed by the characters, without a terminator. Length is
    // written as given and not worked out from Label, so that a record can claim more, or an odd
    // number of bytes.
    static std::vector<UCHAR> LabelRecord(const std::u16string& Label, ULONG Length) {
        std::vector<UCHAR> record(4 + Label.size() * 2);
        std::memcpy(record.data(), &Length, 4);
        std::memcpy(record.data() + 4, Label.data(), Label.size() * 2);
        return record;
    }

    template <typename RECORD>
    RECORD Answer() const {
        RECORD record = {};
        // Copies no more than either side holds and leaves the rest of the record zero. Names of
        // variable length run past the fixed structure, so tests read them from buffer_ at the
        // name's offset.
        std::memcpy(&record, buffer_.data(), std::min(sizeof(record), buffer_.size()));
        return record;
    }

    VERIFY_DISK* disk_ = nullptr;
    PFILE_OBJECT volumeObject_ = nullptr;
    // An open of an ordinary file on the same volume, with 0x62 as its handle context.
    PFILE_OBJECT fileObject_ = nullptr;
    std::vector<UCHAR> buffer_;
};

TEST_F(VolumeInformationTest, TheVolumeRecordComesFromTheVpb) {
    IO_STATUS_BLOCK done = QueryNow(FileFsVolumeInformation, 100);
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    // The label starts at offset 18: 8 bytes of creation time, 4 of serial number, 4 of label
    // length, one for SupportsObjects and one of padding. The 8 bytes of the label bring the total
    // to 26.
    EXPECT_EQ(done.Information, 18u + 8);
    auto volume = Answer<FILE_FS_VOLUME_INFORMATION>();
    EXPECT_EQ(volume.VolumeCreationTime.QuadPart, 0);
    EXPECT_EQ(volume.VolumeSerialNumber, 0xA1B2C3D4u);
    EXPECT_EQ(volume.VolumeLabelLength, 8u);
    EXPECT_FALSE(volume.SupportsObjects);
    EXPECT_EQ(Text(buffer_.data() + 18, 8), u"DATA");
    // A label cut short keeps its whole length.
    done = QueryNow(FileFsVolumeInformation, 22);
    // 22 bytes leave 22 - 18 = 4 for the label, which is "DA", while VolumeLabelLength still says
    // 8 so that the caller can tell how much room to bring.
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, 22u);
    EXPECT_EQ(Answer<FILE_FS_VOLUME_INFORMATION>().VolumeLabelLength, 8u);
    EXPECT_EQ(buffer_[22], Untouched);
}

TEST_F(VolumeInformationTest, SizesComeFromTheServingProcessInSectors) {
    // Both classes send the same request and differ in the record built from the reply. The full
    // record has a third 64-bit count, which makes it 32 bytes instead of 24.
    for (FS_INFORMATION_CLASS infoClass : {FileFsSizeInformation, FileFsFullSizeInformation}) {
        auto query = Query(infoClass, 32);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_GET_VOLUME_SIZE);
        // The reply travels in the request's own fields, so they must be filled in before
        // StartExchange hands the block back.
        serving_->Request().FileContext = 1000;   // total sectors
        serving_->Request().HandleContext = 250;  // free
        serving_->StartExchange();
        IO_STATUS_BLOCK done = query->Join();
        ASSERT_EQ(done.Status, STATUS_SUCCESS);
        if (infoClass == FileFsSizeInformation) {
            EXPECT_EQ(done.Information, 24u);
            auto size = Answer<FILE_FS_SIZE_INFORMATION>();
            EXPECT_EQ(size.TotalAllocationUnits.QuadPart, 1000);
            EXPECT_EQ(size.AvailableAllocationUnits.QuadPart, 250);
            // With one sector to an allocation unit, the counts of sectors from the reply pass
            // through unchanged.
            EXPECT_EQ(size.SectorsPerAllocationUnit, 1u);
            EXPECT_EQ(size.BytesPerSector, 512u);
        } else {
            EXPECT_EQ(done.Information, 32u);
            auto size = Answer<FILE_FS_FULL_SIZE_INFORMATION>();
            EXPECT_EQ(size.CallerAvailableAllocationUnits.QuadPart, 250);
            EXPECT_EQ(size.ActualAvailableAllocationUnits.QuadPart, 250);
        }
    }
    auto refused = Query(FileFsSizeInformation, 24);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    // A nonzero ReplyStatus is a Win32 error code, which the caller must receive as the matching
    // NTSTATUS.
    serving_->Block->ReplyStatus = 21;  // ERROR_NOT_READY
    serving_->StartExchange();
    EXPECT_EQ(refused->Join().Status, STATUS_DEVICE_NOT_READY);
}

// State and Options are the bits to add to VcbState and VcbOptions for the query. Attribute is
// what they must add to the attributes reported for a plain volume.
struct ATTRIBUTE_CASE {
    const char* Name;
    ULONG State;
    ULONG Options;
    ULONG Attribute;
};

// The last row sets several flags at once and expects nothing more than the plain volume's
// attributes.
const ATTRIBUTE_CASE AttributeCases[] = {
    {"Plain", 0, 0, 0},
    {"CaseSensitive", VCB_STATE_FLAG_MOUNT_0400, 0, FILE_CASE_SENSITIVE_SEARCH},
    {"WriteProtected", VCB_STATE_FLAG_WRITE_PROTECTED, 0, FILE_READ_ONLY_VOLUME},
    {"NamedStreams", VCB_STATE_FLAG_MOUNT_0002, 0, FILE_NAMED_STREAMS},
    {"Security", VCB_STATE_FLAG_MOUNT_0004, 0, FILE_PERSISTENT_ACLS},
    {"OpenById", VCB_STATE_FLAG_MOUNT_0020, 0, FILE_SUPPORTS_OPEN_BY_FILE_ID},
    {"HardLinks", 0, VCB_OPTION_HARD_LINKS, FILE_SUPPORTS_HARD_LINKS},
    {"Quotas", 0, VCB_OPTION_QUOTAS, FILE_VOLUME_QUOTAS},
    {"NoAttributeForOtherFlags", VCB_STATE_FLAG_MOUNT_0040 | VCB_STATE_FLAG_MOUNT_0010, VCB_OPTION_SIZE_REPORTS, 0},
};

class VolumeAttributeTest : public VolumeInformationTest, public ::testing::WithParamInterface<ATTRIBUTE_CASE> {};

TEST_P(VolumeAttributeTest, EachMountFlagAddsItsAttribute) {
    const ATTRIBUTE_CASE& c = GetParam();
    vcb_->VcbState |= c.State;
    vcb_->VcbOptions |= c.Options;
    IO_STATUS_BLOCK done = QueryNow(FileFsAttributeInformation, 100);
    // The bits are taken off before the first ASSERT, since a failing one returns at once and
    // would leave them set for TearDown.
    vcb_->VcbState &= ~c.State;
    vcb_->VcbOptions &= ~c.Options;
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    // The name follows three ULONGs, hence offset 12, and "FAT32" adds 10 bytes.
    EXPECT_EQ(done.Information, 12u + 10);
    auto attributes = Answer<FILE_FS_ATTRIBUTE_INFORMATION>();
    // 0x86 must be there in every case; the case's own attribute comes on top of it.
    EXPECT_EQ(attributes.FileSystemAttributes, 0x86u | c.Attribute);
    EXPECT_EQ(attributes.MaximumComponentNameLength, 255);
    EXPECT_EQ(attributes.FileSystemNameLength, 10u);
    EXPECT_EQ(Text(buffer_.data() + 12, 10), u"FAT32");
}

INSTANTIATE_TEST_SUITE_P(Flags, VolumeAttributeTest, ::testing::ValuesIn(AttributeCases),
                         [](const ::testing::TestParamInfo<ATTRIBUTE_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// The name's length is what the buffer held of it.
TEST_F(VolumeInformationTest, AFileSystemNameCutShortTellsWhatFits) {
    // 16 - 12 leaves 4 bytes for the name, so the answer holds "FA" and gives a length of 4. The
    // volume label is treated the other way: its length stays whole when the text is cut.
    IO_STATUS_BLOCK done = QueryNow(FileFsAttributeInformation, 16);
    EXPECT_EQ(done.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done.Information, 16u);
    EXPECT_EQ(Answer<FILE_FS_ATTRIBUTE_INFORMATION>().FileSystemNameLength, 4u);
    EXPECT_EQ(Text(buffer_.data() + 12, 4), u"FA");
    EXPECT_EQ(buffer_[16], Untouched);
}

TEST_F(VolumeInformationTest, TheDeviceClassIsTheStorageDevices) {
    IO_STATUS_BLOCK done = QueryNow(FileFsDeviceInformation, 8);
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    auto device = Answer<FILE_FS_DEVICE_INFORMATION>();
    EXPECT_EQ(device.DeviceType, (ULONG)FILE_DEVICE_DISK);
    // Compared with the live device object, so the test holds whatever characteristics CreateDisk
    // gave it.
    EXPECT_EQ(device.Characteristics, disk_->Device->Characteristics);
}

TEST_F(VolumeInformationTest, OtherClassesAreRefused) {
    // The label class can only be set, so it is refused here as a query although the label tests
    // set it with success.
    for (FS_INFORMATION_CLASS infoClass :
         {FileFsLabelInformation, FileFsObjectIdInformation, FileFsDriverPathInformation, FileFsMaximumInformation}) {
        EXPECT_EQ(QueryNow(infoClass, 100).Status, STATUS_INVALID_PARAMETER) << infoClass;
    }
    // The volume record is the reverse: it can be queried but not set. The 64 bytes are ample, so
    // it is the class and not the length that is refused.
    for (FS_INFORMATION_CLASS infoClass : {FileFsVolumeInformation, FileFsObjectIdInformation}) {
        EXPECT_EQ(Set(infoClass, std::vector<UCHAR>(64, 0), 64)->Join().Status, STATUS_INVALID_PARAMETER);
    }
}

struct CONTROL_CASE {
    const char* Name;
    BOOLEAN Quotas;
    ULONG Length;
    NTSTATUS Status;
};

// Each row breaks one condition only. The first brings the full 48 bytes but no quota option; the
// second has the option, but its 40 bytes end after the five 64-bit values, before the flags.
const CONTROL_CASE ControlCases[] = {
    {"WithoutQuotas", FALSE, 48, STATUS_VOLUME_NOT_UPGRADED},
    {"ShortBuffer", TRUE, 40, STATUS_INFO_LENGTH_MISMATCH},
};

class ControlRefusalTest : public VolumeInformationTest, public ::testing::WithParamInterface<CONTROL_CASE> {};

TEST_P(ControlRefusalTest, ControlSettingsNeedQuotasAndTheWholeRecord) {
    const CONTROL_CASE& c = GetParam();
    if (c.Quotas) vcb_->VcbOptions |= VCB_OPTION_QUOTAS;
    EXPECT_EQ(Query(FileFsControlInformation, c.Length)->Join().Status, c.Status);
    EXPECT_EQ(Set(FileFsControlInformation, std::vector<UCHAR>(48, 0), c.Length)->Join().Status, c.Status);
    // The exchange begun in SetUp is still waiting after both refusals, so neither the query nor
    // the set got as far as the serving process.
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was asked";
}

INSTANTIATE_TEST_SUITE_P(Refusals, ControlRefusalTest, ::testing::ValuesIn(ControlCases),
                         [](const ::testing::TestParamInfo<CONTROL_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// Kinds 27 and 26 carry the caller's buffer, the query's zeroed first.
TEST_F(VolumeInformationTest, ControlSettingsTravelInTheCallersBuffer) {
    vcb_->VcbOptions |= VCB_OPTION_QUOTAS;
    // 64 bytes is more than the record needs. The parameter carries the caller's whole length,
    // while Information counts just the 48 bytes of the record.
    auto query = Query(FileFsControlInformation, 64);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_QUERY_FS_CONTROL_INFO);
    EXPECT_EQ(serving_->Request().FileContext, (ULONGLONG)VolumeHandleContext);
    ASSERT_EQ(serving_->Request().ParameterCount, 1u);
    EXPECT_EQ(serving_->Request().Parameters[0].Length, 64u);
    LONGLONG limit = 1 << 20;
    // Offset 32 is DefaultQuotaLimit, after four 64-bit values. The rest of the parameter is left
    // as it arrived.
    std::memcpy(serving_->ParameterData(0) + 32, &limit, sizeof(limit));
    serving_->StartExchange();
    IO_STATUS_BLOCK done = query->Join();
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Information, 48u);
    auto control = Answer<FILE_FS_CONTROL_INFORMATION>();
    EXPECT_EQ(control.DefaultQuotaLimit.QuadPart, limit);
    // Query had filled the buffer with 0xCC, so a zero here can only come from the driver clearing
    // it; otherwise the caller's old bytes would have gone out and come back.
    EXPECT_EQ(control.FreeSpaceThreshold.QuadPart, 0) << "zeroed before it went";

    std::vector<UCHAR> record(48, 0);
    std::memcpy(record.data() + 24, &limit, sizeof(limit));
    auto set = Set(FileFsControlInformation, record, 48);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Kind, UMCB_REQ_SET_FS_CONTROL_INFO);
    // All 48 bytes must arrive as the caller wrote them, with no field changed on the way.
    EXPECT_EQ(std::vector<UCHAR>(serving_->ParameterData(0), serving_->ParameterData(0) + 48), record);
    serving_->Block->ReplyStatus = 5;
    serving_->StartExchange();
    EXPECT_EQ(set->Join().Status, STATUS_ACCESS_DENIED);
}

struct LABEL_CASE {
    const char* Name;
    ULONG Characters;
    ULONG LabelLength;  // as the record says
    ULONG Length;       // the caller's buffer
    NTSTATUS Status;    // before anything is sent; success asks the serving process
};

// A record is acceptable when 4 + LabelLength is at most Length. 31 characters give 4 + 62 = 66
// and just fit, while 4 + 8 = 12 runs past 10. The odd 7 does fit in 12, so only its oddness is at
// fault. 32 characters fit their buffer too, but would fill all 32 places of the VPB's label and
// leave none for the final zero. 0xFFFFFFF0 would be -16 if it were taken as signed.
const LABEL_CASE LabelCases[] = {
    {"ThirtyOneCharacters", 31, 62, 66, STATUS_SUCCESS},
    {"Empty", 0, 0, 8, STATUS_SUCCESS},
    {"ThirtyTwoCharacters", 32, 64, 68, STATUS_INVALID_VOLUME_LABEL},
    {"OddLength", 4, 7, 12, STATUS_INVALID_PARAMETER},
    {"PastTheRecord", 4, 8, 10, STATUS_INVALID_PARAMETER},
    {"FarPastTheRecord", 4, 0xFFFFFFF0, 12, STATUS_INVALID_PARAMETER},
};

class LabelTest : public VolumeInformationTest, public ::testing::WithParamInterface<LABEL_CASE> {};

// A label's length lies inside the caller's record and is even, so nothing past it reaches the
// serving process; an accepted label is the VPB's afterwards.
TEST_P(LabelTest, ALabelIsCheckedThenSetByTheServingProcess) {
    const LABEL_CASE& c = GetParam();
    std::u16string label;
    // Letters run from A to Z and start again, so the 31-character label ends in E and a shifted
    // or shortened copy would not compare equal.
    for (ULONG i = 0; i < c.Characters; i++) label.push_back((char16_t)(u'A' + i % 26));
    auto set = Set(FileFsLabelInformation, LabelRecord(label, c.LabelLength), c.Length);
    if (c.Status != STATUS_SUCCESS) {
        EXPECT_EQ(set->Join().Status, c.Status);
        EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was asked";
        EXPECT_EQ(vcb_->Vpb->VolumeLabelLength, 8u);
        return;
    }
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    // This refers to the serving thread's live block, so the checks on it come before
    // StartExchange gives the block back.
    const UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_SET_VOLUME_LABEL);
    EXPECT_EQ(request.FileContext, (ULONGLONG)VolumeHandleContext);
    EXPECT_EQ(request.Parameters[0].Length, c.LabelLength);
    EXPECT_EQ(Text(serving_->ParameterData(0), c.LabelLength), label);
    serving_->StartExchange();
    IO_STATUS_BLOCK done = set->Join();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Information, 0u);
    EXPECT_EQ(vcb_->Vpb->VolumeLabelLength, c.LabelLength);
    // The VPB's label must stay zero-terminated. For 31 characters this is the last element of the
    // array, index 31.
    EXPECT_EQ(vcb_->Vpb->VolumeLabel[c.Characters], 0);
    ASSERT_EQ(QueryNow(FileFsVolumeInformation, 100).Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer_.data() + 18, c.LabelLength), label);
}

INSTANTIATE_TEST_SUITE_P(Labels, LabelTest, ::testing::ValuesIn(LabelCases),
                         [](const ::testing::TestParamInfo<LABEL_CASE>& info) { return std::string(info.param.Name); });

TEST_F(VolumeInformationTest, ARefusedLabelLeavesTheVpbAlone) {
    // "NEW" is 6 bytes, and with the 4-byte length it fills the caller's 10 exactly, so the record
    // itself is valid and the refusal comes from the serving process.
    auto set = Set(FileFsLabelInformation, LabelRecord(u"NEW", 6), 10);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    serving_->Block->ReplyStatus = 5;
    serving_->StartExchange();
    EXPECT_EQ(set->Join().Status, STATUS_ACCESS_DENIED);
    // The VPB may change only after the serving process has accepted the label, so the old one
    // must still be whole.
    EXPECT_EQ(vcb_->Vpb->VolumeLabelLength, 8u);
    EXPECT_EQ(Text((const UCHAR*)vcb_->Vpb->VolumeLabel, 8), u"DATA");
}

// Settings change through the volume, or through the quota settings' own file.
TEST_F(VolumeInformationTest, AFileOpenSetsNothing) {
    EXPECT_EQ(Set(FileFsLabelInformation, LabelRecord(u"NEW", 6), 10, fileObject_)->Join().Status,
              STATUS_ACCESS_DENIED);
    ((PFCB)fileObject_->FsContext)->FileId = 0x0001000000000018ULL;
    // The same file object is now let through: the FileId of its FCB decides, not the way it was
    // opened.
    auto set = Set(FileFsLabelInformation, LabelRecord(u"NEW", 6), 10, fileObject_);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    // 0x62 is what SetUp gave fileObject_, so the request goes out on the file's handle and not on
    // the volume's.
    EXPECT_EQ(serving_->Request().FileContext, 0x62u) << "the handle it came on";
    serving_->StartExchange();
    EXPECT_EQ(set->Join().Status, STATUS_SUCCESS);
    // A query goes through any open of the volume.
    auto query = Query(FileFsVolumeInformation, 100, fileObject_);
    EXPECT_EQ(query->Join().Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer_.data() + 18, 6), u"NEW");
}

struct SECTOR_CASE {
    const char* Name;
    ULONG Major;
    ULONG Minor;
    BOOLEAN RoutineRemoved;
    NTSTATUS Status;
};

// The second and third rows run the same version, so only the missing routine can account for
// their different results.
const SECTOR_CASE SectorCases[] = {
    {"Windows7", 6, 1, FALSE, STATUS_INVALID_PARAMETER},
    {"Windows8", 6, 2, FALSE, STATUS_SUCCESS},
    {"Windows8WithoutTheRoutine", 6, 2, TRUE, STATUS_INVALID_PARAMETER},
    {"Windows10", 10, 0, FALSE, STATUS_SUCCESS},
};

// The version and the routines must be settled before the driver starts, so both are arranged
// ahead of the fixture's SetUp: the version through Config, the routine by removing it first.
class SectorSizeTest : public VolumeInformationTest, public ::testing::WithParamInterface<SECTOR_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = GetParam().Major;
        config.MinorVersion = GetParam().Minor;
        return config;
    }
    void SetUp() override {
        // The driver looks its optional routines up at its start.
        if (GetParam().RoutineRemoved) PlatRemoveSystemRoutine("FsRtlGetSectorSizeInformation");
        VolumeInformationTest::SetUp();
    }
    void TearDown() override {
        VolumeInformationTest::TearDown();
        // Comes after the base TearDown, so the routine stays away for as long as this test's
        // machine runs and is back for the next test.
        PlatRestoreSystemRoutines();
    }
};

TEST_P(SectorSizeTest, SectorSizesFromWindows8WhenTheSystemHasTheRoutine) {
    const SECTOR_CASE& c = GetParam();
    IO_STATUS_BLOCK done = QueryNow(FileFsSectorSizeInformation, 40);
    EXPECT_EQ(done.Status, c.Status);
    if (c.Status != STATUS_SUCCESS) return;
    // The record is seven ULONGs, 28 bytes. The caller gave 40, so the filler at byte 28 lies
    // inside the caller's own length and must still be left alone.
    EXPECT_EQ(done.Information, 28u);
    auto sectors = Answer<FILE_FS_SECTOR_SIZE_INFORMATION>();
    EXPECT_EQ(sectors.LogicalBytesPerSector, 4096u) << "the real device's, not the volume's";
    EXPECT_EQ(sectors.PhysicalBytesPerSectorForPerformance, 4096u);
    EXPECT_EQ(sectors.Flags, (ULONG)(SSINFO_FLAGS_ALIGNED_DEVICE | SSINFO_FLAGS_PARTITION_ALIGNED_ON_DEVICE));
    EXPECT_EQ(buffer_[28], Untouched);
}

INSTANTIATE_TEST_SUITE_P(Versions, SectorSizeTest, ::testing::ValuesIn(SectorCases),
                         [](const ::testing::TestParamInfo<SECTOR_CASE>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
