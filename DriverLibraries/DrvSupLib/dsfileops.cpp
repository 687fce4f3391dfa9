// File helpers of the installation: existence, copy, move, delete, identity and contents,
// each optionally with WOW64 file system redirection turned off around it.
#include <algorithm>

#include "dsp.h"

namespace {

constexpr DWORD DspShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD DspScanChunk = 64 * 1024;

// Redirection off for the life of the object when asked; its revert keeps the last error.
class DSP_REDIRECTION_OFF {
public:
    explicit DSP_REDIRECTION_OFF(BOOL Disable) : Old_(Disable ? DsDisableWow64FsRedirection() : (PVOID)(LONG_PTR)-1) {}
    ~DSP_REDIRECTION_OFF() {
        DS_KEEP_ERROR keep;
        DsRevertWow64FsRedirection(Old_);
    }
    DSP_REDIRECTION_OFF(const DSP_REDIRECTION_OFF&) = delete;
    DSP_REDIRECTION_OFF& operator=(const DSP_REDIRECTION_OFF&) = delete;

private:
    PVOID Old_;
};

// A file handle closed at the end, keeping the last error.
class DSP_FILE {
public:
    DSP_FILE(LPCWSTR Path, DWORD Access, DWORD Share, DWORD Flags)
        : Handle_(CreateFileW(Path, Access, Share, NULL, OPEN_EXISTING, Flags, NULL)) {}
    ~DSP_FILE() {
        DS_KEEP_ERROR keep;
        if (Handle_ != INVALID_HANDLE_VALUE) CloseHandle(Handle_);
    }
    DSP_FILE(const DSP_FILE&) = delete;
    DSP_FILE& operator=(const DSP_FILE&) = delete;
    HANDLE Handle() const { return Handle_; }
    BOOL IsOpen() const { return Handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE Handle_;
};

// The attributes, or FALSE with the error of GetFileAttributesW.
BOOL DspAttributes(LPCWSTR Path, PDWORD Attributes) {
    *Attributes = GetFileAttributesW(Path);
    return *Attributes != INVALID_FILE_ATTRIBUTES;
}

// A read-only file loses the attribute; a missing one is left to the call that follows.
VOID DspClearReadOnly(LPCWSTR Path) {
    DS_KEEP_ERROR keep;
    DWORD attributes;
    if (DspAttributes(Path, &attributes) && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(Path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

BOOL DspIdentity(LPCWSTR Path, LPBY_HANDLE_FILE_INFORMATION Info) {
    DSP_FILE file(Path, 0, DspShareAll, 0);
    return file.IsOpen() && GetFileInformationByHandle(file.Handle(), Info);
}

}  // namespace

BOOL DsFileExists(LPCWSTR Path, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    DWORD attributes;
    return DspAttributes(Path, &attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

BOOL DsDirectoryExists(LPCWSTR Path, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    DWORD attributes;
    return DspAttributes(Path, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

BOOL DsCopyFile(LPCWSTR From, LPCWSTR To, BOOL FailIfExists, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    if (!FailIfExists) DspClearReadOnly(To);
    return CopyFileW(From, To, FailIfExists);
}

BOOL DsMoveFile(LPCWSTR From, LPCWSTR To, DWORD Flags, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    return MoveFileExW(From, To, Flags);
}

BOOL DsDeleteFile(LPCWSTR Path, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    DspClearReadOnly(Path);
    if (DeleteFileW(Path)) return TRUE;
    DS_KEEP_ERROR keep;
    DSP_FILE marked(Path, DELETE, FILE_SHARE_DELETE, FILE_FLAG_DELETE_ON_CLOSE);
    return FALSE;
}

BOOL DsIsSameFile(LPCWSTR Path1, LPCWSTR Path2, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    BY_HANDLE_FILE_INFORMATION info1, info2;
    if (!DspIdentity(Path1, &info1) || !DspIdentity(Path2, &info2)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return info1.dwVolumeSerialNumber == info2.dwVolumeSerialNumber && info1.nFileIndexHigh == info2.nFileIndexHigh &&
           info1.nFileIndexLow == info2.nFileIndexLow;
}

// Read in chunks that overlap by the text's length less one, so a match across two reads is
// seen; the platform's sections are not backed by files, so the file is not mapped.
BOOL DsFileContainsText(LPCWSTR Path, LPCSTR Text, BOOL DisableRedirection) {
    DSP_REDIRECTION_OFF off(DisableRedirection);
    std::string_view text = Text;
    if (text.size() > DspScanChunk) return DspFail(ERROR_INVALID_PARAMETER);  // longer than a read
    DSP_FILE file(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (!file.IsOpen()) return FALSE;
    DSP_HEAP_BUFFER buffer(2 * DspScanChunk);
    if (!buffer.Data()) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    DWORD kept = 0;
    for (;;) {
        DWORD read;
        if (!ReadFile(file.Handle(), buffer.Data() + kept, DspScanChunk, &read, NULL)) return FALSE;
        if (!read) return DspFail(ERROR_NOT_FOUND);
        std::string_view held((const char*)buffer.Data(), kept + read);
        if (held.find(text) != held.npos) return TRUE;
        kept = (DWORD)std::min(held.size(), text.size() - 1);
        memmove(buffer.Data(), buffer.Data() + held.size() - kept, kept);
    }
}
