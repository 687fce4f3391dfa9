// The API's machine: the driver's service with the product recorded, and the counting events.
#include "apitest.h"

#include <platform/program.h>

// The event handlers are plain functions and get no test object, so they count into this one
// global. PrepareRoot puts it back to zeros and NO_ERROR, because it outlives a single test.
COUNTED_EVENTS Counted;

namespace {

VOID CountMount(VexoFileSystem*) {
    // The count rises before the throw below, so a mount that the test has refused through
    // MountAnswer is counted too.
    Counted.Mounts++;
    if (Counted.MountAnswer != NO_ERROR) throw EVEXOError((LONG)Counted.MountAnswer);
}
VOID CountUnmount(VexoFileSystem*) { Counted.Unmounts++; }

}  // namespace

CountingFileSystem::CountingFileSystem() {
    // Replaces the mount and unmount events of the base class. Ejections are not hooked here: a
    // test that wants them sets its own handler with FillOnStorageEjected.
    SetOnMount(CountMount);
    SetOnUnmount(CountUnmount);
}

CountingFileSystem::~CountingFileSystem() {
    try {
        // A destructor must not let an exception out, since that would end the program; an
        // EVEXOError therefore becomes a test failure.
        DeleteStorage(TRUE);
    } catch (const EVEXOError& Error) {
        ADD_FAILURE() << "deleting the storage: " << Error.ErrorCode();
    }
}

// The registry creates one level at a time.
void ApiTest::SetServiceValue(const std::u16string& KeyPath, const std::u16string& Name, ULONG Type,
                              const void* Data, ULONG Size) {
    HANDLE key = NULL;
    // The search starts at 1 to pass the leading backslash. "\Registry\Machine\X" gives
    // "\Registry", then "\Registry\Machine", then, once find returns npos, the whole path.
    for (size_t end = KeyPath.find(u'\\', 1);; end = KeyPath.find(u'\\', end + 1)) {
        std::u16string path = KeyPath.substr(0, end);
        UNICODE_STRING name;
        // The UNICODE_STRING points into path and copies nothing, so path has to live until the
        // key is created.
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        // Closes the level above before the next one is made. The handle of the last level
        // survives the loop, and the value is written through it.
        if (key) ZwClose(key);
        key = NULL;
        NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL);
        if (end == std::u16string::npos) {
            // The status counts for the last level alone. On a failure the assertion returns from
            // here, so no value is written through a missing key.
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name.c_str());
    // EXPECT rather than ASSERT, so that a failed write still reaches the ZwClose below.
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, Type, (PVOID)Data, Size), STATUS_SUCCESS);
    ZwClose(key);
}

void ApiTest::PrepareRoot() {
    Counted.Mounts = Counted.Unmounts = Counted.Ejections = 0;
    Counted.MountAnswer = NO_ERROR;
    RegisterDriverService(u"torv6", TORV6_IMAGE, 1);
    ULONG one = 1;
    std::string product = std::string("Guid-torv6-") + TestProduct;
    // The product is recorded as a value named "Guid-torv6-VexoTest"; widening it character by
    // character works because the name is plain ASCII.
    SetServiceValue(TestServiceKey, std::u16string(product.begin(), product.end()), REG_DWORD, &one, sizeof(one));
    SetServiceValue(u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog", u"Enabled", REG_DWORD, &one, sizeof(one));
}

void ApiTest::SetUp() {
    MachineTest::SetUp();
    RunAsSystemThread([] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\FileSystem\\torv6");
        PDRIVER_OBJECT driver = NULL;
        // The lookup takes a reference on the driver object, which is dropped at the end of this
        // block.
        ASSERT_EQ(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, IoDriverObjectType, KernelMode, NULL,
                                          (PVOID*)&driver),
                  STATUS_SUCCESS);
        PDEVICE_OBJECT devices[16];
        ULONG count = 0;
        // The size is given in bytes. A driver with more than 16 devices fails the call and so the
        // test, instead of leaving some of them registered.
        ASSERT_EQ(IoEnumerateDeviceObjectList(driver, devices, sizeof(devices), &count), STATUS_SUCCESS);
        for (ULONG i = 0; i < count; i++) {
            ULONG type = devices[i]->DeviceType;
            if (type == FILE_DEVICE_DISK_FILE_SYSTEM || type == FILE_DEVICE_CD_ROM_FILE_SYSTEM)
                IoUnregisterFileSystem(devices[i]);
            // The enumeration referenced each device it returned, so the reference is dropped
            // whether or not the device was a file system.
            ObDereferenceObject(devices[i]);
        }
        ObDereferenceObject(driver);
    });
}

