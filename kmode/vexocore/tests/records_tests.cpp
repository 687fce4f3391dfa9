// The core's records: lookaside lists sized by the system's memory size, allocation of the
// two parts of a file record, and the full names of links.
#include "torv6_test.h"
#include "vexoprocs.h"

namespace {

struct SIZE_CASE {
    const char* Name;
    MM_SYSTEMSIZE Size;
    USHORT Depth;
    ULONG DelayedCloseLimit;
};

// The driver's start linked into the test, so that its lists can be looked at.
class RecordsTest : public MachineTest {
protected:
    void PrepareRoot() override {
        RegisterDriverService(u"torv6", TORV6_IMAGE, 3);
    }

    void StartLinkedDriver() {
        PDRIVER_OBJECT driver = NULL;
        ASSERT_EQ(MachineStartLinkedDriver(u"torv6", DriverEntry, &driver), STATUS_SUCCESS);
        started_ = true;
    }

    void TearDown() override {
        if (started_) {
            NTSTATUS status = STATUS_PENDING;
            RunAsSystemThread([&] {
                KeEnterCriticalRegion();
                ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
                status = PrepareDriverUnload();
                ExReleaseResourceLite(&FsData.Resource);
                KeLeaveCriticalRegion();
            });
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
        }
        MachineTest::TearDown();
    }

    bool started_ = false;
};

class SystemSizeTest : public RecordsTest, public ::testing::WithParamInterface<SIZE_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.SystemSize = GetParam().Size;
        return config;
    }
};

// A link with the given full name; the root has no parent.
LINK_OBJECT MakeLink(PLINK_OBJECT Parent, std::u16string& Name) {
    LINK_OBJECT link = {};
    link.ParentLink = Parent;
    link.FullName.Buffer = Name.data();
    link.FullName.Length = link.FullName.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
    return link;
}

std::u16string BuildFullName(PLINK_OBJECT Parent, const std::u16string& Name, NTSTATUS* Status) {
    UNICODE_STRING name, fullName;
    RtlInitUnicodeString(&name, Name.c_str());
    *Status = FsBuildFullName(Parent, &name, &fullName);
    if (!NT_SUCCESS(*Status)) return {};
    std::u16string text(fullName.Buffer, fullName.Length / sizeof(WCHAR));
    EXPECT_EQ(fullName.Buffer[fullName.Length / sizeof(WCHAR)], u'\0');
    FreeCountedStringBuffer(&fullName);
    return text;
}

}  // namespace

TEST_P(SystemSizeTest, SizesTheListsAndTheDelayedCloseLimits) {
    StartLinkedDriver();
    USHORT d = GetParam().Depth;
    EXPECT_EQ(FsIrpContextLookasideList.L.Depth, d);
    EXPECT_EQ(FsCcbLookasideList.L.Depth, d);
    EXPECT_EQ(FsNonPagedFcbLookasideList.L.Depth, 2 * d);
    EXPECT_EQ(FsFcbLookasideList.L.Depth, 2 * d);
    EXPECT_EQ(FsLinkLookasideList.L.Depth, 2 * d);
    EXPECT_EQ(FsData.NameCacheLookasideList.L.Depth, d);
    EXPECT_EQ(FsMaxDelayedCloseCount, GetParam().DelayedCloseLimit);
    EXPECT_EQ(FsMaxUnopenedRecordCount, GetParam().DelayedCloseLimit);
    EXPECT_EQ(FsNonPagedFcbLookasideList.L.Type, NonPagedPool) << "the core's own records stay in plain non-paged pool";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SystemSizeTest,
                         ::testing::Values(SIZE_CASE{"Small", MmSmallSystem, 4, 16},
                                           SIZE_CASE{"Medium", MmMediumSystem, 8, 64},
                                           SIZE_CASE{"Large", MmLargeSystem, 16, 256}),
                         [](const ::testing::TestParamInfo<SIZE_CASE>& info) { return std::string(info.param.Name); });

TEST_F(RecordsTest, AllocatesAFileRecordWithBothPartsOrNone) {
    StartLinkedDriver();
    RunAsSystemThread([&] {
        PFCB fcb = FsAllocateFcb();
        ASSERT_NE(fcb, nullptr);
        ASSERT_NE(fcb->NonPaged, nullptr);
        fcb->Header.NodeTypeCode = VEXO_NTC_FCB;
        FsFreeFcb(fcb);

        // Lists hold the freed parts now; a fresh pair of allocations reaches the pool only
        // once both are taken.
        PFCB held = FsAllocateFcb();
        ASSERT_NE(held, nullptr);
        PlatFaultInject("ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FsAllocateFcb(), nullptr) << "the non-paged part failed";
        PlatFaultClearAll();
        held->Header.NodeTypeCode = VEXO_NTC_DCB;
        FsFreeFcb(held);

        PCCB ccb = FsAllocateCcb();
        ASSERT_NE(ccb, nullptr);
        EXPECT_EQ(NodeType(ccb), VEXO_NTC_CCB);
        EXPECT_EQ(NodeSize(ccb), sizeof(CCB));
        FsFreeCcb(ccb);
        PLINK_OBJECT link = FsAllocateLink();
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(NodeType(link), VEXO_NTC_LINK_OBJECT);
        FsFreeLink(link);
    });
    // The paged part given back on the failure stays in its list until unload frees it.
}

TEST_F(MachineTest, BuildsFullNamesWithABackslashExceptAtTheRootAndBeforeStreams) {
    std::u16string rootName = u"\\", fileName = u"\\n";
    LINK_OBJECT root = MakeLink(NULL, rootName);
    LINK_OBJECT file = MakeLink(&root, fileName);
    NTSTATUS status;
    EXPECT_EQ(BuildFullName(NULL, u"\\", &status), u"\\");
    EXPECT_EQ(BuildFullName(&root, u"n", &status), u"\\n");
    EXPECT_EQ(BuildFullName(&root, u":s", &status), u"\\:s");
    EXPECT_EQ(BuildFullName(&file, u":s", &status), u"\\n:s");
    EXPECT_EQ(BuildFullName(&file, u"m", &status), u"\\n\\m");
    EXPECT_EQ(status, STATUS_SUCCESS);

    // With its NUL a full name fits in 65,535 bytes.
    std::u16string longName = u"\\" + std::u16string(32763, u'a');  // 65,528 bytes
    LINK_OBJECT longLink = MakeLink(&root, longName);
    EXPECT_EQ(BuildFullName(&longLink, u"b", &status).size(), 32766u);  // 65,532 bytes and the NUL
    EXPECT_EQ(status, STATUS_SUCCESS);
    BuildFullName(&longLink, u"bc", &status);  // 65,534 bytes and the NUL
    EXPECT_EQ(status, STATUS_DATA_OVERRUN);
}
