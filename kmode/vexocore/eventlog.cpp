// The kernel event-log writer. The record data of one event (source line, build date,
// source file base name and the formatted text) is cut into error-log packets of at most
// EVENTLOG_MAX_DUMP_DATA bytes each, numbered by their sequence numbers.
#include <ntstrsafe.h>

#include "eventlog.h"

namespace {

constexpr ULONG EventLogTag = TORV_POOL_TAG('Q', 'l', 'E', 'L');
constexpr NTSTATUS EventLogErrorCode = 1;  // message 1 of the message library
// The limit counts the terminating NUL, so a formatted text of up to 511 characters fits.
constexpr SIZE_T EventLogTextBytes = 512;

// Written once by EventLogRegisterSource, during DriverEntry, and only read afterwards.
PDRIVER_OBJECT EventLogDriverObject;
// Stays FALSE until registration has run through to its last step, so any early return there
// leaves logging off.
BOOLEAN EventLogEnabled;
POOL_TYPE EventLogNonPagedPoolType = NonPagedPool;

const WCHAR EventSourceKeyPrefix[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\EventLog\\System\\";
const WCHAR MessageFilePrefix[] = u"%SystemRoot%\\System32\\";
const WCHAR SwitchKeyName[] = u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog";

// The service name behind the last backslash of the driver object's name; empty when there
// is none or nothing follows it.
VOID ServiceNameOf(PDRIVER_OBJECT DriverObject, PUNICODE_STRING ServiceName) {
    // Callers test the zeroed Length to learn that no name was found.
    RtlZeroMemory(ServiceName, sizeof(*ServiceName));
    PCUNICODE_STRING name = &DriverObject->DriverName;
    USHORT count = name->Length / sizeof(WCHAR);
    // The index runs one ahead of the character it tests, so Buffer + i is already the character
    // behind the backslash. For \Driver\abc, count is 11 and the match comes at i = 8, which
    // leaves 3 characters, or 6 bytes. The result points into the driver object's own name and
    // must not be freed.
    for (USHORT i = count; i > 0; i--) {
        if (name->Buffer[i - 1] == u'\\') {
            ServiceName->Buffer = name->Buffer + i;
            ServiceName->Length = ServiceName->MaximumLength = (USHORT)((count - i) * sizeof(WCHAR));
            return;
        }
    }
}

// Concatenates a NUL-terminated prefix and a counted string into new paged pool, with a NUL.
NTSTATUS BuildText(PCWSTR Prefix, SIZE_T PrefixBytes, PCUNICODE_STRING Tail, PUNICODE_STRING Text) {
    SIZE_T length = PrefixBytes + Tail->Length;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), EventLogTag);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, Prefix, PrefixBytes);
    RtlCopyMemory((PUCHAR)buffer + PrefixBytes, Tail->Buffer, Tail->Length);
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;
    Text->Buffer = buffer;
    Text->Length = (USHORT)length;
    // MaximumLength takes in the NUL while Length does not; SetSourceValues relies on this when it
    // sizes the registry value.
    Text->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// ZwCreateKey opens the key if it already exists, so registering again at a later load works. On
