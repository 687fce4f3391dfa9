// Device interfaces: a named physical device registers an interface class and gets a
// symbolic link name; enabling the interface creates the link and announces its arrival.
#include "iop.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Keeps a table of interfaces, one entry for each combination of device, class and reference
// string. Registration adds a disabled entry and hands out its LinkName, which callers later pass
// back to enable or disable it. Enabling creates the symbolic link unless a sibling already has
// it, then queues an arrival; disabling queues a removal and deletes the link when no enabled
// sibling is left. IopPnpLock guards the table but is released around the creation and deletion of
// links.
struct IOP_DEVICE_INTERFACE {
    PDEVICE_OBJECT Device;
    GUID ClassGuid;
    std::u16string Reference;
    std::u16string LinkName;    // "\??\ROOT#<service>#0000#{guid}", then "\<reference>" when there is one
    std::u16string LinkObject;  // the symbolic link: LinkName without the reference
    BOOLEAN Enabled;
};

// Adding or erasing can move the entries, so a pointer or reference to one holds only while the
// lock is kept. The entries take no reference on their device.
std::vector<IOP_DEVICE_INTERFACE> IopInterfaces;  // under IopPnpLock
// Also under IopPnpLock. One counter serves all services, so two devices never share a number
// between resets.
ULONG IopNextInstance;

std::u16string IopWiden(const char* Text) { return std::u16string(Text, Text + strlen(Text)); }

// The text is 38 characters plus the terminator, which fits the 40 bytes.
std::u16string IopGuidText(const GUID& Guid) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
             Guid.Data4[6], Guid.Data4[7]);
    return IopWiden(text);
}

// The instance part names the device: the one its other interfaces have, or a new one.
std::u16string IopInstancePath(PDEVICE_OBJECT Device) {
    for (const IOP_DEVICE_INTERFACE& known : IopInterfaces) {
        if (known.Device == Device) return known.LinkObject.substr(0, known.LinkObject.rfind(u'#'));
    }
    char number[16];
    snprintf(number, sizeof(number), "%04u", IopNextInstance++);
    const UNICODE_STRING& service = Device->DriverObject->DriverExtension->ServiceKeyName;
    return u"\\??\\ROOT#" + std::u16string(service.Buffer, service.Length / sizeof(WCHAR)) + u"#" + IopWiden(number);
}

// Registering the same combination again returns the existing entry with its name and enabled
// state unchanged. The caller holds IopPnpLock for as long as it uses the returned reference.
const IOP_DEVICE_INTERFACE& IopFindOrAddInterface(PDEVICE_OBJECT Device, const GUID& ClassGuid,
                                                  const std::u16string& Reference) {
    for (const IOP_DEVICE_INTERFACE& known : IopInterfaces) {
        if (known.Device == Device && known.ClassGuid == ClassGuid && known.Reference == Reference) return known;
    }
    IOP_DEVICE_INTERFACE added = {Device, ClassGuid, Reference, {}, {}, FALSE};
    // The new entry must not be in the table yet, or IopInstancePath would find it with its
    // LinkObject still empty.
    added.LinkObject = IopInstancePath(Device) + u"#" + IopGuidText(ClassGuid);
    added.LinkName = Reference.empty() ? added.LinkObject : added.LinkObject + u"\\" + Reference;
    IopInterfaces.push_back(std::move(added));
    return IopInterfaces.back();
}

IOP_DEVICE_INTERFACE* IopFindInterface(const std::u16string& LinkName) {
    auto found = std::find_if(IopInterfaces.begin(), IopInterfaces.end(),
                              [&](const IOP_DEVICE_INTERFACE& known) { return known.LinkName == LinkName; });
    return found == IopInterfaces.end() ? NULL : &*found;
}

