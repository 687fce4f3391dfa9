// The file services on C: as a standard user's program calls them: the names, attributes,
// status blocks and ranges it hands the system are its own memory.
#pragma once

#include <machine_test.h>
#include <ntos.h>
#include <user_buffer.h>

#include <functional>
#include <string>
#include <string_view>

// One call's records in the program's memory.
struct CFILE_RECORDS {
    IO_STATUS_BLOCK IoStatus;
    HANDLE Handle;
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
    LARGE_INTEGER Offset;
    LARGE_INTEGER Length;
    WCHAR Text[260];
};

class CFileCall {
public:
    CFileCall() : records_(1) {}
    CFILE_RECORDS* operator->() const { return records_.get(); }
    PIO_STATUS_BLOCK IoStatus() const { return &records_->IoStatus; }
    // \??\C:\<Path>, or the path as it stands when it starts with a backslash.
    POBJECT_ATTRIBUTES Attributes(std::u16string_view Path, HANDLE Root = NULL);

private:
    UserBuffer<CFILE_RECORDS> records_;
};

struct CFILE_OPEN {
    ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    ULONG Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG Disposition = FILE_OPEN_IF;
    ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT;
};

// NtCreateFile of a path on C: (see CFileCall::Attributes); the handle on success.
NTSTATUS CFileOpen(std::u16string_view Path, const CFILE_OPEN& Open, HANDLE* Handle, HANDLE Root = NULL);
// A directory of C: made (or opened) for listing and notification, synchronous unless asked.
HANDLE CFileOpenDirectory(std::u16string_view Path, BOOLEAN Overlapped = FALSE);
// An auto-reset event of the program.
HANDLE CFileCreateEvent();
// Whether the event is signalled, without waiting.
BOOLEAN CFileSignalled(HANDLE Event);

class CFileTest : public MachineTest {
protected:
    // Runs Body as a thread of a standard user's program.
    void RunAsUser(std::function<void()> Body) { RunAsProgram({}, std::move(Body)); }
};
