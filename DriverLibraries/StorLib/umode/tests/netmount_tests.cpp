// Network mount points through the client. A network link leads through the driver's
// redirector and is named after this computer when it names no server; the share of one needs
// a served volume: the client undoes what it made (the SMB share and the share's link). The share grants the creating user,
// LocalSystem and the Administrators only, and a share of the same name that is not the
// storage's is left alone.
#include "client_test.h"

#include <lmshare.h>
#include <string.h>
#include <winternl.h>

#include "storlibup.h"

namespace {

struct NETWORK_CASE {
    const char* Name;
    const char16_t* LinkName;
    USHORT Options;
    DWORD Error;
};

class NetworkMountPointTest : public StorLibClientTest, public ::testing::WithParamInterface<NETWORK_CASE> {};

std::string CaseName(const ::testing::TestParamInfo<NETWORK_CASE>& Info) { return Info.param.Name; }

// The share's path, or empty when there is no share of that name.
std::u16string SharePath(LPCWSTR Name) {
    LPBYTE information = NULL;
    USER_U16STRING name(Name);
    if (NetShareGetInfo(NULL, name.data(), 502, &information) != NERR_Success) return u"";
    std::u16string path = ((SHARE_INFO_502*)information)->shi502_path;
    NetApiBufferFree(information);
    return path;
}

}  // namespace

TEST_P(NetworkMountPointTest, IsRefusedAndLeavesNoLinkNoShareAndNoShareLink) {
    const NETWORK_CASE& each = GetParam();
    AsProgram([&] {
        StorageId id = CreateStorage();
        ULONG before = 0, after = 0;
        ASSERT_TRUE(StorLibGetMountPointCount(id, NULL, &before));
        TakeDriveChanges();
        EXPECT_FALSE(StorLibAddMountPoint(id, STORLIB_MP_NETWORK | each.Options, NULL, each.LinkName));
        EXPECT_EQ(GetLastError(), each.Error);
        ASSERT_TRUE(StorLibGetMountPointCount(id, NULL, &after));
        EXPECT_EQ(after, before);
        EXPECT_EQ(SharePath(u"data"), u"");
        EXPECT_TRUE(TakeDriveChanges().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Names, NetworkMountPointTest,
    ::testing::Values(
        // The share's folder is the root of the storage's volume, which no file system serves yet.
        NETWORK_CASE{"ShareNeedsAServedVolume", u"N:;;data", STORLIB_NET_SHARE, NERR_UnknownDevDir},
        NETWORK_CASE{"WritableShareNeedsAServedVolume", u"N:;ntmachine;data", STORLIB_NET_SHARE_WRITABLE,
                     NERR_UnknownDevDir},
        NETWORK_CASE{"ShareOfAnotherComputer", u"N:;OTHER;data", STORLIB_NET_SHARE, ERROR_INVALID_PARAMETER},
        NETWORK_CASE{"TwoParts", u"N:;data", 0, ERROR_INVALID_PARAMETER},
        NETWORK_CASE{"FourParts", u"N:;a;b;c", 0, ERROR_INVALID_PARAMETER},
        NETWORK_CASE{"NoShareName", u"N:;;", 0, ERROR_INVALID_PARAMETER}),
    CaseName);

TEST_F(StorLibClientTest, ANetworkLinkIsAddedForThisComputerAndRemovedAgain) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        std::vector<std::u16string> before = MountPointNames(id);
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_NETWORK, NULL, u"N:;;data")) << GetLastError();
        std::vector<std::u16string> names = MountPointNames(id);
        ASSERT_EQ(names.size(), before.size() + 1);
        EXPECT_EQ(names.back(), u"N:;NTMACHINE;data") << "the computer is the server";
        ULONG count = 0, flags = 0, length = 0;
        WCHAR name[300];
        ASSERT_TRUE(StorLibGetMountPointCount(id, NULL, &count));
        LUID logonId;
        length = sizeof(name);
        ASSERT_TRUE(StorLibGetMountPoint(id, count - 1, &flags, &logonId, name, &length)) << GetLastError();
        EXPECT_EQ(flags & STORLIB_MP_KIND_MASK, (ULONG)STORLIB_MP_NETWORK);
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_NETWORK, NULL, u"N:")) << GetLastError();
        EXPECT_EQ(MountPointNames(id), before);
    });
}

