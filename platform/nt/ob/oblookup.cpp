// Name lookup: directories step by step, symbolic links followed by restarting at the root
// with the target in front of what is left, and objects with a parse procedure handed the
// rest of the name. Names are compared without regard to case.
#include "obp.h"

namespace {

// One budget per lookup, shared by symbolic links and parse procedures; the 33rd restart fails,
// which ends link cycles.
constexpr ULONG ObpMaximumReparse = 32;
constexpr ULONG ObpNameTag = TORV_POOL_TAG('O', 'b', 'N', 'm');

// The working name: a pool buffer a parse procedure may replace on STATUS_REPARSE.
struct OBP_NAME {
    // The buffer is released with ExFreePool, so a parse procedure that replaces it must supply a
    // pool buffer.
    UNICODE_STRING String = {};

    ~OBP_NAME() { Free(); }
    VOID Free() {
        if (String.Buffer) ExFreePool(String.Buffer);
        String = {};
    }
    NTSTATUS Set(const char16_t* Text, size_t Length) {
        SIZE_T bytes = Length * sizeof(WCHAR);
        // The lengths are USHORT and must also count the terminator, so the longest name is 32766
        // characters (65532 bytes, 65534 with the terminator).
        if (bytes + sizeof(WCHAR) > MAXUSHORT) return STATUS_OBJECT_NAME_INVALID;
        PWSTR buffer = (PWSTR)ExpAllocatePool(PagedPool, bytes + sizeof(WCHAR), ObpNameTag);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(buffer, Text, bytes);
        buffer[Length] = 0;
        // The old buffer goes only after the copy, so a failed Set leaves the name intact and Text
        // may point into it.
        Free();
        String = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), buffer};
        return STATUS_SUCCESS;
    }
    size_t Length() const { return String.Length / sizeof(WCHAR); }
};

BOOLEAN ObpIsDirectory(PVOID Object) { return ObGetObjectType(Object) == ObDirectoryObjectType; }
BOOLEAN ObpIsSymbolicLink(PVOID Object) { return ObGetObjectType(Object) == ObSymbolicLinkObjectType; }

