// Start-up and shutdown of the process manager: the process and thread types, the System
// process with its LocalSystem token.
#include "psp.h"
#include "../ob/obp.h"

POBJECT_TYPE PsProcessType;
POBJECT_TYPE PsThreadType;
PEPROCESS PsInitialSystemProcess;

namespace {

POBJECT_TYPE PspCreateType(PCWSTR Name, OB_DELETE_METHOD DeleteProcedure, ACCESS_MASK AllAccess) {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = Name;
    initializer.GenericMapping = {STANDARD_RIGHTS_READ | 0x0410, STANDARD_RIGHTS_WRITE | 0x0BEA,
                                  STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | 0x1000, AllAccess};
    initializer.ValidAccessMask = AllAccess;
    initializer.DeleteProcedure = DeleteProcedure;
    initializer.Waitable = TRUE;
    POBJECT_TYPE type;
    NTSTATUS status = ObCreateObjectType(&initializer, &type);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the process manager's object types could not be created");
    return type;
}

}  // namespace

VOID PspInitialize() {
    PspResetCids();
    PsProcessType = PspCreateType(u"Process", PspDeleteProcess, PROCESS_ALL_ACCESS);
    PsThreadType = PspCreateType(u"Thread", PspDeleteThread, THREAD_ALL_ACCESS);
    PspBindingsBoot();
    PLAT_PROCESS_OPTIONS system;
    system.ImageName = u"System";
    system.Administrator = TRUE;
    system.LocalSystem = TRUE;
    system.Is32Bit = FALSE;
    NTSTATUS status = PspCreateProcess(system, TRUE, TRUE, &PsInitialSystemProcess);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the System process could not be created (0x%08X)", status);
}

// Every process ends, and every thread the kernel started.
VOID PspExitProcesses() {
    PspTerminateHostProcess();
    PspExitAllProcesses(FALSE);
    PspWaitForThreads(FALSE);
}

// The programs' threads have ended when this returns: one still ending (giving back its
// last request, closing its last handle) may wait for a driver's thread, which the shutdown
// holds later.
VOID PspExitPrograms() {
    PspTerminateHostProcess();
    PspExitAllProcesses(TRUE);
    PspWaitForThreads(TRUE);
}

// The host program's threads are unbound and the System process goes.
VOID PspShutdown() {
    PspBindingsShutdown();
    ObDereferenceObject(PsInitialSystemProcess);
    PsInitialSystemProcess = NULL;
    PspResetNotifyRoutines();
}