void ApiTest::RunAsAdministrator(std::function<void()> Body, BOOLEAN Initialize) {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"server.exe";
    options.Administrator = TRUE;
    RunAsProgram(options, [&] {
        // Binding to the product happens inside the new program and before Body. With Initialize
        // FALSE, Body meets the API unbound.
        if (Initialize) VexoFileSystem::Initialize(TestProduct);
        Body();
    });
}

PEPROCESS ApiTest::StartServer() {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"server.exe";
    options.Administrator = TRUE;
    PEPROCESS server = CreateProcess(options);
    RunIn(server, [] { VexoFileSystem::Initialize(TestProduct); });
    return server;
}

BOOLEAN ApiTest::ChannelNameGone(StorageId Id) {
    std::string number = std::to_string(Id);
    std::u16string name = u"Global\\torv6TerminationEvent" + std::u16string(number.begin(), number.end());
    return Eventually([&] {
        // A handle that is found is closed at once, since keeping it would itself keep the name
        // alive and the wait could not end.
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (event) CloseHandle(event);
        return (BOOLEAN)(event == NULL);
    });
}

ULONG ApiTest::StorageCount() {
    // Starts at all ones so that a failed call cannot pass for a bus without storages.
    ULONG count = ~0u;
    EXPECT_TRUE(StorLibGetStoragesCount(&count)) << GetLastError();
    return count;
}

std::vector<std::u16string> ApiTest::LoggedTexts() {
    std::vector<std::u16string> texts;
    for (const ELF_RECORD& record : ElfReadLog(u"System")) {
        // The check for an empty list guards the index: a record without strings has no first one
        // to take.
        if (record.SourceName == u"torv6" && !record.Strings.empty()) texts.push_back(record.Strings[0]);
    }
    return texts;
}

VOID OneFileInfo(VexoFileSystem*, PCWSTR FileName, PBOOL FileExists, PULONGLONG, PULONGLONG, PULONGLONG, PULONGLONG,
                 PLONGLONG, PLONGLONG, PLONGLONG, PULONG FileAttributes, PULONG, PWSTR, PUSHORT, PWSTR, PUSHORT) {
    // Names are compared exactly, with case. Of the outputs, just the existence and the attributes
    // are written; the others stay as the caller set them.
    std::u16string name(FileName);
    *FileExists = name == u"\\" || name == u"\\notes.txt";
    *FileAttributes = name == u"\\" ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

DWORD OpenAndClose(PCWSTR Path, DWORD Access, DWORD Flags) {
    HANDLE handle = CreateFileW(Path, Access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, Flags, NULL);
    // The error is read before any other call can change it.
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return NO_ERROR;
}

// Body_ is in place before the thread starts, because the thread may run it before this
// constructor returns.
ProgramThread::ProgramThread(std::function<void()> Body) : Body_(std::move(Body)) {
    Thread_ = CreateThread(NULL, 0, Main, this, 0, NULL);
    EXPECT_NE(Thread_, (HANDLE)NULL) << GetLastError();
}

void ProgramThread::Join() {
    // NULL means never started or already joined, so an explicit Join followed by the destructor's
    // waits once.
    if (!Thread_) return;
    WaitForSingleObject(Thread_, INFINITE);
    CloseHandle(Thread_);
    Thread_ = NULL;
}

DWORD WINAPI ProgramThread::Main(LPVOID Parameter) {
    // Runs through the object's own Body_, so the object must outlive the thread; the Join in the
    // destructor sees to that.
    static_cast<ProgramThread*>(Parameter)->Body_();
    return 0;
}

DWORD ErrorOf(std::function<void()> Body) {
    try {
        // An exception of another type passes through to the caller.
        Body();
    } catch (const EVEXOError& Error) {
        return (DWORD)Error.ErrorCode();
    }
    return NO_ERROR;
}
