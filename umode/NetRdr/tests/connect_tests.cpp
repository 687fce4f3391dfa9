// Connections as a program makes them through the router: a drive letter connected to a
// listed share reaches the drive's files, a second letter to the same share is a second
// network mount point, a cancelled letter goes while the other stays, and a letter that is no
// network connection of the provider is left in place. Only listed, connectable shares are
// connected; universal names follow the connection.
#include "provider_test.h"

namespace {

struct REFUSED {
    const char16_t* Local;
    const char16_t* Remote;
    DWORD Error;
};

}  // namespace

TEST_F(NetworkProviderTest, ALetterConnectedToAShareReachesTheDriveAndASecondLetterToItToo) {
    RunClient([&] {
        ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"a.txt"), "through the share"));
        ASSERT_EQ(Connect(u"X:", u"\\\\srv\\docs"), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(ProgramReadFile(u"X:\\a.txt"), "through the share");
        EXPECT_EQ(ConnectionOf(u"X:"), u"\\\\srv\\docs");

        ASSERT_EQ(Connect(u"Y:", u"\\\\SRV\\docs"), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(ProgramReadFile(u"Y:\\a.txt"), "through the share");
        ASSERT_TRUE(ProgramMakeFile(u"Y:\\b.txt", "written through Y"));
        EXPECT_EQ(ProgramReadFile(MemDrivePath(u"b.txt")), "written through Y");
        EXPECT_EQ(Connect(u"X:", u"\\\\srv\\pics"), (DWORD)ERROR_ALREADY_ASSIGNED);

        EXPECT_EQ(WNetCancelConnection2W(u"X:", 0, FALSE), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(ConnectionOf(u"X:"), u"(error 2250)");
        EXPECT_EQ(ProgramReadFile(u"X:\\a.txt"), "(error 3)");
        EXPECT_EQ(ProgramReadFile(u"Y:\\a.txt"), "through the share") << "the other letter stays";
        EXPECT_EQ(WNetCancelConnection2W(u"Y:", 0, FALSE), (DWORD)ERROR_SUCCESS);
    });
}

TEST_F(NetworkProviderTest, OnlyListedConnectableSharesAreConnected) {
    const REFUSED rows[] = {
        {u"X:", u"\\\\srv\\nothere", ERROR_BAD_NET_NAME},
        {u"X:", u"\\\\nosrv\\docs", ERROR_BAD_NET_NAME},
        {u"X:", u"srv\\docs", ERROR_BAD_NET_NAME},
        {u"X:", u"\\\\srv2\\misc", ERROR_CANCELLED},  // listed, not connectable
        {u"X:", u"\\\\srv", ERROR_CANCELLED},         // a server is no share
    };
    RunClient([&] {
        for (const REFUSED& row : rows) {
            EXPECT_EQ(Connect(row.Local, row.Remote), row.Error) << NetNarrow(row.Remote);
            EXPECT_EQ(ConnectionOf(row.Local), u"(error 2250)") << NetNarrow(row.Remote);
        }
        // Without a local name nothing is connected, and that is success.
        EXPECT_EQ(Connect(u"", u"\\\\srv\\docs"), (DWORD)ERROR_SUCCESS);
        LISTED connected = Enumerate(RESOURCE_CONNECTED, u"");
        EXPECT_EQ(connected.Error, (DWORD)ERROR_SUCCESS);
        EXPECT_TRUE(connected.Names.empty()) << NetNarrow(connected.Names.front());
    });
}

// M: is the drive's own letter, no connection of the provider: a cancel leaves it, and the
// driver does not let a connection take it over.
TEST_F(NetworkProviderTest, ALetterThatIsNoNetworkConnectionIsLeftInPlace) {
    RunClient([&] {
        ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"kept.txt"), "kept"));
        EXPECT_EQ(WNetCancelConnection2W(u"M:", 0, TRUE), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(ProgramReadFile(MemDrivePath(u"kept.txt")), "kept");
        EXPECT_EQ(ConnectionOf(u"M:"), u"(error 2250)");
        EXPECT_EQ(Connect(u"M:", u"\\\\srv\\docs"), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(ProgramReadFile(MemDrivePath(u"kept.txt")), "kept");
        // A letter nobody has is no connection either.
        EXPECT_EQ(WNetCancelConnection2W(u"Q:", 0, FALSE), (DWORD)ERROR_NOT_CONNECTED);
    });
}

