// The library's debug traces. The trace level is 0 and nothing raises it, so they stay
// silent unless a trace of level 0 is written.
#include <ntstrsafe.h>

#include "storlibp.h"

VOID StorLibTrace(ULONG Level, PCSTR Format, ...) {
    if (Level > StorLibData.TraceLevel) return;
    CHAR text[512];
    va_list arguments;
    va_start(arguments, Format);
    RtlStringCbVPrintfA(text, sizeof(text), Format, arguments);
    va_end(arguments);
    DbgPrint("%s", text);
}
