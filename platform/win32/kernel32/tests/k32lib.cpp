// A library image for the module tests, loaded by its path in the machine; its DllMain tells
// the debug output what it heard.
#include <windows.h>

extern "C" int K32TestAnswer() { return 42; }

extern "C" BOOL DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
    if (Reason == DLL_PROCESS_ATTACH) OutputDebugStringA("k32lib: attach\n");
    if (Reason == DLL_PROCESS_DETACH) OutputDebugStringA("k32lib: detach\n");
    return TRUE;
}
