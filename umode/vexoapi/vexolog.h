// How the function layer reports a failure: an error entry in the event log with the error
// as "%d" and the source position, written before the failure is returned.
#pragma once

#include <windows.h>

// Logs Error and leaves it as the thread's last error; returns FALSE for the caller to return.
BOOL VexoLogFailure(LPCSTR SourcePath, DWORD Line, DWORD Error);

#define VEXO_FAIL(Error) VexoLogFailure(__FILE__, __LINE__, (Error))
