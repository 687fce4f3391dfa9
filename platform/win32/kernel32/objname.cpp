// Object attributes of the named objects of the Win32 API. Every name lives in
// \BaseNamedObjects: the machine has one session, so "Global\" and "Local\" name the same
// place as a bare name.
#include <string_view>

#include "basep.h"

namespace {

constexpr std::u16string_view BaseNamespacePrefixes[] = {u"Global\\", u"Local\\"};

std::u16string_view BaseStripNamespacePrefix(std::u16string_view Name) {
    for (std::u16string_view prefix : BaseNamespacePrefixes) {
        if (Name.substr(0, prefix.size()) == prefix) return Name.substr(prefix.size());
    }
    return Name;
}

}  // namespace

POBJECT_ATTRIBUTES BaseFormatObjectAttributes(BASE_OBJECT_ATTRIBUTES* Object, LPCWSTR Name, ULONG Attributes,
                                              LPSECURITY_ATTRIBUTES SecurityAttributes) {
    PUNICODE_STRING name = NULL;
    if (Name) {
        Object->Path = u"\\BaseNamedObjects\\";
        Object->Path += BaseStripNamespacePrefix(Name);
        RtlInitUnicodeString(&Object->Name, Object->Path.c_str());
        name = &Object->Name;
        Attributes |= OBJ_CASE_INSENSITIVE;
    }
    PVOID descriptor = NULL;
    if (SecurityAttributes) {
        descriptor = SecurityAttributes->lpSecurityDescriptor;
        if (SecurityAttributes->bInheritHandle) Attributes |= OBJ_INHERIT;
    }
    InitializeObjectAttributes(&Object->Attributes, name, Attributes, NULL, descriptor);
    return &Object->Attributes;
}
