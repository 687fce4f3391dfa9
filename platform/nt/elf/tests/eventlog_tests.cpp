// The machine's event logs as the I/O manager and the event-log writers use them.
#include <machine_test.h>
#include <ntos.h>
#include <time.h>

#include <fstream>
#include <set>
#include <thread>

namespace {

class ElfTest : public MachineTest {};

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
    ElfWriteRecord(u"system", Record(u"torv6", 3));
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), 2u);
    EXPECT_EQ(system[0].RecordNumber, 1u);
    EXPECT_EQ(system[1].RecordNumber, 2u);
    EXPECT_EQ(system[1].EventId, 3u);
    EXPECT_GE(system[0].TimeGenerated + 2, before);
    EXPECT_LE(system[0].TimeGenerated, (ULONG)time(NULL) + 2);
    ASSERT_EQ(ElfReadLog(u"Application").size(), 1u);
    EXPECT_EQ(ElfReadLog(u"Application")[0].RecordNumber, 1u);
    EXPECT_TRUE(ElfReadLog(u"Security").empty());
}

TEST_F(ElfTest, LogsSurviveARebootAndKeepCounting) {
    ELF_RECORD record = Record(u"torv6", 0xC0040001);
    record.EventType = 1;
    record.EventCategory = 2;
    record.FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
    record.SequenceNumber = 7;
    record.Strings = {u"\\Device\\torv6", u"\u00e9"};
    record.Data = {0xDE, 0xAD, 0xBE, 0xEF};
    ElfWriteRecord(u"System", record);
    ElfWriteRecord(u"Custom", Record(u"x", 5));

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
            for (int i = 0; i < each; i++) ElfWriteRecord(u"System", Record(u"w", (ULONG)(t * each + i)));
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::vector<ELF_RECORD> system = ElfReadLog(u"System");
    ASSERT_EQ(system.size(), (SIZE_T)(threads * each));
    std::set<ULONG> numbers, events;
    for (const ELF_RECORD& record : system) {
        numbers.insert(record.RecordNumber);
        events.insert(record.EventId);
    }
    EXPECT_EQ(numbers.size(), system.size());
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), (ULONG)(threads * each));
    EXPECT_EQ(events.size(), system.size());
}

TEST_F(ElfTest, ADamagedLogStartsEmptyAndSparesTheOthers) {
    ElfWriteRecord(u"System", Record(u"a", 1));
    ElfWriteRecord(u"Application", Record(u"b", 2));
    Shutdown();
    std::ofstream(root_ + "/EventLogs/System.evt", std::ios::binary | std::ios::trunc) << "garbage";
    Boot();
    EXPECT_TRUE(ElfReadLog(u"System").empty());
    EXPECT_EQ(ElfReadLog(u"Application").size(), 1u);
}

}  // namespace
