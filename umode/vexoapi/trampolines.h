// The callback record through which the function layer calls the class layer, and the
// trampolines that fill it: each finds the VexoFileSystem through the mount's public context,
// turns the function layer's arguments into the info objects and values its event expects,
// calls the event and turns a handler's exception into a Windows error code.
#pragma once

#include <windows.h>

#include "infoclasses.h"
#include "vexofs.h"

// The record's size in its 32-bit layout (42 words), which word 0 carries whatever the width
// of the function words in this build.
#define VEXO_CALLBACK_RECORD_SIZE32 168

// The 64-byte file information block of a file-information request.
typedef struct _VEXO_FILE_INFORMATION {
    // Seven 8-byte fields come first and the two 4-byte fields last, so every field sits on its
    // natural boundary and the compiler adds no padding: 7 * 8 + 2 * 4 = 64. Moving one ULONG up
    // between the 8-byte fields would open gaps and trip the size check below.
    ULONGLONG CreationTime;
    ULONGLONG LastAccessTime;
    ULONGLONG LastWriteTime;
    ULONGLONG ChangeTime;
    // EndOfFile is at byte 32 and AllocationSize at byte 40. Both are LONGLONG, so code that swaps
    // them still compiles; SetFileSizes takes the same pair in the opposite order.
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    LONGLONG FileId;
    ULONG FileAttributes;
    ULONG NumberOfLinks;
} VEXO_FILE_INFORMATION, *PVEXO_FILE_INFORMATION;
static_assert(sizeof(VEXO_FILE_INFORMATION) == 64, "the file information block is 64 bytes");

// What a quota query returns for one SID.
typedef struct _VEXO_QUOTA_VALUES {
    // The entry is embedded by value, so its full definition has to come from one of the two
    // project headers above. The SID itself is not part of this block; a quota query returns it
    // through its own SidBuffer argument.
    ULONGLONG ChangeTime;
    VEXO_QUOTA_ENTRY Quota;
} VEXO_QUOTA_VALUES, *PVEXO_QUOTA_VALUES;

// Request flags of one directory entry.
#define VEXO_ENTRY_RESUME_INDEX 0x1
// Each flag is a separate bit, so a request is built by OR and tested by AND: times, sizes and
// name together are 0x4 | 0x8 | 0x40 = 0x4C. The next free bit is 0x80.
#define VEXO_ENTRY_NEW_SCAN 0x2
#define VEXO_ENTRY_TIMES 0x4
#define VEXO_ENTRY_SIZES 0x8
#define VEXO_ENTRY_ATTRIBUTES 0x10
#define VEXO_ENTRY_FILE_ID 0x20
#define VEXO_ENTRY_NAME 0x40

// The slots. PublicContext is the address of the mount's public context, which holds the
// VexoFileSystem; a file slot and a handle slot are where the function layer keeps the info
// object of its file and handle records. Name lengths on this side are in bytes. Routines
// without a result report through the thread's last error; the others return a Windows error
// code.
typedef DWORD (*PVEXO_MOUNT_ROUTINE)(PVOID* PublicContext, VexoFileSystem* FileSystem);
// With no return value, a failure is visible only in the thread's last error. The caller has to
// read it straight after the call, because the next Windows call on that thread may overwrite it.
typedef VOID (*PVEXO_UNMOUNT_ROUTINE)(PVOID* PublicContext);
// Both results count sectors, not bytes. With 512-byte sectors, 2048 sectors are 1 MiB; with
// 4096-byte sectors the same count is 8 MiB, so both sides must agree on the sector size.
typedef DWORD (*PVEXO_GET_VOLUME_SIZE_ROUTINE)(PVOID* PublicContext, PLONGLONG TotalSectors,
                                               PLONGLONG FreeSectors);
