// The package's folders: the protected temporary folder of a run and the cabinet extracted
// into it, its removal that never follows a reparse point, and the install folder created
// for Administrators alone. No name from the cabinet reaches outside the temporary folder.
#include <evtlog.h>
#include <setupapi.h>
#include <stdio.h>

#include "dsinstp.h"

namespace {

// The 5 in the last byte is the NT authority, under which both accounts used below live:
// Administrators is S-1-5-32-544 and Local System is S-1-5-18.
SID_IDENTIFIER_AUTHORITY DspNtAuthority = {{0, 0, 0, 0, 0, 5}};

// Extraction of one cabinet: the folder, and the first error of a file.
struct DSP_EXTRACTION {
    std::u16string Folder;
    DWORD Error;
};

// SetupIterateCabinetW calls this before and after each file, and the meaning of the result
// changes with the notification: a FILEOP_ value for SPFILENOTIFY_FILEINCABINET, a Win32 error for
// SPFILENOTIFY_FILEEXTRACTED.
UINT DspExtractCallback(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2) {
    DSP_EXTRACTION* extraction = (DSP_EXTRACTION*)Context;
    if (Notification == SPFILENOTIFY_FILEEXTRACTED) {
        PFILEPATHS_W paths = (PFILEPATHS_W)Param1;
        if (paths->Win32Error != NO_ERROR && extraction->Error == NO_ERROR) extraction->Error = paths->Win32Error;
        return paths->Win32Error;
    }
    if (Notification != SPFILENOTIFY_FILEINCABINET) return NO_ERROR;
    PFILE_IN_CABINET_INFO_W info = (PFILE_IN_CABINET_INFO_W)Param1;
    // The name is checked before it is joined to the folder; a refused one ends the whole
    // extraction, not just this file.
    if (!DspIsSafeEntryName(info->NameInCabinet)) {
        extraction->Error = ERROR_BAD_PATHNAME;
        SetLastError(ERROR_BAD_PATHNAME);
        return FILEOP_ABORT;
    }
    std::u16string target = extraction->Folder + u"\\" + info->NameInCabinet;
    // size() leaves out the terminator, so a target of exactly DspMaxPath characters is already
    // too long for the copy below.
    if (target.size() >= DspMaxPath) return FILEOP_SKIP;
    // The search starts behind the folder's own separator. For the entry x\y\f.sys it creates
    // <Folder>\x, then <Folder>\x\y, and leaves f.sys to the extraction. A level that exists
    // already, as for the second file of a subfolder, just fails to be created, which does no
    // harm.
    for (SIZE_T slash = target.find(u'\\', extraction->Folder.size() + 1); slash != target.npos;
         slash = target.find(u'\\', slash + 1)) {
        CreateDirectoryW(target.substr(0, slash).c_str(), NULL);  // inherits the folder's descriptor
    }
    memcpy(info->FullTargetName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
    return FILEOP_DOIT;
}

// Creates the path from the top down. For C:\A\B the search starts at index 3, behind the root, so
// C:\A is made first; then slash is npos, substr gives the whole path, and the loop ends after
// that level. Levels that exist already keep their own descriptor.
BOOL DspCreateLevels(const std::u16string& Folder, LPSECURITY_ATTRIBUTES Attributes) {
    for (SIZE_T slash = Folder.find(u'\\', 3);; slash = Folder.find(u'\\', slash + 1)) {
        std::u16string level = Folder.substr(0, slash);
        if (!DsDirectoryExists(level.c_str(), TRUE) && !CreateDirectoryW(level.c_str(), Attributes) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return FALSE;
        if (slash == Folder.npos) return TRUE;
    }
}

}  // namespace

// Valid_ is set only after the last step, so callers must test Get() before they use the
// attributes. Attributes_ points to Descriptor_, which points to Acl_, all inside this object: it
// has to stay alive and in place until the folder is created.
DSP_PROTECTED_ATTRIBUTES::DSP_PROTECTED_ATTRIBUTES(BOOL LocalSystemToo) {
    if (!AllocateAndInitializeSid(&DspNtAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                  0, 0, 0, &Administrators_))
        return;
    if (LocalSystemToo &&
        !AllocateAndInitializeSid(&DspNtAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &LocalSystem_))
        return;
    PACL acl = (PACL)Acl_;
    if (!InitializeAcl(acl, sizeof(Acl_), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, Administrators_) ||
        (LocalSystem_ && !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, LocalSystem_)) ||
        !InitializeSecurityDescriptor(&Descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&Descriptor_, TRUE, acl, FALSE))
        return;
    Attributes_ = {sizeof(SECURITY_ATTRIBUTES), &Descriptor_, FALSE};
    Valid_ = TRUE;
}

// This runs after a caller has settled its result, so freeing the SIDs must not disturb the last
// error that goes with it.
DSP_PROTECTED_ATTRIBUTES::~DSP_PROTECTED_ATTRIBUTES() {
    DS_KEEP_ERROR keep;
    if (Administrators_) FreeSid(Administrators_);
    if (LocalSystem_) FreeSid(LocalSystem_);
}

// Refuses rooted names, a colon (drive letters and alternate streams) and ".." anywhere, even
// inside a file name. So x64\f.sys passes, while \f.sys, C:f.sys and a..b.sys do not.
BOOLEAN DspIsSafeEntryName(std::u16string_view Name) {
    if (Name.empty() || Name[0] == u'\\' || Name[0] == u'/') return FALSE;
    return Name.find(u"..") == Name.npos && Name.find(u':') == Name.npos;
}

// The name carries 64 random bits, so no other user can make the folder first or guess it;
// a folder that exists already is never taken over.
BOOL DsCreateRunFolder(LPCSTR ProductInstanceName, std::u16string* Folder) {
    WCHAR temp[DspMaxPath];
    DWORD length = GetTempPathW(DspMaxPath, temp);
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small; both
    // end here.
    if (!length || length >= DspMaxPath) return DspFail(ERROR_BUFFER_OVERFLOW);
    while (length && temp[length - 1] == u'\\') length--;
    DSP_PROTECTED_ATTRIBUTES attributes(TRUE);
    if (!attributes.Get()) return FALSE;
    ULONGLONG random;
    if (!RtlGenRandom(&random, sizeof(random))) return DspFail(ERROR_GEN_FAILURE);
    char suffix[24];
    // A dash, 16 hex digits and the terminator take 18 of the 24 bytes.
    snprintf(suffix, sizeof(suffix), "-%016llx", (unsigned long long)random);
    std::u16string folder(temp, length);
    folder += u'\\';
    // The cast keeps a byte such as 0xE9 at U+00E9; a signed char would be extended to 0xFFE9.
    for (LPCSTR c = ProductInstanceName; *c; c++) folder.push_back((unsigned char)*c);
    for (char* c = suffix; *c; c++) folder.push_back((unsigned char)*c);
    if (!CreateDirectoryW(folder.c_str(), attributes.Get())) return FALSE;
    *Folder = folder;
    return TRUE;
}

// Failures on single entries are not reported by themselves: whatever stays behind makes the final
// RemoveDirectoryW fail, and that is the result.
BOOL DsDeleteTree(const std::u16string& Folder) {
    DWORD attributes = GetFileAttributesW(Folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    // A junction or directory link is not listed. RemoveDirectoryW then takes away the link itself
    // and leaves its target alone.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((Folder + u"\\*").c_str(), &found);
        for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found)) {
            std::u16string name = found.cFileName;
            if (name == u"." || name == u"..") continue;
            std::u16string path = Folder + u"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                DsDeleteTree(path);
                continue;
            }
            // DeleteFileW refuses a read-only file, so the attribute is cleared first.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
        }
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
    }
    return RemoveDirectoryW(Folder.c_str());
}

