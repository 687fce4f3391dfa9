/*
 * Builds the machine the network provider tests run on and wraps the WNet calls they repeat.
 * PrepareRoot copies the library to where SetUp loads it for DllInstall; SetUp then adds the
 * network links from the process that serves the drive. Inside RunClient's program, RESOURCE
 * builds the input record, while Enumerate, Connect and ConnectionOf turn the router's answers
 * into names and error codes.
 */
#include "provider_test.h"

#include <filesystem>

namespace {

constexpr ULONG NetworkLink = 0x40000;
constexpr ULONG Connectable = 0x1;  // the network option that lists a share as connectable
constexpr ULONG Hidden = 0x2;       // the network option that leaves a share out of enumeration

const std::u16string Product = u"torv6-" + std::u16string(MemDriveProduct, MemDriveProduct + sizeof(MemDriveProduct) - 1);

}  // namespace

std::string NetNarrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

void NetworkProviderTest::PrepareRoot() {
    MemDriveTest::PrepareRoot();
    std::error_code error;
    std::filesystem::copy_file(NETRDR_LIBRARY, root_ + "/C/Windows/System32/TorvNetRdr6.dll",
                               std::filesystem::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
}

void NetworkProviderTest::SetUp() {
    MemDriveTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it is checked here
    // before anything uses the machine.
    if (HasFatalFailure()) return;
    RunAsProgram(AdministratorOptions(), [] {
        HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\TorvNetRdr6.dll");
        ASSERT_TRUE(module) << GetLastError();
        auto install = (HRESULT(*)(BOOL, LPCWSTR))GetProcAddress(module, "DllInstall");
        ASSERT_TRUE(install);
        EXPECT_EQ(install(TRUE, Product.c_str()), S_OK);
        FreeLibrary(module);
    });
    DWORD error = NO_ERROR;
    RunInServer([&] {
        // The name ";srv;docs" shows up as "\\srv\docs". The enumeration tests expect the reverse
        // of this order, "\\srv2" before "\\srv" and "pics" before "docs", so reordering the rows
        // breaks them.
        struct LINK {
            const char16_t* Name;
            ULONG Options;
        } links[] = {{u";srv;docs", Connectable}, {u";srv;pics", Connectable}, {u";srv;secret", Connectable | Hidden},
                     {u";srv2;misc", 0}};
        // The exception is turned into a code inside the server's body, and the assertion below,
        // outside the lambda, can then end SetUp itself.
        try {
            for (const LINK& link : links) drive_->AddMountPoint(link.Name, NetworkLink | link.Options, NULL);
        } catch (const EVEXOError& Failure) {
            error = (DWORD)Failure.ErrorCode();
        }
    });
    ASSERT_EQ(error, (DWORD)NO_ERROR) << "adding the network links";
}

void NetworkProviderTest::RunClient(std::function<void()> Body) {
    PLAT_PROCESS_OPTIONS options = AdministratorOptions();
    options.ImageName = u"client.exe";
    RunAsProgram(options, std::move(Body));
}

NetworkProviderTest::RESOURCE::RESOURCE(const std::u16string& Remote, const std::u16string& Local,
                                        const std::u16string& Provider)
    : remote_(UserString(Remote)), local_(UserString(Local)), provider_(UserString(Provider)) {
    // The record only points at the texts in the member buffers, so it is good no longer than this
    // RESOURCE lives. An empty text becomes a NULL pointer, not an empty string.
    NETRESOURCEW& resource = *resource_;
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = Remote.empty() ? NULL : remote_.get();
    resource.lpLocalName = Local.empty() ? NULL : local_.get();
    resource.lpProvider = Provider.empty() ? NULL : provider_.get();
}

NetworkProviderTest::LISTED NetworkProviderTest::Enumerate(DWORD Scope, const std::u16string& Remote, DWORD Bytes,
                                                           DWORD Count) {
    LISTED listed;
    RESOURCE container(Remote, u"", u"Virtual Network Shares Torv v6");
    HANDLE handle = NULL;
    listed.Error = WNetOpenEnumW(Scope, RESOURCETYPE_ANY, 0, container.get(), &handle);
    if (listed.Error) return listed;
    for (;;) {
        UserBuffer<BYTE> buffer(Bytes);
        UserBuffer<DWORD> count, size;
        *count = Count;
        *size = Bytes;
        DWORD error = WNetEnumResourceW(handle, count, buffer, size);
        // The entry that did not fit stays with the handle, so the call is repeated with the size
        // it was told. With 8-byte pointers "\\srv\pics" takes 48 + 22 + 2 + 62 = 134 bytes, so
        // 250 bytes hold one share and not two. Without a larger size a retry could loop forever,
        // so that case ends as an error.
        if (error == ERROR_MORE_DATA && *size > Bytes) {
            Bytes = *size;
            continue;
        }
        if (error) {
            if (error != ERROR_NO_MORE_ITEMS) listed.Error = error;
            break;
        }
        auto resources = (NETRESOURCEW*)buffer.get();
        for (DWORD i = 0; i < *count; i++) {
            const NETRESOURCEW& resource = resources[i];
            std::u16string name = resource.lpRemoteName ? resource.lpRemoteName : u"";
            if (resource.lpLocalName) name += u"=" + std::u16string(resource.lpLocalName);
            // Every text lies inside the caller's buffer, behind the entries.
            for (LPWSTR text : {resource.lpLocalName, resource.lpRemoteName, resource.lpComment, resource.lpProvider}) {
                if (!text) continue;
                EXPECT_GE((PBYTE)text, (PBYTE)(resources + *count));
                // The + 1 counts the NUL, which may be the buffer's last character.
                EXPECT_LE((PBYTE)(text + std::char_traits<char16_t>::length(text) + 1), buffer.get() + Bytes);
            }
            EXPECT_EQ(std::u16string(resource.lpProvider), u"Virtual Network Shares Torv v6");
            listed.Names.push_back(name);
            listed.Resources.push_back(resource);
        }
    }
    EXPECT_EQ(WNetCloseEnum(handle), (DWORD)ERROR_SUCCESS);
    return listed;
}

DWORD NetworkProviderTest::Connect(const std::u16string& Local, const std::u16string& Remote) {
    RESOURCE resource(Remote, Local);
    return WNetAddConnection2W(resource.get(), NULL, NULL, 0);
}

std::u16string NetworkProviderTest::ConnectionOf(const std::u16string& Local) {
    // The length counts characters, not bytes. A failure becomes text such as "(error 2250)" for a
    // name that is not connected, so tests compare one string either way.
    UserBuffer<WCHAR> remote(300);
    UserBuffer<DWORD> length;
    *length = 300;
    DWORD error = WNetGetConnectionW(UserString(Local), remote, length);
    if (error) {
        std::string text = "(error " + std::to_string(error) + ")";
        return std::u16string(text.begin(), text.end());
    }
    return remote.get();
}
