// The package's 64-bit installation program stand-in. A 32-bit installer on a 64-bit Windows
// starts it with pipes for its standard handles and writes it one request record (vexoinstall.h)
// and closes its input; the program reads the record to its end, checks every length against
// what it read, carries out the installation or uninstallation as 64-bit code does, writes the
// 4-byte RebootFlags to its standard output and ends with 0 or the Windows error. A record
// that does not hold together is ERROR_INVALID_DATA, and nothing is installed.
#include <vexoinstall.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) const USHORT ImageFileMachine = IMAGE_FILE_MACHINE_AMD64;

namespace {

// The largest record: the header, three fields of the largest length and the two zero bytes.
constexpr SIZE_T MaximumRequest = sizeof(WOW64_HELPER_REQUEST) + 3 * MAXUSHORT + 2;
// The product instance name's limit, its NUL included.
constexpr USHORT MaximumInstanceName = 200;

// The whole input, up to the end of its pipe.
BOOL ReadInput(std::vector<BYTE>* Record) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    BYTE chunk[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(input, chunk, sizeof(chunk), &read, NULL)) return GetLastError() == ERROR_BROKEN_PIPE;
        if (!read) return TRUE;
        if (Record->size() + read > MaximumRequest) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        Record->insert(Record->end(), chunk, chunk + read);
    }
}

// A text field of Bytes bytes ending in its one NUL.
template <typename CHAR_TYPE>
BOOL TakeText(const BYTE*& Cursor, USHORT Bytes, std::basic_string<CHAR_TYPE>* Text) {
    if (Bytes < sizeof(CHAR_TYPE) || Bytes % sizeof(CHAR_TYPE)) return FALSE;
    Text->resize(Bytes / sizeof(CHAR_TYPE));
    memcpy(Text->data(), Cursor, Bytes);
    Cursor += Bytes;
    if (Text->back() != 0) return FALSE;
    Text->pop_back();
    return Text->find(CHAR_TYPE(0)) == std::basic_string<CHAR_TYPE>::npos;
}

struct REQUEST {
    WOW64_HELPER_REQUEST Header;
    std::u16string Cabinet;
    std::u16string Folder;
    std::string Instance;
};

// The lengths are the sender's word: each is checked against the bytes that came.
BOOL ParseRequest(const std::vector<BYTE>& Record, REQUEST* Request) {
    if (Record.size() < sizeof(WOW64_HELPER_REQUEST)) return FALSE;
    WOW64_HELPER_REQUEST& header = Request->Header;
    memcpy(&header, Record.data(), sizeof(header));
    if (header.Operation != WOW64_HELPER_INSTALL && header.Operation != WOW64_HELPER_UNINSTALL) return FALSE;
    if (header.InstanceNameLength > MaximumInstanceName) return FALSE;
    SIZE_T expected = sizeof(header) + header.CabinetPathLength + header.InstallFolderLength +
                      header.InstanceNameLength + (header.InstallFolderLength ? 0 : 2);
    if (Record.size() != expected) return FALSE;
    const BYTE* cursor = Record.data() + sizeof(header);
    if (!TakeText(cursor, header.CabinetPathLength, &Request->Cabinet)) return FALSE;
    if (header.InstallFolderLength && !TakeText(cursor, header.InstallFolderLength, &Request->Folder)) return FALSE;
    return TakeText(cursor, header.InstanceNameLength, &Request->Instance);
}

BOOL Carry(const REQUEST& Request, PDWORD RebootFlags) {
    LPCWSTR folder = Request.Folder.empty() ? NULL : Request.Folder.c_str();
    if (Request.Header.Operation == WOW64_HELPER_UNINSTALL)
        return VexoApiUninstallInstance(Request.Cabinet.c_str(), Request.Instance.c_str(), folder, RebootFlags);
    return VexoApiInstallInstance(Request.Cabinet.c_str(), Request.Instance.c_str(), folder, Request.Header.PnpBus,
                                  Request.Header.ExtraFlag, Request.Header.InstallModules, RebootFlags);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
    std::vector<BYTE> record;
    if (!ReadInput(&record)) return GetLastError() ? GetLastError() : ERROR_INVALID_DATA;
    REQUEST request;
    if (!ParseRequest(record, &request)) return ERROR_INVALID_DATA;
    DWORD flags = 0;
    BOOL done = Carry(request, &flags);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &flags, sizeof(flags), &written, NULL);
    if (done) return ERROR_SUCCESS;
    return error ? error : ERROR_INTERNAL_ERROR;
}
