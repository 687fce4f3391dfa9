// The hand-over of an installation to the package's 64-bit installation program: the request
// record built whole, the program started from the cabinet's own copy with two anonymous pipes
// as its standard handles (the parent's ends not inherited), the record written, the answer
// read back to its fourth byte and the program's exit code taken as the result. The folder the
// program runs from is one that only Administrators and LocalSystem reach, so no other user
// can put a program of their own in its place.
#include <drvsup.h>

#include <string.h>

#include <string>

#include "vexoinstall.h"
#include "vexolog.h"

namespace {

constexpr DWORD AnswerSize = sizeof(DWORD);

// The record lives in the process heap, as the buffer of every write a program makes.
class REQUEST_RECORD {
public:
    ~REQUEST_RECORD() {
        if (Data_) HeapFree(GetProcessHeap(), 0, Data_);
    }
    BOOL Allocate(SIZE_T Size) {
        Data_ = (BYTE*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Size);
        Size_ = Size;
        return Data_ != NULL;
    }
    BYTE* Data() const { return Data_; }
    DWORD Size() const { return (DWORD)Size_; }

private:
    BYTE* Data_ = NULL;
    SIZE_T Size_ = 0;
};

// The record: header, cabinet path, install folder when there is one, instance name; two zero
// bytes end a record without an install folder.
BOOL BuildRequest(BOOL Install, LPCWSTR CabinetPath, LPCSTR InstanceName, LPCWSTR InstallFolder, BOOL PnpBus,
                  BOOL ExtraFlag, DWORD InstallModules, REQUEST_RECORD* Record) {
    std::u16string cabinet = CabinetPath;
    std::u16string folder = InstallFolder ? InstallFolder : u"";
    std::string name = InstanceName;
    SIZE_T cabinetBytes = (cabinet.size() + 1) * sizeof(WCHAR);
    SIZE_T folderBytes = folder.empty() ? 0 : (folder.size() + 1) * sizeof(WCHAR);
    if (cabinetBytes > MAXUSHORT || folderBytes > MAXUSHORT || name.size() + 1 > MAXUSHORT) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    WOW64_HELPER_REQUEST header = {(USHORT)(Install ? WOW64_HELPER_INSTALL : WOW64_HELPER_UNINSTALL),
                                   (USHORT)cabinetBytes,
                                   (USHORT)folderBytes,
                                   (USHORT)(name.size() + 1),
                                   (USHORT)(PnpBus ? 1 : 0),
                                   (USHORT)(ExtraFlag ? 1 : 0),
                                   Install ? InstallModules : 0};
    if (!Record->Allocate(sizeof(header) + cabinetBytes + folderBytes + name.size() + 1 + (folderBytes ? 0 : 2))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BYTE* cursor = Record->Data();
    memcpy(cursor, &header, sizeof(header));
    cursor += sizeof(header);
    memcpy(cursor, cabinet.c_str(), cabinetBytes);
    cursor += cabinetBytes;
    if (folderBytes) memcpy(cursor, folder.c_str(), folderBytes);
    cursor += folderBytes;
    memcpy(cursor, name.c_str(), name.size() + 1);
    return TRUE;
}

// Every handle of one run, closed when it ends (the last error kept).
struct HELPER_HANDLES {
    HANDLE InputRead = NULL, InputWrite = NULL, OutputRead = NULL, OutputWrite = NULL, Process = NULL;
    static void Close(HANDLE& Handle) {
        if (Handle) CloseHandle(Handle);
        Handle = NULL;
    }
    ~HELPER_HANDLES() {
        DS_KEEP_ERROR keep;
        for (HANDLE* handle : {&InputRead, &InputWrite, &OutputRead, &OutputWrite, &Process}) Close(*handle);
    }
};

BOOL CreatePipes(HELPER_HANDLES* Handles) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
    return CreatePipe(&Handles->InputRead, &Handles->InputWrite, &inheritable, 0) &&
           CreatePipe(&Handles->OutputRead, &Handles->OutputWrite, &inheritable, 0) &&
           SetHandleInformation(Handles->InputWrite, HANDLE_FLAG_INHERIT, 0) &&
           SetHandleInformation(Handles->OutputRead, HANDLE_FLAG_INHERIT, 0);
}

// The program's ends go to it alone: the parent closes its copies at once, so the program
// sees the end of its input when the record is written and the parent sees the end of the
// output when the program ends.
BOOL StartHelper(const std::u16string& Program, HELPER_HANDLES* Handles) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = Handles->InputRead;
    startup.hStdOutput = Handles->OutputWrite;
    startup.hStdError = Handles->OutputWrite;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(Program.c_str(), NULL, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup, &started))
        return FALSE;
    Handles->Process = started.hProcess;
    CloseHandle(started.hThread);
    HELPER_HANDLES::Close(Handles->InputRead);
    HELPER_HANDLES::Close(Handles->OutputWrite);
    return TRUE;
}

// Reads may return less than asked: the answer is whole only with all its bytes.
BOOL ReadAnswer(HANDLE Output, PDWORD Answer) {
    BYTE bytes[AnswerSize];
    DWORD have = 0;
    while (have < AnswerSize) {
        DWORD read = 0;
        if (!ReadFile(Output, bytes + have, AnswerSize - have, &read, NULL) || !read) return FALSE;
        have += read;
    }
    memcpy(Answer, bytes, AnswerSize);
    return TRUE;
}

BOOL RunHelper(const std::u16string& Program, const REQUEST_RECORD& Request, PDWORD RebootFlags) {
    HELPER_HANDLES handles;
    if (!CreatePipes(&handles) || !StartHelper(Program, &handles)) return VEXO_FAIL(GetLastError());
    DWORD written = 0;
    BOOL sent = WriteFile(handles.InputWrite, Request.Data(), Request.Size(), &written, NULL) &&
                written == Request.Size();
    DWORD sendError = sent ? ERROR_SUCCESS : GetLastError();
    HELPER_HANDLES::Close(handles.InputWrite);
    DWORD answer = 0;
    BOOL answered = ReadAnswer(handles.OutputRead, &answer);
    HELPER_HANDLES::Close(handles.OutputRead);
    if (answered) *RebootFlags = answer;
    DWORD code = 0;
    if (WaitForSingleObject(handles.Process, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(handles.Process, &code))
        return VEXO_FAIL(ERROR_INTERNAL_ERROR);
    if (code) return VEXO_FAIL(code);
    if (!sent) return VEXO_FAIL(sendError ? sendError : ERROR_BROKEN_PIPE);
    return answered || VEXO_FAIL(ERROR_BROKEN_PIPE);
}

}  // namespace

BOOL RunWow64Helper(BOOL Install, LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR InstallFolder,
                    BOOL PnpBus, BOOL ExtraFlag, DWORD InstallModules, PDWORD RebootFlags) {
    *RebootFlags = 0;
    REQUEST_RECORD request;
    if (!BuildRequest(Install, CabinetPath, ProductInstanceName, InstallFolder, PnpBus, ExtraFlag, InstallModules,
                      &request))
        return VEXO_FAIL(GetLastError());
    std::u16string folder;
    if (!DsCreateRunFolder("vxo", &folder)) return VEXO_FAIL(GetLastError());
    BOOL done = DsExtractCabinet(CabinetPath, folder) &&
                RunHelper(folder + u"\\" + WOW64_HELPER_PROGRAM, request, RebootFlags);
    DS_KEEP_ERROR keep;
    DsDeleteTree(folder);
    return done;
}
