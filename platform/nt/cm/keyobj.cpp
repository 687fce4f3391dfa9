// Key objects: the "Key" object type, the \Registry object in the namespace, and the parse
// procedure that resolves (and, for NtCreateKey, creates) the keys below an object.
#include <new>

#include "cmp.h"

// Resolves key paths to nodes and wraps the nodes in key objects. CmpParseKey splits the remaining
// name, walks or creates the path under CmpRegistryLock, and puts the node into a new CM_KEY_BODY
// linked on CmpOpenKeys. CmpDeleteKeyObject unlinks the body and drops its node reference.
// CmpReleaseOpenKeys clears the nodes of bodies still open at shutdown, so code that reaches a
// node through a body must expect it to be null or deleted.
POBJECT_TYPE CmKeyObjectType;

namespace {

std::mutex CmpOpenKeysLock;
// The head points to itself, which is an empty list, so no start-up call is needed.
LIST_ENTRY CmpOpenKeys = {&CmpOpenKeys, &CmpOpenKeys};
PVOID CmpRegistryRootObject;

// Splits a relative key path into its components; an empty component is invalid.
NTSTATUS CmpSplitPath(PCUNICODE_STRING Path, std::vector<std::u16string>* Components) {
    std::u16string path(Path->Buffer, Path->Length / sizeof(WCHAR));
    // Only one leading backslash is dropped: "\A\B" and "A\B" both give A and B, while "A\" fails
    // on its empty last component.
    if (!path.empty() && path[0] == u'\\') path.erase(0, 1);
    // No components means the start key itself.
    if (path.empty()) return STATUS_SUCCESS;
    SIZE_T start = 0;
    for (;;) {
        SIZE_T end = path.find(u'\\', start);
        std::u16string component = path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (component.empty()) return STATUS_OBJECT_NAME_INVALID;
        Components->push_back(std::move(component));
        if (end == std::u16string::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

NTSTATUS CmpWalk(CM_KEY_REF Key, const std::u16string* First, const std::u16string* Last, CM_KEY_REF* Found) {
    for (; First != Last; First++) {
        if (Key->Deleted) return STATUS_KEY_DELETED;
        Key = CmpFindSubKey(Key.get(), *First);
        if (!Key) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Also covers an empty range, where the loop never ran and the start key may have been
    // deleted.
    if (Key->Deleted) return STATUS_KEY_DELETED;
    *Found = Key;
    return STATUS_SUCCESS;
}

NTSTATUS CmpOpenPath(CM_KEY_BODY* Start, const std::vector<std::u16string>& Components, CM_KEY_REF* Key) {
    std::shared_lock<std::shared_mutex> shared(CmpRegistryLock);
    // CmpReleaseOpenKeys has cleared the node of this body.
    if (!Start->Node) return STATUS_KEY_DELETED;
    return CmpWalk(Start->Node, Components.data(), Components.data() + Components.size(), Key);
}

// As on Windows, only the last component is created: its parents must exist, and it keeps
// Windows' limits on a key's name and depth.
NTSTATUS CmpCreatePath(CM_KEY_BODY* Start, const std::vector<std::u16string>& Components, CM_PARSE_CONTEXT* Context,
                       CM_KEY_REF* Key) {
    // Held from lookup to insertion, so two callers creating the same name cannot both add it.
    std::unique_lock<std::shared_mutex> exclusive(CmpRegistryLock);
    Context->Disposition = REG_OPENED_EXISTING_KEY;
    if (!Start->Node) return STATUS_KEY_DELETED;
    // Opens the start key itself, and keeps size() - 1 below from wrapping around.
    if (Components.empty()) return CmpWalk(Start->Node, nullptr, nullptr, Key);
    CM_KEY_REF parent;
    NTSTATUS status = CmpWalk(Start->Node, Components.data(), Components.data() + Components.size() - 1, &parent);
    if (!NT_SUCCESS(status)) return status;
    *Key = CmpFindSubKey(parent.get(), Components.back());
    // An existing key is opened as it is; the class and options in Context are not applied.
    if (*Key) return STATUS_SUCCESS;
    if (Components.back().size() > CmpMaximumKeyNameLength) return STATUS_INVALID_PARAMETER;
    // A parent at depth 512 gives a new key at depth 513, which is level 512 and allowed; one
    // level deeper is refused.
    if (CmpHiveLevel(CmpKeyDepth(parent.get()) + 1) > CmpMaximumHiveLevels) return STATUS_INVALID_PARAMETER;
    BOOLEAN isVolatile = (Context->CreateOptions & REG_OPTION_VOLATILE) != 0;
    // A volatile key is left out of the hive with everything below it, so a persistent child could
    // not be saved.
    if (parent->Volatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    *Key = CmpAddSubKey(parent.get(), Components.back());
    (*Key)->Class = Context->Class;
    (*Key)->Volatile = isVolatile;
    CmpTouchKey(Key->get());
    CmpTouchKey(parent.get());
    Context->Disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

// Builds the body with placement new in the memory ObCreateObject returns. The empty initializer
// leaves OpenKeyLinks.Flink null, which marks a body that is not on CmpOpenKeys.
NTSTATUS CmpAllocateKeyBody(const CM_KEY_REF& Node, PUNICODE_STRING Name, ULONG Attributes, CM_KEY_BODY** Body) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, Name, Attributes, NULL, NULL);
    PVOID object;
    NTSTATUS status = ObCreateObject(KernelMode, CmKeyObjectType, &attributes, sizeof(CM_KEY_BODY), &object);
    if (!NT_SUCCESS(status)) return status;
    *Body = new (object) CM_KEY_BODY{Node, {}};
    return STATUS_SUCCESS;
}

NTSTATUS CmpCreateKeyBody(const CM_KEY_REF& Node, PVOID* Object) {
    CM_KEY_BODY* body;
    NTSTATUS status = CmpAllocateKeyBody(Node, NULL, 0, &body);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> guard(CmpOpenKeysLock);
        InsertTailList(&CmpOpenKeys, &body->OpenKeyLinks);
    }
    *Object = body;
    return STATUS_SUCCESS;
}

NTSTATUS CmpParseKey(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode,
                     ULONG Attributes, PUNICODE_STRING CompleteName, PUNICODE_STRING RemainingName, PVOID Context,
                     PVOID* Object) {
    *Object = NULL;
    if (ObjectType && ObjectType != CmKeyObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    CM_KEY_BODY* start = (CM_KEY_BODY*)ParseObject;
    std::vector<std::u16string> components;
    NTSTATUS status = CmpSplitPath(RemainingName, &components);
    if (!NT_SUCCESS(status)) return status;
    CM_KEY_REF key;
    // Context is what tells a create from an open.
    status = Context ? CmpCreatePath(start, components, (CM_PARSE_CONTEXT*)Context, &key)
                     : CmpOpenPath(start, components, &key);
    if (!NT_SUCCESS(status)) return status;
    // The registry lock is free again here. The reference in key keeps the node alive, and if the
    // key is deleted meanwhile, CmpLiveKey reports that on later use.
    return CmpCreateKeyBody(key, Object);
}

VOID CmpDeleteKeyObject(PVOID Object) {
    CM_KEY_BODY* body = (CM_KEY_BODY*)Object;
    {
        std::lock_guard<std::mutex> guard(CmpOpenKeysLock);
        // Flink is null for the \Registry object, which is never linked, and for bodies
        // CmpReleaseOpenKeys already took off the list.
        if (body->OpenKeyLinks.Flink) RemoveEntryList(&body->OpenKeyLinks);
    }
    // Called by hand because the body was made with placement new; this releases its reference to
    // the node.
    body->~CM_KEY_BODY();
}


}  // namespace

NTSTATUS CmpCreateKeyObjectType() {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = u"Key";
    initializer.GenericMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
    initializer.ValidAccessMask = KEY_ALL_ACCESS | SYNCHRONIZE | ACCESS_SYSTEM_SECURITY;
    initializer.ParseProcedure = CmpParseKey;
    initializer.DeleteProcedure = CmpDeleteKeyObject;
    return ObCreateObjectType(&initializer, &CmKeyObjectType);
}

// The namespace holds \Registry through this object; the machine keeps its reference until
// the registry shuts down.
NTSTATUS CmpInsertRegistryRoot() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry");
    CM_KEY_BODY* body;
    NTSTATUS status = CmpAllocateKeyBody(CmpRegistryRoot, &name, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, &body);
    if (!NT_SUCCESS(status)) return status;
    status = ObInsertObject(body, NULL, 0, 0, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    CmpRegistryRootObject = body;
    return STATUS_SUCCESS;
}

VOID CmpRemoveRegistryRoot() {
    // Shutdown also runs after a failed CmpInsertRegistryRoot, when there is no object to remove.
    if (!CmpRegistryRootObject) return;
    // The object was created permanent, so dropping the reference alone would not remove its name.
    ObMakeTemporaryObject(CmpRegistryRootObject);
    ObDereferenceObject(CmpRegistryRootObject);
    CmpRegistryRootObject = NULL;
}

std::vector<std::u16string> CmpReleaseOpenKeys() {
    std::vector<std::u16string> paths;
    std::lock_guard<std::mutex> guard(CmpOpenKeysLock);
    while (!IsListEmpty(&CmpOpenKeys)) {
        CM_KEY_BODY* body = CONTAINING_RECORD(RemoveHeadList(&CmpOpenKeys), CM_KEY_BODY, OpenKeyLinks);
        // Tells CmpDeleteKeyObject, which runs when the last reference goes, not to unlink the
        // body again.
        body->OpenKeyLinks.Flink = NULL;
        // Follows Parent pointers, so it has to run while CmpRegistryRoot still holds the tree.
        paths.push_back(CmpKeyPath(body->Node.get()));
        body->Node.reset();
    }
    return paths;
}

NTSTATUS CmpReferenceKey(HANDLE KeyHandle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE Mode, CM_KEY_BODY** Body) {
    return ObReferenceObjectByHandle(KeyHandle, DesiredAccess, CmKeyObjectType, Mode, (PVOID*)Body, NULL);
}

CM_KEY_NODE* CmpLiveKey(CM_KEY_BODY* Body) {
    CM_KEY_NODE* key = Body->Node.get();
    return key && !key->Deleted ? key : nullptr;
}
