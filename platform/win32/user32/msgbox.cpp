// Message boxes without a desktop: the box is recorded for the machine's host and answered at
// once, so a program that reports through one never blocks.
#include <platform/msgbox.h>
#include <windows.h>

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    if ((uType & MB_TYPEMASK) != MB_OK) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    MachineUserRecordMessageBox(lpText ? lpText : u"", lpCaption ? lpCaption : u"Error", uType);
    return IDOK;
}
