// Handles: tables per process and the kernel's, access and type checks, duplication,
// process exit, security descriptors on open, reference counts.
#include "obtest.h"

#include <vector>

using HandleTest = ObjectTest;

namespace {

// Takes handles to a counted test object through kernel code and through programs in processes of
// their own, checking which table, access mask and processor mode decide each use. Tests that
// enter a program first make the object from kernel code, so a kernel handle keeps it alive
// whatever the program closes; ObtCounts then shows when the last handle and the last reference
// went. ObtProgram and OBT_ADMIN_ONLY are the two sides of the security test: a caller in or out
// of the Administrators group, and a descriptor that admits that group alone.
PLAT_PROCESS_OPTIONS ObtProgram(BOOLEAN Administrator) {
    PLAT_PROCESS_OPTIONS options;
    options.Administrator = Administrator;
    return options;
}

// A descriptor whose DACL allows only the Administrators group.
struct OBT_ADMIN_ONLY {
    SECURITY_DESCRIPTOR Descriptor;
    // An array of ULONG gives the ACL the alignment it needs; its 128 bytes leave ample room for
    // the one entry.
    ULONG Acl[32];
    OBT_ADMIN_ONLY() {
        RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlCreateAcl((PACL)Acl, sizeof(Acl), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)Acl, ACL_REVISION, GENERIC_ALL, SeAliasAdminsSid);
        // The descriptor stores a pointer to Acl, not a copy, so this struct must stay where it
        // was built for as long as the descriptor is used.
        RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, (PACL)Acl, FALSE);
    }
};

}  // namespace

TEST_F(HandleTest, UserModeReferencesAreCheckedForAccessTypeAndTable) {
    HANDLE kernelHandle;
    PVOID body;
    ASSERT_EQ(CreateObject(u"", OBJ_KERNEL_HANDLE, &kernelHandle, &body), STATUS_SUCCESS);
    // The high bit of the value marks a handle of the kernel's table, so kernel code can tell the
    // two kinds apart without a lookup.
    EXPECT_NE((ULONG_PTR)kernelHandle & 0x80000000, 0u);
    EXPECT_TRUE(ObIsKernelHandle(kernelHandle));
    RunAsProgram({}, [&] {
        HANDLE readOnly;
        ASSERT_EQ(ObOpenObjectByPointer(body, 0, NULL, ObtRead, TestType, UserMode, &readOnly), STATUS_SUCCESS);
        EXPECT_FALSE(ObIsKernelHandle(readOnly));
        // Handle values are multiples of four, which leaves the low two bits free for callers.
        EXPECT_EQ((ULONG_PTR)readOnly % 4, 0u);
        EXPECT_LT((ULONG_PTR)readOnly, 0x10000u);
        PVOID object;
        EXPECT_EQ(ObReferenceObjectByHandle(readOnly, ObtRead, TestType, UserMode, &object, NULL), STATUS_SUCCESS);
        ObDereferenceObject(object);
        EXPECT_EQ(ObReferenceObjectByHandle(readOnly, ObtWrite, TestType, UserMode, &object, NULL), STATUS_ACCESS_DENIED);
        // The handle grants only ObtRead, yet ObtWrite succeeds here: KernelMode skips the access
        // check. The next call shows that it does not skip the type check.
        EXPECT_EQ(ObReferenceObjectByHandle(readOnly, ObtWrite, TestType, KernelMode, &object, NULL), STATUS_SUCCESS);
        ObDereferenceObject(object);
        EXPECT_EQ(ObReferenceObjectByHandle(readOnly, 0, PsProcessType, KernelMode, &object, NULL),
                  STATUS_OBJECT_TYPE_MISMATCH);
        // A program may not use a kernel handle even when it knows the value and asks for no
        // access.
        EXPECT_EQ(ObReferenceObjectByHandle(kernelHandle, 0, TestType, UserMode, &object, NULL), STATUS_INVALID_HANDLE);
        EXPECT_EQ(NtClose(kernelHandle), STATUS_INVALID_HANDLE);
        // The pseudo-handle stands in no table; it resolves to the calling process, in user mode
        // too.
        EXPECT_EQ(ObReferenceObjectByHandle(NtCurrentProcess(), 0, PsProcessType, UserMode, &object, NULL), STATUS_SUCCESS);
        EXPECT_EQ(object, PsGetCurrentProcess());
        ObDereferenceObject(object);
        EXPECT_EQ(NtClose(readOnly), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(readOnly), STATUS_INVALID_HANDLE);
    });
    ZwClose(kernelHandle);
    ObDereferenceObject(body);
}

// The OBJ_KERNEL_HANDLE flag picks the table, not the access mode: a KernelMode open without it
// lands in the table of the process the code runs in.
TEST_F(HandleTest, KernelCodeWithoutKernelHandleUsesTheProcessTable) {
    PVOID body;
    HANDLE kernelHandle;
    ASSERT_EQ(CreateObject(u"", OBJ_KERNEL_HANDLE, &kernelHandle, &body), STATUS_SUCCESS);
    PEPROCESS process = CreateProcess();
    HANDLE processHandle = NULL;
    PlatRunInProcess(process, [&] {
        ASSERT_EQ(ObOpenObjectByPointer(body, 0, NULL, ObtAll, TestType, KernelMode, &processHandle), STATUS_SUCCESS);
        EXPECT_FALSE(ObIsKernelHandle(processHandle));
    });
    PVOID object;
    // Back outside the process, the same value is looked up in another table, where it names
    // nothing.
    EXPECT_EQ(ObReferenceObjectByHandle(processHandle, 0, TestType, KernelMode, &object, NULL), STATUS_INVALID_HANDLE);
    PlatTerminateProcess(process, STATUS_SUCCESS);  // process exit closes its handles
    EXPECT_EQ(ObGetObjectHandleCount(body), 1u);
    ZwClose(kernelHandle);
    // No handle is left, but the pointer from CreateObject still holds the object, so deletion
    // waits for the dereference below.
    EXPECT_EQ(ObtCounts.LastRemaining, 0u);
    ObDereferenceObject(body);
    EXPECT_EQ(ObtCounts.Deleted, 1);
}

