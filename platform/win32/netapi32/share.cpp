// Disk shares kept where the server service keeps them: a REG_MULTI_SZ value per share under
// LanmanServer\Shares and its self-relative security descriptor under Shares\Security. The
// server's checks are made in the caller's process: Administrators only, one share a name
// (adds and deletes serialised, as the one server service serialises them). A temporary share
// is kept as any other, its type with it.
#include <lmshare.h>
#include <winternl.h>
#include <string.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Adds, deletes and reads back shares as registry values. Each of the three calls first refuses a
// remote server, bad arguments and callers who are not administrators, and then takes
// NetpSharesLock around its registry work. NetShareAdd encodes a share with NetpShareValue, and
// NetShareGetInfo decodes it with NetpItem and NetpNumber, so the item names must agree on both
// sides. The result of a read is a single heap block that the caller returns through
// NetApiBufferFree.
constexpr const char16_t* NetpSharesKey = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
constexpr const char16_t* NetpSecurityKey = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares\\Security";
// Counted in UTF-16 units, without the terminator.
constexpr SIZE_T NetpMaxShareName = 80;

std::mutex NetpSharesLock;

BOOLEAN NetpIsLocal(LMSTR Server) { return !Server || !*Server; }

BOOL NetpCallerIsAdministrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
        return FALSE;
    }
    BOOL member = FALSE;
    // A NULL token means the calling thread's effective identity, so impersonation counts, and the
    // group must be enabled in it. A failed check is taken as not a member.
    if (!CheckTokenMembership(NULL, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member;
}

BOOLEAN NetpValidName(LPCWSTR Name) {
    // NULL becomes the empty name, so the one emptiness test refuses both and callers need no NULL
    // check of their own.
    std::u16string_view name = Name ? Name : u"";
    return !name.empty() && name.size() <= NetpMaxShareName && name.find_first_of(u"\\/:*?\"<>|") == name.npos;
}

// The folder exists: it opens as a directory.
BOOLEAN NetpFolderExists(LPCWSTR Path) {
    HANDLE folder = CreateFileW(Path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (folder == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(folder);
    return TRUE;
}

// The descriptor as it is kept: self-relative, validated. Empty for none.
NET_API_STATUS NetpSelfRelative(PSECURITY_DESCRIPTOR Descriptor, std::vector<BYTE>* Kept) {
    Kept->clear();
    if (!Descriptor) return NERR_Success;
    if (!RtlValidSecurityDescriptor(Descriptor)) return ERROR_INVALID_SECURITY_DESCR;
    // A self-relative descriptor is one contiguous block whose parts are found by offset, so a
    // plain byte copy stays valid.
    if (((PISECURITY_DESCRIPTOR)Descriptor)->Control & SE_SELF_RELATIVE) {
        ULONG length = RtlLengthSecurityDescriptor(Descriptor);
        Kept->assign((PBYTE)Descriptor, (PBYTE)Descriptor + length);
        return NERR_Success;
    }
    ULONG length = 0;
    // This call has no buffer and is made for the length it reports, so its status is ignored; the
    // status of the second call decides.
    RtlAbsoluteToSelfRelativeSD(Descriptor, NULL, &length);
    Kept->resize(length);
    NTSTATUS status = RtlAbsoluteToSelfRelativeSD(Descriptor, Kept->data(), &length);
    return NT_SUCCESS(status) ? NERR_Success : ERROR_INVALID_SECURITY_DESCR;
}

// Five uses of C:\d with no remark and type 0 become MaxUses=5, Path=C:\d, Permissions=0, Remark=
// and Type=0, each closed by a null, with one more null to end the REG_MULTI_SZ list. The path
// must not be NULL, which NetShareAdd has checked; the remark may be.
std::u16string NetpShareValue(const SHARE_INFO_502& Share) {
    std::u16string value;
    auto add = [&](std::u16string_view Item) { value.append(Item).push_back(u'\0'); };
    std::string maxUses = std::to_string(Share.shi502_max_uses);  // unlimited is 4294967295
    add(u"MaxUses=" + std::u16string(maxUses.begin(), maxUses.end()));
    add(std::u16string(u"Path=") + Share.shi502_path);
    add(u"Permissions=0");
    add(std::u16string(u"Remark=") + (Share.shi502_remark ? Share.shi502_remark : u""));
    // The number keeps the temporary bit: a temporary disk share is stored as 1073741824
    // (0x40000000).
    std::string type = std::to_string(Share.shi502_type);
    add(u"Type=" + std::u16string(type.begin(), type.end()));
    value.push_back(u'\0');
    return value;
}

// The "Name=" item of a share's value.
std::u16string NetpItem(std::u16string_view Value, std::u16string_view Name) {
    for (SIZE_T at = 0; at < Value.size();) {
        SIZE_T end = Value.find(u'\0', at);
        std::u16string_view item = Value.substr(at, end == Value.npos ? Value.npos : end - at);
        // Requiring "=" right after the name makes this a whole-name match, so "Path" does not
        // pick up an item such as "PathX=1". A missing item and an empty one both come back as
        // empty text.
        if (item.size() > Name.size() && item.substr(0, Name.size()) == Name && item[Name.size()] == u'=') {
            return std::u16string(item.substr(Name.size() + 1));
        }
        if (end == Value.npos) break;
        at = end + 1;
    }
    return {};
}

LSTATUS NetpReadValue(LPCWSTR KeyName, LPCWSTR Name, std::vector<BYTE>* Data) {
    HKEY key;
    // KEY_WOW64_64KEY, used by the write and delete helpers too, makes 32-bit and 64-bit callers
    // work on the same registry view.
    LSTATUS error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyName, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (error != ERROR_SUCCESS) return error;
    DWORD type, size = 0;
    error = RegQueryValueExW(key, Name, NULL, &type, NULL, &size);
    if (error == ERROR_SUCCESS) {
        Data->resize(size);
        error = RegQueryValueExW(key, Name, NULL, &type, Data->data(), &size);
    }
    RegCloseKey(key);
    return error;
}

LSTATUS NetpWriteValue(LPCWSTR KeyName, LPCWSTR Name, DWORD Type, const void* Data, DWORD Size) {
    HKEY key;
    LSTATUS error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyName, 0, NULL, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, NULL,
                                    &key, NULL);
    if (error != ERROR_SUCCESS) return error;
    error = RegSetValueExW(key, Name, 0, Type, (const BYTE*)Data, Size);
    RegCloseKey(key);
    return error;
}

LSTATUS NetpDeleteValue(LPCWSTR KeyName, LPCWSTR Name) {
    HKEY key;
    LSTATUS error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyName, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (error != ERROR_SUCCESS) return error;
    error = RegDeleteValueW(key, Name);
    RegCloseKey(key);
    return error;
}

// Characters other than digits are skipped and empty text gives 0. The largest number
// NetpShareValue writes, 4294967295, just fits a DWORD.
DWORD NetpNumber(std::u16string_view Text) {
    DWORD number = 0;
    for (char16_t c : Text) {
        if (c >= u'0' && c <= u'9') number = number * 10 + (c - u'0');
    }
    return number;
}

NET_API_STATUS NetpParameterError(LPDWORD ParameterError, DWORD Parameter) {
    if (ParameterError) *ParameterError = Parameter;
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

NET_API_STATUS NetShareAdd(LMSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
    if (!NetpIsLocal(servername)) return ERROR_BAD_NETPATH;
    if (level != 502) return ERROR_INVALID_LEVEL;
    if (!buf) return ERROR_INVALID_PARAMETER;
    if (!NetpCallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const SHARE_INFO_502& share = *(const SHARE_INFO_502*)buf;
    if (!NetpValidName(share.shi502_netname)) return NetpParameterError(parm_err, SHARE_NETNAME_PARMNUM);
    // The temporary bit is masked out first, so plain and temporary disk shares pass and other
    // types are refused.
    if ((share.shi502_type & ~STYPE_TEMPORARY) != STYPE_DISKTREE) return NetpParameterError(parm_err, SHARE_TYPE_PARMNUM);
    if (!share.shi502_path || !*share.shi502_path) return NetpParameterError(parm_err, SHARE_PATH_PARMNUM);
    std::vector<BYTE> descriptor;
    // Converted before anything is written, so a bad descriptor leaves no trace in the registry.
    if (NetpSelfRelative(share.shi502_security_descriptor, &descriptor) != NERR_Success) {
        return NetpParameterError(parm_err, SHARE_FILE_SD_PARMNUM);
    }
    if (!NetpFolderExists(share.shi502_path)) return NERR_UnknownDevDir;

    // Held from the lookup to the last write; otherwise two adds of one name could both find it
    // free and the second would overwrite the first.
    std::lock_guard<std::mutex> guard(NetpSharesLock);
    std::vector<BYTE> existing;
    if (NetpReadValue(NetpSharesKey, share.shi502_netname, &existing) == ERROR_SUCCESS) return NERR_DuplicateShare;
    std::u16string value = NetpShareValue(share);
    LSTATUS error = NetpWriteValue(NetpSharesKey, share.shi502_netname, REG_MULTI_SZ, value.data(),
                                   (DWORD)(value.size() * sizeof(WCHAR)));
    if (error == ERROR_SUCCESS && !descriptor.empty()) {
        error = NetpWriteValue(NetpSecurityKey, share.shi502_netname, REG_BINARY, descriptor.data(),
                               (DWORD)descriptor.size());
        // Undoes the first write. A share left without the descriptor it was given would lose its
        // access rules, and a retry would fail with NERR_DuplicateShare.
        if (error != ERROR_SUCCESS) NetpDeleteValue(NetpSharesKey, share.shi502_netname);
    }
    return error;
}

NET_API_STATUS NetShareDel(LMSTR servername, LMSTR netname, DWORD reserved) {
    if (!NetpIsLocal(servername)) return ERROR_BAD_NETPATH;
    if (!NetpValidName(netname)) return ERROR_INVALID_PARAMETER;
    if (!NetpCallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(NetpSharesLock);
    if (NetpDeleteValue(NetpSharesKey, netname) != ERROR_SUCCESS) return NERR_NetNameNotFound;
    // The result is ignored because a share added without a descriptor has no value here.
    NetpDeleteValue(NetpSecurityKey, netname);
    return NERR_Success;
}

NET_API_STATUS NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr) {
    if (!NetpIsLocal(servername)) return ERROR_BAD_NETPATH;
    if (level != 502) return ERROR_INVALID_LEVEL;
    if (!NetpValidName(netname) || !bufptr) return ERROR_INVALID_PARAMETER;
    if (!NetpCallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> data, descriptor;
    {
        // One lock covers both reads, so the value and the descriptor belong to the same share and
        // not to one deleted and added again in between.
        std::lock_guard<std::mutex> guard(NetpSharesLock);
        if (NetpReadValue(NetpSharesKey, netname, &data) != ERROR_SUCCESS) return NERR_NetNameNotFound;
        NetpReadValue(NetpSecurityKey, netname, &descriptor);
    }
    std::u16string_view value((const char16_t*)data.data(), data.size() / sizeof(WCHAR));
    std::u16string name = netname, path = NetpItem(value, u"Path"), remark = NetpItem(value, u"Remark");
    std::u16string maxUses = NetpItem(value, u"MaxUses"), type = NetpItem(value, u"Type");
    // The 3 stands for the terminators: "docs", "C:\d" and no remark take (4 + 4 + 0 + 3) * 2 = 22
    // bytes.
    SIZE_T strings = (name.size() + path.size() + remark.size() + 3) * sizeof(WCHAR);
    // The extra pointer's worth of bytes pays for the alignment of the descriptor below.
    SIZE_T total = sizeof(SHARE_INFO_502) + strings + descriptor.size() + sizeof(PVOID);
    // The zero fill supplies the fields not set below, among them a NULL descriptor when none is
    // stored.
    PBYTE block = (PBYTE)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total);
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    SHARE_INFO_502* share = (SHARE_INFO_502*)block;
    PBYTE cursor = block + sizeof(SHARE_INFO_502);
    auto place = [&](const std::u16string& Text) {
        LPWSTR placed = (LPWSTR)cursor;
        memcpy(cursor, Text.c_str(), (Text.size() + 1) * sizeof(WCHAR));
        cursor += (Text.size() + 1) * sizeof(WCHAR);
        return placed;
    };
    share->shi502_netname = place(name);
    share->shi502_path = place(path);
    share->shi502_remark = place(remark);
    share->shi502_type = NetpNumber(type);
    share->shi502_max_uses = NetpNumber(maxUses);
    if (!descriptor.empty()) {
        // Rounds up to a pointer boundary, as the strings may end off one: with 8-byte pointers,
        // an address ending in 0x06 moves to 0x08 and one ending in 0x08 stays.
        cursor = (PBYTE)(((ULONG_PTR)cursor + sizeof(PVOID) - 1) & ~(ULONG_PTR)(sizeof(PVOID) - 1));
        memcpy(cursor, descriptor.data(), descriptor.size());
        share->shi502_security_descriptor = cursor;
    }
    *bufptr = block;
    return NERR_Success;
}

// Takes the start of a block from the process heap, as NetShareGetInfo returns it; the strings and
// descriptor inside go with it and must not be freed singly. NULL succeeds and does nothing.
NET_API_STATUS NetApiBufferFree(LPVOID Buffer) {
    if (Buffer && !HeapFree(GetProcessHeap(), 0, Buffer)) return ERROR_INVALID_PARAMETER;
    return NERR_Success;
}
