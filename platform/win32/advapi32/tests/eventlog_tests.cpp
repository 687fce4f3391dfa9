// The event log through advapi32: what ReportEventW writes, ReadEventLogW gives back in the
// layout of EVENTLOGRECORD, in both directions, and the log a source belongs to.
#include <machine_test.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Writes events through ReportEventW and checks what ReadEventLogW returns for them. Report and
// RegisterSourceUnder prepare the log, and Unpack turns the raw bytes of a record into a
// READ_RECORD that owns its strings, so results stay valid when the buffer is used again. The
// tests cover full round trips, reads with too small a buffer, read directions, seeking, and which
// log a source's events reach.
struct READ_RECORD {
    DWORD RecordNumber;
    DWORD EventId;
    WORD Type;
    WORD Category;
    std::u16string Source;
    std::vector<std::u16string> Strings;
    std::string Data;
};

// Unpacks one record and checks its frame: signature, the length at both ends, offsets.
READ_RECORD Unpack(const BYTE* Bytes) {
    const EVENTLOGRECORD* record = (const EVENTLOGRECORD*)Bytes;
    // These checks use EXPECT and not ASSERT, because a fatal assertion can only be used in a
    // function returning void.
    EXPECT_EQ(record->Reserved, (DWORD)ELF_LOG_SIGNATURE);
    EXPECT_EQ(record->Length % sizeof(DWORD), 0u);
    DWORD trailing;
    // The last DWORD of a record repeats its length, which lets a reader walk backwards. It is
    // copied out with memcpy and compared with the length at the front.
    memcpy(&trailing, Bytes + record->Length - sizeof(DWORD), sizeof(DWORD));
    EXPECT_EQ(trailing, record->Length);
    EXPECT_EQ(record->UserSidLength, 0u);
    EXPECT_LE(record->DataOffset + record->DataLength, record->Length);
    // The source name follows the fixed part of the record directly and has no offset field of its
    // own. The strings and the data do have offsets and are found through them.
    READ_RECORD out{record->RecordNumber, record->EventID, record->EventType, record->EventCategory,
                    (LPCWSTR)(Bytes + sizeof(EVENTLOGRECORD)), {}, {}};
    LPCWSTR text = (LPCWSTR)(Bytes + record->StringOffset);
    for (WORD i = 0; i < record->NumStrings; i++) {
        out.Strings.emplace_back(text);
        // The strings lie end to end, each with its NUL, so the step is the length plus one. For
        // "a", "" and "ccc" the steps are 2, 1 and 4 characters.
        text += out.Strings.back().size() + 1;
    }
    // The data is taken by length and not up to a NUL, since it may contain zero bytes.
    out.Data.assign((const char*)Bytes + record->DataOffset, record->DataLength);
    return out;
}

// Writes one event through a source handle of its own. The category is fixed at 3, which the
// round-trip test expects to read back. A failed ASSERT here leaves only this helper, and the
// calling test goes on.
void Report(LPCWSTR Source, WORD Type, DWORD Id, std::vector<LPCWSTR> Strings, const std::string& Data) {
    HANDLE source = RegisterEventSourceW(NULL, Source);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(ReportEventW(source, Type, 3, Id, NULL, (WORD)Strings.size(), (DWORD)Data.size(), Strings.data(),
                             (LPVOID)Data.data()));
    EXPECT_TRUE(DeregisterEventSource(source));
}

// Creates the source's key below the log's key and writes no values. The position of the key alone
// is what ties the source to the log.
void RegisterSourceUnder(LPCWSTR Log, LPCWSTR Source) {
    std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + Log + u"\\" + Source;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &key, NULL),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class EventLogTest : public MachineTest {
protected:
    // Each test in this file runs its whole body through here, so all its calls are made by a
    // program with the Administrator option set.
    void RunAsAdministrator(std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = TRUE;
        RunAsProgram(options, std::move(Body));
    }
};

