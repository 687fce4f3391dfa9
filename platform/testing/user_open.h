// An NtCreateFile of an NT path as a program makes it, for names Win32 would rewrite: its
// records in the current process's memory, the handle closed again.
#pragma once

#include <platform/machine.h>

#include <string_view>

// Opens the path for reading data with read sharing; the open's status.
NTSTATUS UserOpenPath(std::u16string_view Path);
