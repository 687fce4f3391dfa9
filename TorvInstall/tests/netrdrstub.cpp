// A stand-in for the network provider library, which the build does not make yet: its
// DllInstall registers nothing and succeeds, so an installation can carry the file.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) HRESULT DllInstall(BOOL Install, LPCWSTR ProductInstanceName) {
    return S_OK;
}
