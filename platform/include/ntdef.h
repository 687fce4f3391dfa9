// Base types of the emulated Windows, shared by kernel and user mode.
// Widths follow Windows (LLP64): LONG and ULONG are 32 bits, pointers 64.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NTAPI
#define WINAPI
#define FASTCALL
#define DECLSPEC_NORETURN [[noreturn]]
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define C_ASSERT(e) static_assert(e, #e)

#ifdef __cplusplus
#define NT_EXTERN_C extern "C"
#define NT_EXTERN_C_BEGIN extern "C" {
#define NT_EXTERN_C_END }
#else
#define NT_EXTERN_C
#define NT_EXTERN_C_BEGIN
#define NT_EXTERN_C_END
#endif

typedef void VOID, *PVOID, **PPVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR, CCHAR;
typedef const char *PCSTR, *PCCH, *LPCSTR;
// BOOLEAN is a plain byte, not bool: storing a masked flag such as 0x100 keeps the low byte, 0,
// and reads as FALSE. Compare with 0 first.
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE, *LPBYTE, BOOLEAN, *PBOOLEAN;
// char16_t keeps characters at two bytes where wchar_t has four; literals must therefore be
// written u"...", not L"...".
typedef char16_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef WCHAR* PWCH;
typedef const char16_t *PCWSTR, *PCWCH, *LPCWSTR;
typedef int16_t SHORT, CSHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT, WORD, *PWORD;
// BOOL takes four bytes and BOOLEAN one, so they are not interchangeable in a record or behind a
// pointer.
typedef int32_t LONG, *PLONG, INT, *PINT, BOOL, *PBOOL, *LPBOOL;
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD, *LPDWORD, UINT, *PUINT;
typedef int64_t LONGLONG, *PLONGLONG, LONG64, *PLONG64;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, *PULONG64, DWORD64, *PDWORD64;
typedef intptr_t LONG_PTR, *PLONG_PTR, INT_PTR, SSIZE_T;
// These follow the pointer width, unlike ULONG; a pointer passed through ULONG would lose its
// upper 32 bits.
typedef uintptr_t ULONG_PTR, *PULONG_PTR, UINT_PTR, DWORD_PTR, SIZE_T, *PSIZE_T;
typedef DWORD_PTR* PDWORD_PTR;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG HRESULT;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG LCID;
typedef ULONG_PTR KAFFINITY;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif
#define MAXUSHORT 0xffff
// With a 64-bit unsigned long this constant is wider than ULONG. A ULONG of all ones equals it,
// but a LONG of -1 is sign-extended first and does not.
#define MAXULONG 0xffffffffUL
#define MAXLONG 0x7fffffffL
#define MAXLONGLONG 0x7fffffffffffffffLL
#define ANSI_NULL ((CHAR)0)
#define UNICODE_NULL ((WCHAR)0)

// Tests the sign bit only, so informational codes and STATUS_PENDING (0x103) count as success,
// while warnings such as 0x80000005 count as failure.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// The top two bits hold the severity: 0x80000005 >> 30 is 2, a warning, and 0xC0000001 >> 30 is 3,
// an error. The ULONG cast keeps the shift from dragging the sign along.
#define NT_INFORMATION(s) ((((ULONG)(s)) >> 30) == 1)
#define NT_WARNING(s) ((((ULONG)(s)) >> 30) == 2)
#define NT_ERROR(s) ((((ULONG)(s)) >> 30) == 3)

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as LowPart 2, HighPart 1.
// Only HighPart carries the sign; -1 gives LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef GUID UUID;

#ifdef __cplusplus
inline bool operator==(const GUID& a, const GUID& b) {
    // Comparing raw bytes is valid because the fields fill 4 + 2 + 2 + 8 = 16 bytes with no
    // padding.
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
#endif
// Takes the address of both arguments, so they must be objects, not temporaries.
#define IsEqualGUID(a, b) (__builtin_memcmp(&(a), &(b), sizeof(GUID)) == 0)

// Readers must stop at Length, as Buffer need not be terminated. The 16-bit byte counts limit the
// text to 32767 characters.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminating NUL
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

#ifdef __cplusplus
#include <type_traits>
// A counted string over a literal, narrow or UTF-16 (u"...").
#define RTL_CONSTANT_STRING(s)                                    \
    {                                                             \
        (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s),  \
            const_cast<std::remove_const_t<std::remove_reference_t<decltype((s)[0])>>*>(s) \
    }
#endif

// A circular list whose head is a bare entry with no record around it. Walks end on returning to
// the head, not at NULL.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps from an embedded field back to its record: a field at offset 0x10 found at 0x1010 gives
// 0x1000. The address must point at that very field, since nothing checks it.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Needs a true array; an array parameter has decayed to a pointer, and the quotient is then
// unrelated to the element count.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))

// An empty list points at itself. This must run before any other list routine, since they follow
// the links without a NULL test.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Returns TRUE when the list is now empty, for then both neighbours are the head. The entry keeps
// its old links, so removing it a second time would write stale pointers into its former
// neighbours.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY flink = entry->Flink, blink = entry->Blink;
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}
// On an empty list this returns the head itself, not NULL, so callers test IsListEmpty first;
// CONTAINING_RECORD on the head would yield no record.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The old tail is saved before head->Blink changes. On an empty list it is the head, so the same
// four writes cover that case.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY blink = head->Blink;
    entry->Flink = head;
    entry->Blink = blink;
    blink->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY flink = head->Flink;
    entry->Flink = flink;
    entry->Blink = head;
    flink->Blink = entry;
    head->Flink = entry;
}
// Last in, first out, with plain writes; threads sharing the list need a lock of their own.
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}
// Returns NULL on an empty list, unlike RemoveHeadList.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first) head->Next = first->Next;
    return first;
}

// Object attributes (ob).
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Expands p six times, so it must have no side effects. Only the pointers are stored: the name and
// the descriptor must stay alive while the attributes are in use.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// Access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define ACCESS_SYSTEM_SECURITY 0x01000000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

// Gives an object type's specific rights for each generic bit, which are to be translated before
// rights are compared.
typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Processor modes.
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// Registry value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Both halves are cut to 16 bits: MAKELONG(0x5678, 0x1234) is 0x12345678. The DWORD cast makes the
// shift unsigned, so a high word from 0x8000 up does not overflow an int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

// Interlocked operations on the Windows widths.
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so exactly one thread dropping a reference count sees 0.
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition: adding 3 to 5 returns 5 and leaves 8. The Or and And
// forms also return the old value.
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
// A read that later reads and writes of the thread do not move ahead of (no locked instruction).
inline LONG ReadAcquire(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// On a mismatch the builtin writes the value it found into comparand; on a match comparand already
// equals it. Either way the old value is returned, and the exchange took place exactly when that
// equals the comparand passed in.
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// The ranges must not overlap; RtlMoveMemory handles those that do.
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
// The length comes before the fill byte, the reverse of memset.
#define RtlFillMemory(d, n, f) __builtin_memset((d), (f), (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
