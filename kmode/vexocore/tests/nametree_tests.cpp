// The open-file tree of a directory: look-ups by exact spelling and by any spelling, a
// stale record giving its name up to a new one, removal that may come twice, and the tree
// staying sound under many inserts, hits and removals.
#include "volume_test.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Drives the tree of child names that hangs off a directory record and checks its shape and
// look-ups after each change. The fixture's set-up mounts a volume record and makes a root
// directory. Tests enter children through AddChild, look them up through Find, which searches the
// root's tree, and read the tree's top node through TreeRoot or root_->ChildNameTree. A hit may
// reshape the tree, so a test that compares top nodes does so before its next look-up. All work on
// records runs inside RunAsSystemThread.
class NameTreeTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        MountVolumeRecord();
        RunAsSystemThread([&] { root_ = AddRecord(NULL, u"\\", VEXO_NTC_ROOT_DCB); });
    }

    // A child of the root whose own name is Name; its creation enters it in the root's tree.
    PLINK_OBJECT AddChild(PCWSTR Name) { return AddRecord(root_, Name); }

    PLINK_OBJECT Find(PCWSTR Name, BOOLEAN CaseSensitive) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        return FsFindChildByName(NULL, root_, &name, CaseSensitive);
    }

    // The empty tree is tested first: CONTAINING_RECORD only subtracts the field's offset, so a
    // NULL link would become a bad non-null pointer.
    PLINK_OBJECT TreeRoot() {
        return root_->ChildNameTree == NULL ? NULL
                                            : CONTAINING_RECORD(root_->ChildNameTree, LINK_OBJECT, NameTreeLinks);
    }

    PLINK_OBJECT root_ = nullptr;
};

struct SPELLING_CASE {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* Name;
    PCWSTR LookedUp;
    BOOLEAN CaseSensitive;
    int Expected;  // index of the child found, -1 none, 2 either of the two
};

class NameTreeSpellingTest : public NameTreeTest, public ::testing::WithParamInterface<SPELLING_CASE> {};

