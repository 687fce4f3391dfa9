// Start-up and shutdown of the object manager: the directory and symbolic link types, the
// kernel handle table, and the namespace the machine starts with.
#include "obp.h"

VOID ObpDeleteDirectory(PVOID Object);
VOID ObpDeleteSymbolicLink(PVOID Object);

namespace {

POBJECT_TYPE ObpCreateType(PCWSTR Name, ACCESS_MASK Read, ACCESS_MASK All, OB_DELETE_METHOD DeleteProcedure) {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = Name;
    initializer.GenericMapping = {(ACCESS_MASK)STANDARD_RIGHTS_READ | Read, (ACCESS_MASK)STANDARD_RIGHTS_WRITE,
                                  (ACCESS_MASK)STANDARD_RIGHTS_EXECUTE | Read, All};
    initializer.ValidAccessMask = All;
    initializer.DeleteProcedure = DeleteProcedure;
    POBJECT_TYPE type;
    ObCreateObjectType(&initializer, &type);
    return type;
}

VOID ObpCreateNamespace() {
    if (!NT_SUCCESS(ObpCreateDirectory(NULL, u"", &ObpRootDirectory))) PlatVerifierFail("no root directory");
    for (PCWSTR name : {u"Device", u"Driver", u"FileSystem", u"GLOBAL??", u"BaseNamedObjects", u"Sessions"}) {
        PVOID directory;
        if (!NT_SUCCESS(ObpCreateDirectory(ObpRootDirectory, name, &directory))) PlatVerifierFail("no namespace directory");
        ObDereferenceObject(directory);
    }
    // DOS device names live in \GLOBAL??; both of its old names lead there.
    for (PCWSTR name : {u"DosDevices", u"??"}) {
        if (!NT_SUCCESS(ObpCreateSymbolicLink(ObpRootDirectory, name, u"\\GLOBAL??"))) PlatVerifierFail("no DOS devices link");
    }
    // "\??\Global\<name>" is the global name from every session, the system's own too.
    PVOID global;
    {
        std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
        global = ObpFindEntry((OBJECT_DIRECTORY*)ObpRootDirectory, u"GLOBAL??", 8);
    }
    if (!NT_SUCCESS(ObpCreateSymbolicLink(global, u"Global", u"\\GLOBAL??"))) PlatVerifierFail("no global link");
}

}  // namespace

VOID ObpInitialize() {
    ObDirectoryObjectType = ObpCreateType(u"Directory", DIRECTORY_QUERY | DIRECTORY_TRAVERSE, DIRECTORY_ALL_ACCESS,
                                          ObpDeleteDirectory);
    ObSymbolicLinkObjectType = ObpCreateType(u"SymbolicLink", SYMBOLIC_LINK_QUERY, SYMBOLIC_LINK_ALL_ACCESS,
                                             ObpDeleteSymbolicLink);
    ObpInitializeKernelHandleTable();
    ObpCreateNamespace();
}

// The kernel handle table and every name go; the types last, after every object the
// executive made is gone.
VOID ObpShutdownNamespace() {
    ObpKillKernelHandleTable();
    ObpDeleteNamespace();
}

VOID ObpShutdown() {
    ObpDeleteAllTypes();
    ObDirectoryObjectType = NULL;
    ObSymbolicLinkObjectType = NULL;
}