// One step into a directory: the component at Position (after any backslash).
NTSTATUS ObpStepIntoDirectory(PVOID* Current, const OBP_NAME& Name, size_t* Position) {
    // On success the reference moves from the old directory to the entry found, and Position stops
    // at the next backslash. In "\Device\Foo", position 1 yields "Device" and becomes 7; the next
    // step skips the backslash and yields "Foo", ending at 11. On failure neither is changed.
    const char16_t* text = Name.String.Buffer;
    size_t length = Name.Length(), start = *Position;
    if (start < length && text[start] == u'\\') start++;
    size_t end = start;
    while (end < length && text[end] != u'\\') end++;
    // Catches a doubled or trailing backslash.
    if (end == start) return STATUS_OBJECT_NAME_INVALID;
    PVOID next;
    {
        std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
        next = ObpFindEntry((OBJECT_DIRECTORY*)*Current, text + start, end - start);
        // Referenced under the lock, before the entry can be removed and its reference lost.
        if (next) ObReferenceObject(next);
    }
    // With more name left a directory is missing; otherwise just the last component is, and
    // callers can tell the two apart.
    if (!next) return end < length ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    ObDereferenceObject(*Current);
    *Current = next;
    *Position = end;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ObpLookupObjectNameEx(PVOID StartObject, PCUNICODE_STRING Name, ULONG Attributes, POBJECT_TYPE ObjectType,
                               KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, PVOID ParseContext,
                               PVOID* Object, BOOLEAN* Parsed) {
    *Parsed = FALSE;
    OBP_NAME name;
    size_t nameLength = Name ? Name->Length / sizeof(WCHAR) : 0;
    if (!StartObject && (nameLength == 0 || Name->Buffer[0] != u'\\')) {
        return nameLength ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_OBJECT_NAME_INVALID;
    }
    // Below a directory a name is relative; an object that parses its own names (a file) is
    // handed the whole name, whatever it begins with (an open by id is eight bytes).
    BOOLEAN parses = StartObject && ObGetObjectType(StartObject)->TypeInfo.ParseProcedure;
    if (StartObject && !parses && nameLength && Name->Buffer[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // A private copy is needed because links rewrite the name and parse procedures may replace it.
    NTSTATUS status = name.Set(nameLength ? Name->Buffer : u"", nameLength);
    if (!NT_SUCCESS(status)) return status;

    PVOID current = StartObject ? StartObject : ObpRootDirectory;
    ObReferenceObject(current);
    // Without a start object the leading backslash is skipped, so "\" alone is at its end at once
    // and gives the root itself.
    size_t position = StartObject ? 0 : 1;
    // On each pass current holds one reference, which is either swapped for the next object's,
    // dropped, or handed to the caller.
    for (ULONG reparse = 0;;) {
        BOOLEAN atEnd = position >= name.Length();
        if (ObpIsDirectory(current) && !atEnd) {
            status = ObpStepIntoDirectory(&current, name, &position);
            if (!NT_SUCCESS(status)) break;
            continue;
        }
        POBJECT_TYPE type = ObGetObjectType(current);
        // A link in last place is returned itself when OBJ_OPENLINK is given or the link type is
        // asked for; anywhere else it is followed.
        if (ObpIsSymbolicLink(current) && !(atEnd && ((Attributes & OBJ_OPENLINK) || ObjectType == type))) {
            std::u16string target = ObpIsDosDevicesLink(current)
                                        ? ObpDosDevicesTarget(name.String.Buffer + position, name.Length() - position)
                                        : ((OBJECT_SYMBOLIC_LINK*)current)->LinkTarget;
            target.append(name.String.Buffer + position, name.Length() - position);
            status = ++reparse > ObpMaximumReparse ? STATUS_OBJECT_NAME_NOT_FOUND : name.Set(target.data(), target.size());
            if (!NT_SUCCESS(status)) break;
            ObDereferenceObject(current);
            current = ObpRootDirectory;
            ObReferenceObject(current);
            position = 1;
            continue;
        }
        OB_PARSE_METHOD parse = type->TypeInfo.ParseProcedure;
        // At the end of the name the procedure still runs, with an empty remainder, unless the
        // object's own type was asked for. A NULL ObjectType therefore runs it too.
        if (parse && (!atEnd || ObjectType != type)) {
            UNICODE_STRING remaining;
            // Points into the working name, so it is good only until that buffer is replaced.
            remaining.Buffer = name.String.Buffer + position;
            remaining.Length = remaining.MaximumLength = (USHORT)((name.Length() - position) * sizeof(WCHAR));
            PVOID parsed = NULL;
            status = parse(current, ObjectType, AccessState, ObpAccessCheckMode(Attributes, AccessMode), Attributes,
                           &name.String, &remaining, ParseContext, &parsed);
            // The procedure has left a new full name in name.String. The walk restarts at the root
            // even if it began at a start object.
            if (status == STATUS_REPARSE && ++reparse <= ObpMaximumReparse) {
                ObDereferenceObject(current);
                current = ObpRootDirectory;
                ObReferenceObject(current);
                position = 1;
                continue;
            }
            // STATUS_REPARSE is a success code; unchanged, it would let the lookup go on with an
            // object the parse never produced.
            if (status == STATUS_REPARSE) status = STATUS_OBJECT_NAME_NOT_FOUND;
            // The parsed object is dropped on both outcomes, so a failure returns here; a break
            // would dereference it twice.
            ObDereferenceObject(current);
            if (!NT_SUCCESS(status)) return status;
            current = parsed;
            *Parsed = TRUE;
        } else if (!atEnd) {
            status = STATUS_OBJECT_PATH_NOT_FOUND;
            break;
        }
        // Checked for parsed objects as well; a NULL ObjectType accepts any type.
        if (ObjectType && ObGetObjectType(current) != ObjectType) {
            ObDereferenceObject(current);
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        *Object = current;
        // Returns the parse procedure's own success code when there was one, not a plain
        // STATUS_SUCCESS.
        return status;
    }
    // The breaks above all leave current referenced.
    ObDereferenceObject(current);
    return status;
}

NTSTATUS ObpLookupObjectName(PUNICODE_STRING Name, ULONG Attributes, POBJECT_TYPE ObjectType,
                             KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, PVOID ParseContext,
                             PVOID* Object) {
    BOOLEAN parsed;
    return ObpLookupObjectNameEx(NULL, Name, Attributes, ObjectType, AccessMode, AccessState, ParseContext, Object,
                                 &parsed);
}
