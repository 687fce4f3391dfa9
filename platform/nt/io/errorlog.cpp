// Error-log packets of drivers and devices, written to the machine's System event log
// under the driver's service name.
#include "iop.h"

namespace {

// What precedes the packet the driver fills in.
struct IOP_ERROR_LOG_ENTRY {
    PVOID IoObject;  // referenced until the entry is written or freed
    // Size in bytes of the packet alone, without this header. It bounds the reading of dump data
    // and strings.
    ULONG EntrySize;
    ULONG Reserved;
};

constexpr USHORT IopEventLogSuccess = 0x0000;
constexpr USHORT IopEventLogError = 0x0001;
constexpr USHORT IopEventLogWarning = 0x0002;
constexpr USHORT IopEventLogInformation = 0x0004;

// Undoes the "entry + 1" of IoAllocateErrorLogEntry, so it is valid only for pointers that
// function returned.
IOP_ERROR_LOG_ENTRY* IopEntryOfPacket(PVOID ElEntry) { return (IOP_ERROR_LOG_ENTRY*)ElEntry - 1; }

// Any object that is not a device is taken to be a driver object, so these are the two kinds an
// entry may be allocated for.
PDRIVER_OBJECT IopDriverOfIoObject(PVOID IoObject) {
    if (ObGetObjectType(IoObject) == IoDeviceObjectType) return ((PDEVICE_OBJECT)IoObject)->DriverObject;
    return (PDRIVER_OBJECT)IoObject;
}

// "\Driver\torv6" logs as "torv6".
std::u16string IopSourceName(PDRIVER_OBJECT DriverObject) {
    std::u16string name(DriverObject->DriverName.Buffer, DriverObject->DriverName.Length / sizeof(WCHAR));
    // A name without a backslash is kept whole: find_last_of then returns npos, and adding 1 wraps
    // it to 0.
    return name.substr(name.find_last_of(u'\\') + 1);
}

USHORT IopEventType(NTSTATUS ErrorCode) {
    // The top two bits of an NTSTATUS are its severity: 0xC0000010 >> 30 is 3, an error. The cast
    // matters, because shifting the signed value would drag the sign bit along.
    switch ((ULONG)ErrorCode >> 30) {
    case 3:
        return IopEventLogError;
    case 2:
        return IopEventLogWarning;
    case 1:
        return IopEventLogInformation;
    default:
        return IopEventLogSuccess;
    }
}

// The strings follow one another from StringOffset, each ending in a NUL, inside the entry.
std::vector<std::u16string> IopPacketStrings(PIO_ERROR_LOG_PACKET Packet, ULONG EntrySize) {
    std::vector<std::u16string> strings;
    ULONG offset = Packet->StringOffset;
    // Stops at the driver's count or at the end of the entry, whichever comes first, so a count
    // that is too high cannot lead outside the packet.
    for (USHORT i = 0; i < Packet->NumberOfStrings && offset + sizeof(WCHAR) <= EntrySize; i++) {
        std::u16string text;
        for (; offset + sizeof(WCHAR) <= EntrySize; offset += sizeof(WCHAR)) {
            WCHAR c;
            // Copied rather than dereferenced, because StringOffset may be odd and the character
            // unaligned.
            RtlCopyMemory(&c, (PUCHAR)Packet + offset, sizeof(WCHAR));
            if (!c) break;
            text.push_back(c);
        }
        // Steps over the NUL. With "ab" at offset 48, the NUL is at 52 and the next string starts
        // at 54. A string cut off by the end of the entry is still kept.
        offset += sizeof(WCHAR);
        strings.push_back(std::move(text));
    }
    return strings;
}

ELF_RECORD IopRecordOfPacket(PIO_ERROR_LOG_PACKET Packet, ULONG EntrySize, PDRIVER_OBJECT DriverObject) {
    ELF_RECORD record = {};
    record.EventId = (ULONG)Packet->ErrorCode;
    record.EventType = IopEventType(Packet->ErrorCode);
    record.EventCategory = Packet->EventCategory;
    record.FinalStatus = Packet->FinalStatus;
    record.SequenceNumber = Packet->SequenceNumber;
    record.SourceName = IopSourceName(DriverObject);
    ULONG dumpBytes = Packet->DumpDataSize;
    // The driver's dump size is cut to what the entry holds behind the header.
    // IoAllocateErrorLogEntry makes every entry at least as large as the fixed packet, which keeps
    // the subtraction from going below zero.
    if (dumpBytes > EntrySize - IO_ERROR_LOG_PACKET_HEADER_SIZE)
        dumpBytes = EntrySize - IO_ERROR_LOG_PACKET_HEADER_SIZE;
    PUCHAR dump = (PUCHAR)Packet->DumpData;
    record.Data.assign(dump, dump + dumpBytes);
    // An offset of 0 means no strings, whatever NumberOfStrings says.
    if (Packet->StringOffset) record.Strings = IopPacketStrings(Packet, EntrySize);
    return record;
}

}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    if (!IoObject || EntrySize > ERROR_LOG_MAXIMUM_SIZE) return NULL;
    if (!NT_SUCCESS(PLAT_FAULT_CHECK("IoAllocateErrorLogEntry"))) return NULL;
    // The packet's fixed part is always there, whatever size the driver asked for.
    ULONG size = EntrySize < sizeof(IO_ERROR_LOG_PACKET) ? sizeof(IO_ERROR_LOG_PACKET) : EntrySize;
    auto entry =
        (IOP_ERROR_LOG_ENTRY*)ExpAllocatePool(NonPagedPoolNx, sizeof(IOP_ERROR_LOG_ENTRY) + size, IOP_TAG_ERROR_LOG);
    if (!entry) return NULL;
    // Zeroing makes fields the driver leaves alone read as absent: no dump data and no strings.
    RtlZeroMemory(entry, sizeof(IOP_ERROR_LOG_ENTRY) + size);
    ObReferenceObject(IoObject);
    entry->IoObject = IoObject;
    entry->EntrySize = size;
    return entry + 1;
}

VOID IoFreeErrorLogEntry(PVOID ElEntry) {
    IOP_ERROR_LOG_ENTRY* entry = IopEntryOfPacket(ElEntry);
    // The object is released first, since its pointer is stored in the entry being freed.
    ObDereferenceObject(entry->IoObject);
    ExFreePoolWithTag(entry, IOP_TAG_ERROR_LOG);
}

VOID IoWriteErrorLogEntry(PVOID ElEntry) {
    IOP_ERROR_LOG_ENTRY* entry = IopEntryOfPacket(ElEntry);
    // The record holds its own copies of the strings and the dump, and it is built before the
    // entry is freed. The write consumes the entry, so the driver must neither touch nor free it
    // afterwards.
    ElfWriteRecord(u"System", IopRecordOfPacket((PIO_ERROR_LOG_PACKET)ElEntry, entry->EntrySize,
                                                IopDriverOfIoObject(entry->IoObject)));
    IoFreeErrorLogEntry(ElEntry);
}
