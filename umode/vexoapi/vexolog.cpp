// The function layer's failure entries.
#include "vexolog.h"

#include <evtlog.h>

BOOL VexoLogFailure(LPCSTR SourcePath, DWORD Line, DWORD Error) {
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, SourcePath, Line, EvtLogFormat(u"%d", Error), TRUE);
    // EvtLogFormat may leave an error of its own.
    SetLastError(Error);
    return FALSE;
}
