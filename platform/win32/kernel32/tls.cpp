// Thread-local storage: slots handed out to the images of the process, a value per thread
// and slot. Freeing a slot clears it for every thread: each value carries the generation of
// its slot, and a value of an older generation reads as NULL.
#include <atomic>
#include <mutex>
#include <vector>

#include "basep.h"

namespace {

// The slots Windows offers: 64 in the thread block and 1024 in its expansion.
constexpr DWORD BaseTlsSlots = 1088;

struct BASE_TLS_VALUE {
    ULONG Generation;
    LPVOID Value;
};

std::mutex BaseTlsLock;
BOOLEAN BaseTlsInUse[BaseTlsSlots];
std::atomic<ULONG> BaseTlsGeneration[BaseTlsSlots];

thread_local std::vector<BASE_TLS_VALUE> BaseTlsValues;

}  // namespace

DWORD TlsAlloc(void) {
    std::lock_guard<std::mutex> guard(BaseTlsLock);
    for (DWORD index = 0; index < BaseTlsSlots; index++) {
        if (BaseTlsInUse[index]) continue;
        BaseTlsInUse[index] = TRUE;
        return index;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD dwTlsIndex) {
    std::lock_guard<std::mutex> guard(BaseTlsLock);
    if (dwTlsIndex >= BaseTlsSlots || !BaseTlsInUse[dwTlsIndex]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BaseTlsInUse[dwTlsIndex] = FALSE;
    BaseTlsGeneration[dwTlsIndex]++;
    return TRUE;
}

// A successful read clears the last error, so that a NULL value can be told from a failure.
LPVOID TlsGetValue(DWORD dwTlsIndex) {
    if (dwTlsIndex >= BaseTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    SetLastError(ERROR_SUCCESS);
    if (dwTlsIndex >= BaseTlsValues.size()) return NULL;
    const BASE_TLS_VALUE& value = BaseTlsValues[dwTlsIndex];
    return value.Generation == BaseTlsGeneration[dwTlsIndex] ? value.Value : NULL;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (dwTlsIndex >= BaseTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwTlsIndex >= BaseTlsValues.size()) BaseTlsValues.resize(dwTlsIndex + 1);
    BaseTlsValues[dwTlsIndex] = {BaseTlsGeneration[dwTlsIndex], lpTlsValue};
    return TRUE;
}
