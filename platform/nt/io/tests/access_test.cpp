// A device's security decides who opens it: a program's open of the device (or below a
// device that asks for it) is checked against the device's descriptor before its driver is
// asked, and a kernel-mode open that forces the check is checked, and sent, as a user's.
#include "iotest.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Leaves out FILE_WRITE_DATA, which makes a write the request that tells a user from an
// administrator in these tests.
constexpr ACCESS_MASK WorldAccess = FILE_READ_DATA | SYNCHRONIZE;

// Administrators may do anything; everyone else may read.
class DeviceAccessTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before driver_ is used.
        if (HasFatalFailure()) return;
        UNICODE_STRING name = IoTestString(u"\\Device\\IoTestGuarded");
        ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        ASSERT_EQ(SetDacl(WorldAccess), STATUS_SUCCESS);
    }
    void TearDown() override {
        // SetUp may have stopped before the device was made, and device_ is then still NULL.
        if (device_) IoDeleteDevice(device_);
        IoTest::TearDown();
    }

    // Replaces the device's DACL with two allow entries: all access for administrators, and World
    // for everyone. An administrator matches both entries, so changing World alters only what
    // other users get.
    NTSTATUS SetDacl(ACCESS_MASK World) {
        alignas(ULONG) UCHAR acl[256];
        RtlCreateAcl((PACL)acl, sizeof(acl), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)acl, ACL_REVISION, FILE_ALL_ACCESS, SeAliasAdminsSid);
        RtlAddAccessAllowedAce((PACL)acl, ACL_REVISION, World, SeWorldSid);
        SECURITY_DESCRIPTOR descriptor;
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&descriptor, TRUE, (PACL)acl, FALSE);
        return ObSetSecurityObjectByPointer(device_, DACL_SECURITY_INFORMATION, &descriptor);
    }

    void RunAs(BOOLEAN Administrator, std::function<void()> Body) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = Administrator;
        RunAsProgram(options, std::move(Body));
    }

    PDEVICE_OBJECT device_ = NULL;
};

// Asks for no access and references in kernel mode, so the lookup itself cannot be refused for
// lack of rights. Returns 0 for a handle that does not resolve to a file.
ACCESS_MASK GrantedAccess(HANDLE Handle) {
    PFILE_OBJECT file;
    OBJECT_HANDLE_INFORMATION information = {};
    if (!NT_SUCCESS(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, &information)))
        return 0;
    // The granted mask has already been copied into information, so the file need not stay
    // referenced.
    ObDereferenceObject(file);
    return information.GrantedAccess;
}

