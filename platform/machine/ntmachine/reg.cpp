// ntmachine ROOT reg query|add: the registry as reg shows and edits it.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "tool.h"

namespace {

// Shows or changes registry keys and values from command-line text. ToolReg checks the command,
// the key and the options before it boots the machine, then hands over to ToolRegQuery or
// ToolRegAdd. A query reads each value into a TOOL_VALUE and formats it by type; an add goes the
// other way, from text to the bytes of the type, and then sets the value. Both use ToolReadValue,
// the add to find out whether it would overwrite something.
struct TOOL_VALUE {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
};

// Read in both directions: from number to name for printing, and from name to number for /t. A
// type added here also needs a look at ToolFormatData and ToolParseData.
const struct {
    ULONG Type;
    const char* Name;
} ToolValueTypes[] = {{REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
                      {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
                      {REG_QWORD, "REG_QWORD"}};

// A type outside the table still prints, under this fallback name and with its data in
// hexadecimal.
const char* ToolTypeName(ULONG Type) {
    for (const auto& entry : ToolValueTypes) {
        if (entry.Type == Type) return entry.Name;
    }
    return "REG_UNKNOWN";
}

// Case does not matter, so reg_dword works. On FALSE *Type keeps its earlier value.
BOOLEAN ToolTypeFromName(const std::string& Name, ULONG* Type) {
    for (const auto& entry : ToolValueTypes) {
        if (strcasecmp(entry.Name, Name.c_str()) == 0) {
            *Type = entry.Type;
            return TRUE;
        }
    }
    return FALSE;
}

// Strings lose their trailing NULs and numbers print in hexadecimal. Whatever has no case, or has
// the wrong length for its type, falls through to the byte dump: a REG_DWORD holding only the
// bytes 01 00 prints as 0100.
std::string ToolFormatData(ULONG Type, const std::vector<UCHAR>& Data) {
    // The division drops an odd last byte; only the string cases use this text.
    std::u16string text((const char16_t*)Data.data(), Data.size() / sizeof(WCHAR));
    char number[32];
    switch (Type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            return MipNarrow(text);
        case REG_MULTI_SZ: {
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            std::string joined;
            // A NUL between strings is written as a backslash and a 0, the same separator that
            // ToolParseData accepts, so the strings a and b print as a\0b.
            for (char16_t c : text) joined += c == u'\0' ? std::string("\\0") : MipNarrow(std::u16string(1, c));
            return joined;
        }
        case REG_DWORD:
            // The break leads to the byte dump and keeps the read below from running past short
            // data.
            if (Data.size() != 4) break;
            snprintf(number, sizeof(number), "0x%x", *(const ULONG*)Data.data());
            return number;
        case REG_QWORD:
            if (Data.size() != 8) break;
            snprintf(number, sizeof(number), "0x%llx", (unsigned long long)*(const ULONGLONG*)Data.data());
            return number;
    }
    std::string hex;
    for (UCHAR byte : Data) {
        snprintf(number, sizeof(number), "%02X", byte);
        hex += number;
    }
    return hex;
}

// reg's numbers: decimal, or hexadecimal after 0x; no sign, nothing around them, and no more
// than the type holds.
BOOLEAN ToolParseNumber(const std::string& Text, ULONGLONG Maximum, ULONGLONG* Value) {
    // The text 0x alone is not taken as hexadecimal; it is parsed as decimal, stops at the x and
    // is refused.
    BOOLEAN hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    std::string digits = hex ? Text.substr(2) : Text;
    // strtoull would skip leading blanks and accept a sign, so the first character must already be
    // a digit. A letter such as f passes here even for a decimal number, but then strtoull stops
    // at it and the *end test refuses it.
    if (digits.empty() || !isxdigit((unsigned char)digits[0])) return FALSE;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end;
    unsigned long long value = strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // Maximum narrows the 64-bit result to the type: 4294967296 parses but is refused for a
    // REG_DWORD.
    if (errno == ERANGE || *end || value > Maximum) return FALSE;
    *Value = value;
    return TRUE;
}

// Data must come in empty, since the binary case appends to it, and on FALSE it may hold the bytes
// parsed so far. Empty text gives no bytes for REG_BINARY, is refused for the two number types and
// becomes a lone NUL for REG_SZ. REG_NONE has no case and is stored as a string.
BOOLEAN ToolParseData(ULONG Type, const std::string& Text, std::vector<UCHAR>* Data) {
    ULONGLONG number;
    switch (Type) {
        case REG_DWORD: {
            if (!ToolParseNumber(Text, MAXULONG, &number)) return FALSE;
            ULONG value = (ULONG)number;
            Data->assign((UCHAR*)&value, (UCHAR*)&value + sizeof(value));
            return TRUE;
        }
        case REG_QWORD:
            if (!ToolParseNumber(Text, ~0ULL, &number)) return FALSE;
            Data->assign((UCHAR*)&number, (UCHAR*)&number + sizeof(number));
            return TRUE;
        case REG_BINARY:
            // Two digits make one byte, so 0AFF gives 0A FF and an odd count is refused.
            if (Text.size() % 2) return FALSE;
            for (SIZE_T i = 0; i < Text.size(); i += 2) {
                if (!isxdigit((unsigned char)Text[i]) || !isxdigit((unsigned char)Text[i + 1])) return FALSE;
                Data->push_back((UCHAR)strtoul(Text.substr(i, 2).c_str(), NULL, 16));
            }
            return TRUE;
    }
    // Strings end with a NUL; a multi-string separates its strings with "\0" and ends with
    // an empty one.
    std::u16string text = MipWiden(Text);
    if (Type == REG_MULTI_SZ) {
        // Each pass replaces the two typed characters with one NUL. The text a\0b ends up as a,
        // NUL, b, NUL, NUL: five characters, ten bytes.
        for (SIZE_T at; (at = text.find(u"\\0")) != std::u16string::npos;) text.replace(at, 2, 1, u'\0');
        text.push_back(u'\0');
    }
    text.push_back(u'\0');
    // The size includes the NULs added above, so they are stored with the value.
    Data->assign((const UCHAR*)text.data(), (const UCHAR*)(text.data() + text.size()));
    return TRUE;
}

// How data of a type is written, for the message that refuses it.
std::string ToolDataSyntax(ULONG Type) {
    switch (Type) {
        case REG_DWORD: return " (a number from 0 to 4294967295, decimal or 0x hexadecimal)";
        case REG_QWORD: return " (a number from 0 to 18446744073709551615, decimal or 0x hexadecimal)";
        case REG_BINARY: return " (pairs of hexadecimal digits)";
    }
    return {};
}

// Reads value Index (or, with Name, that value) through the value services.
NTSTATUS ToolReadValue(HANDLE Key, ULONG Index, const std::u16string* Name, TOOL_VALUE* Value) {
    // 256 bytes is only a first guess; the loop enlarges the buffer when a value needs more.
    std::vector<UCHAR> buffer(256);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status;
        if (Name) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, Name->c_str());
            status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        } else {
            status =
                ZwEnumerateValueKey(Key, Index, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        }
        // Both statuses mean that the buffer was too short and needed holds the full size. The
        // call is then repeated with the same index or name.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(needed);
            continue;
        }
        if (!NT_SUCCESS(status)) return status;
        PKEY_VALUE_FULL_INFORMATION info = (PKEY_VALUE_FULL_INFORMATION)buffer.data();
        // NameLength counts bytes and the name has no terminating NUL, hence the division and the
        // explicit length.
        Value->Name.assign(info->Name, info->NameLength / sizeof(WCHAR));
        Value->Type = info->Type;
        // DataOffset counts from the start of the structure, which is the start of the buffer.
        Value->Data.assign(buffer.data() + info->DataOffset, buffer.data() + info->DataOffset + info->DataLength);
        return STATUS_SUCCESS;
    }
}

