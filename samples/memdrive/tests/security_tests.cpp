// Security descriptors and quotas of M: as a standard user's program meets them: descriptors
// through GetFileSecurityW and SetFileSecurityW, quota entries through
// NtQueryQuotaInformationFile and NtSetQuotaInformationFile, while the serving process keeps
// both in its drive. A refusal of the drive reaches the program as its error, and a drive
// that serves neither has both refused.
#include "memdrive_test.h"
#include "program_io.h"

#include <memtreep.h>

#include <user_buffer.h>
#include <winternl.h>

#include <atomic>
#include <string.h>
#include <thread>
#include <vector>

namespace {

// Helpers build SIDs, descriptors and quota lists in UserBuffer memory, and the tests hand them to
// the security and quota calls inside RunProgram. Other helpers reduce each answer to a few plain
// numbers, mostly last sub-authorities, masks and limits, which are compared with the rows of a
// table. The fixture switches both services on, and its event hook can make one chosen drive event
// fail. Several tables are sequences on one file, directory or handle, so a row may rely on what
// earlier rows left. The last test uses the plain fixture, where both services stay off.
constexpr SECURITY_INFORMATION OwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// S-1-5-32-Rid (Administrators 544, Users 545, Guests 546) in the program's memory.
UserBuffer<UCHAR> BuiltinSid(ULONG Rid) {
    // Two sub-authorities make the SID 8 + 2 * 4 = 16 bytes. QuotaEntries and SidList copy exactly
    // 16 bytes of it, so another count here would break their entry sizes.
    UserBuffer<UCHAR> sid(RtlLengthRequiredSid(2));
    // The authority is six bytes with the most significant first, so the 5 stands last.
    SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    // This writes the revision, the authority and the count but leaves the sub-authorities unset,
    // so both have to be filled in before the SID is used.
    RtlInitializeSid(sid, &nt, 2);
    *RtlSubAuthoritySid(sid, 0) = 32;
    *RtlSubAuthoritySid(sid, 1) = Rid;
    return sid;
}

// An absolute descriptor a program builds through advapi32: an owner and a DACL of one
// allowing ACE, each part in the program's memory.
struct PROGRAM_DESCRIPTOR {
    // The absolute form holds pointers to Owner and Dacl, not copies. The whole object must
    // therefore outlive the SetFileSecurityW call that reads it.
    UserBuffer<SECURITY_DESCRIPTOR> Descriptor;
    UserBuffer<UCHAR> Owner;
    UserBuffer<UCHAR> Trustee;
    // The ACL header takes 8 bytes and the one ACE 8 + 16 = 24, so 32 are used. A second ACE of
    // that size would still fit (56), a third would not (80).
    UserBuffer<UCHAR> Dacl{64};

