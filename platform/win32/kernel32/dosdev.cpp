// DOS device names: the symbolic links of \?? (the caller's logon session's names in front of
// the global ones). QueryDosDeviceW reads a name's target, or lists every name; DefineDosDeviceW
// makes a name (its target a DOS path, or an NT one with DDD_RAW_TARGET_PATH) in the caller's
// session, replacing one of the same name there, and removes one; GetLogicalDrives lists the
// drive letters named.
#include <set>
#include <vector>

#include "basep.h"

namespace {

struct BASE_LINK_RECORDS {
    HANDLE Handle;
    ULONG Returned;
    ULONG Context;
    UNICODE_STRING Name;
    UNICODE_STRING Target;
    OBJECT_ATTRIBUTES Attributes;
};

// Room for 2048 UTF-16 units; the query of a longer target fails instead of cutting it short.
constexpr USHORT BaseLinkTargetBytes = 4096;

// Opens \??\Name (a directory when Name is empty) in the records.
NTSTATUS BaseOpenDosName(BASE_LINK_RECORDS* Records, const USER_U16STRING& Path, ACCESS_MASK Access, BOOLEAN Directory) {
    Records->Name.Buffer = (PWCH)Path.c_str();
    Records->Name.Length = Records->Name.MaximumLength = (USHORT)(Path.size() * sizeof(WCHAR));
    InitializeObjectAttributes(&Records->Attributes, &Records->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    return Directory ? NtOpenDirectoryObject(&Records->Handle, Access, &Records->Attributes)
                     : NtOpenSymbolicLinkObject(&Records->Handle, Access, &Records->Attributes);
}

NTSTATUS BaseQueryDosName(const std::u16string& Name, std::u16string* Target) {
    BASE_USER_RECORD<BASE_LINK_RECORDS> records(sizeof(BASE_LINK_RECORDS) + BaseLinkTargetBytes);
    if (!records) return STATUS_NO_MEMORY;
    USER_U16STRING path = u"\\??\\";
    path.append(Name.data(), Name.size());
    NTSTATUS status = BaseOpenDosName(records.get(), path, SYMBOLIC_LINK_QUERY, FALSE);
    if (!NT_SUCCESS(status)) return status;
    // The target's text goes into the extra bytes allocated straight after the record.
    records->Target.Buffer = (PWCH)(records.get() + 1);
    records->Target.MaximumLength = BaseLinkTargetBytes;
    status = NtQuerySymbolicLinkObject(records->Handle, &records->Target, &records->Returned);
    NtClose(records->Handle);
    // Length counts bytes and the text need not end in a NUL, so the unit count is taken from it.
    // Target is left untouched on failure.
    if (NT_SUCCESS(status)) Target->assign(records->Target.Buffer, records->Target.Length / sizeof(WCHAR));
    return status;
}

// The names of one object directory.
NTSTATUS BaseListDirectory(const char16_t* Directory, std::set<std::u16string>* Names) {
    const ULONG length = 16 * 1024;
    BASE_USER_RECORD<BASE_LINK_RECORDS> records(sizeof(BASE_LINK_RECORDS) + length);
    if (!records) return STATUS_NO_MEMORY;
    NTSTATUS status = BaseOpenDosName(records.get(), Directory, DIRECTORY_QUERY, TRUE);
    if (!NT_SUCCESS(status)) return status;
    auto buffer = (POBJECT_DIRECTORY_INFORMATION)(records.get() + 1);
    // The first call restarts the scan; later ones go on from the position the service keeps in
    // Context, so Context must not be changed between calls.
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        status = NtQueryDirectoryObject(records->Handle, buffer, length, FALSE, restart, &records->Context,
                                        &records->Returned);
        if (!NT_SUCCESS(status)) break;
        // An entry with an empty name ends each batch.
        for (auto entry = buffer; entry->Name.Length; entry++)
            Names->insert(std::u16string(entry->Name.Buffer, entry->Name.Length / sizeof(WCHAR)));
        // STATUS_MORE_ENTRIES is a success status that means the buffer filled up first; any other
        // success ends the listing.
        if (status != STATUS_MORE_ENTRIES) break;
    }
    NtClose(records->Handle);
    // STATUS_NO_MORE_ENTRIES is no success status by NT_SUCCESS, but here it only marks the end,
    // as for an empty directory.
    return status == STATUS_NO_MORE_ENTRIES || NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// A multi-string: each string and its NUL, and a final NUL; 0 with ERROR_INSUFFICIENT_BUFFER
// when it does not fit.
DWORD BasePutMultiString(const std::vector<std::u16string>& Strings, LPWSTR Buffer, DWORD Max) {
    std::u16string all;
    // The strings "A:" and "C:" become A : NUL C : NUL NUL, which is 7 units; that is both the
    // least Max accepted and the value returned.
    for (const std::u16string& string : Strings) all.append(string).push_back(u'\0');
    all.push_back(u'\0');
    if (all.size() > Max) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(Buffer, all.data(), all.size() * sizeof(WCHAR));
    return (DWORD)all.size();
}

BOOL BaseRemoveDosName(const std::u16string& Name, const std::u16string* ExactTarget) {
    // With ExactTarget the name goes only if its present target matches it unit for unit, case
    // included; with NULL it goes whatever it leads to.
    if (ExactTarget) {
        std::u16string target;
        NTSTATUS status = BaseQueryDosName(Name, &target);
        if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
        if (target != *ExactTarget) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    BASE_USER_RECORD<BASE_LINK_RECORDS> records;
    if (!records) return BaseSetLastNtError(STATUS_NO_MEMORY);
    USER_U16STRING path = u"\\??\\";
    path.append(Name.data(), Name.size());
    NTSTATUS status = BaseOpenDosName(records.get(), path, DELETE, FALSE);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // A permanent link outlives its handles. Once it is temporary, the object manager drops the
    // name when the last handle closes, here normally the NtClose that follows.
    status = NtMakeTemporaryObject(records->Handle);
    NtClose(records->Handle);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

}  // namespace

DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    if (lpDeviceName) {
        std::u16string target;
        NTSTATUS status = BaseQueryDosName(lpDeviceName, &target);
        if (!NT_SUCCESS(status)) {
            BaseSetLastNtError(status);
            return 0;
        }
        // A single target is written as a list of one, so it ends in two NULs and the count
        // returned includes both.
        return BasePutMultiString({target}, lpTargetPath, ucchMax);
    }
    std::set<std::u16string> names;
    // A name present in both directories is listed once, because the set merges duplicates.
    NTSTATUS status = BaseListDirectory(u"\\??", &names);
    if (NT_SUCCESS(status)) status = BaseListDirectory(u"\\GLOBAL??", &names);
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return 0;
    }
    return BasePutMultiString(std::vector<std::u16string>(names.begin(), names.end()), lpTargetPath, ucchMax);
}

BOOL DefineDosDeviceW(DWORD dwFlags, LPCWSTR lpDeviceName, LPCWSTR lpTargetPath) {
    // Only a removal may come without a target.
    if (!lpDeviceName || !*lpDeviceName || (!lpTargetPath && !(dwFlags & DDD_REMOVE_DEFINITION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    USER_U16STRING target;
    // The target is converted before the removal branch, so an exact match compares NT paths, the
    // form in which links store them.
    if (lpTargetPath) {
        NTSTATUS status = STATUS_SUCCESS;
        if (dwFlags & DDD_RAW_TARGET_PATH) target = lpTargetPath;
        else status = BaseDosPathToNtPath(lpTargetPath, &target);
        if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    }
    std::u16string name(lpDeviceName);
    if (dwFlags & DDD_REMOVE_DEFINITION) {
        std::u16string exact(target.c_str(), target.size());
        return BaseRemoveDosName(name, (dwFlags & DDD_EXACT_MATCH_ON_REMOVE) && lpTargetPath ? &exact : NULL);
    }
    std::u16string existing;
    // The create below does not ask to open an existing object and would fail on a name already
    // taken, so the old link has to go first.
    if (NT_SUCCESS(BaseQueryDosName(name, &existing)) && !BaseRemoveDosName(name, NULL)) return FALSE;
    BASE_USER_RECORD<BASE_LINK_RECORDS> records;
    if (!records) return BaseSetLastNtError(STATUS_NO_MEMORY);
    USER_U16STRING path = u"\\??\\";
    path.append(name.data(), name.size());
    records->Name.Buffer = (PWCH)path.c_str();
    records->Name.Length = records->Name.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
    records->Target.Buffer = (PWCH)target.c_str();
    records->Target.Length = records->Target.MaximumLength = (USHORT)(target.size() * sizeof(WCHAR));
    // OBJ_PERMANENT keeps the link after its handle is closed below; without it the name would
    // vanish at once.
    InitializeObjectAttributes(&records->Attributes, &records->Name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    NTSTATUS status =
        NtCreateSymbolicLinkObject(&records->Handle, SYMBOLIC_LINK_ALL_ACCESS, &records->Attributes, &records->Target);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    NtClose(records->Handle);
    return TRUE;
}

DWORD GetLogicalDrives(void) {
    DWORD drives = 0;
    for (char16_t letter = u'A'; letter <= u'Z'; letter++) {
        std::u16string target;
        // Bit 0 stands for A:, so a machine with only C: and D: gives 4 + 8 = 12. A letter whose
        // link cannot be read counts as absent.
        if (NT_SUCCESS(BaseQueryDosName(std::u16string(1, letter) + u":", &target))) drives |= 1u << (letter - u'A');
    }
    return drives;
}
