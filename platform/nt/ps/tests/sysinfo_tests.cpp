// The process listing of the system information service as a program asks it: the length it
// needs, a record for each running process with its threads and image file name, and the
// refusal of a buffer that is no memory of the program.
#include "machine_test.h"

#include <ntos.h>
#include <user_buffer.h>

#include <map>

namespace {

using SystemInformationTest = MachineTest;

// Parse turns the raw process listing into a map from process id to LISTED_PROCESS, which the test
// then searches. The test first asks with a short buffer to learn the length, then lists from
// inside a child process and checks that child, its parent and the system process. After the child
// ends, the parent lists again and must not find it.
struct LISTED_PROCESS {
    std::u16string Name;
    HANDLE Parent;
    std::vector<HANDLE> Threads;
};

// Walks the chain of records by their offsets. Names and ids are copied out, so the result does
// not depend on Buffer afterwards.
std::map<HANDLE, LISTED_PROCESS> Parse(const UCHAR* Buffer, ULONG Length) {
    std::map<HANDLE, LISTED_PROCESS> listed;
    for (ULONG offset = 0;;) {
        EXPECT_LE(offset + sizeof(SYSTEM_PROCESS_INFORMATION), Length);
        auto info = (const SYSTEM_PROCESS_INFORMATION*)(Buffer + offset);
        LISTED_PROCESS& process = listed[info->UniqueProcessId];
        // ImageName.Length counts bytes: "lister.exe" has 20 bytes, hence 10 characters.
        process.Name.assign(info->ImageName.Buffer, info->ImageName.Length / sizeof(WCHAR));
        process.Parent = info->InheritedFromUniqueProcessId;
        // The thread records directly follow the fixed part of their process record.
        auto thread = (const SYSTEM_THREAD_INFORMATION*)(info + 1);
        for (ULONG i = 0; i < info->NumberOfThreads; i++) {
            EXPECT_EQ(thread[i].ClientId.UniqueProcess, info->UniqueProcessId);
            process.Threads.push_back(thread[i].ClientId.UniqueThread);
        }
        // An offset of zero marks the last record; any other value is relative to the current
        // record, not to the buffer's start.
        if (!info->NextEntryOffset) break;
        offset += info->NextEntryOffset;
    }
    return listed;
}

}  // namespace

TEST_F(SystemInformationTest, AProgramListsTheRunningProcessesWithTheirThreadsAndImageFileNames) {
    PLAT_PROCESS_OPTIONS parentOptions;
    parentOptions.ImageName = u"\\Device\\HarddiskVolume1\\tools\\parent.exe";
    PEPROCESS parent;
    ASSERT_EQ(PlatCreateProcess(parentOptions, &parent), STATUS_SUCCESS);
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"\\Device\\HarddiskVolume1\\tools\\lister.exe";
    PEPROCESS lister = nullptr;
    // Created from inside the parent, so that the listing names the parent as the one it inherits
    // from.
    PlatRunInProcess(parent, [&] { ASSERT_EQ(PlatCreateProcess(options, &lister), STATUS_SUCCESS); });
    PlatRunInProcess(lister, [&] {
        // The service takes only memory that belongs to the calling program, so even the length is
        // received in a UserBuffer.
        UserBuffer<ULONG> needed;
        UserBuffer<UCHAR> small(64);
        // The refused call still reports the length needed, which sizes the larger buffer below.
        EXPECT_EQ(NtQuerySystemInformation(SystemProcessInformation, small, small.Bytes(), needed),
                  STATUS_INFO_LENGTH_MISMATCH);
        ASSERT_GT(*needed, small.Bytes());
        EXPECT_EQ(NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)3, small, small.Bytes(), needed),
                  STATUS_INVALID_INFO_CLASS);
        // Ordinary memory of the test program, which the machine's process does not own.
        static UCHAR hostMemory[4096];
        EXPECT_EQ(NtQuerySystemInformation(SystemProcessInformation, hostMemory, sizeof(hostMemory), needed),
                  STATUS_ACCESS_VIOLATION)
            << "memory no process was given";

        // Room for threads the machine starts meanwhile.
        UserBuffer<UCHAR> buffer(*needed + 4096);
        ASSERT_EQ(NtQuerySystemInformation(SystemProcessInformation, buffer, buffer.Bytes(), needed), STATUS_SUCCESS);
        std::map<HANDLE, LISTED_PROCESS> listed = Parse(buffer, *needed);
        // Checked before indexing, because operator[] would quietly add an empty entry for an id
        // that is not listed.
        ASSERT_TRUE(listed.count(PsGetCurrentProcessId()));
        const LISTED_PROCESS& self = listed[PsGetCurrentProcessId()];
        EXPECT_EQ(self.Name, u"lister.exe") << "the image's file name alone";
        EXPECT_EQ(self.Parent, PsGetProcessId(parent));
        EXPECT_NE(std::find(self.Threads.begin(), self.Threads.end(), PsGetCurrentThreadId()), self.Threads.end());
        ASSERT_TRUE(listed.count(PsGetProcessId(PsInitialSystemProcess)));
        EXPECT_EQ(listed[PsGetProcessId(PsInitialSystemProcess)].Name, u"System");
        EXPECT_EQ(listed[PsGetProcessId(parent)].Name, u"parent.exe");
    });
    // Only the process ends here. The test's reference remains, so its id can still be read for
    // the check below.
    PlatTerminateProcess(lister, STATUS_SUCCESS);
    PlatRunInProcess(parent, [&] {
        UserBuffer<ULONG> needed;
        UserBuffer<UCHAR> buffer(64 * 1024);
        ASSERT_EQ(NtQuerySystemInformation(SystemProcessInformation, buffer, buffer.Bytes(), needed), STATUS_SUCCESS);
        EXPECT_FALSE(Parse(buffer, *needed).count(PsGetProcessId(lister))) << "an ended process is not listed";
    });
    ObDereferenceObject(lister);
    PlatTerminateProcess(parent, STATUS_SUCCESS);
    ObDereferenceObject(parent);
}