TEST_F(HandleTest, DuplicationWithinAndAcrossProcesses) {
    PVOID body;
    HANDLE source;
    ASSERT_EQ(CreateObject(u"", OBJ_KERNEL_HANDLE, &source, &body), STATUS_SUCCESS);
    PEPROCESS target = CreateProcess();
    HANDLE targetProcess;
    ASSERT_EQ(ObOpenObjectByPointer(target, OBJ_KERNEL_HANDLE, NULL, PROCESS_ALL_ACCESS, PsProcessType, KernelMode,
                                    &targetProcess), STATUS_SUCCESS);
    HANDLE copy, moved;
    // The source handle has ObtAll; the copy asks for ObtRead alone, and that narrower mask is
    // what travels on to the target.
    ASSERT_EQ(ZwDuplicateObject(NtCurrentProcess(), source, NtCurrentProcess(), &copy, ObtRead, OBJ_KERNEL_HANDLE, 0),
              STATUS_SUCCESS);
    // With DUPLICATE_SAME_ACCESS the desired access of 0 is ignored. DUPLICATE_CLOSE_SOURCE makes
    // this a move, so copy is gone afterwards.
    ASSERT_EQ(ZwDuplicateObject(NtCurrentProcess(), copy, targetProcess, &moved, 0, 0,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(copy), STATUS_INVALID_HANDLE);
    // Three handles were made (source, copy, moved) and copy was closed by the move, which leaves
    // two.
    EXPECT_EQ(ObGetObjectHandleCount(body), 2u);
    PlatRunInProcess(target, [&] {
        PVOID object;
        OBJECT_HANDLE_INFORMATION info;
        ASSERT_EQ(ObReferenceObjectByHandle(moved, ObtRead, TestType, UserMode, &object, &info), STATUS_SUCCESS);
        EXPECT_EQ(object, body);
        EXPECT_EQ(info.GrantedAccess, ObtRead);
        ObDereferenceObject(object);
    });
    PlatTerminateProcess(target, STATUS_SUCCESS);
    EXPECT_EQ(ObGetObjectHandleCount(body), 1u);
    ZwClose(targetProcess);
    ZwClose(source);
    ObDereferenceObject(body);
}

// An open by name from user mode is checked against the object's descriptor.
TEST_F(HandleTest, NamedObjectSecurityDecidesUserModeOpens) {
    // Lives on this frame until the test ends, so the descriptor and its ACL outlast the create
    // call.
    OBT_ADMIN_ONLY adminOnly;
    HANDLE handle;
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Guarded", OBJ_KERNEL_HANDLE, &handle, NULL, &adminOnly.Descriptor),
              STATUS_SUCCESS);
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        RunAsProgram(ObtProgram(administrator), [&] {
            // Without OBJ_KERNEL_HANDLE both opens below go into the program's own table, where
            // NtClose can find them.
            OBT_NAME name(u"\\BaseNamedObjects\\Guarded");
            HANDLE opened;
            NTSTATUS status = ObOpenObjectByName(&name.Attributes, TestType, UserMode, NULL, ObtRead, NULL, &opened);
            EXPECT_EQ(status, administrator ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
            if (NT_SUCCESS(status)) NtClose(opened);
            // Kernel-mode opens are not checked.
            EXPECT_EQ(ObOpenObjectByName(&name.Attributes, TestType, KernelMode, NULL, ObtRead, NULL, &opened),
                      STATUS_SUCCESS);
            NtClose(opened);
        });
    }
    ZwClose(handle);
}

TEST_F(HandleTest, LastDereferenceDeletesAndStrayPointersAbort) {
    PVOID body;
    // The object is never inserted, so it has no name or handle, and creation's single reference
    // is all that holds it.
    ASSERT_EQ(ObCreateObject(KernelMode, TestType, NULL, 16, &body), STATUS_SUCCESS);
    ObReferenceObject(body);
    EXPECT_EQ(ObGetObjectPointerCount(body), 2);
    ObDereferenceObject(body);
    EXPECT_EQ(ObtCounts.Deleted, 0);
    ObDereferenceObject(body);
    EXPECT_EQ(ObtCounts.Deleted, 1);
    // Object headers lie in front of the body, so pointing at the middle of the array keeps the
    // check's reads inside zeroed memory.
    alignas(16) UCHAR notAnObject[512] = {};
    EXPECT_DEATH(ObDereferenceObject(notAnObject + 256), "VERIFIER: ObDereferenceObject on .* not an object");
}

TEST_F(HandleTest, ObjectCreationAndHandlesAreFaultPoints) {
    HANDLE handle;
    PlatFaultInject("ObCreateObject", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CreateObject(u"\\BaseNamedObjects\\F", 0, &handle), STATUS_INSUFFICIENT_RESOURCES);
    // This failure comes later than the first: the object already exists and has its name when the
    // handle cannot be made, so both must be undone.
    PlatFaultInject("ObpCreateHandle", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CreateObject(u"\\BaseNamedObjects\\F", 0, &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Lookup(u"\\BaseNamedObjects\\F", TestType), nullptr);  // the name went with the failure
    // Only the second attempt got as far as an object to delete.
    EXPECT_EQ(ObtCounts.Deleted, 1);
    // Success under the same name shows that neither failure left it taken.
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\F", 0, &handle), STATUS_SUCCESS);
    ZwClose(handle);
}
