// NtQueryEaFile, NtSetEaFile and the quota services as a standard user's program calls them:
// the I/O manager's refusals (access, inconsistent lists, a bad start SID) before a driver
// sees a request, the request a driver gets (its lists as kernel copies, its flags), and
// what C: answers as a file system without extended attributes or quotas.
#include "cfiletest.h"
#include "iotest.h"

#include <vector>

namespace {

// S-1-1-0 as a caller lays it out, Revision given.
std::vector<UCHAR> WorldSid(UCHAR Revision = SID_REVISION) {
    // One subauthority needs 8 bytes of header and authority plus 4, so the SID is 12 bytes long.
    std::vector<UCHAR> sid(RtlLengthRequiredSid(1));
    SID_IDENTIFIER_AUTHORITY world = {{0, 0, 0, 0, 0, 1}};
    // RtlInitializeSid writes SID_REVISION itself and leaves the subauthority unset, so the zero
    // and the caller's Revision have to be stored after it.
    RtlInitializeSid(sid.data(), &world, 1);
    *RtlSubAuthoritySid(sid.data(), 0) = 0;
    ((PISID)sid.data())->Revision = Revision;
    return sid;
}

// One FILE_FULL_EA_INFORMATION of the name and value; Terminated FALSE drops the name's NUL.
std::vector<UCHAR> FullEa(const std::string& Name, const std::string& Value, BOOLEAN Terminated = TRUE) {
    // The name starts at offset 8, so "ONE" with "1" takes 8 + 3 + 1 + 1 = 13 bytes. The vector
    // starts zeroed, which leaves NextEntryOffset 0, the mark of a last entry.
    std::vector<UCHAR> record(FIELD_OFFSET(FILE_FULL_EA_INFORMATION, EaName) + Name.size() + 1 + Value.size());
    auto ea = (PFILE_FULL_EA_INFORMATION)record.data();
    // The length leaves out the NUL, and the field is one byte, so a name has to stay within 255
    // characters.
    ea->EaNameLength = (UCHAR)Name.size();
    ea->EaValueLength = (USHORT)Value.size();
    memcpy(ea->EaName, Name.data(), Name.size());
    // The byte is present in both forms; with 'x' in it the lengths still add up, and the missing
    // terminator is the record's one flaw.
    ea->EaName[Name.size()] = Terminated ? '\0' : 'x';
    memcpy(ea->EaName + Name.size() + 1, Value.data(), Value.size());
    return record;
}

// Records chained at 4-byte boundaries.
std::vector<UCHAR> Chain(const std::vector<std::vector<UCHAR>>& Records) {
    // The EA and quota records both begin with a ULONG NextEntryOffset, so the same code links
    // either kind.
    std::vector<UCHAR> list;
    for (size_t i = 0; i < Records.size(); i++) {
        // An index rather than a pointer, because the insert and the resize may move the vector's
        // storage.
        size_t at = list.size();
        list.insert(list.end(), Records[i].begin(), Records[i].end());
        // The last record keeps its NextEntryOffset of 0 and gets no padding, so the list ends at
        // the record's own last byte.
        if (i + 1 == Records.size()) break;
        // Rounds up to a multiple of 4: a 13-byte first record is padded to 16, and 16 becomes its
        // NextEntryOffset.
        list.resize((list.size() + 3) & ~(size_t)3);
        *(PULONG)(list.data() + at) = (ULONG)(list.size() - at);
    }
    return list;
}

std::vector<UCHAR> QuotaEntry(const std::vector<UCHAR>& Sid, ULONG SidLength) {
    // The SID follows the fixed fields at offset 40, so a 12-byte SID makes a 52-byte entry; the
    // time and the quota amounts stay zero.
    std::vector<UCHAR> record(FIELD_OFFSET(FILE_QUOTA_INFORMATION, Sid) + Sid.size());
    auto entry = (PFILE_QUOTA_INFORMATION)record.data();
    entry->SidLength = SidLength;
    memcpy(&entry->Sid, Sid.data(), Sid.size());
    return record;
}

// SidLength is stored as given, whatever the size of Sid, so a caller can build an entry whose two
// sizes disagree.
std::vector<UCHAR> GetQuotaEntry(const std::vector<UCHAR>& Sid, ULONG SidLength) {
    std::vector<UCHAR> record(FIELD_OFFSET(FILE_GET_QUOTA_INFORMATION, Sid) + Sid.size());
    ((PFILE_GET_QUOTA_INFORMATION)record.data())->SidLength = SidLength;
    memcpy(record.data() + FIELD_OFFSET(FILE_GET_QUOTA_INFORMATION, Sid), Sid.data(), Sid.size());
    return record;
}

// The returned object owns the memory, so it has to stay in a local until the system call has
// returned.
UserBuffer<UCHAR> InUser(const std::vector<UCHAR>& Bytes) { return UserBuffer<UCHAR>(Bytes.data(), Bytes.size()); }

}  // namespace

