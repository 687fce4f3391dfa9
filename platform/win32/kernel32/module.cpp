// Modules: ELF images loaded by the Windows path they have in the machine's tree, and the
// platform's own libraries by their Windows names. A bare name is one of the platform's
// libraries or a file of System32; a name without an extension means a ".dll".
#include <dlfcn.h>
#include <platform/fault.h>
#include <platform/usermode.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "basep.h"

namespace {

struct BASE_PLATFORM_LIBRARY {
    std::u16string_view WindowsName;
    const char* FileName;  // in the folder of kernel32's own image
};

constexpr BASE_PLATFORM_LIBRARY BasePlatformLibraries[] = {
    {u"ntdll.dll", "libntdll.so"},
    {u"kernel32.dll", "libkernel32.so"},
    {u"advapi32.dll", "libadvapi32.so"},
    {u"user32.dll", "libuser32.so"},
    {u"setupapi.dll", "libsetupapi.so"},
    {u"newdev.dll", "libnewdev.so"},
};

// The images LoadLibraryW loaded and how often, so that a stale module handle fails instead
// of reaching the loader.
std::mutex BaseModulesLock;
std::map<PVOID, ULONG> BaseModules;

BOOLEAN BaseEqualInsensitive(std::u16string_view A, std::u16string_view B) {
    if (A.size() != B.size()) return FALSE;
    for (SIZE_T i = 0; i < A.size(); i++) {
        if (RtlUpcaseUnicodeChar(A[i]) != RtlUpcaseUnicodeChar(B[i])) return FALSE;
    }
    return TRUE;
}

std::string BasePlatformLibraryFolder() {
    Dl_info info = {};
    if (!dladdr((void*)&LoadLibraryW, &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    return path.substr(0, path.find_last_of('/') + 1);
}

std::u16string BaseWithDefaultExtension(std::u16string Name) {
    SIZE_T base = Name.find_last_of(u"\\/");
    SIZE_T dot = Name.find_last_of(u'.');
    if (dot == std::u16string::npos || (base != std::u16string::npos && dot < base)) Name += u".dll";
    return Name;
}

std::string BaseImageHostPath(const std::u16string& Name) {
    if (Name.find_first_of(u"\\/:") != std::u16string::npos) return MachineUserHostPath(Name);
    for (const BASE_PLATFORM_LIBRARY& library : BasePlatformLibraries) {
        if (BaseEqualInsensitive(Name, library.WindowsName)) return BasePlatformLibraryFolder() + library.FileName;
    }
    return MachineUserHostPath(u"\\SystemRoot\\System32\\" + Name);
}

BOOLEAN BaseIsLoadedModule(HMODULE Module) {
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    return BaseModules.count(Module) != 0;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!BaseFaultCheck("LoadLibraryW")) return NULL;
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::string path = BaseImageHostPath(BaseWithDefaultExtension(lpLibFileName));
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    PVOID image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        DbgPrint("kernel32: cannot load %s: %s\n", path.c_str(), dlerror());
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return NULL;
    }
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    BaseModules[image]++;
    return (HMODULE)image;
}

// Exports are found by name; an ordinal (a value below 0x10000) names nothing here.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!BaseIsLoadedModule(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    // A routine a test took away (platform/fault.h) is missing here as well.
    BOOLEAN named = (ULONG_PTR)lpProcName > MAXWORD;
    FARPROC procedure = named && !PlatIsSystemRoutineRemoved(lpProcName) ? (FARPROC)dlsym(hModule, lpProcName) : NULL;
    if (!procedure) SetLastError(ERROR_PROC_NOT_FOUND);
    return procedure;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    {
        std::lock_guard<std::mutex> guard(BaseModulesLock);
        auto found = BaseModules.find(hLibModule);
        if (found == BaseModules.end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--found->second == 0) BaseModules.erase(found);
    }
    dlclose(hLibModule);
    return TRUE;
}
