// Shares as the storage bus client makes them for a network mounting point: added at level
// 502 with a descriptor that grants the creator, LocalSystem and Administrators, read back
// with it, deleted, temporary ones with their type; a standard user refused; one name taken
// once when two adds race.
#include <lmshare.h>
#include <machine_test.h>
#include <user_buffer.h>

#include <filesystem>

namespace {

// Exercises NetShareAdd, NetShareGetInfo and NetShareDel from code that each test hands to
// RunAsProgram, nearly always at level 502. Share builds the request that a test then alters, for
// instance in its type. Every successful add points at the directory the fixture creates, so the
// fixture has to run first. Shares outlive the call that adds them, so a test that reuses a name
// deletes it in between, and one test leaves a share behind on purpose for a second program.
class ShareTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The tests name this directory as C:\Shared. It has to exist before an add, since a path
        // with no directory behind it is expected to fail with NERR_UnknownDevDir.
        std::filesystem::create_directories(root_ + "/C/Shared");
    }
};

// An absolute descriptor whose DACL grants LocalSystem and Administrators all access.
struct DESCRIPTOR {
    SECURITY_DESCRIPTOR Descriptor;
    // Holds the ACL header and both entries with room to spare: 8 bytes of header, 20 for the
    // LocalSystem entry and 24 for the Administrators entry make 52.
    BYTE Acl[256];
    DESCRIPTOR() {
        RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlCreateAcl((PACL)Acl, sizeof(Acl), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)Acl, ACL_REVISION, GENERIC_ALL, SeLocalSystemSid);
        RtlAddAccessAllowedAce((PACL)Acl, ACL_REVISION, GENERIC_ALL, SeAliasAdminsSid);
        // The descriptor keeps a pointer to Acl, not a copy, so the object must stay where it was
        // built for as long as Descriptor is in use.
        RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, (PACL)Acl, FALSE);
    }
};

// The result only borrows Name, Path and Descriptor, so they must outlive each call that is given
// it. Members not set here stay zero; a NULL Descriptor adds the share without explicit security.
SHARE_INFO_502 Share(LMSTR Name, LMSTR Path, PSECURITY_DESCRIPTOR Descriptor) {
    SHARE_INFO_502 share{};
    share.shi502_netname = Name;
    share.shi502_type = STYPE_DISKTREE;
    share.shi502_remark = (LMSTR)u"mounting point";
    share.shi502_max_uses = SHI_USES_UNLIMITED;
    share.shi502_path = Path;
    share.shi502_security_descriptor = Descriptor;
    return share;
}

TEST_F(ShareTest, AShareIsAddedReadBackWithItsSecurityAndDeleted) {
    RunAsProgram(AdministratorOptions(), [] {
        DESCRIPTOR descriptor;
        SHARE_INFO_502 share = Share((LMSTR)u"data", (LMSTR)u"C:\\Shared", &descriptor.Descriptor);
        DWORD error = 0;
        ASSERT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, &error), (DWORD)NERR_Success);
        // The same request again: the name is now taken, so the second add must fail and leave the
        // first share as it was.
        EXPECT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, &error), (DWORD)NERR_DuplicateShare);
        LPBYTE buffer = NULL;
        // Asked for in capitals although added as "data", which shows that share names are matched
        // without regard to case.
        ASSERT_EQ(NetShareGetInfo(NULL, (LMSTR)u"DATA", 502, &buffer), (DWORD)NERR_Success);
        SHARE_INFO_502* read = (SHARE_INFO_502*)buffer;
        EXPECT_EQ(std::u16string(read->shi502_path), u"C:\\Shared");
        EXPECT_EQ(std::u16string(read->shi502_remark), u"mounting point");
        EXPECT_EQ(read->shi502_max_uses, SHI_USES_UNLIMITED);
        ASSERT_TRUE(read->shi502_security_descriptor);
        PACL dacl = NULL;
        BOOLEAN present = FALSE, defaulted = FALSE;
        ASSERT_EQ(RtlGetDaclSecurityDescriptor(read->shi502_security_descriptor, &present, &dacl, &defaulted),
                  STATUS_SUCCESS);
        // Both are needed before the entries are counted: a descriptor can have a DACL marked
        // present whose pointer is NULL.
        ASSERT_TRUE(present && dacl);
        // One entry for LocalSystem and one for Administrators, as DESCRIPTOR added them.
        EXPECT_EQ(dacl->AceCount, 2);
        // The strings and the descriptor read above lie in this buffer, so it is freed only after
        // the last check on them.
        EXPECT_EQ(NetApiBufferFree(buffer), (DWORD)NERR_Success);

        EXPECT_EQ(NetShareDel(NULL, (LMSTR)u"data", 0), (DWORD)NERR_Success);
        EXPECT_EQ(NetShareDel(NULL, (LMSTR)u"data", 0), (DWORD)NERR_NetNameNotFound);
        EXPECT_EQ(NetShareGetInfo(NULL, (LMSTR)u"data", 502, &buffer), (DWORD)NERR_NetNameNotFound);
    });
}

