// Process lists: access rules by process id and by image name, each with an access mask and
// whether it reaches the processes the matching one starts. A volume has a denied and a
// granted list.
#pragma once

#include "struc.h"

#define PROCESS_ID_EVERY_PROCESS 0xFFFFFFFF

#define PROCESS_ACCESS_READ 0x2
#define PROCESS_ACCESS_WRITE 0x4

// How ProcListMatch compares an entry's mask with the one asked for.
typedef enum _PROCESS_MATCH_MODE {
    ProcessMatchAllBits = 0,
    ProcessMatchAnyBit = 1,
    ProcessMatchPresent = 2
} PROCESS_MATCH_MODE;

typedef struct _PROCESS_LIST {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_PROCESS_LIST
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY Links;  // in the list of every process list
    RTL_AVL_TABLE NameTable;  // PROCESS_NAME_ENTRY by name, case-insensitive
    RTL_AVL_TABLE IdTable;    // PROCESS_ID_ENTRY by process id
    FAST_MUTEX Mutex;
    PAGED_LOOKASIDE_LIST EntryLookaside;  // created on first use
    BOOLEAN LookasideCreated;
} PROCESS_LIST;

typedef struct _PROCESS_ID_ENTRY {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_PROCESS_ID_ENTRY
    NODE_BYTE_SIZE NodeByteSize;
    BOOLEAN IncludeChildren;
    ULONG AccessMask;
    ULONG ProcessId;  // PROCESS_ID_EVERY_PROCESS for all of them
} PROCESS_ID_ENTRY, *PPROCESS_ID_ENTRY;

typedef struct _PROCESS_NAME_ENTRY {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_PROCESS_NAME_ENTRY
    NODE_BYTE_SIZE NodeByteSize;
    BOOLEAN IncludeChildren;
    ULONG AccessMask;
    UNICODE_STRING ImageName;  // NUL-terminated pool copy
} PROCESS_NAME_ENTRY, *PPROCESS_NAME_ENTRY;

// Enumeration records, as the control codes hand them out.
typedef struct _PROCESS_ID_RECORD {
    ULONG IncludeChildren;
    ULONG AccessMask;
    ULONG ProcessId;
} PROCESS_ID_RECORD;

typedef struct _PROCESS_NAME_RECORD {
    ULONG IncludeChildren;
    ULONG AccessMask;
    ULONG NameLength;  // bytes, with the NUL
    WCHAR Name[1];
} PROCESS_NAME_RECORD;

#define PROCESS_NAME_RECORD_HEADER 12
