// pytorvdrive.so: the function layer's side of a mount for the module's tests, loaded with
// ctypes into the interpreter that imported pytorv. It calls the handlers init installed
// through the trampolines, as the mount's workers do for each request of the driver, on the
// caller's thread without the interpreter lock. Also the machine's debug output, the process
// heap's live blocks and fault injection by routine name.
#include "pyvexo.h"

#include <platform/fault.h>
#include <platform/machine.h>
#include <platform/userheap.h>
#include <mountctx.h>
#include <trampolines.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

// One file as the function layer keeps it: its slot, its handles' slots and its counts.
struct DRIVE_FILE {
    PVOID* PublicContext = nullptr;
    VexoFileInfo* File = nullptr;
    VexoHandleInfo* Handles[8] = {};
    ULONG Opens = 0;
    ULONG NotCleanedUp = 0;
};

ULONG DriveNameBytes(const char16_t* Name) { return (ULONG)(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR)); }

// The mount the tests serve: a real context, whose public context the trampolines are given.
PMOUNT_CONTEXT DriveMountContext;

PVOID* DrivePublicContext() { return &DriveMountContext->PublicContext; }

}  // namespace

extern "C" {

// A mount's start, with its mount event; its end (the unmount event) with DriveUnmount.
unsigned DriveMount() {
    DriveMountContext = MountContextCreate(&VexoCallbackTemplate);
    if (!DriveMountContext) return GetLastError();
    return MountTrampoline(DrivePublicContext(), PyVexoState().FileSystem);
}

void DriveUnmount() {
    MountContextDereference(DriveMountContext);
    DriveMountContext = nullptr;
}

void* DriveNewFile() {
    DRIVE_FILE* file = new DRIVE_FILE();
    file->PublicContext = DrivePublicContext();
    return file;
}

void DriveFreeFile(void* File) { delete (DRIVE_FILE*)File; }

unsigned DriveCreate(void* Record, int Handle, const char16_t* Name, unsigned Access, unsigned Attributes) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    DWORD error = CreateFileTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], Name, DriveNameBytes(Name),
                                       Access, Attributes, FILE_SHARE_READ);
    if (error != NO_ERROR) return error;
    f->Opens++;
    f->NotCleanedUp++;
    return NO_ERROR;
}

unsigned DriveOpen(void* Record, int Handle, const char16_t* Name, unsigned Access, unsigned Attributes) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    DWORD error = OpenFileTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], f->Opens, Name,
                                     DriveNameBytes(Name), Access, Attributes, FILE_SHARE_READ, FILE_OPEN);
    if (error != NO_ERROR) return error;
    f->Opens++;
    f->NotCleanedUp++;
    return NO_ERROR;
}

// A cleanup, then the close; with Delete the close deletes the file. The close's last error.
unsigned DriveClose(void* Record, int Handle, int Delete) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    CleanupFileTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], f->NotCleanedUp);
    f->NotCleanedUp--;
    SetLastError(NO_ERROR);
    CloseFileTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], f->Opens, Delete);
    f->Opens--;
    return GetLastError();
}

unsigned DriveRead(void* Record, long long Offset, unsigned Length, void* Buffer, unsigned* Count) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    ULONG count = 0;
    DWORD error = ReadFileTrampoline(f->PublicContext, &f->File, Buffer, Offset, Length, &count);
    *Count = count;
    return error;
}

unsigned DriveWrite(void* Record, long long Offset, const void* Data, unsigned Length, unsigned* Count) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    ULONG count = 0;
    DWORD error = WriteFileTrampoline(f->PublicContext, &f->File, Data, Offset, Length, &count);
    *Count = count;
    return error;
}

unsigned DriveSetEndOfFile(void* Record, int Handle, long long Size) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    LONGLONG size = Size;
    return SetFileSizesTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], nullptr, &size);
}

unsigned DriveCanDelete(void* Record, int Handle) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    return CanFileBeDeletedTrampoline(f->PublicContext, &f->File, &f->Handles[Handle]);
}

unsigned DriveRename(void* Record, int Handle, const char16_t* NewName) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    return RenameOrMoveFileTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], NewName, DriveNameBytes(NewName));
}

// One entry of a listing on the handle; Name holds 260 characters, its length in bytes.
unsigned DriveList(void* Record, int Handle, const char16_t* Mask, unsigned Flags, char16_t* Name,
                   unsigned* NameBytes, VEXO_DIRECTORY_ENTRY* Entry) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    ULONG nameLength = 0;
    DWORD error = EnumerateDirectoryTrampoline(f->PublicContext, &f->File, &f->Handles[Handle], Mask,
                                               DriveNameBytes(Mask), Flags | VEXO_ENTRY_NAME | VEXO_ENTRY_TIMES |
                                                   VEXO_ENTRY_SIZES | VEXO_ENTRY_ATTRIBUTES | VEXO_ENTRY_FILE_ID,
                                               0, 260 * sizeof(WCHAR), Name, &nameLength, nullptr, nullptr, Entry);
    *NameBytes = nameLength;
    return error;
}

unsigned DriveFileInfo(const char16_t* Name, VEXO_FILE_INFORMATION* Information) {
    return GetFileInfoTrampoline(DrivePublicContext(), Name, DriveNameBytes(Name), Information, nullptr, nullptr, nullptr,
                                 nullptr);
}

// Label in characters, with room for 33.
unsigned DriveVolumeLabel(char16_t* Label, unsigned* LabelBytes) {
    ULONG length = 0;
    DWORD error = GetVolumeLabelTrampoline(DrivePublicContext(), Label, &length);
    *LabelBytes = length;
    return error;
}

unsigned DriveVolumeId(unsigned* Id) {
    ULONG id = 0;
    GetVolumeIdTrampoline(DrivePublicContext(), &id);
    *Id = id;
    return GetLastError();
}

unsigned DriveVolumeSize(long long* TotalSectors, long long* FreeSectors) {
    LONGLONG total = 0, free = 0;
    DWORD error = GetVolumeSizeTrampoline(DrivePublicContext(), &total, &free);
    *TotalSectors = total;
    *FreeSectors = free;
    return error;
}

unsigned DriveIsDirectoryEmpty(void* Record) {
    DRIVE_FILE* f = (DRIVE_FILE*)Record;
    return IsDirectoryEmptyTrampoline(f->PublicContext, &f->File);
}

// The machine's debug output since boot, cut to Size with its NUL; the whole length.
size_t DriveDebugOutput(char* Buffer, size_t Size) {
    std::string output = MachineDebugOutput();
    if (Size) {
        size_t count = std::min(output.size(), Size - 1);
        memcpy(Buffer, output.data(), count);
        Buffer[count] = 0;
    }
    return output.size();
}

size_t DriveHeapBlocks() { return BaseHeapLiveBlockCount(); }

void DriveInjectFault(const char* Routine, unsigned Nth, unsigned Status) { PlatFaultInject(Routine, Nth, (NTSTATUS)Status); }

void DriveClearFaults() { PlatFaultClearAll(); }

// Before the calling thread next makes a handle, Action runs on it, once. A thread CreateThread
// starts runs its routine only after its creator has its handle, so the action comes first.
void DriveBeforeNextHandle(void (*Action)()) {
    DWORD caller = GetCurrentThreadId();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    PlatFaultInjectAction("ObpCreateHandle", 0, [=] {
        if (GetCurrentThreadId() != caller || fired->exchange(true)) return;
        PlatFaultClear("ObpCreateHandle");
        Action();
    });
}

}  // extern "C"
