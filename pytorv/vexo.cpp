// The class Vexo: a shell whose methods act on the process-wide state. init installs the
// handlers and the mount's options; the slow work runs on threads of the binding.
#include "pyhandlers.h"
#include "pyvexo.h"

namespace bp = boost::python;

namespace {

VOID PyInstallHandlers(VexoFileSystem* FileSystem) {
    FileSystem->SetOnMount(PyOnMountEvent);
    FileSystem->SetOnUnmount(PyOnNothing);
    FileSystem->SetOnGetVolumeSize(PyOnGetVolumeSize);
    FileSystem->SetOnGetVolumeLabel(PyOnGetVolumeLabel);
    FileSystem->SetOnSetVolumeLabel(PyOnNothingWithLabel);
    FileSystem->SetOnGetVolumeId(PyOnGetVolumeId);
    FileSystem->SetOnCreateFile(PyOnCreateFile);
    FileSystem->SetOnOpenFile(PyOnOpenFile);
    FileSystem->SetOnCloseFile(PyOnCloseFile);
    FileSystem->SetOnGetFileInfo(PyOnGetFileInfo);
    FileSystem->SetOnEnumerateDirectory(PyOnEnumerateDirectory);
    FileSystem->SetOnCloseDirectoryEnumeration(PyOnCloseDirectoryEnumeration);
    FileSystem->SetOnSetAllocationSize(PyOnNothingWithSize);
    FileSystem->SetOnSetEndOfFile(PyOnSetEndOfFile);
    FileSystem->SetOnSetFileAttributes(PyOnSetFileAttributes);
    FileSystem->SetOnCanFileBeDeleted(PyOnCanFileBeDeleted);
    FileSystem->SetOnDeleteFile(PyOnDeleteFile);
    FileSystem->SetOnRenameOrMoveFile(PyOnRenameOrMoveFile);
    FileSystem->SetOnReadFile(PyOnReadFile);
    FileSystem->SetOnWriteFile(PyOnWriteFile);
    FileSystem->SetOnIsDirectoryEmpty(PyOnIsDirectoryEmpty);
}

// "Storage is Active" while a storage exists or init's mount thread runs: then init changes
// nothing. Once the interpreter's exit has begun, nothing mounts any more.
VOID PyInit(bp::object Self, bp::object MountPoint, bool Network) {
    PY_VEXO_STATE& state = PyVexoState();
    if (state.Leaving) throw EVEXOError(ERROR_SHUTDOWN_IN_PROGRESS);
    if (state.MountRunning) throw EVEXOError(VexoTextStorageActive);
    state.FileSystem->StorageMustBeInactive();
    std::u16string mountPoint = PyToUtf16(MountPoint);
    state.MountPoint = mountPoint;
    state.NetworkOption = Network;
    PyInstallHandlers(state.FileSystem);
    state.FileSystem->SetCacheEnabled(FALSE);
    state.FileSystem->SetCallEventsForEveryHandle(FALSE);
    state.FileSystem->SetMaxWorkerThreadCount((ULONG)state.MaxWorkers);
    state.FileSystem->SetMountFlagOption(FALSE);
    state.FileSystem->SetMetadataCacheEnabled(FALSE);
    if (!PyStartMount()) throw EVEXOError((LONG)GetLastError());
}

// Always through the API's queue: the calling thread may be serving a request of the driver,
// which does not take the notice from it. A notice that could not be queued raises.
VOID PyNotifyDirectoryChange(bp::object Self, bp::object Path, VexoFileSystem::VexoNotifyFileAction Action) {
    std::u16string path = PyToUtf16(Path);
    VexoFileSystem* fileSystem = PyVexoState().FileSystem;
    if (!fileSystem) throw EVEXOError(ERROR_SHUTDOWN_IN_PROGRESS);
    if (!fileSystem->NotifyDirectoryChange((PCWSTR)path.c_str(), Action, FALSE)) {
        throw EVEXOError((LONG)GetLastError());
    }
}

VOID PySetMaxWorkerThread(bp::object Self, int Count) { PyVexoState().MaxWorkers = Count > 0 ? Count : 1; }

// On mounted media the size goes to the driver at once, without the interpreter lock: the
// driver may be serving a request that calls into Python meanwhile.
VOID PySetMaxFileSize(bp::object Self, LONGLONG Size) {
    VexoFileSystem* fileSystem = PyVexoState().FileSystem;
    if (!fileSystem) throw EVEXOError(ERROR_SHUTDOWN_IN_PROGRESS);
    if (Size < 0) throw EVEXOError(ERROR_INVALID_PARAMETER);
    PY_UNLOCK unlock;
    fileSystem->SetMaxFileSize((ULONGLONG)Size);
}

template <PY_HOLDER Holder>
VOID PySetHolder(bp::object Self, bp::object Callback) {
    PyObject*& held = PyVexoState().Holders[Holder];
    Py_INCREF(Callback.ptr());
    Py_XSETREF(held, Callback.ptr());
}

// Once the interpreter's exit has begun, its own unmount is the last: the exit waits only for
// the threads started before it (the interpreter lock orders this check against the exit).
VOID PyUnmountMedia(bp::object Self) {
    if (PyVexoState().Leaving) throw EVEXOError(ERROR_SHUTDOWN_IN_PROGRESS);
    if (!PyStartUnmount(FALSE)) throw EVEXOError((LONG)GetLastError());
}

bool PyIsUnmounted(bp::object Self) { return PyVexoState().MountEpoch & 1; }

struct PY_VEXO {
    PY_VEXO() = default;
    explicit PY_VEXO(const std::string&) {}
};

}  // namespace

VOID PyRegisterVexo() {
    bp::class_<PY_VEXO>("Vexo", bp::init<>())
        .def(bp::init<std::string>())
        .def("init", PyInit)
        .def("notifyDirectoryChange", PyNotifyDirectoryChange)
        .def("setMaxWorkerThread", PySetMaxWorkerThread)
        .def("setMaxFileSize", PySetMaxFileSize)
        .def("setOnMount", PySetHolder<PyHoldOnMount>)
        .def("setOnMountError", PySetHolder<PyHoldOnMountError>)
        .def("setOnUnmount", PySetHolder<PyHoldOnUnmount>)
        .def("setOnGetVolumeLabel", PySetHolder<PyHoldOnGetVolumeLabel>)
        .def("setEnumerateDirectory", PySetHolder<PyHoldEnumerateDirectory>)
        .def("setGetFileInfo", PySetHolder<PyHoldGetFileInfo>)
        .def("setCreateFile", PySetHolder<PyHoldCreateFile>)
        .def("setOpenFile", PySetHolder<PyHoldOpenFile>)
        .def("setCloseFile", PySetHolder<PyHoldCloseFile>)
        .def("setReadFile", PySetHolder<PyHoldReadFile>)
        .def("setWriteFile", PySetHolder<PyHoldWriteFile>)
        .def("setDeleteFile", PySetHolder<PyHoldDeleteFile>)
        .def("setCanFileBeDeleted", PySetHolder<PyHoldCanFileBeDeleted>)
        .def("setRenameOrMoveFile", PySetHolder<PyHoldRenameOrMoveFile>)
        .def("setEndOfFile", PySetHolder<PyHoldEndOfFile>)
        .def("setGetVolumeId", PySetHolder<PyHoldGetVolumeId>)
        .def("unmountMedia", PyUnmountMedia)
        .def("isUnmounted", PyIsUnmounted);
}