    PROGRAM_DESCRIPTOR(ULONG OwnerRid, ULONG TrusteeRid, ACCESS_MASK Access)
        : Owner(BuiltinSid(OwnerRid)), Trustee(BuiltinSid(TrusteeRid)) {
        EXPECT_TRUE(InitializeSecurityDescriptor(Descriptor, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorOwner(Descriptor, Owner.get(), FALSE));
        // The ACL needs its header, with the full buffer size in it, before an ACE can be
        // appended. AddAccessAllowedAce then copies the trustee's SID into the list.
        EXPECT_TRUE(InitializeAcl((PACL)Dacl.get(), Dacl.Bytes(), ACL_REVISION));
        EXPECT_TRUE(AddAccessAllowedAce((PACL)Dacl.get(), ACL_REVISION, Access, Trustee.get()));
        EXPECT_TRUE(SetSecurityDescriptorDacl(Descriptor, TRUE, (PACL)Dacl.get(), FALSE));
    }
};

// What a self-relative descriptor the program read says: the owner's last sub-authority (0
// without one) and its DACL's single ACE (mask and trustee's last sub-authority).
struct READ_DESCRIPTOR {
    ULONG OwnerRid = 0;
    ULONG AceCount = 0;
    ACCESS_MASK AceMask = 0;
    // 0 is also what the everyone SID, S-1-1-0, reads as, so only AceCount tells that ACE from a
    // missing one.
    ULONG AceRid = 0;
};

// Byte 1 of a SID is its sub-authority count, and the last one has the index count - 1. A built-in
// SID such as S-1-5-32-544 has two, so index 1 gives 544. The SID must have at least one
// sub-authority, or the index would wrap below zero.
ULONG LastRid(PSID Sid) { return *RtlSubAuthoritySid(Sid, *(PUCHAR)((PUCHAR)Sid + 1) - 1); }

// The owner and DACL pointers obtained here point into Descriptor, so the values are copied out
// and the result stays usable after the buffer is gone. Whatever is missing keeps its default of
// 0.
READ_DESCRIPTOR ReadDescriptor(PSECURITY_DESCRIPTOR Descriptor) {
    READ_DESCRIPTOR read;
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorOwner(Descriptor, &owner, &defaulted));
    if (owner) read.OwnerRid = LastRid(owner);
    BOOL present = FALSE;
    PACL dacl = NULL;
    EXPECT_TRUE(GetSecurityDescriptorDacl(Descriptor, &present, &dacl, &defaulted));
    // An absent DACL and a NULL one both come out as zero ACEs, the same as an empty list,
    // although Windows treats a NULL DACL as granting everyone access. A test that must tell them
    // apart needs more than this result.
    if (!present || !dacl) return read;
    read.AceCount = dacl->AceCount;
    PVOID ace = NULL;
    if (dacl->AceCount == 0 || !NT_SUCCESS(RtlGetAce(dacl, 0, &ace))) return read;
    // The cast takes the first ACE to be an access-allowed one without checking its type. Further
    // ACEs show only in AceCount.
    read.AceMask = ((ACCESS_ALLOWED_ACE*)ace)->Mask;
    read.AceRid = LastRid((PSID) & ((ACCESS_ALLOWED_ACE*)ace)->SidStart);
    return read;
}

// The descriptor of Path in a buffer of exactly the size the call asked for; FALSE with the
// last error when either call fails otherwise.
BOOL ProgramGetSecurity(const std::u16string& Path, SECURITY_INFORMATION Information, READ_DESCRIPTOR* Read) {
    UserBuffer<DWORD> needed;
    UserBuffer<UCHAR> probe(1);
    // A length of 0 must fail with ERROR_INSUFFICIENT_BUFFER and leave the size in needed. Success
    // here would mean that no size was asked for, so it counts as failure too.
    if (GetFileSecurityW((LPCWSTR)Path.c_str(), Information, probe, 0, needed)) return FALSE;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FALSE;
    UserBuffer<UCHAR> descriptor(*needed);
    if (!GetFileSecurityW((LPCWSTR)Path.c_str(), Information, descriptor, *needed, needed)) return FALSE;
    // The size told for the short buffer and the size told on success have to agree. That also
    // holds while other programs change the file in the concurrent test, because their descriptors
    // all use SIDs of one length.
    EXPECT_EQ(*needed, descriptor.Bytes());
    *Read = ReadDescriptor(descriptor.get());
    return TRUE;
}

class MemDriveSecurityTest : public MemDriveTest {
protected:
    // Without this switch the calls are refused as in the last test, and the hook below would have
    // no security event to fail.
    void PrepareDrive(MemDriveFileSystem* Drive) override { Drive->ServeSecurityAndQuotas(); }

    // Records each event, and fails the one named with the error set.
    MEMDRIVE_EVENT_HOOK Hook() override {
        // The event is recorded before it may be failed, so CountOf includes refused calls as
        // well. The thrown code is what the program should later find as its last error.
        return [this](const char* Event, const std::u16string& Path) {
            Record(Event, Path);
            DWORD error = refusal_.load();
            if (error != NO_ERROR && refusedEvent_ == Event) throw EVEXOError((LONG)error);
        };
    }