TEST_P(NameTreeSpellingTest, TwoSpellingsOfOneName) {
    RunAsSystemThread([&] {
        // Braced initialisers run left to right, so index 0 is Report.txt and index 1 REPORT.TXT,
        // as Expected counts them.
        PLINK_OBJECT children[] = {AddChild(u"Report.txt"), AddChild(u"REPORT.TXT")};
        AddChild(u"other");
        PLINK_OBJECT found = Find(GetParam().LookedUp, GetParam().CaseSensitive);
        switch (GetParam().Expected) {
        case -1:
            EXPECT_EQ(found, nullptr);
            break;
        // With no exact match, which spelling answers depends on the tree's shape, so either
        // passes and the top node is not checked.
        case 2:
            EXPECT_TRUE(found == children[0] || found == children[1]);
            break;
        default:
            EXPECT_EQ(found, children[GetParam().Expected]);
            // An exact hit is splayed to the root of the tree.
            EXPECT_EQ(TreeRoot(), found);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, NameTreeSpellingTest,
    ::testing::Values(SPELLING_CASE{"ThirdSpellingCaseSensitive", u"report.txt", TRUE, -1},
                      SPELLING_CASE{"ThirdSpellingAnyCase", u"report.txt", FALSE, 2},
                      SPELLING_CASE{"FirstExactCaseSensitive", u"Report.txt", TRUE, 0},
                      SPELLING_CASE{"FirstExactAnyCase", u"Report.txt", FALSE, 0},
                      SPELLING_CASE{"SecondExactCaseSensitive", u"REPORT.TXT", TRUE, 1},
                      SPELLING_CASE{"SecondExactAnyCase", u"REPORT.TXT", FALSE, 1},
                      SPELLING_CASE{"AbsentName", u"missing", FALSE, -1},
                      SPELLING_CASE{"LongerName", u"Report.txt2", FALSE, -1}),
    [](const ::testing::TestParamInfo<SPELLING_CASE>& info) { return std::string(info.param.Name); });

TEST_F(NameTreeTest, ANewLinkTakesTheNameOfABadRecordAndItsChildrenGoBad) {
    RunAsSystemThread([&] {
        PLINK_OBJECT old = AddChild(u"dir");
        PLINK_OBJECT grandChild = AddRecord(old, u"inner");
        AddChild(u"a");
        AddChild(u"z");
        // This condition lets the second "dir" in; with the record left good, the same insert
        // stops the system, as the next test shows.
        old->Fcb->FcbCondition = FcbNeedsVerify;

        PLINK_OBJECT fresh = AddChild(u"dir");
        EXPECT_EQ(Find(u"dir", TRUE), fresh);
        EXPECT_FALSE(old->Flags & LINK_FLAG_IN_USE);
        EXPECT_TRUE(fresh->Flags & LINK_FLAG_IN_USE);
        EXPECT_EQ(old->Fcb->FcbCondition, (ULONG)FcbBad);
        // Only the parent was marked above, so the child's state shows that going bad spreads
        // downwards.
        EXPECT_EQ(grandChild->Fcb->FcbCondition, (ULONG)FcbBad);
        EXPECT_EQ(fresh->Fcb->FcbCondition, (ULONG)FcbGood);
        EXPECT_NE(Find(u"a", TRUE), nullptr);
        EXPECT_NE(Find(u"z", TRUE), nullptr);
    });
}

TEST_F(NameTreeTest, ANewLinkWithTheNameOfAGoodRecordStopsTheSystem) {
    // The death runs in a child process, so this process's tree stays untouched.
    EXPECT_DEATH(RunAsSystemThread([&] {
                     AddChild(u"same");
                     AddChild(u"same");
                 }),
                 "STOP: 0x00000022 \\(0x000000000045[0-9A-F]{4}");
}

TEST_F(NameTreeTest, RemovingTwiceLeavesTheTreeAsTheFirstRemovalLeftIt) {
    RunAsSystemThread([&] {
        PLINK_OBJECT gone = AddChild(u"b");
        AddChild(u"a");
        AddChild(u"c");
        FsRemoveNameLink(NULL, gone);
        PRTL_SPLAY_LINKS rootAfterFirst = root_->ChildNameTree;
        FsRemoveNameLink(NULL, gone);
        // Compared before any Find, because a hit splays its node to the top and would change the
        // root.
        EXPECT_EQ(root_->ChildNameTree, rootAfterFirst);
        EXPECT_EQ(Find(u"b", FALSE), nullptr);
        EXPECT_NE(Find(u"a", TRUE), nullptr);
        EXPECT_NE(Find(u"c", TRUE), nullptr);
    });
}

TEST_F(NameTreeTest, ADeletedLinkLeavesItsDirectorysTree) {
    RunAsSystemThread([&] {
        PLINK_OBJECT link = AddChild(u"temp");
        // Taken before the delete, after which the link must not be read; the file record is
        // deleted separately below.
        PFCB fcb = link->Fcb;
        FsDeleteLink(NULL, link);
        EXPECT_EQ(root_->ChildNameTree, nullptr);
        FsDeleteFcb(NULL, fcb);
    });
}

// Every name stays findable by its own spelling, and only by it, whatever order of inserts,
// hits and removals reshaped the tree.
TEST_F(NameTreeTest, ManyNamesStayFindableThroughHitsAndRemovals) {
    RunAsSystemThread([&] {
        std::vector<std::u16string> names;
        for (int i = 0; i < 120; i++) {
            std::u16string name = u"file";
            // 7919 shares no factor with 1000, so the 120 remainders differ (0, 919, 838, ...); a
            // repeated name would stop the system.
            for (char c : std::to_string(i * 7919 % 1000)) name += (char16_t)c;
            names.push_back(name);
            std::u16string upper = name;
            upper[0] = u'F';
            names.push_back(upper);
        }
        std::mt19937 random(11);
        std::shuffle(names.begin(), names.end(), random);
        std::vector<PLINK_OBJECT> links;
        // Inserted in shuffled order, so links[i] always belongs to names[i].
        for (const std::u16string& name : names) links.push_back(AddChild(name.c_str()));
        // Removes indices 0, 3, ... 237: 80 of the 240 names.
        for (size_t i = 0; i < links.size(); i += 3) FsRemoveNameLink(NULL, links[i]);
        // The second round searches the tree as the first round's hits reshaped it.
        for (int round = 0; round < 2; round++) {
            for (size_t i = 0; i < links.size(); i++) {
                // Case-sensitive, so a removed name's twin, differing only in its first letter,
                // cannot answer for it.
                PLINK_OBJECT found = Find(names[i].c_str(), TRUE);
                ASSERT_EQ(found, i % 3 == 0 ? nullptr : links[i]) << (i % 3);
            }
        }
    });
}

}  // namespace
