// Opens and closes: the file key the application gives a file at its create or first open,
// kept in a record on the file until its last close.
#include "pyhandlers.h"

#include <psapi.h>

namespace bp = boost::python;

namespace {

// The rights that let an open change the file or its attributes, or delete it.
const ULONG PyWriteAccess = 0xD0116;

// The record comes zero-filled, so OpenCount and FileKey start at 0 and just the marker needs
// setting.
PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> PyNewFileKeyContext() {
    PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> context = PyAllocateRecord<PY_FILE_KEY_CONTEXT>();
    context->Marker = PY_FILE_KEY_MARKER;
    return context;
}

// The open count reaches its first open and the record the file.
VOID PyAttachFileKey(VexoFileInfo* File, PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> Context) {
    Context->OpenCount++;
    // From here the file owns the record; PyOnCloseFile takes it back and frees it at the last
    // close.
    File->SetUserContext(Context.release());
}

}  // namespace

PY_FILE_KEY_CONTEXT* PyFileKeyContext(VexoFileInfo* File) {
    PY_FILE_KEY_CONTEXT* context = (PY_FILE_KEY_CONTEXT*)File->GetUserContext();
    return context && context->Marker == PY_FILE_KEY_MARKER ? context : nullptr;
}

// Asked of the driver first; then the process's main module, as Windows tells it.
std::u16string PyOriginatorProcessName(VexoFileSystem* Sender) {
    WCHAR name[MAX_PATH] = {};
    DWORD length = sizeof(name);
    try {
        Sender->GetOriginatorProcessName(name, &length);
        return name;
    } catch (const EVEXOError& Error) {
        DebugLogW(u"GetOriginatorProcessName fail %d %d", Error.ErrorCode(), length);
    }
    DWORD processId;
    try {
        processId = Sender->GetOriginatorProcessId();
    } catch (const EVEXOError& Error) {
        DebugLogW(u"GetOriginatorProcessId fail %d %d", Error.ErrorCode(), 0);
        return u"";
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return u"";
    DWORD count = GetModuleBaseNameW(process, NULL, name, MAX_PATH);
    CloseHandle(process);
    // GetModuleBaseNameW returns 0 when it fails, and that count makes the name empty whatever the
    // buffer holds.
    return std::u16string(name, count);
}

VOID PyOnCreateFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG DesiredAccess, ULONG FileAttributes,
                    ULONG ShareMode, VexoFileInfo* File, VexoHandleInfo* Handle) {
    PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> context = PyNewFileKeyContext();
    BOOL isFolder = (FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    BOOL hidden = !isFolder && (FileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    // Asked before PY_CALL takes the interpreter lock, so other Python threads are not held up by
    // the driver and process queries.
    std::u16string process = PyOriginatorProcessName(Sender);
    BOOL success = FALSE;
    PY_CALL call;
    if (call.Entered()) {
        try {
            bp::dict reply = PyReplyDict(
                PyHolder(PyHoldCreateFile)(PyFromUtf16(process.c_str()), PyFromUtf16(FileName), PyBool(isFolder), PyBool(hidden)));
            // PyObject_IsTrue gives -1 when the truth test itself raises; that counts as a
            // refusal, and PY_LOCK clears the error.
            if (PyObject_IsTrue(bp::object(reply["success"]).ptr()) == 1) {
                // The key is converted before success is set, so a missing or oversized fkey
                // refuses the create too.
                context->FileKey = (LONG)PyU32(reply["fkey"]);
                success = TRUE;
            }
        } catch (...) {
            PyLogCaught(u"CreateFile");
        }
    }
    if (!success) throw EVEXOError(ERROR_ACCESS_DENIED);
    PyAttachFileKey(File, std::move(context));
}

VOID PyOnOpenFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG DesiredAccess, ULONG FileAttributes,
                  ULONG ShareMode, VexoFileInfo* File, VexoHandleInfo* Handle) {
    // A file that already has a record shares its key, and the callback is not asked again. A
    // create followed by one open leaves OpenCount at 2.
    if (PY_FILE_KEY_CONTEXT* open = PyFileKeyContext(File)) {
        open->OpenCount++;
        return;
    }
    PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> context = PyNewFileKeyContext();
    if (!(FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        PY_CALL call;
        if (call.Entered()) {
            try {
                context->FileKey = (LONG)PyU32(PyHolder(PyHoldOpenFile)(
                    PyFromUtf16(FileName), PyBool((DesiredAccess & PyWriteAccess) != 0), PyFromU32(DesiredAccess)));
            } catch (...) {
                PyLogCaught(u"OpenFile");
            }
        }
        // A reply of -1 comes through PyU32 as 0xFFFFFFFF and is -1 again as a LONG. Key 0 is a
        // refusal, and also what the zero-filled record still holds when the callback raised or
        // the interpreter is leaving.
        if (context->FileKey == -1) throw EVEXOError(ERROR_FILE_NOT_FOUND);
        if (context->FileKey == 0) throw EVEXOError(ERROR_ACCESS_DENIED);
    }
    PyAttachFileKey(File, std::move(context));
}

VOID PyOnCloseFile(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle) {
    PY_FILE_KEY_CONTEXT* open = PyFileKeyContext(File);
    if (!open) return;
    if (open->OpenCount > 1) {
        open->OpenCount--;
        return;
    }
    // The slot is cleared before the record is freed, so the file is not left pointing at freed
    // memory. The owner below then frees it on every way out, even when Python can't be entered.
    File->SetUserContext(nullptr);
    PY_HEAP_RECORD<PY_FILE_KEY_CONTEXT> context(open);
    PY_CALL call;
    if (!call.Entered()) return;
    try {
        // The key goes back signed: 0x80000001 from a create arrives as -2147483647.
        PyHolder(PyHoldCloseFile)(bp::object(bp::handle<>(PyInt_FromLong(context->FileKey))));
    } catch (...) {
        PyLogCaught(u"CloseFile");
    }
}
