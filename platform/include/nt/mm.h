// Memory manager: MDLs, probes, system routine lookup, system size, sections.
#pragma once

#include "se.h"

// Describes buffers by page and provides the calls that lock, map, probe and allocate memory. An
// MDL holds a buffer as a page-aligned start, an offset into that first page and a byte count, and
// the macros below split and rejoin an address the same way. A caller allocates the MDL, then
// prepares it with MmProbeAndLockPages or MmBuildMdlForNonPagedPool, then asks for a system
// address. Tearing down runs in reverse, with IoFreeMdl last. Sections and private memory are
// separate from MDLs and work through handles to a section or process.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// Single bits that combine in MdlFlags, so test them with & and not with ==.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080

// PAGE_SIZE must stay a power of two and equal 1 << PAGE_SHIFT, because the masks below are built
// from PAGE_SIZE - 1.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Keeps the low 12 bits: 0x12345 gives 0x345, and PAGE_ALIGN of the same address gives 0x12000.
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Rounds up to whole pages: 0 stays 0, 1 gives 0x1000, 0x1000 is unchanged and 0x1001 gives
// 0x2000. A size within PAGE_SIZE - 1 of the largest ULONG_PTR wraps round to 0.
#define ROUND_TO_PAGES(s) (((ULONG_PTR)(s) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
// Rebuilds the address the buffer was described with, not its system mapping: 0x12000 plus 0x345
// gives 0x12345. The argument is evaluated twice, so it must have no side effects.
#define MmGetMdlVirtualAddress(m) ((PVOID)((PCHAR)((m)->StartVa) + (m)->ByteOffset))
#define MmGetMdlByteCount(m) ((m)->ByteCount)
#define MmGetMdlByteOffset(m) ((m)->ByteOffset)

// Named from the side of the driver or device: IoWriteAccess means that it will write into the
// buffer, so the pages must be writable.
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
typedef enum _MM_SYSTEM_SIZE { MmSmallSystem, MmMediumSystem, MmLargeSystem } MM_SYSTEMSIZE;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached, MmWriteCombined } MEMORY_CACHING_TYPE;
typedef enum _SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 } SECTION_INHERIT;

// A flag to be ORed into the Priority argument of the mapping calls, far above the priority
// values: with NormalPagePriority it makes 0x40000010.
#define MdlMappingNoExecute 0x40000000

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define SEC_COMMIT 0x8000000
#define SEC_RESERVE 0x4000000
// Bits that may be joined: reserving and committing in one call passes 0x3000.
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define MEM_TOP_DOWN 0x00100000
#define SECTION_QUERY 0x0001
#define SECTION_MAP_WRITE 0x0002
#define SECTION_MAP_READ 0x0004
#define SECTION_MAP_EXECUTE 0x0008
#define SECTION_EXTEND_SIZE 0x0010
// 0x1F is the union of the five section rights above, 0x01 to 0x10, so a new specific right would
// have to widen it.
#define SECTION_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x1F)

NT_EXTERN_C_BEGIN

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   struct _IRP* Irp);
// Frees the descriptor, not the buffer it describes. Pages locked through the MDL have to be
// unlocked first.
VOID IoFreeMdl(PMDL Mdl);
// Raises STATUS_ACCESS_VIOLATION for a range the access mode may not touch.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL MemoryDescriptorList);
// For buffers that are resident already: it takes the place of MmProbeAndLockPages, so no
// MmUnlockPages call belongs to it.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
// May return NULL when no mapping can be made, so check the result before use.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// Probes of user ranges: raise STATUS_ACCESS_VIOLATION (or STATUS_DATATYPE_MISALIGNMENT).
VOID ProbeForRead(PCVOID Address, SIZE_T Length, ULONG Alignment);
// A probe covers only the moment of the call. User mode can change or free the range afterwards,
// so later accesses still need exception handling.
VOID ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment);

// Routines of the running system by name; optional ones follow the machine's version.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
MM_SYSTEMSIZE MmQuerySystemSize(void);
BOOLEAN MmIsAddressValid(PVOID VirtualAddress);

// Sections backed by the paging file (FileHandle NULL) and their views, below 2 GiB in the
// target process. Nt* use the thread's previous mode; Zw* run as kernel mode.
NTSTATUS NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection,
                         ULONG AllocationAttributes, HANDLE FileHandle);
// BaseAddress, SectionOffset and ViewSize are passed by pointer because they carry the caller's
// wishes in and the values chosen out.
NTSTATUS NtMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition, ULONG AllocationType,
                            ULONG Win32Protect);
NTSTATUS NtUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection,
                         ULONG AllocationAttributes, HANDLE FileHandle);
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition, ULONG AllocationType,
                            ULONG Win32Protect);
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);

// Private memory of a process below 2 GiB: MEM_RESERVE and MEM_COMMIT, MEM_DECOMMIT and
// MEM_RELEASE; reservations start on 64 KiB boundaries.
NTSTATUS NtAllocateVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                 ULONG AllocationType, ULONG Protect);
NTSTATUS ZwAllocateVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                 ULONG AllocationType, ULONG Protect);
NTSTATUS NtFreeVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG FreeType);
NTSTATUS ZwFreeVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG FreeType);
// Nothing locks pages in a working set here: committed private pages answer STATUS_NOT_LOCKED.
NTSTATUS NtUnlockVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG MapType);

NT_EXTERN_C_END
