// The MachineTest fixture: a machine root in a fresh temporary folder per test.
#include "machine_test.h"

#include <ntos.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// The root of the test running now, for the child of a death test it runs.
constexpr char MachineTestParentRootVariable[] = "NTMACHINE_TEST_PARENT_ROOT";

BOOLEAN MachineTestIsDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// A death test's child dies without its teardown, so its root lies inside the root of the
// test that started it, which the parent's teardown removes.
std::string MachineTestTemporaryRoot() {
    const char* base = getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    const char* parent = getenv(MachineTestParentRootVariable);
    if (MachineTestIsDeathTestChild() && parent && *parent) folder = parent;
    std::string pattern = folder + "/ntmachine-test-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    if (!MachineTestIsDeathTestChild()) setenv(MachineTestParentRootVariable, pattern.c_str(), 1);
    return pattern;
}

void MachineTestSetValue(HANDLE Key, const char16_t* Name, ULONG Type, const void* Data, ULONG Size) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    NTSTATUS status = ZwSetValueKey(Key, &name, 0, Type, (PVOID)Data, Size);
    EXPECT_EQ(status, STATUS_SUCCESS) << "setting value " << std::string(name.Buffer, name.Buffer + name.Length / 2);
}

void MachineTestSetDword(HANDLE Key, const char16_t* Name, ULONG Value) {
    MachineTestSetValue(Key, Name, REG_DWORD, &Value, sizeof(Value));
}

struct MACHINE_TEST_SYSTEM_THREAD {
    std::function<void()>* Body;
    KEVENT Referenced;
};

// The body starts once its creator holds its reference, so the thread's own counts stand
// still while the body looks at them.
VOID MachineTestSystemThread(PVOID Context) {
    auto start = (MACHINE_TEST_SYSTEM_THREAD*)Context;
    KeWaitForSingleObject(&start->Referenced, Executive, KernelMode, FALSE, NULL);
    (*start->Body)();
}

}  // namespace

void MachineTest::SetUp() {
    // Every machine runs threads of its own: a death test's child must start afresh rather
    // than be forked from a process whose other threads may hold the locks it needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    root_ = MachineTestTemporaryRoot();
    ASSERT_FALSE(root_.empty()) << "cannot make a temporary machine root";
    ASSERT_EQ(MachineCreateRoot(root_, Config()), STATUS_SUCCESS);
    // The root is prepared on the booted machine, before any service starts.
    MACHINE_BOOT_OPTIONS options = BootOptions();
    BOOLEAN startServices = options.StartServices;
    options.StartServices = FALSE;
    ASSERT_EQ(MachineBoot(root_, options), STATUS_SUCCESS);
    booted_ = true;
    PrepareRoot();
    if (startServices) MachineStartServices();
}

void MachineTest::TearDown() {
    if (booted_) Shutdown();
    if (!root_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
}

void MachineTest::Shutdown() {
    for (PEPROCESS process : processes_) {
        PlatTerminateProcess(process, STATUS_SUCCESS);
        ObDereferenceObject(process);
    }
    processes_.clear();
    booted_ = false;
    // What a driver's unload leaves behind is checked: the shutdown itself unloads nothing.
    MachineStopServices();
    for (const std::string& finding : MachineShutdown()) ADD_FAILURE() << "verifier: " << finding;
}

void MachineTest::Boot() {
    ASSERT_FALSE(booted_);
    ASSERT_EQ(MachineBoot(root_, BootOptions()), STATUS_SUCCESS);
    booted_ = true;
}

void MachineTest::Reboot() {
    Shutdown();
    Boot();
}

void MachineTest::RegisterDriverService(const std::u16string& Name, const std::string& BuiltImage, ULONG Start,
                                        ULONG Type) {
    std::string file = std::filesystem::path(BuiltImage).filename().string();
    std::error_code error;
    std::filesystem::copy_file(BuiltImage, root_ + "/C/Windows/System32/drivers/" + file,
                               std::filesystem::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << "copying " << BuiltImage << ": " << error.message();

    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + Name;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
    std::u16string imagePath = u"\\SystemRoot\\System32\\drivers\\" + std::u16string(file.begin(), file.end());
    MachineTestSetDword(key, u"Type", Type);
    MachineTestSetDword(key, u"Start", Start);
    MachineTestSetDword(key, u"ErrorControl", 1);
    MachineTestSetValue(key, u"ImagePath", REG_EXPAND_SZ, imagePath.c_str(),
                        (ULONG)((imagePath.size() + 1) * sizeof(WCHAR)));
    ZwClose(key);
}

PEPROCESS MachineTest::CreateProcess(const PLAT_PROCESS_OPTIONS& Options) {
    PEPROCESS process = NULL;
    EXPECT_EQ(PlatCreateProcess(Options, &process), STATUS_SUCCESS);
    if (process) processes_.push_back(process);
    return process;
}

// The program ends with its body: its handles close as at any process exit.
void MachineTest::RunAsProgram(const PLAT_PROCESS_OPTIONS& Options, std::function<void()> Body) {
    PEPROCESS process = NULL;
    ASSERT_EQ(PlatCreateProcess(Options, &process), STATUS_SUCCESS);
    PlatRunInProcess(process, std::move(Body));
    PlatTerminateProcess(process, STATUS_SUCCESS);
    ObDereferenceObject(process);
}

void MachineTest::RunAsSystemThread(std::function<void()> Body) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    MACHINE_TEST_SYSTEM_THREAD start = {&Body};
    KeInitializeEvent(&start.Referenced, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, MachineTestSystemThread, &start),
              STATUS_SUCCESS);
    PVOID thread;
    NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    KeSetEvent(&start.Referenced, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(status, STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

BOOLEAN Eventually(std::function<BOOLEAN()> Condition, ULONG HostMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HostMs);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline) return FALSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return TRUE;
}
