// The package's 64-bit installation program stand-in. The installation it would carry out for
// a 32-bit installer is not built on this platform, so its entry answers that it cannot.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) { return ERROR_CALL_NOT_IMPLEMENTED; }
