// Key names: the predefined keys, the keys this library opened, and the registry views of a
// 64-bit Windows. A 32-bit process there sees HKLM\SOFTWARE through its 32-bit view,
// HKLM\SOFTWARE\Wow6432Node, unless it asks for KEY_WOW64_64KEY; KEY_WOW64_32KEY asks any
// process for the 32-bit view. All other keys are shared by both views.
#include <platform/usermode.h>

#include <map>
#include <mutex>

#include "advp.h"

namespace {

constexpr std::u16string_view AdvpMachinePath = u"\\Registry\\Machine";
constexpr std::u16string_view AdvpUsersPath = u"\\Registry\\User";
// The machine's classes alone: no user loads a profile hive with classes of its own.
constexpr std::u16string_view AdvpClassesPath = u"\\Registry\\Machine\\SOFTWARE\\Classes";
constexpr std::u16string_view AdvpSoftware = u"\\Registry\\Machine\\SOFTWARE";
constexpr std::u16string_view AdvpWow64Node = u"Wow6432Node";

struct ADVP_OPENED_KEY {
    std::u16string Path;
    REGSAM View;
};

std::mutex AdvpKeysLock;
std::map<HKEY, ADVP_OPENED_KEY> AdvpOpenedKeys;

BOOLEAN AdvpEqualInsensitive(std::u16string_view A, std::u16string_view B) {
    if (A.size() != B.size()) return FALSE;
    for (SIZE_T i = 0; i < A.size(); i++) {
        if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i])) return FALSE;
    }
    return TRUE;
}

// "S-1-5-21-..." of a SID.
std::u16string AdvpSidText(PSID Sid) {
    PISID sid = (PISID)Sid;
    ULONGLONG authority = 0;
    for (UCHAR byte : sid->IdentifierAuthority.Value) authority = authority << 8 | byte;
    std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
    for (UCHAR i = 0; i < sid->SubAuthorityCount; i++) text += "-" + std::to_string(sid->SubAuthority[i]);
    return std::u16string(text.begin(), text.end());
}

// The current user's key, \Registry\User\<SID>. The machine loads no profile hives: the
// user's key is made on first use, as logging on would have loaded it.
LSTATUS AdvpCurrentUserPath(std::u16string* Path) {
    HANDLE token;
    NTSTATUS status = NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    UCHAR buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ULONG length;
    status = NtQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &length);
    NtClose(token);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    *Path = std::u16string(AdvpUsersPath) + u"\\" + AdvpSidText(((PTOKEN_USER)buffer)->User.Sid);
    USER_U16STRING asked(Path->begin(), Path->end());
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, asked.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key;
    status = NtCreateKey(&key, KEY_QUERY_VALUE, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    NtClose(key);
    return ERROR_SUCCESS;
}

LSTATUS AdvpPredefinedPath(HKEY Key, std::u16string* Path) {
    if (Key == HKEY_LOCAL_MACHINE) *Path = AdvpMachinePath;
    else if (Key == HKEY_CLASSES_ROOT) *Path = AdvpClassesPath;
    else if (Key == HKEY_USERS) *Path = AdvpUsersPath;
    else if (Key == HKEY_CURRENT_USER) return AdvpCurrentUserPath(Path);
    else return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

BOOLEAN AdvpWants32BitView(REGSAM View) {
    if (!MachineUserIs64BitSystem()) return FALSE;
    if (View & KEY_WOW64_32KEY) return TRUE;
    return MachineUserIsWow64Process() && !(View & KEY_WOW64_64KEY);
}

// HKLM\SOFTWARE[\rest] -> HKLM\SOFTWARE\Wow6432Node[\rest]; a path already in that node stays.
VOID AdvpApply32BitView(std::u16string* Path) {
    std::u16string_view path = *Path;
    if (path.size() < AdvpSoftware.size() || !AdvpEqualInsensitive(path.substr(0, AdvpSoftware.size()), AdvpSoftware))
        return;
    std::u16string_view rest = path.substr(AdvpSoftware.size());
    if (!rest.empty() && rest[0] != u'\\') return;
    std::u16string_view next = rest.empty() ? rest : rest.substr(1, rest.find(u'\\', 1) - 1);
    if (AdvpEqualInsensitive(next, AdvpWow64Node)) return;
    Path->insert(AdvpSoftware.size(), u"\\" + std::u16string(AdvpWow64Node));
}

BOOLEAN AdvpRememberedKey(HKEY Key, ADVP_OPENED_KEY* Opened) {
    std::lock_guard<std::mutex> guard(AdvpKeysLock);
    auto found = AdvpOpenedKeys.find(Key);
    if (found == AdvpOpenedKeys.end()) return FALSE;
    *Opened = found->second;
    return TRUE;
}

}  // namespace

BOOLEAN AdvpIsPredefinedKey(HKEY Key) { return ((ULONG_PTR)Key & 0xFFFFFFFF80000000ULL) == 0xFFFFFFFF80000000ULL; }

LSTATUS AdvpResolveKey(HKEY Parent, LPCWSTR SubKey, REGSAM Access, ADVP_KEY_NAME* Name) {
    std::u16string_view subKey = SubKey ? SubKey : u"";
    Name->Root = NULL;
    Name->View = Access & KEY_WOW64_RES;
    ADVP_OPENED_KEY parent;
    if (AdvpIsPredefinedKey(Parent)) {
        LSTATUS error = AdvpPredefinedPath(Parent, &Name->Path);
        if (error != ERROR_SUCCESS) return error;
    } else if (AdvpRememberedKey(Parent, &parent)) {
        Name->Path = parent.Path;
        if (!Name->View) Name->View = parent.View;
    } else {
        // A key opened elsewhere: the name is relative to its handle and sees no view.
        Name->Root = Parent;
        Name->Path = subKey;
        Name->KnownLength = 0;
        return ERROR_SUCCESS;
    }
    Name->KnownLength = Name->Path.size();
    // The classes key is made with the first class registered below it.
    if (Parent == HKEY_CLASSES_ROOT) Name->KnownLength = AdvpMachinePath.size();
    if (!subKey.empty()) Name->Path.append(u"\\").append(subKey);
    if (AdvpWants32BitView(Name->View)) AdvpApply32BitView(&Name->Path);
    return ERROR_SUCCESS;
}

POBJECT_ATTRIBUTES AdvpKeyAttributes(ADVP_KEY_NAME* Name, SIZE_T Length) {
    Name->Asked.assign(Name->Path, 0, Length);
    Name->Name.Buffer = Name->Asked.data();
    Name->Name.Length = Name->Name.MaximumLength = (USHORT)(Length * sizeof(WCHAR));
    InitializeObjectAttributes(&Name->Attributes, &Name->Name, OBJ_CASE_INSENSITIVE, Name->Root, NULL);
    return &Name->Attributes;
}

VOID AdvpRememberKey(HKEY Key, const ADVP_KEY_NAME& Name) {
    if (Name.Root) return;
    std::lock_guard<std::mutex> guard(AdvpKeysLock);
    AdvpOpenedKeys[Key] = {Name.Path, Name.View};
}

VOID AdvpForgetKey(HKEY Key) {
    std::lock_guard<std::mutex> guard(AdvpKeysLock);
    AdvpOpenedKeys.erase(Key);
}