namespace {

// The share itself, on a machine without the driver where C: serves the folder a share link
// leads to, standing for the storage's served volume.
class NetworkShareTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = TRUE;
        RunAsProgram(options, [] {
            ASSERT_TRUE(CreateDirectoryW(u"C:\\Served", NULL)) << GetLastError();
            ASSERT_TRUE(CreateDirectoryW(u"C:\\Other", NULL)) << GetLastError();
            ASSERT_TRUE(DefineDosDeviceW(0, u"data" STORLIB_SHARE_LINK_SUFFIX, u"C:\\Served")) << GetLastError();
        });
    }
    void AsAdministrator(std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = TRUE;
        RunAsProgram(options, std::move(Body));
    }
};

// The entries of a share's DACL: each SID's text form and access.
std::vector<std::pair<std::u16string, ACCESS_MASK>> ShareEntries(LPCWSTR Name) {
    std::vector<std::pair<std::u16string, ACCESS_MASK>> entries;
    LPBYTE information = NULL;
    USER_U16STRING name(Name);
    if (NetShareGetInfo(NULL, name.data(), 502, &information) != NERR_Success) return entries;
    auto share = (SHARE_INFO_502*)information;
    EXPECT_EQ(share->shi502_type, (DWORD)(STYPE_DISKTREE | STYPE_TEMPORARY));
    BOOLEAN present = FALSE, defaulted = FALSE;
    PACL dacl = NULL;
    if (share->shi502_security_descriptor &&
        NT_SUCCESS(RtlGetDaclSecurityDescriptor(share->shi502_security_descriptor, &present, &dacl, &defaulted)) &&
        present && dacl) {
        for (ULONG index = 0; index < dacl->AceCount; index++) {
            PACCESS_ALLOWED_ACE ace = NULL;
            if (!NT_SUCCESS(RtlGetAce(dacl, index, (PVOID*)&ace))) break;
            auto sid = (PISID)&ace->SidStart;
            std::string text = "S-1-" + std::to_string(sid->IdentifierAuthority.Value[5]);
            for (ULONG i = 0; i < sid->SubAuthorityCount; i++) text += "-" + std::to_string(sid->SubAuthority[i]);
            entries.push_back({std::u16string(text.begin(), text.end()), ace->Mask});
        }
    }
    NetApiBufferFree(information);
    return entries;
}

// The program's own user, as the share shows it.
std::u16string CallerSidText() {
    HANDLE token;
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CloseHandle(token);
    auto sid = (PISID)((PTOKEN_USER)buffer)->User.Sid;
    std::string text = "S-1-" + std::to_string(sid->IdentifierAuthority.Value[5]);
    for (ULONG i = 0; i < sid->SubAuthorityCount; i++) text += "-" + std::to_string(sid->SubAuthority[i]);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

TEST_F(NetworkShareTest, GrantsTheCreatorLocalSystemAndAdministratorsOnlyAndIsReplacedOnlyWhenItIsOurs) {
    AsAdministrator([&] {
        std::u16string user = CallerSidText();
        const ACCESS_MASK readOnly = GENERIC_READ | GENERIC_EXECUTE;
        ASSERT_TRUE(StorLibpAddShare(u"data", TRUE)) << GetLastError();
        EXPECT_EQ(SharePath(u"data"), u"\\\\.\\data" STORLIB_SHARE_LINK_SUFFIX u"\\");
        using Entries = std::vector<std::pair<std::u16string, ACCESS_MASK>>;
        EXPECT_EQ(ShareEntries(u"data"), (Entries{{user, readOnly}, {u"S-1-5-18", readOnly}, {u"S-1-5-32-544", readOnly}}));

        // A share at the same link is this storage's own, from before: it is replaced.
        ASSERT_TRUE(StorLibpAddShare(u"data", FALSE)) << GetLastError();
        EXPECT_EQ(ShareEntries(u"data"),
                  (Entries{{user, GENERIC_ALL}, {u"S-1-5-18", GENERIC_ALL}, {u"S-1-5-32-544", GENERIC_ALL}}));

        // One of that name somewhere else is not: it stays as it is.
        USER_U16STRING name(u"data"), path(u"C:\\Other"), empty;
        ASSERT_EQ(NetShareDel(NULL, name.data(), 0), (DWORD)NERR_Success);
        SHARE_INFO_502 share = {};
        share.shi502_netname = name.data();
        share.shi502_type = STYPE_DISKTREE;
        share.shi502_remark = empty.data();
        share.shi502_max_uses = SHI_USES_UNLIMITED;
        share.shi502_path = path.data();
        ASSERT_EQ(NetShareAdd(NULL, 502, (LPBYTE)&share, NULL), (DWORD)NERR_Success);
        EXPECT_FALSE(StorLibpAddShare(u"data", TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)NERR_DuplicateShare);
        EXPECT_EQ(SharePath(u"data"), u"C:\\Other");
        EXPECT_EQ(NetShareDel(NULL, name.data(), 0), (DWORD)NERR_Success);
    });
}