typedef DWORD (*PVEXO_GET_VOLUME_LABEL_ROUTINE)(PVOID* PublicContext, PWSTR Label, PULONG LabelLength);
// The byte length, not a terminator, is what this signature offers to mark the end of the text. A
// label of five WCHARs has a LabelLength of 10; passing 5 would cut it in the middle of the third
// character.
typedef DWORD (*PVEXO_SET_VOLUME_LABEL_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PCWSTR Label,
                                                ULONG LabelLength);
typedef VOID (*PVEXO_GET_VOLUME_ID_ROUTINE)(PVOID* PublicContext, PULONG VolumeId);
// ShareAccess is a USHORT here but a ULONG in the file create and open routines, so a function
// written for one cannot fill the other's slot unchanged.
typedef DWORD (*PVEXO_OPEN_VOLUME_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot,
                                           ULONG OpenVolumeHandles, ULONG DesiredAccess, USHORT ShareAccess);
typedef DWORD (*PVEXO_CLEANUP_VOLUME_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot,
                                              ULONG VolumeHandlesNotCleanedUp);
typedef DWORD (*PVEXO_CLOSE_VOLUME_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot,
                                            ULONG OpenVolumeHandles);
// Two slots are passed because one file record can be shared by several opens: state common to
// them belongs to the object in FileSlot, state of this single open to the one in HandleSlot.
// Compared with the open routine there is no open count and no disposition.
typedef DWORD (*PVEXO_CREATE_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                           PCWSTR FileName, ULONG FileNameLength, ULONG DesiredAccess,
                                           ULONG FileAttributes, ULONG ShareAccess);
typedef DWORD (*PVEXO_OPEN_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                         ULONG OpenCount, PCWSTR FileName, ULONG FileNameLength,
                                         ULONG DesiredAccess, ULONG FileAttributes, ULONG ShareAccess,
                                         ULONG CreateDisposition);
// On Windows, cleanup follows the closing of a handle, while close follows the release of the last
// reference to the file object, which cached or mapped I/O can delay. File I/O may therefore still
// arrive between the two, so both slots are passed again to the close routine.
typedef DWORD (*PVEXO_CLEANUP_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                            VexoHandleInfo** HandleSlot, ULONG HandlesNotCleanedUp);
// DeleteFile reaches the class layer only here, not at cleanup. As the routine returns nothing, a
// deletion that fails can be reported only through the last error.
typedef VOID (*PVEXO_CLOSE_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                         ULONG OpenCount, BOOL DeleteFile);
// A call has room for one entry: one name, one short name and one Entry block. A listing is
// therefore a series of calls, with Flags saying which parts are wanted and where the scan goes
// on. The two names have separate length arguments, both in bytes.
typedef DWORD (*PVEXO_ENUMERATE_DIRECTORY_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                   VexoHandleInfo** HandleSlot, PCWSTR Mask, ULONG MaskLength,
                                                   ULONG Flags, ULONG FileIndex, ULONG NameSpace, PWSTR Name,
                                                   PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                                                   PVEXO_DIRECTORY_ENTRY Entry);
// The sizes come through pointers to const, so the routine can read them but cannot hand an
// adjusted size back through them.
typedef DWORD (*PVEXO_SET_FILE_SIZES_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                              VexoHandleInfo** HandleSlot, const LONGLONG* AllocationSize,
                                              const LONGLONG* EndOfFile);
// The four times share one type and differ only by position: creation, last access, last write,
// change. That is the order of the fields in VEXO_FILE_INFORMATION, and a swapped pair would
// compile without a warning.
typedef DWORD (*PVEXO_SET_FILE_ATTRIBUTES_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                   VexoHandleInfo** HandleSlot, const ULONGLONG* CreationTime,
                                                   const ULONGLONG* LastAccessTime, const ULONGLONG* LastWriteTime,
                                                   const ULONGLONG* ChangeTime, ULONG FileAttributes);