    // Set while no event runs: between programs.
    void Refuse(const std::string& Event, DWORD Error) {
        // The string is not guarded by the atomic beside it. When one refusal replaces another,
        // refusal_ is still set, and an event running now could compare the string while it is
        // being assigned.
        refusedEvent_ = Event;
        refusal_ = Error;
    }

    std::string refusedEvent_;
    std::atomic<DWORD> refusal_{NO_ERROR};
};

TEST_F(MemDriveSecurityTest, ABufferTooSmallIsToldTheLengthTheDescriptorNeeds) {
    ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "data"));
    RunProgram([] {
        std::u16string path = MemDrivePath(u"a.txt");
        UserBuffer<DWORD> needed;
        UserBuffer<UCHAR> small(1);
        ASSERT_FALSE(GetFileSecurityW((LPCWSTR)path.c_str(), OwnerGroupDacl, small, 0, needed));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        DWORD full = *needed;
        // A self-relative descriptor's header alone takes 20 bytes, so one with an owner and a
        // DACL must be longer. This also keeps both lengths tried below short of the full one.
        ASSERT_GT(full, 20u);
        // One length has room for no more than the header, the other lacks a single byte. The
        // count is cleared before each call, so the full size seen afterwards must come from that
        // call and not from the one before.
        for (DWORD length : {(DWORD)20, full - 1}) {
            SCOPED_TRACE(length);
            UserBuffer<UCHAR> buffer(length);
            *needed = 0;
            EXPECT_FALSE(GetFileSecurityW((LPCWSTR)path.c_str(), OwnerGroupDacl, buffer, length, needed));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(*needed, full);
        }
        UserBuffer<UCHAR> descriptor(full);
        ASSERT_TRUE(GetFileSecurityW((LPCWSTR)path.c_str(), OwnerGroupDacl, descriptor, full, needed));
        EXPECT_EQ(*needed, full);
        READ_DESCRIPTOR read = ReadDescriptor(descriptor.get());
        EXPECT_EQ(read.OwnerRid, 544u) << "the drive's default owner";
        EXPECT_EQ(read.AceCount, 1u);
        EXPECT_EQ(read.AceMask, (ACCESS_MASK)FILE_ALL_ACCESS);
        EXPECT_EQ(read.AceRid, 0u) << "everyone";
    });
}

// The rows depend on their order. The second changes only the DACL of Docs, so the owner is still
// the default 544 although 545 was passed. The third changes only the owner and expects the ACE
// for 546 that the second left there.
TEST_F(MemDriveSecurityTest, AnOwnerAndADaclSetAreReadBackAndOnlyThePartsNamedChange) {
    ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "data"));
    ASSERT_TRUE(CreateDirectoryW((LPCWSTR)MemDrivePath(u"Docs").c_str(), NULL));
    const struct {
        const char* Name;
        std::u16string Path;
        SECURITY_INFORMATION Set;
        READ_DESCRIPTOR Expected;
    } cases[] = {
        {"OwnerAndDaclOfAFile", u"a.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
         {545, 1, FILE_GENERIC_READ, 546}},
        {"DaclAloneOfADirectory", u"Docs", DACL_SECURITY_INFORMATION, {544, 1, FILE_GENERIC_READ, 546}},
        {"OwnerAloneOfADirectory", u"Docs", OWNER_SECURITY_INFORMATION, {545, 1, FILE_GENERIC_READ, 546}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RunProgram([&] {
            std::u16string path = MemDrivePath(c.Path);
            // Each row passes this same descriptor, so the Set flags alone decide which parts
            // should change.
            PROGRAM_DESCRIPTOR given(545, 546, FILE_GENERIC_READ);
            ASSERT_TRUE(SetFileSecurityW((LPCWSTR)path.c_str(), c.Set, given.Descriptor.get())) << GetLastError();
            READ_DESCRIPTOR read;
            ASSERT_TRUE(ProgramGetSecurity(path, OwnerGroupDacl, &read)) << GetLastError();
            EXPECT_EQ(read.OwnerRid, c.Expected.OwnerRid);
            EXPECT_EQ(read.AceCount, c.Expected.AceCount);
            EXPECT_EQ(read.AceMask, c.Expected.AceMask);
            EXPECT_EQ(read.AceRid, c.Expected.AceRid);
        });
    }
    // One event per row: a row added to the table has to raise this number.
    EXPECT_EQ(CountOf("OnSetFileSecurity"), 3u);
}