// Each case opens one path as a user or an administrator and compares the status, the rights on
// the handle, and whether the driver saw a create.
TEST_F(DeviceAccessTest, AProgramsOpenIsCheckedAgainstTheDevicesDescriptor) {
    struct CASE {
        const char* Name;
        BOOLEAN Administrator;
        PCWSTR Path;
        ULONG Characteristics;
        ACCESS_MASK Access;
        NTSTATUS Expected;
        ACCESS_MASK Granted;  // on success
    };
    // The two rows for \file differ only in Characteristics: with 0 a user's write reaches the
    // driver and succeeds, while with FILE_DEVICE_SECURE_OPEN the device's DACL applies below it
    // too and refuses the write. MAXIMUM_ALLOWED yields just WorldAccess for a user, as that is
    // all the DACL gives.
    const CASE cases[] = {
        {"a user reads", FALSE, u"\\Device\\IoTestGuarded", 0, FILE_READ_DATA, STATUS_SUCCESS, FILE_READ_DATA},
        {"a user writes", FALSE, u"\\Device\\IoTestGuarded", 0, FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        {"a user asks generic write", FALSE, u"\\Device\\IoTestGuarded", 0, GENERIC_WRITE, STATUS_ACCESS_DENIED, 0},
        {"a user asks the most", FALSE, u"\\Device\\IoTestGuarded", 0, MAXIMUM_ALLOWED, STATUS_SUCCESS, WorldAccess},
        {"an administrator writes", TRUE, u"\\Device\\IoTestGuarded", 0, FILE_WRITE_DATA, STATUS_SUCCESS,
         FILE_WRITE_DATA},
        {"below the device it is the driver's", FALSE, u"\\Device\\IoTestGuarded\\file", 0, FILE_WRITE_DATA,
         STATUS_SUCCESS, FILE_WRITE_DATA},
        {"below a secure-open device", FALSE, u"\\Device\\IoTestGuarded\\file", FILE_DEVICE_SECURE_OPEN,
         FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set for every case, so the secure-open flag of one row cannot carry over into another.
        device_->Characteristics = c.Characteristics;
        // The counter runs on across cases, so only its change is compared: one more for a granted
        // open, none for a refused one.
        LONG creates = IoTestState.Creates;
        RunAs(c.Administrator, [&] {
            HANDLE handle = NULL;
            EXPECT_EQ(IoTestOpen(c.Path, c.Access, 0, &handle), c.Expected);
            if (!handle) return;
            EXPECT_EQ(GrantedAccess(handle), c.Granted);
            NtClose(handle);
        });
        EXPECT_EQ(IoTestState.Creates - creates, NT_SUCCESS(c.Expected) ? 1 : 0) << "a refused open asks no driver";
    }
}

TEST_F(DeviceAccessTest, AForcedKernelOpenIsCheckedAndSentAsAUsersOpen) {
    struct CASE {
        const char* Name;
        BOOLEAN Administrator;
        ULONG Attributes;
        ACCESS_MASK Access;
        NTSTATUS Expected;
        KPROCESSOR_MODE RequestorMode;  // on success
    };
    // The first two rows ask for the same write as the same user; only OBJ_FORCE_ACCESS_CHECK
    // turns success into a refusal. The last row shows that a forced check still grants what the
    // caller's own rights allow.
    const CASE cases[] = {
        {"unforced, the kernel may write", FALSE, 0, FILE_WRITE_DATA, STATUS_SUCCESS, KernelMode},
        {"forced, a user may not write", FALSE, OBJ_FORCE_ACCESS_CHECK, FILE_WRITE_DATA, STATUS_ACCESS_DENIED,
         UserMode},
        {"forced, a user may read", FALSE, OBJ_FORCE_ACCESS_CHECK, FILE_READ_DATA, STATUS_SUCCESS, UserMode},
        {"forced, an administrator may write", TRUE, OBJ_FORCE_ACCESS_CHECK, FILE_WRITE_DATA, STATUS_SUCCESS,
         UserMode},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        LONG creates = IoTestState.Creates;
        RunAs(c.Administrator, [&] {
            UNICODE_STRING name = IoTestString(u"\\Device\\IoTestGuarded");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | c.Attributes,
                                       NULL, NULL);
            IO_STATUS_BLOCK ioStatus;
            HANDLE handle = NULL;
            EXPECT_EQ(ZwOpenFile(&handle, c.Access, &attributes, &ioStatus, 0, 0), c.Expected);
            if (handle) ZwClose(handle);
        });
        // A refused open sends no create, so the last recorded mode and flags would belong to an
        // earlier request and are not compared.
        if (!NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(IoTestState.Creates, creates);
            continue;
        }
        EXPECT_EQ(IoTestState.LastRequestorMode, c.RequestorMode);
        // Both sides become booleans: the create must carry SL_FORCE_ACCESS_CHECK exactly when the
        // case passed an attribute, which here is OBJ_FORCE_ACCESS_CHECK.
        EXPECT_EQ((IoTestState.LastCreateFlags & SL_FORCE_ACCESS_CHECK) != 0, c.Attributes != 0);
    }
}

// Opens race with replacements of the descriptor; every open sees one descriptor or the
// other whole (the sanitizer build catches a check reading a freed one).
TEST_F(DeviceAccessTest, ADescriptorReplacedDuringOpensIsReadWhole) {
    constexpr int Rounds = 300;
    std::atomic<bool> done{false};
    // Bad results are counted atomically across the three opener threads and checked once, after
    // all have ended.
    std::atomic<int> unexpected{0};
    std::thread setter([&] {
        // Even rounds allow everyone to write and odd rounds do not. Round 299 is the last, so the
        // DACL ends as SetUp left it.
        for (int i = 0; i < Rounds; i++) SetDacl(i % 2 ? WorldAccess : WorldAccess | FILE_WRITE_DATA);
        done = true;
    });
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; t++) {
        openers.emplace_back([&] {
            RunAs(FALSE, [&] {
                while (!done) {
                    HANDLE handle = NULL;
                    NTSTATUS status = IoTestOpen(u"\\Device\\IoTestGuarded", FILE_READ_DATA, 0, &handle);
                    // Both descriptors allow the read, so any status but success means the check
                    // saw something that was neither of them.
                    if (status != STATUS_SUCCESS) unexpected++;
                    if (handle) NtClose(handle);
                    status = IoTestOpen(u"\\Device\\IoTestGuarded", FILE_WRITE_DATA, 0, &handle);
                    // The write may meet either descriptor, so success and access denied are both
                    // right answers.
                    if (status != STATUS_SUCCESS && status != STATUS_ACCESS_DENIED) unexpected++;
                    if (NT_SUCCESS(status)) NtClose(handle);
                }
            });
        });
    }
    // The setter is joined first because it sets done, which is what ends the openers' loops.
    setter.join();
    for (std::thread& opener : openers) opener.join();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
