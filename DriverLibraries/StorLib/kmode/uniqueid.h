// The records "StorLib\UniqueStorageIds" under the driver's service key: one REG_MULTI_SZ
// value per unique id, named by its GUID text, holding the time of its creation or last
// use ("%08x%08x") and its device number ("%x", 1 to fe). They let a unique id keep its
// device number across storages and restarts. Every failure is written to the event log;
// all run at passive level.
#pragma once

#include <ntifs.h>

// Numbers tied to unique ids lie in 1 to 254.
#define UNIQUE_ID_MAX_NUMBER 254

// The formatted record: 16 time digits, up to two number digits, three NULs, with room.
#define UNIQUE_ID_RECORD_CHARACTERS 27

// One record as read, so that it can be written back as it was.
typedef struct UNIQUE_ID_RECORD {
    BOOLEAN Present;
    GUID UniqueId;
    LARGE_INTEGER Time;
    ULONG Number;
} UNIQUE_ID_RECORD;

NTSTATUS OpenUniqueStorageIdsKey(PHANDLE Key, ACCESS_MASK DesiredAccess);

// The unique id's record, read only. A record that is too long, of another type or damaged
// is deleted: STATUS_OBJECT_NAME_NOT_FOUND, as for none.
NTSTATUS ReadUniqueIdRecord(const GUID* UniqueId, UNIQUE_ID_RECORD* Record);
// The unique id of the first record holding the number; STATUS_OBJECT_NAME_NOT_FOUND when
// none does. Record may be NULL.
NTSTATUS FindUniqueIdByStorageId(ULONG Number, GUID* UniqueId, UNIQUE_ID_RECORD* Record);
// The record used longest ago; STATUS_OBJECT_NAME_NOT_FOUND when there is none.
NTSTATUS FindOldestUniqueIdRecord(PULONG Number, GUID* UniqueId);
// No record holding the number, or none of the unique id, is success.
NTSTATUS DeleteUniqueIdRecordForStorageId(ULONG Number);
NTSTATUS DeleteUniqueIdRecord(const GUID* UniqueId);
// Records the number (1 to 254) for the unique id with the time given, or the current time
// when Time is NULL.
NTSTATUS WriteUniqueIdRecord(const GUID* UniqueId, ULONG Number, const LARGE_INTEGER* Time);

// Length is the value's size in bytes, both ways.
NTSTATUS ParseUniqueIdRecord(PCWSTR Data, ULONG Length, PLARGE_INTEGER Time, PULONG Number);
NTSTATUS FormatUniqueIdRecord(LARGE_INTEGER Time, ULONG Number, PWSTR Buffer, PULONG Length);
