// DOS device names per logon session: "\??" and "\DosDevices" lead a thread to the DosDevices
// directory of its token's logon session, "\Sessions\0\DosDevices\<high>-<low>", made with
// its "Global" link on the session's first use. A name not there but in \GLOBAL?? is found
// there; a new name goes to the session. LocalSystem's session (0x3e7) has \GLOBAL?? alone.
#include <ntstrsafe.h>

#include "obp.h"

namespace {

constexpr LUID ObpSystemLogonId = {0x3e7, 0};

BOOLEAN ObpSameName(const std::u16string& Name, const char16_t* Text) {
    return RtlWcsICmp(Name.c_str(), Text) == 0;
}

// The logon id of the thread's effective token; FALSE for the system's own session.
BOOLEAN ObpSessionLogonId(LUID* LogonId) {
    if (!PsGetCurrentThread() || !PsGetCurrentProcess()) return FALSE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    PACCESS_TOKEN token = SeQuerySubjectContextToken(&subject);
    NTSTATUS status = token ? SeQueryAuthenticationIdToken(token, LogonId) : STATUS_NO_TOKEN;
    SeReleaseSubjectContext(&subject);
    if (!NT_SUCCESS(status)) return FALSE;
    return LogonId->LowPart != ObpSystemLogonId.LowPart || LogonId->HighPart != ObpSystemLogonId.HighPart;
}

BOOLEAN ObpHasEntry(PVOID Directory, const char16_t* Name, size_t Length) {
    std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
    return ObpFindEntry((OBJECT_DIRECTORY*)Directory, Name, Length) != NULL;
}

// The child directory of the name, made when missing (a racing maker's one is taken);
// referenced, or NULL when the name is something else or cannot be made.
PVOID ObpChildDirectory(PVOID Parent, const std::u16string& Name, BOOLEAN* Made) {
    *Made = FALSE;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
            PVOID found = ObpFindEntry((OBJECT_DIRECTORY*)Parent, Name.data(), Name.size());
            if (found && ObGetObjectType(found) != ObDirectoryObjectType) return NULL;
            if (found) {
                ObReferenceObject(found);
                return found;
            }
        }
        PVOID directory;
        NTSTATUS status = ObpCreateDirectory(Parent, Name.c_str(), &directory);
        if (NT_SUCCESS(status)) {
            *Made = TRUE;
            return directory;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) return NULL;
    }
    return NULL;
}

// "\Sessions\0\DosDevices\<high>-<low>" for the logon id, made with its "Global" link when
// missing; referenced, or NULL.
PVOID ObpSessionDirectory(const LUID& LogonId, std::u16string* Path) {
    WCHAR id[18];
    RtlStringCbPrintfW(id, sizeof(id), u"%08x-%08x", (ULONG)LogonId.HighPart, LogonId.LowPart);
    *Path = std::u16string(u"\\Sessions\\0\\DosDevices\\") + id;
    PVOID current = ObpRootDirectory;
    ObReferenceObject(current);
    BOOLEAN made = FALSE;
    for (const std::u16string& component : {std::u16string(u"Sessions"), std::u16string(u"0"),
                                            std::u16string(u"DosDevices"), std::u16string(id)}) {
        PVOID next = ObpChildDirectory(current, component, &made);
        ObDereferenceObject(current);
        if (!next) return NULL;
        current = next;
    }
    if (made) ObpCreateSymbolicLink(current, u"Global", u"\\GLOBAL??");
    return current;
}

}  // namespace

BOOLEAN ObpIsDosDevicesLink(PVOID Link) {
    OBJECT_HEADER* header = ObpHeader(Link);
    std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
    return header->Directory == ObpRootDirectory &&
           (ObpSameName(header->Name, u"??") || ObpSameName(header->Name, u"DosDevices"));
}

std::u16string ObpDosDevicesTarget(const char16_t* Rest, size_t Length) {
    LUID logonId;
    if (!ObpSessionLogonId(&logonId)) return u"\\GLOBAL??";
    std::u16string path;
    PVOID session = ObpSessionDirectory(logonId, &path);
    if (!session) return u"\\GLOBAL??";
    size_t start = Length && Rest[0] == u'\\' ? 1 : 0, end = start;
    while (end < Length && Rest[end] != u'\\') end++;
    BOOLEAN global = false;
    if (end > start && !ObpHasEntry(session, Rest + start, end - start)) {
        PVOID globalDirectory = NULL;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\GLOBAL??");
        BOOLEAN parsed;
        if (NT_SUCCESS(ObpLookupObjectNameEx(NULL, &name, OBJ_CASE_INSENSITIVE, ObDirectoryObjectType, KernelMode,
                                             NULL, NULL, &globalDirectory, &parsed))) {
            global = ObpHasEntry(globalDirectory, Rest + start, end - start);
            ObDereferenceObject(globalDirectory);
        }
    }
    ObDereferenceObject(session);
    return global ? u"\\GLOBAL??" : path;
}
