// Helpers of the object manager tests: a test object type with counted procedures, and
// object attributes from text.
#pragma once

#include "machine_test.h"

#include <ntos.h>

#include <string>

// Gives the object manager tests a fresh object type for each test, along with ways to create,
// name and find its objects. SetUp clears ObtCounts and registers the type, whose delete and close
// procedures then write to those counts, so a test can see when an object really went.
struct OBT_COUNTS {
    int Deleted = 0;
    int Closed = 0;
    // Starts at a value no real close reports, so a 0 here proves that a last handle was closed.
    ULONG LastRemaining = ~0u;
};
inline OBT_COUNTS ObtCounts;

inline constexpr ACCESS_MASK ObtRead = 0x1, ObtWrite = 0x2, ObtAll = STANDARD_RIGHTS_REQUIRED | 0x3;


// Attributes points to String and String to Text, all in this object, so it can't be copied and
// must outlive the calls that use it.
struct OBT_NAME {
    UserBuffer<WCHAR> Text;
    UNICODE_STRING String;
    OBJECT_ATTRIBUTES Attributes;
    OBT_NAME(const std::u16string& Name, ULONG Flags = OBJ_CASE_INSENSITIVE, HANDLE Root = NULL,
             PSECURITY_DESCRIPTOR Descriptor = NULL)
        : Text(UserString(Name)) {
        // Lengths are in bytes, without a terminator: the 12 characters of \Device\Torv give 24.
        String = {(USHORT)(Name.size() * 2), (USHORT)(Name.size() * 2), Text};
        InitializeObjectAttributes(&Attributes, &String, Flags, Root, Descriptor);
    }
    OBT_NAME(const OBT_NAME&) = delete;
};

class ObjectTest : public MachineTest {
protected:
    POBJECT_TYPE TestType = NULL;

    void SetUp() override {
        MachineTest::SetUp();
        ObtCounts = {};
        OB_TYPE_INITIALIZER initializer = {};
        initializer.Name = u"TestObject";
        initializer.GenericMapping = {ObtRead, ObtWrite, ObtRead, ObtAll};
        initializer.ValidAccessMask = ObtAll;
        initializer.DeleteProcedure = [](PVOID) { ObtCounts.Deleted++; };
        initializer.CloseProcedure = [](PEPROCESS, PVOID, ACCESS_MASK, ULONG Remaining) {
            ObtCounts.Closed++;
            ObtCounts.LastRemaining = Remaining;
        };
        ASSERT_EQ(ObCreateObjectType(&initializer, &TestType), STATUS_SUCCESS);
    }

    // A test object under Name (empty: unnamed), inserted with a handle.
    NTSTATUS CreateObject(const std::u16string& Name, ULONG Flags, PHANDLE Handle, PVOID* Object = NULL,
                          PSECURITY_DESCRIPTOR Descriptor = NULL) {
        OBT_NAME name(Name, Flags, NULL, Descriptor);
        PVOID body;
        NTSTATUS status = ObCreateObject(KernelMode, TestType, &name.Attributes, sizeof(ULONG), &body);
        if (!NT_SUCCESS(status)) return status;
        // Asking for Object adds one reference that the caller must drop. On failure the insert
        // itself releases the body, so nothing is cleaned up here.
        return ObInsertObject(body, NULL, ObtAll, Object ? 1 : 0, Object, Handle);
    }

    // The pointer returned carries no reference: compare it, but don't use it once the name may be
    // gone.
    PVOID Lookup(const std::u16string& Name, POBJECT_TYPE Type, ULONG Flags = OBJ_CASE_INSENSITIVE) {
        OBT_NAME name(Name);
        PVOID object = NULL;
        NTSTATUS status = ObReferenceObjectByName(&name.String, Flags, NULL, 0, Type, KernelMode, NULL, &object);
        if (!NT_SUCCESS(status)) return NULL;
        ObDereferenceObject(object);  // the name still holds it
        return object;
    }
};
