// Renames, copies and hard links. A rename opens the existing name itself (a directory as
// well as a file) and gives it its new full NT name through FileRenameInformation; with
// MOVEFILE_COPY_ALLOWED a rename to another volume copies and deletes. A rename delayed until
// reboot is recorded, as Windows records it, in the Session Manager's
// PendingFileRenameOperations (pairs of NT names, "!" before a target that may be replaced, an
// empty target for a delete); only Administrators and LocalSystem may record one.
#include <vector>

#include "basep.h"

namespace {

// Moves, copies and links files by opening one name and giving the open file another, or by
// copying its data. A move tries a plain rename first and falls back to copy and delete only when
// the volumes differ and the caller allows it; a delayed move touches no file and only extends a
// registry list. Rename and hard link share one routine for building the new name's record. The
// copy path goes through CreateFileW, ReadFile and WriteFile, so its failures arrive in the last
// error, while the rename path passes statuses back.
const char16_t BaseSessionManagerKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char16_t BasePendingRenames[] = u"PendingFileRenameOperations";
// Also the longest stretch copied between two looks at the cancel flag.
constexpr DWORD BaseCopyChunk = 64 * 1024;

// Sets a rename's or a link's record: the new name in full, replacing an existing one only
// when asked.
NTSTATUS BaseSetNewName(HANDLE File, FILE_INFORMATION_CLASS Class, const USER_U16STRING& NewPath, BOOLEAN Replace) {
    ULONG nameBytes = (ULONG)(NewPath.size() * sizeof(WCHAR));
    ULONG length = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + nameBytes;
    std::vector<UCHAR> record(length);
    auto rename = (PFILE_RENAME_INFORMATION)record.data();
    rename->ReplaceIfExists = Replace;
    // NewPath is a full NT name, so there is no directory for it to be relative to.
    rename->RootDirectory = NULL;
    rename->FileNameLength = nameBytes;
    memcpy(rename->FileName, NewPath.c_str(), nameBytes);
    return BaseSetFile(File, record.data(), length, Class);
}

// The calling process's token is LocalSystem's or has the Administrators group enabled.
BOOLEAN BaseIsAdministrator() {
    BASE_USER_RECORD<HANDLE> token;
    // A token that cannot be opened or read counts as not an administrator, so failure denies.
    if (!token || !NT_SUCCESS(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, token.get()))) return FALSE;
    const ULONG length = 4096;
    BASE_USER_RECORD<UCHAR> buffer(length + sizeof(ULONG));
    // The returned length is kept behind the 4096 bytes the queries may fill.
    auto returned = (PULONG)(buffer.get() + length);
    BOOLEAN member = FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (buffer && NT_SUCCESS(NtQueryInformationToken(*token.get(), TokenUser, buffer.get(), length, returned))) {
        PSID user = ((PTOKEN_USER)buffer.get())->User.Sid;
        // LocalSystem is S-1-5-18: the NT authority with exactly one sub-authority. The count is
        // checked first, so that a longer SID that merely begins the same way does not match.
        member = ((PISID)user)->SubAuthorityCount == 1 && !memcmp(&((PISID)user)->IdentifierAuthority, &nt, sizeof(nt)) &&
                 ((PISID)user)->SubAuthority[0] == SECURITY_LOCAL_SYSTEM_RID;
    }
    if (!member && buffer && NT_SUCCESS(NtQueryInformationToken(*token.get(), TokenGroups, buffer.get(), length, returned))) {
        auto groups = (PTOKEN_GROUPS)buffer.get();
        for (ULONG i = 0; i < groups->GroupCount && !member; i++) {
            auto sid = (PISID)groups->Groups[i].Sid;
            // Administrators is S-1-5-32-544, with two sub-authorities. The enabled bit matters:
            // the filtered token of an unelevated administrator still lists the group, but for
            // denying only, and must not pass.
            member = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) && sid->SubAuthorityCount == 2 &&
                     !memcmp(&sid->IdentifierAuthority, &nt, sizeof(nt)) &&
                     sid->SubAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID &&
                     sid->SubAuthority[1] == DOMAIN_ALIAS_RID_ADMINS;
        }
    }
    NtClose(*token.get());
    return member;
}

// What the registry calls on the key read and write, kept in one block for the life of the
// request.
struct BASE_KEY_RECORDS {
    HANDLE Key;
    ULONG Returned;
    UNICODE_STRING Name;
    UNICODE_STRING ValueName;
    OBJECT_ATTRIBUTES Attributes;
};