// There is no BOOL output, so the answer can travel only in the returned error code. Compare the
// result with ERROR_SUCCESS, which is 0; testing it like a BOOL reads it the wrong way round.
typedef DWORD (*PVEXO_CAN_FILE_BE_DELETED_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                   VexoHandleInfo** HandleSlot);
typedef DWORD (*PVEXO_RENAME_OR_MOVE_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                   VexoHandleInfo** HandleSlot, PCWSTR NewFileName,
                                                   ULONG NewFileNameLength);
// Reads and writes carry the file slot but no handle slot, so a handler reached this way cannot
// learn which open caused the transfer. The offset is 64-bit while the length and the count done
// are 32-bit, which bounds one call to less than 4 GiB.
typedef DWORD (*PVEXO_READ_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, PVOID Buffer,
                                         LONGLONG Offset, ULONG Length, PULONG BytesRead);
typedef DWORD (*PVEXO_WRITE_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, PCVOID Buffer,
                                          LONGLONG Offset, ULONG Length, PULONG BytesWritten);
// Neither slot is passed: the file is identified by name alone, so the query does not depend on an
// open file. The name lengths here are USHORT, unlike the ULONG lengths elsewhere, which limits a
// returned name to 65534 bytes, or 32767 WCHARs.
typedef DWORD (*PVEXO_GET_FILE_INFO_ROUTINE)(PVOID* PublicContext, PCWSTR FileName, ULONG FileNameLength,
                                             PVEXO_FILE_INFORMATION Information, PWSTR ShortName,
                                             PUSHORT ShortNameLength, PWSTR StoredName, PUSHORT StoredNameLength);
typedef DWORD (*PVEXO_IS_DIRECTORY_EMPTY_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot);
typedef DWORD (*PVEXO_ENUMERATE_NAMED_STREAMS_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                       VexoHandleInfo** HandleSlot, ULONG NameSpace, PWSTR Name,
                                                       PULONG NameLength, PLONGLONG StreamSize,
                                                       PLONGLONG StreamAllocationSize);
typedef DWORD (*PVEXO_SET_FILE_SECURITY_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                 VexoHandleInfo** HandleSlot, ULONG SecurityInformation,
                                                 PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length);
// The capacity goes in by value and the needed size comes back through a separate pointer, so the
// caller's own buffer length is not overwritten when the two differ.
typedef DWORD (*PVEXO_GET_FILE_SECURITY_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                 VexoHandleInfo** HandleSlot, ULONG SecurityInformation,
                                                 PSECURITY_DESCRIPTOR Buffer, ULONG BufferLength,
                                                 PULONG LengthNeeded);
typedef DWORD (*PVEXO_GET_FILE_NAME_BY_FILE_ID_ROUTINE)(PVOID* PublicContext, LONGLONG FileId, PWSTR Name,
                                                        PULONG NameLength);
typedef DWORD (*PVEXO_FLUSH_FILE_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot);
typedef DWORD (*PVEXO_SET_VALID_DATA_LENGTH_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                     const LONGLONG* ValidDataLength);
typedef DWORD (*PVEXO_ENUMERATE_HARD_LINKS_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                    VexoHandleInfo** HandleSlot, PVOID Scratch, ULONG ScratchSize,
                                                    PULONG BytesNeeded);
typedef DWORD (*PVEXO_CREATE_HARD_LINK_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot,
                                                VexoHandleInfo** HandleSlot, PCWSTR NewLinkName,
                                                ULONG NewLinkNameLength);
typedef DWORD (*PVEXO_FSCTL_ROUTINE)(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                     ULONG ControlCode, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                                     ULONG OutputLength, PULONG BytesReturned);
// Found is separate from the error code, so a missing quota entry can be told apart from a query
// that failed. A caller has to check the code first and Found second.
typedef DWORD (*PVEXO_QUERY_QUOTAS_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid,
                                            ULONG SidLength, ULONG Index, PVEXO_QUOTA_VALUES Values,
                                            PSID SidBuffer, ULONG SidBufferLength, PBOOL Found);
