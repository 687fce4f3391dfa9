// Enumeration through the router: the global network's top holds the provider, the provider
// lists its servers, a server ("\\srv" or "\\srv\") its shares less the hidden one, a share is
// no container, and the connected scope lists the caller's connections. A buffer too short for
// the next entry is told its size and loses no entry; a buffer that holds some entries gets
// them and the next call the rest.
#include "provider_test.h"

#include <algorithm>

namespace {

using NAMES = std::vector<std::u16string>;

}  // namespace

TEST_F(NetworkProviderTest, TheProviderListsItsServersAndEachServerItsShares) {
    RunClient([&] {
        HANDLE top = NULL;
        ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, NULL, &top), (DWORD)ERROR_SUCCESS);
        UserBuffer<BYTE> buffer(4096);
        UserBuffer<DWORD> count, size;
        *count = 0xFFFFFFFF;
        *size = 4096;
        ASSERT_EQ(WNetEnumResourceW(top, count, buffer, size), (DWORD)ERROR_SUCCESS);
        ASSERT_EQ(*count, 1u);
        auto provider = (NETRESOURCEW*)buffer.get();
        EXPECT_EQ(std::u16string(provider->lpProvider), u"Virtual Network Shares Torv v6");
        EXPECT_EQ(provider->dwUsage, (DWORD)RESOURCEUSAGE_CONTAINER);
        EXPECT_EQ(WNetCloseEnum(top), (DWORD)ERROR_SUCCESS);

        LISTED servers = Enumerate(RESOURCE_GLOBALNET, u"");
        EXPECT_EQ(servers.Error, (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(servers.Names, (NAMES{u"\\\\srv2", u"\\\\srv"}));
        for (const NETRESOURCEW& server : servers.Resources) {
            EXPECT_EQ(server.dwDisplayType, (DWORD)RESOURCEDISPLAYTYPE_SERVER);
            EXPECT_EQ(server.dwUsage, (DWORD)RESOURCEUSAGE_CONTAINER);
            EXPECT_EQ(server.dwType, (DWORD)RESOURCETYPE_ANY);
        }
        // The shares' names carry the server as the caller named it.
        for (std::u16string server : {u"\\\\srv", u"\\\\srv\\", u"\\\\SRV"}) {
            LISTED shares = Enumerate(RESOURCE_GLOBALNET, server);
            if (server.back() == u'\\') server.pop_back();
            EXPECT_EQ(shares.Error, (DWORD)ERROR_SUCCESS) << NetNarrow(server);
            EXPECT_EQ(shares.Names, (NAMES{server + u"\\pics", server + u"\\docs"})) << NetNarrow(server);
            for (const NETRESOURCEW& share : shares.Resources) {
                EXPECT_EQ(share.dwType, (DWORD)RESOURCETYPE_DISK);
                EXPECT_EQ(share.dwDisplayType, (DWORD)RESOURCEDISPLAYTYPE_SHARE);
                EXPECT_EQ(share.dwUsage, (DWORD)(RESOURCEUSAGE_CONNECTABLE | RESOURCEUSAGE_NOLOCALDEVICE));
                EXPECT_EQ(share.dwScope, (DWORD)RESOURCE_GLOBALNET);
            }
        }
        struct ROW {
            const char16_t* Name;
            DWORD Error;
        } rows[] = {{u"\\\\srv\\docs", ERROR_NOT_CONTAINER},
                    {u"\\\\nosrv", ERROR_NOT_CONTAINER},
                    {u"\\\\\\x", ERROR_NOT_CONTAINER},
                    {u"srv", ERROR_NOT_CONTAINER}};
        for (const ROW& row : rows) {
            EXPECT_EQ(Enumerate(RESOURCE_GLOBALNET, row.Name).Error, row.Error) << NetNarrow(row.Name);
        }
        // A server name longer than the provider keeps.
        EXPECT_EQ(Enumerate(RESOURCE_GLOBALNET, u"\\\\" + std::u16string(256, u's')).Error, (DWORD)ERROR_MORE_DATA);
    });
}

