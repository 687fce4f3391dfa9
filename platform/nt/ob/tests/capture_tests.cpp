// A program's object attributes, names and security descriptors are captured before the kernel
// reads them: a pointer into pool or into a hole of the address space fails the service with
// STATUS_ACCESS_VIOLATION, and the machine goes on.
#include "obtest.h"
#include "../../se/sep.h"

#include <platform/verifier.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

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
                RtlCopyMemory(pool->Text, name.Text, name.String.Length);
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

namespace {

constexpr ACCESS_MASK WorldEventAccess = SYNCHRONIZE | EVENT_QUERY_STATE;

// A program's descriptor granting the world WorldEventAccess only, in absolute form with its
// parts in the program's memory, and the same in self-relative form.
struct USER_DESCRIPTOR {
    SECURITY_DESCRIPTOR Absolute;
    alignas(4) UCHAR Owner[SECURITY_MAX_SID_SIZE];
    alignas(4) UCHAR Dacl[64];
    alignas(4) UCHAR Relative[160];
    USER_DESCRIPTOR() {
        RtlCreateSecurityDescriptor(&Absolute, SECURITY_DESCRIPTOR_REVISION);
        RtlCopySid(sizeof(Owner), Owner, SeWorldSid);
        RtlSetOwnerSecurityDescriptor(&Absolute, Owner, FALSE);
        RtlCreateAcl((PACL)Dacl, sizeof(Dacl), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)Dacl, ACL_REVISION, WorldEventAccess, SeWorldSid);
        RtlSetDaclSecurityDescriptor(&Absolute, TRUE, (PACL)Dacl, FALSE);
        ULONG length = sizeof(Relative);
        EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&Absolute, Relative, &length), STATUS_SUCCESS);
    }
    PISECURITY_DESCRIPTOR_RELATIVE RelativeHeader() { return (PISECURITY_DESCRIPTOR_RELATIVE)Relative; }
    PACL RelativeDacl() { return (PACL)(Relative + RelativeHeader()->Dacl); }
};

