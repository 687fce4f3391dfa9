// Modules: ELF images loaded by the Windows path they have in the machine's tree, and the
// platform's own libraries by their Windows names. A bare name is one of the platform's
// libraries or a file of System32; a name without an extension means a ".dll". An image that
// exports DllMain hears DLL_PROCESS_ATTACH at its first load and DLL_PROCESS_DETACH at its
// last free, under the loader lock. The machine's processes share the host's one copy of an
// image, so an image is attached once for all of them.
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

// The images LoadLibraryW loaded, how often and by which Windows path, so that a stale
// module handle fails instead of reaching the loader.
struct BASE_MODULE {
    ULONG Loads = 0;
    std::u16string Path;
};
std::mutex BaseModulesLock;
std::map<PVOID, BASE_MODULE> BaseModules;

// Held across a load or a free with the image's DllMain, as Windows' loader lock: a DllMain
// may load other images on its own thread.
std::recursive_mutex BaseLoaderLock;

typedef BOOL (*BASE_DLL_MAIN)(HINSTANCE, DWORD, LPVOID);

BOOL BaseCallDllMain(PVOID Image, DWORD Reason) {
    BASE_DLL_MAIN entry = (BASE_DLL_MAIN)dlsym(Image, "DllMain");
    return entry ? entry((HINSTANCE)Image, Reason, NULL) : TRUE;
}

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

// The Windows path of a name LoadLibraryW is given: a path as it stands, a bare name in System32.
std::u16string BaseImageWindowsPath(const std::u16string& Name) {
    if (Name.find_first_of(u"\\/:") != std::u16string::npos) return Name;
    return u"C:\\Windows\\System32\\" + Name;
}

std::string BaseImageHostPath(const std::u16string& Name) {
    if (Name.find_first_of(u"\\/:") != std::u16string::npos) return MachineUserHostPath(Name);
    for (const BASE_PLATFORM_LIBRARY& library : BasePlatformLibraries) {
        if (BaseEqualInsensitive(Name, library.WindowsName)) return BasePlatformLibraryFolder() + library.FileName;
    }
    return MachineUserHostPath(BaseImageWindowsPath(Name));
}

BOOLEAN BaseIsLoadedModule(HMODULE Module) {
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    return BaseModules.count(Module) != 0;
}

// Counts a load of the image; TRUE for its first.
BOOLEAN BaseCountLoad(PVOID Image, const std::u16string& Path) {
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    BASE_MODULE& module = BaseModules[Image];
    if (module.Loads++ == 0) module.Path = Path;
    return module.Loads == 1;
}

// Counts a free of the image; FALSE for a stale handle, *Last for its last.
BOOLEAN BaseCountFree(PVOID Image, BOOLEAN* Last) {
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    auto found = BaseModules.find(Image);
    if (found == BaseModules.end()) return FALSE;
    *Last = --found->second.Loads == 0;
    if (*Last) BaseModules.erase(found);
    return TRUE;
}

}  // namespace

BOOLEAN BaseModulePath(HMODULE Module, std::u16string* Path) {
    std::lock_guard<std::mutex> guard(BaseModulesLock);
    auto found = BaseModules.find(Module);
    if (found == BaseModules.end()) return FALSE;
    *Path = found->second.Path;
    return TRUE;
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!BaseFaultCheck("LoadLibraryW")) return NULL;
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::u16string name = BaseWithDefaultExtension(lpLibFileName);
    std::string path = BaseImageHostPath(name);
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    std::lock_guard<std::recursive_mutex> loader(BaseLoaderLock);
    PVOID image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        DbgPrint("kernel32: cannot load %s: %s\n", path.c_str(), dlerror());
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return NULL;
    }
    if (!BaseCountLoad(image, BaseImageWindowsPath(name)) || BaseCallDllMain(image, DLL_PROCESS_ATTACH)) {
        return (HMODULE)image;
    }
    BOOLEAN last;
    BaseCountFree(image, &last);
    dlclose(image);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return NULL;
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
    std::lock_guard<std::recursive_mutex> loader(BaseLoaderLock);
    BOOLEAN last;
    if (!BaseCountFree(hLibModule, &last)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (last) BaseCallDllMain(hLibModule, DLL_PROCESS_DETACH);
    dlclose(hLibModule);
    return TRUE;
}
