// Object types. The kernel keeps every type made since boot and frees them at shutdown.
#include "obp.h"

namespace {

std::mutex ObpTypeLock;
std::vector<POBJECT_TYPE> ObpTypes;

// Packs the first four characters, the first in the lowest byte: "Event" gives 0x6E657645. Short
// names are padded with spaces, and a character outside ASCII becomes '?'.
ULONG ObpTagFromName(const std::u16string& Name) {
    ULONG tag = 0;
    for (int i = 0; i < 4; i++) {
        char16_t c = i < (int)Name.size() ? Name[i] : u' ';
        tag |= (ULONG)(UCHAR)(c < 0x80 ? c : '?') << (8 * i);
    }
    return tag;
}

}  // namespace

NTSTATUS ObCreateObjectType(const OB_TYPE_INITIALIZER* Initializer, POBJECT_TYPE* ObjectType) {
    POBJECT_TYPE type = new _OBJECT_TYPE();
    type->Name = Initializer->Name;
    type->TypeInfo = *Initializer;
    // The copy above brought the caller's name pointer along; this replaces it with the type's own
    // string, so it has to come second.
    type->TypeInfo.Name = type->Name.c_str();
    type->PoolTag = ObpTagFromName(type->Name);
    std::lock_guard<std::mutex> guard(ObpTypeLock);
    ObpTypes.push_back(type);
    *ObjectType = type;
    return STATUS_SUCCESS;
}

PCWSTR ObGetObjectTypeName(POBJECT_TYPE ObjectType) { return ObjectType->Name.c_str(); }

// Pointers handed out by ObCreateObjectType dangle after this, so no object may still use its
// type.
VOID ObpDeleteAllTypes() {
    std::lock_guard<std::mutex> guard(ObpTypeLock);
    for (POBJECT_TYPE type : ObpTypes) delete type;
    ObpTypes.clear();
}

// Generic rights add up and are then cleared: GENERIC_READ | SYNCHRONIZE becomes the type's
// GenericRead | SYNCHRONIZE.
ACCESS_MASK ObpMapGeneric(POBJECT_TYPE Type, ACCESS_MASK Access) {
    const GENERIC_MAPPING& mapping = Type->TypeInfo.GenericMapping;
    if (Access & GENERIC_READ) Access |= mapping.GenericRead;
    if (Access & GENERIC_WRITE) Access |= mapping.GenericWrite;
    if (Access & GENERIC_EXECUTE) Access |= mapping.GenericExecute;
    if (Access & GENERIC_ALL) Access |= mapping.GenericAll;
    return Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}
