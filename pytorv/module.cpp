// initpytorv: the machine joined, the interpreter's threads enabled, the enum and the class
// registered, EVEXOError turned into RuntimeError, and the binding's exit hooked into the
// interpreter's.
#include "pyvexo.h"

#include <platform/machine.h>

namespace bp = boost::python;

VOID PyRegisterVexo();

namespace {

VOID PyTranslateError(const EVEXOError& Error) {
    PyErr_SetObject(PyExc_RuntimeError, PyFromUtf16(Error.Message()).ptr());
}

VOID PyJoinMachine() {
    std::string root;
    NTSTATUS status = MachineJoin(&root);
    if (NT_SUCCESS(status)) return;
    PyErr_Format(PyExc_ImportError, "pytorv: no machine to join at \"%s\" (NTMACHINE_ROOT): status 0x%08X",
                 root.c_str(), (unsigned)status);
    bp::throw_error_already_set();
}

}  // namespace

BOOST_PYTHON_MODULE(pytorv) {
    PyJoinMachine();
    PyEval_InitThreads();
    if (!PyVexoCreateState()) {
        PyErr_NoMemory();
        bp::throw_error_already_set();
    }
    bp::register_exception_translator<EVEXOError>(PyTranslateError);
    bp::enum_<VexoFileSystem::VexoNotifyFileAction>("notifyFileAction")
        .value("added", VexoFileSystem::FileActionAdded)
        .value("removed", VexoFileSystem::FileActionRemoved)
        .value("modified", VexoFileSystem::FileActionModified)
        .value("metaDataModified", VexoFileSystem::FileActionMetadataModified)
        .value("allocationSizeModified", VexoFileSystem::FileActionAllocationSizeModified)
        .value("modifiedNotInvalidate", VexoFileSystem::FileActionModifiedNotInvalidate);
    PyRegisterVexo();
    // The interpreter's own exit runs this before it finalises, and before the machine goes.
    bp::import("atexit").attr("register")(bp::make_function(PyVexoLeave));
}
