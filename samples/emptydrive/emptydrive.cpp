// EmptyDrive.exe [SECONDS]: serves an empty, read-only drive. It binds to the installed driver
// of the product "EmptyDrive", creates a storage, mounts its media, adds a drive letter and
// prints it, then waits for Ctrl+C (or SECONDS seconds) and unmounts the drive.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <vexofs.h>

namespace {

constexpr char ProductName[] = "EmptyDrive";
constexpr ULONG RequestTimeoutMs = 30000;
constexpr LONGLONG VolumeSectors = 2048;  // 1 MiB of 512-byte sectors, all free
constexpr ULONG MountPointSymbolicLink = 0x10000;
constexpr WCHAR VolumeLabel[] = u"EMPTY";

// Created in wmain before the control handler is registered, signaled by OnConsoleControl and
// awaited by Serve. It is a manual-reset event, so a Ctrl+C that comes while the drive is still
// being mounted is kept and ends the later wait at once.
HANDLE StopEvent;

// The system calls this on a thread of its own, so it only signals and leaves the unmounting to
// the thread in Serve. FALSE passes the other control events on to the next handler.
BOOL OnConsoleControl(DWORD CtrlType) {
    if (CtrlType != CTRL_C_EVENT && CtrlType != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(StopEvent);
    return TRUE;
}

// True only for the path of a single backslash. An empty name fails the first test, so the second
// character is not read past its end.
bool IsRoot(PCWSTR FileName) { return FileName[0] == u'\\' && FileName[1] == 0; }

// The system's texts end with a line break.
std::string Narrow(PCWSTR Text) {
    // Each UTF-16 unit from 0x80 up becomes one question mark, so a character made of a surrogate
    // pair gives two.
    std::string text;
    for (; *Text; Text++) text += *Text < 0x80 ? (char)*Text : '?';
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The volume: its size, label and id.
VOID OnGetVolumeSize(VexoFileSystem*, PLONGLONG TotalSectors, PLONGLONG FreeSectors) {
    *TotalSectors = VolumeSectors;
    *FreeSectors = VolumeSectors;
}
// The size counts the closing NUL: six characters of two bytes, 12 bytes in all.
VOID OnGetVolumeLabel(VexoFileSystem*, PWSTR Label) { memcpy(Label, VolumeLabel, sizeof(VolumeLabel)); }
VOID OnSetVolumeLabel(VexoFileSystem*, PCWSTR) { throw EVEXOError(ERROR_WRITE_PROTECT); }
VOID OnGetVolumeId(VexoFileSystem*, PULONG VolumeId) { *VolumeId = 0x454D5459; }

// The root directory is all there is, and it stays empty.
VOID OnCreateFile(VexoFileSystem*, PCWSTR, ULONG, ULONG, ULONG, VexoFileInfo*, VexoHandleInfo*) {
    throw EVEXOError(ERROR_WRITE_PROTECT);
}
// Opening the root keeps no state for the file, which is why OnCloseFile has nothing to release.
VOID OnOpenFile(VexoFileSystem*, PCWSTR FileName, ULONG, ULONG, ULONG, VexoFileInfo*, VexoHandleInfo*) {
    if (!IsRoot(FileName)) throw EVEXOError(ERROR_FILE_NOT_FOUND);
}
VOID OnCloseFile(VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*) {}
// A missing name is an answer here and not an error: FileExists becomes FALSE and nothing else is
// written. For the root only the directory attribute is filled in.
VOID OnGetFileInfo(VexoFileSystem*, PCWSTR FileName, PBOOL FileExists, PULONGLONG, PULONGLONG, PULONGLONG,
                   PULONGLONG, PLONGLONG, PLONGLONG, PLONGLONG, PULONG FileAttributes, PULONG, PWSTR, PUSHORT, PWSTR,
                   PUSHORT) {
    *FileExists = IsRoot(FileName);
    if (*FileExists) *FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
}
// The first call already ends the listing, so mask and restart make no difference and no context
// is kept that OnCloseDirectoryEnumeration would have to free.
VOID OnEnumerateDirectory(VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*, VexoDirectoryEnumerationInfo*, PCWSTR,
                          ULONG, BOOL, PBOOL Found, PWSTR, PULONG, PWSTR, PULONG, PULONGLONG, PULONGLONG, PULONGLONG,
                          PULONGLONG, PLONGLONG, PLONGLONG, PLONGLONG, PULONG) {
    *Found = FALSE;
}
VOID OnCloseDirectoryEnumeration(VexoFileSystem*, VexoFileInfo*, VexoDirectoryEnumerationInfo*) {}
VOID OnIsDirectoryEmpty(VexoFileSystem*, VexoFileInfo*, PCWSTR, PBOOL Empty) { *Empty = TRUE; }

// Nothing changes on a read-only drive.
VOID OnSetAllocationSize(VexoFileSystem*, VexoFileInfo*, LONGLONG) { throw EVEXOError(ERROR_WRITE_PROTECT); }
VOID OnSetEndOfFile(VexoFileSystem*, VexoFileInfo*, LONGLONG) { throw EVEXOError(ERROR_WRITE_PROTECT); }
VOID OnSetFileAttributes(VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*, ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG,
                         ULONG) {
    throw EVEXOError(ERROR_WRITE_PROTECT);
}
// This answers no instead of throwing; OnDeleteFile refuses by itself if it is called all the
// same.
VOID OnCanFileBeDeleted(VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*, PBOOL MayBeDeleted) { *MayBeDeleted = FALSE; }
VOID OnDeleteFile(VexoFileSystem*, VexoFileInfo*) { throw EVEXOError(ERROR_WRITE_PROTECT); }
VOID OnRenameOrMoveFile(VexoFileSystem*, VexoFileInfo*, PCWSTR) { throw EVEXOError(ERROR_WRITE_PROTECT); }
// Only the root directory can be opened, so there is no data and a read succeeds with zero bytes.
VOID OnReadFile(VexoFileSystem*, VexoFileInfo*, LONGLONG, PVOID, ULONG, PULONG BytesRead) { *BytesRead = 0; }
VOID OnWriteFile(VexoFileSystem*, VexoFileInfo*, LONGLONG, PCVOID, ULONG, PULONG) {
    throw EVEXOError(ERROR_WRITE_PROTECT);
}

// Runs before CreateStorage, so the handlers are in place before a request can arrive.
void SetEvents(VexoFileSystem& Drive) {
    Drive.SetOnGetVolumeSize(OnGetVolumeSize);
    Drive.SetOnGetVolumeLabel(OnGetVolumeLabel);
    Drive.SetOnSetVolumeLabel(OnSetVolumeLabel);
    Drive.SetOnGetVolumeId(OnGetVolumeId);
    Drive.SetOnCreateFile(OnCreateFile);
    Drive.SetOnOpenFile(OnOpenFile);
    Drive.SetOnCloseFile(OnCloseFile);
    Drive.SetOnGetFileInfo(OnGetFileInfo);
    Drive.SetOnEnumerateDirectory(OnEnumerateDirectory);
    Drive.SetOnCloseDirectoryEnumeration(OnCloseDirectoryEnumeration);
    Drive.SetOnIsDirectoryEmpty(OnIsDirectoryEmpty);
    Drive.SetOnSetAllocationSize(OnSetAllocationSize);
    Drive.SetOnSetEndOfFile(OnSetEndOfFile);
    Drive.SetOnSetFileAttributes(OnSetFileAttributes);
    Drive.SetOnCanFileBeDeleted(OnCanFileBeDeleted);
    Drive.SetOnDeleteFile(OnDeleteFile);
    Drive.SetOnRenameOrMoveFile(OnRenameOrMoveFile);
    Drive.SetOnReadFile(OnReadFile);
    Drive.SetOnWriteFile(OnWriteFile);
}

// The drive letter the storage got.
std::string DriveLetterOf(VexoFileSystem& Drive) {
    PWSTR name = NULL;
    ULONG flags = 0;
    LUID logonId = {};
    // Serve adds a single mounting point, so index 0 is the one wanted. The name comes back on the
    // process heap and belongs to this function, which frees it once Narrow has copied it.
    Drive.GetMountPoint(0, &name, &flags, &logonId);
    std::string letter = Narrow(name);
    HeapFree(GetProcessHeap(), 0, name);
    return letter;
}

// Each step builds on the one before: the binding, the storage, its media, then the letter. A step
// that fails throws EVEXOError past this function to wmain, and the drive object is destroyed on
// the way.
int Serve(DWORD WaitMs) {
    VexoFileSystem::Initialize(ProductName);
    VexoFileSystem drive;
    SetEvents(drive);
    drive.CreateStorage();
    drive.MountMedia(RequestTimeoutMs);
    // No letter is named here, so DriveLetterOf has to ask afterwards which one was given.
    drive.AddMountPoint(NULL, MountPointSymbolicLink, NULL);
    printf("EmptyDrive: serving %s\n", DriveLetterOf(drive).c_str());
    // Output to a pipe or file is buffered; without the flush a program waiting for the letter
    // would not see it until the drive is gone.
    fflush(stdout);
    // A signal and a timeout lead to the same unmounting, so the result is not looked at.
    WaitForSingleObject(StopEvent, WaitMs);
    // The storage goes with its mounting points and its media.
    drive.DeleteStorage(TRUE);
    printf("EmptyDrive: unmounted\n");
    return 0;
}

}  // namespace

extern "C" int wmain(int Argc, WCHAR** Argv) {
    DWORD waitMs = INFINITE;
    // The argument "5" gives 5000 ms. Text that does not start with a number gives 0, and the
    // drive is unmounted right after it was served.
    if (Argc > 1) waitMs = (DWORD)strtoul(Narrow(Argv[1]).c_str(), NULL, 10) * 1000;
    StopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // Stays 1 when Serve throws, so a failure shows in the exit status.
    int result = 1;
    try {
        result = Serve(waitMs);
    } catch (const EVEXOError& Error) {
        fprintf(stderr, "EmptyDrive: %s (error %d)\n", Narrow(Error.Message()).c_str(), (int)Error.ErrorCode());
    }
    // The handler goes before the event is closed, so that a late Ctrl+C does not signal a closed
    // handle.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    CloseHandle(StopEvent);
    return result;
}