// success the caller must close the handle.
NTSTATUS CreateSourceKey(PCUNICODE_STRING ServiceName, PHANDLE Key) {
    UNICODE_STRING keyName;
    NTSTATUS status = BuildText(EventSourceKeyPrefix, sizeof(EventSourceKeyPrefix) - sizeof(WCHAR), ServiceName,
                                &keyName);
    if (!NT_SUCCESS(status)) return status;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwCreateKey(Key, KEY_WRITE, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    // The name is needed only during the call, so it is freed before the status is looked at.
    ExFreePoolWithTag(keyName.Buffer, EventLogTag);
    return status;
}

NTSTATUS SetSourceValues(HANDLE Key, PCWSTR MessageLibraryName) {
    UNICODE_STRING library;
    RtlInitUnicodeString(&library, MessageLibraryName);
    UNICODE_STRING messageFile;
    NTSTATUS status = BuildText(MessageFilePrefix, sizeof(MessageFilePrefix) - sizeof(WCHAR), &library, &messageFile);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"EventMessageFile");
    // The size is MaximumLength so that the stored string keeps its terminator. REG_EXPAND_SZ
    // leaves %SystemRoot% to be expanded by whoever reads the value.
    status = ZwSetValueKey(Key, &valueName, 0, REG_EXPAND_SZ, messageFile.Buffer, messageFile.MaximumLength);
    ExFreePoolWithTag(messageFile.Buffer, EventLogTag);
    if (!NT_SUCCESS(status)) return status;

    ULONG typesSupported = 7;
    UNICODE_STRING typesName;
    RtlInitUnicodeString(&typesName, u"TypesSupported");
    return ZwSetValueKey(Key, &typesName, 0, REG_DWORD, &typesSupported, sizeof(typesSupported));
}

// Logging is on when the switch exists as a non-zero REG_DWORD.
BOOLEAN ReadSwitch() {
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, SwitchKeyName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    // A missing switch key simply means that logging is off; it is not reported as an error.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return FALSE;

    // The 16 bytes hold the 12-byte header in front of Data and one 4-byte value. Longer data
    // makes the query return STATUS_BUFFER_OVERFLOW, which NT_SUCCESS rejects, so the switch then
    // reads as off.
    union {
        KEY_VALUE_PARTIAL_INFORMATION Information;
        UCHAR Bytes[16];
    } buffer = {};
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Enabled");
    ULONG resultLength;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status) || buffer.Information.Type != REG_DWORD) return FALSE;
    ULONG value;
    RtlCopyMemory(&value, buffer.Information.Data, sizeof(value));
    return value != 0;
}

// The caller's source path from the character behind its last separator. Paths come from
// __FILE__, which uses '/' on this build host and '\' on Windows: both separate.
PCSTR BaseNameOf(PCSTR Path) {
    // Starting at Path returns a name without separators whole; a path that ends in a separator
    // gives an empty name.
    PCSTR base = Path;
    for (PCSTR cursor = Path; *cursor != '\0'; cursor++) {
        if (*cursor == '\\' || *cursor == '/') base = cursor + 1;
    }
    return base;
}

// Every chunk but the last is full. With a limit of M bytes, a record of 2M + 1 bytes goes out as
// packets of M, M and 1 with sequence numbers 0, 1 and 2, by which a reader can join them again.
VOID WritePackets(NTSTATUS Status, const UCHAR* Data, ULONG Length) {
    ULONG sequence = 0;
    for (ULONG offset = 0; offset < Length; offset += EVENTLOG_MAX_DUMP_DATA, sequence++) {
        ULONG chunk = Length - offset < EVENTLOG_MAX_DUMP_DATA ? Length - offset : EVENTLOG_MAX_DUMP_DATA;
        // The entry size is passed as a UCHAR, so the header plus the largest chunk must stay
        // within 255 bytes.
        PIO_ERROR_LOG_PACKET packet = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(
            EventLogDriverObject, (UCHAR)(IO_ERROR_LOG_PACKET_HEADER_SIZE + chunk));
        if (packet == NULL) return;  // later chunks are lost, earlier ones stay written

        RtlZeroMemory(packet, IO_ERROR_LOG_PACKET_HEADER_SIZE + chunk);
        packet->DumpDataSize = (USHORT)chunk;
        packet->ErrorCode = EventLogErrorCode;
        packet->FinalStatus = Status;
        packet->SequenceNumber = sequence;
        RtlCopyMemory(packet->DumpData, Data + offset, chunk);
        // The call takes over the packet, which must not be touched or freed afterwards.
        IoWriteErrorLogEntry(packet);
    }
}

}  // namespace

