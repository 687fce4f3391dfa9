// The user-mode event-log writer: silent unless Enabled is a non-zero DWORD, one entry with
// the caller's type, id 1, one string and the raw data byte for byte, the caller's last error
// kept on every path, texts cut at 1023 characters.
//
// The switch is read once per process: a case that sets it up is a test of its own (CTest
// runs each test in a process of its own).
#include <machine_test.h>
#include <platform/fault.h>

#include "evtlog.h"

#include <string>
#include <vector>

namespace {

// Checks the event-log writer by its effects: programs set the registry switch, call the writer,
// and read the Application log back as ENTRY values to compare with bytes built independently.
// They run as 32-bit administrators on a 64-bit machine, so registry redirection takes part.
// Because the writer keeps the first switch state it reads, a test that wants entries must set the
// switch before its first EvtLogWrite or EvtLogIsEnabled. Injected faults cover the failure paths
// and are cleared before the log is read or the next case starts.
constexpr char BuildDate[] = "Apr  7 2017";
constexpr char SourcePath[] = "umode/vexoapi/vexoapi.cpp";

struct ENTRY {
    WORD Type;
    DWORD EventId;
    WORD Category;
    std::vector<std::u16string> Strings;
    // Raw bytes, not text: the data contains NULs, so its length comes from the record.
    std::string Data;
};

// The Application log's entries from our source, oldest first.
std::vector<ENTRY> ReadEntries() {
    std::vector<ENTRY> entries;
    HANDLE log = OpenEventLogW(NULL, u"Application");
    std::vector<BYTE> buffer(64 * 1024);
    DWORD read = 0, needed = 0;
    // Sequential reads continue where the last one stopped, so the loop drains the log one buffer
    // at a time and ends when the call returns FALSE, as it does at the end of the log.
    while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                         (DWORD)buffer.size(), &read, &needed)) {
        // One read may return several records back to back; Length is the full size of a record
        // and so the step to the next.
        for (DWORD offset = 0; offset < read; offset += ((EVENTLOGRECORD*)&buffer[offset])->Length) {
            const EVENTLOGRECORD* record = (const EVENTLOGRECORD*)&buffer[offset];
            // The source name follows the fixed header directly and ends in a NUL. Entries from
            // other sources are skipped.
            if (std::u16string((LPCWSTR)(record + 1)) != EvtLogSourceName) continue;
            ENTRY entry{record->EventType, record->EventID, record->EventCategory, {}, {}};
            LPCWSTR text = (LPCWSTR)((const BYTE*)record + record->StringOffset);
            // The strings lie one after another, each with its NUL. The step runs after the body,
            // so back() is the string just read and its size plus one leads to the next.
            for (WORD i = 0; i < record->NumStrings; i++, text += entry.Strings.back().size() + 1)
                entry.Strings.emplace_back(text);
            entry.Data.assign((const char*)record + record->DataOffset, record->DataLength);
            entries.push_back(entry);
        }
    }
    CloseEventLog(log);
    return entries;
}

std::string ExpectedData(DWORD Line) {
    // Copies the DWORD as it lies in memory, which equals the writer's little-endian form on a
    // little-endian host.
    std::string data((const char*)&Line, sizeof(Line));
    // sizeof counts the NUL that ends the array, and the entry stores that NUL too.
    data.append(BuildDate, sizeof(BuildDate));
    data.append(SourcePath, sizeof(SourcePath));
    return data;
}