TEST_F(MemDriveSecurityTest, TheDrivesRefusalIsTheProgramsError) {
    ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "data"));
    const struct {
        const char* Event;
        DWORD Error;
    } cases[] = {
        {"OnGetFileSecurity", ERROR_ACCESS_DENIED},
        {"OnGetFileSecurity", ERROR_SHARING_VIOLATION},
        {"OnSetFileSecurity", ERROR_ACCESS_DENIED},
        {"OnSetFileSecurity", ERROR_WRITE_PROTECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Event) + " " + std::to_string(c.Error));
        // Armed before the program starts and after the file was made, so that only the call under
        // test meets it. An error added to the table must survive being turned into a status and
        // back; some, as the quota tests show, arrive as STATUS_UNSUCCESSFUL.
        Refuse(c.Event, c.Error);
        RunProgram([&] {
            std::u16string path = MemDrivePath(u"a.txt");
            UserBuffer<UCHAR> descriptor(256);
            UserBuffer<DWORD> needed;
            PROGRAM_DESCRIPTOR given(545, 546, FILE_GENERIC_READ);
            BOOL done = std::string(c.Event) == "OnGetFileSecurity"
                            ? GetFileSecurityW((LPCWSTR)path.c_str(), OwnerGroupDacl, descriptor, 256, needed)
                            : SetFileSecurityW((LPCWSTR)path.c_str(), DACL_SECURITY_INFORMATION,
                                               given.Descriptor.get());
            EXPECT_FALSE(done);
            EXPECT_EQ(GetLastError(), c.Error);
        });
    }
    // NO_ERROR disarms the hook, so the read below can get through.
    Refuse("", NO_ERROR);
    RunProgram([] {
        READ_DESCRIPTOR read;
        EXPECT_TRUE(ProgramGetSecurity(MemDrivePath(u"a.txt"), OwnerGroupDacl, &read));
        // A refused set that was stored all the same would show 546 here, the trustee of the
        // descriptor passed.
        EXPECT_EQ(read.AceRid, 0u) << "no refused change was kept";
    });
}

// Programs change and read one file's descriptor at once: every read sees one whole
// descriptor that some program set.
TEST_F(MemDriveSecurityTest, ConcurrentChangesAndReadsSeeWholeDescriptors) {
    ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"shared.txt"), "data"));
    constexpr int Rounds = 20;
    std::atomic<int> failures{0};
    auto worker = [&](ULONG Rid) {
        RunProgram([&, Rid] {
            std::u16string path = MemDrivePath(u"shared.txt");
            // Owner, trustee and mask all derive from Rid, so a mixture of two programs'
            // descriptors can be recognised. For 545 (0x221) the mask is 0x120089 | 0x221 =
            // 0x1202A9.
            PROGRAM_DESCRIPTOR given(Rid, Rid, FILE_GENERIC_READ | Rid);
            for (int round = 0; round < Rounds; round++) {
                if (!SetFileSecurityW((LPCWSTR)path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      given.Descriptor.get()))
                    failures++;
                READ_DESCRIPTOR read;
                if (!ProgramGetSecurity(path, OwnerGroupDacl, &read)) {
                    failures++;
                    // After a failed read the result holds only zeros, and its mask would fail the
                    // check below and count the same failure twice.
                    continue;
                }
                // Owner and DACL were set together: they belong to one program.
                if (read.OwnerRid != read.AceRid || read.AceMask != (FILE_GENERIC_READ | read.AceRid)) failures++;
            }
        });
    };
    std::vector<std::thread> threads;
    for (ULONG rid : {545u, 546u, 547u, 551u}) threads.emplace_back(worker, rid);
    // The workers use failures and Rounds by reference, so they must all have ended before the
    // count is read and the locals go.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Quotas.

