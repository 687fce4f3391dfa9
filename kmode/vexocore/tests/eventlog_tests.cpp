// The event-log writer's record layout and its cutting into error-log packets, seen in the
// machine's System log. The writer is linked into the test and registered by a driver of its
// own, so that records of any length can be written.
#include "eventlog.h"
#include "torv6_test.h"

namespace {

// Writes records through the linked writer and reads them back from the System log, where one
// record may be spread over several packets. The fixture starts a small driver as the event
// source; its service name is what Records filters by. Reassemble checks the packets' numbering
// and joins their data, which the tests then parse and compare with what was written. The log
// grows during a test, so tests that write repeatedly count the records beforehand and look only
// at the new ones.
constexpr char BuildDate[] = "Apr  7 2017";

// Has nothing to free but must exist: a driver without an unload routine cannot be stopped, and
// TearDown expects the stop to succeed.
VOID WriterTestUnload(PDRIVER_OBJECT DriverObject) {}

NTSTATUS WriterTestEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DriverObject->DriverUnload = WriterTestUnload;
    return EventLogRegisterSource(DriverObject, u"qlevtmsg.dll");
}

class EventLogWriterTest : public MachineTest {
protected:
    void PrepareRoot() override { SetRegistryDword(EventLogSwitchKeyPath, u"Enabled", 1); }

    void SetUp() override {
        MachineTest::SetUp();
        PDRIVER_OBJECT driver = NULL;
        ASSERT_EQ(MachineStartLinkedDriver(u"evtwriter", WriterTestEntry, &driver), STATUS_SUCCESS);
    }

    void TearDown() override {
        // SetUp may have failed before the machine was up, and then there is no service to stop.
        if (MachineIsBooted()) {
            EXPECT_EQ(MachineStopService(u"evtwriter"), STATUS_SUCCESS);
        }
        MachineTest::TearDown();
    }

    // Reads the whole log afresh on each call and keeps the packets of this source in log order,
    // those of earlier writes in the same test included.
    std::vector<ELF_RECORD> Records() {
        std::vector<ELF_RECORD> records;
        for (ELF_RECORD& record : ElfReadLog(u"System")) {
            if (record.SourceName == u"evtwriter") records.push_back(std::move(record));
        }
        return records;
    }

    // The record data of all packets, in order, after checking their numbering and status.
    std::vector<UCHAR> Reassemble(const std::vector<ELF_RECORD>& Records, NTSTATUS Status) {
        // Expects the packets of a single record: numbers run from 0, so passing two records
        // together fails at the start of the second.
        std::vector<UCHAR> data;
        for (size_t i = 0; i < Records.size(); i++) {
            EXPECT_EQ(Records[i].SequenceNumber, i);
            EXPECT_EQ(Records[i].EventId, 1u);
            EXPECT_EQ(Records[i].FinalStatus, Status);
            EXPECT_LE(Records[i].Data.size(), (size_t)EVENTLOG_MAX_DUMP_DATA);
            data.insert(data.end(), Records[i].Data.begin(), Records[i].Data.end());
        }
        return data;
    }

    void WriteRecord(NTSTATUS Status, PCSTR Path, ULONG Line, PCSTR Text) {
        RunAsSystemThread([&] { EventLogWriteRecord(Status, BuildDate, Path, Line, Text); });
    }
};

}  // namespace

TEST_F(EventLogWriterTest, CutsARecordIntoPacketsOfAtMost112Bytes) {
    // 4 + 12 ("Apr  7 2017") + 9 ("init.cpp") + the text and its NUL.
    struct {
        // The lengths sit on both sides of a packet's end. With 25 bytes before the text and 1 for
        // its NUL, 86 characters make 112 and fill one packet; 87 make 113 and spill one byte. In
        // the same way 198 make 224, exactly two packets, and 199 need a third.
        size_t TextLength;
        std::vector<size_t> Packets;
    } cases[] = {{85, {111}}, {86, {112}}, {87, {112, 1}}, {198, {112, 112}}, {199, {112, 112, 1}}};
    for (const auto& each : cases) {
        PlatFaultClearAll();
        std::string text(each.TextLength, 'x');
        size_t before = Records().size();
        WriteRecord(STATUS_DISK_FULL, "/src/kmode/vexocore/init.cpp", 294, text.c_str());
        std::vector<ELF_RECORD> records = Records();
        // Drops the packets of earlier rounds, so that numbering is checked from 0 for this record
        // alone.
        records.erase(records.begin(), records.begin() + before);
        std::vector<size_t> packets;
        for (const ELF_RECORD& record : records) packets.push_back(record.Data.size());
        EXPECT_EQ(packets, each.Packets) << "text of " << each.TextLength;
        EVENT_DATA data = ParseEventData(Reassemble(records, STATUS_DISK_FULL));
        EXPECT_EQ(data.Line, 294u);
        EXPECT_EQ(data.Date, BuildDate);
        EXPECT_EQ(data.SourceFile, "init.cpp");
        EXPECT_EQ(data.Text, text);
    }
}

