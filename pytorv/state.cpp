// The process-wide state every Vexo object acts on, made at load, and its end at the
// interpreter's exit: the handlers stop entering Python, then the holders and the file system
// object go, before the interpreter and, last, the machine.
#include "pyvexo.h"

#include <new>

namespace {

// Never destroyed by a static destructor: that would run after the machine has gone.
PY_VEXO_STATE* PyState;

const DWORD PyLeaveUnmountMs = 30000;

}  // namespace

PY_VEXO_STATE& PyVexoState() { return *PyState; }

BOOL PyVexoCreateState() {
    PY_VEXO_STATE* state = new (std::nothrow) PY_VEXO_STATE();
    if (!state) return FALSE;
    state->FileSystem = new (std::nothrow) VexoFileSystem();
    state->MountFinished = CreateEventW(NULL, TRUE, TRUE, NULL);
    state->ThreadsEnded = CreateEventW(NULL, TRUE, TRUE, NULL);
    if (!state->FileSystem || !state->MountFinished || !state->ThreadsEnded) {
        if (state->MountFinished) CloseHandle(state->MountFinished);
        if (state->ThreadsEnded) CloseHandle(state->ThreadsEnded);
        delete state->FileSystem;
        delete state;
        return FALSE;
    }
    for (PyObject*& holder : state->Holders) {
        Py_INCREF(Py_None);
        holder = Py_None;
    }
    state->MaxWorkers = 1;
    InitializeCriticalSection(&state->MountLock);
    InitializeCriticalSection(&state->ThreadsLock);
    PyState = state;
    return TRUE;
}

// The exit unmounts the latest init's drive, as unmountMedia does. The file system object goes
// only once every thread of the binding has ended, an unmount asked before the exit as well; the
// wait runs with the interpreter lock released, for at most 30 s: a drive the driver does not
// let go of keeps its file system object, which its threads still use.
VOID PyVexoLeave() {
    PY_VEXO_STATE& state = PyVexoState();
    state.Leaving = TRUE;
    BOOL unmounted = PyStartUnmount(TRUE);
    if (unmounted) {
        PY_UNLOCK unlock;
        unmounted = PyWaitForThreads(PyLeaveUnmountMs);
    }
    for (PyObject*& holder : state.Holders) Py_CLEAR(holder);
    if (!unmounted) {
        DebugLogW(u"pytorv: the drive did not unmount in time; its file system object stays");
        return;
    }
    delete state.FileSystem;
    state.FileSystem = nullptr;
}

boost::python::object PyHolder(PY_HOLDER Holder) {
    PyObject* held = PyVexoState().Holders[Holder];
    return boost::python::object(boost::python::handle<>(boost::python::borrowed(held ? held : Py_None)));
}