// FILE_QUOTA_INFORMATION entries or FILE_GET_QUOTA_INFORMATION SIDs, chained, in the
// program's memory.
struct QUOTA_CHANGE {
    ULONG Rid;
    LONGLONG Used;
    LONGLONG Threshold;
    LONGLONG Limit;
};

// The fixed fields before the SID take 40 bytes and the SID 16. The sum, 56, is already a multiple
// of 8, so chained entries stay aligned without padding; a SID of another length would need
// rounding up.
constexpr ULONG QuotaEntrySize = 40 + 16;  // a SID of two sub-authorities, 8-byte aligned
constexpr LONGLONG QuotaRemove = -2;

UserBuffer<UCHAR> QuotaEntries(const std::vector<QUOTA_CHANGE>& Changes) {
    UserBuffer<UCHAR> list(QuotaEntrySize * Changes.size());
    for (size_t i = 0; i < Changes.size(); i++) {
        auto entry = (PFILE_QUOTA_INFORMATION)(list.get() + i * QuotaEntrySize);
        // The offset counts from this entry to the next, and 0 ends the chain. With three changes
        // the entries lie at 0, 56 and 112, and the last one holds 0.
        entry->NextEntryOffset = i + 1 < Changes.size() ? QuotaEntrySize : 0;
        entry->SidLength = 16;
        entry->QuotaUsed.QuadPart = Changes[i].Used;
        entry->QuotaThreshold.QuadPart = Changes[i].Threshold;
        entry->QuotaLimit.QuadPart = Changes[i].Limit;
        UserBuffer<UCHAR> sid = BuiltinSid(Changes[i].Rid);
        memcpy(&entry->Sid, sid.get(), 16);
    }
    return list;
}

// Two ULONGs, the next offset and the SID's length, stand before the 16-byte SID, so two entries
// lie at 0 and 24.
constexpr ULONG SidListEntrySize = 8 + 16;

UserBuffer<UCHAR> SidList(const std::vector<ULONG>& Rids) {
    UserBuffer<UCHAR> list(SidListEntrySize * Rids.size());
    for (size_t i = 0; i < Rids.size(); i++) {
        auto entry = (PFILE_GET_QUOTA_INFORMATION)(list.get() + i * SidListEntrySize);
        entry->NextEntryOffset = i + 1 < Rids.size() ? SidListEntrySize : 0;
        entry->SidLength = 16;
        UserBuffer<UCHAR> sid = BuiltinSid(Rids[i]);
        memcpy(&entry->Sid, sid.get(), 16);
    }
    return list;
}

// The entries a query answered: each SID's last sub-authority and its limit.
typedef std::vector<std::pair<ULONG, LONGLONG>> QUOTAS;

// Follows the offsets the answer itself gives rather than QuotaEntrySize, so entries of other
// lengths are read too. A Length of 0 gives an empty list.
QUOTAS ReadQuotas(const UCHAR* Buffer, ULONG Length) {
    QUOTAS quotas;
    for (ULONG at = 0; at < Length;) {
        auto entry = (const FILE_QUOTA_INFORMATION*)(Buffer + at);
        quotas.emplace_back(LastRid((PSID)&entry->Sid), entry->QuotaLimit.QuadPart);
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
    }
    return quotas;
}

// A program's quota calls on a handle of M:'s root.
class PROGRAM_QUOTAS {
public:
    // Windows opens a directory through CreateFile only with FILE_FLAG_BACKUP_SEMANTICS. The
    // handle is kept for the object's lifetime because a walk goes on from call to call on it, so
    // the queries of one walk must share one object.
    PROGRAM_QUOTAS() : Root_(ProgramOpen(u"M:\\", FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)) {
        EXPECT_NE(Root_, INVALID_HANDLE_VALUE);
    }
    ~PROGRAM_QUOTAS() { CloseHandle(Root_); }

