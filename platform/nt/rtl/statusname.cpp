// Status names for messages, from the public status headers.
#include <stdio.h>

#include "rtlp.h"

namespace {

struct RTLP_STATUS_NAME {
    ULONG Status;
    const char* Name;
};

const RTLP_STATUS_NAME RtlpStatusNames[] = {
#include "status_names.inc"
};

}  // namespace

// Starts from the eight-digit hex form and appends the name of the first table entry with that
// value; an unlisted status comes back as the number alone.
std::string RtlpStatusText(NTSTATUS Status) {
    char number[16];
    snprintf(number, sizeof(number), "0x%08X", (ULONG)Status);
    for (const RTLP_STATUS_NAME& entry : RtlpStatusNames) {
        if (entry.Status == (ULONG)Status) return std::string(number) + " " + entry.Name;
    }
    return number;
}
