// The service control manager as an installer meets it: a driver service created, started
// (its image loaded, its device there), stopped (unloaded), marked for deletion and deleted
// when its last handle closes; a standard user refused what changes the database; races of
// starts and of handles against the deletion, on real threads.
#include <machine_test.h>
#include <windows.h>

#include <filesystem>

namespace {

// Drives the service control manager through its Win32 calls and checks each step from several
// sides: the call's result and last error, the state it reports, the driver's device and the
// service's registry key. A service is created from one shared image, started, stopped, deleted
// and closed, and the order matters, since deletion merely marks a service until it is stopped and
// its handles are closed. Bodies run under RunAsProgram as an administrator or a standard user.
// The race tests share one RACE among threads and read its counters after waiting for them.
constexpr const char16_t* ImagePath = u"\\SystemRoot\\System32\\drivers\\testdrv.sys";

class ServiceTest : public MachineTest {
protected:
    // The base goes first because the copy lands in the tree under root_. The destination is the
    // file that ImagePath names from inside the machine. copy_file throws if the source is missing
    // or the target already exists, so a bad setup fails the test before its body runs.
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::copy_file(TESTDRV_IMAGE, root_ + "/C/Windows/System32/drivers/testdrv.sys");
    }

    // Returns NULL on failure and leaves the last error for the caller, so tests of refused
    // creation use it too. The handle carries SERVICE_ALL_ACCESS, so later refusals on it do not
    // come from missing rights. The default start type leaves loading to StartServiceW.
    static SC_HANDLE Create(SC_HANDLE Manager, LPCWSTR Name, DWORD Start = SERVICE_DEMAND_START) {
        return CreateServiceW(Manager, Name, u"Test driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, Start,
                              SERVICE_ERROR_NORMAL, ImagePath, NULL, NULL, NULL, NULL, NULL);
    }

    // The handle needs SERVICE_QUERY_STATUS. If the query fails, the expectation is recorded and
    // the zeroed status yields 0, which is not a service state, so the caller's comparison fails
    // as well.
    static DWORD State(SC_HANDLE Service) {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(Service, &status));
        return status.dwCurrentState;
    }

    // The device the test driver makes for its service, opened as a program opens it.
    static BOOL DeviceThere(const std::u16string& Service) {
        // No access is requested, since being able to open the name is the whole question. For
        // testsvc the path is \\.\testsvc.
        HANDLE device = CreateFileW((u"\\\\.\\" + Service).c_str(), 0, 0, NULL, OPEN_EXISTING, 0, NULL);
        // CreateFileW signals failure with INVALID_HANDLE_VALUE, not NULL, so a null test would
        // take a missing device for a present one.
        if (device == INVALID_HANDLE_VALUE) return FALSE;
        CloseHandle(device);
        return TRUE;
    }

    // The service's entry in the database is this registry key, so its presence tells a service
    // that is merely marked for deletion from one that is really gone.
    static BOOL KeyThere(const std::u16string& Service) {
        HKEY key;
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + Service;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
        RegCloseKey(key);
        return TRUE;
    }
};

