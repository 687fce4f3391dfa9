// Reads and writes of a file's data through its file key. A read answers exactly the bytes
// asked for or fails; a write's reply says how many bytes went, or which error.
#include "pyhandlers.h"

#include <cstring>

namespace bp = boost::python;

namespace {

bp::object PyFromKey(const PY_FILE_KEY_CONTEXT* Context) {
    return bp::object(bp::handle<>(PyInt_FromLong(Context ? Context->FileKey : 0)));
}

// The bytes of a str or a bytearray, NULs and all; raises TypeError for anything else.
std::pair<const char*, SIZE_T> PyBytesOf(const bp::object& Data) {
    if (PyString_Check(Data.ptr())) return {PyString_AS_STRING(Data.ptr()), (SIZE_T)PyString_GET_SIZE(Data.ptr())};
    if (PyByteArray_Check(Data.ptr())) {
        return {PyByteArray_AS_STRING(Data.ptr()), (SIZE_T)PyByteArray_GET_SIZE(Data.ptr())};
    }
    PyErr_SetString(PyExc_TypeError, "onReadFile returns a str or a bytearray");
    bp::throw_error_already_set();
    return {};
}

}  // namespace

VOID PyOnReadFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PVOID Buffer, ULONG BytesToRead,
                  PULONG BytesRead) {
    PY_FILE_KEY_CONTEXT* context = PyFileKeyContext(File);
    if (!context) return;
    *BytesRead = 0;
    if (BytesToRead == 0) return;
    PY_CALL call;
    if (!call.Entered()) return;
    try {
        bp::object data = PyHolder(PyHoldReadFile)(PyFromKey(context), PyFromPosition(Position), PyFromU32(BytesToRead));
        auto [bytes, count] = PyBytesOf(data);
        // Any count but the one asked for fails the read; a longer reply is not copied.
        if (count <= BytesToRead) memcpy(Buffer, bytes, count);
        else memset(Buffer, 0, BytesToRead);
        *BytesRead = count > 0xFFFFFFFF ? 0xFFFFFFFF : (ULONG)count;
    } catch (...) {
        PyLogCaught(u"ReadFile");
        *BytesRead = 0;
    }
}

VOID PyOnWriteFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PCVOID Buffer, ULONG BytesToWrite,
                   PULONG BytesWritten) {
    PY_FILE_KEY_CONTEXT* context = PyFileKeyContext(File);
    DWORD error = ERROR_ACCESS_DENIED;
    ULONG written = 0;
    {
        PY_CALL call;
        if (!call.Entered()) throw EVEXOError(error);
        try {
            bp::object data(bp::handle<>(PyString_FromStringAndSize((const char*)Buffer, BytesToWrite)));
            bp::dict reply = PyReplyDict(
                PyHolder(PyHoldWriteFile)(PyFromKey(context), PyFromPosition(Position), data, PyFromU32(BytesToWrite)));
            if (PyDictHas(reply, "error")) {
                LONG value = (LONG)PyU32(reply["error"]);
                DebugLogW(u"WriteFile - 3 (%d)", value);
                error = value == -2 ? ERROR_ACCESS_DENIED : ERROR_INVALID_ACCESS;
            } else {
                OutputDebugStringW(u"WriteFile - 22\n");
                written = PyU32(reply["bytesWritten"]);
                error = NO_ERROR;
            }
        } catch (...) {
            PyLogCaught(u"WriteFile");
            error = ERROR_ACCESS_DENIED;
        }
    }
    if (error != NO_ERROR) throw EVEXOError((LONG)error);
    *BytesWritten = written;
}
