// The mount and unmount threads: the slow work of init and unmountMedia, each under the
// binding's MountLock. A mount's failure reaches the application only through its
// mount-error callback; an unmount waits for the mount init started, and undoes what it made.
// Each thread is counted while it runs, so the exit frees nothing one still uses.
#include "pyhandlers.h"

#include <vector>

namespace bp = boost::python;

namespace {

// The product whose driver installation the binding mounts with, as the installer gives it.
const CHAR PyProductName[] = "E53409E7-61ED-4ACC-A833-7132AAC4EC06";
const ULONG PyRequestTimeoutMs = 10000;
const ULONG PyNetworkLink = 0x40000;
const ULONG PyNetworkOption = 0x2;

// The text as a unicode object, through UTF-8 as the callback is given it.
bp::object PyTextThroughUtf8(PCWSTR Text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, Text, -1, NULL, 0, NULL, NULL);
    std::vector<char> utf8(bytes > 0 ? bytes : 1);
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, Text, -1, utf8.data(), bytes, NULL, NULL);
    return bp::object(bp::handle<>(PyUnicode_DecodeUTF8(utf8.data(), bytes > 0 ? bytes - 1 : 0, "replace")));
}

VOID PyReportMountError(PCWSTR Message) {
    DebugLogW(u"%s", Message);
    PY_CALL call;
    if (!call.Entered()) return;
    try {
        bp::object callback = PyHolder(PyHoldOnMountError);
        if (callback.ptr() != Py_None) callback(PyTextThroughUtf8(Message));
    } catch (...) {
        PyLogCaught(u"OnMountError");
    }
}

VOID PyMount() {
    PY_VEXO_STATE& state = PyVexoState();
    VexoFileSystem* fileSystem = state.FileSystem;
    VexoFileSystem::Initialize(PyProductName);
    fileSystem->CreateStorage();
    fileSystem->MountMedia(PyRequestTimeoutMs);
    if (state.MountPoint.empty()) return;
    ULONG flags = PyNetworkLink | (state.NetworkOption ? PyNetworkOption : 0);
    fileSystem->AddMountPoint((PCWSTR)state.MountPoint.c_str(), flags, NULL);
}

VOID PyThreadStarts() {
    PY_VEXO_STATE& state = PyVexoState();
    EnterCriticalSection(&state.ThreadsLock);
    if (state.ThreadsRunning++ == 0) ResetEvent(state.ThreadsEnded);
    LeaveCriticalSection(&state.ThreadsLock);
}

// The thread's last touch of the state: the exit may free the file system object right after.
VOID PyThreadEnds() {
    PY_VEXO_STATE& state = PyVexoState();
    EnterCriticalSection(&state.ThreadsLock);
    if (--state.ThreadsRunning == 0) SetEvent(state.ThreadsEnded);
    LeaveCriticalSection(&state.ThreadsLock);
}

DWORD WINAPI PyMountThread(LPVOID) {
    PY_VEXO_STATE& state = PyVexoState();
    EnterCriticalSection(&state.MountLock);
    try {
        PyMount();
    } catch (const EVEXOError& Error) {
        PyReportMountError(Error.Message());
    } catch (...) {
        PyReportMountError(u"Unhandled Exception");
    }
    LeaveCriticalSection(&state.MountLock);
    state.MountRunning = FALSE;
    SetEvent(state.MountFinished);
    PyThreadEnds();
    return 0;
}

template <typename Step>
VOID PyUnmountStep(PCWSTR Name, Step&& Body) {
    try {
        Body();
    } catch (const EVEXOError& Error) {
        DebugLogW(u"VexoUnmount %s: %s", Name, Error.Message());
    } catch (...) {
        DebugLogW(u"VexoUnmount %s: Unhandled Exception", Name);
    }
}

// Whatever the mount made goes, media and storage with its mounting points, forced; a step
// that fails is logged and the next still tried. Only the drive of the init counted in Epoch
// (a MountEpoch without its low bit) is undone: a later init's stays.
VOID PyUnmount(ULONGLONG Epoch) {
    PY_VEXO_STATE& state = PyVexoState();
    VexoFileSystem* fileSystem = state.FileSystem;
    if (!state.MountStarted || !fileSystem) return;
    WaitForSingleObject(state.MountFinished, INFINITE);
    EnterCriticalSection(&state.MountLock);
    if ((state.MountEpoch & ~1ULL) == Epoch) {
        PyUnmountStep(u"UnmountMedia", [&] {
            if (fileSystem->IsMediaMounted()) fileSystem->UnmountMedia(TRUE);
        });
        PyUnmountStep(u"DeleteStorage", [&] {
            if (fileSystem->IsStorageActive()) fileSystem->DeleteStorage(TRUE);
        });
    }
    LeaveCriticalSection(&state.MountLock);
}

DWORD WINAPI PyUnmountThread(LPVOID Epoch) {
    DebugLogW(u"VexoUnmount BEGIN");
    ULONGLONG epoch = (ULONGLONG)(ULONG_PTR)Epoch;
    PyUnmount(epoch);
    // Reported gone only while no later init has come.
    PyVexoState().MountEpoch.compare_exchange_strong(epoch, epoch | 1);
    PyThreadEnds();
    return 0;
}

// The exit's unmount: as unmountMedia's, without its debugger line, and reporting nothing.
DWORD WINAPI PyExitUnmountThread(LPVOID Epoch) {
    PyUnmount((ULONGLONG)(ULONG_PTR)Epoch);
    PyThreadEnds();
    return 0;
}

// Counted before it can run; the handle is not kept.
BOOL PyStartThread(LPTHREAD_START_ROUTINE Routine, LPVOID Parameter) {
    PyThreadStarts();
    DWORD threadId;
    HANDLE thread = CreateThread(NULL, 0, Routine, Parameter, 0, &threadId);
    if (!thread) {
        DWORD error = GetLastError();
        PyThreadEnds();
        SetLastError(error);
        return FALSE;
    }
    CloseHandle(thread);
    return TRUE;
}

}  // namespace

BOOL PyStartMount() {
    PY_VEXO_STATE& state = PyVexoState();
    state.MountEpoch = ((state.MountEpoch >> 1) + 1) << 1;
    state.MountStarted = TRUE;
    state.MountRunning = TRUE;
    ResetEvent(state.MountFinished);
    if (PyStartThread(PyMountThread, NULL)) return TRUE;
    state.MountRunning = FALSE;
    SetEvent(state.MountFinished);
    return FALSE;
}

// The unmount is of the init made before it was asked, however late its thread runs.
BOOL PyStartUnmount(BOOL Exit) {
    ULONGLONG epoch = PyVexoState().MountEpoch & ~1ULL;
    return PyStartThread(Exit ? PyExitUnmountThread : PyUnmountThread, (LPVOID)(ULONG_PTR)epoch);
}

BOOL PyWaitForThreads(DWORD Milliseconds) {
    return WaitForSingleObject(PyVexoState().ThreadsEnded, Milliseconds) == WAIT_OBJECT_0;
}