TEST_F(ServiceTest, ADriverServiceLivesFromCreationToTheCloseOfItsLastHandleAfterDeletion) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        ASSERT_TRUE(manager);
        SC_HANDLE service = Create(manager, u"testsvc");
        ASSERT_TRUE(service) << GetLastError();
        EXPECT_EQ(State(service), (DWORD)SERVICE_STOPPED);
        // Service names are compared without regard to case, so the upper-case spelling collides
        // with the service just created.
        EXPECT_FALSE(Create(manager, u"TESTSVC"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);

        ASSERT_TRUE(StartServiceW(service, 0, NULL)) << GetLastError();
        EXPECT_EQ(State(service), (DWORD)SERVICE_RUNNING);
        EXPECT_TRUE(DeviceThere(u"testsvc"));
        EXPECT_FALSE(StartServiceW(service, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);

        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
        // The stop has to unload the driver, not just change the reported state, so the device
        // must be gone too.
        EXPECT_FALSE(DeviceThere(u"testsvc"));
        EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);

        // The second handle asks for DELETE so that the next DeleteService on it is refused
        // because of the mark, not for lack of access.
        SC_HANDLE second = OpenServiceW(manager, u"testsvc", SERVICE_QUERY_STATUS | DELETE);
        ASSERT_TRUE(second);
        // With two handles open this only marks the service. From here to the last close, starting
        // it, deleting it again and creating the same name all give
        // ERROR_SERVICE_MARKED_FOR_DELETE.
        ASSERT_TRUE(DeleteService(service));
        EXPECT_FALSE(DeleteService(second));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
        EXPECT_FALSE(StartServiceW(service, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
        EXPECT_FALSE(Create(manager, u"testsvc"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);

        EXPECT_TRUE(CloseServiceHandle(service));
        EXPECT_TRUE(KeyThere(u"testsvc"));  // the second handle holds it
        EXPECT_TRUE(CloseServiceHandle(second));
        // The last close carries out the deletion: the key goes, and opening the name now reports
        // a service that does not exist instead of one that is marked.
        EXPECT_FALSE(KeyThere(u"testsvc"));
        EXPECT_FALSE(OpenServiceW(manager, u"testsvc", SERVICE_QUERY_STATUS));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
        // This handle was closed above; closing it a second time must be refused with an error.
        EXPECT_FALSE(CloseServiceHandle(service));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_TRUE(CloseServiceHandle(manager));
    });
}

TEST_F(ServiceTest, ARunningServiceMarkedForDeletionGoesWhenStoppedAndClosed) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        SC_HANDLE service = Create(manager, u"testsvc");
        ASSERT_TRUE(StartServiceW(service, 0, NULL));
        ASSERT_TRUE(DeleteService(service));
        // This closes the last handle, but the driver is still running, so the key must stay.
        CloseServiceHandle(service);
        EXPECT_TRUE(KeyThere(u"testsvc"));
        // A marked service can still be opened, which is what makes it possible to stop it after
        // every earlier handle has been closed.
        service = OpenServiceW(manager, u"testsvc", SERVICE_STOP);
        ASSERT_TRUE(service) << GetLastError();
        SERVICE_STATUS status;
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        // Stopped but still open: the handle just used for the stop keeps the key until it is
        // closed below. That handle has no DELETE right, so finishing the deletion does not depend
        // on which handle goes last.
        EXPECT_TRUE(KeyThere(u"testsvc"));
        CloseServiceHandle(service);
        EXPECT_FALSE(KeyThere(u"testsvc"));
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, AServiceStillOpenWhenTheMachineGoesDownIsDeletedAtTheNextBoot) {
    // Declared outside the bodies because the handles are opened before the reboot and closed
    // after it.
    SC_HANDLE manager = NULL, service = NULL;
    RunAsProgram(AdministratorOptions(), [&] {
        manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        // A SERVICE_SYSTEM_START driver is loaded by the boot itself, so if the entry survived,
        // the device check after the reboot would find it.
        service = Create(manager, u"testsvc", SERVICE_SYSTEM_START);
        // The service handle is deliberately left open, so the deletion is still pending when the
        // machine goes down.
        ASSERT_TRUE(DeleteService(service));
    });
    Reboot();
    RunAsProgram(AdministratorOptions(), [&] {
        EXPECT_FALSE(KeyThere(u"testsvc"));
        EXPECT_FALSE(DeviceThere(u"testsvc"));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, StartFailuresCarryTheirWindowsErrors) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        // Creation does not require the image to exist; the missing file comes to light when the
        // start tries to load it.
        SC_HANDLE missing = CreateServiceW(manager, u"missing", NULL, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           u"\\SystemRoot\\System32\\drivers\\missing.sys", NULL, NULL, NULL, NULL, NULL);
        EXPECT_FALSE(StartServiceW(missing, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // The image is the valid one here, so the refusal can come only from the start type.
        SC_HANDLE disabled = Create(manager, u"disabled", SERVICE_DISABLED);
        EXPECT_FALSE(StartServiceW(disabled, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DISABLED);
        SC_HANDLE failing = Create(manager, u"failing");
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\failing", 0, KEY_SET_VALUE,
                                &key),
                  ERROR_SUCCESS);
        // FailStatus goes into the service's own key, so it must be written after the creation
        // that makes the key and before the start. The start is then expected to fail with
        // ERROR_NO_SYSTEM_RESOURCES, the Win32 counterpart of this NTSTATUS.
        DWORD failure = (DWORD)STATUS_INSUFFICIENT_RESOURCES;
        RegSetValueExW(key, u"FailStatus", 0, REG_DWORD, (const BYTE*)&failure, sizeof(failure));
        RegCloseKey(key);
        EXPECT_FALSE(StartServiceW(failing, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
        // A failed start must leave the service stopped, not half started.
        EXPECT_EQ(State(failing), (DWORD)SERVICE_STOPPED);
        for (SC_HANDLE service : {missing, disabled, failing}) {
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, CreationRefusesWhatTheDatabaseCannotHold) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        // Each row spoils one argument and keeps the others valid, so the error can be traced to
        // it: a backslash or slash in the name, a type that is not a driver, a start value of 5
        // where SERVICE_DISABLED, 4, is the highest, or no image path.
        struct {
            LPCWSTR Name;
            DWORD Type;
            DWORD Start;
            LPCWSTR Path;
            DWORD Error;
        } cases[] = {
            {u"", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ImagePath, ERROR_INVALID_NAME},
            {u"a\\b", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ImagePath, ERROR_INVALID_NAME},
            {u"a/b", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ImagePath, ERROR_INVALID_NAME},
            {u"proc", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ImagePath, ERROR_INVALID_PARAMETER},
            {u"start", SERVICE_KERNEL_DRIVER, 5, ImagePath, ERROR_INVALID_PARAMETER},
            {u"nopath", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, NULL, ERROR_INVALID_PARAMETER},
        };
        for (const auto& c : cases) {
            EXPECT_FALSE(CreateServiceW(manager, c.Name, NULL, SERVICE_ALL_ACCESS, c.Type, c.Start, SERVICE_ERROR_NORMAL,
                                        c.Path, NULL, NULL, NULL, NULL, NULL));
            EXPECT_EQ(GetLastError(), c.Error) << (const char*)std::u16string(c.Name).c_str();
        }
        // The other arguments are acceptable ones, 3 being SERVICE_DEMAND_START and 1
        // SERVICE_ERROR_NORMAL, so the NULL manager is what gets refused.
        EXPECT_FALSE(CreateServiceW(NULL, u"x", NULL, 0, SERVICE_KERNEL_DRIVER, 3, 1, ImagePath, 0, 0, 0, 0, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(OpenSCManagerW(u"\\\\other", NULL, SC_MANAGER_CONNECT));
        // The second argument names a database other than the active one, which must be reported
        // as missing.
        EXPECT_FALSE(OpenSCManagerW(NULL, u"ServicesFailed", SC_MANAGER_CONNECT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DATABASE_DOES_NOT_EXIST);
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, AStandardUserQueriesButChangesNothing) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
        // Closing the handle leaves the service in place, since it was not marked for deletion;
        // the standard user's body below opens it by name.
        CloseServiceHandle(Create(manager, u"testsvc"));
        CloseServiceHandle(manager);
    });
    // Default options, without the administrator setting, give the standard user.
    RunAsProgram({}, [&] {
        // Generic rights are judged by what they stand for: GENERIC_READ covers reading and is
        // granted, while GENERIC_WRITE includes creating services and is refused like
        // SC_MANAGER_CREATE_SERVICE.
        struct {
            DWORD Access;
            DWORD Error;
        } managerCases[] = {
            {SC_MANAGER_CONNECT, ERROR_SUCCESS},
            {SC_MANAGER_ENUMERATE_SERVICE, ERROR_SUCCESS},
            {GENERIC_READ, ERROR_SUCCESS},
            {SC_MANAGER_CREATE_SERVICE, ERROR_ACCESS_DENIED},
            {SC_MANAGER_ALL_ACCESS, ERROR_ACCESS_DENIED},
            {GENERIC_WRITE, ERROR_ACCESS_DENIED},
        };
        for (const auto& c : managerCases) {
            SC_HANDLE manager = OpenSCManagerW(NULL, NULL, c.Access);
            // The last error means something only when the open failed, so a handle counts as
            // ERROR_SUCCESS instead.
            EXPECT_EQ(manager ? (DWORD)ERROR_SUCCESS : GetLastError(), c.Error) << std::hex << c.Access;
            if (manager) CloseServiceHandle(manager);
        }
        // MAXIMUM_ALLOWED opens with whatever the user may have, so the open succeeds and the
        // refusal comes from CreateServiceW itself.
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, MAXIMUM_ALLOWED);
        ASSERT_TRUE(manager);
        EXPECT_FALSE(Create(manager, u"mine"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // GENERIC_EXECUTE is denied because for a service it includes starting and stopping.
        struct {
            DWORD Access;
            DWORD Error;
        } serviceCases[] = {
            {SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, ERROR_SUCCESS},
            {GENERIC_READ, ERROR_SUCCESS},
            {SERVICE_START, ERROR_ACCESS_DENIED},
            {SERVICE_STOP, ERROR_ACCESS_DENIED},
            {DELETE, ERROR_ACCESS_DENIED},
            {SERVICE_CHANGE_CONFIG, ERROR_ACCESS_DENIED},
            {GENERIC_EXECUTE, ERROR_ACCESS_DENIED},
            {SERVICE_ALL_ACCESS, ERROR_ACCESS_DENIED},
        };
        for (const auto& c : serviceCases) {
            SC_HANDLE service = OpenServiceW(manager, u"testsvc", c.Access);
            EXPECT_EQ(service ? (DWORD)ERROR_SUCCESS : GetLastError(), c.Error) << std::hex << c.Access;
            if (service) CloseServiceHandle(service);
        }
        // What the handle was not granted is refused on it too.
        SC_HANDLE service = OpenServiceW(manager, u"testsvc", SERVICE_QUERY_STATUS);
        EXPECT_FALSE(StartServiceW(service, 0, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(DeleteService(service));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // The one right the handle does have still works, and it shows that the refused start
        // changed nothing.
        EXPECT_EQ(State(service), (DWORD)SERVICE_STOPPED);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, ConfigurationIsReadBackChangedAndListed) {
    RunAsProgram(AdministratorOptions(), [&] {
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = Create(manager, u"testsvc");
        DWORD needed = 0;
        // The sizing call: with no buffer it fails but stores the bytes required in needed, which
        // then sizes the vector.
        EXPECT_FALSE(QueryServiceConfigW(service, NULL, 0, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(needed);
        LPQUERY_SERVICE_CONFIGW config = (LPQUERY_SERVICE_CONFIGW)buffer.data();
        // One byte short must fail, which shows that the reported size is exact. The call writes
        // needed again, and the next line passes that fresh value.
        EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
        ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
        EXPECT_EQ(config->dwServiceType, (DWORD)SERVICE_KERNEL_DRIVER);
        EXPECT_EQ(config->dwStartType, (DWORD)SERVICE_DEMAND_START);
        EXPECT_EQ(std::u16string(config->lpBinaryPathName), ImagePath);
        EXPECT_EQ(std::u16string(config->lpDisplayName), u"Test driver");

        // SERVICE_NO_CHANGE and NULL leave a setting alone, so this changes just the start type
        // and the load order group. The path is compared again below to show that it survived.
        ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, NULL,
                                         u"Filter", NULL, NULL, NULL, NULL, NULL));
        buffer.assign(1024, 0);
        // assign may move the vector's storage, so config has to be taken again. Its string
        // pointers lead into the same buffer and must not be used after a refill.
        config = (LPQUERY_SERVICE_CONFIGW)buffer.data();
        ASSERT_TRUE(QueryServiceConfigW(service, config, 1024, &needed));
        EXPECT_EQ(config->dwStartType, (DWORD)SERVICE_SYSTEM_START);
        EXPECT_EQ(std::u16string(config->lpLoadOrderGroup), u"Filter");
        EXPECT_EQ(std::u16string(config->lpBinaryPathName), ImagePath);

        // One service is running and the other stopped, so the listing can be checked for state
        // and the active filter has something to leave out.
        SC_HANDLE other = Create(manager, u"testsvc2");
        ASSERT_TRUE(StartServiceW(service, 0, NULL));
        DWORD returned = 0, resume = 0;
        // Room for one entry and its strings, not two.
        std::vector<BYTE> room(sizeof(ENUM_SERVICE_STATUSW) + 64);
        LPENUM_SERVICE_STATUSW one = (LPENUM_SERVICE_STATUSW)room.data();
        std::vector<std::u16string> seen;
        BOOL done = FALSE;
        // resume carries the position from call to call. The first call returns testsvc and FALSE
        // with ERROR_MORE_DATA, the second testsvc2 and TRUE, which ends the loop.
        while (!done) {
            done = EnumServicesStatusW(manager, SERVICE_DRIVER, SERVICE_STATE_ALL, one, (DWORD)room.size(),
                                       &needed, &returned, &resume);
            if (!done) {
                ASSERT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
            }
            ASSERT_EQ(returned, 1u);
            // The name is copied into a string because the entry points into room, which the next
            // call overwrites.
            seen.push_back(one[0].lpServiceName);
            DWORD state = seen.back() == u"testsvc" ? SERVICE_RUNNING : SERVICE_STOPPED;
            EXPECT_EQ(one[0].ServiceStatus.dwCurrentState, state);
        }
        // An exact comparison: it also requires that the machine lists no other driver service and
        // keeps this order.
        EXPECT_EQ(seen, (std::vector<std::u16string>{u"testsvc", u"testsvc2"}));
        // The room that was too small for both services is enough here, because the filter leaves
        // just the running one; hence TRUE on the first call and no resume position.
        EXPECT_TRUE(EnumServicesStatusW(manager, SERVICE_DRIVER, SERVICE_ACTIVE, one, (DWORD)room.size(), &needed,
                                        &returned, NULL));
        ASSERT_EQ(returned, 1u);
        EXPECT_EQ(std::u16string(one[0].lpServiceName), u"testsvc");
        SERVICE_STATUS status;
        // The stop comes before the loop below, since a service still running would outlast the
        // close of its handles.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        for (SC_HANDLE s : {service, other}) {
            DeleteService(s);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager);
    });
}

// Shared by the racing threads, so the counters are changed with interlocked increments and read
// after the threads have ended. OpenCloseRacer uses AlreadyRunning differently: there it counts
// errors other than ERROR_SERVICE_DOES_NOT_EXIST.
struct RACE {
    SC_HANDLE Manager;
    SC_HANDLE Service;
    LONG Started;
    LONG AlreadyRunning;
};

// Any other error is counted nowhere, so it shows up as a sum smaller than the number of threads.
DWORD StartRacer(LPVOID Parameter) {
    RACE* race = (RACE*)Parameter;
    if (StartServiceW(race->Service, 0, NULL))
        InterlockedIncrement(&race->Started);
    else if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING)
        InterlockedIncrement(&race->AlreadyRunning);
    return 0;
}

DWORD OpenCloseRacer(LPVOID Parameter) {
    RACE* race = (RACE*)Parameter;
    // Many short rounds give the deletion chances to fall before, between and after an open and
    // its close.
    for (int i = 0; i < 200; i++) {
        SC_HANDLE service = OpenServiceW(race->Manager, u"testsvc", SERVICE_QUERY_STATUS);
        if (!service) {
            // Once the deletion is complete the name no longer exists, which is an expected
            // outcome; the thread goes on with its remaining rounds.
            if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) InterlockedIncrement(&race->AlreadyRunning);
            continue;
        }
        SERVICE_STATUS status;
        if (!QueryServiceStatus(service, &status) && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
            InterlockedIncrement(&race->AlreadyRunning);
        }
        CloseServiceHandle(service);
    }
    return 0;
}

// Race must stay alive until the threads end, which the wait for all of them ensures. Count has to
// be from 1 to 64, the most handles WaitForMultipleObjects accepts.
void RunThreads(LPTHREAD_START_ROUTINE Routine, RACE* Race, int Count) {
    std::vector<HANDLE> threads;
    for (int i = 0; i < Count; i++) threads.push_back(CreateThread(NULL, 0, Routine, Race, 0, NULL));
    EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
}

TEST_F(ServiceTest, OfStartsRacingOneLoadsTheDriver) {
    RunAsProgram(AdministratorOptions(), [&] {
        RACE race{OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE), NULL, 0, 0};
        race.Service = Create(race.Manager, u"testsvc");
        // The eight threads share one service handle, so they contend for the same start.
        RunThreads(StartRacer, &race, 8);
        EXPECT_EQ(race.Started, 1);
        // One success and seven refusals account for all eight threads, so no start failed with a
        // different error.
        EXPECT_EQ(race.AlreadyRunning, 7);
        EXPECT_TRUE(DeviceThere(u"testsvc"));
        SERVICE_STATUS status;
        EXPECT_TRUE(ControlService(race.Service, SERVICE_CONTROL_STOP, &status));
        DeleteService(race.Service);
        CloseServiceHandle(race.Service);
        CloseServiceHandle(race.Manager);
    });
}

// Handles opened and closed on eight threads while the service is deleted: it goes when the
// last of them closes, never under an open one, and the name is free again afterwards.
TEST_F(ServiceTest, HandlesRacingTheDeletionHoldTheServiceUntilTheLastCloses) {
    RunAsProgram(AdministratorOptions(), [&] {
        RACE race{OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE), NULL, 0, 0};
        race.Service = Create(race.Manager, u"testsvc");
        HANDLE threads[8];
        // The threads are created here and not through RunThreads, which would wait for them
        // before the deletion could begin.
        for (HANDLE& thread : threads) thread = CreateThread(NULL, 0, OpenCloseRacer, &race, 0, NULL);
        ASSERT_TRUE(DeleteService(race.Service));
        // Closing this handle completes the deletion unless a racer holds one at that moment; then
        // the key goes with a later close.
        CloseServiceHandle(race.Service);
        // The wait must come before the key check, since a racer could still be holding the
        // service open.
        EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(race.AlreadyRunning, 0);  // no open handle found its service gone
        EXPECT_FALSE(KeyThere(u"testsvc"));
        // Were the old service still marked and held, this would fail with
        // ERROR_SERVICE_MARKED_FOR_DELETE.
        SC_HANDLE again = Create(race.Manager, u"testsvc");
        ASSERT_TRUE(again) << GetLastError();
        DeleteService(again);
        CloseServiceHandle(again);
        CloseServiceHandle(race.Manager);
    });
}

}  // namespace