TEST_F(NetworkProviderTest, AShortBufferIsToldTheSizeAndLosesNoEntry) {
    RunClient([&] {
        RESOURCE server(u"\\\\srv\\", u"", u"Virtual Network Shares Torv v6");
        HANDLE handle = NULL;
        ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, server.get(), &handle), (DWORD)ERROR_SUCCESS);
        // One share's resource: the record, "\\srv\pics", an empty comment and the provider name.
        const DWORD entry = sizeof(NETRESOURCEW) + sizeof(u"\\\\srv\\pics") + sizeof(u"") +
                            sizeof(u"Virtual Network Shares Torv v6");
        UserBuffer<BYTE> buffer(2 * entry + 64);
        UserBuffer<DWORD> count, size;
        *count = 0xFFFFFFFF;
        *size = 100;
        memset(buffer.get(), 0xA5, buffer.Bytes());
        ASSERT_EQ(WNetEnumResourceW(handle, count, buffer, size), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(*size, entry);
        EXPECT_EQ(buffer.get()[0], 0xA5) << "nothing was written";

        // Exactly one entry's room: the first share, then the second.
        NAMES names;
        for (int call = 0; call < 2; call++) {
            *count = 0xFFFFFFFF;
            *size = entry;
            ASSERT_EQ(WNetEnumResourceW(handle, count, buffer, size), (DWORD)ERROR_SUCCESS) << call;
            ASSERT_EQ(*count, 1u);
            names.push_back(((NETRESOURCEW*)buffer.get())->lpRemoteName);
        }
        EXPECT_EQ(names, (NAMES{u"\\\\srv\\pics", u"\\\\srv\\docs"}));
        *count = 0xFFFFFFFF;
        *size = entry;
        EXPECT_EQ(WNetEnumResourceW(handle, count, buffer, size), (DWORD)ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(WNetCloseEnum(handle), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(WNetEnumResourceW(handle, count, buffer, size), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(WNetCloseEnum(handle), (DWORD)ERROR_INVALID_HANDLE);
    });
}

// A buffer with room for one entry and a half: the entry that does not fit is held back for
// the next call, whatever the count asked.
TEST_F(NetworkProviderTest, AnEntryThatDoesNotFitIsHeldBackForTheNextCall) {
    RunClient([&] {
        for (DWORD bytes : {250u, 400u, 600u}) {
            for (DWORD count : {1u, 2u, 0xFFFFFFFFu}) {
                LISTED shares = Enumerate(RESOURCE_GLOBALNET, u"\\\\srv", bytes, count);
                EXPECT_EQ(shares.Error, (DWORD)ERROR_SUCCESS);
                EXPECT_EQ(shares.Names, (NAMES{u"\\\\srv\\pics", u"\\\\srv\\docs"})) << bytes << " " << count;
            }
        }
    });
}

TEST_F(NetworkProviderTest, TheConnectedScopeListsTheCallersConnections) {
    RunClient([&] {
        ASSERT_EQ(Connect(u"X:", u"\\\\srv\\docs"), (DWORD)ERROR_SUCCESS);
        ASSERT_EQ(Connect(u"Y:", u"\\\\srv\\pics"), (DWORD)ERROR_SUCCESS);
        LISTED connected = Enumerate(RESOURCE_CONNECTED, u"");
        EXPECT_EQ(connected.Error, (DWORD)ERROR_SUCCESS);
        std::sort(connected.Names.begin(), connected.Names.end());
        EXPECT_EQ(connected.Names, (NAMES{u"\\\\srv\\docs=X:", u"\\\\srv\\pics=Y:"}));
        EXPECT_EQ(WNetCancelConnection2W(u"X:", 0, FALSE), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(Enumerate(RESOURCE_CONNECTED, u"").Names, (NAMES{u"\\\\srv\\pics=Y:"}));
        EXPECT_EQ(WNetCancelConnection2W(u"Y:", 0, FALSE), (DWORD)ERROR_SUCCESS);
    });
}

// The drive's storage goes while a program holds a connection and an enumeration of a server:
// the connection goes with the storage's mount points, and the enumeration, whose listing was
// taken when it began, ends as it was.
TEST_F(NetworkProviderTest, ConnectionsGoWithTheirStorageAndAnOpenEnumerationStillEnds) {
    RunClient([&] {
        ASSERT_EQ(Connect(u"X:", u"\\\\srv\\docs"), (DWORD)ERROR_SUCCESS);
        RESOURCE server(u"\\\\srv", u"", u"Virtual Network Shares Torv v6");
        HANDLE handle = NULL;
        ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, server.get(), &handle), (DWORD)ERROR_SUCCESS);
        UserBuffer<BYTE> buffer(4096);
        UserBuffer<DWORD> count, size;
        auto next = [&] {
            *count = 1;
            *size = 4096;
            DWORD error = WNetEnumResourceW(handle, count, buffer, size);
            if (error) return std::u16string(error == ERROR_NO_MORE_ITEMS ? u"(end)" : u"(error)");
            return std::u16string(((NETRESOURCEW*)buffer.get())->lpRemoteName);
        };
        EXPECT_EQ(next(), u"\\\\srv\\pics");

        RunInServer([&] {
            EXPECT_EQ(MemDriveUnserve(*drive_), (DWORD)NO_ERROR);
            delete drive_;
        });
        drive_ = nullptr;

        EXPECT_EQ(next(), u"\\\\srv\\docs");
        EXPECT_EQ(next(), u"(end)");
        EXPECT_EQ(WNetCloseEnum(handle), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(ConnectionOf(u"X:"), u"(error 2250)");
        EXPECT_EQ(WNetCancelConnection2W(u"X:", 0, FALSE), (DWORD)ERROR_NOT_CONNECTED);
        EXPECT_EQ(Enumerate(RESOURCE_GLOBALNET, u"\\\\srv").Error, (DWORD)ERROR_NOT_CONTAINER);
        LISTED servers = Enumerate(RESOURCE_GLOBALNET, u"");
        EXPECT_EQ(servers.Error, (DWORD)ERROR_SUCCESS);
        EXPECT_TRUE(servers.Names.empty());
    });
}
