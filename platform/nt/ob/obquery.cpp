// NtQueryObject: what a handle's object is (its counts and the handle's access, its name, its
// type's name). The answer is built in kernel memory and copied to the caller's buffer, its
// string pointing at the text in that buffer.
#include "obp.h"

#include <vector>

namespace {

NTSTATUS ObpBasicInformation(PVOID Object, const OBJECT_HANDLE_INFORMATION& Handle, std::vector<UCHAR>* Answer) {
    PUBLIC_OBJECT_BASIC_INFORMATION basic = {};
    basic.Attributes = Handle.HandleAttributes & OBJ_INHERIT;
    basic.GrantedAccess = Handle.GrantedAccess;
    basic.HandleCount = (ULONG)ObpHeader(Object)->HandleCount.load();
    basic.PointerCount = (ULONG)(ObpHeader(Object)->PointerCount.load() - 1);  // less this service's own
    // The range from &basic to &basic + 1 is the whole record as bytes, so the vector's size
    // becomes the length NtQueryObject reports.
    Answer->assign((PUCHAR)&basic, (PUCHAR)(&basic + 1));
    return STATUS_SUCCESS;
}

// Asks twice: the first call, with no buffer, yields only the size, and the second fills a buffer
// of that size.
NTSTATUS ObpNameInformation(PVOID Object, std::vector<UCHAR>* Answer) {
    ULONG needed = 0;
    NTSTATUS status = ObQueryNameString(Object, NULL, 0, &needed);
    // A length mismatch is the expected result of the sizing call, so only other failures end the
    // query.
    if (status != STATUS_INFO_LENGTH_MISMATCH && !NT_SUCCESS(status)) return status;
    Answer->resize(needed);
    return ObQueryNameString(Object, Answer->data(), needed, &needed);
}

NTSTATUS ObpTypeInformation(PVOID Object, std::vector<UCHAR>* Answer) {
    const std::u16string& name = ObpHeader(Object)->Type->Name;
    ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR));
    // The zero fill supplies the text's terminating NUL and clears the fields not set below. For a
    // type named "Event" the text takes 10 bytes, giving Length 10 and MaximumLength 12.
    Answer->assign(sizeof(PUBLIC_OBJECT_TYPE_INFORMATION) + bytes + sizeof(WCHAR), 0);
    auto info = (PPUBLIC_OBJECT_TYPE_INFORMATION)Answer->data();
    RtlCopyMemory(info + 1, name.data(), bytes);
    info->TypeName = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), (PWCH)(info + 1)};
    return STATUS_SUCCESS;
}

// The string of a name or type record points into the caller's copy.
VOID ObpCopyAnswer(OBJECT_INFORMATION_CLASS Class, const std::vector<UCHAR>& Answer, PVOID Buffer) {
    RtlCopyMemory(Buffer, Answer.data(), Answer.size());
    auto string = (PUNICODE_STRING)Buffer;
    // A basic record holds no string, so its bytes must not be taken for a pointer; a null Buffer
    // has no text to point at.
    if (Class == ObjectBasicInformation || !string->Buffer) return;
    // Keeps the text's offset and changes the base: text 16 bytes into Answer ends up addressed as
    // Buffer + 16.
    string->Buffer = (PWCH)((PUCHAR)Buffer + ((PUCHAR)string->Buffer - Answer.data()));
}

}  // namespace

NTSTATUS NtQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = ExGuarded([&] {
        if (mode != UserMode) return;
        ProbeForWrite(ObjectInformation, ObjectInformationLength, sizeof(ULONG));
        if (ReturnLength) ProbeForWrite(ReturnLength, sizeof(ULONG), sizeof(ULONG));
    });
    if (!NT_SUCCESS(status)) return status;
    PVOID object;
    OBJECT_HANDLE_INFORMATION handle = {};
    // No access is asked for and no type named, so a handle to an object of any type will do,
    // whatever it grants.
    status = ObReferenceObjectByHandle(Handle, 0, NULL, mode, &object, &handle);
    if (!NT_SUCCESS(status)) return status;
    std::vector<UCHAR> answer;
    switch (ObjectInformationClass) {
    case ObjectBasicInformation: status = ObpBasicInformation(object, handle, &answer); break;
    case ObjectNameInformation: status = ObpNameInformation(object, &answer); break;
    case ObjectTypeInformation: status = ObpTypeInformation(object, &answer); break;
    default: status = STATUS_INVALID_INFO_CLASS; break;
    }
    // Dropped before the status is looked at, so a failed query or an unknown class releases the
    // reference too. The answer holds copies and no longer needs the object.
    ObDereferenceObject(object);
    if (!NT_SUCCESS(status)) return status;
    ULONG needed = (ULONG)answer.size();
    return ExGuarded([&] {
        // Written before the length check, so a caller whose buffer is too short still learns the
        // size to retry with.
        if (ReturnLength) *ReturnLength = needed;
        if (ObjectInformationLength < needed) ExRaiseStatus(STATUS_INFO_LENGTH_MISMATCH);
        ObpCopyAnswer(ObjectInformationClass, answer, ObjectInformation);
    });
}

NTSTATUS ZwQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength) {
    // Must stay in scope across the call: it makes the previous mode KernelMode, so the service
    // skips its probes.
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryObject(Handle, ObjectInformationClass, ObjectInformation, ObjectInformationLength, ReturnLength);
}
