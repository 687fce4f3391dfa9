// ntmachine ROOT fsctl DEVICE CODE [--user]: a program opens the device and sends it a file
// system control code, as an administrator unless --user asks for a standard user.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

namespace {

// "\\.\X" is the Win32 name of "\??\X".
std::u16string ToolDeviceName(const std::string& Device) {
    // Names in another form, such as \Device\X, come back only widened.
    std::u16string name = MipWiden(Device);
    if (name.rfind(u"\\\\.\\", 0) == 0) return u"\\??\\" + name.substr(4);
    return name;
}

// Device serves the message only; Name is what gets opened, and it must end with a NUL because
// RtlInitUnicodeString measures it.
NTSTATUS ToolSendControlFrom(const std::u16string& Device, PWSTR Name, ULONG Code, PUCHAR Output, ULONG OutputSize) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb = {};
    HANDLE file;
    // FILE_SYNCHRONOUS_IO_NONALERT, which requires SYNCHRONIZE access, makes the control below
    // finish before it returns, so iosb and Output can be read straight away.
    NTSTATUS status =
        NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    printf("open %s: %s\n", MipNarrow(Device).c_str(), RtlpStatusText(status).c_str());
    if (!NT_SUCCESS(status)) return status;
    // The code is sent without an input buffer.
    status = NtFsControlFile(file, NULL, NULL, NULL, &iosb, Code, NULL, 0, Output, OutputSize);
    printf("fsctl 0x%08X: %s, information %zu\n", Code, RtlpStatusText(status).c_str(), (SIZE_T)iosb.Information);
    if (NT_SUCCESS(status) && iosb.Information) {
        printf("output:");
        // Information comes from whatever handled the request, so OutputSize bounds the dump as
        // well.
        for (SIZE_T i = 0; i < iosb.Information && i < OutputSize; i++) printf(" %02X", Output[i]);
        printf("\n");
    }
    NtClose(file);
    return status;
}

// The name and the answer are the program's own memory, as a program's buffers are.
NTSTATUS ToolSendControl(const std::u16string& Device, ULONG Code) {
    const ULONG outputSize = 4096;
    // The extra character is the terminating NUL: a name of 6 characters takes 14 bytes.
    SIZE_T nameBytes = (Device.size() + 1) * sizeof(WCHAR);
    // One block holds both: the answer at offset 0 and the name from offset 4096, which keeps the
    // name aligned for WCHAR.
    SIZE_T size = outputSize + nameBytes;
    PVOID memory = NULL;
    NTSTATUS status =
        NtAllocateVirtualMemory(NtCurrentProcess(), &memory, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!NT_SUCCESS(status)) return status;
    PUCHAR output = (PUCHAR)memory;
    PWSTR name = (PWSTR)(output + outputSize);
    memcpy(name, Device.c_str(), nameBytes);
    status = ToolSendControlFrom(Device, name, Code, output, outputSize);
    // MEM_RELEASE frees the whole reservation and requires a size of zero; the allocation left the
    // rounded size here.
    size = 0;
    NtFreeVirtualMemory(NtCurrentProcess(), &memory, &size, MEM_RELEASE);
    return status;
}

}  // namespace

int ToolFsctl(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    char* end = nullptr;
    ULONG code = Arguments.size() >= 2 ? (ULONG)strtoul(Arguments[1].c_str(), &end, 16) : 0;
    BOOLEAN user = Arguments.size() == 3 && Arguments[2] == "--user";
    if (Arguments.size() < 2) return ToolUsage("fsctl needs a device and a control code");
    if (Arguments.size() > 3 || (Arguments.size() == 3 && !user)) {
        return ToolUsage("fsctl: unknown option " + Arguments.back());
    }
    // The empty test comes first because strtoul would turn empty text into 0 with nothing left
    // over. Text such as 9002G stops at the G and is refused; 0x before the digits is accepted.
    if (Arguments[1].empty() || *end) return ToolUsage("fsctl: " + Arguments[1] + " is not a hexadecimal control code");
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"ntmachine.exe";
    options.Administrator = !user;
    PEPROCESS process;
    NTSTATUS status = PlatCreateProcess(options, &process);
    if (!NT_SUCCESS(status)) return ToolFail("creating the program", status);
    std::u16string device = ToolDeviceName(Arguments[0]);
    // NtCurrentProcess() inside ToolSendControl now means the new process, and the result comes
    // back through the captured status.
    PlatRunInProcess(process, [&] { status = ToolSendControl(device, code); });
    PlatTerminateProcess(process, STATUS_SUCCESS);
    ObDereferenceObject(process);
    // Shutdown stands on the left so that it runs even when the control failed.
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}
