// Console control handlers (kernel32).
#pragma once

#include "winnt.h"

NT_EXTERN_C_BEGIN

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2

typedef BOOL (*PHANDLER_ROUTINE)(DWORD CtrlType);

// Add TRUE appends the handler, FALSE removes it (ERROR_INVALID_PARAMETER when it is not
// there); a NULL handler makes the process ignore Ctrl+C (TRUE) or heed it again (FALSE).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

NT_EXTERN_C_END
