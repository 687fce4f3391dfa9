// Debug output: DbgPrint text is kept for the machine (tests read it) and echoed to stderr
// when NTMACHINE_DEBUG=1.
#include <ntos.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "rtlp.h"

namespace {

std::mutex RtlpDebugLock;
std::string RtlpDebugText;

BOOLEAN RtlpEchoDebugOutput() {
    const char* setting = getenv("NTMACHINE_DEBUG");
    return setting && strcmp(setting, "1") == 0;
}

ULONG RtlpVDbgPrint(PCSTR Format, va_list Args) {
    RtlpAppendDebugOutput(RtlpFormatToString(Format, Args));
    return STATUS_SUCCESS;
}

}  // namespace

VOID RtlpAppendDebugOutput(const std::string& Text) {
    std::lock_guard<std::mutex> guard(RtlpDebugLock);
    RtlpDebugText += Text;
    if (RtlpEchoDebugOutput()) fputs(Text.c_str(), stderr);
}

std::string RtlpDebugOutput() {
    std::lock_guard<std::mutex> guard(RtlpDebugLock);
    return RtlpDebugText;
}

VOID RtlpResetDebugOutput() {
    std::lock_guard<std::mutex> guard(RtlpDebugLock);
    RtlpDebugText.clear();
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = RtlpVDbgPrint(Format, args);
    va_end(args);
    return status;
}

// Every component and level is kept: tests read what a driver reports at any level.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = RtlpVDbgPrint(Format, args);
    va_end(args);
    return status;
}