typedef DWORD (*PVEXO_SET_QUOTAS_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid,
                                          ULONG SidLength, const VEXO_QUOTA_ENTRY* Quota, BOOL Remove,
                                          PBOOL Found);
// The query returns through pointers what the matching set routine takes by value, in the same
// order: threshold, limit, flags. The first two are both LONGLONG, so the compiler does not notice
// an exchange.
typedef DWORD (*PVEXO_QUERY_DEFAULT_QUOTA_INFO_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot,
                                                        PLONGLONG DefaultThreshold, PLONGLONG DefaultLimit,
                                                        PULONG QuotaFlags);
typedef DWORD (*PVEXO_SET_DEFAULT_QUOTA_INFO_ROUTINE)(PVOID* PublicContext, VexoHandleInfo** HandleSlot,
                                                      LONGLONG DefaultThreshold, LONGLONG DefaultLimit,
                                                      ULONG QuotaFlags);
typedef VOID (*PVEXO_WORKER_HOOK_ROUTINE)(PVOID* PublicContext);

// The words in their fixed order; the function words are pointer-sized in this build.
struct VexoCallbackRecord {
    // In a 64-bit build this value is smaller than sizeof(VexoCallbackRecord), which is 320 there.
    // Code that copies or clears the record must use sizeof, since 168 bytes would end in the
    // middle of the function words.
    ULONG Size;  // VEXO_CALLBACK_RECORD_SIZE32
    ULONG Options;
    ULONG ReadChunkSize;
    ULONG WriteChunkSize;
    ULONG MountSectorSize;  // 0: the storage's
    // Mount is the one slot that is handed the VexoFileSystem. The routines after it receive only
    // PublicContext, so the context must hold the pointer before any of them is called.
    PVEXO_MOUNT_ROUTINE Mount;
    PVEXO_UNMOUNT_ROUTINE Unmount;
    PVEXO_GET_VOLUME_SIZE_ROUTINE GetVolumeSize;
    PVEXO_GET_VOLUME_LABEL_ROUTINE GetVolumeLabel;
    PVEXO_SET_VOLUME_LABEL_ROUTINE SetVolumeLabel;
    PVEXO_GET_VOLUME_ID_ROUTINE GetVolumeId;
    // Empty slots stay in the record because the position of a word is its meaning: removing these
    // three would move CreateFile from word 14 to word 11 and shift everything after it.
    PVEXO_OPEN_VOLUME_ROUTINE OpenVolume;  // words 11 to 13: empty in this design
    PVEXO_CLEANUP_VOLUME_ROUTINE CleanupVolume;
    PVEXO_CLOSE_VOLUME_ROUTINE CloseVolume;
    // windows.h defines CreateFile as a macro for CreateFileW or CreateFileA, so the member really
    // carries that name. Code that names it must include windows.h too and agree on UNICODE. The
    // same holds for SetVolumeLabel, SetFileSecurity, GetFileSecurity and CreateHardLink.
    PVEXO_CREATE_FILE_ROUTINE CreateFile;
    PVEXO_OPEN_FILE_ROUTINE OpenFile;
    PVEXO_CLEANUP_FILE_ROUTINE CleanupFile;
    PVEXO_CLOSE_FILE_ROUTINE CloseFile;
    PVEXO_ENUMERATE_DIRECTORY_ROUTINE EnumerateDirectory;
    PVEXO_SET_FILE_SIZES_ROUTINE SetFileSizes;
    PVEXO_SET_FILE_ATTRIBUTES_ROUTINE SetFileAttributes;
    PVEXO_CAN_FILE_BE_DELETED_ROUTINE CanFileBeDeleted;
    PVEXO_RENAME_OR_MOVE_FILE_ROUTINE RenameOrMoveFile;
    PVEXO_READ_FILE_ROUTINE ReadFile;
    PVEXO_WRITE_FILE_ROUTINE WriteFile;
    PVEXO_GET_FILE_INFO_ROUTINE GetFileInfo;
    // Because a slot from here to word 37 can be empty, the caller must test it before the call.
    // An empty slot also tells the function layer that the event has no handler, which a
    // trampoline left in place would hide.
    PVEXO_IS_DIRECTORY_EMPTY_ROUTINE IsDirectoryEmpty;  // words 26 to 37: only for events that are set
    PVEXO_ENUMERATE_NAMED_STREAMS_ROUTINE EnumerateNamedStreams;
    PVEXO_SET_FILE_SECURITY_ROUTINE SetFileSecurity;
    PVEXO_GET_FILE_SECURITY_ROUTINE GetFileSecurity;
    PVEXO_GET_FILE_NAME_BY_FILE_ID_ROUTINE GetFileNameByFileId;
    PVEXO_FLUSH_FILE_ROUTINE FlushFile;
    PVEXO_SET_VALID_DATA_LENGTH_ROUTINE SetValidDataLength;
    PVEXO_ENUMERATE_HARD_LINKS_ROUTINE EnumerateHardLinks;
    PVEXO_CREATE_HARD_LINK_ROUTINE CreateHardLink;
    PVEXO_FSCTL_ROUTINE Fsctl;
    PVEXO_QUERY_QUOTAS_ROUTINE QueryQuotas;
    PVEXO_SET_QUOTAS_ROUTINE SetQuotas;
    PVEXO_QUERY_DEFAULT_QUOTA_INFO_ROUTINE QueryDefaultQuotaInfo;
    PVEXO_SET_DEFAULT_QUOTA_INFO_ROUTINE SetDefaultQuotaInfo;
    // Both hooks have the same type as Unmount, so the compiler would accept one of the three in
    // another's slot.
    PVEXO_WORKER_HOOK_ROUTINE WorkerStart;  // words 40 and 41: empty in this design
    PVEXO_WORKER_HOOK_ROUTINE WorkerExit;
};