using EaQuotaTest = CFileTest;

// Each case opens the file with its own access, makes one call and compares the status.
// STATUS_EAS_NOT_SUPPORTED and STATUS_INVALID_DEVICE_REQUEST mean that the request passed the
// checks; the other statuses mean that a check stopped it.
TEST_F(EaQuotaTest, CAnswersAsAFileSystemWithoutExtendedAttributesOrQuotasAfterTheChecks) {
    std::vector<UCHAR> sid = WorldSid();
    ULONG sidLength = (ULONG)sid.size();
    struct CASE {
        const char* Name;
        ACCESS_MASK Access;
        std::function<NTSTATUS(HANDLE, CFileCall&)> Call;
        NTSTATUS Expected;
        ULONG_PTR Information;  // for a refused list: the offset of its bad entry
    } cases[] = {
        {"query attributes", FILE_READ_EA,
         [](HANDLE h, CFileCall& c) {
             UserBuffer<UCHAR> out(64);
             return NtQueryEaFile(h, c.IoStatus(), out, 64, FALSE, NULL, 0, NULL, TRUE);
         },
         STATUS_EAS_NOT_SUPPORTED, 0},
        {"query without FILE_READ_EA", FILE_READ_DATA,
         [](HANDLE h, CFileCall& c) {
             // The arguments are those of the case above, so the handle's access alone makes the
             // difference.
             UserBuffer<UCHAR> out(64);
             return NtQueryEaFile(h, c.IoStatus(), out, 64, FALSE, NULL, 0, NULL, TRUE);
         },
         STATUS_ACCESS_DENIED, 0},
        {"query names whose length runs past the list", FILE_READ_EA,
         [](HANDLE h, CFileCall& c) {
             UserBuffer<UCHAR> out(64);
             // A 200-byte name that starts at offset 5 cannot fit in 8 bytes. The bad entry is the
             // first one, so the offset expected is 0.
             UserBuffer<UCHAR> list(8);
             ((PFILE_GET_EA_INFORMATION)list.get())->EaNameLength = 200;
             return NtQueryEaFile(h, c.IoStatus(), out, 64, FALSE, list, 8, NULL, TRUE);
         },
         STATUS_EA_LIST_INCONSISTENT, 0},
        {"set attributes", FILE_WRITE_EA,
         [](HANDLE h, CFileCall& c) {
             auto list = InUser(Chain({FullEa("ONE", "1"), FullEa("TWO", "22")}));
             return NtSetEaFile(h, c.IoStatus(), list, list.Bytes());
         },
         STATUS_EAS_NOT_SUPPORTED, 0},
        {"set without FILE_WRITE_EA", FILE_READ_EA | FILE_WRITE_DATA,
         [](HANDLE h, CFileCall& c) {
             // The list is well formed and the handle may write data, so the refusal shows that
             // FILE_WRITE_DATA does not stand in for FILE_WRITE_EA.
             auto list = InUser(FullEa("ONE", "1"));
             return NtSetEaFile(h, c.IoStatus(), list, list.Bytes());
         },
         STATUS_ACCESS_DENIED, 0},
        {"set a second name without its NUL", FILE_WRITE_EA,
         [](HANDLE h, CFileCall& c) {
             // The first record's 13 bytes are padded to 16, so the bad second record starts at
             // 16, the Information expected.
             auto list = InUser(Chain({FullEa("ONE", "1"), FullEa("TWO", "22", FALSE)}));
             return NtSetEaFile(h, c.IoStatus(), list, list.Bytes());
         },
         STATUS_EA_LIST_INCONSISTENT, 16},
        {"query quotas", FILE_READ_DATA,
         [&](HANDLE h, CFileCall& c) {
             UserBuffer<UCHAR> out(128);
             auto start = InUser(sid);
             return NtQueryQuotaInformationFile(h, c.IoStatus(), out, 128, FALSE, NULL, 0, (PSID)start.get(), TRUE);
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"query quotas from a SID of another revision", FILE_READ_DATA,
         [&](HANDLE h, CFileCall& c) {
             UserBuffer<UCHAR> out(128);
             auto start = InUser(WorldSid(2));
             return NtQueryQuotaInformationFile(h, c.IoStatus(), out, 128, FALSE, NULL, 0, (PSID)start.get(), TRUE);
         },
         STATUS_INVALID_SID, 0},
        {"query quotas of SIDs whose length is wrong", FILE_READ_DATA,
         [&](HANDLE h, CFileCall& c) {
             UserBuffer<UCHAR> out(128);
             // The first entry is right and the second claims 16 bytes for a 12-byte SID, so the
             // check has to follow the chain to find it.
             auto list = InUser(Chain({GetQuotaEntry(sid, sidLength), GetQuotaEntry(sid, sidLength + 4)}));
             return NtQueryQuotaInformationFile(h, c.IoStatus(), out, 128, FALSE, list, list.Bytes(), NULL, TRUE);
         },
         STATUS_QUOTA_LIST_INCONSISTENT, 0},
        {"set quotas", FILE_WRITE_DATA,
         [&](HANDLE h, CFileCall& c) {
             auto entries = InUser(QuotaEntry(sid, sidLength));
             return NtSetQuotaInformationFile(h, c.IoStatus(), entries, entries.Bytes());
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"set quotas of a SID cut short", FILE_WRITE_DATA,
         [&](HANDLE h, CFileCall& c) {
             auto entries = InUser(QuotaEntry(sid, sidLength));
             // The entry is 52 bytes long and 50 are passed, which leaves the SID's last two bytes
             // outside the list.
             return NtSetQuotaInformationFile(h, c.IoStatus(), entries, entries.Bytes() - 2);
         },
         STATUS_QUOTA_LIST_INCONSISTENT, 0},
    };
    RunAsUser([&] {
        // A failed ASSERT returns from the lambda and skips the remaining cases, while a failed
        // EXPECT goes on to the next.
        for (const CASE& c : cases) {
            CFILE_OPEN open;
            open.Access = c.Access;
            HANDLE file;
            ASSERT_EQ(CFileOpen(u"attributed.dat", open, &file), STATUS_SUCCESS) << c.Name;
            CFileCall call;
            call->IoStatus.Information = 0;
            EXPECT_EQ(c.Call(file, call), c.Expected) << c.Name;
            // Information is compared for EA lists alone; the 0 in the other rows, refused quota
            // lists included, is not checked.
            if (c.Expected == STATUS_EA_LIST_INCONSISTENT) {
                EXPECT_EQ(call->IoStatus.Information, c.Information) << c.Name;
            }
            NtClose(file);
        }
    });
}

using EaQuotaRoutingTest = IoTest;

// The driver gets kernel copies of the lists, the scan's flags, and the caller's buffer as
// its device asks (neither I/O here).
TEST_F(EaQuotaRoutingTest, TheDriverGetsCheckedCopiesOfTheListsAndTheScansFlags) {
    std::vector<UCHAR> sid = WorldSid();
    struct SEEN {
        UCHAR Major = 0;
        UCHAR Flags = 0;
        ULONG Index = 0;
        std::vector<UCHAR> List;
        PVOID ListAt = NULL;
        PVOID UserBuffer = NULL;
    } seen;
    // Each request overwrites seen, so the expectations after a call have to come before the next
    // one.
    IoTestState.Handler = [&](PDEVICE_OBJECT, PIRP Irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        seen.Major = stack->MajorFunction;
        seen.Flags = stack->Flags;
        seen.UserBuffer = Irp->UserBuffer;
        PUCHAR list = NULL;
        ULONG length = 0;
        if (stack->MajorFunction == IRP_MJ_QUERY_EA) {
            list = (PUCHAR)stack->Parameters.QueryEa.EaList;
            length = stack->Parameters.QueryEa.EaListLength;
            seen.Index = stack->Parameters.QueryEa.EaIndex;
        } else if (stack->MajorFunction == IRP_MJ_QUERY_QUOTA) {
            list = (PUCHAR)stack->Parameters.QueryQuota.StartSid;
            // The start SID is optional and comes without a length, so its size is worked out from
            // its subauthority count: 8 + 4 = 12 bytes here.
            length = list ? RtlLengthSid(list) : 0;
        }
        // The bytes are copied before the IRP is completed, since the I/O manager's copy need not
        // outlive it. ListAt is kept as an address to compare and must not be followed.
        seen.List.assign(list, list + length);
        seen.ListAt = list;
        return IoTestFinish(Irp, STATUS_NO_MORE_EAS, 0);
    };
    RunAsUser([&] {
        HANDLE device;
        ASSERT_EQ(IoTestOpen(u"\\Device\\IoTest", FILE_READ_EA | FILE_READ_DATA, 0, &device), STATUS_SUCCESS);
        CFileCall call;
        UserBuffer<UCHAR> out(32);
        // EaName starts at offset 5, so the entry is 9 bytes: three letters and the NUL, which
        // EaNameLength does not count.
        std::vector<UCHAR> names(FIELD_OFFSET(FILE_GET_EA_INFORMATION, EaName) + 4);
        ((PFILE_GET_EA_INFORMATION)names.data())->EaNameLength = 3;
        memcpy(((PFILE_GET_EA_INFORMATION)names.data())->EaName, "ONE", 4);
        auto list = InUser(names);
        UserBuffer<ULONG> index;
        *index = 5;
        // The first TRUE asks for a single entry, the index pointer is given and the last TRUE
        // restarts the scan; each accounts for one of the three flags expected.
        EXPECT_EQ(NtQueryEaFile(device, call.IoStatus(), out, 32, TRUE, list, list.Bytes(), index, TRUE),
                  STATUS_NO_MORE_EAS);
        EXPECT_EQ(seen.Major, IRP_MJ_QUERY_EA);
        EXPECT_EQ(seen.Flags, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY | SL_INDEX_SPECIFIED);
        EXPECT_EQ(seen.Index, 5u);
        EXPECT_EQ(seen.List, names);
        EXPECT_NE(seen.ListAt, (PVOID)list.get()) << "a kernel copy";
        EXPECT_EQ(seen.UserBuffer, (PVOID)out.get());

        auto start = InUser(sid);
        EXPECT_EQ(NtQueryQuotaInformationFile(device, call.IoStatus(), out, 32, FALSE, NULL, 0, (PSID)start.get(),
                                              FALSE),
                  STATUS_NO_MORE_EAS);
        EXPECT_EQ(seen.Major, IRP_MJ_QUERY_QUOTA);
        // Both BOOLEANs were FALSE this time, so none of the EA query's flags may appear.
        EXPECT_EQ(seen.Flags, 0);
        EXPECT_EQ(seen.List, sid);
        EXPECT_NE(seen.ListAt, (PVOID)start.get());
        NtClose(device);
    });
}