TEST_F(ShareTest, ATemporaryShareKeepsItsType) {
    RunAsProgram(AdministratorOptions(), [] {
        // Both passes use the name "data", so the delete that ends the first pass is what lets the
        // second add succeed.
        for (DWORD type : {(DWORD)STYPE_DISKTREE, (DWORD)(STYPE_DISKTREE | STYPE_TEMPORARY)}) {
            SHARE_INFO_502 share = Share((LMSTR)u"data", (LMSTR)u"C:\\Shared", NULL);
            share.shi502_type = type;
            ASSERT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, NULL), (DWORD)NERR_Success);
            LPBYTE buffer = NULL;
            ASSERT_EQ(NetShareGetInfo(NULL, (LMSTR)u"data", 502, &buffer), (DWORD)NERR_Success);
            EXPECT_EQ(((SHARE_INFO_502*)buffer)->shi502_type, type);
            NetApiBufferFree(buffer);
            EXPECT_EQ(NetShareDel(NULL, (LMSTR)u"data", 0), (DWORD)NERR_Success);
        }
        // Only disk shares are kept, temporary or not.
        SHARE_INFO_502 share = Share((LMSTR)u"printer", (LMSTR)u"C:\\Shared", NULL);
        share.shi502_type = 1 | STYPE_TEMPORARY;  // STYPE_PRINTQ
        DWORD parameter = 0;
        EXPECT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, &parameter), (DWORD)ERROR_INVALID_PARAMETER);
        // On an invalid parameter the last argument of NetShareAdd receives the number of the
        // offending member, here the type.
        EXPECT_EQ(parameter, (DWORD)SHARE_TYPE_PARMNUM);
    });
}

TEST_F(ShareTest, WhatTheServerRefuses) {
    RunAsProgram(AdministratorOptions(), [] {
        struct {
            LMSTR Name;
            LMSTR Path;
            DWORD Result;
            DWORD Parameter;
        } cases[] = {
            {(LMSTR)u"", (LMSTR)u"C:\\Shared", ERROR_INVALID_PARAMETER, SHARE_NETNAME_PARMNUM},
            {(LMSTR)u"a\\b", (LMSTR)u"C:\\Shared", ERROR_INVALID_PARAMETER, SHARE_NETNAME_PARMNUM},
            {(LMSTR)u"nopath", (LMSTR)u"", ERROR_INVALID_PARAMETER, SHARE_PATH_PARMNUM},
            {(LMSTR)u"missing", (LMSTR)u"C:\\Nowhere", NERR_UnknownDevDir, 0},
        };
        for (const auto& c : cases) {
            SHARE_INFO_502 share = Share(c.Name, c.Path, NULL);
            // Reset for each case, so that the 0 expected with NERR_UnknownDevDir cannot be
            // confused with a number left by the case before.
            DWORD parameter = 0;
            EXPECT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, &parameter), c.Result);
            EXPECT_EQ(parameter, c.Parameter);
        }
        SHARE_INFO_502 share = Share((LMSTR)u"data", (LMSTR)u"C:\\Shared", NULL);
        EXPECT_EQ(NetShareAdd(NULL, 2, (LPBYTE)&share, NULL), (DWORD)ERROR_INVALID_LEVEL);
        // A NULL server means the local machine; naming another one is refused even though the
        // share itself is valid.
        EXPECT_EQ(NetShareAdd((LMSTR)u"\\\\other", 502, (LPBYTE)&share, NULL), (DWORD)ERROR_BAD_NETPATH);
        // Not deleted here: the standard user below tries to delete and read this very share.
        ASSERT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, NULL), (DWORD)NERR_Success);
    });
    // Default options run this part as a standard user, who is refused all three operations,
    // reading at level 502 included.
    RunAsProgram({}, [] {
        SHARE_INFO_502 share = Share((LMSTR)u"mine", (LMSTR)u"C:\\Shared", NULL);
        EXPECT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, NULL), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(NetShareDel(NULL, (LMSTR)u"data", 0), (DWORD)ERROR_ACCESS_DENIED);
        LPBYTE buffer;
        EXPECT_EQ(NetShareGetInfo(NULL, (LMSTR)u"data", 502, &buffer), (DWORD)ERROR_ACCESS_DENIED);
    });
}

TEST_F(ShareTest, OfTwoAddsOfOneNameRacingOneWins) {
    RunAsProgram(AdministratorOptions(), [] {
        struct RACE {
            LONG Added, Duplicate;
        } race{0, 0};
        // The lambda captures nothing, so it converts to a plain thread function; the counters
        // reach it through Parameter.
        auto add = [](LPVOID Parameter) -> DWORD {
            RACE* race = (RACE*)Parameter;
            for (int i = 0; i < 20; i++) {
                // The names run from "racea" to "racet", the same 20 in each thread, so the
                // threads compete for every one of them.
                std::u16string name = u"race" + std::u16string(1, (char16_t)(u'a' + i));
                SHARE_INFO_502 share = Share(name.data(), (LMSTR)u"C:\\Shared", NULL);
                DWORD result = NetShareAdd(NULL, 502, (LPBYTE)&share, NULL);
                // Four threads share the counters, hence the interlocked increment. Any result
                // other than NERR_Success counts as Duplicate.
                InterlockedIncrement(result == NERR_Success ? &race->Added : &race->Duplicate);
            }
            return 0;
        };
        HANDLE threads[4];
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, add, &race, 0, NULL);
        // Waits for all four threads, since they use race, which lives on this stack, and the
        // counts are final only once they end.
        EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(race.Added, 20);
        // 4 threads times 20 names make 80 adds; one success per name gives 20, which leaves 60.
        EXPECT_EQ(race.Duplicate, 60);
    });
}

}  // namespace
