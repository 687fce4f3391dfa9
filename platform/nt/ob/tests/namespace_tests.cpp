// The namespace: directories, symbolic links (\DosDevices and \?? lead to \GLOBAL??), names
// of temporary and permanent objects, parse procedures, directory queries.
#include "obtest.h"

#include <algorithm>
#include <vector>

using NamespaceTest = ObjectTest;

TEST_F(NamespaceTest, DosDeviceLinkResolvesToItsDevice) {
    HANDLE object, link;
    PVOID body;
    ASSERT_EQ(CreateObject(u"\\Device\\Torv", OBJ_PERMANENT, &object, &body), STATUS_SUCCESS);
    UNICODE_STRING target;
    RtlInitUnicodeString(&target, u"\\Device\\Torv");
    OBT_NAME linkName(u"\\DosDevices\\torv6", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    ASSERT_EQ(ZwCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &linkName.Attributes, &target), STATUS_SUCCESS);

    for (const char16_t* name : {u"\\??\\TORV6", u"\\GLOBAL??\\torv6", u"\\DosDevices\\Torv6"}) {
        EXPECT_EQ(Lookup(name, TestType), body) << std::string(name, name + 8);
    }
    EXPECT_EQ(Lookup(u"\\??\\torv6", ObSymbolicLinkObjectType), Lookup(u"\\GLOBAL??\\torv6", NULL, OBJ_OPENLINK));
    EXPECT_EQ(Lookup(u"\\??\\torv6\\below", TestType), nullptr);

    std::vector<OBP_DIRECTORY_ENTRY> entries;
    UNICODE_STRING global;
    RtlInitUnicodeString(&global, u"\\GLOBAL??");
    // The machine's own C: link, the Mount Point Manager's, the mailslots' and the UNC
    // provider's are there from boot.
    ASSERT_EQ(ObpEnumerateDirectory(&global,
                                    [&](const OBP_DIRECTORY_ENTRY& entry) {
                                        if (entry.Name != u"C:" && entry.Name != u"MountPointManager" && entry.Name != u"MAILSLOT" && entry.Name != u"PIPE" &&
                                            entry.Name != u"UNC") {
                                            entries.push_back(entry);
                                        }
                                    }),
              STATUS_SUCCESS);
    // Beside the link, the "Global" link by which every session names \GLOBAL??.
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    EXPECT_EQ(entries[0].Name, u"Global");
    EXPECT_EQ(entries[0].LinkTarget, u"\\GLOBAL??");
    EXPECT_EQ(entries[1].Name, u"torv6");
    EXPECT_EQ(entries[1].TypeName, u"SymbolicLink");
    EXPECT_EQ(entries[1].LinkTarget, u"\\Device\\Torv");

    WCHAR buffer[64];
    UNICODE_STRING queried = {0, sizeof(buffer), buffer};
    ULONG length;
    EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &queried, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(queried.Buffer, queried.Length / 2), u"\\Device\\Torv");
    UNICODE_STRING tooSmall = {0, 4, buffer};
    EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &tooSmall, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, target.Length + sizeof(WCHAR));

    ZwClose(link);
    EXPECT_EQ(Lookup(u"\\??\\torv6", TestType), nullptr);  // the link was temporary
    ObMakeTemporaryObject(body);
    ZwClose(object);
    ObDereferenceObject(body);
    EXPECT_EQ(ObtCounts.Deleted, 1);
}

