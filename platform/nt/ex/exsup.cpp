// Executive support routines: raising a status, UUIDs, the system time service, time zone
// conversion, interlocked lists.
#include "ntos.h"

#include <sys/random.h>

// Small executive helpers that keep no state of their own. A raised status travels as a C++
// exception and unwinds to whoever catches NT_RAISED_STATUS. The time conversions shift 100 ns
// ticks by the configured bias, each undoing the other. The list routines test for emptiness and
// change the links under the caller's spin lock, so users of one list must pass the same lock.
VOID ExRaiseStatus(NTSTATUS Status) { throw NT_RAISED_STATUS{Status}; }

// A random (version 4, variant 1) UUID.
NTSTATUS ExUuidCreate(UUID* Uuid) {
    PLAT_FAULT_POINT();
    UCHAR bytes[sizeof(UUID)];
    // A short read counts as a failure too, and Uuid is left unwritten.
    if (getrandom(bytes, sizeof(bytes), 0) != (ssize_t)sizeof(bytes)) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(Uuid, bytes, sizeof(UUID));
    // The top four bits hold the version: 0xABCD becomes 0x4BCD.
    Uuid->Data3 = (USHORT)((Uuid->Data3 & 0x0FFF) | 0x4000);
    // The top two bits become binary 10: 0xFF becomes 0xBF.
    Uuid->Data4[0] = (UCHAR)((Uuid->Data4[0] & 0x3F) | 0x80);
    return STATUS_SUCCESS;
}

NTSTATUS NtQuerySystemTime(PLARGE_INTEGER SystemTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (KeGetPreviousMode() == KernelMode) {
        *SystemTime = now;
        return STATUS_SUCCESS;
    }
    return ExGuarded([&] {
        // Only ULONG alignment is asked of the program's pointer, though the value has 8 bytes.
        ProbeForWrite(SystemTime, sizeof(LARGE_INTEGER), sizeof(ULONG));
        *SystemTime = now;
    });
}

// The machine keeps its clock in UTC; its time zone's bias, set with the machine, is what
// local time lacks of it.
namespace {
constexpr LONGLONG ExpTicksPerMinute = 60LL * 10000000;
// Widened before multiplying: a bias of 300 minutes is 180,000,000,000 ticks, beyond 32 bits.
LONGLONG ExpTimeZoneBias() { return (LONGLONG)KiSystemConfiguration.TimeZoneBias * ExpTicksPerMinute; }
}  // namespace

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    LocalTime->QuadPart = SystemTime->QuadPart - ExpTimeZoneBias();
}
VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
    SystemTime->QuadPart = LocalTime->QuadPart + ExpTimeZoneBias();
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    // Read before the insertion, after which Blink would be ListEntry itself. NULL tells the
    // caller that the list was empty.
    PLIST_ENTRY previous = IsListEmpty(ListHead) ? NULL : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, irql);
    return previous;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    PLIST_ENTRY previous = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, irql);
    return previous;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? NULL : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, irql);
    return entry;
}
