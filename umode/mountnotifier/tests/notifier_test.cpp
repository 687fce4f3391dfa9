/*
 * Sets up the programs the notifier tests work with and runs code inside them. A host process of
 * one logon session is created, and the notifier's mailslot name is built once from GUID text in
 * the driver service's parameters and the host's session. The helpers then run their bodies in the
 * host, the mounting program or a short writer program. StartNotifier has to succeed before
 * SendNotices, which opens the mailslot at once and does not wait for it to appear.
 */
#include "notifier_test.h"

#include <drvsup.h>
#include <stdio.h>

#include <filesystem>

namespace {

PLAT_PROCESS_OPTIONS ProgramOf(LUID Session, const char16_t* Image) {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = Image;
    options.Administrator = TRUE;
    options.LogonId = Session;
    options.Is32Bit = FALSE;
    return options;
}

// The driver's GUID text of the service's Parameters value.
std::u16string ServiceGuid(LPCWSTR Value) {
    WCHAR text[40] = {};
    // One WCHAR is held back from the size, so the text ends in a NUL whatever the value holds: 80
    // - 2 = 78 bytes, which fits the 38 characters of a braced GUID and their NUL.
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    EXPECT_TRUE(DsQueryServiceParameter(u"torv6", Value, &type, (LPBYTE)text, &size)) << GetLastError();
    return text;
}

}  // namespace

void MountNotifierTest::PrepareRoot() {
    RegisterDriverService(u"torv6", TORV6_IMAGE);
    std::error_code error;
    std::filesystem::copy_file(NOTIFIER_LIBRARY, root_ + "/C/Windows/System32/torvMntNtf6.dll",
                               std::filesystem::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
}

void MountNotifierTest::SetUp() {
    MachineTest::SetUp();
    changes_ = std::make_unique<DriveChangeRecorder>();
    host_ = CreateProcess(ProgramOf(HostSession, u"explorer.exe"));
    ASSERT_TRUE(host_);
    // Set from inside the host, because GetCurrentProcessId has to answer with the host's id for
    // the filter to match.
    InHost([&] { changes_->OnlyFrom(GetCurrentProcessId()); });
    AsMounter([&] {
        // Eight hex digits, a hyphen, eight more and a NUL make 18. The host's session {0x10001,
        // 0} has the high part 0 and gives "00000000-00010001".
        char session[18];
        snprintf(session, sizeof(session), "%08x-%08x", (unsigned)HostSession.HighPart, (unsigned)HostSession.LowPart);
        mailslotName_ = u"\\\\.\\mailslot\\" + ServiceGuid(u"MntNtfMailslotGuid") + u"\\" +
                        std::u16string(session, session + 17);
    });
}

void MountNotifierTest::TearDown() {
    if (MachineIsBooted()) {
        AsMounter([] {
            ULONG count = 0;
            // Index 0 is destroyed until the count is 0. A failed ASSERT leaves the lambda, so a
            // storage that will not go away cannot keep the loop running.
            while (StorLibGetStoragesCount(&count) && count) {
                StorageId id;
                ASSERT_TRUE(StorLibGetStorageIdByIndex(0, &id));
                ASSERT_TRUE(StorLibDestroyStorage(id)) << GetLastError();
            }
        });
    }
    // The notifier thread lives as long as its process.
    if (host_) PlatTerminateProcess(host_, STATUS_SUCCESS);
    changes_.reset();
    MachineTest::TearDown();
}

void MountNotifierTest::AsMounter(std::function<void()> Body) {
    RunAsProgram(ProgramOf(MounterSession, u"mounter.exe"), [&] {
        ASSERT_TRUE(DsStringToGuid(ServiceGuid(u"StorLibBusGuid").c_str(), &StorLibBusGuid));
        Body();
    });
}

HMODULE MountNotifierTest::LoadInHost() {
    HMODULE module = NULL;
    InHost([&] { module = LoadLibraryW(LibraryPath); });
    EXPECT_TRUE(module);
    return module;
}

void MountNotifierTest::StartNotifier() {
    auto getClassObject = HostExport<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>("DllGetClassObject");
    ASSERT_TRUE(getClassObject);
    InHost([&] {
        IClassFactory* factory = NULL;
        EXPECT_EQ(getClassObject(GUID{0x12345678}, IID_IClassFactory, (LPVOID*)&factory), CLASS_E_CLASSNOTAVAILABLE);
        // Opening a mailslot for writing fails until its owner has created it, so the first handle
        // that opens shows the notifier is ready.
        EXPECT_TRUE(Eventually([&] {
            HANDLE mailslot = CreateFileW(mailslotName_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, NULL);
            if (mailslot == INVALID_HANDLE_VALUE) return FALSE;
            CloseHandle(mailslot);
            return TRUE;
        }));
    });
}

void MountNotifierTest::SendNotices(const std::vector<BYTE>& Messages) {
    RunAsProgram(ProgramOf(HostSession, u"writer.exe"), [&] {
        HANDLE mailslot = CreateFileW(mailslotName_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(mailslot, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<BYTE> message;
        // Each WriteFile makes one mailslot message, so every byte arrives as a notice of its own.
        for (BYTE byte : Messages) {
            *message = byte;
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(mailslot, message, 1, &written, NULL)) << GetLastError();
        }
        CloseHandle(mailslot);
    });
}

StorageId MountNotifierTest::CreateStorage(const std::vector<std::u16string>& MountPoints) {
    StorageId id = 0xFFFFFFFF;
    EXPECT_TRUE(StorLibCreateStorage(STORLIB_KIND_TYPE_1F, 0, 512, NULL, NULL, 0, &id)) << GetLastError();
    // The Mount Point Manager gives the volume its letter first.
    EXPECT_TRUE(Eventually([&] {
        // Waiting for the letter before adding names makes it the first mount point. The test that
        // expects X before D at the notifier's start rests on this order.
        ULONG count = 0;
        return StorLibGetMountPointCount(id, NULL, &count) && count == 1;
    }));
    for (const std::u16string& name : MountPoints) {
        EXPECT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, name.c_str())) << GetLastError();
    }
    return id;
}
