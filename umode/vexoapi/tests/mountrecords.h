// Test support: a mount's file and handle records made as the create handler makes them, and
// buffers where the driver puts a request's parameters (32-bit addresses of the serving
// process).
#pragma once

#include <handlers.h>

#include <string>

// One more open of File (a new file when NULL): the mount's create or open slot is called into
// the records' slots and the counts rise as after an open request.
PHANDLE_RECORD OpenRecord(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PCWSTR Name, ULONG Attributes = 0x80);
PHANDLE_RECORD OpenVolumeRecord(PMOUNT_CONTEXT Mount);
ULONG FileCount(PMOUNT_CONTEXT Mount);

// A callback record whose create and open slots succeed without a file system, for mounts
// whose other slots a test fakes.
VexoCallbackRecord FakeOpenSlots();

// Memory of the calling program below 2 GiB, freed with the object.
class ServerBuffer {
public:
    explicit ServerBuffer(SIZE_T Size = 0x10000);
    ~ServerBuffer();
    ServerBuffer(const ServerBuffer&) = delete;
    ServerBuffer& operator=(const ServerBuffer&) = delete;

    PUCHAR Data() const { return (PUCHAR)m_Data; }
    uint32_t Address(SIZE_T Offset = 0) const { return (uint32_t)(ULONG_PTR)(Data() + Offset); }

private:
    PVOID m_Data;
};

// A record's address as the driver keeps it.
inline ULONGLONG Context(const VOID* Record) { return (ULONGLONG)(ULONG_PTR)Record; }

// A request of Kind on Handle's file, the handle record at HandleOffset of the record.
UMCB_REQUEST_RECORD FileRequest(USHORT Kind, PHANDLE_RECORD Handle, ULONG HandleOffset = 0x10);

// Sets parameter Index of Request to Length bytes at Address.
VOID SetParameter(PUMCB_REQUEST_RECORD Request, ULONG Index, uint32_t Address, ULONG Length);

// How the faked slots show their arguments: "-" for an argument not given.
std::string Narrow(PCWSTR Name, ULONG Length);  // Length in bytes
std::string Hex(ULONG Value);
std::string SlotValue(const LONGLONG* Value);
std::string SlotTime(const ULONGLONG* Value);
