// The storage bus client's internals: opening the bus and a storage, one request on each,
// the failure log, the kind and flag tables, and the texts the operations share.
#pragma once

#include <drvsup.h>
#include <evtlog.h>
#include <winternl.h>
#include <platform/userheap.h>

#include <functional>
#include <string>
#include <string_view>

#include "storlibum.h"

// Logs the thread's last error as an error entry ("%d"), the error kept.
VOID StorLibpLogLastError(LPCSTR SourcePath, DWORD Line);
// Logs a formatted text of the given type, the last error kept.
VOID StorLibpLogText(WORD Type, LPCSTR SourcePath, DWORD Line, LPCWSTR Format, ...);
#define STORLIBP_LOG_ERROR() StorLibpLogLastError(__FILE__, __LINE__)
#define STORLIBP_LOG_TEXT(Type, ...) StorLibpLogText(Type, __FILE__, __LINE__, __VA_ARGS__)

// Sets the error and answers FALSE.
BOOL StorLibpFail(DWORD Error);
// Sets the error, logs it and answers FALSE.
#define STORLIBP_FAIL_LOGGED(Error) (SetLastError(Error), STORLIBP_LOG_ERROR(), FALSE)

// A block of the process heap that the driver is handed as the caller's memory; Resize
// answers FALSE with ERROR_NOT_ENOUGH_MEMORY when the heap has no room.
class STORLIBP_BUFFER {
public:
    STORLIBP_BUFFER() = default;
    ~STORLIBP_BUFFER() { Resize(0); }
    STORLIBP_BUFFER(const STORLIBP_BUFFER&) = delete;
    STORLIBP_BUFFER& operator=(const STORLIBP_BUFFER&) = delete;
    BOOL Resize(SIZE_T Bytes);
    PBYTE Data() const { return Data_; }
    DWORD Size() const { return (DWORD)Size_; }

private:
    PBYTE Data_ = NULL;
    SIZE_T Size_ = 0;
};

// The bus device's GUID text "{...}" for the bus of the id (only bus 0 is known:
// ERROR_NOT_FOUND for any other); ERROR_APP_INIT_FAILURE without a bus GUID.
BOOL StorLibpBusGuidText(StorageId Id, std::u16string* Text);
// One buffered request on the bus device, opened and closed for it.
BOOL StorLibpBusRequest(StorageId Id, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                        DWORD OutputLength, PDWORD Returned);
// The storage opened through the bus for the caller (access 0x1200A0).
BOOL StorLibpOpenStorage(StorageId Id, PHANDLE Storage);
// One buffered request on a storage, opened and closed for it.
BOOL StorLibpStorageRequest(StorageId Id, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                            DWORD OutputLength, PDWORD Returned);
// A request with the caller's buffers copied into the process heap on the way.
BOOL StorLibpControl(HANDLE Device, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                     DWORD OutputLength, PDWORD Returned);

// The kind of a device type and back; 0 for none.
USHORT StorLibpKindOfDeviceType(ULONG DeviceType);
ULONG StorLibpDeviceTypeOfKind(USHORT Kind);

// Case-insensitive comparisons of views into NUL-terminated texts.
BOOLEAN StorLibpSameText(std::u16string_view Text1, std::u16string_view Text2);
BOOLEAN StorLibpEndsWith(std::u16string_view Text, std::u16string_view Tail);
BOOLEAN StorLibpIsZeroLuid(const LUID* Id);
BOOLEAN StorLibpSameLuid(const LUID* A, const LUID* B);
// The letter of a real drive-letter name, a letter and a colon ("X:"); 0 for anything else,
// which broadcasts nothing.
WCHAR StorLibpDriveLetterOf(std::u16string_view Name);
// The computer name (at most 32 characters).
BOOL StorLibpComputerName(std::u16string* Name);

// Visits the mount points of a storage (LogonId NULL: every session's) until the visitor
// answers TRUE.
typedef std::function<BOOL(ULONG LinkFlags, const LUID& LogonId, std::u16string_view Name)>
    STORLIBP_MOUNT_POINT_VISITOR;
BOOL StorLibpForEachMountPoint(StorageId Id, const LUID* LogonId, const STORLIBP_MOUNT_POINT_VISITOR& Visitor);
// The letter part of a network link name, or the whole of any other name.
std::u16string_view StorLibpLetterPart(std::u16string_view Name);

// Network link names: split with an empty server part filled with the computer name, and
// rebuilt; the SMB share of a removed network link and its share link removed.
BOOL StorLibpCompleteNetworkLinkName(LPCWSTR Name, STORLIB_NETWORK_LINK_NAME* Parts, std::u16string* Rebuilt);
VOID StorLibpRemoveShare(StorageId Id, std::u16string_view NetworkLinkName);
// The security descriptor (absolute, in one block) of a network mount point's share: the
// creating user, LocalSystem and the Administrators, read and execute only when read-only.
BOOL StorLibpShareSecurity(BOOL ReadOnly, STORLIBP_BUFFER* Descriptor);
// The SMB share of a network mount point, at its share link "\\.\<share link name>\"; a share
// of that name is replaced only when it is at that path (NERR_DuplicateShare otherwise).
BOOL StorLibpAddShare(std::u16string_view ShareName, BOOL ReadOnly);

// The mount points of the caller's logon session that are drive letters (at most 26).
ULONG StorLibpSessionDriveLetters(StorageId Id, WCHAR Letters[26]);
// Broadcasts a link's drive letter unless the link is another session's.
VOID StorLibpBroadcastLinkLetter(std::u16string_view Name, BOOL Local, const LUID* TargetLogonId, BOOL Arrival,
                                 BOOL NoWait);
