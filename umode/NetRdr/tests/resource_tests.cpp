// What the provider tells of a resource: the parent of a share is its server, the parent of a
// server the provider itself, and a listed share's information carries the rest of the path
// as its system part. Names of another provider, and shares that are not listed, are bad net
// names.
#include "provider_test.h"

// Climbs one level per call. The pointer parent stays on the same buffer, so after the second
// successful call it reads the server's parent instead of the share's.
TEST_F(NetworkProviderTest, ParentsGoFromShareToServerToTheProvider) {
    RunClient([&] {
        UserBuffer<BYTE> buffer(1024);
        UserBuffer<DWORD> size;
        *size = 1024;
        RESOURCE share(u"\\\\srv\\docs", u"", u"Virtual Network Shares Torv v6");
        ASSERT_EQ(WNetGetResourceParentW(share.get(), buffer, size), (DWORD)ERROR_SUCCESS);
        auto parent = (NETRESOURCEW*)buffer.get();
        EXPECT_EQ(std::u16string(parent->lpRemoteName), u"\\\\srv");
        EXPECT_EQ(parent->dwDisplayType, (DWORD)RESOURCEDISPLAYTYPE_SERVER);
        EXPECT_EQ(parent->dwScope, (DWORD)RESOURCE_GLOBALNET);

        RESOURCE server(u"\\\\srv", u"", u"Virtual Network Shares Torv v6");
        // The top has no remote name, so its size is the record, an empty comment and the provider
        // name: 48 + 2 + 62 = 112 bytes with 8-byte pointers.
        const DWORD root = sizeof(NETRESOURCEW) + sizeof(u"") + sizeof(u"Virtual Network Shares Torv v6");
        *size = root - 1;
        EXPECT_EQ(WNetGetResourceParentW(server.get(), buffer, size), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(*size, root);
        // The size is not set again: the failed call left the needed one in it, and exactly that
        // much must be enough.
        ASSERT_EQ(WNetGetResourceParentW(server.get(), buffer, size), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(parent->lpRemoteName, nullptr);
        EXPECT_EQ(parent->dwDisplayType, (DWORD)RESOURCEDISPLAYTYPE_NETWORK);
        EXPECT_EQ(parent->dwUsage, (DWORD)RESOURCEUSAGE_CONTAINER);
        EXPECT_EQ(std::u16string(parent->lpProvider), u"Virtual Network Shares Torv v6");

        // Only the whole provider name is this provider's.
        for (const char16_t* provider : {u"Virtual Network Shares Torv v6 and more", u"Virtual Network"}) {
            // One name is longer than the provider's and one is cut short, so a comparison of
            // prefixes in either direction would fail here. The size goes back to 1024 to keep a
            // short buffer from being the cause of the error.
            RESOURCE other(u"\\\\srv\\docs", u"", provider);
            *size = 1024;
            EXPECT_EQ(WNetGetResourceParentW(other.get(), buffer, size), (DWORD)ERROR_BAD_NET_NAME) << NetNarrow(provider);
        }
    });
}

TEST_F(NetworkProviderTest, AListedSharesInformationCarriesTheRestOfThePath) {
    RunClient([&] {
        UserBuffer<BYTE> buffer(1024);
        UserBuffer<DWORD> size;
        UserBuffer<LPWSTR> system;
        *size = 1024;
        RESOURCE file(u"\\\\srv\\docs\\dir\\a.txt");
        ASSERT_EQ(WNetGetResourceInformationW(file.get(), buffer, size, system), (DWORD)ERROR_SUCCESS);
        auto share = (NETRESOURCEW*)buffer.get();
        EXPECT_EQ(std::u16string(share->lpRemoteName), u"\\\\srv\\docs");
        EXPECT_EQ(share->dwDisplayType, (DWORD)RESOURCEDISPLAYTYPE_SHARE);
        ASSERT_NE(*system, nullptr);
        EXPECT_EQ(std::u16string(*system), u"\\dir\\a.txt");
        // The system part must lie in the caller's buffer behind the record; the sizeof in the
        // upper bound includes its NUL.
        EXPECT_GE((PBYTE)*system, buffer.get() + sizeof(NETRESOURCEW));
        EXPECT_LE((PBYTE)*system + sizeof(u"\\dir\\a.txt"), buffer.get() + 1024);

        RESOURCE whole(u"\\\\srv\\docs");
        *size = 1024;
        ASSERT_EQ(WNetGetResourceInformationW(whole.get(), buffer, size, system), (DWORD)ERROR_SUCCESS);
        // With no path behind the share the pointer is NULL, not an empty string. It still held
        // the previous call's address, so the provider has to clear it.
        EXPECT_EQ(*system, nullptr);

        // The system part counts towards the size as well: 48 + 22 + 2 + 62 + 22 = 156 bytes with
        // 8-byte pointers. 155 must fail and report 156, which the repeated call then uses as it
        // stands.
        const DWORD needed = sizeof(NETRESOURCEW) + sizeof(u"\\\\srv\\docs") + sizeof(u"") +
                             sizeof(u"Virtual Network Shares Torv v6") + sizeof(u"\\dir\\a.txt");
        *size = needed - 1;
        EXPECT_EQ(WNetGetResourceInformationW(file.get(), buffer, size, system), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(*size, needed);
        EXPECT_EQ(WNetGetResourceInformationW(file.get(), buffer, size, system), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(*system), u"\\dir\\a.txt");

        // An unknown share, a server without a share and an unknown server all get the same error,
        // although "\\srv" is a valid name when asking for a parent.
        for (const char16_t* name : {u"\\\\srv\\nothere", u"\\\\srv", u"\\\\nosrv\\docs"}) {
            RESOURCE refused(name);
            *size = 1024;
            EXPECT_EQ(WNetGetResourceInformationW(refused.get(), buffer, size, system), (DWORD)ERROR_BAD_NET_NAME)
                << NetNarrow(name);
        }
    });
}
