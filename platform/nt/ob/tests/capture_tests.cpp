// A program's object attributes and names are captured before the kernel reads them: a
// pointer into pool or into a hole of the address space fails the service with
// STATUS_ACCESS_VIOLATION, and the machine goes on.
#include "obtest.h"

#include <sys/mman.h>

#include <functional>

using CaptureTest = ObjectTest;

namespace {

constexpr ULONG CaptureTag = TORV_POOL_TAG('O', 'b', 'C', 'p');

// A page below 2 GiB that is no longer mapped, near the top of that range rather than where
// the next mapping goes, so that no other mapping takes it while the test runs.
PVOID UnmappedUserPage() {
    PVOID page = mmap((PVOID)0x7F000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    munmap(page, PAGE_SIZE);
    return page;
}

// Pool holding a good copy of each part, so only where a pointer points makes it bad.
struct CAPTURE_POOL {
    OBJECT_ATTRIBUTES Attributes;
    UNICODE_STRING Name;
    WCHAR Text[32];
};

// Spoils one pointer of the program's attributes and returns the attributes pointer to pass.
struct BAD_POINTER_CASE {
    const char* Name;
    std::function<POBJECT_ATTRIBUTES(OBT_NAME*, CAPTURE_POOL*, PVOID Unmapped)> Spoil;
};

struct SERVICE_CASE {
    const char* Name;
    std::function<NTSTATUS(POBJECT_ATTRIBUTES)> Call;
};

NTSTATUS OpenFile(POBJECT_ATTRIBUTES Attributes) {
    HANDLE handle;
    IO_STATUS_BLOCK iosb;
    return NtCreateFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, Attributes, &iosb, NULL, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
}

NTSTATUS CreateLink(POBJECT_ATTRIBUTES Attributes) {
    UNICODE_STRING target;
    RtlInitUnicodeString(&target, u"\\Device");
    HANDLE handle;
    return NtCreateSymbolicLinkObject(&handle, SYMBOLIC_LINK_ALL_ACCESS, Attributes, &target);
}

const SERVICE_CASE ServiceCases[] = {
    {"NtCreateFile", OpenFile},
    {"NtOpenDirectoryObject",
     [](POBJECT_ATTRIBUTES a) { HANDLE h; return NtOpenDirectoryObject(&h, DIRECTORY_QUERY, a); }},
    {"NtCreateDirectoryObject",
     [](POBJECT_ATTRIBUTES a) { HANDLE h; return NtCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, a); }},
    {"NtOpenSymbolicLinkObject",
     [](POBJECT_ATTRIBUTES a) { HANDLE h; return NtOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, a); }},
    {"NtCreateSymbolicLinkObject", CreateLink},
    {"NtOpenKey", [](POBJECT_ATTRIBUTES a) { HANDLE h; return NtOpenKey(&h, KEY_READ, a); }},
};

const BAD_POINTER_CASE BadPointerCases[] = {
    {"AttributesInPool", [](OBT_NAME*, CAPTURE_POOL* p, PVOID) { return &p->Attributes; }},
    {"AttributesUnmapped", [](OBT_NAME*, CAPTURE_POOL*, PVOID u) { return (POBJECT_ATTRIBUTES)u; }},
    {"NameInPool",
     [](OBT_NAME* n, CAPTURE_POOL* p, PVOID) {
         n->Attributes.ObjectName = &p->Name;
         return &n->Attributes;
     }},
    {"NameUnmapped",
     [](OBT_NAME* n, CAPTURE_POOL*, PVOID u) {
         n->Attributes.ObjectName = (PUNICODE_STRING)u;
         return &n->Attributes;
     }},
    {"NameBufferInPool",
     [](OBT_NAME* n, CAPTURE_POOL* p, PVOID) {
         n->String.Buffer = p->Text;
         return &n->Attributes;
     }},
    {"NameBufferUnmapped",
     [](OBT_NAME* n, CAPTURE_POOL*, PVOID u) {
         n->String.Buffer = (PWSTR)u;
         return &n->Attributes;
     }},
};

}  // namespace

TEST_F(CaptureTest, BadUserPointersInObjectAttributesFailTheService) {
    auto pool = (CAPTURE_POOL*)ExAllocatePoolWithTag(NonPagedPool, sizeof(CAPTURE_POOL), CaptureTag);
    ASSERT_NE(pool, nullptr);
    PVOID unmapped = UnmappedUserPage();
    RunAsProgram({}, [&] {
        for (const BAD_POINTER_CASE& bad : BadPointerCases) {
            for (const SERVICE_CASE& service : ServiceCases) {
                SCOPED_TRACE(std::string(service.Name) + " with " + bad.Name);
                OBT_NAME name(u"\\BaseNamedObjects\\Captured");
                RtlCopyMemory(pool->Text, name.Text.data(), name.String.Length);
                pool->Name = {name.String.Length, name.String.Length, pool->Text};
                pool->Attributes = name.Attributes;
                EXPECT_EQ(service.Call(bad.Spoil(&name, pool, unmapped)), STATUS_ACCESS_VIOLATION);
            }
        }
        // The machine goes on: the same services work with the program's own memory.
        OBT_NAME good(u"\\BaseNamedObjects");
        EXPECT_EQ(ServiceCases[1].Call(&good.Attributes), STATUS_SUCCESS);
    });
    EXPECT_FALSE([] {
        UNICODE_STRING directory;
        RtlInitUnicodeString(&directory, u"\\BaseNamedObjects");
        BOOLEAN found = FALSE;
        ObpEnumerateDirectory(&directory, [&](const OBP_DIRECTORY_ENTRY& e) { found |= e.Name == u"Captured"; });
        return found;
    }()) << "nothing was created from a bad name";
    ExFreePoolWithTag(pool, CaptureTag);
}

// The strings a link service reads or fills are probed as well.
TEST_F(CaptureTest, BadLinkTargetStringsFailTheService) {
    auto pool = (CAPTURE_POOL*)ExAllocatePoolWithTag(NonPagedPool, sizeof(CAPTURE_POOL), CaptureTag);
    ASSERT_NE(pool, nullptr);
    PVOID unmapped = UnmappedUserPage();
    RunAsProgram({}, [&] {
        OBT_NAME name(u"\\BaseNamedObjects\\Link");
        UNICODE_STRING target;
        RtlInitUnicodeString(&target, u"\\Device");
        pool->Name = target;
        HANDLE link;
        EXPECT_EQ(NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &name.Attributes, &pool->Name),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &name.Attributes,
                                             (PUNICODE_STRING)unmapped),
                  STATUS_ACCESS_VIOLATION);
        ASSERT_EQ(NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &name.Attributes, &target),
                  STATUS_SUCCESS);
        WCHAR buffer[16];
        UNICODE_STRING answer = {0, sizeof(buffer), buffer};
        ULONG length;
        EXPECT_EQ(NtQuerySymbolicLinkObject(link, (PUNICODE_STRING)unmapped, &length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtQuerySymbolicLinkObject(link, &pool->Name, &length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtQuerySymbolicLinkObject(link, &answer, (PULONG)unmapped), STATUS_ACCESS_VIOLATION);
        ASSERT_EQ(NtQuerySymbolicLinkObject(link, &answer, &length), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(answer.Buffer, answer.Length / sizeof(WCHAR)), u"\\Device");
        NtClose(link);
    });
    ExFreePoolWithTag(pool, CaptureTag);
}
