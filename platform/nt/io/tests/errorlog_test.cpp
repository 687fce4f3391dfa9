// Error-log packets land in the System event log under the driver's service name.
#include "iotest.h"

TEST_F(IoTest, AnErrorLogEntryIsWrittenToTheSystemLog) {
    const WCHAR text[] = u"second";
    const ULONG dumpBytes = 8;
    // The strings start right after the dump data, so this offset depends on dumpBytes and has to
    // match StringOffset.
    const ULONG stringOffset = IO_ERROR_LOG_PACKET_HEADER_SIZE + dumpBytes;
    const ULONG size = stringOffset + sizeof(u"first") + sizeof(text);
    // The entry size is a UCHAR, so header, dump and strings together must stay within 255 bytes.
    auto packet = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(IoTestNamedDevice, (UCHAR)size);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->ErrorCode, 0);  // zeroed
    packet->ErrorCode = (NTSTATUS)0xC0040010L;
    packet->FinalStatus = STATUS_DISK_FULL;
    packet->SequenceNumber = 17;
    packet->DumpDataSize = dumpBytes;
    packet->DumpData[0] = 0x11223344;
    packet->DumpData[1] = 0x55667788;
    packet->NumberOfStrings = 2;
    packet->StringOffset = (USHORT)stringOffset;
    // The strings lie back to back, each with its NUL, which is what separates them.
    RtlCopyMemory((PUCHAR)packet + stringOffset, u"first", sizeof(u"first"));
    RtlCopyMemory((PUCHAR)packet + stringOffset + sizeof(u"first"), text, sizeof(text));
    size_t before = ElfReadLog(u"System").size();
    // The packet belongs to the I/O manager from here on and must be neither touched nor freed.
    IoWriteErrorLogEntry(packet);

    std::vector<ELF_RECORD> log = ElfReadLog(u"System");
    ASSERT_EQ(log.size(), before + 1);
    const ELF_RECORD& record = log.back();
    EXPECT_EQ(record.SourceName, u"iotest");
    EXPECT_EQ(record.EventId, 0xC0040010u);
    EXPECT_EQ(record.EventType, 1);  // an error
    EXPECT_EQ(record.FinalStatus, STATUS_DISK_FULL);
    EXPECT_EQ(record.SequenceNumber, 17u);
    // The dump is two little-endian ULONGs: 0x11223344 is stored as 44 33 22 11.
    std::vector<UCHAR> dump = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(record.Data, dump);
    std::vector<std::u16string> strings = {u"first", u"second"};
    EXPECT_EQ(record.Strings, strings);
}

TEST_F(IoTest, ErrorLogEntriesAreRefusedWhenTooLargeOrMadeToFail) {
    EXPECT_EQ(IoAllocateErrorLogEntry(IoTestNamedDevice, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    // Set after the size check above, so that refusal owes nothing to the injected failure. The
    // failure is used up by the next allocation, and the one after it succeeds.
    PlatFaultInject("IoAllocateErrorLogEntry", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver_, sizeof(IO_ERROR_LOG_PACKET)), nullptr);
    PVOID entry = IoAllocateErrorLogEntry(driver_, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(entry, nullptr);
    // An entry that is never written has to be freed by its allocator.
    IoFreeErrorLogEntry(entry);
}