TEST_F(NetworkProviderTest, UniversalNamesFollowTheConnection) {
    RunClient([&] {
        ASSERT_EQ(Connect(u"X:", u"\\\\srv\\docs"), (DWORD)ERROR_SUCCESS);
        UserBuffer<BYTE> buffer(1024);
        UserBuffer<DWORD> size;
        *size = 1024;
        ASSERT_EQ(WNetGetUniversalNameW(u"X:\\dir\\a.txt", UNIVERSAL_NAME_INFO_LEVEL, buffer, size), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(((UNIVERSAL_NAME_INFOW*)buffer.get())->lpUniversalName), u"\\\\srv\\docs\\dir\\a.txt");

        *size = 1024;
        ASSERT_EQ(WNetGetUniversalNameW(u"X:\\dir\\a.txt", REMOTE_NAME_INFO_LEVEL, buffer, size), (DWORD)ERROR_SUCCESS);
        auto remote = (REMOTE_NAME_INFOW*)buffer.get();
        EXPECT_EQ(std::u16string(remote->lpUniversalName), u"\\\\srv\\docs\\dir\\a.txt");
        EXPECT_EQ(std::u16string(remote->lpConnectionName), u"\\\\srv\\docs");
        EXPECT_EQ(std::u16string(remote->lpRemainingPath), u"\\dir\\a.txt");

        // A short buffer is told the size, with nothing written.
        const DWORD needed = sizeof(UNIVERSAL_NAME_INFOW) + sizeof(u"\\\\srv\\docs\\dir\\a.txt");
        *size = needed - 1;
        memset(buffer.get(), 0xA5, 1024);
        EXPECT_EQ(WNetGetUniversalNameW(u"X:\\dir\\a.txt", UNIVERSAL_NAME_INFO_LEVEL, buffer, size), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(*size, needed);
        EXPECT_EQ(buffer.get()[0], 0xA5);

        struct ROW {
            const char16_t* Path;
            DWORD Error;
        } rows[] = {{u"M:\\a.txt", ERROR_NOT_CONNECTED}, {u"\\\\srv\\docs\\a.txt", ERROR_NOT_SUPPORTED}, {u"X", ERROR_NOT_SUPPORTED}};
        for (const ROW& row : rows) {
            *size = 1024;
            EXPECT_EQ(WNetGetUniversalNameW(row.Path, UNIVERSAL_NAME_INFO_LEVEL, buffer, size), row.Error)
                << NetNarrow(row.Path);
        }
        EXPECT_EQ(WNetCancelConnection2W(u"X:", 0, FALSE), (DWORD)ERROR_SUCCESS);
    });
}

// The driver lets administrators and the storage's owner change its mount points: a standard
// user's program is refused and connects nothing.
TEST_F(NetworkProviderTest, AStandardUsersConnectionIsRefusedByTheDriver) {
    RunProgram([&] {
        EXPECT_EQ(Connect(u"X:", u"\\\\srv\\docs"), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(ConnectionOf(u"X:"), u"(error 2250)");
        EXPECT_EQ(ProgramReadFile(u"X:\\a.txt"), "(error 3)");
    });
}

// A connection is read from the letter's link, which must have the redirector's form whole:
// a link of any other form is no connection of the provider.
TEST_F(NetworkProviderTest, OnlyALinkOfTheRedirectorsFormIsAConnection) {
    struct ROW {
        const char16_t* Target;
        const char16_t* Connection;
    } rows[] = {
        {u"\\Device\\torv6Nr\\;K:00000000000003e7\\srv\\docs", u"\\\\srv\\docs"},
        {u"\\DEVICE\\TORV6NR\\;K:00000000000003E7\\srv\\docs", u"\\\\srv\\docs"},
        {u"\\Device\\torv6Nr\\;K:00000000000003e7\\srv", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;K:00000000000003e7\\srv\\", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;K:00000000000003e7\\\\docs", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;K:00000000000003e7\\srv\\docs\\more", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;K:3e7\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;00000000000003e7\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\torv6Nr\\;K:0000000000000xyz\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\torv6Nr;K:00000000000003e7\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\torv6NrIoctl\\;K:00000000000003e7\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\other\\;K:00000000000003e7\\srv\\docs", u"(error 2250)"},
        {u"\\Device\\torv6Nr", u"(error 2250)"},
    };
    RunClient([&] {
        for (const ROW& row : rows) {
            ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"K:", row.Target)) << GetLastError();
            EXPECT_EQ(ConnectionOf(u"K:"), row.Connection) << NetNarrow(row.Target);
            ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE, u"K:",
                                         row.Target));
        }
    });
}
