// A machine with the driver, the memory drive served as M: by its own process, and the
// network provider installed beside the driver (DllInstall of the copy in System32, as an
// installation registers it); the serving process gives the storage network mount points, so
// the redirector lists the servers "\\srv" (shares "docs" and "pics", which may be connected,
// and "secret", which enumeration leaves out) and "\\srv2" (share "misc", which may not be
// connected). Programs reach the provider only through the router's WNet calls.
#pragma once

#include <memdrive_test.h>
#include <program_io.h>
#include <winnetwk.h>

#include <string>
#include <vector>

class NetworkProviderTest : public MemDriveTest {
protected:
    void PrepareRoot() override;
    void SetUp() override;
    // Runs Body as an administrator's program of its own: the driver lets administrators and
    // the storage's owner change its mount points, and a connection is one.
    void RunClient(std::function<void()> Body);

    // A disk resource of the remote name, with a local name when given.
    struct RESOURCE {
        explicit RESOURCE(const std::u16string& Remote, const std::u16string& Local = u"",
                          const std::u16string& Provider = u"");
        NETRESOURCEW* get() { return resource_.get(); }

    private:
        UserBuffer<WCHAR> remote_, local_, provider_;
        UserBuffer<NETRESOURCEW> resource_;
    };

    // What an enumeration gave: each resource's remote name (local name behind a '=' when it
    // has one), or the error it ended with other than the end.
    struct LISTED {
        std::vector<std::u16string> Names;
        std::vector<NETRESOURCEW> Resources;  // their texts point into the buffer that is gone
        DWORD Error = ERROR_SUCCESS;
    };
    // Enumerates the container (the provider's top when Remote is empty) in calls of a buffer
    // of Bytes, each asking for Count entries; a buffer too short is grown to the size asked.
    static LISTED Enumerate(DWORD Scope, const std::u16string& Remote, DWORD Bytes = 16384, DWORD Count = 0xFFFFFFFF);
    static DWORD Connect(const std::u16string& Local, const std::u16string& Remote);
    // The connection of the local name, or "(error N)".
    static std::u16string ConnectionOf(const std::u16string& Local);
};

std::string NetNarrow(const std::u16string& Text);