    NTSTATUS Set(const std::vector<QUOTA_CHANGE>& Changes) {
        UserBuffer<UCHAR> entries = QuotaEntries(Changes);
        return NtSetQuotaInformationFile(Root_, IoStatus_, entries, entries.Bytes());
    }

    // The entries answered, or none with the status.
    NTSTATUS Query(QUOTAS* Quotas, ULONG Length, BOOLEAN Single, const std::vector<ULONG>& Rids, ULONG StartRid,
                   BOOLEAN Restart) {
        UserBuffer<UCHAR> buffer(Length);
        // An empty Rids stands for no SID list: NULL and 0 are passed below, and the single
        // placeholder entry only keeps the buffer from having no size. In the same way a StartRid
        // of 0 means no start SID.
        UserBuffer<UCHAR> list = SidList(Rids.empty() ? std::vector<ULONG>{0} : Rids);
        UserBuffer<UCHAR> start = BuiltinSid(StartRid);
        NTSTATUS status = NtQueryQuotaInformationFile(Root_, IoStatus_, buffer, Length, Single,
                                                      Rids.empty() ? NULL : list.get(), Rids.empty() ? 0 : list.Bytes(),
                                                      StartRid ? (PSID)start.get() : NULL, Restart);
        Quotas->clear();
        // Information is the number of bytes the call wrote. It is read only on success, so a
        // refused query leaves Quotas empty instead of showing entries of an earlier call.
        if (NT_SUCCESS(status)) *Quotas = ReadQuotas(buffer, (ULONG)IoStatus_->Information);
        return status;
    }

private:
    HANDLE Root_;
    UserBuffer<IO_STATUS_BLOCK> IoStatus_;
};

// With a SID list the answer follows the list's order, 546 before 545, and an unknown SID gets an
// entry with limit 0 rather than an error. A start SID is itself part of the answer: from 546 come
// 546 and 547.
TEST_F(MemDriveSecurityTest, QuotaEntriesSetAreListedByTheirSidsAndWalkedInOrder) {
    RunProgram([] {
        PROGRAM_QUOTAS quotas;
        ASSERT_EQ(quotas.Set({{545, 0, 1000, 2000}, {546, 0, 3000, 4000}, {547, 0, 5000, 6000}}), STATUS_SUCCESS);
        const struct {
            const char* Name;
            // In OneEntryFits the length is 56 + 8 = 64, enough for one entry but not for the 112
            // bytes of two. Only 545 is answered, and the next query without a restart begins at
            // 546, so nothing is lost.
            ULONG Length;
            BOOLEAN Single;
            std::vector<ULONG> Rids;
            ULONG StartRid;
            BOOLEAN Restart;
            NTSTATUS Status;
            QUOTAS Expected;
        } steps[] = {
            {"TwoSidsListed", 512, FALSE, {546, 545}, 0, TRUE, STATUS_SUCCESS, {{546, 4000}, {545, 2000}}},
            {"AnUnknownSidListedEmpty", 512, FALSE, {548}, 0, TRUE, STATUS_SUCCESS, {{548, 0}}},
            {"FirstByRestart", 512, TRUE, {}, 0, TRUE, STATUS_SUCCESS, {{545, 2000}}},
            {"NextGoesOn", 512, TRUE, {}, 0, FALSE, STATUS_SUCCESS, {{546, 4000}}},
            {"FromAStartSid", 512, FALSE, {}, 546, FALSE, STATUS_SUCCESS, {{546, 4000}, {547, 6000}}},
            // ERROR_INVALID_DATA has no status of its own on the way back.
            {"AStartSidNoEntryHas", 512, FALSE, {}, 549, TRUE, STATUS_UNSUCCESSFUL, {}},
            {"OneEntryFits", QuotaEntrySize + 8, FALSE, {}, 0, TRUE, STATUS_SUCCESS, {{545, 2000}}},
            {"TheOneThatDidNotFitComesNext", 512, FALSE, {}, 0, FALSE, STATUS_SUCCESS, {{546, 4000}, {547, 6000}}},
            {"NoneFits", 40, FALSE, {}, 0, TRUE, STATUS_NO_MORE_FILES, {}},
            {"WalkedToTheEnd", 512, FALSE, {}, 0, FALSE, STATUS_NO_MORE_FILES, {}},
        };
        // The order matters: a row without Restart or a start SID goes on from where the previous
        // query left the handle.
        for (const auto& step : steps) {
            SCOPED_TRACE(step.Name);
            QUOTAS answered;
            EXPECT_EQ(quotas.Query(&answered, step.Length, step.Single, step.Rids, step.StartRid, step.Restart),
                      step.Status);
            EXPECT_EQ(answered, step.Expected);
        }
    });
}

