// The volume's events: the mount, its size (that of drive C:), label and id, and the events
// that need no answer. The mount, label and id handlers let a Python error reach the
// trampoline, which answers 1359; the lock goes and the error is cleared on the way.
#include "pyhandlers.h"

#include <algorithm>

namespace bp = boost::python;

namespace {

// The label buffer's room without its NUL.
const SIZE_T PyLabelLength = 32;
const ULONG PyDefaultVolumeId = 0xF2F2F2;

bool PyIsNone(const bp::object& Object) { return Object.ptr() == Py_None; }

// A handler that cannot enter Python fails as a Python error there would.
VOID PyMustEnter(const PY_CALL& Call) {
    if (!Call.Entered()) throw EVEXOError(ERROR_INTERNAL_ERROR);
}

}  // namespace

VOID PyOnNothing(VexoFileSystem* Sender) {}

VOID PyOnNothingWithLabel(VexoFileSystem* Sender, PCWSTR Label) {}

VOID PyOnNothingWithSize(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG AllocationSize) {}

VOID PyOnMountEvent(VexoFileSystem* Sender) {
    PY_CALL call;
    PyMustEnter(call);
    bp::object callback = PyHolder(PyHoldOnMount);
    if (!PyIsNone(callback)) callback();
}

VOID PyOnGetVolumeSize(VexoFileSystem* Sender, PLONGLONG TotalSectors, PLONGLONG FreeSectors) {
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExW(u"C:\\", &available, &total, &free)) throw EVEXOError((LONG)GetLastError());
    *TotalSectors = (LONGLONG)(total.QuadPart / Sender->GetSectorSize());
    *FreeSectors = (LONGLONG)(free.QuadPart / Sender->GetSectorSize());
}

VOID PyOnGetVolumeLabel(VexoFileSystem* Sender, PWSTR Label) {
    std::u16string label = u"TORV";
    {
        PY_CALL call;
        PyMustEnter(call);
        bp::object callback = PyHolder(PyHoldOnGetVolumeLabel);
        if (!PyIsNone(callback)) label = PyToUtf16(callback());
    }
    SIZE_T length = std::min(label.size(), PyLabelLength);
    std::copy_n(label.data(), length, Label);
    Label[length] = 0;
}

VOID PyOnGetVolumeId(VexoFileSystem* Sender, PULONG VolumeId) {
    ULONG id = PyDefaultVolumeId;
    {
        PY_CALL call;
        PyMustEnter(call);
        bp::object callback = PyHolder(PyHoldGetVolumeId);
        if (!PyIsNone(callback)) id = PyU32(callback());
    }
    *VolumeId = id;
}

// Whether a directory may go is for onCanFileBeDeleted and onDeleteFile to say.
VOID PyOnIsDirectoryEmpty(VexoFileSystem* Sender, VexoFileInfo* Directory, PCWSTR DirectoryName, PBOOL Empty) {
    *Empty = TRUE;
}
