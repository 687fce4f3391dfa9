// A stand-in for the mount notifier library's icon exports, loaded by path through the
// client's forwarders: the icon id "known" succeeds, any other fails with its own answer.
#include <windows.h>

#include <string>

namespace {

BOOL IsKnown(LPCWSTR IconId) { return IconId && std::char_traits<char16_t>::compare(IconId, u"known", 6) == 0; }

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD InstallIcon(LPCWSTR IconFile, LPCWSTR IconId) {
    return IsKnown(IconId) && IconFile ? 0 : 0x80070522;
}
extern "C" __attribute__((visibility("default"))) DWORD UninstallIcon(LPCWSTR IconId) {
    return IsKnown(IconId) ? 0 : ERROR_FILE_NOT_FOUND;
}
extern "C" __attribute__((visibility("default"))) BOOL SetIcon(ULONG Id, LPCWSTR IconId) {
    return Id == 3 && IsKnown(IconId);
}
extern "C" __attribute__((visibility("default"))) BOOL ResetIcon(ULONG Id) { return Id == 3; }
extern "C" __attribute__((visibility("default"))) BOOL IconInstalled(LPCWSTR IconId) { return IsKnown(IconId); }