// 168 / 4 = 42: 5 value words and 37 function words. A new slot needs a larger
// VEXO_CALLBACK_RECORD_SIZE32, or the check on the word count below fails.
#define VEXO_CALLBACK_RECORD_WORDS (VEXO_CALLBACK_RECORD_SIZE32 / 4)
// With 4-byte ULONGs this is offset 16, which shows that the value words are contiguous from word
// 0 to word 4.
static_assert(offsetof(VexoCallbackRecord, MountSectorSize) == 4 * sizeof(ULONG), "five value words come first");
// Counting starts at Mount so that padding before it does not matter. In a 64-bit build the value
// words end at byte 20 and Mount is aligned to 24, giving (320 - 24) / 8 = 37; in a 32-bit build
// it is (168 - 20) / 4 = 37. The check covers the number of slots, not their order.
static_assert((sizeof(VexoCallbackRecord) - offsetof(VexoCallbackRecord, Mount)) / sizeof(PVOID) ==
                  VEXO_CALLBACK_RECORD_WORDS - 5,
              "the record keeps its 42 words");

// Every trampoline in its slot, the value words as a mount starts from.
extern const VexoCallbackRecord VexoCallbackTemplate;

// Each signature from here on must match the routine type of its slot exactly, so a change has to
// be made in both places and in the definition. If only the definition changes, C++ treats it as
// another overload and the one declared here stays unresolved at link time.
DWORD MountTrampoline(PVOID* PublicContext, VexoFileSystem* FileSystem);
VOID UnmountTrampoline(PVOID* PublicContext);
DWORD GetVolumeSizeTrampoline(PVOID* PublicContext, PLONGLONG TotalSectors, PLONGLONG FreeSectors);
DWORD GetVolumeLabelTrampoline(PVOID* PublicContext, PWSTR Label, PULONG LabelLength);
DWORD SetVolumeLabelTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PCWSTR Label, ULONG LabelLength);
VOID GetVolumeIdTrampoline(PVOID* PublicContext, PULONG VolumeId);
DWORD CreateFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                           PCWSTR FileName, ULONG FileNameLength, ULONG DesiredAccess, ULONG FileAttributes,
                           ULONG ShareAccess);
