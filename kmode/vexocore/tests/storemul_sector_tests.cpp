// The sectors of an emulated disk as the storage bus reads them, the refusal of writes and
// verifies, and the recognition of the driver's own disks by their marker sector.
#include "storage_test.h"

#include <cstring>

namespace {

// Fills the read buffer beforehand. It differs from the 0x55 of ordinary sectors, so a write past
// the requested length shows up.
constexpr UCHAR Guard = 0xC3;

// The first sector of every disk of the driver torv6.
std::vector<UCHAR> MarkerSector(const std::string& Name = "torv6") {
    // The zeros end the name: for torv6 bytes 0 to 2 hold the prefix, bytes 3 to 7 the name, and
    // byte 8 is its end. A name may take at most 507 bytes before it reaches the signature at byte
    // 510.
    std::vector<UCHAR> sector(512, 0);
    std::memcpy(sector.data(), "@@-", 3);
    std::memcpy(sector.data() + 3, Name.data(), Name.size());
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// One read, given by the device's sector size, the first sector and a count. A count of 0 is
// allowed and must write nothing.
struct READ_CASE {
    const char* Name;
    USHORT SectorSize;
    ULONGLONG FirstSector;
    ULONG SectorCount;
};

class SectorReadTest : public StorageTest, public ::testing::WithParamInterface<READ_CASE> {};

// How the disk below answers the recognition's read.
struct RECOGNITION_CASE {
    const char* Name;
    USHORT SectorSize;
    // Prepares the disk before the recognition. Null leaves it as it is, so the read is answered
    // with the driver's own sectors.
    std::function<void(TEST_DISK*)> Setup;
    NTSTATUS Status;
    // The number of reads expected, where 0 means that recognition gave up before it reached the
    // disk.
    ULONG Reads;
};

class RecognitionTest : public StorageTest, public ::testing::WithParamInterface<RECOGNITION_CASE> {};

// Makes the disk answer reads from a copy of the given bytes. An empty image still switches the
// disk over, which is how the blank disk is made.
VOID GiveImage(TEST_DISK* Disk, const std::vector<UCHAR>& Image) {
    Disk->UseImage = TRUE;
    Disk->Image = Image;
}

template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE>& Info) {
    return std::string(Info.param.Name);
}

}  // namespace

// Compares each byte of the read with a buffer built separately, then checks that the 64 bytes
// behind the read still hold the guard value.
TEST_P(SectorReadTest, ReadsTheMarkerInTheFirstSectorAndFillBytesElsewhere) {
    const READ_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(1, each.SectorSize);
    size_t length = (size_t)each.SectorCount * each.SectorSize;
    std::vector<UCHAR> buffer(length + 64, Guard);
    // The slot takes the sector number by pointer, and the case is constant, so a copy is passed.
    ULONGLONG first = each.FirstSector;
    ASSERT_EQ(Slots().ReadSectors(storage.Device, storage.Context, &first, each.SectorCount, buffer.data()),
              STATUS_SUCCESS);

    std::vector<UCHAR> expected(length, 0x55);
    if (each.FirstSector == 0 && length > 0) {
        std::vector<UCHAR> marker = MarkerSector();
        // The marker is 512 bytes whatever the sector size. In a 4096-byte first sector the
        // remaining 3584 bytes are therefore fill bytes.
        std::copy_n(marker.begin(), std::min(length, marker.size()), expected.begin());
    }
    for (size_t i = 0; i < length; i++) ASSERT_EQ(buffer[i], expected[i]) << "byte " << i;
    for (size_t i = length; i < buffer.size(); i++) ASSERT_EQ(buffer[i], Guard) << "written beyond the read at " << i;
    EXPECT_TRUE(Events("stsector.cpp").empty());
}

// The rows cross the edge of the marker. Three sectors from 0 give 512 marker bytes and 1024 fill
// bytes, and sector 1 alone gives none of the marker. Reading no sectors at 0 must not write the
// marker either.
INSTANTIATE_TEST_SUITE_P(Reads, SectorReadTest,
                         ::testing::Values(READ_CASE{"FirstSector", 512, 0, 1},
                                           READ_CASE{"FirstSectors", 512, 0, 3},
                                           READ_CASE{"OtherSectors", 512, 7, 2},
                                           READ_CASE{"SecondSector", 512, 1, 1},
                                           READ_CASE{"FirstLargeSector", 4096, 0, 1},
                                           READ_CASE{"OtherLargeSector", 4096, 1, 2},
                                           READ_CASE{"NothingAtTheStart", 512, 0, 0}),
                         CaseName<READ_CASE>);

// A missing name does not fail the read: the sector keeps its prefix and signature, and the name
// between them is left as zeros.
TEST_F(StorageTest, AMarkerWithoutMemoryForTheNameLeavesItEmptyAndIsLogged) {
    TEST_STORAGE storage = CreateStorage(1);
    std::vector<UCHAR> buffer(512);
    ULONGLONG first = 0;
    // Injected after the storage exists, so that the failure meets the read and not the creation.
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Slots().ReadSectors(storage.Device, storage.Context, &first, 1, buffer.data()), STATUS_SUCCESS);
    PlatFaultClear("ExAllocatePoolWithTag");
    EXPECT_EQ(buffer, MarkerSector(""));
    std::vector<DRIVER_EVENT> events = Events("stsector.cpp");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data.Line, 1235u);
    EXPECT_FALSE(NT_SUCCESS(events[0].Status));
}

