// A storage as the disk class driver meets it above a Plug and Play storage: it sends SRBs
// in IRP_MJ_SCSI with the data in the request's MDL, and reads the disk the storage
// presents, the volume framed by a synthetic MBR or GPT partitioning. The storages are made
// through the bus as plain ones and given the reported storage's disk, since a creation for
// Plug and Play needs the bus attached above the Plug and Play bus.
#include <ntdddisk.h>
#include <scsi.h>

#include "bus_test.h"

namespace {

constexpr ULONG S = 512;
// The fields in order: protective record and header (2), entry array (32), reserved partition
// (65536). The volume therefore starts at disk sector 65570, and E follows from 128 entries of 128
// bytes, which is 16384 bytes or 32 sectors.
constexpr ULONGLONG GptLead = 2 + 32 + 65536;  // E = 32, M = 65536 for 512-byte sectors
// The backup array's 32 sectors and the one sector of the backup header, which ends the disk.
constexpr ULONGLONG GptTrail = 33;

const GUID DiskGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID DataGuid = {0xDADADADA, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};
const GUID ReservedGuid = {0x5E5E5E5E, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B}};

// CRC-32 bit by bit, apart from the library's table.
ULONG ReferenceCrc32(const UCHAR* Bytes, size_t Length) {
    ULONG crc = 0xFFFFFFFF;
    for (size_t i = 0; i < Length; i++) {
        crc ^= Bytes[i];
        // The term 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in without a branch. A crc of 1 becomes 0 ^ 0xEDB88320.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Copies instead of casting, because fields such as the one at offset 454 need not be aligned for
// T. The value comes out in the processor's little-endian order, which suits MBR and GPT fields
// but not the big-endian answers of SCSI, which the tests compare byte by byte. Offset + sizeof(T)
// must lie within Bytes, as nothing checks it.
template <typename T> T At(const std::vector<UCHAR>& Bytes, size_t Offset) {
    T value;
    memcpy(&value, Bytes.data() + Offset, sizeof(T));
    return value;
}

// What remains of a command after Send returns. The SRB and the sense buffer live on Send's stack,
// so their values are copied here.
struct SRB_RESULT {
    NTSTATUS Status;
    ULONG_PTR Information;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    ULONG DataTransferLength;
    UCHAR Sense[18];
};

// One command as the class driver sends it.
struct COMMAND {
    std::vector<UCHAR> Cdb;
    std::vector<UCHAR>* Data = nullptr;  // the request's buffer, described by its MDL
    // A value other than the buffer's size lets a test make the SRB disagree with its MDL. Without
    // Data the value is sent as it is, so 0 stays 0.
    ULONG TransferLength = 0;            // the SRB's, the buffer's size when 0
    UCHAR Function = SRB_FUNCTION_EXECUTE_SCSI;
    BOOLEAN WithoutMdl = FALSE;
    // Only the call into the driver runs at DISPATCH_LEVEL; the wait for completion does not.
    BOOLEAN AtDispatch = FALSE;
};

// SCSI fields are big-endian: the sector goes to bytes 2 to 5 and the count to bytes 7 and 8.
// Sector 163 with count 2 gives 163 in byte 5 and 2 in byte 8.
std::vector<UCHAR> Cdb10(UCHAR Operation, ULONG Sector, USHORT Count) {
    return {Operation, 0, (UCHAR)(Sector >> 24), (UCHAR)(Sector >> 16), (UCHAR)(Sector >> 8), (UCHAR)Sector,
            0, (UCHAR)(Count >> 8), (UCHAR)Count, 0};
}

std::vector<UCHAR> Cdb16(UCHAR Operation, ULONGLONG Sector, ULONG Count) {
    std::vector<UCHAR> cdb(16);
    cdb[0] = Operation;
    // Shifts run from 56 down to 0, so the top byte lands in cdb[2] and the low byte in cdb[9];
    // the count follows the same way in bytes 10 to 13.
    for (int i = 0; i < 8; i++) cdb[2 + i] = (UCHAR)(Sector >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = (UCHAR)(Count >> (24 - 8 * i));
    return cdb;
}

class StorageScsiTest : public BusDeviceTest {
protected:
    enum STYLE { Mbr, Gpt };

    // Runs Body in a program that created a storage with mounted media and gave it the disk
    // of a reported storage of the style; the storage goes afterwards.
    void WithReportedDisk(STYLE Style, BOOLEAN Mounted, std::function<void()> Body) {
        WithStorage(DiskRequest(), Mounted, [&](StorageId id, PDEVICE_OBJECT device) {
            // Both members must be set before SetReported, which reaches the extension through
            // device_. They are meaningful only while Body runs.
            id_ = id;
            device_ = device;
            SetReported(Style, TRUE);
            // An ASSERT_ that fails in Body returns from Body alone, so the flags below are still
            // put back before the storage goes.
            Body();
            SetReported(Style, FALSE);
        });
    }

    // Turns a plain storage into a reported one, or back, by editing its device extension under
    // the extension's mutex. A fast mutex may not be acquired at DISPATCH_LEVEL, so this has to be
    // called below it.
    void SetReported(STYLE Style, BOOLEAN Reported) {
        PStoragePdoExtension pdo = (PStoragePdoExtension)device_->DeviceExtension;
        ExAcquireFastMutex(&pdo->Mutex);
        pdo->OptionsA = Reported ? (pdo->OptionsA | PDO_A_PNP) : (pdo->OptionsA & ~PDO_A_PNP);
        // The Mbr style changes only PDO_A_PNP and relies on PDO_A_MBR being set already. Gpt
        // clears that flag, and sets it again when the storage goes back to plain.
        if (Style == Gpt) {
            pdo->OptionsA = Reported ? (pdo->OptionsA & ~PDO_A_MBR) : (pdo->OptionsA | PDO_A_MBR);
            memcpy(pdo->PartitionIdentity, &DiskGuid, sizeof(GUID));
            pdo->DataPartitionGuid = DataGuid;
            pdo->ReservedPartitionGuid = ReservedGuid;
        }
        ExReleaseFastMutex(&pdo->Mutex);
    }

    // Sends one command and returns once it has completed. Apart from device_, which it only
    // reads, it works on locals, so several threads may call it at once.
    SRB_RESULT Send(const COMMAND& Command) {
        // One byte to stand in for commands without data, so that the request can still be built
        // around a buffer.
        std::vector<UCHAR> none(1);
        std::vector<UCHAR>* data = Command.Data != nullptr ? Command.Data : &none;
        SCSI_REQUEST_BLOCK srb = {};
        UCHAR sense[18] = {};
        srb.Length = sizeof(srb);
        srb.Function = Command.Function;
        srb.CdbLength = (UCHAR)Command.Cdb.size();
        // The copy has no bound of its own: a CDB may have at most the 16 bytes that srb.Cdb
        // holds.
        std::copy(Command.Cdb.begin(), Command.Cdb.end(), srb.Cdb);
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        srb.DataTransferLength = Command.TransferLength != 0 ? Command.TransferLength : (ULONG)data->size();
        if (Command.Data == nullptr) srb.DataTransferLength = Command.TransferLength;

        IO_STATUS_BLOCK iosb = {};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        LARGE_INTEGER offset = {};
        // The helper does not build IRP_MJ_SCSI requests, so a read is built to get the buffer
        // described and the completion wired to the event and status block. The next stack
        // location is then turned into the SCSI request.
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device_, data->data(), (ULONG)data->size(), &offset,
                                                &done, &iosb);
        EXPECT_NE(irp, nullptr);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        srb.OriginalRequest = irp;
        srb.DataBuffer = data->data();
        PMDL mdl = irp->MdlAddress;
        // The pointer stays in mdl because the request no longer carries it; the function frees it
        // itself after completion.
        if (Command.WithoutMdl) irp->MdlAddress = NULL;
        KIRQL irql = PASSIVE_LEVEL;
        if (Command.AtDispatch) KeRaiseIrql(DISPATCH_LEVEL, &irql);
        NTSTATUS status = IoCallDriver(device_, irp);
        if (Command.AtDispatch) KeLowerIrql(irql);
        // A wait without a timeout is not allowed at DISPATCH_LEVEL, hence the lowering first. The
        // wait also keeps this frame alive, since the SRB, sense buffer, event and status block
        // that the request uses are all on it.
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        if (Command.WithoutMdl) IoFreeMdl(mdl);
        // The status comes from the status block and not from IoCallDriver, whose return value may
        // be just STATUS_PENDING.
        SRB_RESULT result = {iosb.Status, iosb.Information, srb.SrbStatus, srb.ScsiStatus, srb.DataTransferLength, {}};
        memcpy(result.Sense, sense, sizeof(sense));
        return result;
    }

    // Disk sectors read through SCSI READ(16).
    std::vector<UCHAR> ReadSectors(ULONGLONG First, ULONG Count) {
        std::vector<UCHAR> data(Count * S);
        SRB_RESULT result = Send({Cdb16(SCSIOP_READ16, First, Count), &data});
        // The buffer starts out zeroed, so these checks are what tells a failed read from sectors
        // that really hold zeros.
        EXPECT_EQ(result.Status, STATUS_SUCCESS) << First;
        EXPECT_EQ(result.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(result.Information, Count * S);
        return data;
    }

    // Context for one reading thread, passed by address; it and the counter have to outlive the
    // thread.
    struct READER {
        StorageScsiTest* Test;
        int Index;
        std::atomic<int>* Wrong;
    };

    static VOID ReadSome(PVOID Context) {
        READER* reader = (READER*)Context;
        for (int i = 0; i < 20; i++) {
            // Each thread walks 20 consecutive volume sectors, wrapped at the volume's 100. Thread
            // 4 reads 80 to 99, while thread 7 starts at 140 and so reads 40 to 59, the same
            // sectors as thread 2.
            ULONG sector = (ULONG)((reader->Index * 20 + i) % 100);
            std::vector<UCHAR> buffer(S);
            COMMAND command{Cdb10(SCSIOP_READ, 64 + sector, 1), &buffer};
            command.AtDispatch = (i % 2) != 0;
            SRB_RESULT result = reader->Test->Send(command);
            // Volume sector n is filled with the byte n, so data meant for another thread's sector
            // shows up as a wrong value. Failures are counted atomically and judged by the test's
            // own thread.
            if (result.Status != STATUS_SUCCESS || !AllBytes(buffer.data(), S, (UCHAR)sector)) (*reader->Wrong)++;
        }
    }

    static BOOLEAN AllBytes(const UCHAR* Bytes, size_t Length, UCHAR Value) {
        return std::all_of(Bytes, Bytes + Length, [&](UCHAR b) { return b == Value; });
    }

    PDEVICE_OBJECT device_ = nullptr;
    StorageId id_ = 0;
};

}  // namespace

// Sector 0 is a master boot record with the one partition at sector 64, sectors 1 to 63 are
// zero, and the volume follows; the disk ends with the volume.
TEST_F(StorageScsiTest, AnMbrStyleDiskFramesTheVolume) {
    WithReportedDisk(Mbr, TRUE, [&] {
        // Covers the boot record, the 63 zero sectors and the first two sectors of the volume in
        // one transfer.
        std::vector<UCHAR> lead = ReadSectors(0, 66);
        // Adding the storage id gives storages with different ids different signatures; the sum
        // wraps at 32 bits.
        ULONG signature = ReferenceCrc32((const UCHAR*)&FsStorLibBusGuid, sizeof(GUID)) + id_;
        EXPECT_EQ(At<ULONG>(lead, 440), signature);
        EXPECT_EQ(PdoDiskSignature(id_), signature);
        const UCHAR entry[8] = {0, 1, 1, 0, 0x0B, 0xFE, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(lead.data() + 446, entry, sizeof(entry)), 0);
        EXPECT_EQ(At<ULONG>(lead, 454), 64u);
        EXPECT_EQ(At<ULONG>(lead, 458), 100u);
        // The three remaining 16-byte entries fill bytes 462 to 509, right up to the signature at
        // 510.
        EXPECT_TRUE(AllBytes(lead.data() + 462, 48, 0)) << "one partition";
        EXPECT_EQ(lead[510], 0x55);
        EXPECT_EQ(lead[511], 0xAA);
        EXPECT_TRUE(AllBytes(lead.data() + S, 63 * S, 0)) << "sectors 1 to 63";
        EXPECT_TRUE(AllBytes(lead.data() + 64 * S, S, 0)) << "volume sector 0";
        EXPECT_TRUE(AllBytes(lead.data() + 65 * S, S, 1)) << "volume sector 1";

        std::vector<UCHAR> capacity(8);
        SRB_RESULT result = Send({{SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &capacity});
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, 8u);
        const UCHAR last[8] = {0, 0, 0, 163, 0, 0, 2, 0};  // sector 64 + 100 - 1, 512 bytes
        EXPECT_EQ(memcmp(capacity.data(), last, 8), 0);

        std::vector<UCHAR> beyond(2 * S);
        // Sector 163 is the last one, so the second sector asked for is outside. The request fails
        // as a whole instead of being shortened.
        EXPECT_EQ(Send({Cdb16(SCSIOP_READ16, 163, 2), &beyond}).Status, STATUS_DATA_OVERRUN);
    });
}

// The GPT headers, their CRCs and both entry arrays where the layout puts them; a read across
// the end of the volume gets the volume's sectors and then the backup array in place.
TEST_F(StorageScsiTest, AGptStyleDiskCarriesBothHeadersAndEntryArrays) {
    WithReportedDisk(Gpt, TRUE, [&] {
        const ULONGLONG V = 100;
        // 65570 + 100 + 32 = 65702: the backup array takes sectors 65670 to 65701, and the header
        // comes after it.
        const ULONGLONG backupHeader = GptLead + V + 32;
        std::vector<UCHAR> lead = ReadSectors(0, 3);
        EXPECT_EQ(lead[450], 0xEE) << "protective record";
        EXPECT_EQ(At<ULONG>(lead, 454), 1u);
        // The size field holds its maximum, not the real size of this disk, which has 65703
        // sectors.
        EXPECT_EQ(At<ULONG>(lead, 458), 0xFFFFFFFFu);

        std::vector<UCHAR> header(lead.begin() + S, lead.begin() + 2 * S);
        EXPECT_EQ(memcmp(header.data(), "EFI PART", 8), 0);
        EXPECT_EQ(At<ULONG>(header, 8), 0x00010000u);
        EXPECT_EQ(At<ULONG>(header, 12), 92u);
        EXPECT_EQ(At<ULONGLONG>(header, 24), 1u);
        EXPECT_EQ(At<ULONGLONG>(header, 32), backupHeader);
        EXPECT_EQ(At<ULONGLONG>(header, 40), 34u);
        // The last usable sector is 65669, the volume's last, so nothing lies between the volume
        // and the backup array.
        EXPECT_EQ(At<ULONGLONG>(header, 48), GptLead + V - 1);
        EXPECT_EQ(memcmp(header.data() + 56, &DiskGuid, 16), 0);
        EXPECT_EQ(At<ULONGLONG>(header, 72), 2u);
        EXPECT_EQ(At<ULONG>(header, 80), 128u);
        EXPECT_EQ(At<ULONG>(header, 84), 128u);
        std::vector<UCHAR> withoutCrc = header;
        // The header's CRC is computed with its own field at offset 16 as zero, so the field is
        // cleared in a copy before the 92 bytes are summed.
        memset(withoutCrc.data() + 16, 0, 4);
        EXPECT_EQ(At<ULONG>(header, 16), ReferenceCrc32(withoutCrc.data(), 92));

        std::vector<UCHAR> array = ReadSectors(2, 32);
        // The array's CRC spans all 128 entries, the unused ones included, hence all 32 sectors.
        EXPECT_EQ(At<ULONG>(header, 88), ReferenceCrc32(array.data(), array.size()));
        const UCHAR basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                     0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        // The data partition is the second entry, at offset 128; the first entry is the reserved
        // partition, which comes earlier on the disk.
        EXPECT_EQ(memcmp(array.data() + 128, basicData, 16), 0);
        EXPECT_EQ(memcmp(array.data() + 128 + 16, &DataGuid, 16), 0);
        EXPECT_EQ(At<ULONGLONG>(array, 128 + 32), GptLead) << "the basic data partition";
        EXPECT_EQ(At<ULONGLONG>(array, 128 + 40), GptLead + V - 1) << "the last usable sector";
        EXPECT_EQ(memcmp(array.data() + 16, &ReservedGuid, 16), 0);
        EXPECT_EQ(At<ULONGLONG>(array, 32), 34u);
        // From sector 34 to 65569 makes 65536 sectors, the M of the layout.
        EXPECT_EQ(At<ULONGLONG>(array, 40), GptLead - 1);
        EXPECT_EQ(At<char16_t>(array, 128 + 56), u'B');
        EXPECT_TRUE(AllBytes(array.data() + 256, array.size() - 256, 0)) << "entries 2 to 127";
        EXPECT_TRUE(AllBytes(ReadSectors(34, 4).data(), 4 * S, 0)) << "the reserved partition";

        // The last two volume sectors, then the backup array and header.
        std::vector<UCHAR> tail = ReadSectors(GptLead + V - 2, 2 + GptTrail);
        EXPECT_TRUE(AllBytes(tail.data(), S, 98));
        EXPECT_TRUE(AllBytes(tail.data() + S, S, 99));
        std::vector<UCHAR> backupArray(tail.begin() + 2 * S, tail.begin() + (2 + 32) * S);
        // The two arrays must be identical, which is why the header alone needs separate checks
        // below.
        EXPECT_EQ(backupArray, array);
        std::vector<UCHAR> backup(tail.begin() + (2 + 32) * S, tail.end());
        // The two headers mirror each other: each names its own sector at offset 24 and the
        // other's at 32. The backup's offset 72 points to its own array at sector 65670, not to
        // sector 2.
        EXPECT_EQ(At<ULONGLONG>(backup, 24), backupHeader);
        EXPECT_EQ(At<ULONGLONG>(backup, 32), 1u);
        EXPECT_EQ(At<ULONGLONG>(backup, 72), GptLead + V);
        withoutCrc = backup;
        memset(withoutCrc.data() + 16, 0, 4);
        EXPECT_EQ(At<ULONG>(backup, 16), ReferenceCrc32(withoutCrc.data(), 92));

        std::vector<UCHAR> capacity(12);
        ASSERT_EQ(Send({{SCSIOP_READ_CAPACITY16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, &capacity}).Status,
                  STATUS_SUCCESS);
        // The answer is big-endian in bytes 0 to 7, and the low three are enough here: 65702 is
        // 0x0100A6, so bytes 5 to 7 are 1, 0 and 0xA6.
        EXPECT_EQ(capacity[7] | capacity[6] << 8 | capacity[5] << 16, (int)backupHeader) << "the disk's last sector";
        EXPECT_EQ(capacity[10], 2) << "512-byte blocks";
    });
}

// Writes that touch the synthetic sectors: refused while the core guards them, else only
// the volume's part reaches the core. Reads and writes with bounds the SRB or its buffer
// cannot hold fail before a byte moves.
TEST_F(StorageScsiTest, TransfersKeepToTheVolumeAndTheirBuffers) {
    WithReportedDisk(Mbr, TRUE, [&] {
        std::vector<UCHAR> data(4 * S, 0x5A);
        StorLibSetStorageFlag(device_, TRUE);
        // Sectors 62 to 65 straddle the boundary: two synthetic sectors, then volume sectors 0 and
        // 1. While the flag is set the whole write is refused, the volume's part included.
        SRB_RESULT result = Send({Cdb10(SCSIOP_WRITE, 62, 4), &data});
        EXPECT_EQ(result.Status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR);
        StorLibSetStorageFlag(device_, FALSE);
        ASSERT_EQ(Send({Cdb10(SCSIOP_WRITE, 62, 4), &data}).Status, STATUS_SUCCESS);
        // Disk sector 64 reaches the core as volume sector 0, and 2 of the 4 sectors remain.
        EXPECT_EQ(TestCore.WrittenFirst, 0u);
        EXPECT_EQ(TestCore.WrittenCount, 2u);
        // Cleared so that the 2 left by the write above cannot be taken for a result of the next
        // one.
        TestCore.WrittenCount = 0;
        ASSERT_EQ(Send({Cdb10(SCSIOP_WRITE, 0, 4), &data}).Status, STATUS_SUCCESS);
        EXPECT_EQ(TestCore.WrittenCount, 0u) << "only synthetic sectors: nothing written";

        struct BOUNDS_CASE {
            const char* What;
            std::vector<UCHAR> Cdb;
            // With 0, Send declares the buffer's 4 sectors. The 5 and 8 sector cases declare
            // enough in the SRB, so only the MDL's size shows that the buffer is too small. The
            // wrapping range ends at ~0 + 2 = 1, which a plain comparison with the disk's end
            // would let through; it is told apart from a range that merely runs past the disk by
            // its status.
            ULONG TransferLength;
            BOOLEAN WithoutMdl;
            NTSTATUS Status;
        } cases[] = {
            {"more sectors than the transfer length", Cdb10(SCSIOP_READ, 64, 4), 3 * S, FALSE, STATUS_INVALID_PARAMETER},
            {"more sectors than the buffer", Cdb10(SCSIOP_READ, 64, 5), 5 * S, FALSE, STATUS_INVALID_PARAMETER},
            {"a write larger than the buffer", Cdb10(SCSIOP_WRITE, 64, 8), 8 * S, FALSE, STATUS_INVALID_PARAMETER},
            {"a range that wraps", Cdb16(SCSIOP_READ16, ~0ull, 2), 0, FALSE, STATUS_INVALID_PARAMETER},
            {"past the disk", Cdb16(SCSIOP_READ16, 163, 2), 0, FALSE, STATUS_DATA_OVERRUN},
            {"no MDL", Cdb10(SCSIOP_READ, 64, 1), 0, TRUE, STATUS_INVALID_ADDRESS},
        };
        for (const BOUNDS_CASE& c : cases) {
            // The fill shows whether a read that failed had already copied something.
            std::vector<UCHAR> buffer(4 * S, 0xEE);
            COMMAND command{c.Cdb, &buffer, c.TransferLength};
            command.WithoutMdl = c.WithoutMdl;
            SRB_RESULT result = Send(command);
            EXPECT_EQ(result.Status, c.Status) << c.What;
            EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR) << c.What;
            EXPECT_EQ(result.Information, 0u) << c.What;
            EXPECT_TRUE(AllBytes(buffer.data(), buffer.size(), 0xEE)) << c.What;
        }
    });
}

// MODE SENSE answers as given; the commands the storage does not know, and INQUIRY among
// them, are invalid requests that succeed; READ CAPACITY(10) caps the last sector.
TEST_F(StorageScsiTest, ModeSenseCapacityAndUnknownCommands) {
    WithReportedDisk(Mbr, TRUE, [&] {
        struct SENSE_CASE {
            UCHAR Page;
            ULONG Length;
            UCHAR SrbStatus;
            // The number of bytes returned, or 0 when no data is to be compared. The length
            // decides how much is sent: page 0x3F gets 4 bytes when offered 12 and 16 when offered
            // 16, and page 0 grows from 4 to 12 between lengths 11 and 12.
            ULONG Answer;
            std::vector<UCHAR> Bytes;
        } cases[] = {
            {0x3F, 12, SRB_STATUS_SUCCESS, 4, {0, 0, 0x10, 0}},
            {0x3F, 16, SRB_STATUS_SUCCESS, 16, {0x0F, 0, 0x10, 0, 0, 0x0A, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
            {0x08, 20, SRB_STATUS_SUCCESS, 16, {0x0F, 0, 0x10, 0, 0, 0x0A, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
            {0x00, 11, SRB_STATUS_SUCCESS, 4, {0, 0, 0x10, 0}},
            {0x00, 12, SRB_STATUS_SUCCESS, 12, {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 1, 0}},
            {0x3F, 4, SRB_STATUS_ERROR, 0, {}},
            {0x1C, 32, SRB_STATUS_INVALID_REQUEST, 0, {}},
        };
        for (const SENSE_CASE& c : cases) {
            std::vector<UCHAR> data(c.Length, 0xEE);
            SRB_RESULT result = Send({{SCSIOP_MODE_SENSE, 0, c.Page, 0, (UCHAR)c.Length, 0}, &data});
            EXPECT_EQ(result.Status, STATUS_SUCCESS) << (int)c.Page << " " << c.Length;
            EXPECT_EQ(result.SrbStatus, c.SrbStatus) << (int)c.Page << " " << c.Length;
            EXPECT_EQ(result.Information, c.Answer) << (int)c.Page << " " << c.Length;
            if (c.Answer == 0) continue;
            // The SRB's length is cut down to the answer: 20 bytes offered for page 0x08 come back
            // as 16.
            EXPECT_EQ(result.DataTransferLength, c.Answer);
            EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + c.Answer), c.Bytes);
        }

        for (UCHAR operation : {(UCHAR)SCSIOP_INQUIRY, (UCHAR)SCSIOP_REQUEST_SENSE, (UCHAR)0xA0}) {
            std::vector<UCHAR> data(36);
            SRB_RESULT result = Send({{operation, 0, 0, 0, 36, 0}, &data});
            EXPECT_EQ(result.Status, STATUS_SUCCESS) << (int)operation;
            // The rejection is visible only in the SRB's status, as the request itself completes
            // with success.
            EXPECT_EQ(result.SrbStatus, SRB_STATUS_INVALID_REQUEST) << (int)operation;
        }

        std::vector<UCHAR> capacity(8);
        // The buffer has 8 bytes but the SRB declares 7, one too few for the answer.
        EXPECT_EQ(Send({Cdb10(SCSIOP_READ_CAPACITY, 0, 0), &capacity, 7}).SrbStatus, SRB_STATUS_ERROR) << "short";
        // The disk's last sector becomes 64 + 2^32 - 1, which does not fit the 32-bit field. The
        // all-ones answer is how READ CAPACITY(10) tells a driver to ask with the 16-byte command.
        TestCore.VolumeSectors = 1ull << 32;
        ASSERT_EQ(Send({Cdb10(SCSIOP_READ_CAPACITY, 0, 0), &capacity}).Status, STATUS_SUCCESS);
        const UCHAR capped[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0};
        EXPECT_EQ(memcmp(capacity.data(), capped, 8), 0);
        std::vector<UCHAR> capacity16(12);
        ASSERT_EQ(Send({Cdb16(SCSIOP_READ_CAPACITY16, 0, 12), &capacity16}).Status, STATUS_SUCCESS);
        // 2^32 + 63 is 0x10000003F, so in the big-endian field byte 3 is 1 and byte 7 is 63.
        EXPECT_EQ(capacity16[3], 1) << "64 + 2^32 - 1 in full";
        EXPECT_EQ(capacity16[7], 63);
    });
}

// Without media every command that needs it fails with the not-ready sense data the class
// driver reads; claims are exclusive until released.
TEST_F(StorageScsiTest, NoMediaSenseAndClaims) {
    WithReportedDisk(Mbr, FALSE, [&] {
        std::vector<UCHAR> data(S);
        for (const std::vector<UCHAR>& cdb : {std::vector<UCHAR>{SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0},
                                              Cdb10(SCSIOP_READ, 0, 1), Cdb10(SCSIOP_READ_CAPACITY, 0, 0),
                                              std::vector<UCHAR>{SCSIOP_MODE_SENSE, 0, 0x3F, 0, 64, 0},
                                              std::vector<UCHAR>{SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}}) {
            SRB_RESULT result = Send({cdb, &data});
            EXPECT_EQ(result.Status, STATUS_NO_MEDIA_IN_DEVICE) << (int)cdb[0];
            // The autosense bit tells the class driver that the sense buffer was filled; without
            // it the bytes checked below would not be looked at.
            EXPECT_EQ(result.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) << (int)cdb[0];
            EXPECT_EQ(result.ScsiStatus, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(result.Sense[0], 0xF0);
            EXPECT_EQ(result.Sense[2] & 0x0F, SCSI_SENSE_NOT_READY);
            EXPECT_EQ(result.Sense[7], 11);
            EXPECT_EQ(result.Sense[12], SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
        }

        // Claims carry neither a CDB nor data, and they work without media, unlike the commands
        // above.
        COMMAND claim{{}, nullptr};
        claim.Function = SRB_FUNCTION_CLAIM_DEVICE;
        EXPECT_EQ(Send(claim).SrbStatus, SRB_STATUS_SUCCESS);
        SRB_RESULT second = Send(claim);
        EXPECT_EQ(second.Status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(second.SrbStatus, SRB_STATUS_BUSY);
        COMMAND release{{}, nullptr};
        release.Function = SRB_FUNCTION_RELEASE_DEVICE;
        EXPECT_EQ(Send(release).SrbStatus, SRB_STATUS_SUCCESS);
        // Claiming once more proves that the release took effect and did not merely report
        // success.
        EXPECT_EQ(Send(claim).SrbStatus, SRB_STATUS_SUCCESS);
        COMMAND control{{}, nullptr};
        control.Function = SRB_FUNCTION_IO_CONTROL;
        SRB_RESULT answer = Send(control);
        EXPECT_EQ(answer.Status, STATUS_SUCCESS);
        EXPECT_EQ(answer.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    });
}

// A reported storage takes no plain reads and leaves the partition codes to the class
// driver above it; a plain storage takes no SRBs.
TEST_F(StorageScsiTest, ReportedAndPlainStoragesKeepToTheirOwnRequests) {
    WithReportedDisk(Mbr, TRUE, [&] {
        std::vector<UCHAR> data(S);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER offset = {};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device_, data.data(), S, &offset, &done, &iosb);
        if (IoCallDriver(device_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);

        struct CODE_CASE {
            ULONG Code;
            NTSTATUS Status;
        } cases[] = {{IOCTL_DISK_GET_PARTITION_INFO, STATUS_INVALID_DEVICE_REQUEST},
                     {IOCTL_DISK_GET_PARTITION_INFO_EX, STATUS_INVALID_DEVICE_REQUEST},
                     {IOCTL_DISK_GET_DRIVE_LAYOUT, STATUS_INVALID_DEVICE_REQUEST},
                     {IOCTL_DISK_GET_LENGTH_INFO, STATUS_INVALID_DEVICE_REQUEST},
                     {IOCTL_DISK_CHECK_VERIFY, STATUS_NOT_SUPPORTED},
                     {IOCTL_STORAGE_CHECK_VERIFY, STATUS_NOT_SUPPORTED},
                     {IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_SUCCESS}};
        for (const CODE_CASE& c : cases) {
            DISK_GEOMETRY output[8] = {};
            // A notification event stays signaled after the read above, so without clearing it the
            // wait could return before the new request has completed.
            KeClearEvent(&done);
            irp = IoBuildDeviceIoControlRequest(c.Code, device_, NULL, 0, output, sizeof(output), FALSE, &done, &iosb);
            if (IoCallDriver(device_, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            }
            EXPECT_EQ(iosb.Status, c.Status) << std::hex << c.Code;
            if (c.Code == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
                // Integer division gives 164 / 64 = 2 cylinders. The volume alone would give 100 /
                // 64 = 1, so the value shows that the lead is counted.
                EXPECT_EQ(output[0].Cylinders.QuadPart, (64 + 100) / 64) << "the whole disk's";
            }
        }
        // The same device is turned plain for a moment to see its SRBs refused, then restored so
        // that the body ends in the state it was given.
        SetReported(Mbr, FALSE);
        SRB_RESULT result = Send({Cdb10(SCSIOP_READ, 64, 1), &data});
        EXPECT_EQ(result.Status, STATUS_NOT_SUPPORTED);
        SetReported(Mbr, TRUE);
    });
}

// SRBs sent at dispatch level: TEST UNIT READY is answered at once, a read comes back
// pending and completes later with its data; threads reading at once each get their own.
TEST_F(StorageScsiTest, ReadsAtDispatchLevelAndFromManyThreads) {
    WithReportedDisk(Mbr, TRUE, [&] {
        COMMAND ready{{SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, nullptr};
        ready.AtDispatch = TRUE;
        EXPECT_EQ(Send(ready).Status, STATUS_SUCCESS);
        std::vector<UCHAR> data(2 * S);
        // Disk sectors 71 and 72 are volume sectors 7 and 8, which gives the two fill bytes
        // expected below.
        COMMAND read{Cdb10(SCSIOP_READ, 64 + 7, 2), &data};
        read.AtDispatch = TRUE;
        ASSERT_EQ(Send(read).Status, STATUS_SUCCESS);
        EXPECT_TRUE(AllBytes(data.data(), S, 7));
        EXPECT_TRUE(AllBytes(data.data() + S, S, 8));

        // Eight system threads at once, half of their reads sent at dispatch level.
        std::atomic<int> wrong = 0;
        READER readers[8];
        PVOID threads[8];
        for (int t = 0; t < 8; t++) {
            // The thread gets the address of its array element, so the array has to stay in place
            // until the loop below has seen the threads end.
            readers[t] = {this, t, &wrong};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE handle;
            ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ReadSome, &readers[t]),
                      STATUS_SUCCESS);
            // Waiting in the kernel takes an object pointer and not a handle. The reference keeps
            // the thread object valid after the handle is closed, even if the thread has already
            // ended.
            ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &threads[t], NULL),
                      STATUS_SUCCESS);
            ZwClose(handle);
        }
        for (PVOID thread : threads) {
            // A thread object becomes signaled when its thread ends, so after this loop the count
            // of wrong reads is final.
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        EXPECT_EQ(wrong, 0);
    });
}
