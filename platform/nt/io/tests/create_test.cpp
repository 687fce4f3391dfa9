// What an open hands the driver and what the opener gets back: the file object's flags, the
// stack location's, the extended attributes as a checked kernel copy, the allocation size,
// the descriptor asked for; the handle granted what the driver left in the access state; a
// create the driver pends is waited for, and ends when the opening thread is ended; a file
// object's name and type through NtQueryObject.
#include "iotest.h"

#include <user_buffer.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// What the test driver's create saw.
struct CREATE_SEEN {
    ULONG FileFlags = 0;
    UCHAR StackFlags = 0;
    KPROCESSOR_MODE RequestorMode = KernelMode;
    ULONG EaLength = 0;
    // Kept for comparing addresses. The bytes are copied to Ea while the request is live, since
    // the buffer may go when it completes.
    PVOID EaBuffer = NULL;
    std::vector<UCHAR> Ea;
    LONGLONG AllocationSize = 0;
    BOOLEAN HadDescriptor = FALSE;
};

class CreateTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // looked for here before the fixture is built upon.
        if (HasFatalFailure()) return;
        IoTestState.CreateHandler = [this](PDEVICE_OBJECT, PIRP Irp) { return Record(Irp); };
    }

    // Everything is read out of the request before IoTestFinish, because a completed request no
    // longer belongs to the driver. The tests then look at seen_ once the open has returned.
    NTSTATUS Record(PIRP Irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        seen_.FileFlags = stack->FileObject->Flags;
        seen_.StackFlags = stack->Flags;
        seen_.RequestorMode = Irp->RequestorMode;
        seen_.EaLength = stack->Parameters.Create.EaLength;
        seen_.EaBuffer = Irp->AssociatedIrp.SystemBuffer;
        // With no attribute buffer, Ea keeps what an earlier create left in it.
        if (seen_.EaBuffer) seen_.Ea.assign((PUCHAR)seen_.EaBuffer, (PUCHAR)seen_.EaBuffer + seen_.EaLength);
        seen_.AllocationSize = Irp->Overlay.AllocationSize.QuadPart;
        PACCESS_STATE state = stack->Parameters.Create.SecurityContext->AccessState;
        seen_.HadDescriptor = state->SecurityDescriptor != NULL;
        // Stands in for a file system that decides access itself: it states what is granted and
        // leaves nothing remaining to be decided. At 0 the access state passes through untouched.
        if (grant_) {
            state->PreviouslyGrantedAccess = grant_;
            state->RemainingDesiredAccess = 0;
        }
        return IoTestFinish(Irp, STATUS_SUCCESS, FILE_OPENED);
    }

    CREATE_SEEN seen_;
    ACCESS_MASK grant_ = 0;  // what the driver grants, when set
};

// A program's NtCreateFile with every argument in its own memory.
struct USER_CREATE {
    // The structures point at one another: Attributes_ at Name, and Name at Text. All three are
    // members, so the addresses stay good for as long as the object lives.
    explicit USER_CREATE(const std::u16string& Path, ULONG Attributes = OBJ_CASE_INSENSITIVE)
        : Text(UserString(Path)) {
        RtlInitUnicodeString(Name, Text);
        // Attributes is the parameter with the OBJ_ flags and Attributes_ the member being filled.
        // The root directory and descriptor start as NULL, and a test that needs one sets it
        // before calling Open.
        InitializeObjectAttributes(Attributes_.get(), Name.get(), Attributes, NULL, NULL);
    }
    // The create options are 0, with neither synchronous flag, so the file is opened for
    // asynchronous I/O. Even so, Open returns only when the create is finished, which the pending
    // tests rely on.
    NTSTATUS Open(ACCESS_MASK Access, PVOID Ea = NULL, ULONG EaLength = 0, PLARGE_INTEGER Allocation = NULL) {
        return NtCreateFile(Handle, Access, Attributes_, IoStatus, Allocation, 0, FILE_SHARE_READ, FILE_OPEN, 0, Ea,
                            EaLength);
    }
    UserBuffer<WCHAR> Text;
    UserBuffer<UNICODE_STRING> Name;
    UserBuffer<OBJECT_ATTRIBUTES> Attributes_;
    UserBuffer<IO_STATUS_BLOCK> IoStatus;
    UserBuffer<HANDLE> Handle;
};

