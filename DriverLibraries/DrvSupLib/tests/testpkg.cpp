// testpkg.dll: a package library for the install's tests. Its DllInstall hands the call, with
// the host file of the copy it runs from, to the test program that installs it (exported as
// DsTestDllInstall by the test executable); without that program it fails.
#include <dlfcn.h>
#include <windows.h>

typedef HRESULT (*TESTPKG_HOOK)(BOOL Install, LPCWSTR ProductInstanceName, const char* HostFile);

extern "C" __attribute__((visibility("default"))) HRESULT DllInstall(BOOL Install, LPCWSTR ProductInstanceName) {
    auto hook = (TESTPKG_HOOK)dlsym(RTLD_DEFAULT, "DsTestDllInstall");
    Dl_info self = {};
    if (!hook || !dladdr((void*)&DllInstall, &self)) return E_FAIL;
    return hook(Install, ProductInstanceName, self.dli_fname);
}
