// The bus and its storages as the client reaches them: the bus GUID and its cached text, the
// bus device opened for one request, storages opened through the bus for the caller, and the
// failure log every operation writes to. Every buffer the driver is handed is a block of the
// process heap, whatever memory the caller's own buffers are in.
#include <drvsup.h>
#include <stdarg.h>
#include <string.h>

#include <mutex>

#include "storlibup.h"

GUID StorLibBusGuid;

namespace {

// The text of the bus GUID, formed again only when the GUID has changed since.
struct STORLIBP_GUID_TEXT {
    std::mutex Lock;
    BOOLEAN Ready = FALSE;
    GUID FormedFrom = {};
    WCHAR Text[39] = {};
};
STORLIBP_GUID_TEXT StorLibpGuidText;

const GUID StorLibpNoGuid = {};

// Access the bus asks for a storage it opens for the caller: SYNCHRONIZE, READ_CONTROL,
// FILE_READ_ATTRIBUTES and FILE_EXECUTE, the most it grants.
constexpr ACCESS_MASK StorLibpStorageAccess = 0x001200A0;

VOID StorLibpHex(ULONG Value, int Digits, LPWSTR Out) {
    static const char16_t Hex[] = u"0123456789ABCDEF";
    for (int i = Digits - 1; i >= 0; i--, Value >>= 4) Out[i] = Hex[Value & 0xF];
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
VOID StorLibpFormatGuid(const GUID& Guid, LPWSTR Text) {
    Text[0] = u'{';
    StorLibpHex(Guid.Data1, 8, Text + 1);
    Text[9] = u'-';
    StorLibpHex(Guid.Data2, 4, Text + 10);
    Text[14] = u'-';
    StorLibpHex(Guid.Data3, 4, Text + 15);
    Text[19] = u'-';
    StorLibpHex(Guid.Data4[0], 2, Text + 20);
    StorLibpHex(Guid.Data4[1], 2, Text + 22);
    Text[24] = u'-';
    for (int i = 2; i < 8; i++) StorLibpHex(Guid.Data4[i], 2, Text + 25 + (i - 2) * 2);
    Text[37] = u'}';
    Text[38] = 0;
}

BOOL StorLibpOpenBus(StorageId Id, PHANDLE Bus) {
    std::u16string text;
    if (!StorLibpBusGuidText(Id, &text)) return FALSE;
    std::u16string name = u"\\\\.\\" + text;
    HANDLE bus = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (bus == INVALID_HANDLE_VALUE) return FALSE;
    *Bus = bus;
    return TRUE;
}

// One request on a handle opened for it and closed again, the request's error kept.
BOOL StorLibpRequestOn(BOOL (*Open)(StorageId, PHANDLE), StorageId Id, DWORD Code, const VOID* Input,
                       DWORD InputLength, PVOID Output, DWORD OutputLength, PDWORD Returned) {
    HANDLE device;
    if (!Open(Id, &device)) return FALSE;
    BOOL done = StorLibpControl(device, Code, Input, InputLength, Output, OutputLength, Returned);
    DS_KEEP_ERROR keep;
    CloseHandle(device);
    return done;
}

}  // namespace

VOID StorLibpLogLastError(LPCSTR SourcePath, DWORD Line) {
    DS_KEEP_ERROR keep;
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, SourcePath, Line, EvtLogFormat(u"%d", GetLastError()), TRUE);
}

VOID StorLibpLogText(WORD Type, LPCSTR SourcePath, DWORD Line, LPCWSTR Format, ...) {
    DS_KEEP_ERROR keep;
    WCHAR text[1024];
    va_list arguments;
    va_start(arguments, Format);
    wvsprintfW(text, Format, arguments);
    va_end(arguments);
    EvtLogWrite(Type, __DATE__, SourcePath, Line, EvtLogFormat(u"%s", text), TRUE);
}

BOOL StorLibpFail(DWORD Error) {
    SetLastError(Error);
    return FALSE;
}

BOOL STORLIBP_BUFFER::Resize(SIZE_T Bytes) {
    if (Data_) HeapFree(GetProcessHeap(), 0, Data_);
    Data_ = Bytes ? (PBYTE)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Bytes) : NULL;
    Size_ = Data_ ? Bytes : 0;
    if (Bytes && !Data_) return StorLibpFail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

BOOL StorLibpBusGuidText(StorageId Id, std::u16string* Text) {
    // Other buses are listed under SOFTWARE\StorLib\Bus Enumerator in a form not settled; the
    // driver hands out bus 0 only.
    if (Id >> 16) return StorLibpFail(ERROR_NOT_FOUND);
    GUID current = StorLibBusGuid;
    if (!memcmp(&current, &StorLibpNoGuid, sizeof(GUID))) return StorLibpFail(ERROR_APP_INIT_FAILURE);
    std::lock_guard<std::mutex> guard(StorLibpGuidText.Lock);
    if (!StorLibpGuidText.Ready || memcmp(&StorLibpGuidText.FormedFrom, &current, sizeof(GUID))) {
        StorLibpFormatGuid(current, StorLibpGuidText.Text);
        StorLibpGuidText.FormedFrom = current;
        StorLibpGuidText.Ready = TRUE;
    }
    *Text = StorLibpGuidText.Text;
    return TRUE;
}

