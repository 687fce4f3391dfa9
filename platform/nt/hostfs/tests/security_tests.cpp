// Security descriptors per file: a new file takes its creator's descriptor or its parent's,
// a query returns only the parts it asks for (and the length it needs when the buffer is too
// small), a set replaces only the parts it names, and all of it survives a reboot.
#include "hostfstest.h"

namespace {

const SECURITY_INFORMATION AllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION;

// An absolute descriptor whose DACL grants the SID the access.
struct TEST_DESCRIPTOR {
    TEST_DESCRIPTOR(PSID Owner, PSID Grantee, ACCESS_MASK Access) : acl(256) {
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlCreateAcl((PACL)acl.data(), (ULONG)acl.size(), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)acl.data(), ACL_REVISION, Access, Grantee);
        RtlSetDaclSecurityDescriptor(&descriptor, TRUE, (PACL)acl.data(), FALSE);
        RtlSetOwnerSecurityDescriptor(&descriptor, Owner, FALSE);
    }
    SECURITY_DESCRIPTOR descriptor;
    std::vector<UCHAR> acl;
};

// The SID that owns the self-relative descriptor, and the mask of its DACL's first ACE.
PSID OwnerOf(const std::vector<UCHAR>& Descriptor) {
    auto relative = (PISECURITY_DESCRIPTOR_RELATIVE)Descriptor.data();
    return relative->Owner ? (PSID)(Descriptor.data() + relative->Owner) : NULL;
}

ACCESS_MASK FirstGrantOf(const std::vector<UCHAR>& Descriptor) {
    auto relative = (PISECURITY_DESCRIPTOR_RELATIVE)Descriptor.data();
    if (!relative->Dacl) return 0;
    PVOID ace;
    if (!NT_SUCCESS(RtlGetAce((PACL)(Descriptor.data() + relative->Dacl), 0, &ace))) return 0;
    return *(PACCESS_MASK)((PUCHAR)ace + 4);
}

}  // namespace

class HostFsSecurityTest : public HostFsTest {};

TEST_F(HostFsSecurityTest, NewFilesTakeTheCreatorsOrTheParentsDescriptor) {
    TEST_DESCRIPTOR worldRead(SeLocalSystemSid, SeWorldSid, FILE_GENERIC_READ);
    Run([&] {
        TEST_OPEN dir(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_CREATE;
        args.Options = FILE_DIRECTORY_FILE;
        args.Descriptor = &worldRead.descriptor;
        ASSERT_EQ(dir.Create(u"\\secured", args), STATUS_SUCCESS);
        std::vector<UCHAR> descriptor;
        ASSERT_EQ(dir.QuerySecurity(AllParts, &descriptor), STATUS_SUCCESS);
        EXPECT_TRUE(RtlEqualSid(OwnerOf(descriptor), SeLocalSystemSid));
        EXPECT_EQ(FirstGrantOf(descriptor), (ACCESS_MASK)FILE_GENERIC_READ);

        TEST_OPEN child(volume_);
        TEST_CREATE plain;
        plain.Disposition = FILE_CREATE;
        ASSERT_EQ(child.Create(u"\\secured\\child", plain), STATUS_SUCCESS);
        std::vector<UCHAR> inherited;
        ASSERT_EQ(child.QuerySecurity(AllParts, &inherited), STATUS_SUCCESS);
        EXPECT_EQ(inherited, descriptor);

        // Only the asked-for parts; too small a buffer learns the length.
        std::vector<UCHAR> ownerOnly;
        ASSERT_EQ(child.QuerySecurity(OWNER_SECURITY_INFORMATION, &ownerOnly), STATUS_SUCCESS);
        EXPECT_TRUE(RtlEqualSid(OwnerOf(ownerOnly), SeLocalSystemSid));
        EXPECT_EQ(((PISECURITY_DESCRIPTOR_RELATIVE)ownerOnly.data())->Dacl, 0u);
        std::vector<UCHAR> small;
        EXPECT_EQ(child.QuerySecurity(AllParts, &small, 8), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(child.Information(), descriptor.size());
    });
}

TEST_F(HostFsSecurityTest, ASetReplacesOnlyTheNamedPartsAndSurvivesAReboot) {
    TEST_DESCRIPTOR adminsAll(SeAliasAdminsSid, SeAliasAdminsSid, FILE_ALL_ACCESS);
    std::vector<UCHAR> before;
    Run([&] {
        MakeFile(u"\\guarded");
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\guarded"), STATUS_SUCCESS);
        ASSERT_EQ(file.QuerySecurity(AllParts, &before), STATUS_SUCCESS);
        EXPECT_EQ(file.SetSecurity(DACL_SECURITY_INFORMATION, &adminsAll.descriptor), STATUS_SUCCESS);
        UCHAR badRevision[sizeof(SECURITY_DESCRIPTOR)] = {7};
        EXPECT_EQ(file.SetSecurity(DACL_SECURITY_INFORMATION, badRevision), STATUS_INVALID_SECURITY_DESCR);
    });
    RebootMachine();
    Run([&] {
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\guarded"), STATUS_SUCCESS);
        std::vector<UCHAR> after;
        ASSERT_EQ(file.QuerySecurity(AllParts, &after), STATUS_SUCCESS);
        EXPECT_EQ(FirstGrantOf(after), (ACCESS_MASK)FILE_ALL_ACCESS);
        // The owner was not named, so it is the one before.
        EXPECT_TRUE(RtlEqualSid(OwnerOf(after), OwnerOf(before)));
    });
}
