// pytorvdrive.so: the function layer's side of a mount for the module's tests, loaded with
// ctypes into the interpreter that imported pytorv. It calls the handlers init installed
// through the trampolines, as the mount's workers do for each request of the driver, on the
// caller's thread without the interpreter lock. Also programs started on the machine (the
// client on the drive), named events to meet them, the drive's global name, the machine's
// debug output, the process heap's live blocks and fault injection by routine name.
#include "pyvexo.h"

#include <platform/fault.h>
#include <platform/machine.h>
#include <platform/userheap.h>
#include <mountctx.h>
#include <trampolines.h>
#include <winreg.h>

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

// A program started by its command line (CreateProcessW), its process handle in *Process.
unsigned DriveStartProgram(const char16_t* CommandLine, void** Process) {
    USER_U16STRING commandLine(CommandLine);
    PROCESS_INFORMATION created;
    if (!CreateProcessW(NULL, (LPWSTR)commandLine.data(), NULL, NULL, FALSE, 0, NULL, NULL, NULL, &created)) {
        return GetLastError();
    }
    CloseHandle(created.hThread);
    *Process = created.hProcess;
    return NO_ERROR;
}

// The program's end waited for at most Milliseconds: WAIT_TIMEOUT, or 0 and its exit code.
unsigned DriveWaitProgram(void* Process, unsigned Milliseconds, unsigned* ExitCode) {
    DWORD waited = WaitForSingleObject(Process, Milliseconds);
    if (waited != WAIT_OBJECT_0) return waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
    DWORD code = 0;
    if (!GetExitCodeProcess(Process, &code)) return GetLastError();
    *ExitCode = code;
    return NO_ERROR;
}

// A named event (manual reset) a program opens by its name; NULL and the error on failure.
void* DriveCreateEvent(const char16_t* Name, unsigned* Error) {
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, Name);
    *Error = event ? NO_ERROR : GetLastError();
    return event;
}

void DriveSetEvent(void* Event) { SetEvent(Event); }

unsigned DriveWaitEvent(void* Event, unsigned Milliseconds) { return WaitForSingleObject(Event, Milliseconds); }

void DriveCloseHandle(void* Handle) { CloseHandle(Handle); }

// "{bus GUID}" of the driver's storages, from its parameters, with room for 40 characters.
unsigned DriveBusGuid(char16_t* Guid) {
    HKEY key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\torv6\\Parameters", 0,
                                   KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) return status;
    USER_BYTES text(41 * sizeof(WCHAR));
    USER_BYTES numbers(2 * sizeof(DWORD));
    DWORD* type = (DWORD*)numbers.data();
    DWORD* size = type + 1;
    *size = 40 * sizeof(WCHAR);
    status = RegQueryValueExW(key, u"StorLibBusGuid", NULL, type, text.data(), size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return status;
    if (*type != REG_SZ) return ERROR_INVALID_DATA;
    memcpy(Guid, text.data(), *size);
    Guid[*size / sizeof(WCHAR)] = 0;
    return NO_ERROR;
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