DWORD OpenFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG OpenCount,
                         PCWSTR FileName, ULONG FileNameLength, ULONG DesiredAccess, ULONG FileAttributes,
                         ULONG ShareAccess, ULONG CreateDisposition);
DWORD CleanupFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                            ULONG HandlesNotCleanedUp);
VOID CloseFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG OpenCount,
                         BOOL DeleteFile);
DWORD EnumerateDirectoryTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                   PCWSTR Mask, ULONG MaskLength, ULONG Flags, ULONG FileIndex, ULONG NameSpace,
                                   PWSTR Name, PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                                   PVEXO_DIRECTORY_ENTRY Entry);
DWORD SetFileSizesTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                             const LONGLONG* AllocationSize, const LONGLONG* EndOfFile);
DWORD SetFileAttributesTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                  const ULONGLONG* CreationTime, const ULONGLONG* LastAccessTime,
                                  const ULONGLONG* LastWriteTime, const ULONGLONG* ChangeTime,
                                  ULONG FileAttributes);
DWORD CanFileBeDeletedTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot);
// This has the same signature as CreateHardLinkTrampoline, so exchanging the two in the record
// would compile, and a rename would then create a link instead.
DWORD RenameOrMoveFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                 PCWSTR NewFileName, ULONG NewFileNameLength);
DWORD ReadFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, PVOID Buffer, LONGLONG Offset, ULONG Length,
                         PULONG BytesRead);
DWORD WriteFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, PCVOID Buffer, LONGLONG Offset,
                          ULONG Length, PULONG BytesWritten);
DWORD GetFileInfoTrampoline(PVOID* PublicContext, PCWSTR FileName, ULONG FileNameLength,
                            PVEXO_FILE_INFORMATION Information, PWSTR ShortName, PUSHORT ShortNameLength,
                            PWSTR StoredName, PUSHORT StoredNameLength);
// IsDirectoryEmptyTrampoline and FlushFileTrampoline also share one signature; only their position
// in the record keeps them apart.
DWORD IsDirectoryEmptyTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot);
DWORD EnumerateNamedStreamsTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                      ULONG NameSpace, PWSTR Name, PULONG NameLength, PLONGLONG StreamSize,
                                      PLONGLONG StreamAllocationSize);
DWORD SetFileSecurityTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                ULONG SecurityInformation, PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length);
DWORD GetFileSecurityTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                ULONG SecurityInformation, PSECURITY_DESCRIPTOR Buffer, ULONG BufferLength,
                                PULONG LengthNeeded);
DWORD GetFileNameByFileIdTrampoline(PVOID* PublicContext, LONGLONG FileId, PWSTR Name, PULONG NameLength);
DWORD FlushFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot);
DWORD SetValidDataLengthTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, const LONGLONG* ValidDataLength);
DWORD EnumerateHardLinksTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                   PVOID Scratch, ULONG ScratchSize, PULONG BytesNeeded);
DWORD CreateHardLinkTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                               PCWSTR NewLinkName, ULONG NewLinkNameLength);
DWORD FsctlTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG ControlCode,
                      PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                      PULONG BytesReturned);
DWORD QueryQuotasTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid, ULONG SidLength,
                            ULONG Index, PVEXO_QUOTA_VALUES Values, PSID SidBuffer, ULONG SidBufferLength,
                            PBOOL Found);
DWORD SetQuotasTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid, ULONG SidLength,
                          const VEXO_QUOTA_ENTRY* Quota, BOOL Remove, PBOOL Found);
DWORD QueryDefaultQuotaInfoTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PLONGLONG DefaultThreshold,
                                      PLONGLONG DefaultLimit, PULONG QuotaFlags);
DWORD SetDefaultQuotaInfoTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, LONGLONG DefaultThreshold,
                                    LONGLONG DefaultLimit, ULONG QuotaFlags);
