// Configuration manager internals: the key tree, key objects, the hive file.
//
// Lock order: CmpSaveLock, then CmpRegistryLock (shared for reads, exclusive for changes),
// then CmpOpenKeysLock. No object is dereferenced while CmpRegistryLock is held, so a key
// object's delete procedure never runs under it.
#pragma once

#include <ntos.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct CM_KEY_VALUE {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
};

struct CM_KEY_NODE;
typedef std::shared_ptr<CM_KEY_NODE> CM_KEY_REF;

struct CM_KEY_NODE {
    std::u16string Name;
    std::u16string Class;
    CM_KEY_NODE* Parent = nullptr;     // NULL for \Registry and for deleted keys
    std::vector<CM_KEY_REF> SubKeys;   // sorted as Windows enumerates them: by upcased name
    std::vector<CM_KEY_VALUE> Values;  // in the order they were first set
    LONGLONG LastWriteTime = 0;
    BOOLEAN Volatile = FALSE;  // never written to the hive
    BOOLEAN Deleted = FALSE;
};

// The body of a key object. Every open makes its own object; they share the node.
struct CM_KEY_BODY {
    CM_KEY_REF Node;
    LIST_ENTRY OpenKeyLinks;  // CmpOpenKeys, except the \Registry object itself
};

// Windows' limits: a key name (each component of a path) of at most 255 characters, a
// value name of at most 16383, a hive tree at most 512 levels deep.
constexpr SIZE_T CmpMaximumKeyNameLength = 255;
constexpr SIZE_T CmpMaximumValueNameLength = 16383;
constexpr ULONG CmpMaximumHiveLevels = 512;

extern std::shared_mutex CmpRegistryLock;
extern CM_KEY_REF CmpRegistryRoot;

// Tree (hive.cpp).
LONG CmpCompareNames(const std::u16string& Name1, const std::u16string& Name2);
CM_KEY_REF CmpFindSubKey(CM_KEY_NODE* Parent, const std::u16string& Name);
CM_KEY_REF CmpAddSubKey(CM_KEY_NODE* Parent, const std::u16string& Name);
VOID CmpDetachKey(CM_KEY_NODE* Key);
CM_KEY_VALUE* CmpFindValue(CM_KEY_NODE* Key, const std::u16string& Name);
std::u16string CmpKeyPath(const CM_KEY_NODE* Key);
VOID CmpTouchKey(CM_KEY_NODE* Key);
// How many levels deep a key below \Registry lies in its hive's tree: the hives' roots
// (\Registry\Machine\SOFTWARE, ...) are level 1; \Registry and its children are level 0.
ULONG CmpHiveLevel(ULONG DepthBelowRegistry);
ULONG CmpKeyDepth(const CM_KEY_NODE* Key);  // \Registry is 0
CM_KEY_REF CmpCreateSkeleton();

// Hive file (hivefile.cpp).
CM_KEY_REF CmpParseHive(const std::vector<UCHAR>& Bytes);  // NULL when damaged or too deep
NTSTATUS CmpSaveHive();                                    // the loaded tree, to the file it came from
VOID CmpSetHivePath(const std::string& HivePath);

// What NtCreateKey passes to the key type's parse procedure; an open passes none.
struct CM_PARSE_CONTEXT {
    ULONG CreateOptions;
    std::u16string Class;
    ULONG Disposition;  // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY
};

// Key objects (keyobj.cpp).
NTSTATUS CmpCreateKeyObjectType();
NTSTATUS CmpInsertRegistryRoot();
VOID CmpRemoveRegistryRoot();
// Drops the nodes of key objects still open and returns their paths; call with
// CmpRegistryLock held exclusively.
std::vector<std::u16string> CmpReleaseOpenKeys();
// References the key object of a handle; *Body stays referenced (ObDereferenceObject).
NTSTATUS CmpReferenceKey(HANDLE KeyHandle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE Mode, CM_KEY_BODY** Body);
// The key a body opened, or NULL when it was deleted; call with CmpRegistryLock held.
CM_KEY_NODE* CmpLiveKey(CM_KEY_BODY* Body);

// Runs Body on the live key of the handle under the registry lock, exclusively when it
// changes the key.
template <typename Action>
NTSTATUS CmpWithKey(HANDLE KeyHandle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE Mode, BOOLEAN Exclusive, Action Body) {
    CM_KEY_BODY* body;
    NTSTATUS status = CmpReferenceKey(KeyHandle, DesiredAccess, Mode, &body);
    if (!NT_SUCCESS(status)) return status;
    if (Exclusive) {
        std::unique_lock<std::shared_mutex> exclusive(CmpRegistryLock);
        CM_KEY_NODE* key = CmpLiveKey(body);
        status = key ? Body(key) : STATUS_KEY_DELETED;
    } else {
        std::shared_lock<std::shared_mutex> shared(CmpRegistryLock);
        CM_KEY_NODE* key = CmpLiveKey(body);
        status = key ? Body(key) : STATUS_KEY_DELETED;
    }
    ObDereferenceObject(body);
    return status;
}

// Caller buffers (capture.cpp). For UserMode callers every pointer is probed first; a bad one
// fails the call with the probe's status. Names are captured with ObpCaptureUnicodeString.
NTSTATUS CmpCaptureBytes(KPROCESSOR_MODE Mode, PCVOID Data, ULONG Length, std::vector<UCHAR>* Captured);
NTSTATUS CmpWriteUlong(KPROCESSOR_MODE Mode, PULONG Target, ULONG Value);
NTSTATUS CmpWriteHandle(KPROCESSOR_MODE Mode, PHANDLE Target, HANDLE Value);

// An information record for the caller: the whole record when it fits, the fixed part
// (STATUS_BUFFER_OVERFLOW) when only that fits, nothing (STATUS_BUFFER_TOO_SMALL) otherwise;
// ResultLength is the whole record's length in every case.
struct CM_RECORD {
    std::vector<UCHAR> Bytes;
    ULONG FixedLength;

    template <typename T>
    T* Header() {
        return (T*)Bytes.data();
    }
    ULONG Append(const VOID* Data, SIZE_T Length);  // returns the offset it landed at
    VOID Align(ULONG Alignment);
};
NTSTATUS CmpReturnRecord(KPROCESSOR_MODE Mode, const CM_RECORD& Record, PVOID Buffer, ULONG Length,
                         PULONG ResultLength);
