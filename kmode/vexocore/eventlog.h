// The driver's event-log writer: failures go to the System log as error-log packets, and
// only when the machine-wide switch was on at driver start.
#pragma once

#include <ntifs.h>

NTSTATUS EventLogRegisterSource(PDRIVER_OBJECT DriverObject, PCWSTR MessageLibraryName);

// Format is printf-style narrow text ("%wZ" takes a PUNICODE_STRING), or NULL for no text.
VOID EventLogWrite(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Format, ...);

// Called by EventLogWrite only; Text is NULL when no format was given.
VOID EventLogWriteRecord(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Text);

// The build date and the caller's source file come from the call site; the line names the
// failure point.
#define EVENTLOG_WRITE(Status, Line, ...) EventLogWrite((Status), __DATE__, __FILE__, (Line), __VA_ARGS__)

// Record data carried by one error-log packet, at most.
#define EVENTLOG_MAX_DUMP_DATA 112
