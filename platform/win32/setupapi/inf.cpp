// INF files opened, their lines found by section and key, and their fields read.
#include <platform/fault.h>

#include <string.h>

#include "setupp.h"

namespace {

// Opens INF files as parsed trees and answers lookups by section, key, line and field.
// SetupOpenInfFileW reads, decodes and parses a file into a heap object whose pointer serves as
// the HINF. The find functions fill an INFCONTEXT with that pointer and the section and line
// indexes, and the field functions turn it back into a line through SetupapipLineOf. A context
// copies no text, so it holds only until SetupCloseInfFile deletes the tree. Failures leave their
// reason in the thread's last error.
SETUPAPIP_INF* SetupapipInfOf(PVOID Handle) {
    SETUPAPIP_INF* inf = (SETUPAPIP_INF*)Handle;
    return inf && Handle != INVALID_HANDLE_VALUE && inf->Magic == SetupapipInfMagic ? inf : NULL;
}

// UTF-16 after its byte-order mark, else bytes taken as ASCII.
std::u16string SetupapipDecode(const std::vector<UCHAR>& Data) {
    // The mark FF FE means little-endian UTF-16, which memcpy takes over unit by unit. The halved
    // size leaves out an odd last byte.
    if (Data.size() >= 2 && Data[0] == 0xFF && Data[1] == 0xFE) {
        std::u16string text((Data.size() - 2) / 2, u'\0');
        memcpy(text.data(), Data.data() + 2, text.size() * sizeof(char16_t));
        return text;
    }
    return std::u16string(Data.begin(), Data.end());
}

// Compares names without regard to case. A NULL name matches no section, so callers report it as a
// section not found.
const SETUPAPIP_INF_SECTION* SetupapipFindSection(SETUPAPIP_INF* Inf, PCWSTR Name, UINT* Index) {
    for (UINT i = 0; Name && i < Inf->Sections.size(); i++) {
        if (!SetupapipSameText(Inf->Sections[i].Name, Name)) continue;
        *Index = i;
        return &Inf->Sections[i];
    }
    return NULL;
}

// The line a context names, or NULL with ERROR_INVALID_PARAMETER.
const SETUPAPIP_INF_LINE* SetupapipLineOf(PINFCONTEXT Context) {
    // Both indexes are checked against the tree on each call, since the context is a plain struct
    // in the caller's hands.
    SETUPAPIP_INF* inf = Context ? SetupapipInfOf(Context->Inf) : NULL;
    if (!inf || Context->Section >= inf->Sections.size() ||
        Context->Line >= inf->Sections[Context->Section].Lines.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    return &inf->Sections[Context->Section].Lines[Context->Line];
}

// The first line from Context's on whose key is Key (any line for NULL).
BOOL SetupapipFindFrom(SETUPAPIP_INF* Inf, UINT Section, UINT Line, PCWSTR Key, PINFCONTEXT Context) {
    const std::vector<SETUPAPIP_INF_LINE>& lines = Inf->Sections[Section].Lines;
    // Context is written only on a match, so a failed search leaves the caller's position as it
    // was.
    for (UINT i = Line; i < lines.size(); i++) {
        if (Key && !(lines[i].HasKey && SetupapipSameText(lines[i].Key, Key))) continue;
        *Context = {Inf, Inf, Section, i};
        return TRUE;
    }
    return SetupapipFail(ERROR_LINE_NOT_FOUND);
}

}  // namespace

// Returns INVALID_HANDLE_VALUE on failure, not NULL. With InfClass given, the file must also carry
// that class in its [Version] section.
HINF SetupOpenInfFileW(PCWSTR FileName, PCWSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
    NTSTATUS injected = PlatFaultCheck("SetupOpenInfFileW");
    if (!NT_SUCCESS(injected)) {
        SetLastError(RtlNtStatusToDosError(injected));
        return INVALID_HANDLE_VALUE;
    }
    // Zeroed first, so a nonzero line afterwards means that the parser refused the text and not
    // that the read failed.
    if (ErrorLine) *ErrorLine = 0;
    std::vector<UCHAR> data;
    DWORD error = FileName ? SetupapipReadFile(FileName, &data) : ERROR_INVALID_PARAMETER;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    SETUPAPIP_INF* inf = new SETUPAPIP_INF{SetupapipInfMagic, {}};
    UINT errorLine = 0;
    if (!SetupapipParseInf(SetupapipDecode(data), inf, &errorLine)) {
        delete inf;
        if (ErrorLine) *ErrorLine = errorLine;
        SetLastError(ERROR_EXPECTED_SECTION_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // The new handle goes through the public lookups here. A missing Class line, or a class too
    // long for the buffer, counts as a mismatch just as a different name does.
    if (InfClass) {
        INFCONTEXT context;
        DWORD needed;
        WCHAR className[MAX_PATH];
        BOOL matches = SetupFindFirstLineW(inf, u"Version", u"Class", &context) &&
                       SetupGetStringFieldW(&context, 1, className, MAX_PATH, &needed) &&
                       SetupapipSameText(className, InfClass);
        if (!matches) {
            delete inf;
            SetLastError(ERROR_CLASS_MISMATCH);
            return INVALID_HANDLE_VALUE;
        }
    }
    return inf;
}

// NULL, INVALID_HANDLE_VALUE and a handle without the magic are ignored. Contexts taken from the
// INF must not be used afterwards.
VOID SetupCloseInfFile(HINF InfHandle) {
    SETUPAPIP_INF* inf = SetupapipInfOf(InfHandle);
    if (!inf) return;
    inf->Magic = 0;
    delete inf;
}

// An existing but empty section gives 0; -1 is kept for a missing section or a bad handle.
LONG SetupGetLineCountW(HINF InfHandle, PCWSTR Section) {
    SETUPAPIP_INF* inf = SetupapipInfOf(InfHandle);
    UINT index;
    const SETUPAPIP_INF_SECTION* section = inf ? SetupapipFindSection(inf, Section, &index) : NULL;
    if (!section) {
        SetLastError(inf ? ERROR_SECTION_NOT_FOUND : ERROR_INVALID_HANDLE);
        return -1;
    }
    return (LONG)section->Lines.size();
}

BOOL SetupFindFirstLineW(HINF InfHandle, PCWSTR Section, PCWSTR Key, PINFCONTEXT Context) {
    SETUPAPIP_INF* inf = SetupapipInfOf(InfHandle);
    if (!inf || !Context) return SetupapipFail(inf ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    UINT section;
    if (!SetupapipFindSection(inf, Section, &section)) return SetupapipFail(ERROR_SECTION_NOT_FOUND);
    return SetupapipFindFrom(inf, section, 0, Key, Context);
}

// A NULL key matches any line, keyed or not, so this steps to the very next one.
BOOL SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut) {
    return SetupFindNextMatchLineW(ContextIn, NULL, ContextOut);
}

BOOL SetupFindNextMatchLineW(PINFCONTEXT ContextIn, PCWSTR Key, PINFCONTEXT ContextOut) {
    if (!SetupapipLineOf(ContextIn) || !ContextOut) return SetupapipFail(ERROR_INVALID_PARAMETER);
    // The search starts one past the current line. Line and section are passed by value, so
    // ContextIn and ContextOut may be the same context.
    return SetupapipFindFrom((SETUPAPIP_INF*)ContextIn->Inf, ContextIn->Section, ContextIn->Line + 1, Key, ContextOut);
}

BOOL SetupGetLineByIndexW(HINF InfHandle, PCWSTR Section, DWORD Index, PINFCONTEXT Context) {
    SETUPAPIP_INF* inf = SetupapipInfOf(InfHandle);
    if (!inf || !Context) return SetupapipFail(inf ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    UINT section;
    const SETUPAPIP_INF_SECTION* found = SetupapipFindSection(inf, Section, &section);
    if (!found) return SetupapipFail(ERROR_SECTION_NOT_FOUND);
    if (Index >= found->Lines.size()) return SetupapipFail(ERROR_LINE_NOT_FOUND);
    *Context = {inf, inf, section, Index};
    return TRUE;
}

// The key is not counted: "a = b, c" has two fields. A bad context gives 0 with the last error
// set.
DWORD SetupGetFieldCount(PINFCONTEXT Context) {
    const SETUPAPIP_INF_LINE* line = SetupapipLineOf(Context);
    return line ? (DWORD)line->Fields.size() : 0;
}

BOOL SetupGetStringFieldW(PINFCONTEXT Context, DWORD FieldIndex, PWSTR ReturnBuffer, DWORD ReturnBufferSize,
                          PDWORD RequiredSize) {
    const SETUPAPIP_INF_LINE* line = SetupapipLineOf(Context);
    if (!line) return FALSE;
    const std::u16string* field;
    // Field 0 is the key, and fields count from 1. On a line without a key, 0 and 1 both give the
    // first field, which exists because SetupapipSplit adds at least one.
    if (FieldIndex == 0)
        field = line->HasKey ? &line->Key : &line->Fields[0];
    else if (FieldIndex <= line->Fields.size())
        field = &line->Fields[FieldIndex - 1];
    else
        return SetupapipFail(ERROR_INVALID_PARAMETER);
    // The size counts characters with the terminator, so "System" needs 7. It is stored before the
    // buffer is checked, so a caller can ask with a NULL buffer or learn the size from a failed
    // call.
    DWORD needed = (DWORD)field->size() + 1;
    if (RequiredSize) *RequiredSize = needed;
    if (!ReturnBuffer) return TRUE;
    if (ReturnBufferSize < needed) return SetupapipFail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(ReturnBuffer, field->c_str(), needed * sizeof(WCHAR));
    return TRUE;
}

// Decimal, or hexadecimal after "0x".
BOOL SetupGetIntField(PINFCONTEXT Context, DWORD FieldIndex, PINT IntegerValue) {
    WCHAR text[64];
    DWORD needed;
    if (!SetupGetStringFieldW(Context, FieldIndex, text, 64, &needed)) return FALSE;
    std::u16string_view digits(text);
    BOOLEAN negative = !digits.empty() && digits[0] == u'-';
    if (negative) digits.remove_prefix(1);
    // A bare "0x" is too short for the prefix and stays decimal, where its 'x' is then refused.
    UINT base = digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X') ? 16 : 10;
    if (base == 16) digits.remove_prefix(2);
    if (digits.empty()) return SetupapipFail(ERROR_INVALID_DATA);
    ULONGLONG value = 0;
    for (char16_t c : digits) {
        // Or-ing 0x20 folds A-F onto a-f, and 99 marks a character that is no digit in either
        // base. "0x1F" gives 1, then 1 * 16 + 15 = 31.
        UINT digit = c >= u'0' && c <= u'9' ? c - u'0' : (c | 0x20) >= u'a' && (c | 0x20) <= u'f' ? (c | 0x20) - u'a' + 10 : 99;
        if (digit >= base || value > 0xFFFFFFFFull) return SetupapipFail(ERROR_INVALID_DATA);
        value = value * base + digit;
    }
    *IntegerValue = negative ? -(INT)value : (INT)value;
    return TRUE;
}

// Opens the INF just for this call and closes it on each path after that. A file without a
// ClassGuid line still succeeds, with an all-zero GUID, but one without a Class line fails.
BOOL SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                         PDWORD RequiredSize) {
    if (!ClassGuid) return SetupapipFail(ERROR_INVALID_PARAMETER);
    HINF inf = SetupOpenInfFileW(InfName, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    INFCONTEXT context;
    WCHAR guid[64];
    DWORD needed;
    *ClassGuid = {};
    if (SetupFindFirstLineW(inf, u"Version", u"ClassGuid", &context) &&
        (!SetupGetStringFieldW(&context, 1, guid, 64, &needed) || !SetupapipParseGuid(guid, ClassGuid))) {
        SetupCloseInfFile(inf);
        return SetupapipFail(ERROR_INVALID_DATA);
    }
    BOOL found = SetupFindFirstLineW(inf, u"Version", u"Class", &context) &&
                 SetupGetStringFieldW(&context, 1, ClassName, ClassNameSize, RequiredSize);
    // The error is taken before the close, because freeing the INF might change it, and is put
    // back only on failure.
    DWORD error = GetLastError();
    SetupCloseInfFile(inf);
    if (!found) SetLastError(error);
    return found;
}
