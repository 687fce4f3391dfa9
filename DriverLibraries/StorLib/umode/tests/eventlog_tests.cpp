// Failures inside the client go to the event log with the driver's source: the last error as
// the text, or the link's name, session and flags when a link cannot be added. The writer's
// switch is read once per process, so these cases share a test (CTest runs each test alone).
#include "client_test.h"

namespace {

class LoggedClientTest : public StorLibClientTest {
protected:
    void PrepareRoot() override {
        StorLibClientTest::PrepareRoot();
        RunAsProgram(Administrator(), [] {
            HKEY key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\EventLog", 0, NULL, 0,
                                      KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL),
                      ERROR_SUCCESS);
            DWORD enabled = 1;
            EXPECT_EQ(RegSetValueExW(key, u"Enabled", 0, REG_DWORD, (const BYTE*)&enabled, sizeof(enabled)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        });
    }

    // The texts of the user-mode entries (event id 1, one string) of the driver's source, oldest
    // first, with their types: they go to the System log, where the driver registered the source.
    static std::vector<std::pair<WORD, std::u16string>> Entries() {
        std::vector<std::pair<WORD, std::u16string>> entries;
        HANDLE log = OpenEventLogW(NULL, u"System");
        std::vector<BYTE> buffer(64 * 1024);
        DWORD read = 0, needed = 0;
        while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                             (DWORD)buffer.size(), &read, &needed)) {
            for (DWORD offset = 0; offset < read; offset += ((EVENTLOGRECORD*)&buffer[offset])->Length) {
                auto record = (const EVENTLOGRECORD*)&buffer[offset];
                if (std::u16string((LPCWSTR)(record + 1)) != u"torv6" || record->EventID != 1 ||
                    record->NumStrings != 1) {
                    continue;
                }
                entries.push_back({record->EventType, (LPCWSTR)((const BYTE*)record + record->StringOffset)});
            }
        }
        CloseEventLog(log);
        return entries;
    }
};

}  // namespace

TEST_F(LoggedClientTest, FailuresAreLoggedWithTheirErrorOrTheLinkTheyConcern) {
    AsProgram([&] {
        StorageId id;
        EXPECT_FALSE(StorLibCreateStorage(STORLIB_KIND_DISK, 0, 1000, NULL, NULL, 0, &id));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "the log keeps the caller's error";
        id = CreateStorage();
        EXPECT_FALSE(StorLibAddLinkMountPoint(id, u"bad/name", FALSE, TRUE, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(StorLibUnmountMedia(id, FALSE));
        using Entries = std::vector<std::pair<WORD, std::u16string>>;
        EXPECT_EQ(LoggedClientTest::Entries(),
                  (Entries{{EVENTLOG_ERROR_TYPE, u"87"},
                           {EVENTLOG_ERROR_TYPE, u"LinkName - bad/name, AuthenticationId - 00000000000003e7, Flags - 00000000"},
                           {EVENTLOG_INFORMATION_TYPE, u"Lock volume failed, 1"}}));
    });
}