TEST_F(StorageTest, TheEmulatedDiskTakesNoWritesAndNoVerifies) {
    TEST_STORAGE storage = CreateStorage(1);
    std::vector<UCHAR> buffer(1024, 0x11);
    // Tries both the marker sector and a fill sector, since reads treat these two differently.
    for (ULONGLONG sector : {0ull, 5ull}) {
        ULONGLONG first = sector;
        EXPECT_EQ(Slots().WriteSectors(storage.Device, storage.Context, &first, 2, buffer.data()),
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Slots().VerifySectors(storage.Device, storage.Context, &first, 2), STATUS_NOT_SUPPORTED);
    }
    ULONGLONG first = 0;
    ASSERT_EQ(Slots().ReadSectors(storage.Device, storage.Context, &first, 1, buffer.data()), STATUS_SUCCESS);
    // The buffer held 0x11 before, so the marker found here comes from the read. One sector was
    // read, hence the comparison of the first 512 bytes alone.
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 512), MarkerSector()) << "the write changed nothing";
}

TEST_P(RecognitionTest, RecognisesOnlyTheDriversOwnMarker) {
    const RECOGNITION_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(1, each.SectorSize);
    TEST_DISK* disk = Disk(storage.Device);
    if (each.Setup) each.Setup(disk);
    // Recognition is given only the device and has to read the disk itself, so the disk's record
    // of its reads is checked as well.
    EXPECT_EQ(FsRecognizeVolume(storage.Device), each.Status);
    EXPECT_EQ(disk->Reads, each.Reads);
    if (each.Reads) {
        EXPECT_EQ(disk->LastOffset, 0);
        // 8192 bytes are whole sectors for both sizes in the table: sixteen of 512 or two of 4096.
        EXPECT_EQ(disk->LastLength, 8192u);
        EXPECT_EQ(disk->LastMode, KernelMode);
    }
}

// The name must match in full and in case: torv6x and torv are refused as well as torv7 and TORV6.
// A failed read counts as an unrecognised volume and not as an error of its own, whether it fails
// at once or on completion. A sector size of 0 ends the attempt before any read.
INSTANTIATE_TEST_SUITE_P(
    Disks, RecognitionTest,
    ::testing::Values(
        RECOGNITION_CASE{"ReadThroughTheCore", 512, nullptr, STATUS_SUCCESS, 1},
        RECOGNITION_CASE{"LargeSectors", 4096, nullptr, STATUS_SUCCESS, 1},
        RECOGNITION_CASE{"VerifyPending", 512, [](TEST_DISK* d) { d->Device->Flags |= DO_VERIFY_VOLUME; },
                         STATUS_SUCCESS, 1},
        RECOGNITION_CASE{"CompletedLater", 512, [](TEST_DISK* d) { d->CompleteLater = TRUE; }, STATUS_SUCCESS, 1},
        RECOGNITION_CASE{"NameOnly", 512,
                         [](TEST_DISK* d) { GiveImage(d, {'@', '@', '-', 't', 'o', 'r', 'v', '6'}); }, STATUS_SUCCESS,
                         1},
        RECOGNITION_CASE{"OtherService", 512, [](TEST_DISK* d) { GiveImage(d, MarkerSector("torv7")); },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"LongerName", 512, [](TEST_DISK* d) { GiveImage(d, MarkerSector("torv6x")); },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"ShorterName", 512, [](TEST_DISK* d) { GiveImage(d, MarkerSector("torv")); },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"OtherCase", 512, [](TEST_DISK* d) { GiveImage(d, MarkerSector("TORV6")); },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"OtherPrefix", 512,
                         [](TEST_DISK* d) {
                             std::vector<UCHAR> sector = MarkerSector();
                             // One byte of the prefix changes while name and signature stay right,
                             // so a refusal can only come from the prefix check.
                             sector[2] = '+';
                             GiveImage(d, sector);
                         },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"NameWithoutEnd", 512,
                         [](TEST_DISK* d) {
                             // The image is as long as the read and has no zero byte in it, so the
                             // name is followed by other text and a search for its end must stop
                             // at the end of the data.
                             std::vector<UCHAR> bytes(8192, 'x');
                             std::memcpy(bytes.data(), "@@-torv6", 8);
                             GiveImage(d, bytes);
                         },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"BlankDisk", 512, [](TEST_DISK* d) { GiveImage(d, {}); }, STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"FailedRead", 512, [](TEST_DISK* d) { d->ReadStatus = STATUS_DEVICE_NOT_READY; },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"FailedLater", 512,
                         [](TEST_DISK* d) {
                             d->ReadStatus = STATUS_IO_DEVICE_ERROR;
                             // The error now arrives with the completion instead of the call's own
                             // return, so recognition has to take the final status after waiting.
                             d->CompleteLater = TRUE;
                         },
                         STATUS_UNRECOGNIZED_VOLUME, 1},
        RECOGNITION_CASE{"NoSectorSize", 0, nullptr, STATUS_UNRECOGNIZED_VOLUME, 0}),
    CaseName<RECOGNITION_CASE>);

TEST_F(StorageTest, RecognitionWithoutMemoryFailsAsSuch) {
    TEST_STORAGE storage = CreateStorage(1);
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    // Lack of memory says nothing about the disk, so it is reported as itself and not as an
    // unrecognised volume.
    EXPECT_EQ(FsRecognizeVolume(storage.Device), STATUS_INSUFFICIENT_RESOURCES);
    PlatFaultClear("ExAllocatePoolWithTag");
    EXPECT_EQ(Disk(storage.Device)->Reads, 0u);
    // The same disk is recognised once memory is back, so the failed attempt left nothing behind
    // that spoils the next.
    EXPECT_EQ(FsRecognizeVolume(storage.Device), STATUS_SUCCESS);
}
