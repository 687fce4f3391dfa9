// The machine's event logs as the I/O manager and the event-log writers use them.
#include <machine_test.h>
#include <ntos.h>
#include <time.h>

#include <fstream>
#include <set>
#include <thread>

namespace {

// Adds nothing to MachineTest, whose Boot, Shutdown, Reboot and root_ the tests use. They expect
// numbering to begin at 1, so each depends on starting with empty logs.
class ElfTest : public MachineTest {};

// Fields not set here stay zero or empty. The number and the time can stay unset, because
// ElfWriteRecord overwrites both.
ELF_RECORD Record(const std::u16string& Source, ULONG EventId) {
    ELF_RECORD record{};
    record.SourceName = Source;
    record.EventId = EventId;
    return record;
}

TEST_F(ElfTest, RecordsAreNumberedPerLogAndStamped) {
    ULONG before = (ULONG)time(NULL);
    ElfWriteRecord(u"System", Record(u"torv6", 1));
    ElfWriteRecord(u"Application", Record(u"app", 2));
    // The lower-case name finds the same log, since the map compares names without case; this
    // record becomes number 2 of System, while Application counts from 1 on its own.
    ElfWriteRecord(u"system", Record(u"torv6", 3));
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), 2u);
    EXPECT_EQ(system[0].RecordNumber, 1u);
    EXPECT_EQ(system[1].RecordNumber, 2u);
    EXPECT_EQ(system[1].EventId, 3u);
    // Both bounds allow two seconds, because the stamp is cut to whole seconds and comes from
    // KeQuerySystemTime rather than time().
    EXPECT_GE(system[0].TimeGenerated + 2, before);
    EXPECT_LE(system[0].TimeGenerated, (ULONG)time(NULL) + 2);
    ASSERT_EQ(ElfReadLog(u"Application").size(), 1u);
    EXPECT_EQ(ElfReadLog(u"Application")[0].RecordNumber, 1u);
    // Reading looks a log up without creating it, so a name nobody has written to gives an empty
    // list.
    EXPECT_TRUE(ElfReadLog(u"Security").empty());
}

TEST_F(ElfTest, LogsSurviveARebootAndKeepCounting) {
    ELF_RECORD record = Record(u"torv6", 0xC0040001);
    // Type and category share one ULONG in the file, here 1 << 16 | 2 = 0x00010002. Different
    // values make a swap of the halves show up.
    record.EventType = 1;
    record.EventCategory = 2;
    record.FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
    record.SequenceNumber = 7;
    record.Strings = {u"\\Device\\torv6", u"\u00e9"};
    record.Data = {0xDE, 0xAD, 0xBE, 0xEF};
    ElfWriteRecord(u"System", record);
    // Custom is not a standard log, so after the reboot it exists only if the directory scan finds
    // its .evt file.
    ElfWriteRecord(u"Custom", Record(u"x", 5));

    // Shutdown writes the logs out and boot reads them back; the next System record gets number 2
    // only because NextRecordNumber is saved with the records.
    Reboot();

    ElfWriteRecord(u"System", Record(u"torv6", 9));
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), 2u);
    const ELF_RECORD& kept = system[0];
    EXPECT_EQ(kept.RecordNumber, 1u);
    EXPECT_EQ(kept.SourceName, u"torv6");
    EXPECT_EQ(kept.EventId, 0xC0040001u);
    EXPECT_EQ(kept.EventType, 1);
    EXPECT_EQ(kept.EventCategory, 2);
    EXPECT_EQ(kept.FinalStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kept.SequenceNumber, 7u);
    EXPECT_EQ(kept.Strings, record.Strings);
    EXPECT_EQ(kept.Data, record.Data);
    EXPECT_EQ(system[1].RecordNumber, 2u);
    EXPECT_EQ(ElfReadLog(u"Custom").size(), 1u);
}

TEST_F(ElfTest, ConcurrentWritersGetDistinctNumbers) {
    constexpr int threads = 8, each = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++) {
        writers.emplace_back([t] {
            // Each thread writes its own range of ids, thread 1 for instance 200 to 399, so a lost
            // or doubled write shows in the set of events.
            for (int i = 0; i < each; i++) ElfWriteRecord(u"System", Record(u"w", (ULONG)(t * each + i)));
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    // Needs a log that never fills: a record from "w" takes 68 bytes, so 1600 of them come to
    // 108800, far below the 20 MB default.
    ASSERT_EQ(system.size(), (SIZE_T)(threads * each));
    std::set<ULONG> numbers, events;
    for (const ELF_RECORD& record : system) {
        numbers.insert(record.RecordNumber);
        events.insert(record.EventId);
    }
    // Distinct numbers, with 1 the lowest and 1600 the highest among 1600 records, leave no room
    // for a gap.
    EXPECT_EQ(numbers.size(), system.size());
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), (ULONG)(threads * each));
    EXPECT_EQ(events.size(), system.size());
}

