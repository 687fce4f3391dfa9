// Changes to files: their size, whether they may go, their deletion and their renames. The
// attribute event needs no answer.
#include "pyhandlers.h"

namespace bp = boost::python;

namespace {

LONG PyFileKey(VexoFileInfo* File) {
    PY_FILE_KEY_CONTEXT* context = PyFileKeyContext(File);
    return context ? context->FileKey : 0;
}

// A size below 4 GiB as the callbacks' other u32 values, a larger one as a long.
bp::object PyFromSize(LONGLONG Size) {
    if (Size >= 0 && Size <= 0xFFFFFFFFLL) return PyFromU32((ULONG)Size);
    return PyFromPosition(Size);
}

// The reply of a callback Ask makes, for truth; FALSE after a Python error, which goes to the
// debugger.
template <typename Call>
BOOL PyAskTruth(PCWSTR Operation, Call&& Ask) {
    PY_CALL call;
    if (!call.Entered()) return FALSE;
    try {
        bp::object reply = Ask();
        int truth = PyObject_IsTrue(reply.ptr());
        if (truth < 0) bp::throw_error_already_set();
        return truth == 1;
    } catch (...) {
        PyLogCaught(Operation);
        return FALSE;
    }
}

}  // namespace

VOID PyOnSetEndOfFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG EndOfFile) {
    PY_CALL call;
    if (!call.Entered()) throw EVEXOError(ERROR_GEN_FAILURE);
    try {
        PyHolder(PyHoldEndOfFile)(bp::object(bp::handle<>(PyInt_FromLong(PyFileKey(File)))), PyFromSize(EndOfFile));
    } catch (...) {
        PyLogCaught(u"SetAlloc");
        throw EVEXOError(ERROR_GEN_FAILURE);
    }
}

VOID PyOnSetFileAttributes(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                           ULONGLONG CreationTime, ULONGLONG LastAccessTime, ULONGLONG LastWriteTime,
                           ULONGLONG ChangeTime, ULONG FileAttributes) {}

VOID PyOnCanFileBeDeleted(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle, PBOOL MayBeDeleted) {
    *MayBeDeleted = FALSE;
    LONG answer = 0;
    {
        PY_CALL call;
        if (!call.Entered()) return;
        try {
            answer = (LONG)PyU32(PyHolder(PyHoldCanFileBeDeleted)(PyFromUtf16(File->GetFileNamePointer())));
        } catch (...) {
            PyLogCaught(u"CanFileBeDeleted");
            return;
        }
    }
    *MayBeDeleted = answer != 0;
    if (answer == 2) throw EVEXOError(ERROR_DIR_NOT_EMPTY);
}

VOID PyOnDeleteFile(VexoFileSystem* Sender, VexoFileInfo* File) {
    BOOL deleted = PyAskTruth(u"DeleteFile", [&] { return PyHolder(PyHoldDeleteFile)(PyFromUtf16(File->GetFileNamePointer())); });
    if (!deleted) throw EVEXOError(ERROR_SHARING_VIOLATION);
}

VOID PyOnRenameOrMoveFile(VexoFileSystem* Sender, VexoFileInfo* File, PCWSTR NewFileName) {
    std::u16string process = PyOriginatorProcessName(Sender);
    BOOL renamed = PyAskTruth(u"rename or move", [&] {
        return PyHolder(PyHoldRenameOrMoveFile)(PyFromUtf16(process.c_str()), PyFromUtf16(File->GetFileNamePointer()),
                                            PyFromUtf16(NewFileName));
    });
    if (!renamed) throw EVEXOError(ERROR_ACCESS_DENIED);
}
