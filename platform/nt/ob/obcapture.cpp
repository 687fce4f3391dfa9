// Capture of a caller's object attributes, names and security descriptors. A UserMode caller's
// pointers are probed before they are read and everything is copied into kernel memory, so a
// bad pointer fails the call with the probe's status and nothing can change under the lookup
// or after the validation.
#include "obp.h"
#include "../se/sep.h"

NTSTATUS ObpCaptureUnicodeString(KPROCESSOR_MODE Mode, PCUNICODE_STRING String, std::u16string* Captured) {
    Captured->clear();
    if (!String) return STATUS_SUCCESS;
    return ExGuarded([&] {
        if (Mode == UserMode) ProbeForRead(String, sizeof(UNICODE_STRING), sizeof(ULONG));
        UNICODE_STRING string = *String;
        if (string.Length == 0) return;
        if (Mode == UserMode) ProbeForRead(string.Buffer, string.Length, sizeof(WCHAR));
        Captured->assign(string.Buffer, string.Length / sizeof(WCHAR));
    });
}

OB_CAPTURED_ATTRIBUTES::~OB_CAPTURED_ATTRIBUTES() {
    if (SecurityDescriptor) ExFreePoolWithTag(SecurityDescriptor, SEP_DESCRIPTOR_TAG);
}

NTSTATUS ObpCaptureObjectAttributes(KPROCESSOR_MODE Mode, POBJECT_ATTRIBUTES ObjectAttributes,
                                    OB_CAPTURED_ATTRIBUTES* Captured) {
    if (Mode == KernelMode || !ObjectAttributes) {
        Captured->Attributes = ObjectAttributes;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ExGuarded([&] {
        ProbeForRead(ObjectAttributes, sizeof(OBJECT_ATTRIBUTES), sizeof(ULONG));
        Captured->Copy = *ObjectAttributes;
    });
    if (NT_SUCCESS(status)) status = ObpCaptureUnicodeString(Mode, Captured->Copy.ObjectName, &Captured->Name);
    if (NT_SUCCESS(status) && Captured->Copy.SecurityDescriptor) {
        status = SepCaptureSecurityDescriptor(Mode, Captured->Copy.SecurityDescriptor, &Captured->SecurityDescriptor);
        Captured->Copy.SecurityDescriptor = Captured->SecurityDescriptor;
    }
    if (!NT_SUCCESS(status)) return status;
    if (Captured->Copy.ObjectName) {
        USHORT length = (USHORT)(Captured->Name.size() * sizeof(WCHAR));
        Captured->NameString = {length, length, Captured->Name.data()};
        Captured->Copy.ObjectName = &Captured->NameString;
    }
    Captured->Attributes = &Captured->Copy;
    return STATUS_SUCCESS;
}
