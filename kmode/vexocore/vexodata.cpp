// The file system core's global data.
#include "vexoprocs.h"

// Storage shared by the file system core; only the file id counter is given a value here, so the
// mutex and lookaside lists need run-time initialization before first use.
GLOBAL_DATA FsData;

ULONG FsMajorVersion;
ULONG FsMinorVersion;

ULONG FsMaxDelayedCloseCount;
ULONG FsMaxUnopenedRecordCount;

GUID FsStorLibBusGuid;
GUID FsMntNtfMailslotGuid;
UNICODE_STRING FsServiceName;

volatile LONG64 FsFileIdCounter = FS_FIRST_FILE_ID_COUNTER;

SINGLE_LIST_ENTRY FsCloseContextList;
FAST_MUTEX FsDelayedCloseMutex;

NPAGED_LOOKASIDE_LIST FsIrpContextLookasideList;
NPAGED_LOOKASIDE_LIST FsCcbLookasideList;
NPAGED_LOOKASIDE_LIST FsNonPagedFcbLookasideList;
// Entries come from paged pool: touch them only at APC_LEVEL or below.
PAGED_LOOKASIDE_LIST FsFcbLookasideList;
PAGED_LOOKASIDE_LIST FsLinkLookasideList;

PVOID FsOptionalRoutines[FsOptionalRoutineCount];
