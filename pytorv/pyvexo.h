// pytorv's process-wide state and what its parts share: the callback holders, the flags of
// the mount, the interpreter lock held for a scope, the conversions between Python objects and
// the system's values, and the debugger output.
#pragma once

// Python's headers come before any system header.
#include <boost/python.hpp>

#include <vexofs.h>

#include <atomic>
#include <string>

// The holders in the order of their setters.
enum PY_HOLDER {
    PyHoldOnMount,
    PyHoldOnMountError,
    PyHoldOnUnmount,
    PyHoldOnGetVolumeLabel,
    PyHoldEnumerateDirectory,
    PyHoldGetFileInfo,
    PyHoldCreateFile,
    PyHoldOpenFile,
    PyHoldCloseFile,
    PyHoldReadFile,
    PyHoldWriteFile,
    PyHoldDeleteFile,
    PyHoldCanFileBeDeleted,
    PyHoldRenameOrMoveFile,
    PyHoldEndOfFile,
    PyHoldGetVolumeId,
    PyHolderCount
};

// Made when the module loads and kept for the life of the process; the file system object and
// the holders go at the interpreter's exit (PyVexoLeave).
struct PY_VEXO_STATE {
    VexoFileSystem* FileSystem;
    PyObject* Holders[PyHolderCount];  // owned references; Py_None for no callback
    std::u16string MountPoint;
    BOOL NetworkOption;
    BOOL MountStarted;
    // (the number of inits << 1) | 1 once an unmount has undone what the latest init made: an
    // unmount asked before an init neither undoes that init's drive nor reports it gone.
    std::atomic<ULONGLONG> MountEpoch;
    LONG MaxWorkers;  // for the next init
    // Held for the whole of a mount and of an unmount; made once, never deleted.
    CRITICAL_SECTION MountLock;
    // From init until its mount thread has ended: init is refused meanwhile.
    std::atomic<BOOL> MountRunning;
    // Set when init's mount thread has done all it will do (manual reset; set while no mount
    // was started): an unmount waits for it, so it never runs before the mount it undoes.
    HANDLE MountFinished;
    // Set once the interpreter is going: the handlers answer without entering Python, and no
    // thread of the binding starts any more.
    std::atomic<BOOL> Leaving;
    // The mount and unmount threads counted from before their start to their last touch of
    // the state, under ThreadsLock; ThreadsEnded (manual reset) is set while none runs. The
    // exit frees the file system object only once none runs.
    CRITICAL_SECTION ThreadsLock;
    LONG ThreadsRunning;
    HANDLE ThreadsEnded;
};

PY_VEXO_STATE& PyVexoState();
// Makes the state at load; FALSE when the process is out of memory.
BOOL PyVexoCreateState();
// At the interpreter's exit: no handler enters Python any more, the drive's storage goes, and
// the holders and the file system object are freed.
VOID PyVexoLeave();

// The interpreter lock for a scope, taken from any thread (PyGILState). A Python error still
// pending at the end of the scope is cleared before the lock goes, so none reaches another
// call on this thread.
class PY_LOCK {
public:
    PY_LOCK() : m_State(PyGILState_Ensure()) {}
    ~PY_LOCK() {
        PyErr_Clear();
        PyGILState_Release(m_State);
    }
    PY_LOCK(const PY_LOCK&) = delete;
    PY_LOCK& operator=(const PY_LOCK&) = delete;

private:
    PyGILState_STATE m_State;
};

// The interpreter lock released for a scope by the thread that holds it.
class PY_UNLOCK {
public:
    PY_UNLOCK() : m_Save(PyEval_SaveThread()) {}
    ~PY_UNLOCK() { PyEval_RestoreThread(m_Save); }
    PY_UNLOCK(const PY_UNLOCK&) = delete;
    PY_UNLOCK& operator=(const PY_UNLOCK&) = delete;

private:
    PyThreadState* m_Save;
};

// The mount thread init starts, and the unmount unmountMedia starts, or with Exit the exit's,
// which neither logs nor sets the unmounted flag (mount.cpp); FALSE with the last error when no
// thread could be made. An unmount undoes what the init made before it was asked, unless a
// later init came since.
BOOL PyStartMount();
BOOL PyStartUnmount(BOOL Exit);
// TRUE once no mount or unmount thread runs, FALSE when one still does after Milliseconds.
BOOL PyWaitForThreads(DWORD Milliseconds);

// The callback a holder keeps (a new reference).
boost::python::object PyHolder(PY_HOLDER Holder);

// Text. A UTF-16 name becomes a unicode object code unit pair by pair: a surrogate pair is one
// character, a lone surrogate stays a character of its own, so two names never become one.
boost::python::object PyFromUtf16(PCWSTR Text, SIZE_T Length);
boost::python::object PyFromUtf16(PCWSTR Text);
// A unicode object, or a str the default codec decodes, as UTF-16; raises TypeError or the
// decoding error otherwise.
std::u16string PyToUtf16(const boost::python::object& Text);

// Numbers. A u32 with its top bit set is a long (a Python int holds 64 bits here, but the
// callbacks are told an unsigned number); a 64-bit position is always a long.
boost::python::object PyFromU32(ULONG Value);
boost::python::object PyFromPosition(LONGLONG Value);
// An int or long of 0 to 2^63-1; raises TypeError or OverflowError otherwise.
LONGLONG PySize(const boost::python::object& Value);
// Seconds since 1 January 1970 (int, long, or float truncated) as a FILETIME; raises
// OverflowError when the time lies outside 0 .. 2^63-1 in FILETIME units.
ULONGLONG PyFileTime(const boost::python::object& Seconds);
// An int or long that fits 32 bits, signed or not, as its low 32 bits.
ULONG PyU32(const boost::python::object& Value);

// The pending Python error with its traceback, as the standard module traceback formats it,
// its lines joined with a line feed; the error stays pending.
std::string PyFormatError();

// "[ULMPYVEXO] [<thread id>] <text>\n" to the debugger.
VOID DebugLogW(PCWSTR Format, ...);
VOID DebugLogA(PCSTR Format, ...);
// The handlers' report of a Python error in Operation: its text and traceback to the debugger,
// the error cleared.
VOID PyLogError(PCWSTR Operation);