// One attribute "NAME" = "value", laid out as FILE_FULL_EA_INFORMATION.
std::vector<UCHAR> OneEa() {
    // The name starts at offset 8, and 5 bytes of name with its terminator and 5 of value follow,
    // 18 in all. The zero fill also leaves NextEntryOffset at 0, which marks the last entry.
    std::vector<UCHAR> ea(FIELD_OFFSET(FILE_FULL_EA_INFORMATION, EaName) + 5 + 5, 0);
    auto entry = (PFILE_FULL_EA_INFORMATION)ea.data();
    // The length leaves out the terminator, though the terminator is stored: the value begins at
    // EaName + 4 + 1.
    entry->EaNameLength = 4;
    entry->EaValueLength = 5;
    // The count of 10 covers "NAME", its terminator and "value", and leaves out the literal's own
    // closing zero.
    RtlCopyMemory(entry->EaName, "NAME\0value", 10);
    return ea;
}

TEST_F(CreateTest, TheDriverSeesTheCaseRuleAndTheForcedCheckAsTheOpenerAskedThem) {
    struct CASE {
        const char* Name;
        ULONG Attributes;
        ULONG Options;  // IoCreateFileEx's
        BOOLEAN CaseSensitive;
        BOOLEAN Forced;
        KPROCESSOR_MODE RequestorMode;
    };
    // In both forced rows the caller is still kernel code, yet the driver must see UserMode, so
    // that its access check is not skipped. The flag may come from the call's options or from the
    // object attributes, with the same result.
    const CASE cases[] = {
        {"case-insensitive", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, 0, FALSE, FALSE, KernelMode},
        {"case-sensitive", OBJ_KERNEL_HANDLE, 0, TRUE, FALSE, KernelMode},
        {"forced by the driver", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, IO_FORCE_ACCESS_CHECK, FALSE, TRUE,
         UserMode},
        {"forced by the attributes", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, 0, FALSE, TRUE,
         UserMode},
    };
    for (const CASE& c : cases) {
        UNICODE_STRING name = IoTestString(u"\\Device\\IoTest\\file");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, c.Attributes, NULL, NULL);
        HANDLE handle = NULL;
        IO_STATUS_BLOCK ioStatus = {};
        KI_KERNEL_MODE_CALL kernel;
        ASSERT_EQ(IoCreateFileEx(&handle, FILE_READ_DATA, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ, FILE_OPEN,
                                 0, NULL, 0, CreateFileTypeNone, NULL, c.Options, NULL),
                  STATUS_SUCCESS)
            << c.Name;
        // Case sensitivity is reported in two places, the file object and the stack location, and
        // the two must agree. Comparing with 0 turns the masked bit into a truth value that
        // matches the BOOLEAN.
        EXPECT_EQ((seen_.FileFlags & FO_OPENED_CASE_SENSITIVE) != 0, c.CaseSensitive) << c.Name;
        EXPECT_EQ((seen_.StackFlags & SL_CASE_SENSITIVE) != 0, c.CaseSensitive) << c.Name;
        EXPECT_EQ((seen_.StackFlags & SL_FORCE_ACCESS_CHECK) != 0, c.Forced) << c.Name;
        EXPECT_EQ(seen_.RequestorMode, c.RequestorMode) << c.Name;
        ZwClose(handle);
    }
}

TEST_F(CreateTest, ADriverContextWithParametersNotServedIsRefused) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTest\\file");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // The third member names a device object, which is what makes this context one that is
    // refused.
    IO_DRIVER_CREATE_CONTEXT context = {sizeof(context), NULL, IoTestNamedDevice, NULL};
    HANDLE handle = NULL;
    IO_STATUS_BLOCK ioStatus = {};
    KI_KERNEL_MODE_CALL kernel;
    EXPECT_EQ(IoCreateFileEx(&handle, FILE_READ_DATA, &attributes, &ioStatus, NULL, 0, 0, FILE_OPEN, 0, NULL, 0,
                             CreateFileTypeNone, NULL, 0, &context),
              STATUS_NOT_IMPLEMENTED);
    // A named pipe create carries parameters of its own kind and gets the same refusal, this time
    // through IoCreateFile.
    EXPECT_EQ(IoCreateFile(&handle, FILE_READ_DATA, &attributes, &ioStatus, NULL, 0, 0, FILE_OPEN, 0, NULL, 0,
                           CreateFileTypeNamedPipe, NULL, 0),
              STATUS_NOT_IMPLEMENTED);
    // Covers both calls: neither got as far as the driver.
    EXPECT_EQ(IoTestState.Creates, 0);
}