// The buffer passes to the caller, who has to free it. Length leaves out the terminator: "abc"
// takes 8 bytes, with Length 6 and MaximumLength 8. When the allocation fails, String is left as
// it was.
NTSTATUS IopCopyOut(const std::u16string& Text, PUNICODE_STRING String) {
    SIZE_T bytes = (Text.size() + 1) * sizeof(WCHAR);
    auto buffer = (PWSTR)ExpAllocatePool(PagedPool, bytes, RTLP_STRING_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, Text.c_str(), bytes);
    String->Buffer = buffer;
    String->Length = (USHORT)(bytes - sizeof(WCHAR));
    String->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

// Interfaces of one device and class share the link; it exists while one of them is enabled.
BOOLEAN IopLinkInUse(const std::u16string& LinkObject) {
    return std::any_of(IopInterfaces.begin(), IopInterfaces.end(), [&](const IOP_DEVICE_INTERFACE& known) {
        return known.Enabled && known.LinkObject == LinkObject;
    });
}

// The name comes by value because UNICODE_STRING wants a buffer that is not const.
NTSTATUS IopCreateInterfaceLink(std::u16string LinkObject, PDEVICE_OBJECT Device) {
    UNICODE_STRING link = {(USHORT)(LinkObject.size() * sizeof(WCHAR)), (USHORT)(LinkObject.size() * sizeof(WCHAR)),
                           LinkObject.data()};
    return IoCreateSymbolicLink(&link, &IopDeviceExtension(Device)->FullName);
}

VOID IopDeleteInterfaceLink(std::u16string LinkObject) {
    UNICODE_STRING link = {(USHORT)(LinkObject.size() * sizeof(WCHAR)), (USHORT)(LinkObject.size() * sizeof(WCHAR)),
                           LinkObject.data()};
    IoDeleteSymbolicLink(&link);
}

// Disables the interface and queues its removal; TRUE when its link is to go (the caller
// deletes it once the lock is released).
BOOLEAN IopDisableLocked(IOP_DEVICE_INTERFACE& Interface) {
    // Cleared before IopLinkInUse looks, so that the interface does not count itself. With two
    // enabled interfaces on one link, disabling the first returns FALSE and the second TRUE.
    Interface.Enabled = FALSE;
    IopQueueInterfaceChangeLocked(GUID_DEVICE_INTERFACE_REMOVAL, Interface.ClassGuid, Interface.LinkName);
    return !IopLinkInUse(Interface.LinkObject);
}

// The link is made before the interface counts as enabled, so a listener told of it can
// open it.
NTSTATUS IopEnableInterface(const std::u16string& LinkName) {
    std::unique_lock<std::mutex> guard(IopPnpLock);
    IOP_DEVICE_INTERFACE* known = IopFindInterface(LinkName);
    if (!known) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (known->Enabled) return STATUS_OBJECT_NAME_EXISTS;
    // The lock may be dropped below, after which the pointer could be stale; the copy stays good.
    IOP_DEVICE_INTERFACE copy = *known;
    // An enabled sibling means the link is already there, and the lock is then held throughout.
    if (!IopLinkInUse(copy.LinkObject)) {
        guard.unlock();
        NTSTATUS status = IopCreateInterfaceLink(copy.LinkObject, copy.Device);
        if (status == STATUS_OBJECT_NAME_COLLISION) return STATUS_OBJECT_NAME_EXISTS;
        if (!NT_SUCCESS(status)) return status;
        guard.lock();
        // The table may have changed while the lock was free, so the entry is looked up afresh.
        known = IopFindInterface(LinkName);
        if (!known) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    known->Enabled = TRUE;
    IopQueueInterfaceChangeLocked(GUID_DEVICE_INTERFACE_ARRIVAL, known->ClassGuid, known->LinkName);
    return STATUS_SUCCESS;
}

NTSTATUS IopDisableInterface(const std::u16string& LinkName) {
    std::unique_lock<std::mutex> guard(IopPnpLock);
    IOP_DEVICE_INTERFACE* known = IopFindInterface(LinkName);
    // An unknown name and an interface already disabled get the same answer.
    if (!known || !known->Enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string linkObject = known->LinkObject;
    BOOLEAN deleteLink = IopDisableLocked(*known);
    guard.unlock();
    if (deleteLink) IopDeleteInterfaceLink(linkObject);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    // The link points at the device's full name, so an unnamed device would give it no target.
    if (!(PhysicalDeviceObject->Flags & DO_DEVICE_HAS_NAME)) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference =
        ReferenceString ? std::u16string(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR)) : u"";
    // Held until the name is copied out, since it is read straight from the table. If that copy
    // fails the entry stays, and a retry gets the same name.
    std::lock_guard<std::mutex> guard(IopPnpLock);
    return IopCopyOut(IopFindOrAddInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference).LinkName,
                      SymbolicLinkName);
}

// The name must match a registered LinkName exactly, case and reference included. Enabling twice
// gives STATUS_OBJECT_NAME_EXISTS, which passes NT_SUCCESS; disabling twice gives an error.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    std::u16string name(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    return Enable ? IopEnableInterface(name) : IopDisableInterface(name);
}

VOID IopRemoveDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
    std::vector<std::u16string> links;
    {
        std::lock_guard<std::mutex> guard(IopPnpLock);
        for (IOP_DEVICE_INTERFACE& known : IopInterfaces) {
            // Each enabled interface queues its removal, but only the last one on a link returns
            // TRUE, so a shared link is listed once.
            if (known.Device == DeviceObject && known.Enabled && IopDisableLocked(known))
                links.push_back(known.LinkObject);
        }
        // Disabled entries go as well, so that none keeps a pointer to the removed device.
        std::erase_if(IopInterfaces, [&](const IOP_DEVICE_INTERFACE& known) { return known.Device == DeviceObject; });
    }
    for (const std::u16string& link : links) IopDeleteInterfaceLink(link);
}

// The caller holds IopPnpLock; the names are copies and stay good after it is released.
std::vector<std::u16string> IopEnabledInterfacesLocked(const GUID& ClassGuid) {
    std::vector<std::u16string> names;
    for (const IOP_DEVICE_INTERFACE& known : IopInterfaces) {
        if (known.Enabled && known.ClassGuid == ClassGuid) names.push_back(known.LinkName);
    }
    return names;
}

VOID IopResetDeviceInterfaces() {
    std::lock_guard<std::mutex> guard(IopPnpLock);
    IopInterfaces.clear();
    // Numbering starts again at 0000, so the same registrations in the same order get the same
    // names after a reset.
    IopNextInstance = 0;
}