NTSTATUS EventLogRegisterSource(PDRIVER_OBJECT DriverObject, PCWSTR MessageLibraryName) {
    EventLogDriverObject = DriverObject;
    // The registry routines below need PASSIVE_LEVEL.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;

    ULONG major, minor;
    PsGetVersion(&major, &minor, NULL, NULL);
    // Non-executable pool exists from version 6.2: 6.1 keeps NonPagedPool, while 6.2 and 10.0 take
    // NonPagedPoolNx.
    EventLogNonPagedPoolType = (major > 6 || (major == 6 && minor >= 2)) ? NonPagedPoolNx : NonPagedPool;

    UNICODE_STRING serviceName;
    ServiceNameOf(DriverObject, &serviceName);
    if (serviceName.Length == 0) return STATUS_SUCCESS;  // no source, logging stays off

    HANDLE key;
    NTSTATUS status = CreateSourceKey(&serviceName, &key);
    if (!NT_SUCCESS(status)) return status;
    status = SetSourceValues(key, MessageLibraryName);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;

    // Read last, so logging starts only once the source key and its values are in place. The
    // switch is not read again, so a change counts only at the next registration.
    EventLogEnabled = ReadSwitch();
    return STATUS_SUCCESS;
}

// Formats the text into a temporary buffer and hands it to EventLogWriteRecord. Above
// PASSIVE_LEVEL the entry is silently dropped; callers there can pass finished text to
// EventLogWriteRecord, which works up to DISPATCH_LEVEL.
VOID EventLogWrite(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Format, ...) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
    if (Format == NULL) {
        EventLogWriteRecord(Status, BuildDate, SourcePath, Line, NULL);
        return;
    }

    PSTR text = (PSTR)ExAllocatePoolWithTag(PagedPool, EventLogTextBytes, EventLogTag);
    if (text == NULL) return;
    va_list arguments;
    va_start(arguments, Format);
    NTSTATUS status = RtlStringCbVPrintfA(text, EventLogTextBytes, Format, arguments);
    va_end(arguments);
    // A text that did not fit drops the whole entry, not only its tail.
    if (status == STATUS_SUCCESS) EventLogWriteRecord(Status, BuildDate, SourcePath, Line, text);
    ExFreePoolWithTag(text, EventLogTag);
}

VOID EventLogWriteRecord(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Text) {
    KIRQL irql = KeGetCurrentIrql();
    if (!EventLogEnabled || irql > DISPATCH_LEVEL) return;

    PCSTR baseName = BaseNameOf(SourcePath);
    SIZE_T dateBytes = __builtin_strlen(BuildDate) + 1;
    SIZE_T baseNameBytes = __builtin_strlen(baseName) + 1;
    // A NULL text adds nothing to the record, whereas an empty one still adds its NUL byte.
    SIZE_T textBytes = Text != NULL ? __builtin_strlen(Text) + 1 : 0;
    SIZE_T length = sizeof(ULONG) + dateBytes + baseNameBytes + textBytes;

    // Paged pool cannot be used at DISPATCH_LEVEL. The strings passed in must be resident there
    // too, since they are read at the same level.
    POOL_TYPE poolType = irql == DISPATCH_LEVEL ? EventLogNonPagedPoolType : PagedPool;
    PUCHAR data = (PUCHAR)ExAllocatePoolWithTag(poolType, length, EventLogTag);
    if (data == NULL) return;

    PUCHAR cursor = data;
    // The line number goes out low byte first: 300 becomes 2C 01 00 00. The strings follow with
    // their NULs, which are the only marks between them.
    for (ULONG i = 0; i < sizeof(ULONG); i++) *cursor++ = (UCHAR)(Line >> (8 * i));
    RtlCopyMemory(cursor, BuildDate, dateBytes);
    cursor += dateBytes;
    RtlCopyMemory(cursor, baseName, baseNameBytes);
    cursor += baseNameBytes;
    if (Text != NULL) RtlCopyMemory(cursor, Text, textBytes);

    // WritePackets copies each chunk into its packet, so the record can be freed as soon as it
    // returns.
    WritePackets(Status, data, (ULONG)length);
    ExFreePoolWithTag(data, EventLogTag);
}
