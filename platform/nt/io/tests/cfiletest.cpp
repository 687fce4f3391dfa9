/*
 * Wraps the native file and event calls for tests that run as a program, building the arguments in
 * that program's memory. Attributes fills a call's records, and CFileOpen hands NtCreateFile
 * pointers into them. The CFileCall must outlive the service call, because the attributes point at
 * the name and the name at the text.
 */
#include "cfiletest.h"

POBJECT_ATTRIBUTES CFileCall::Attributes(std::u16string_view Path, HANDLE Root) {
    std::u16string text = Root || (!Path.empty() && Path[0] == u'\\') ? std::u16string(Path)
                                                                       : u"\\??\\C:\\" + std::u16string(Path);
    EXPECT_LT(text.size(), sizeof(records_->Text) / sizeof(WCHAR));
    memcpy(records_->Text, text.data(), text.size() * sizeof(WCHAR));
    records_->Name.Buffer = records_->Text;
    records_->Name.Length = records_->Name.MaximumLength = (USHORT)(text.size() * sizeof(WCHAR));
    InitializeObjectAttributes(&records_->Attributes, &records_->Name, OBJ_CASE_INSENSITIVE, Root, NULL);
    return &records_->Attributes;
}

NTSTATUS CFileOpen(std::u16string_view Path, const CFILE_OPEN& Open, HANDLE* Handle, HANDLE Root) {
    CFileCall call;
    NTSTATUS status = NtCreateFile(&call->Handle, Open.Access | SYNCHRONIZE, call.Attributes(Path, Root),
                                   call.IoStatus(), NULL, 0, Open.Share, Open.Disposition, Open.Options, NULL, 0);
    // On failure *Handle is left untouched, so callers set it beforehand.
    if (NT_SUCCESS(status)) *Handle = call->Handle;
    return status;
}

HANDLE CFileOpenDirectory(std::u16string_view Path, BOOLEAN Overlapped) {
    CFILE_OPEN open;
    open.Access = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | DELETE;
    open.Options = FILE_DIRECTORY_FILE | (Overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT);
    HANDLE handle = NULL;
    EXPECT_EQ(CFileOpen(Path, open, &handle), STATUS_SUCCESS) << "directory";
    return handle;
}

HANDLE CFileCreateEvent() {
    UserBuffer<HANDLE> handle;
    EXPECT_EQ(NtCreateEvent(handle, EVENT_ALL_ACCESS, NULL, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    return *handle;
}

BOOLEAN CFileSignalled(HANDLE Event) {
    UserBuffer<LARGE_INTEGER> zero;
    // A successful wait consumes an auto-reset event's signal, so asking again gives FALSE until
    // it is set anew.
    return NtWaitForSingleObject(Event, FALSE, zero) == STATUS_SUCCESS;
}