TEST_F(EventLogWriterTest, StopsAtTheFirstPacketThatCannotBeAllocated) {
    // The record is 25 + 301 = 326 bytes long and needs three packets; the second allocation is
    // the one that fails.
    PlatFaultInject("IoAllocateErrorLogEntry", 2, STATUS_INSUFFICIENT_RESOURCES);
    WriteRecord(STATUS_DISK_FULL, "init.cpp", 1, std::string(300, 'y').c_str());
    PlatFaultClearAll();
    std::vector<ELF_RECORD> records = Records();
    ASSERT_EQ(records.size(), 1u) << "the first packet stays written, the rest is lost";
    EXPECT_EQ(records[0].SequenceNumber, 0u);
}

TEST_F(EventLogWriterTest, KeepsTheBaseNameOfTheSourcePath) {
    struct {
        // Both kinds of slash end a directory, also when mixed in one path, and a path that ends
        // in one leaves an empty name.
        PCSTR Path;
        const char* BaseName;
    } cases[] = {{"init.cpp", "init.cpp"},
                 {"C:\\build\\kmode\\vexocore\\storemul.c", "storemul.c"},
                 {"/work/main/kmode/icache/mcache.cpp", "mcache.cpp"},
                 {"D:\\src/mixed\\fltsup.cpp", "fltsup.cpp"},
                 {"trailing\\", ""}};
    for (const auto& each : cases) {
        size_t before = Records().size();
        WriteRecord(STATUS_UNSUCCESSFUL, each.Path, 7, NULL);
        std::vector<ELF_RECORD> records = Records();
        // Without text these records fit one packet each, so one write adds exactly one entry.
        ASSERT_EQ(records.size(), before + 1) << each.Path;
        EXPECT_EQ(ParseEventData(records.back().Data).SourceFile, each.BaseName) << each.Path;
    }
}

TEST_F(EventLogWriterTest, FormatsTheTextOrDropsTheEntry) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"torv6");
    // The two lengths mark the limit: 511 characters are still written, 512 are not. The line
    // numbers 1 to 5 tell the calls apart.
    std::string longest(511, 'z');
    std::string tooLong(512, 'z');
    RunAsSystemThread([&] {
        EventLogWrite(STATUS_SUCCESS, BuildDate, "init.cpp", 1, NULL);
        EventLogWrite(STATUS_SUCCESS, BuildDate, "init.cpp", 2, "");
        EventLogWrite(STATUS_SUCCESS, BuildDate, "init.cpp", 3, "%wZ, %d", &name, 5);
        EventLogWrite(STATUS_SUCCESS, BuildDate, "init.cpp", 4, "%s", longest.c_str());
        EventLogWrite(STATUS_SUCCESS, BuildDate, "init.cpp", 5, "%s", tooLong.c_str());
    });
    std::vector<ELF_RECORD> records = Records();
    std::vector<EVENT_DATA> events;
    // The longest text gives 25 + 512 = 537 bytes, which is five packets, so entries of the log
    // cannot be counted as events directly.
    for (size_t i = 0; i < records.size();) {
        // Gather the packets of one record: their sequence numbers start again at 0.
        std::vector<ELF_RECORD> packets{records[i++]};
        while (i < records.size() && records[i].SequenceNumber != 0) packets.push_back(records[i++]);
        events.push_back(ParseEventData(Reassemble(packets, STATUS_SUCCESS)));
    }
    ASSERT_EQ(events.size(), 4u) << "the text of 512 characters drops the whole entry";
    EXPECT_FALSE(events[0].HasText) << "no format, no text bytes";
    EXPECT_TRUE(events[1].HasText) << "an empty format gives its NUL";
    EXPECT_EQ(events[1].Text, "");
    EXPECT_EQ(events[2].Text, "torv6, 5");
    EXPECT_EQ(events[3].Line, 4u);
    EXPECT_EQ(events[3].Text, longest);
}

TEST_F(EventLogWriterTest, WritesNothingAboveDispatchLevel) {
    RunAsSystemThread([&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        EventLogWriteRecord(STATUS_SUCCESS, BuildDate, "init.cpp", 1, NULL);
        KeLowerIrql(irql);
        // One level above the highest at which an error-log entry may be allocated. The line
        // numbers 1 and 2 show which of the two calls got through.
        KeRaiseIrql(DISPATCH_LEVEL + 1, &irql);
        EventLogWriteRecord(STATUS_SUCCESS, BuildDate, "init.cpp", 2, NULL);
        KeLowerIrql(irql);
    });
    std::vector<ELF_RECORD> records = Records();
    ASSERT_EQ(records.size(), 1u) << "at dispatch level from non-paged pool; above it nothing";
    EXPECT_EQ(ParseEventData(records[0].Data).Line, 1u);
}
