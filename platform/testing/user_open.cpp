/*
 * Builds each argument of the open in user memory, since NtCreateFile probes the pointers of a
 * user-mode caller.
 */
#include "user_open.h"

#include <ntifs.h>

#include "user_buffer.h"

NTSTATUS UserOpenPath(std::u16string_view Path) {
    // The name and attributes only point at this text, so it must outlive the call.
    UserBuffer<WCHAR> text = UserString(Path);
    UserBuffer<UNICODE_STRING> name;
    RtlInitUnicodeString(name.get(), text.get());
    UserBuffer<OBJECT_ATTRIBUTES> attributes;
    InitializeObjectAttributes(attributes.get(), name.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    UserBuffer<HANDLE> handle;
    NTSTATUS status = NtCreateFile(handle.get(), FILE_READ_DATA | SYNCHRONIZE, attributes.get(), iosb.get(), NULL, 0,
                                   FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (NT_SUCCESS(status)) NtClose(*handle);
    return status;
}