VOID ToolPrintValue(const TOOL_VALUE& Value) {
    // The default value of a key is the one whose name is empty.
    std::string name = Value.Name.empty() ? "(Default)" : MipNarrow(Value.Name);
    printf("    %s    %s    %s\n", name.c_str(), ToolTypeName(Value.Type),
           ToolFormatData(Value.Type, Value.Data).c_str());
}

// Arguments after the key: "/v NAME", "/ve", "/t TYPE", "/d DATA", "/f".
struct TOOL_REG_OPTIONS {
    // Set by /v and /ve alike. With /ve alone ValueName stays empty, which names the default
    // value.
    BOOLEAN HasValue = FALSE;
    std::u16string ValueName;
    ULONG Type = REG_SZ;
    std::string Data;
    BOOLEAN Force = FALSE;
};

// What is wrong with the options, or empty when nothing is.
std::string ToolParseRegOptions(const TOOL_ARGUMENTS& Arguments, TOOL_REG_OPTIONS* Options) {
    // Entries 0 and 1 are the command and the key, so options start at 2.
    for (SIZE_T i = 2; i < Arguments.size(); i++) {
        std::string option = Arguments[i];
        // Only this copy is lowered, so messages show the option as it was typed.
        for (char& c : option) c = (char)tolower((unsigned char)c);
        BOOLEAN hasNext = i + 1 < Arguments.size();
        if (option == "/f") {
            Options->Force = TRUE;
        } else if (option == "/ve") {
            Options->HasValue = TRUE;
        } else if (option != "/v" && option != "/t" && option != "/d") {
            return "unknown option " + Arguments[i];
        } else if (!hasNext) {
            return Arguments[i] + " needs a value";
        } else if (option == "/v") {
            Options->HasValue = TRUE;
            Options->ValueName = MipWiden(Arguments[++i]);
        } else if (option == "/t") {
            // The index has already moved on when the message is built, so it names the refused
            // type and not /t.
            if (!ToolTypeFromName(Arguments[++i], &Options->Type)) return "unknown value type " + Arguments[i];
        } else {
            Options->Data = Arguments[++i];
        }
    }
    return {};
}