// Each step starts from the entries the one before left. Setting 545 again with the limit 9000
// replaces its 2000, so the list still has two entries.
TEST_F(MemDriveSecurityTest, QuotaEntriesChangeAndGo) {
    RunProgram([] {
        PROGRAM_QUOTAS quotas;
        ASSERT_EQ(quotas.Set({{545, 0, 1000, 2000}, {546, 0, 3000, 4000}}), STATUS_SUCCESS);
        const struct {
            const char* Name;
            std::vector<QUOTA_CHANGE> Changes;
            NTSTATUS Status;
            QUOTAS Expected;
        } steps[] = {
            {"LimitRaised", {{545, 0, 1000, 9000}}, STATUS_SUCCESS, {{545, 9000}, {546, 4000}}},
            {"Removed", {{545, QuotaRemove, 0, 0}}, STATUS_SUCCESS, {{546, 4000}}},
            // ERROR_NO_MATCH has no status of its own on the way back.
            {"RemovalOfAnUnknownSid", {{547, QuotaRemove, 0, 0}}, STATUS_UNSUCCESSFUL, {{546, 4000}}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.Name);
            EXPECT_EQ(quotas.Set(step.Changes), step.Status);
            QUOTAS answered;
            // The restart makes each check list the entries from the first, wherever the previous
            // step's query ended.
            EXPECT_EQ(quotas.Query(&answered, 512, FALSE, {}, 0, TRUE), STATUS_SUCCESS);
            EXPECT_EQ(answered, step.Expected);
        }
    });
}

// The drive of the other tests: it serves neither, and the driver refuses both before the
// drive hears of them.
TEST_F(MemDriveTest, ADriveWithoutSecurityOrQuotasRefusesBoth) {
    ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "data"));
    // Drops the events of making the file, so that the list checked at the end covers only the
    // refused calls.
    ClearEvents();
    RunProgram([] {
        std::u16string path = MemDrivePath(u"a.txt");
        UserBuffer<UCHAR> descriptor(256);
        UserBuffer<DWORD> needed;
        EXPECT_FALSE(GetFileSecurityW((LPCWSTR)path.c_str(), OwnerGroupDacl, descriptor, 256, needed));
        // This is the Win32 form of STATUS_INVALID_DEVICE_REQUEST. The quota calls further down
        // are native ones and return that status directly.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        PROGRAM_DESCRIPTOR given(545, 546, FILE_GENERIC_READ);
        EXPECT_FALSE(SetFileSecurityW((LPCWSTR)path.c_str(), DACL_SECURITY_INFORMATION, given.Descriptor.get()));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        PROGRAM_QUOTAS quotas;
        EXPECT_EQ(quotas.Set({{545, 0, 1000, 2000}}), STATUS_INVALID_DEVICE_REQUEST);
        QUOTAS answered;
        EXPECT_EQ(quotas.Query(&answered, 512, FALSE, {}, 0, TRUE), STATUS_INVALID_DEVICE_REQUEST);
    });
    // The one substring matches both OnGetFileSecurity and OnSetFileSecurity.
    for (const std::string& event : Events()) EXPECT_EQ(event.find("Security"), std::string::npos) << event;
}

}  // namespace
