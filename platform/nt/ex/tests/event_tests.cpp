// Event objects through the system services a program calls: named events in
// \BaseNamedObjects shared between processes, their security, their life, and the waits on
// them, which end when the waiting thread is terminated.
#include <machine_test.h>
#include <ntos.h>

#include <string>

namespace {

// One path for the creates and opens by name, so that different processes reach the same object.
const PCWSTR EventName = u"\\BaseNamedObjects\\TestEvent";

// Attributes keeps a pointer to Name, and to Descriptor if given, so the caller must keep them
// alive until the service call is done.
VOID NameAttributes(OBJECT_ATTRIBUTES* Attributes, UNICODE_STRING* Name, ULONG Flags = 0, PVOID Descriptor = NULL) {
    RtlInitUnicodeString(Name, EventName);
    InitializeObjectAttributes(Attributes, Name, OBJ_CASE_INSENSITIVE | Flags, NULL, Descriptor);
}

// The handle comes back in the program's own memory; Event may be the test's.
NTSTATUS CreateNamedEvent(PHANDLE Event, ULONG Flags = 0) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    NameAttributes(&attributes, &name, Flags);
    HANDLE handle = NULL;
    NTSTATUS status = NtCreateEvent(&handle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE);
    *Event = handle;
    return status;
}

NTSTATUS OpenNamedEvent(ACCESS_MASK Access, PHANDLE Event) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    NameAttributes(&attributes, &name);
    HANDLE handle = NULL;
    NTSTATUS status = NtOpenEvent(&handle, Access, &attributes);
    *Event = handle;
    return status;
}

NTSTATUS Poll(HANDLE Handle) {
    // A timeout of zero makes the wait a test of the state: STATUS_TIMEOUT means not signalled,
    // and the thread never blocks.
    LARGE_INTEGER now = {};
    return NtWaitForSingleObject(Handle, FALSE, &now);
}

// Grants the Administrators everything and everyone else the wait.
struct WAIT_ONLY_DESCRIPTOR {
    // The descriptor points into this buffer, so the two live in one object. A copy's descriptor
    // would still point at the first one's ACL.
    UCHAR AclBuffer[256];
    SECURITY_DESCRIPTOR Descriptor;
    WAIT_ONLY_DESCRIPTOR() {
        PACL acl = (PACL)AclBuffer;
        RtlCreateAcl(acl, sizeof(AclBuffer), ACL_REVISION);
        RtlAddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, SeAliasAdminsSid);
        RtlAddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, SeWorldSid);
        RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, acl, FALSE);
    }
};

PLAT_PROCESS_OPTIONS Administrator() {
    PLAT_PROCESS_OPTIONS options;
    options.Administrator = TRUE;
    return options;
}

}  // namespace

// A handle means something only in the process that owns it, so each use of the creator's handle
// goes back into the creator, while the other program finds the event by name.
TEST_F(MachineTest, NamedEventsAreSharedBetweenProcesses) {
    PEPROCESS creator = CreateProcess();
    HANDLE created = NULL;
    PlatRunInProcess(creator, [&] {
        ASSERT_EQ(CreateNamedEvent(&created), STATUS_SUCCESS);
        HANDLE again;
        EXPECT_EQ(CreateNamedEvent(&again), STATUS_OBJECT_NAME_COLLISION);
        // With OBJ_OPENIF the create opens the existing event and says so in its status. That
        // yields a second handle, closed here so that the creator's first one is its last.
        EXPECT_EQ(CreateNamedEvent(&again, OBJ_OPENIF), STATUS_OBJECT_NAME_EXISTS);
        EXPECT_EQ(NtClose(again), STATUS_SUCCESS);
        EXPECT_EQ(Poll(created), STATUS_TIMEOUT);
    });
    RunAsProgram({}, [] {
        HANDLE opened;
        // The right to change the state is all that NtSetEvent needs; this handle could not be
        // waited on.
        ASSERT_EQ(OpenNamedEvent(EVENT_MODIFY_STATE, &opened), STATUS_SUCCESS);
        // Starts at a value that is no event state, so the 0 below shows that the service wrote
        // it.
        LONG previous = -1;
        EXPECT_EQ(NtSetEvent(opened, &previous), STATUS_SUCCESS);
        EXPECT_EQ(previous, 0);
        EXPECT_EQ(NtClose(opened), STATUS_SUCCESS);
    });
    PlatRunInProcess(creator, [&] {
        // No timeout is needed, as the other program has set the event. A notification event stays
        // signalled through a wait, which is why the reset then reports 1.
        EXPECT_EQ(NtWaitForSingleObject(created, FALSE, NULL), STATUS_WAIT_0);
        LONG previous = -1;
        EXPECT_EQ(NtResetEvent(created, &previous), STATUS_SUCCESS);
        EXPECT_EQ(previous, 1);
        EXPECT_EQ(Poll(created), STATUS_TIMEOUT);
    });

    // The object lives while a reference remains; its name goes with its last handle.
    PVOID event;
    PlatRunInProcess(creator, [&] {
        // Takes a pointer reference before the handle is closed, so the object outlasts its name.
        ASSERT_EQ(ObReferenceObjectByHandle(created, 0, ExEventObjectType, KernelMode, &event, NULL), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(created), STATUS_SUCCESS);
        HANDLE gone;
        EXPECT_EQ(OpenNamedEvent(SYNCHRONIZE, &gone), STATUS_OBJECT_NAME_NOT_FOUND);
    });
    // Unlike the handle, the pointer works outside the creator. The previous state is 0 because of
    // the reset above.
    EXPECT_EQ(KeSetEvent((PKEVENT)event, 0, FALSE), 0);
    ObDereferenceObject(event);
}

