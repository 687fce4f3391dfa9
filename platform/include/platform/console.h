// The machine's host delivers a console control event (Ctrl+C at the terminal that runs a
// program) by calling this on a new thread of the program's process, as Windows runs the
// handlers on a thread it creates in the process.
#pragma once

#include "../windows.h"

// Runs the process's handlers, the last added first, until one returns TRUE; FALSE when none
// did, and the process then ends as Windows ends it (STATUS_CONTROL_C_EXIT).
BOOL ConsoleDispatchControl(DWORD CtrlType);
