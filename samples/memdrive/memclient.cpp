// The memory drive's client: a standard user's program that works on M: through Win32 and
// prints each step with what it found.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr char16_t NotesPath[] = u"M:\\notes.txt";
constexpr char16_t DirectoryPath[] = u"M:\\Docs";
constexpr char16_t ReportPath[] = u"M:\\Docs\\report.txt";

// The program's own memory for what it hands the system.
struct PROGRAM_BUFFER {
    // The parameter hides the member of the same name, so the allocation uses the size passed in.
    explicit PROGRAM_BUFFER(DWORD Size) : Size(Size) { Data = (char*)HeapAlloc(GetProcessHeap(), 0, Size); }
    ~PROGRAM_BUFFER() { HeapFree(GetProcessHeap(), 0, Data); }
    // A copy would hold the same block and free it a second time.
    PROGRAM_BUFFER(const PROGRAM_BUFFER&) = delete;
    PROGRAM_BUFFER& operator=(const PROGRAM_BUFFER&) = delete;
    char* Data;
    DWORD Size;
};

// Call this directly after the step, since it prints the thread's last error, which another call
// may change. It hands Done back so that steps can be chained with &&.
BOOL Report(const char* Step, BOOL Done) {
    if (Done) {
        printf("client: %s\n", Step);
    } else {
        printf("client: %s failed (error %u)\n", Step, (unsigned)GetLastError());
    }
    fflush(stdout);
    return Done;
}

BOOL WriteText(HANDLE File, const std::string& Text) {
    // The extra byte keeps the allocation above zero for an empty text; it is not written to the
    // file.
    PROGRAM_BUFFER buffer((DWORD)Text.size() + 1);
    memcpy(buffer.Data, Text.data(), Text.size());
    DWORD* written = (DWORD*)HeapAlloc(GetProcessHeap(), 0, sizeof(DWORD));
    // A write that succeeds but takes fewer bytes than asked counts as failed.
    BOOL done = WriteFile(File, buffer.Data, (DWORD)Text.size(), written, NULL) && *written == Text.size();
    HeapFree(GetProcessHeap(), 0, written);
    return done;
}

// The file from its position to its end.
std::string ReadText(HANDLE File) {
    // The loop takes up to 4096 bytes a round and stops at a read of zero bytes. A failed read
    // stops it too, and the text read so far is returned.
    PROGRAM_BUFFER buffer(4096);
    DWORD* read = (DWORD*)HeapAlloc(GetProcessHeap(), 0, sizeof(DWORD));
    std::string text;
    while (ReadFile(File, buffer.Data, buffer.Size, read, NULL) && *read) text.append(buffer.Data, *read);
    HeapFree(GetProcessHeap(), 0, read);
    return text;
}

// While such a handle is open, others may open the file for reading but not for writing or
// deleting.
HANDLE Open(PCWSTR Path, DWORD Access, DWORD Disposition, DWORD Flags = 0) {
    return CreateFileW(Path, Access, FILE_SHARE_READ, NULL, Disposition, Flags, NULL);
}

BOOL WriteNew(PCWSTR Path, const std::string& Text, const char* Step) {
    HANDLE file = Open(Path, GENERIC_WRITE, CREATE_ALWAYS);
    BOOL done = file != INVALID_HANDLE_VALUE && WriteText(file, Text);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return Report(Step, done);
}

BOOL ReadBack(PCWSTR Path, const char* Name) {
    HANDLE file = Open(Path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return Report(Name, FALSE);
    std::string text = ReadText(file);
    CloseHandle(file);
    // The count covers bytes that %s would not show, since printing stops at the first NUL.
    printf("client: %s holds %zu bytes: \"%s\"\n", Name, text.size(), text.c_str());
    fflush(stdout);
    return TRUE;
}

BOOL Truncate(PCWSTR Path, const std::string& Text) {
    // Truncating needs write access; read access is there for ReadText, which shows that nothing
    // is left. An empty file leaves the position at 0, so the new text starts at the beginning.
    HANDLE file = Open(Path, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return Report("truncate notes.txt", FALSE);
    std::string left = ReadText(file);
    printf("client: truncated notes.txt to %zu bytes\n", left.size());
    BOOL done = WriteText(file, Text);
    CloseHandle(file);
    return Report("wrote notes.txt anew", done);
}

BOOL Flush(PCWSTR Path) {
    HANDLE file = Open(Path, GENERIC_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return Report("flush notes.txt", FALSE);
    // A fresh handle starts at position 0, so these 7 bytes overwrite the 5 of "Hello" and
    // lengthen the file to 7.
    BOOL done = WriteText(file, "Flushed") && FlushFileBuffers(file);
    CloseHandle(file);
    return Report("flushed notes.txt", done);
}

BOOL DeleteOnClose(PCWSTR Path, const char* Step) {
    // A directory can be opened only with backup semantics, and delete-on-close requires DELETE
    // access. The deletion is asked for by closing the handle.
    HANDLE file = Open(Path, DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS);
    BOOL done = file != INVALID_HANDLE_VALUE && CloseHandle(file);
    return Report(Step, done);
}

// The reopen of a deleted file fails as it should.
BOOL ReopenDeleted(PCWSTR Path) {
    HANDLE file = Open(Path, GENERIC_READ, OPEN_EXISTING);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return Report("reopen of the deleted notes.txt is refused", FALSE);
    }
    printf("client: reopening notes.txt: error %u (the file is gone)\n", (unsigned)GetLastError());
    fflush(stdout);
    // Only this error passes; a missing directory, ERROR_PATH_NOT_FOUND, would fail the step.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

BOOL MemDriveClientSteps() {
    // The first failed step ends the chain, and the order matters: notes.txt holds 21 bytes, then
    // 5, then 7. Docs must exist before the report is written and be empty again before it is
    // deleted.
    return WriteNew(NotesPath, "Hello from the client", "wrote notes.txt") && ReadBack(NotesPath, "notes.txt") &&
           Truncate(NotesPath, "Hello") && ReadBack(NotesPath, "notes.txt") && Flush(NotesPath) &&
           ReadBack(NotesPath, "notes.txt") && Report("made Docs", CreateDirectoryW(DirectoryPath, NULL)) &&
           WriteNew(ReportPath, "A report", "wrote Docs\\report.txt") && ReadBack(ReportPath, "Docs\\report.txt") &&
           DeleteOnClose(ReportPath, "deleted Docs\\report.txt") && DeleteOnClose(DirectoryPath, "deleted Docs") &&
           DeleteOnClose(NotesPath, "deleted notes.txt") && ReopenDeleted(NotesPath);
}