// Sets HKLM\<Key> Enabled in the 64-bit view; Type REG_NONE leaves the value out.
void SetSwitch(LPCWSTR Key, DWORD Type, const std::string& Value) {
    HKEY key;
    // A failed ASSERT_EQ leaves only this function, which must return void for it; the calling
    // test goes on with the failure recorded.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Key, 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL),
              ERROR_SUCCESS);
    // With REG_NONE the key still exists but has no Enabled value, a different case from having no
    // key at all.
    if (Type != REG_NONE) {
        EXPECT_EQ(RegSetValueExW(key, u"Enabled", 0, Type, (const BYTE*)Value.data(), (DWORD)Value.size()),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// The DWORD's bytes in the form SetSwitch hands to the registry.
std::string Dword(DWORD Value) { return std::string((const char*)&Value, sizeof(Value)); }

class EvtLogTest : public MachineTest {
protected:
    // The machine must be 64-bit, or there would be no separate 32-bit registry view to tell
    // apart.
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }
    // A 32-bit program, as the system's user-mode images are.
    void RunAsProgram32(std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        // Writing under HKEY_LOCAL_MACHINE takes administrator rights.
        options.Administrator = TRUE;
        RunAsProgram(options, std::move(Body));
    }
    // Only writes the registry and does not ask the writer for its state, so the first read still
    // happens in the test's own program.
    void TurnOn() {
        RunAsProgram32([] { SetSwitch(u"SOFTWARE\\Quillon\\EventLog", REG_DWORD, Dword(1)); });
    }
};

struct SWITCH_CASE {
    const char* Name;
    LPCWSTR Key;  // NULL: no key
    DWORD Type;
    std::string Value;
    BOOLEAN Writes;
};

// GoogleTest finds this overload by argument type and shows the case's name in messages instead of
// the bytes of the struct.
void PrintTo(const SWITCH_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class EvtLogSwitchTest : public EvtLogTest, public testing::WithParamInterface<SWITCH_CASE> {};

TEST_P(EvtLogSwitchTest, OnlyANonZeroDwordTurnsTheWriterOn) {
    const SWITCH_CASE& c = GetParam();
    RunAsProgram32([&] {
        // Must come before the write, which reads the switch and keeps the answer.
        if (c.Key) SetSwitch(c.Key, c.Type, c.Value);
        SetLastError(1234);
        // EvtLogFormat runs after SetLastError as well, so the check below covers formatting and
        // writing together. The text is handed over in all cases, including those where nothing is
        // logged.
        EvtLogWrite(EVENTLOG_ERROR_TYPE, BuildDate, SourcePath, 77, EvtLogFormat(u"%d", 5), TRUE);
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_EQ(EvtLogIsEnabled(), (BOOL)c.Writes);
        EXPECT_EQ(ReadEntries().size(), c.Writes ? 1u : 0u);
    });
}

// Text and Binary hold four bytes that would be non-zero as a DWORD, so only the type check turns
// them away. The Wow6432Node case fails if the writer looks in the 32-bit view. 0x80000000 is
// negative as a signed number and must still count as on.
INSTANTIATE_TEST_SUITE_P(
    Switch, EvtLogSwitchTest,
    testing::Values(
        SWITCH_CASE{"NoKey", NULL, REG_NONE, "", FALSE},
        SWITCH_CASE{"NoValue", u"SOFTWARE\\Quillon\\EventLog", REG_NONE, "", FALSE},
        SWITCH_CASE{"Zero", u"SOFTWARE\\Quillon\\EventLog", REG_DWORD, Dword(0), FALSE},
        SWITCH_CASE{"Text", u"SOFTWARE\\Quillon\\EventLog", REG_SZ, std::string("1\0\0\0", 4), FALSE},
        SWITCH_CASE{"Binary", u"SOFTWARE\\Quillon\\EventLog", REG_BINARY, Dword(1), FALSE},
        SWITCH_CASE{"OnlyInThe32BitView", u"SOFTWARE\\Wow6432Node\\Quillon\\EventLog", REG_DWORD, Dword(1), FALSE},
        SWITCH_CASE{"One", u"SOFTWARE\\Quillon\\EventLog", REG_DWORD, Dword(1), TRUE},
        SWITCH_CASE{"AnyNonZero", u"SOFTWARE\\Quillon\\EventLog", REG_DWORD, Dword(0x80000000), TRUE}),
    [](const testing::TestParamInfo<SWITCH_CASE>& info) { return std::string(info.param.Name); });

TEST_F(EvtLogTest, AnEntryCarriesTheCallersTypeTheTextAndTheRawData) {
    TurnOn();
    RunAsProgram32([] {
        // Four different bytes in the line number make a wrong byte order visible; the check at
        // the end expects 04 03 02 01.
        EvtLogWrite(EVENTLOG_ERROR_TYPE, BuildDate, SourcePath, 0x01020304, EvtLogFormat(u"%d", 87), TRUE);
        EvtLogWrite(EVENTLOG_WARNING_TYPE, BuildDate, SourcePath, 12, EvtLogFormat(u"%s: %x", u"open", 0xc0u), TRUE);
        // No text at all: the entry must still have exactly one string, an empty one.
        EvtLogWrite(EVENTLOG_INFORMATION_TYPE, BuildDate, SourcePath, 13, NULL, FALSE);
        std::vector<ENTRY> entries = ReadEntries();
        ASSERT_EQ(entries.size(), 3u);
        const WORD types[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE};
        const char16_t* texts[] = {u"87", u"open: c0", u""};
        const DWORD lines[] = {0x01020304, 12, 13};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i].Type, types[i]);
            EXPECT_EQ(entries[i].EventId, 1u);
            EXPECT_EQ(entries[i].Category, 0);
            EXPECT_EQ(entries[i].Strings, std::vector<std::u16string>{texts[i]});
            EXPECT_EQ(entries[i].Data, ExpectedData(lines[i]));
            // The 6 is the four-byte line number and two NULs: 11 + 25 + 6 = 42 bytes here.
            EXPECT_EQ(entries[i].Data.size(), strlen(BuildDate) + strlen(SourcePath) + 6);
        }
        EXPECT_EQ(entries[0].Data.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
    });
}