TEST_F(ElfTest, ADamagedLogStartsEmptyAndSparesTheOthers) {
    ElfWriteRecord(u"System", Record(u"a", 1));
    ElfWriteRecord(u"Application", Record(u"b", 2));
    // The file has to be damaged between Shutdown and Boot: shutdown replaces it from memory, and
    // boot is when it is read.
    Shutdown();
    // Fails at the magic number, the first thing ElfpParseLog checks.
    std::ofstream(root_ + "/EventLogs/System.evt", std::ios::binary | std::ios::trunc) << "garbage";
    Boot();
    EXPECT_TRUE(ElfReadLog(u"System").empty());
    EXPECT_EQ(ElfReadLog(u"Application").size(), 1u);
}

// The MaxSize of a log's key, as an administrator sets it; it applies from the next boot.
void SetMaxSize(const std::u16string& Log, ULONG MaxSize) {
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + Log;
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, path.c_str());
    RtlInitUnicodeString(&valueName, u"MaxSize");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    // Creates the key if the log has none yet, as with Custom. A failed ASSERT_EQ returns from
    // this helper only, which is also why it returns void; the calling test goes on.
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &MaxSize, sizeof(MaxSize)), STATUS_SUCCESS);
    ZwClose(key);
}

// Record(u"torv6", n) takes 76 bytes of a log file: 56 of header, the source and computer
// names (14), padding (2) and the closing length (4).
constexpr ULONG SmallRecordSize = 76;

TEST_F(ElfTest, AFreshMachineKeepsWindowsDefaultMaxSize) {
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System");
    RtlInitUnicodeString(&valueName, u"MaxSize");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    UCHAR buffer[64];
    ULONG length;
    ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    ZwClose(key);
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
    // The value is in bytes: 20971520.
    EXPECT_EQ(*(ULONG*)info->Data, 20u * 1024 * 1024);
}

// Overwrite as needed: the newest records stay, numbered on, across a reboot too; a size
// lowered at the next boot trims what the log held.
TEST_F(ElfTest, AFullLogDropsItsOldestRecords) {
    SetMaxSize(u"System", 10 * SmallRecordSize);
    SetMaxSize(u"Custom", 3 * SmallRecordSize);
    // System's new limit is read during this boot. Custom has no file yet, so its limit is read by
    // the first ElfWriteRecord that creates the log.
    Reboot();
    for (ULONG i = 1; i <= 25; i++) ElfWriteRecord(u"System", Record(u"torv6", i));
    for (ULONG i = 1; i <= 5; i++) ElfWriteRecord(u"Custom", Record(u"torv6", i));
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    // The limit is 760 bytes and a record fits while the total is not above it, so exactly ten of
    // 76 stay: numbers 16 to 25.
    ASSERT_EQ(system.size(), 10u);
    EXPECT_EQ(system.front().RecordNumber, 16u);
    EXPECT_EQ(system.back().EventId, 25u);
    EXPECT_EQ(ElfReadLog(u"Custom").size(), 3u);

    SetMaxSize(u"System", 4 * SmallRecordSize);
    // The limit is now 304 bytes, four records. Boot trims the log to 22 to 25, then writing 26
    // pushes out 22.
    Reboot();
    ElfWriteRecord(u"System", Record(u"torv6", 26));
    system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), 4u);
    EXPECT_EQ(system.front().RecordNumber, 23u);
    EXPECT_EQ(system.back().RecordNumber, 26u);
    // A record larger than the whole log is kept alone.
    ELF_RECORD large = Record(u"torv6", 27);
    // With 608 bytes of data the record takes 684, more than the limit of 304. ElfpMakeRoom drops
    // the four older ones and stops at the last record, although the log is still over its size.
    large.Data.assign(8 * SmallRecordSize, 0xAB);
    ElfWriteRecord(u"System", large);
    system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].EventId, 27u);
}

// Writers racing on a full log leave it full of the newest records, numbered without gaps.
TEST_F(ElfTest, ConcurrentWritersOnAFullLogKeepItsSize) {
    constexpr ULONG kept = 50;
    SetMaxSize(u"Application", kept * SmallRecordSize);
    // Application is created at every boot, so its limit has to be in the registry before this one
    // to take effect.
    Reboot();
    constexpr int threads = 8, each = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < each; i++) ElfWriteRecord(u"Application", Record(u"torv6", (ULONG)(t * each + i)));
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::vector<ELF_RECORD> log = ElfReadLog(u"Application");
    ASSERT_EQ(log.size(), kept);
    // Numbering and appending happen under one lock, so the log's order is the order of the
    // numbers. Of 4000 records the last 50 stay, from 4000 - 50 + 1 = 3951 to 4000. Which thread
    // wrote them is left open.
    for (ULONG i = 0; i < kept; i++) EXPECT_EQ(log[i].RecordNumber, threads * each - kept + 1 + i) << i;
}

}  // namespace