TEST_F(NamespaceTest, TemporaryObjectLosesItsNameWithItsLastHandle) {
    HANDLE first, second;
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Temp", 0, &first), STATUS_SUCCESS);
    OBT_NAME name(u"\\BaseNamedObjects\\TEMP", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    ASSERT_EQ(ObOpenObjectByName(&name.Attributes, TestType, KernelMode, NULL, ObtRead, NULL, &second), STATUS_SUCCESS);
    ZwClose(first);
    EXPECT_NE(Lookup(u"\\BaseNamedObjects\\Temp", TestType), nullptr);
    EXPECT_EQ(ObtCounts.LastRemaining, 1u);
    ZwClose(second);
    EXPECT_EQ(ObtCounts.LastRemaining, 0u);
    EXPECT_EQ(Lookup(u"\\BaseNamedObjects\\Temp", TestType), nullptr);
    EXPECT_EQ(ObtCounts.Deleted, 1);
}

TEST_F(NamespaceTest, PermanentObjectKeepsItsNameUntilMadeTemporary) {
    HANDLE handle;
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Kept", OBJ_PERMANENT, &handle), STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_NE(Lookup(u"\\BaseNamedObjects\\Kept", TestType), nullptr);
    EXPECT_EQ(ObtCounts.Deleted, 0);
    OBT_NAME name(u"\\BaseNamedObjects\\Kept", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    ASSERT_EQ(ObOpenObjectByName(&name.Attributes, TestType, KernelMode, NULL, DELETE, NULL, &handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwMakeTemporaryObject(handle), STATUS_SUCCESS);
    EXPECT_NE(Lookup(u"\\BaseNamedObjects\\Kept", TestType), nullptr);  // a handle is still open
    ZwClose(handle);
    EXPECT_EQ(Lookup(u"\\BaseNamedObjects\\Kept", TestType), nullptr);
    EXPECT_EQ(ObtCounts.Deleted, 1);
}

TEST_F(NamespaceTest, NamesCollideUnlessOpenIfAndPathsMustExist) {
    HANDLE first, second;
    PVOID body, existing;
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Twice", 0, &first, &body), STATUS_SUCCESS);
    EXPECT_EQ(CreateObject(u"\\BaseNamedObjects\\twice", 0, &second), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\TWICE", OBJ_OPENIF, &second, &existing), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(existing, body);
    EXPECT_EQ(CreateObject(u"\\NoSuchDirectory\\X", 0, &second), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(CreateObject(u"NotAbsolute", 0, &second), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(ObtCounts.Deleted, 4);  // the refused ones
    ZwClose(first);
    ZwClose(second);
    ObDereferenceObject(body);
    ObDereferenceObject(existing);
    EXPECT_EQ(ObtCounts.Deleted, 5);
}

namespace {

struct OBT_PARSE {
    std::u16string Remaining;
    PVOID Result;
    BOOLEAN Reparse;
} ObtParse;

NTSTATUS ObtParseProcedure(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState,
                           KPROCESSOR_MODE AccessMode, ULONG Attributes, PUNICODE_STRING CompleteName,
                           PUNICODE_STRING RemainingName, PVOID Context, PVOID* Object) {
    ObtParse.Remaining.assign(RemainingName->Buffer, RemainingName->Length / 2);
    if (ObtParse.Reparse) {
        ObtParse.Reparse = FALSE;
        static const char16_t target[] = u"\\BaseNamedObjects\\Target";
        PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, sizeof(target), TORV_POOL_TAG('R', 'e', 'p', 's'));
        RtlCopyMemory(buffer, target, sizeof(target));
        ExFreePool(CompleteName->Buffer);
        *CompleteName = {(USHORT)(sizeof(target) - 2), (USHORT)sizeof(target), buffer};
        return STATUS_REPARSE;
    }
    ObReferenceObject(ObtParse.Result);
    *Object = ObtParse.Result;
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(NamespaceTest, ParseProcedureGetsTheRestOfTheNameAndMayReparse) {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = u"Parsing";
    initializer.GenericMapping = {ObtRead, ObtWrite, ObtRead, ObtAll};
    initializer.ParseProcedure = ObtParseProcedure;
    POBJECT_TYPE parsingType;
    ObCreateObjectType(&initializer, &parsingType);
    OBT_NAME parserName(u"\\Device\\Parser");
    PVOID parser;
    ASSERT_EQ(ObCreateObject(KernelMode, parsingType, &parserName.Attributes, 8, &parser), STATUS_SUCCESS);
    ASSERT_EQ(ObInsertObject(parser, NULL, 0, 0, &parser, NULL), STATUS_SUCCESS);  // no handle: ours stays
    HANDLE handle;
    PVOID target;
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Target", 0, &handle, &target), STATUS_SUCCESS);
    ObtParse = {u"", target, FALSE};

    EXPECT_EQ(Lookup(u"\\device\\parser\\a\\b", TestType), target);
    EXPECT_EQ(ObtParse.Remaining, u"\\a\\b");
    EXPECT_EQ(Lookup(u"\\Device\\Parser", TestType), target);  // asked for another type: parsed
    EXPECT_EQ(ObtParse.Remaining, u"");
    ObtParse.Remaining = u"untouched";
    EXPECT_EQ(Lookup(u"\\Device\\Parser", parsingType), parser);  // its own type: not parsed
    EXPECT_EQ(ObtParse.Remaining, u"untouched");
    ObtParse.Reparse = TRUE;
    ObtParse.Result = parser;
    EXPECT_EQ(Lookup(u"\\Device\\Parser\\x", TestType), target);  // reparsed to the target's name

    ZwClose(handle);
    ObDereferenceObject(target);
    ObpDeleteNameEntry(parser);
    ObDereferenceObject(parser);
}

TEST_F(NamespaceTest, DirectoryQueryListsEntriesWithTheirTypes) {
    HANDLE directory, a, b;
    OBT_NAME directoryName(u"\\BaseNamedObjects\\Listed", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &directoryName.Attributes), STATUS_SUCCESS);
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Listed\\Alpha", OBJ_KERNEL_HANDLE, &a), STATUS_SUCCESS);
    ASSERT_EQ(CreateObject(u"\\BaseNamedObjects\\Listed\\Beta", OBJ_KERNEL_HANDLE, &b), STATUS_SUCCESS);

    alignas(8) UCHAR buffer[512];
    ULONG context = 0, length = 0;
    ASSERT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof(buffer), TRUE, TRUE, &context, &length), STATUS_SUCCESS);
    POBJECT_DIRECTORY_INFORMATION info = (POBJECT_DIRECTORY_INFORMATION)buffer;
    EXPECT_EQ(std::u16string(info[0].Name.Buffer, info[0].Name.Length / 2), u"Alpha");
    EXPECT_EQ(std::u16string(info[0].TypeName.Buffer), u"TestObject");
    EXPECT_EQ(info[1].Name.Buffer, nullptr);
    EXPECT_EQ(context, 1u);
    ASSERT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof(buffer), FALSE, FALSE, &context, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(info[0].Name.Buffer), u"Beta");
    EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof(buffer), FALSE, FALSE, &context, &length),
              STATUS_NO_MORE_ENTRIES);

    ASSERT_EQ(ZwQueryDirectoryObject(directory, buffer, 120, FALSE, TRUE, &context, &length), STATUS_MORE_ENTRIES);
    EXPECT_EQ(context, 1u);
    EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, 20, FALSE, TRUE, &context, &length), STATUS_BUFFER_TOO_SMALL);
    ZwClose(a);
    ZwClose(b);
    ZwClose(directory);
    EXPECT_EQ(ObtCounts.Deleted, 2);
}