TEST_F(EvtLogTest, TheCallersLastErrorSurvivesEveryPath) {
    TurnOn();
    struct CASE {
        const char* Name;
        PCSTR FailingRoutine;  // NULL: nothing fails
        SIZE_T Entries;        // in the log afterwards
    };
    // Entries is a running total for one log: the first write makes it 1, the three failures leave
    // it there, and the last write makes it 2. That last case also shows that a failure does not
    // stop later entries.
    const CASE cases[] = {
        {"written", NULL, 1},
        {"registration fails", "RegisterEventSourceW", 1},
        {"the report fails", "ReportEventW", 1},
        {"no memory for the data", "HeapAlloc", 1},
        {"written again", NULL, 2},
    };
    RunAsProgram32([&] {
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            if (c.FailingRoutine) PlatFaultInject(c.FailingRoutine, 1, STATUS_INSUFFICIENT_RESOURCES);
            SetLastError(4321);
            // The text is NULL so that no EvtLogFormat call allocates first; the HeapAlloc fault
            // then meets the buffer for the raw data.
            EvtLogWrite(EVENTLOG_ERROR_TYPE, BuildDate, SourcePath, 1, NULL, FALSE);
            EXPECT_EQ(GetLastError(), 4321u);
            // Cleared before ReadEntries, so the log is read without the fault in place.
            if (c.FailingRoutine) PlatFaultClear(c.FailingRoutine);
            EXPECT_EQ(ReadEntries().size(), c.Entries);
        }
    });
}

TEST_F(EvtLogTest, ChangingTheSwitchLaterChangesNothingInTheProcess) {
    RunAsProgram32([] {
        // No switch is set yet, so this call reads it as off and fixes that answer for the
        // process.
        EvtLogWrite(EVENTLOG_ERROR_TYPE, BuildDate, SourcePath, 1, NULL, FALSE);
        SetSwitch(u"SOFTWARE\\Quillon\\EventLog", REG_DWORD, Dword(1));
        // The registry now says on, but the kept state still decides: nothing is logged, and the
        // formatted text is freed all the same.
        EvtLogWrite(EVENTLOG_ERROR_TYPE, BuildDate, SourcePath, 2, EvtLogFormat(u"x"), TRUE);
        EXPECT_FALSE(EvtLogIsEnabled());
        EXPECT_EQ(ReadEntries().size(), 0u);
    });
}

TEST_F(EvtLogTest, FormattedTextIsCutAt1023Characters) {
    // The switch is not turned on here, since formatting does not depend on it.
    RunAsProgram32([] {
        std::u16string longText(3000, u'z');
        // The 3000 characters of the first argument already pass the limit, so the 5 that follows
        // never shows.
        LPWSTR text = EvtLogFormat(u"%s%d", longText.c_str(), 5);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), std::u16string(1023, u'z'));
        // The buffer has a fixed size whatever the text's length: 1024 characters of two bytes are
        // 2048.
        EXPECT_EQ(HeapSize(GetProcessHeap(), 0, text), 2048u);
        HeapFree(GetProcessHeap(), 0, text);

        EXPECT_EQ(EvtLogFormat(NULL), nullptr);
        PlatFaultInject("LoadLibraryW", 1, STATUS_DLL_NOT_FOUND);
        // Zeroed so that the error checked below can only come from the failing load.
        SetLastError(0);
        EXPECT_EQ(EvtLogFormat(u"%d", 1), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);  // as the failing call left it
        PlatFaultClear("LoadLibraryW");
    });
}

TEST_F(EvtLogTest, RegisteringTheSourceWritesItsKey) {
    RunAsProgram32([] {
        ASSERT_TRUE(EvtLogRegisterSource(u"qlevtmsg.dll"));
        HKEY key;
        LPCWSTR path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\torv6";
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        WCHAR file[128] = {};
        DWORD type = 0, size = sizeof(file);
        EXPECT_EQ(RegQueryValueExW(key, u"EventMessageFile", NULL, &type, (LPBYTE)file, &size), ERROR_SUCCESS);
        // The query returns the text as stored, so the path is compared with %SystemRoot% still in
        // it.
        EXPECT_EQ(type, (DWORD)REG_EXPAND_SZ);
        EXPECT_EQ(std::u16string(file), u"%SystemRoot%\\System32\\qlevtmsg.dll");
        DWORD types = 0;
        // The query before stored the length of the path in size, so it is set again for the
        // DWORD.
        size = sizeof(types);
        EXPECT_EQ(RegQueryValueExW(key, u"TypesSupported", NULL, &type, (LPBYTE)&types, &size), ERROR_SUCCESS);
        // Error, warning and information types together: 1 + 2 + 4.
        EXPECT_EQ(types, 7u);
        RegCloseKey(key);

        // The key exists from the first registration, so it is opened and the failure comes from
        // storing a value. The returned code must reach the caller as the last error.
        PlatFaultInject("RegSetValueExW", 1, STATUS_ACCESS_DENIED);
        SetLastError(0);
        EXPECT_FALSE(EvtLogRegisterSource(u"qlevtmsg.dll"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        PlatFaultClear("RegSetValueExW");
    });
}

}  // namespace