TEST_F(EventLogTest, WhatIsReportedIsReadBackRecordByRecord) {
    RunAsAdministrator([] {
        // The explicit length of 3 keeps the zero byte and what follows it; without it the string
        // would end after its first byte.
        Report(u"TestSource", EVENTLOG_ERROR_TYPE, 1, {u"first text"}, std::string("\x01\x00\x02", 3));
        // The high bit in the id shows that more than the low 16 bits survive, and the empty
        // middle string shows that an empty text is kept and not skipped.
        Report(u"TestSource", EVENTLOG_WARNING_TYPE, 0x40000002, {u"a", u"", u"ccc"}, "");
        Report(u"TestSource", EVENTLOG_INFORMATION_TYPE, 3, {}, "xyz");

        HANDLE log = OpenEventLogW(NULL, u"Application");
        ASSERT_NE(log, nullptr);
        BYTE buffer[4096];
        DWORD read = 0, needed = 0;
        // One sequential read returns as many whole records as fit, so all three are expected from
        // this single call.
        ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer, sizeof(buffer),
                                  &read, &needed));
        std::vector<READ_RECORD> records;
        // Records differ in size, so the walk moves on by each record's own Length until it
        // reaches the number of bytes read.
        for (DWORD offset = 0; offset < read; offset += ((EVENTLOGRECORD*)(buffer + offset))->Length)
            records.push_back(Unpack(buffer + offset));
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].RecordNumber, 1u);
        EXPECT_EQ(records[0].EventId, 1u);
        EXPECT_EQ(records[0].Type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(records[0].Category, 3);
        EXPECT_EQ(records[0].Source, u"TestSource");
        EXPECT_EQ(records[0].Strings, std::vector<std::u16string>{u"first text"});
        EXPECT_EQ(records[0].Data, std::string("\x01\x00\x02", 3));
        EXPECT_EQ(records[1].EventId, 0x40000002u);
        EXPECT_EQ(records[1].Strings, (std::vector<std::u16string>{u"a", u"", u"ccc"}));
        EXPECT_EQ(records[1].Data, "");
        EXPECT_EQ(records[2].Strings.size(), 0u);
        EXPECT_EQ(records[2].Data, "xyz");

        // The first read used up the log, so a further sequential read on the same handle has to
        // report the end.
        EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer, sizeof(buffer),
                                   &read, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
        EXPECT_TRUE(CloseEventLog(log));
    });
}

TEST_F(EventLogTest, ASmallBufferSaysWhatTheNextRecordNeeds) {
    RunAsAdministrator([] {
        Report(u"TestSource", EVENTLOG_ERROR_TYPE, 1, {u"one"}, "");
        Report(u"TestSource", EVENTLOG_ERROR_TYPE, 2, {u"two"}, "");
        HANDLE log = OpenEventLogW(NULL, u"Application");
        BYTE buffer[512];
        // The count starts at 7 so that the later check for 0 proves that the failing call wrote
        // it.
        DWORD read = 7, needed = 0;
        // Sixteen bytes cannot hold even the fixed part of a record, so the call must fail and say
        // how much the next record needs.
        EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, 16, &read,
                                   &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(read, 0u);
        ASSERT_GT(needed, sizeof(EVENTLOGRECORD));
        // A buffer of exactly the reported size must be enough. Getting event 2 here also shows
        // that the failed read did not move the position.
        ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, needed, &read,
                                  &needed));
        EXPECT_EQ(Unpack(buffer).EventId, 2u);  // the newest first
        // There is room for more now, but reading backwards leaves only the oldest record.
        ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, sizeof(buffer),
                                  &read, &needed));
        EXPECT_EQ(Unpack(buffer).EventId, 1u);
        EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, sizeof(buffer),
                                   &read, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
        // A seek names a record by its number, and it works although the sequential reads before
        // it had reached the end.
        ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buffer, sizeof(buffer), &read,
                                  &needed));
        EXPECT_EQ(Unpack(buffer).EventId, 2u);
        // With neither forwards nor backwards given, the flags are incomplete and the call is
        // refused.
        EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ, 0, buffer, sizeof(buffer), &read, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        CloseEventLog(log);
    });
}

TEST_F(EventLogTest, ASourceWritesToTheLogItIsRegisteredUnder) {
    RunAsAdministrator([] {
        RegisterSourceUnder(u"System", u"SystemSource");
        Report(u"SystemSource", EVENTLOG_ERROR_TYPE, 11, {u"to System"}, "");
        Report(u"UnknownSource", EVENTLOG_ERROR_TYPE, 12, {u"to Application"}, "");
        // The second pair opens a log by a name that was never registered and expects event 12,
        // which an unregistered source wrote. Unknown names therefore have to lead to the same log
        // when reading as when writing.
        for (auto [logName, id] : {std::pair<LPCWSTR, DWORD>{u"System", 11}, {u"UnknownSource", 12}}) {
            HANDLE log = OpenEventLogW(NULL, logName);
            BYTE buffer[1024];
            DWORD read = 0, needed = 0;
            ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer,
                                      sizeof(buffer), &read, &needed));
            EXPECT_EQ(Unpack(buffer).EventId, id);
            CloseEventLog(log);
        }
        HANDLE source = RegisterEventSourceW(NULL, u"TestSource");
        EXPECT_FALSE(ReportEventW(source, 3, 0, 1, NULL, 0, 0, NULL, NULL));  // no such event type
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        DeregisterEventSource(source);
        // The event type is a valid one here, so the missing handle is the only thing wrong and
        // must decide the error.
        EXPECT_FALSE(ReportEventW(NULL, EVENTLOG_ERROR_TYPE, 0, 1, NULL, 0, 0, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
}

}  // namespace
