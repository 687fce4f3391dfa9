// UNC names as programs open them: CreateFileW of \\server\share\file reaches the provider
// that claims the server, with the UNC name, after the providers were asked in the order
// they registered; a claimed prefix is not asked again, one nobody claims is a network path
// that is not found, and a provider that deregisters is asked no more. An unnamed provider
// device is reached by the name it registered with, until it deregisters.
#include <machine_test.h>
#include <user_open.h>
#include <windows.h>

#include <ntifs.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One test redirector: the servers it claims and what reached it.
struct TEST_REDIR {
    std::vector<std::u16string> Servers;  // "\\server"
    std::atomic<ULONG> Queries{0};
    std::mutex Lock;
    std::vector<std::u16string> Opened;  // the names its creates carried
};

TEST_REDIR* Redir(PDEVICE_OBJECT Device) { return *(TEST_REDIR**)Device->DeviceExtension; }

NTSTATUS Finish(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS RedirCreate(PDEVICE_OBJECT Device, PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    TEST_REDIR* redir = Redir(Device);
    std::lock_guard<std::mutex> guard(redir->Lock);
    redir->Opened.emplace_back(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    return Finish(Irp, STATUS_SUCCESS);
}

NTSTATUS RedirSucceed(PDEVICE_OBJECT, PIRP Irp) { return Finish(Irp, STATUS_SUCCESS); }

// Claims the server component of the name when it is one of its servers.
NTSTATUS RedirControl(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    std::u16string_view name;
    if (code == IOCTL_REDIR_QUERY_PATH) {
        auto request = (PQUERY_PATH_REQUEST)stack->Parameters.DeviceIoControl.Type3InputBuffer;
        name = {request->FilePathName, request->PathNameLength / sizeof(WCHAR)};
    } else if (code == IOCTL_REDIR_QUERY_PATH_EX) {
        auto request = (PQUERY_PATH_REQUEST_EX)stack->Parameters.DeviceIoControl.Type3InputBuffer;
        name = {request->PathName.Buffer, request->PathName.Length / sizeof(WCHAR)};
    } else {
        return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    TEST_REDIR* redir = Redir(Device);
    redir->Queries++;
    for (const std::u16string& server : redir->Servers) {
        if (name.substr(0, server.size()) == server && (name.size() == server.size() || name[server.size()] == u'\\')) {
            ((PQUERY_PATH_RESPONSE)Irp->UserBuffer)->LengthAccepted = (ULONG)(server.size() * sizeof(WCHAR));
            return Finish(Irp, STATUS_SUCCESS);
        }
    }
    return Finish(Irp, STATUS_BAD_NETWORK_NAME);
}

NTSTATUS RedirDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    Driver->MajorFunction[IRP_MJ_CREATE] = RedirCreate;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = RedirSucceed;
    Driver->MajorFunction[IRP_MJ_CLOSE] = RedirSucceed;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RedirControl;
    return STATUS_SUCCESS;
}

class UncProviderTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(MachineStartLinkedDriver(u"testredir", RedirDriverEntry, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        RunAsSystemThread([&] {
            for (HANDLE handle : handles_) FsRtlDeregisterUncProvider(handle);
            while (driver_->DeviceObject) IoDeleteDevice(driver_->DeviceObject);
        });
        MachineTest::TearDown();
    }

    // A redirector device of the name, registered as the routine given registers it; with
    // Unnamed the device has no name of its own and the registration alone gives it one.
    TEST_REDIR* AddRedirector(const std::u16string& DeviceName, std::vector<std::u16string> Servers, BOOLEAN Ex,
                              BOOLEAN Unnamed = FALSE) {
        redirs_.emplace_back(std::make_unique<TEST_REDIR>());
        TEST_REDIR* redir = redirs_.back().get();
        redir->Servers = std::move(Servers);
        RunAsSystemThread([&] {
            UNICODE_STRING name = {(USHORT)(DeviceName.size() * 2), (USHORT)(DeviceName.size() * 2),
                                   (PWCH)DeviceName.data()};
            PDEVICE_OBJECT device;
            ASSERT_EQ(IoCreateDevice(driver_, sizeof(TEST_REDIR*), Unnamed ? NULL : &name,
                                     FILE_DEVICE_NETWORK_FILE_SYSTEM, 0, FALSE, &device),
                      STATUS_SUCCESS);
            *(TEST_REDIR**)device->DeviceExtension = redir;
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            HANDLE handle;
            NTSTATUS status = Ex ? FsRtlRegisterUncProviderEx(&handle, &name, device, 0)
                                 : FsRtlRegisterUncProvider(&handle, &name, FALSE);
            ASSERT_EQ(status, STATUS_SUCCESS);
            handles_.push_back(handle);
        });
        return redir;
    }

    // CreateFileW by a program: the last error, ERROR_SUCCESS when the file opened.
    DWORD Open(const std::u16string& Path) {
        DWORD error = ERROR_SUCCESS;
        RunAsProgram({}, [&] {
            HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            if (file == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                return;
            }
            CloseHandle(file);
        });
        return error;
    }

    static std::vector<std::u16string> Opened(TEST_REDIR* Redir) {
        std::lock_guard<std::mutex> guard(Redir->Lock);
        return Redir->Opened;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<TEST_REDIR>> redirs_;
    std::vector<HANDLE> handles_;
};

}  // namespace

TEST_F(UncProviderTest, AnOpenReachesTheProviderThatClaimsItsServerWithTheUncName) {
    TEST_REDIR* redir = AddRedirector(u"\\Device\\TestRedirA", {u"\\server1"}, FALSE);
    // The registration opened the device.
    std::vector<std::u16string> expected = {u""};
    EXPECT_EQ(Opened(redir), expected);
    struct ROW {
        std::u16string Path;
        DWORD Error;
        std::u16string Reached;  // empty: nothing reaches the provider
    };
    const ROW rows[] = {
        {u"\\\\server1\\share\\file.txt", ERROR_SUCCESS, u"\\server1\\share\\file.txt"},
        {u"\\\\SERVER1\\share\\dir\\x", ERROR_SUCCESS, u"\\SERVER1\\share\\dir\\x"},
        {u"\\\\?\\UNC\\server1\\share\\y", ERROR_SUCCESS, u"\\server1\\share\\y"},
        {u"\\\\server2\\share\\file.txt", ERROR_BAD_NETPATH, u""},
        {u"\\\\server10\\share\\file.txt", ERROR_BAD_NETPATH, u""},
    };
    for (const ROW& row : rows) {
        EXPECT_EQ(Open(row.Path), row.Error) << std::string(row.Path.begin(), row.Path.end());
        if (!row.Reached.empty()) expected.push_back(row.Reached);
        EXPECT_EQ(Opened(redir), expected);
    }
    // Asked once for server1 (then remembered) and once each for the unclaimed servers.
    EXPECT_EQ(redir->Queries.load(), 3u);
}

TEST_F(UncProviderTest, ProvidersAreAskedInRegistrationOrderAndADeregisteredOneNoMore) {
    TEST_REDIR* first = AddRedirector(u"\\Device\\TestRedirA", {u"\\alpha", u"\\both"}, FALSE);
    TEST_REDIR* second = AddRedirector(u"\\Device\\TestRedirB", {u"\\beta", u"\\both"}, TRUE);
    EXPECT_EQ(Open(u"\\\\beta\\s\\f"), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(Open(u"\\\\both\\s\\f"), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(Open(u"\\\\alpha\\s\\f"), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(Opened(first), (std::vector<std::u16string>{u"", u"\\both\\s\\f", u"\\alpha\\s\\f"}));
    EXPECT_EQ(Opened(second), (std::vector<std::u16string>{u"\\beta\\s\\f"}));
    EXPECT_EQ(second->Queries.load(), 1u) << "the first provider claimed both and alpha";

    RunAsSystemThread([&] { FsRtlDeregisterUncProvider(handles_[0]); });
    handles_.erase(handles_.begin());
    EXPECT_EQ(Open(u"\\\\both\\s\\g"), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(Opened(second).back(), u"\\both\\s\\g") << "the prefix went with its provider";
    EXPECT_EQ(Open(u"\\\\alpha\\s\\f"), (DWORD)ERROR_BAD_NETPATH);
    EXPECT_EQ(Opened(first).size(), 3u);
}

TEST_F(UncProviderTest, AnUnnamedProviderDeviceIsReachedByTheNameItRegisteredWith) {
    TEST_REDIR* redir = AddRedirector(u"\\Device\\TestRedirC", {u"\\gamma"}, TRUE, TRUE);
    EXPECT_EQ(Open(u"\\\\gamma\\s\\f"), (DWORD)ERROR_SUCCESS);
    // A network drive's link leads to the name itself.
    auto openByName = [&] {
        NTSTATUS status;
        RunAsProgram({}, [&] {
            status = UserOpenPath(u"\\Device\\TestRedirC\\;X:0\\gamma\\s\\g");
        });
        return status;
    };
    EXPECT_EQ(openByName(), STATUS_SUCCESS);
    EXPECT_EQ(Opened(redir), (std::vector<std::u16string>{u"\\gamma\\s\\f", u"\\;X:0\\gamma\\s\\g"}));
    RunAsSystemThread([&] { FsRtlDeregisterUncProvider(handles_[0]); });
    handles_.clear();
    EXPECT_EQ(openByName(), STATUS_OBJECT_PATH_NOT_FOUND) << "the name went with the registration";
    EXPECT_EQ(Opened(redir).size(), 2u);
}