TEST_F(CreateTest, AProgramsAttributesAllocationAndDescriptorReachTheDriverAsKernelCopies) {
    RunAsUser([&] {
        std::vector<UCHAR> ea = OneEa();
        UserBuffer<UCHAR> userEa(ea.data(), ea.size());
        UserBuffer<LARGE_INTEGER> allocation;
        allocation->QuadPart = 65536;
        UserBuffer<SECURITY_DESCRIPTOR> descriptor;
        // A freshly initialised descriptor is enough, since the test asks whether one arrived and
        // not what it says.
        RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
        USER_CREATE create(u"\\Device\\IoTest\\file");
        create.Attributes_->SecurityDescriptor = descriptor;
        ASSERT_EQ(create.Open(FILE_READ_DATA, userEa, (ULONG)ea.size(), allocation), STATUS_SUCCESS);
        EXPECT_EQ(seen_.EaLength, ea.size());
        // A different address with equal bytes shows that the driver was given a copy and not the
        // program's own memory.
        EXPECT_NE(seen_.EaBuffer, (PVOID)userEa);
        EXPECT_EQ(seen_.Ea, ea);
        EXPECT_EQ(seen_.AllocationSize, 65536);
        EXPECT_TRUE(seen_.HadDescriptor);
        NtClose(*create.Handle);
    });
}

TEST_F(CreateTest, AMalformedAttributeListFailsTheOpenBeforeTheDriverIsAsked) {
    RunAsUser([&] {
        std::vector<UCHAR> ea = OneEa();
        ((PFILE_FULL_EA_INFORMATION)ea.data())->EaValueLength = 200;  // past the buffer
        UserBuffer<UCHAR> userEa(ea.data(), ea.size());
        USER_CREATE create(u"\\Device\\IoTest\\file");
        // The value claims 200 bytes, so the entry would end at 8 + 5 + 200 = 213 in a buffer of
        // 18.
        EXPECT_EQ(create.Open(FILE_READ_DATA, userEa, (ULONG)ea.size()), STATUS_EA_LIST_INCONSISTENT);
        // The status block is filled in even though no driver ever completed this request.
        // Information carries the offset of the bad entry in the list.
        EXPECT_EQ(create.IoStatus->Status, STATUS_EA_LIST_INCONSISTENT);
        EXPECT_EQ(create.IoStatus->Information, 0u);  // the first entry is the bad one
        EXPECT_EQ(IoTestState.Creates, 0);
    });
}

// Answers 0 when the query fails, which matches no row's expected access, so a failure shows up in
// the caller's comparison.
ACCESS_MASK HandleAccess(HANDLE Handle) {
    UserBuffer<PUBLIC_OBJECT_BASIC_INFORMATION> basic;
    UserBuffer<ULONG> length;
    if (!NT_SUCCESS(NtQueryObject(Handle, ObjectBasicInformation, basic, sizeof(*basic), length))) return 0;
    return basic->GrantedAccess;
}

TEST_F(CreateTest, TheHandleGrantsWhatTheDriverLeftInTheAccessState) {
    struct CASE {
        const char* Name;
        ACCESS_MASK Desired;
        ACCESS_MASK DriverGrants;  // 0: the driver leaves the state alone
        ACCESS_MASK Granted;
    };
    // The second row must come back without the MAXIMUM_ALLOWED bit, as the plain rights the
    // driver chose. The third must lack rights that generic read includes, such as FILE_READ_EA,
    // which shows that the handle follows the access state and not the request.
    const CASE cases[] = {
        {"untouched", FILE_READ_DATA, 0, FILE_READ_DATA},
        {"the most, resolved by the driver", MAXIMUM_ALLOWED, FILE_READ_DATA | FILE_READ_EA,
         FILE_READ_DATA | FILE_READ_EA},
        {"generic read, the driver granting less", GENERIC_READ, FILE_READ_DATA | SYNCHRONIZE,
         FILE_READ_DATA | SYNCHRONIZE},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // Set before the open, because Record reads it while the create is being served.
            grant_ = c.DriverGrants;
            USER_CREATE create(u"\\Device\\IoTest\\file");
            ASSERT_EQ(create.Open(c.Desired), STATUS_SUCCESS) << c.Name;
            EXPECT_EQ(HandleAccess(*create.Handle), c.Granted) << c.Name;
            NtClose(*create.Handle);
        }
    });
}