BOOL DsExtractCabinet(LPCWSTR CabinetPath, const std::u16string& Folder) {
    DSP_EXTRACTION extraction{Folder, NO_ERROR};
    if (!SetupIterateCabinetW(CabinetPath, 0, DspExtractCallback, &extraction))
        return DspFail(extraction.Error != NO_ERROR ? extraction.Error : GetLastError());
    return extraction.Error == NO_ERROR ? TRUE : DspFail(extraction.Error);
}

BOOL DspCreateInstallFolder(const std::u16string& Folder) {
    DSP_PROTECTED_ATTRIBUTES attributes(FALSE);
    if (!attributes.Get()) return FALSE;
    return DspCreateLevels(Folder, attributes.Get());
}

VOID DspDeleteOrDefer(const std::u16string& Path, PBOOL Reboot) {
    if (!DsFileExists(Path.c_str(), TRUE) || DsDeleteFile(Path.c_str(), TRUE)) return;
    *Reboot = TRUE;
    // Renaming to "<Path>_" frees the name at once, so a new file can take it before the restart;
    // with a NULL target MoveFileExW deletes the file at the restart. If even the rename fails,
    // the file is deleted then under its own name.
    std::u16string moved = Path + u"_";
    if (DsMoveFile(Path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING, TRUE))
        MoveFileExW(moved.c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    else
        MoveFileExW(Path.c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
}

VOID DspLogFailure(LPCSTR SourcePath, DWORD Line) {
    DS_KEEP_ERROR keep;
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, SourcePath, Line, EvtLogFormat(u"%d", GetLastError()), TRUE);
}

std::u16string DspChosenInstallFolder(LPCWSTR Folder) {
    std::u16string folder = Folder ? Folder : u"";
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    std::u16string windows = DspWindowsFolder();
    // An empty result makes the callers use the system folders. The added backslash keeps
    // C:\WindowsApps from matching C:\Windows.
    if (folder.empty() || DspSameText(folder, windows) || DspStartsWith(folder, windows + u"\\")) return {};
    return folder;
}