BOOL StorLibpControl(HANDLE Device, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                     DWORD OutputLength, PDWORD Returned) {
    STORLIBP_BUFFER buffer;
    if (!buffer.Resize((SIZE_T)InputLength + OutputLength + sizeof(DWORD))) return FALSE;
    PDWORD returned = (PDWORD)buffer.Data();
    PBYTE input = buffer.Data() + sizeof(DWORD);
    PBYTE output = input + InputLength;
    if (InputLength) memcpy(input, Input, InputLength);
    BOOL done = DeviceIoControl(Device, Code, InputLength ? input : NULL, InputLength, OutputLength ? output : NULL,
                                OutputLength, returned, NULL);
    // A warning (ERROR_MORE_DATA) still brought data back.
    if (done || GetLastError() == ERROR_MORE_DATA) {
        DWORD copied = *returned <= OutputLength ? *returned : OutputLength;
        if (copied) memcpy(Output, output, copied);
        if (Returned) *Returned = copied;
    }
    return done;
}

BOOL StorLibpBusRequest(StorageId Id, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                        DWORD OutputLength, PDWORD Returned) {
    return StorLibpRequestOn(StorLibpOpenBus, Id, Code, Input, InputLength, Output, OutputLength, Returned);
}

BOOL StorLibpOpenStorage(StorageId Id, PHANDLE Storage) {
    std::u16string text;
    if (!StorLibpBusGuidText(Id, &text)) return FALSE;
    std::string number = std::to_string(Id & 0xFFFF);
    std::u16string name = u"\\??\\" + text + u"#" + std::u16string(number.begin(), number.end());
    STORLIBP_BUFFER request;
    DWORD nameBytes = (DWORD)(name.size() * sizeof(WCHAR));
    if (!request.Resize(sizeof(StorLibOpenDeviceRequest) + nameBytes)) return FALSE;
    StorLibOpenDeviceRequest head = {StorLibpStorageAccess, (USHORT)nameBytes};
    memcpy(request.Data(), &head, sizeof(head));
    memcpy(request.Data() + sizeof(head), name.data(), nameBytes);
    ULONG handle = 0;
    if (!StorLibpBusRequest(Id, IOCTL_STORLIB_OPEN_DEVICE, request.Data(), request.Size(), &handle, sizeof(handle),
                            NULL)) {
        return FALSE;
    }
    *Storage = (HANDLE)(ULONG_PTR)handle;
    return TRUE;
}

BOOL StorLibpStorageRequest(StorageId Id, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                            DWORD OutputLength, PDWORD Returned) {
    return StorLibpRequestOn(StorLibpOpenStorage, Id, Code, Input, InputLength, Output, OutputLength, Returned);
}

namespace {

struct STORLIBP_KIND {
    USHORT Kind;
    ULONG DeviceType;
};
constexpr STORLIBP_KIND StorLibpKinds[] = {
    {STORLIB_KIND_DISK, 0x7}, {STORLIB_KIND_CDROM, 0x2}, {STORLIB_KIND_TYPE_1F, 0x1F},
    {STORLIB_KIND_TYPE_24, 0x24}, {STORLIB_KIND_PNP_DISK, 0x8007}};

}  // namespace

USHORT StorLibpKindOfDeviceType(ULONG DeviceType) {
    for (const STORLIBP_KIND& kind : StorLibpKinds) {
        if (kind.DeviceType == DeviceType) return kind.Kind;
    }
    return 0;
}

ULONG StorLibpDeviceTypeOfKind(USHORT Kind) {
    for (const STORLIBP_KIND& kind : StorLibpKinds) {
        if (kind.Kind == Kind) return kind.DeviceType;
    }
    return 0;
}

BOOLEAN StorLibpSameText(std::u16string_view Text1, std::u16string_view Text2) {
    // The views lie in NUL-terminated texts, as the comparison of the support library reads them.
    if (Text1.size() != Text2.size()) return FALSE;
    return Text1.empty() || DsCompareNames(Text1.data(), Text2.data(), Text1.size()) == 0;
}

BOOLEAN StorLibpEndsWith(std::u16string_view Text, std::u16string_view Tail) {
    return Text.size() >= Tail.size() && StorLibpSameText(Text.substr(Text.size() - Tail.size()), Tail);
}

BOOLEAN StorLibpIsZeroLuid(const LUID* Id) { return !Id || (Id->LowPart == 0 && Id->HighPart == 0); }

BOOLEAN StorLibpSameLuid(const LUID* A, const LUID* B) {
    return A->LowPart == B->LowPart && A->HighPart == B->HighPart;
}

WCHAR StorLibpDriveLetterOf(std::u16string_view Name) {
    if (Name.size() != 2 || Name[1] != u':') return 0;
    WCHAR letter = Name[0];
    return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z') ? letter : 0;
}