// A driver that pends its creates, for another thread to complete.
class PendingCreateTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        if (HasFatalFailure()) return;
        // Storing the request in pended_ comes last. From that moment another thread may take and
        // complete it, so the marking and the cancel routine must be done by then, and the handler
        // does not touch the request afterwards.
        IoTestState.CreateHandler = [this](PDEVICE_OBJECT, PIRP Irp) {
            IoMarkIrpPending(Irp);
            if (cancellable_) IoSetCancelRoutine(Irp, CancelCreate);
            pended_ = Irp;
            return STATUS_PENDING;
        };
    }

    // Releases the cancel spin lock, which the routine is entered with, before completing the
    // request. The STATUS_CANCELLED set here is what the opener gets back.
    static VOID CancelCreate(PDEVICE_OBJECT, PIRP Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        Irp->IoStatus = {{STATUS_CANCELLED}, 0};
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }

    PIRP WaitForPended() {
        LARGE_INTEGER poll;
        // Negative means relative, in units of 100 ns: 10,000 of them make 1 ms between looks.
        poll.QuadPart = -10 * 1000;
        while (!pended_) KeDelayExecutionThread(KernelMode, FALSE, &poll);
        // Taking the pointer out leaves NULL behind, so that the next round waits for its own
        // create and does not find this one.
        return pended_.exchange(NULL);
    }

    // Atomic because the opening thread stores it and another thread polls it.
    std::atomic<PIRP> pended_{NULL};
    // Off by default, so that in the test with a completer thread nothing else can complete the
    // request.
    BOOLEAN cancellable_ = FALSE;
};

TEST_F(PendingCreateTest, APendedCreateIsWaitedForAndAnsweredAsTheDriverCompletesIt) {
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND}) {
        RunAsUser([&] {
            // Must be running before the open, which does not return until someone completes the
            // create. Started afterwards, it would never get its turn.
            std::thread completer([&] {
                PIRP irp = WaitForPended();
                irp->IoStatus = {{answer}, (ULONG_PTR)(NT_SUCCESS(answer) ? FILE_OPENED : 0)};
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            });
            USER_CREATE create(u"\\Device\\IoTest\\file");
            NTSTATUS status = create.Open(FILE_READ_DATA);
            // Joined before any check. A std::thread destroyed while still joinable ends the whole
            // process, so no ASSERT may come between its start and this line.
            completer.join();
            EXPECT_EQ(status, answer);
            EXPECT_EQ(create.IoStatus->Status, answer);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(create.IoStatus->Information, (ULONG_PTR)FILE_OPENED);
                EXPECT_EQ(NtClose(*create.Handle), STATUS_SUCCESS);
            }
        });
    }
    // Of the two opens, one succeeded and was closed, which accounts for one cleanup and one
    // close.
    EXPECT_EQ(IoTestState.Cleanups, 1);  // the failed open left no file to clean up
    EXPECT_EQ(IoTestState.Closes, 1);
}

TEST_F(PendingCreateTest, APendedCreateIsCancelledWhenTheOpeningThreadIsEnded) {
    cancellable_ = TRUE;
    RunAsUser([&] {
        // Holds STATUS_PENDING until Open returns in the other thread. Still reading that value
        // after the driver has the request shows that the opener is waiting.
        std::atomic<NTSTATUS> returned{STATUS_PENDING};
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(PsGetCurrentProcess(),
                                           [&] {
                                               USER_CREATE create(u"\\Device\\IoTest\\file");
                                               returned = create.Open(FILE_READ_DATA);
                                           },
                                           &thread),
                  STATUS_SUCCESS);
        while (!pended_) std::this_thread::yield();
        EXPECT_EQ(returned, STATUS_PENDING);
        PlatTerminateThread(thread);
        // The thread's function uses locals of this lambda by reference, so its end is awaited
        // before they go, and before returned is read.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        // Gives back the reference that came with the thread pointer; it was needed for the wait.
        ObDereferenceObject(thread);
        // The cancelled open returns to its caller in the ending thread, which still gets to store
        // the result.
        EXPECT_EQ(returned, STATUS_CANCELLED);
    });
    EXPECT_EQ(IoTestState.Cleanups, 0);
    EXPECT_EQ(IoTestState.Closes, 0);
}