TEST_F(MachineTest, AnEventsDescriptorDecidesWhoMayDoWhat) {
    WAIT_ONLY_DESCRIPTOR security;
    HANDLE kernel;
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle belongs to neither program, so the event and its name last through both
    // runs.
    NameAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, &security.Descriptor);
    ASSERT_EQ(ZwCreateEvent(&kernel, EVENT_ALL_ACCESS, &attributes, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    RunAsProgram({}, [] {
        HANDLE handle;
        EXPECT_EQ(OpenNamedEvent(EVENT_MODIFY_STATE, &handle), STATUS_ACCESS_DENIED);
        // The open-if asks for EVENT_ALL_ACCESS, more than the SYNCHRONIZE that the descriptor
        // grants everyone.
        EXPECT_EQ(CreateNamedEvent(&handle, OBJ_OPENIF), STATUS_ACCESS_DENIED) << "nor through an open-if";
        ASSERT_EQ(OpenNamedEvent(SYNCHRONIZE, &handle), STATUS_SUCCESS);
        // The handle carries only the access it was opened with, so the set is refused at the
        // handle, and the poll below finds the event still unsignalled.
        EXPECT_EQ(NtSetEvent(handle, NULL), STATUS_ACCESS_DENIED);
        EXPECT_EQ(Poll(handle), STATUS_TIMEOUT);
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
    RunAsProgram(Administrator(), [] {
        HANDLE handle;
        ASSERT_EQ(OpenNamedEvent(EVENT_MODIFY_STATE, &handle), STATUS_SUCCESS);
        EXPECT_EQ(NtSetEvent(handle, NULL), STATUS_SUCCESS);
        // The descriptor would grant an administrator the wait, but this handle was opened without
        // it. The refusal comes before any waiting, though the event is signalled and no timeout
        // is given.
        EXPECT_EQ(NtWaitForSingleObject(handle, FALSE, NULL), STATUS_ACCESS_DENIED) << "a wait needs SYNCHRONIZE";
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    });
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
}

TEST_F(MachineTest, WaitsOnSeveralEventsForAnyOrAll) {
    RunAsProgram({}, [] {
        HANDLE events[2];
        for (HANDLE& event : events)
            ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
        LARGE_INTEGER brief;
        // Negative means relative, in units of 100 ns: 10,000 of them are 1 ms.
        brief.QuadPart = -10000;
        EXPECT_EQ(NtWaitForMultipleObjects(2, events, WaitAny, FALSE, &brief), STATUS_TIMEOUT);
        EXPECT_EQ(NtSetEvent(events[1], NULL), STATUS_SUCCESS);
        // A wait for any returns the index of the event that ended it, here 1.
        EXPECT_EQ(NtWaitForMultipleObjects(2, events, WaitAny, FALSE, NULL), STATUS_WAIT_1);
        // One event of the two is set, which is not enough for all. It stays set, so setting the
        // other completes the wait below.
        EXPECT_EQ(NtWaitForMultipleObjects(2, events, WaitAll, FALSE, &brief), STATUS_TIMEOUT);
        EXPECT_EQ(NtSetEvent(events[0], NULL), STATUS_SUCCESS);
        EXPECT_EQ(NtWaitForMultipleObjects(2, events, WaitAll, FALSE, NULL), STATUS_SUCCESS);
        // The first handle is good and its event signalled, yet one bad handle fails the whole
        // wait.
        HANDLE bad[2] = {events[0], (HANDLE)(ULONG_PTR)0x7FF0};
        EXPECT_EQ(NtWaitForMultipleObjects(2, bad, WaitAny, FALSE, NULL), STATUS_INVALID_HANDLE);
        // Here the array itself cannot be read, and the program gets a status back instead of a
        // crash.
        EXPECT_EQ(NtWaitForMultipleObjects(2, (PHANDLE)0x1000, WaitAny, FALSE, NULL), STATUS_ACCESS_VIOLATION);
        for (HANDLE event : events) EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    });
}

// A terminated thread's user-mode waits end at once, its delays too; a thread that
// terminates itself ends there.
TEST_F(MachineTest, TerminatingAThreadEndsItsWaits) {
    PEPROCESS process = CreateProcess();
    HANDLE event = NULL;
    PlatRunInProcess(process, [&] {
        HANDLE created;
        ASSERT_EQ(NtCreateEvent(&created, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
        event = created;
    });
    // STATUS_PENDING marks a call that has not returned, so the checks at the end show that both
    // calls did.
    NTSTATUS waited = STATUS_PENDING, delayed = STATUS_PENDING;
    PETHREAD waiter;
    ASSERT_EQ(PlatStartThreadInProcess(
                  process,
                  [&] {
                      waited = NtWaitForSingleObject(event, FALSE, NULL);
                      LARGE_INTEGER hour;
                      // One hour is 3600 s of 10,000,000 ticks each. The delay follows the ended
                      // wait in the same thread, so it shows that later waits end too.
                      hour.QuadPart = -36000000000LL;
                      delayed = NtDelayExecution(FALSE, &hour);
                  },
                  &waiter),
              STATUS_SUCCESS);
    BOOLEAN pastSelf = FALSE;
    PlatRunInProcess(process, [&] {
        HANDLE thread;
        // The test holds the waiter as a pointer, but NtTerminateThread takes a handle, so one is
        // opened in the process with just the right to terminate.
        ASSERT_EQ(ObOpenObjectByPointer(waiter, 0, NULL, THREAD_TERMINATE, PsThreadType, KernelMode, &thread),
                  STATUS_SUCCESS);
        EXPECT_EQ(NtTerminateThread(thread, STATUS_UNSUCCESSFUL), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(thread), STATUS_SUCCESS);
        // Does not return, so the comparison is never made and pastSelf stays FALSE.
        EXPECT_EQ(NtTerminateThread(NtCurrentThread(), STATUS_SUCCESS), STATUS_SUCCESS);
        pastSelf = TRUE;
    });
    // The waiter writes to this test's locals by reference, so it must have ended before they are
    // read or go out of scope.
    EXPECT_EQ(KeWaitForSingleObject(waiter, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    ObDereferenceObject(waiter);
    EXPECT_EQ(waited, STATUS_THREAD_IS_TERMINATING);
    EXPECT_EQ(delayed, STATUS_THREAD_IS_TERMINATING);
    EXPECT_FALSE(pastSelf);
    // Ending its threads has not ended the process, whose handle table still holds the event.
    PlatRunInProcess(process, [&] { EXPECT_EQ(NtClose(event), STATUS_SUCCESS); });
}

TEST_F(MachineTest, TellsAProcessItsImageFileName) {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"\\Device\\HarddiskVolume1\\Program Files\\Server.exe";
    RunAsProgram(options, [&] {
        UCHAR buffer[512];
        ULONG needed = 0;
        // 8 bytes cannot hold even the UNICODE_STRING header. The call fails but reports the size
        // needed, which the next call passes as its length.
        EXPECT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessImageFileName, buffer, 8, &needed),
                  STATUS_INFO_LENGTH_MISMATCH);
        ASSERT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessImageFileName, buffer, needed, &needed),
                  STATUS_SUCCESS);
        PUNICODE_STRING name = (PUNICODE_STRING)buffer;
        // Length counts bytes, so it is halved to give characters: a 10-character name has a
        // Length of 20.
        EXPECT_EQ(std::u16string(name->Buffer, name->Length / sizeof(WCHAR)), options.ImageName);
        // The buffer is large enough here, so the refusal is for the class and not the length.
        EXPECT_EQ(NtQueryInformationProcess(NtCurrentProcess(), (PROCESSINFOCLASS)1, buffer, sizeof(buffer), NULL),
                  STATUS_INVALID_INFO_CLASS);
    });
}