// A program page whose next page is a hole, for parts that run off the end of mapped memory.
struct EDGE_PAGE {
    PUCHAR Page;
    EDGE_PAGE() {
        Page = (PUCHAR)mmap((PVOID)0x7E000000, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        EXPECT_NE((PVOID)Page, MAP_FAILED);
        munmap(Page + PAGE_SIZE, PAGE_SIZE);
    }
    ~EDGE_PAGE() { munmap(Page, PAGE_SIZE); }
    EDGE_PAGE(const EDGE_PAGE&) = delete;
};

// Where a bad descriptor case may point: copies in pool, a hole, a page before a hole.
struct DESCRIPTOR_PLACES {
    USER_DESCRIPTOR* Good;
    PVOID PoolDescriptor;
    PVOID PoolDacl;
    PVOID Unmapped;
    EDGE_PAGE* Edge;
};

struct BAD_DESCRIPTOR_CASE {
    const char* Name;
    NTSTATUS Expected;
    std::function<PSECURITY_DESCRIPTOR(DESCRIPTOR_PLACES*)> Spoil;
};

const BAD_DESCRIPTOR_CASE BadDescriptorCases[] = {
    {"DescriptorInPool", STATUS_ACCESS_VIOLATION, [](DESCRIPTOR_PLACES* p) { return p->PoolDescriptor; }},
    {"DescriptorUnmapped", STATUS_ACCESS_VIOLATION, [](DESCRIPTOR_PLACES* p) { return p->Unmapped; }},
    {"DaclInPool", STATUS_ACCESS_VIOLATION,
     [](DESCRIPTOR_PLACES* p) {
         p->Good->Absolute.Dacl = (PACL)p->PoolDacl;
         return &p->Good->Absolute;
     }},
    {"DaclUnmapped", STATUS_ACCESS_VIOLATION,
     [](DESCRIPTOR_PLACES* p) {
         p->Good->Absolute.Dacl = (PACL)p->Unmapped;
         return &p->Good->Absolute;
     }},
    {"OwnerUnmapped", STATUS_ACCESS_VIOLATION,
     [](DESCRIPTOR_PLACES* p) {
         p->Good->Absolute.Owner = p->Unmapped;
         return &p->Good->Absolute;
     }},
    {"RelativeDaclRunsIntoAHole", STATUS_ACCESS_VIOLATION,
     [](DESCRIPTOR_PLACES* p) {
         // Everything up to the DACL's header is mapped; its ACE is not.
         ULONG tail = p->Good->RelativeHeader()->Dacl + sizeof(ACL);
         PUCHAR at = p->Edge->Page + PAGE_SIZE - tail;
         RtlCopyMemory(at, p->Good->Relative, tail);
         return at;
     }},
    {"AceLargerThanItsAcl", STATUS_INVALID_SECURITY_DESCR,
     [](DESCRIPTOR_PLACES* p) {
         PACE_HEADER ace = (PACE_HEADER)(p->Good->RelativeDacl() + 1);
         ace->AceSize = (USHORT)(p->Good->RelativeDacl()->AclSize + 4);
         return p->Good->Relative;
     }},
    {"SidLongerThanItsAce", STATUS_INVALID_SECURITY_DESCR,
     [](DESCRIPTOR_PLACES* p) {
         PACCESS_ALLOWED_ACE ace = (PACCESS_ALLOWED_ACE)(p->Good->RelativeDacl() + 1);
         ((PISID)&ace->SidStart)->SubAuthorityCount = SID_MAX_SUB_AUTHORITIES;
         return p->Good->Relative;
     }},
};

NTSTATUS CreateEvent(POBJECT_ATTRIBUTES Attributes) {
    HANDLE handle;
    NTSTATUS status = NtCreateEvent(&handle, EVENT_ALL_ACCESS, Attributes, NotificationEvent, FALSE);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

NTSTATUS CreateKey(POBJECT_ATTRIBUTES Attributes) {
    HANDLE handle;
    NTSTATUS status = NtCreateKey(&handle, KEY_ALL_ACCESS, Attributes, 0, NULL, REG_OPTION_VOLATILE, NULL);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
}

struct CREATE_CASE {
    const char* Name;
    const char16_t* Path;
    std::function<NTSTATUS(POBJECT_ATTRIBUTES)> Create;
};

const CREATE_CASE CreateCases[] = {
    {"NtCreateEvent", u"\\BaseNamedObjects\\Guarded", CreateEvent},
    {"NtCreateKey", u"\\Registry\\Machine\\SOFTWARE\\Guarded", CreateKey},
};

// Whether a kernel-mode open finds the name.
BOOLEAN NameExists(const char16_t* Path) {
    OBT_NAME name(Path);
    PVOID object = NULL;
    NTSTATUS status =
        ObReferenceObjectByName(&name.String, OBJ_CASE_INSENSITIVE, NULL, 0, NULL, KernelMode, NULL, &object);
    if (NT_SUCCESS(status)) ObDereferenceObject(object);
    return NT_SUCCESS(status);
}

}  // namespace

TEST_F(CaptureTest, BadUserDescriptorsFailTheCreateAndCreateNothing) {
    USER_DESCRIPTOR model;
    PVOID poolDescriptor = ExAllocatePoolWithTag(NonPagedPool, sizeof(model.Relative), CaptureTag);
    PVOID poolDacl = ExAllocatePoolWithTag(NonPagedPool, sizeof(model.Dacl), CaptureTag);
    ASSERT_NE(poolDescriptor, nullptr);
    ASSERT_NE(poolDacl, nullptr);
    RtlCopyMemory(poolDescriptor, model.Relative, sizeof(model.Relative));
    RtlCopyMemory(poolDacl, model.Dacl, sizeof(model.Dacl));
    EDGE_PAGE edge;
    PVOID unmapped = UnmappedUserPage();
    SIZE_T copiesBefore = PlatPoolOutstandingBytes(SEP_DESCRIPTOR_TAG);
    RunAsProgram({}, [&] {
        for (const BAD_DESCRIPTOR_CASE& bad : BadDescriptorCases) {
            for (const CREATE_CASE& create : CreateCases) {
                SCOPED_TRACE(std::string(create.Name) + " with " + bad.Name);
                USER_DESCRIPTOR good;
                DESCRIPTOR_PLACES places = {&good, poolDescriptor, poolDacl, unmapped, &edge};
                OBT_NAME name(create.Path, OBJ_CASE_INSENSITIVE, NULL, bad.Spoil(&places));
                EXPECT_EQ(create.Create(&name.Attributes), bad.Expected);
            }
        }
    });
    EXPECT_EQ(PlatPoolOutstandingBytes(SEP_DESCRIPTOR_TAG), copiesBefore) << "no descriptor copy is left behind";
    for (const CREATE_CASE& create : CreateCases) EXPECT_FALSE(NameExists(create.Path)) << create.Name;
    ExFreePoolWithTag(poolDescriptor, CaptureTag);
    ExFreePoolWithTag(poolDacl, CaptureTag);
}

// The object keeps its own copy: once created, what the program does to its descriptor no
// longer matters, and opens are checked against the copy in either form.
TEST_F(CaptureTest, UserDescriptorAppliesToTheObjectAsCaptured) {
    struct FORM {
        const char* Name;
        PSECURITY_DESCRIPTOR (*Pick)(USER_DESCRIPTOR*);
    };
    const FORM forms[] = {
        {"Absolute", [](USER_DESCRIPTOR* d) -> PSECURITY_DESCRIPTOR { return &d->Absolute; }},
        {"SelfRelative", [](USER_DESCRIPTOR* d) -> PSECURITY_DESCRIPTOR { return d->Relative; }},
    };
    RunAsProgram({}, [&] {
        for (const FORM& form : forms) {
            SCOPED_TRACE(form.Name);
            USER_DESCRIPTOR descriptor;
            OBT_NAME name(u"\\BaseNamedObjects\\Guarded", OBJ_CASE_INSENSITIVE, NULL, form.Pick(&descriptor));
            HANDLE created;
            ASSERT_EQ(NtCreateEvent(&created, EVENT_ALL_ACCESS, &name.Attributes, NotificationEvent, FALSE),
                      STATUS_SUCCESS);
            EXPECT_EQ(NtSetEvent(created, NULL), STATUS_SUCCESS) << "the creator has the access it asked for";
            // Grant everything in the program's copy; the object's copy still grants the world
            // WorldEventAccess only.
            ((PACCESS_ALLOWED_ACE)((PACL)descriptor.Dacl + 1))->Mask = EVENT_ALL_ACCESS;
            ((PACCESS_ALLOWED_ACE)(descriptor.RelativeDacl() + 1))->Mask = EVENT_ALL_ACCESS;
            name.Attributes.SecurityDescriptor = NULL;
            HANDLE opened;
            EXPECT_EQ(NtOpenEvent(&opened, EVENT_MODIFY_STATE, &name.Attributes), STATUS_ACCESS_DENIED);
            ASSERT_EQ(NtOpenEvent(&opened, WorldEventAccess, &name.Attributes), STATUS_SUCCESS);
            NtClose(opened);
            NtClose(created);
        }
    });
}

// A program changing its descriptor while the create runs gets the create validated on what
// was copied: it succeeds or fails as invalid, and never reads past a part's copy.
TEST_F(CaptureTest, DescriptorChangingDuringTheCreateIsCheckedOnItsCopy) {
    // The DACL's size flips between its own and one that the program's memory still holds,
    // so every read of it succeeds and only a second read could disagree with the first.
    RunAsProgram({}, [&] {
        UserBuffer<UCHAR> memory(0x10000);
        auto dacl = (PACL)memory.get();
        ASSERT_EQ(RtlCreateAcl(dacl, 64, ACL_REVISION), STATUS_SUCCESS);
        ASSERT_EQ(RtlAddAccessAllowedAce(dacl, ACL_REVISION, WorldEventAccess, SeWorldSid), STATUS_SUCCESS);
        const USHORT sizes[] = {dacl->AclSize, 0xFFFC};
        SECURITY_DESCRIPTOR descriptor;
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&descriptor, TRUE, dacl, FALSE);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            for (ULONG i = 0; !stop.load(std::memory_order_relaxed); i++) {
                __atomic_store_n(&dacl->AclSize, sizes[i & 1], __ATOMIC_RELAXED);
            }
        });
        for (int i = 0; i < 2000; i++) {
            OBT_NAME name(u"\\BaseNamedObjects\\Flipped", OBJ_CASE_INSENSITIVE, NULL, &descriptor);
            HANDLE event;
            NTSTATUS status = NtCreateEvent(&event, EVENT_ALL_ACCESS, &name.Attributes, NotificationEvent, FALSE);
            if (status == STATUS_SUCCESS) {
                name.Attributes.SecurityDescriptor = NULL;
                HANDLE opened;
                EXPECT_EQ(NtOpenEvent(&opened, EVENT_MODIFY_STATE, &name.Attributes), STATUS_ACCESS_DENIED);
                NtClose(event);
            } else {
                EXPECT_EQ(status, STATUS_INVALID_SECURITY_DESCR);
            }
        }
        stop = true;
        flipper.join();
    });
}