TEST_F(IoTest, NtQueryObjectTellsAFilesNameTypeAndCounts) {
    RunAsUser([&] {
        HANDLE handle;
        ASSERT_EQ(IoTestUserCreate(u"\\Device\\IoTest\\dir\\file", FILE_READ_DATA, 0, FILE_OPEN, &handle),
                  STATUS_SUCCESS);
        // One buffer serves three queries in turn. The typed pointers below all look at the same
        // bytes, so each answer is checked before the next query overwrites it.
        UserBuffer<UCHAR> buffer(512);
        UserBuffer<ULONG> length;
        ASSERT_EQ(NtQueryObject(handle, ObjectNameInformation, buffer, 512, length), STATUS_SUCCESS);
        auto name = (POBJECT_NAME_INFORMATION)(PUCHAR)buffer;
        // Name lengths are in bytes, hence the division by the size of a WCHAR.
        EXPECT_EQ(std::u16string(name->Name.Buffer, name->Name.Length / sizeof(WCHAR)),
                  u"\\Device\\IoTest\\dir\\file");
        EXPECT_EQ((PUCHAR)name->Name.Buffer, (PUCHAR)(name + 1));  // in the caller's copy
        // Saved first, because the next call writes to length again.
        ULONG needed = *length;
        // One byte short of the exact need must fail, and must still report the full size, so that
        // a caller can retry with it.
        EXPECT_EQ(NtQueryObject(handle, ObjectNameInformation, buffer, needed - 1, length),
                  STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(*length, needed);

        ASSERT_EQ(NtQueryObject(handle, ObjectTypeInformation, buffer, 512, length), STATUS_SUCCESS);
        auto type = (PPUBLIC_OBJECT_TYPE_INFORMATION)(PUCHAR)buffer;
        EXPECT_EQ(std::u16string(type->TypeName.Buffer, type->TypeName.Length / sizeof(WCHAR)), u"File");

        ASSERT_EQ(NtQueryObject(handle, ObjectBasicInformation, buffer, 512, length), STATUS_SUCCESS);
        auto basic = (PPUBLIC_OBJECT_BASIC_INFORMATION)(PUCHAR)buffer;
        EXPECT_EQ(*length, sizeof(PUBLIC_OBJECT_BASIC_INFORMATION));
        // Exactly the right that was asked for, with nothing added.
        EXPECT_EQ(basic->GrantedAccess, (ACCESS_MASK)FILE_READ_DATA);
        EXPECT_EQ(basic->HandleCount, 1u);
        EXPECT_EQ(NtQueryObject(handle, (OBJECT_INFORMATION_CLASS)9, buffer, 512, length), STATUS_INVALID_INFO_CLASS);
        NtClose(handle);
    });
}

// Relative to a file, the whole name is the driver's, whatever its first character (an open by
// id names eight bytes).
TEST_F(IoTest, ANameRelativeToAFileReachesItsDriverWhole) {
    RunAsUser([&] {
        HANDLE directory;
        ASSERT_EQ(IoTestUserCreate(u"\\Device\\IoTest\\dir", FILE_READ_DATA, 0, FILE_OPEN, &directory), STATUS_SUCCESS);
        // The second name begins with a backslash, which would make it look like a full path. It
        // must reach the driver with that character still in place.
        for (const char16_t* relative : {u"leaf", u"\\leaf"}) {
            USER_CREATE create(relative);
            create.Attributes_->RootDirectory = directory;
            ASSERT_EQ(create.Open(FILE_READ_DATA), STATUS_SUCCESS);
            std::lock_guard<std::mutex> guard(IoTestState.Lock);
            EXPECT_EQ(IoTestState.LastFileName, relative);
            // The directory handle arrives as the related file object, which is how the driver
            // knows what the name is relative to.
            EXPECT_NE(IoTestState.LastRelatedFileObject, nullptr);
            NtClose(*create.Handle);
        }
        NtClose(directory);
    });
}

// What NtQueryObject names the object of a handle.
std::u16string ObjectName(HANDLE Handle) {
    // Large enough for the longest name used below: 30 characters of device and folder plus a leaf
    // of 250 make 560 bytes, with the structure in front.
    UserBuffer<UCHAR> buffer(1024);
    UserBuffer<ULONG> length;
    EXPECT_EQ(NtQueryObject(Handle, ObjectNameInformation, buffer, 1024, length), STATUS_SUCCESS);
    auto info = (POBJECT_NAME_INFORMATION)(PUCHAR)buffer;
    return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
}

// On a volume the name after the device's is the one the file system knows the file by now:
// its own case, whatever the open spelled; the whole path of an open relative to another;
// the name a rename gave it since it was opened.
TEST_F(IoTest, AFileOnTheMachinesVolumeIsNamedByItsDeviceAndItsFileSystemsNameOfIt) {
    RunAsUser([&] {
        HANDLE directory, file, spelled;
        // The folder and the files are opened to be deleted on close, so the test leaves the
        // volume as it found it. A folder has to be empty to be deleted, which fixes the order of
        // the closes at the end.
        ASSERT_EQ(IoTestUserCreate(u"\\??\\C:\\Named", DELETE | FILE_LIST_DIRECTORY,
                                   FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_CREATE, &directory),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoTestUserCreate(u"\\??\\C:\\Named\\Before.txt", DELETE | FILE_READ_ATTRIBUTES,
                                   FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_CREATE, &file),
                  STATUS_SUCCESS);
        // Neither the drive letter nor the folder is spelled as it was created, so the name
        // expected next cannot come from this open's text.
        ASSERT_EQ(IoTestUserCreate(u"\\??\\c:\\NAMED", FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, FILE_OPEN, &spelled),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObjectName(spelled), u"\\Device\\HarddiskVolume1\\Named") << "the file's own case";
        EXPECT_EQ(ObjectName(file), u"\\Device\\HarddiskVolume1\\Named\\Before.txt");

        const std::u16string target = u"\\??\\C:\\Named\\After.txt";
        // Counted from the offset of FileName, since the structure already includes one character
        // of it. With 22 characters the record takes 20 + 44 = 64 bytes.
        ULONG bytes = (ULONG)(FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + target.size() * sizeof(WCHAR));
        UserBuffer<UCHAR> record(bytes);
        auto rename = (PFILE_RENAME_INFORMATION)(PUCHAR)record;
        // The length says where the name ends; no terminator is copied.
        rename->FileNameLength = (ULONG)(target.size() * sizeof(WCHAR));
        RtlCopyMemory(rename->FileName, target.data(), rename->FileNameLength);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        // Renaming needs DELETE access, which this handle was opened with. The same handle is then
        // asked for its name again, so a name remembered from the open would fail the check.
        ASSERT_EQ(NtSetInformationFile(file, ioStatus, record, bytes, FileRenameInformation), STATUS_SUCCESS);
        EXPECT_EQ(ObjectName(file), u"\\Device\\HarddiskVolume1\\Named\\After.txt") << "renamed since";

        // Tests two things at once: the text is relative to the folder, and its case differs from
        // the stored name.
        USER_CREATE relative(u"after.TXT");
        relative.Attributes_->RootDirectory = directory;
        ASSERT_EQ(relative.Open(FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        EXPECT_EQ(ObjectName(*relative.Handle), u"\\Device\\HarddiskVolume1\\Named\\After.txt") << "the whole path";
        NtClose(*relative.Handle);

        // A name longer than the first answer's room is asked for again.
        const std::u16string leaf(250, u'L');
        HANDLE longer;
        ASSERT_EQ(IoTestUserCreate(u"\\??\\C:\\Named\\" + leaf, DELETE | FILE_READ_ATTRIBUTES,
                                   FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_CREATE, &longer),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObjectName(longer), u"\\Device\\HarddiskVolume1\\Named\\" + leaf);
        NtClose(longer);
        NtClose(spelled);
        NtClose(file);
        // Closed last, when everything inside it is gone.
        NtClose(directory);
    });
}

}  // namespace