// The value's strings so far, each with its NUL (the list's final NUL left off), for the new
// pair to follow. A delete's target is an empty string: only the one final NUL goes.
std::u16string BaseReadPendingRenames(BASE_KEY_RECORDS* Records) {
    const ULONG length = 64 * 1024;
    BASE_USER_RECORD<UCHAR> buffer(length);
    if (!buffer) return u"";
    NTSTATUS status = NtQueryValueKey(Records->Key, &Records->ValueName, KeyValuePartialInformation, buffer.get(),
                                      length, &Records->Returned);
    // The value does not exist until a first rename is recorded; the list then starts empty.
    if (!NT_SUCCESS(status)) return u"";
    auto value = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.get();
    if (value->Type != REG_MULTI_SZ) return u"";
    std::u16string strings((const char16_t*)value->Data, value->DataLength / sizeof(WCHAR));
    // A stored list a NUL b NUL NUL comes back as a NUL b NUL. One that ends in a delete, a NUL
    // NUL NUL, must keep two of its three, or the next pair would be read as that delete's target.
    if (strings.size() >= 2 && strings.back() == u'\0' && strings[strings.size() - 2] == u'\0') strings.pop_back();
    return strings;
}

BOOL BaseRecordDelayedRename(LPCWSTR Existing, LPCWSTR New, DWORD Flags) {
    // Checked before any path is converted or the key is opened.
    if (!BaseIsAdministrator()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    USER_U16STRING source, target;
    NTSTATUS status = BaseDosPathToNtPath(Existing, &source);
    // Without a new name target stays empty, and an empty second string is what stands for a
    // delete.
    if (NT_SUCCESS(status) && New) status = BaseDosPathToNtPath(New, &target);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    BASE_USER_RECORD<BASE_KEY_RECORDS> records;
    if (!records) return BaseSetLastNtError(STATUS_NO_MEMORY);
    RtlInitUnicodeString(&records->Name, BaseSessionManagerKey);
    RtlInitUnicodeString(&records->ValueName, BasePendingRenames);
    InitializeObjectAttributes(&records->Attributes, &records->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    // Opens the key when it exists and creates it only if it does not.
    status = NtCreateKey(&records->Key, KEY_QUERY_VALUE | KEY_SET_VALUE, &records->Attributes, 0, NULL,
                         REG_OPTION_NON_VOLATILE, NULL);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // The list is read, extended and written back whole, so earlier pairs keep their place and
    // order.
    std::u16string strings = BaseReadPendingRenames(records.get());
    strings.append(source.c_str(), source.size()).push_back(u'\0');
    if (New && (Flags & MOVEFILE_REPLACE_EXISTING)) strings.push_back(u'!');
    strings.append(target.c_str(), target.size()).push_back(u'\0');
    // Puts back the list's final NUL that the reader took off.
    strings.push_back(u'\0');
    ULONG bytes = (ULONG)(strings.size() * sizeof(WCHAR));
    BASE_USER_RECORD<UCHAR> data(bytes);
    if (!data) status = STATUS_NO_MEMORY;
    // Both outcomes run on to the NtClose below, so the key is not leaked when memory runs out.
    if (data) {
        memcpy(data.get(), strings.data(), bytes);
        status = NtSetValueKey(records->Key, &records->ValueName, 0, REG_MULTI_SZ, data.get(), bytes);
    }
    NtClose(records->Key);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

// The copy's bytes, 64 KiB at a time through process memory, with the progress routine told
// of the stream and of each chunk.
struct BASE_COPY {
    LPPROGRESS_ROUTINE Progress;
    LPVOID Data;
    // May be NULL. It is read again before each chunk, so the caller can set it while the copy
    // runs.
    LPBOOL Cancel;
};

// Each round checks for cancelling, reports progress, tests for the end and then copies one chunk.
// A file of 150000 bytes goes in chunks of 65536, 65536 and 18928, with progress calls at 0,
// 65536, 131072 and 150000. An empty file gets only the first call.
BOOL BaseCopyData(HANDLE Source, HANDLE Target, LARGE_INTEGER Size, BASE_COPY& Copy) {
    BASE_USER_RECORD<UCHAR> chunk(BaseCopyChunk);
    if (!chunk) return BaseSetLastNtError(STATUS_NO_MEMORY);
    LARGE_INTEGER done = {};
    DWORD reason = CALLBACK_STREAM_SWITCH;
    for (;;) {
        if (Copy.Cancel && *Copy.Cancel) {
            SetLastError(ERROR_REQUEST_ABORTED);
            return FALSE;
        }
        if (Copy.Progress) {
            // The file counts as a single stream, number 1, so the total and the stream figures
            // are the same.
            DWORD answer = Copy.Progress(Size, done, Size, done, 1, reason, Source, Target, Copy.Data);
            if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP) {
                SetLastError(ERROR_REQUEST_ABORTED);
                return FALSE;
            }
            // Silences the remaining calls while the copy itself goes on.
            if (answer == PROGRESS_QUIET) Copy.Progress = NULL;
        }
        reason = CALLBACK_CHUNK_FINISHED;
        // Tested after the report, so that the last chunk is also announced and may still be
        // cancelled.
        if (done.QuadPart >= Size.QuadPart) return TRUE;
        DWORD read = 0, written = 0;
        if (!ReadFile(Source, chunk.get(), BaseCopyChunk, &read, NULL)) return FALSE;
        if (!read) return TRUE;  // the source shrank under the copy
        if (!WriteFile(Target, chunk.get(), read, &written, NULL)) return FALSE;
        done.QuadPart += written;
    }
}

// A new file of the source's attributes and last write time; a failed copy leaves none.
BOOL BaseCopyFile(LPCWSTR Existing, LPCWSTR New, BOOLEAN FailIfExists, BASE_COPY& Copy, BOOLEAN WriteThrough) {
    // Writers are not shared with, so the source cannot be opened for writing during the copy.
    // Without backup semantics a directory fails to open here, so moving a directory to another
    // volume fails.
    HANDLE source = CreateFileW(Existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    NTSTATUS status = BaseQueryFile(source, &basic, sizeof(basic), FileBasicInformation);
    if (NT_SUCCESS(status)) status = BaseQueryFile(source, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        NtClose(source);
        return BaseSetLastNtError(status);
    }
    DWORD attributes = basic.FileAttributes & ~FILE_ATTRIBUTE_DIRECTORY;
    // DELETE access is needed to remove the target again after a failure, and sharing nothing
    // keeps others from opening it half written.
    HANDLE target = CreateFileW(New, GENERIC_WRITE | DELETE, 0, NULL, FailIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                (attributes ? attributes : FILE_ATTRIBUTE_NORMAL) |
                                    (WriteThrough ? FILE_FLAG_WRITE_THROUGH : 0),
                                NULL);
    if (target == INVALID_HANDLE_VALUE) {
        NtClose(source);
        return FALSE;
    }
    BOOL copied = BaseCopyData(source, target, standard.EndOfFile, Copy);
    if (copied) {
        // The fields left at zero mean no change. The time is set after the data because each
        // write would move it on.
        FILE_BASIC_INFORMATION times = {};
        times.LastWriteTime = basic.LastWriteTime;
        status = BaseSetFile(target, &times, sizeof(times), FileBasicInformation);
        copied = NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
    }
    if (!copied) {
        // Kept across the cleanup so that the caller learns why the copy failed.
        DWORD error = GetLastError();
        FILE_DISPOSITION_INFORMATION disposition = {TRUE};
        // Only marks the file; it goes when the target handle is closed below.
        BaseSetFile(target, &disposition, sizeof(disposition), FileDispositionInformation);
        SetLastError(error);
    }
    NtClose(target);
    NtClose(source);
    return copied;
}

// Returns the status instead of setting the last error, because MoveFileExW must recognise
// STATUS_NOT_SAME_DEVICE. The new name is converted before the open, so a bad one leaves no handle
// behind.
NTSTATUS BaseRename(LPCWSTR Existing, LPCWSTR New, DWORD Flags) {
    USER_U16STRING target;
    NTSTATUS status = BaseDosPathToNtPath(New, &target);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    // FILE_OPEN_REPARSE_POINT makes the rename act on a link itself and not on what it points to.
    status = BaseOpenDosPath(Existing, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = BaseSetNewName(handle, FileRenameInformation, target, (Flags & MOVEFILE_REPLACE_EXISTING) != 0);
    NtClose(handle);
    return status;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        // A delayed entry is only a pair of names, so a copy between volumes cannot be promised
        // for it.
        if (dwFlags & MOVEFILE_COPY_ALLOWED) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return BaseRecordDelayedRename(lpExistingFileName, lpNewFileName, dwFlags);
    }
    // A missing new name means delete, which only the delayed form above accepts.
    if (!lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    NTSTATUS status = BaseRename(lpExistingFileName, lpNewFileName, dwFlags);
    if (status == STATUS_NOT_SAME_DEVICE && (dwFlags & MOVEFILE_COPY_ALLOWED)) {
        // No progress routine and no cancel flag: the fallback copy runs without reports.
        BASE_COPY copy = {};
        if (!BaseCopyFile(lpExistingFileName, lpNewFileName, !(dwFlags & MOVEFILE_REPLACE_EXISTING), copy,
                          (dwFlags & MOVEFILE_WRITE_THROUGH) != 0))
            return FALSE;
        // The source is deleted only after a complete copy. If the delete fails, the move reports
        // that failure and both files remain.
        return DeleteFileW(lpExistingFileName);
    }
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    // Allows the copy between volumes but no replacement, so an existing target makes the move
    // fail.
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine,
                 LPVOID lpData, LPBOOL pbCancel, DWORD dwCopyFlags) {
    BASE_COPY copy = {lpProgressRoutine, lpData, pbCancel};
    return BaseCopyFile(lpExistingFileName, lpNewFileName, (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0, copy, FALSE);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    return CopyFileExW(lpExistingFileName, lpNewFileName, NULL, NULL, NULL,
                       bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

// The new name comes first here and the existing file second, the reverse of the move and copy
// calls.
BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    USER_U16STRING target;
    NTSTATUS status = BaseDosPathToNtPath(lpFileName, &target);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    HANDLE handle;
    status = BaseOpenDosPath(lpExistingFileName, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_NON_DIRECTORY_FILE, &handle);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // Replace is FALSE, so a name already in use is left alone and reported as
    // ERROR_ALREADY_EXISTS.
    status = BaseSetNewName(handle, FileLinkInformation, target, FALSE);
    NtClose(handle);
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
