// Node types of the file system core's records, and the check every routine makes before it
// trusts a record pointer it was handed.
#pragma once

#include <ntifs.h>

// Every kernel record of the driver begins with these two words.
typedef USHORT NODE_TYPE_CODE, *PNODE_TYPE_CODE;
typedef USHORT NODE_BYTE_SIZE;

typedef struct _NODE_HEADER {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;  // the size of the record as allocated
} NODE_HEADER, *PNODE_HEADER;

#define NTC_UNDEFINED ((NODE_TYPE_CODE)0x0000)

// Block cache (kmode/icache).
#define VEXO_NTC_VOLUME_CACHE ((NODE_TYPE_CODE)0x0301)
#define VEXO_NTC_FILE_CACHE ((NODE_TYPE_CODE)0x0302)
#define VEXO_NTC_CACHE_BLOCK ((NODE_TYPE_CODE)0x0303)
#define VEXO_NTC_USER_CACHE ((NODE_TYPE_CODE)0x0304)

// File system core.
#define VEXO_NTC_VCB ((NODE_TYPE_CODE)0x0501)
#define VEXO_NTC_FCB ((NODE_TYPE_CODE)0x0502)
#define VEXO_NTC_DCB ((NODE_TYPE_CODE)0x0503)
#define VEXO_NTC_ROOT_DCB ((NODE_TYPE_CODE)0x0504)
#define VEXO_NTC_CCB ((NODE_TYPE_CODE)0x0507)
#define VEXO_NTC_IRP_CONTEXT ((NODE_TYPE_CODE)0x0508)
#define VEXO_NTC_LINK_OBJECT ((NODE_TYPE_CODE)0x050A)
#define VEXO_NTC_GLOBAL_DATA ((NODE_TYPE_CODE)0x0513)
#define VEXO_NTC_FILTER_DEVICE_EXTENSION ((NODE_TYPE_CODE)0x0517)
#define VEXO_NTC_THREAD_LIST_ENTRY ((NODE_TYPE_CODE)0x0518)
#define VEXO_NTC_STORAGE_CONTEXT ((NODE_TYPE_CODE)0x0607)
#define VEXO_NTC_NAME_CACHE_ENTRY ((NODE_TYPE_CODE)0x0630)

// Request channel.
#define VEXO_NTC_UMCB_WAIT_BLOCK ((NODE_TYPE_CODE)0x0700)
#define VEXO_NTC_UMCB_CHANNEL ((NODE_TYPE_CODE)0x0701)
#define VEXO_NTC_UMCB_THREAD_CONTEXT ((NODE_TYPE_CODE)0x0702)
#define VEXO_NTC_UMCB_REQUEST ((NODE_TYPE_CODE)0x0703)
#define VEXO_NTC_UMCB_VIEW_POOL ((NODE_TYPE_CODE)0x0704)
#define VEXO_NTC_UMCB_SHARED_VIEW ((NODE_TYPE_CODE)0x0705)

// Process tracker.
#define VEXO_NTC_PROCESS_LIST ((NODE_TYPE_CODE)0x5640)
#define VEXO_NTC_PROCESS_ID_ENTRY ((NODE_TYPE_CODE)0x5641)
#define VEXO_NTC_PROCESS_NAME_ENTRY ((NODE_TYPE_CODE)0x5642)
#define VEXO_NTC_PROCESS_RECORD ((NODE_TYPE_CODE)0x5643)

// The storage bus's node types (0x8001, 0x9000 to 0x900D) are in storlib.h.

inline NODE_TYPE_CODE NodeType(const VOID* Record) {
    return Record != NULL ? ((const NODE_HEADER*)Record)->NodeTypeCode : NTC_UNDEFINED;
}

inline NODE_BYTE_SIZE NodeSize(const VOID* Record) {
    return ((const NODE_HEADER*)Record)->NodeByteSize;
}

inline BOOLEAN FsIsFcbNodeType(NODE_TYPE_CODE Type) {
    return Type == VEXO_NTC_FCB || Type == VEXO_NTC_DCB || Type == VEXO_NTC_ROOT_DCB;
}

// The FILE_SYSTEM stop: the first parameter carries the source file's number in its high
// 16 bits and the line in its low 16 bits. Each source file that stops the system defines
// BugCheckFileId as one of these before it uses FsBugCheck.
// The table of file numbers, one per source file:
#define VEXO_BUG_CHECK_STRUCSUP 0x00010000
#define VEXO_BUG_CHECK_IRPCTX 0x00210000
#define VEXO_BUG_CHECK_FILOBSUP 0x00220000
#define VEXO_BUG_CHECK_WORKQUE 0x00230000
#define VEXO_BUG_CHECK_EXCEPT 0x00240000
#define VEXO_BUG_CHECK_READ 0x00250000
#define VEXO_BUG_CHECK_STOREMUL 0x00260000
#define VEXO_BUG_CHECK_VERFYSUP 0x00270000
#define VEXO_BUG_CHECK_REQINFO 0x00300000
#define VEXO_BUG_CHECK_REQCHANGE 0x00310000
#define VEXO_BUG_CHECK_REQSTREAM 0x00320000
#define VEXO_BUG_CHECK_REQLINK 0x00330000
#define VEXO_BUG_CHECK_PROCLIST 0x00340000
#define VEXO_BUG_CHECK_REQCREATE 0x00350000
#define VEXO_BUG_CHECK_REQFILEID 0x00360000
#define VEXO_BUG_CHECK_REQFSCTL 0x00370000
#define VEXO_BUG_CHECK_NAMETREE 0x00450000
#define VEXO_BUG_CHECK_RECSUP 0x00460000
#define VEXO_BUG_CHECK_VOLMOUNT 0x00470000
#define VEXO_BUG_CHECK_NAMECACHE 0x00480000
#define VEXO_BUG_CHECK_BACKING 0x00490000
#define VEXO_BUG_CHECK_CACHESUP 0x004A0000
#define VEXO_BUG_CHECK_CLEANUP 0x004B0000
#define VEXO_BUG_CHECK_CLOSE 0x004C0000
#define VEXO_BUG_CHECK_REQCLOSE 0x004D0000
#define VEXO_BUG_CHECK_CREATE 0x004E0000
#define VEXO_BUG_CHECK_WRITE 0x004F0000
#define VEXO_BUG_CHECK_FLUSH 0x00500000
#define VEXO_BUG_CHECK_SETINFO 0x00580000
#define VEXO_BUG_CHECK_RENAME 0x00590000
#define VEXO_BUG_CHECK_DIRCTRL 0x005A0000
#define VEXO_BUG_CHECK_RESRCSUP 0x005B0000

#define FsBugCheck(A, B, C) \
    KeBugCheckEx(FILE_SYSTEM, BugCheckFileId | __LINE__, (ULONG_PTR)(A), (ULONG_PTR)(B), (ULONG_PTR)(C))

// A record of the wrong kind where only one kind may occur is a broken invariant.
#define FsVerifyNodeType(Record, Type)                                   \
    do {                                                                 \
        if (NodeType(Record) != (Type)) {                                \
            FsBugCheck((Record), NodeType(Record), (Type));              \
        }                                                                \
    } while (0)