// KeyName is the key as the user typed it, for output and messages; Path is the form that is
// opened.
int ToolRegQuery(const std::string& KeyName, const std::u16string& Path, const TOOL_REG_OPTIONS& Options) {
    HANDLE key;
    NTSTATUS status = ToolOpenKey(Path, FALSE, &key);
    if (!NT_SUCCESS(status)) return ToolFail("reg query " + KeyName, status);
    printf("%s\n", KeyName.c_str());
    TOOL_VALUE value;
    if (Options.HasValue) {
        status = ToolReadValue(key, 0, &Options.ValueName, &value);
        if (NT_SUCCESS(status)) ToolPrintValue(value);
    } else {
        // The first read that fails ends the list and its status is dropped, so status still holds
        // the successful open. The failure message at the end is therefore reached only for a
        // value asked for by name.
        for (ULONG index = 0; NT_SUCCESS(ToolReadValue(key, index, NULL, &value)); index++) ToolPrintValue(value);
        for (const std::u16string& subKey : MipSubKeyNames(key))
            printf("\n%s\\%s\n", KeyName.c_str(), MipNarrow(subKey).c_str());
    }
    ZwClose(key);
    return NT_SUCCESS(status) ? 0 : ToolFail("reg query value " + MipNarrow(Options.ValueName), status);
}

int ToolRegAdd(const std::string& KeyName, const std::u16string& Path, const TOOL_REG_OPTIONS& Options) {
    std::vector<UCHAR> data;
    // The data is converted before the key is opened, so a mistake in /d leaves the registry
    // untouched.
    if (Options.HasValue && !ToolParseData(Options.Type, Options.Data, &data)) {
        return ToolUsage("reg add: " + Options.Data + " is not " + ToolTypeName(Options.Type) + " data" +
                         ToolDataSyntax(Options.Type));
    }
    HANDLE key;
    NTSTATUS status = ToolOpenKey(Path, TRUE, &key);
    if (!NT_SUCCESS(status)) return ToolFail("reg add " + KeyName, status);
    TOOL_VALUE existing;
    // Without /f the value is read first, and a successful read refuses the add. With /f the read
    // is skipped.
    if (Options.HasValue && !Options.Force && NT_SUCCESS(ToolReadValue(key, 0, &Options.ValueName, &existing))) {
        ZwClose(key);
        fprintf(stderr, "ntmachine: reg add: the value %s exists; /f overwrites it\n",
                MipNarrow(Options.ValueName).c_str());
        return 1;
    }
    // Without /v or /ve the command does no more than open the key with TRUE, and status is still
    // that of the open.
    if (Options.HasValue) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Options.ValueName.c_str());
        status = ZwSetValueKey(key, &name, 0, Options.Type, data.data(), (ULONG)data.size());
    }
    ZwClose(key);
    if (!NT_SUCCESS(status)) return ToolFail("reg add " + KeyName, status);
    printf("The operation completed successfully.\n");
    return 0;
}

}  // namespace

int ToolReg(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    if (Arguments.empty()) return ToolUsage("reg needs query or add");
    BOOLEAN query = Arguments[0] == "query";
    if (!query && Arguments[0] != "add") return ToolUsage("reg: unknown command " + Arguments[0]);
    if (Arguments.size() < 2) return ToolUsage("reg " + Arguments[0] + " needs a key");
    std::u16string path = ToolRegistryPath(Arguments[1]);
    // An empty path is how ToolRegistryPath refuses a key name.
    if (path.empty()) return ToolUsage("reg: " + Arguments[1] + " does not start with HKLM, HKU or \\Registry");
    TOOL_REG_OPTIONS options;
    std::string problem = ToolParseRegOptions(Arguments, &options);
    if (!problem.empty()) return ToolUsage("reg " + Arguments[0] + ": " + problem);
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    int result = query ? ToolRegQuery(Arguments[1], path, options) : ToolRegAdd(Arguments[1], path, options);
    // A failed shutdown overrides the result; otherwise the result passes through, including the 2
    // for bad data.
    return machine.Shutdown() ? 1 : result;
}
