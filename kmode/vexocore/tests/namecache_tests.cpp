// The directory name cache on a volume's records: names that differ in case, names stored
// inline or in pool, the short-name purge, the volume's bound of 256 under inserts from many
// threads at once, the purges by link, by deletion of the link and by volume, and each
// allocation failing with nothing changed.
#include "volume_test.h"

#include <platform/verifier.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Tests the directory name cache through two links of one volume record, the root and a directory
// under it. An entry lives in two places at once, its link's table and the volume's list, which
// runs newest first and has a count beside it. Entries walks the list and compares it with both
// the count and the tables, so each call is a consistency check as well as a read. It takes no
// lock and is used only while no other thread touches the cache; Count takes the mutex and serves
// the threads that insert concurrently.
std::string Narrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

class NameCacheTest : public VolumeTest {
protected:
    // The order is fixed: the base fixture, then the mounted volume record, then the root, which
    // the directory needs as its parent.
    void SetUp() override {
        VolumeTest::SetUp();
        MountVolumeRecord();
        RunAsSystemThread([&] {
            root_ = AddRecord(NULL, u"\\", VEXO_NTC_ROOT_DCB);
            dir_ = AddRecord(root_, u"dir", VEXO_NTC_DCB);
        });
    }

    // Both the counted string and, for a literal argument, its characters are gone soon after the
    // call, so the cache has to keep its own copy.
    static NTSTATUS Insert(PLINK_OBJECT Link, const std::u16string& Name) {
        UNICODE_STRING name = Counted(Name);
        return NameCacheInsert(Link, &name);
    }
    static BOOLEAN Contains(PLINK_OBJECT Link, const std::u16string& Name, BOOLEAN CaseSensitive) {
        UNICODE_STRING name = Counted(Name);
        return NameCacheContains(Link, &name, CaseSensitive);
    }
    static VOID Remove(PLINK_OBJECT Link, const std::u16string& Name, BOOLEAN CaseSensitive) {
        UNICODE_STRING name = Counted(Name);
        NameCacheRemove(Link, &name, CaseSensitive);
    }
    // Borrows the characters, so the string must outlive the result. Lengths are in bytes without
    // a terminator, 20 characters giving 40, and have to fit a USHORT.
    static UNICODE_STRING Counted(const std::u16string& Name) {
        UNICODE_STRING name;
        name.Buffer = (PWSTR)Name.data();
        name.Length = name.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
        return name;
    }

    // The volume's entries, newest first, checked against the tables of the volume's links.
    std::vector<std::u16string> Entries() {
        std::vector<std::u16string> names;
        for (PLIST_ENTRY entry = vcb_->NameCacheList.Flink; entry != &vcb_->NameCacheList; entry = entry->Flink) {
            PNAME_CACHE_ENTRY cached = Entry(entry);
            EXPECT_EQ(cached->NodeTypeCode, VEXO_NTC_NAME_CACHE_ENTRY);
            // Length is in bytes, so it is halved; going by length also avoids relying on a
            // terminator.
            names.emplace_back(cached->Name.Buffer, cached->Name.Length / sizeof(WCHAR));
        }
        // Adds up the tables of all the volume's links. Equal totals show that no entry is missing
        // from the tables and that none is left there after leaving the list.
        ULONG inTables = 0;
        for (PLIST_ENTRY entry = vcb_->LinkList.Flink; entry != &vcb_->LinkList; entry = entry->Flink) {
            inTables += RtlNumberGenericTableElements(&CONTAINING_RECORD(entry, LINK_OBJECT, VcbLinks)->NameCacheTable);
        }
        EXPECT_EQ(vcb_->NameCacheCount, names.size());
        EXPECT_EQ(inTables, names.size()) << "every entry is in its table and no other";
        return names;
    }
    static PNAME_CACHE_ENTRY Entry(PLIST_ENTRY Links) { return CONTAINING_RECORD(Links, NAME_CACHE_ENTRY, VolumeLinks); }
    // Read under the mutex because other threads may be changing the count at that moment.
    ULONG Count() {
        ExAcquireFastMutex(&vcb_->NameCacheMutex);
        ULONG count = vcb_->NameCacheCount;
        ExReleaseFastMutex(&vcb_->NameCacheMutex);
        return count;
    }

    PLINK_OBJECT root_ = nullptr;
    PLINK_OBJECT dir_ = nullptr;
};

TEST_F(NameCacheTest, NamesThatDifferInCaseAreTwoEntriesFoundAsOneWithoutCaseSensitivity) {
    RunAsSystemThread([&] {
        ASSERT_EQ(Insert(dir_, u"abc"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(dir_, u"ABC"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(dir_, u"abc"), STATUS_SUCCESS) << "already there: nothing changes";
        // The repeated insert of the first spelling did not move it back to the front of the
        // newest-first list.
        EXPECT_EQ(Entries(), (std::vector<std::u16string>{u"ABC", u"abc"}));
        struct {
            PCWSTR Name;
            BOOLEAN CaseSensitive;
            BOOLEAN Found;
        } rows[] = {
            {u"ABC", FALSE, TRUE}, {u"Abc", FALSE, TRUE}, {u"abc", TRUE, TRUE},
            {u"ABC", TRUE, TRUE},  {u"Abc", TRUE, FALSE}, {u"abcd", FALSE, FALSE},
        };
        for (const auto& row : rows) {
            EXPECT_EQ(Contains(dir_, row.Name, row.CaseSensitive), row.Found)
                << Narrow(row.Name) << (row.CaseSensitive ? " case-sensitive" : "");
        }
        EXPECT_FALSE(Contains(root_, u"abc", FALSE)) << "each directory has its own table";
        Remove(dir_, u"Abc", TRUE);
        EXPECT_EQ(Entries().size(), 2u) << "a case-sensitive remove of another spelling removes nothing";
        // One call must remove both entries, although neither is spelled this way.
        Remove(dir_, u"Abc", FALSE);
        EXPECT_TRUE(Entries().empty()) << "without case sensitivity every spelling goes";
    });
}

TEST_F(NameCacheTest, NamesOverFortyBytesGoToPoolAndAreFoundLikeShortOnes) {
    // 20 characters take 40 bytes and still fit inline; 21 take 42 and need a buffer from pool.
    std::u16string inline20(20, u'i'), pooled21(21, u'p');
    RunAsSystemThread([&] {
        ASSERT_EQ(Insert(dir_, inline20), STATUS_SUCCESS);
        ASSERT_EQ(Insert(dir_, pooled21), STATUS_SUCCESS);
        // New entries go to the front of the list, so the pooled name, inserted last, comes first.
        PNAME_CACHE_ENTRY pooled = Entry(vcb_->NameCacheList.Flink);
        PNAME_CACHE_ENTRY inlined = Entry(vcb_->NameCacheList.Flink->Flink);
        EXPECT_EQ(inlined->Name.Buffer, inlined->InlineName);
        EXPECT_NE(pooled->Name.Buffer, pooled->InlineName);
        // Index 21 is one past the last character, outside the counted length.
        EXPECT_EQ(pooled->Name.Buffer[21], u'\0') << "a pooled name is NUL-terminated";
        EXPECT_NE(pooled->Name.Buffer, pooled21.data()) << "the caller's buffer is copied";
        for (const auto& name : {inline20, pooled21}) {
            EXPECT_TRUE(Contains(dir_, name, TRUE));
            // Upper-cases the repeated letter by its distance from 'a', so 'i' becomes 'I'; the
            // length, and with it the kind of storage, stays the same.
            std::u16string upper(name.size(), (char16_t)(name[0] - u'a' + u'A'));
            EXPECT_TRUE(Contains(dir_, upper, FALSE));
            EXPECT_FALSE(Contains(dir_, upper, TRUE));
        }
    });
}

TEST_F(NameCacheTest, TheShortNamePurgeTakesOnlyNamesThatCouldBeShortNames) {
    // Twelve characters, the length of an 8.3 name with its dot, still qualify, and thirteen do
    // not. A lower-case ASCII letter, a space, an asterisk or a character above 0xFF rules a name
    // out, while accented characters up to 0xFF are accepted.
    struct {
        PCWSTR Name;
        BOOLEAN CouldBeShort;
    } rows[] = {
        {u"README~1.TXT", TRUE},  {u"readme~1.txt", FALSE}, {u"ABCDEFGHIJKLM", FALSE},
        {u"AB!#$%&'()-@", TRUE},  {u"^_`{}~+,.;=[", TRUE},  {u"A]", TRUE},
        {u"\u00e9T\u00ff", TRUE}, {u"A B", FALSE},          {u"A\u0100", FALSE},
        {u"A*", FALSE},           {u"", TRUE},
    };
    RunAsSystemThread([&] {
        for (const auto& row : rows) ASSERT_EQ(Insert(dir_, row.Name), STATUS_SUCCESS);
        ASSERT_EQ(Insert(root_, u"README~1.TXT"), STATUS_SUCCESS);
        NameCachePurgeShortNames(dir_);
        for (const auto& row : rows) {
            // The lookup must be case-sensitive: the lower-case readme~1.txt stays, and would
            // otherwise answer for the purged README~1.TXT.
            EXPECT_EQ(Contains(dir_, row.Name, TRUE), !row.CouldBeShort)
                << Narrow(row.Name);
        }
        EXPECT_TRUE(Contains(root_, u"README~1.TXT", TRUE)) << "only the link's own entries go";
    });
}

TEST_F(NameCacheTest, TheTwoHundredFiftySeventhInsertRemovesTheOldest) {
    RunAsSystemThread([&] {
        // Letter and digit make each name unique: 0 gives nA0, 1 gives nB0, 26 gives nA1 and 255
        // gives nV9. Even numbers go to the root and odd ones to the directory.
        for (int i = 0; i < NAME_CACHE_VOLUME_LIMIT; i++) {
            std::u16string name =
                u"n" + std::u16string(1, (char16_t)(u'A' + i % 26)) + std::u16string(1, (char16_t)(u'0' + i / 26));
            ASSERT_EQ(Insert(i % 2 ? dir_ : root_, name), STATUS_SUCCESS);
            // At this point 101 names are in. Inserting the very first again must leave the count
            // alone and, as the eviction below shows, must not make the entry younger.
            if (i == 100) {
                ASSERT_EQ(Insert(root_, u"nA0"), STATUS_SUCCESS) << "an existing name is no new entry";
                EXPECT_EQ(vcb_->NameCacheCount, 101u);
            }
        }
        EXPECT_EQ(vcb_->NameCacheCount, (ULONG)NAME_CACHE_VOLUME_LIMIT);
        // This goes into the directory, yet the entry pushed out belongs to the root: the bound
        // and the age order are the volume's, not each table's.
        ASSERT_EQ(Insert(dir_, u"newest"), STATUS_SUCCESS);
        std::vector<std::u16string> entries = Entries();
        ASSERT_EQ(entries.size(), (size_t)NAME_CACHE_VOLUME_LIMIT);
        EXPECT_EQ(entries.front(), u"newest");
        EXPECT_FALSE(Contains(root_, u"nA0", TRUE)) << "the first one inserted went; inserting it again kept its age";
        EXPECT_TRUE(Contains(dir_, u"nB0", TRUE));
    });
}

// Threads insert into both directories at once, far more names than the bound; the volume
// never holds more than 256, each entry once, in its own table.
TEST_F(NameCacheTest, ConcurrentInsertsKeepTheVolumeAtItsBound) {
    // 8 * 300 = 2400 different names, over nine times the bound, so most inserts also evict an
    // entry.
    constexpr int Threads = 8, PerThread = 300;
    std::vector<std::function<void()>> bodies;
    std::atomic<int> failures{0};
    for (int t = 0; t < Threads; t++) {
        // The thread number is captured by value, because the loop variable has moved on and gone
        // by the time the bodies run.
        bodies.push_back([&, t] {
            for (int i = 0; i < PerThread; i++) {
                // Digits are written lowest first: thread 2 with i = 123 makes tc-321. Three
                // digits cover i up to 299, so no two inserts share a name.
                std::u16string name = u"t" + std::u16string(1, (char16_t)(u'a' + t)) + u"-" +
                                      std::u16string(1, (char16_t)(u'0' + i % 10)) +
                                      std::u16string(1, (char16_t)(u'0' + i / 10 % 10)) +
                                      std::u16string(1, (char16_t)(u'0' + i / 100));
                // 6 + 30 characters take 72 bytes, well over the inline limit.
                if (i % 7 == 0) name += std::u16string(30, u'x');  // pooled names too
                PLINK_OBJECT link = (t + i) % 2 ? dir_ : root_;
                if (Insert(link, name) != STATUS_SUCCESS) failures++;
                // Checked after every insert while the others run, so even a brief overshoot
                // visible under the mutex counts as a failure.
                if (Count() > NAME_CACHE_VOLUME_LIMIT) failures++;
            }
        });
    }
    std::vector<PETHREAD> threads;
    // Each thread gets a pointer to its element of the vector, so all bodies are added before the
    // first thread starts; growing the vector later would move them.
    for (auto& body : bodies) threads.push_back(StartThread(&body));
    for (PETHREAD thread : threads) Join(thread);
    EXPECT_EQ(failures.load(), 0) << "every insert succeeds and the bound holds";
    RunAsSystemThread([&] {
        std::vector<std::u16string> entries = Entries();
        EXPECT_EQ(entries.size(), (size_t)NAME_CACHE_VOLUME_LIMIT);
        // Sorting brings equal names together, so std::unique returns the end only if there are no
        // duplicates.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
        NameCachePurgeVolume(vcb_);
        EXPECT_TRUE(Entries().empty());
        EXPECT_TRUE(RtlIsGenericTableEmpty(&root_->NameCacheTable));
        EXPECT_TRUE(RtlIsGenericTableEmpty(&dir_->NameCacheTable));
    });
}

TEST_F(NameCacheTest, PurgingALinkOrDeletingItTakesItsEntriesOnly) {
    RunAsSystemThread([&] {
        ASSERT_EQ(Insert(root_, u"kept"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(dir_, u"one"), STATUS_SUCCESS);
        // Thirty characters take 60 bytes, so each purge here has both an inline and a pooled name
        // to release.
        ASSERT_EQ(Insert(dir_, std::u16string(30, u'l')), STATUS_SUCCESS);
        NameCachePurgeTable(dir_);
        EXPECT_EQ(Entries(), std::vector<std::u16string>{u"kept"});
        ASSERT_EQ(Insert(dir_, u"again"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(dir_, std::u16string(30, u'm')), STATUS_SUCCESS);
        // Fetched first, because the link cannot be read once it is deleted. The link goes before
        // the record it refers to.
        PFCB directory = dir_->Fcb;
        FsDeleteLink(NULL, dir_);
        FsDeleteFcb(NULL, directory);
        EXPECT_EQ(Entries(), std::vector<std::u16string>{u"kept"}) << "the deleted link's entries went with it";
    });
}

TEST_F(NameCacheTest, AFailedAllocationFailsTheInsertWithNothingChanged) {
    // A short name needs only its node from the lookaside list; the 21-character one also needs a
    // pool buffer. Each row thus fails a different step of the insert.
    struct {
        const char* Routine;
        std::u16string Name;
    } rows[] = {
        {"ExAllocateFromPagedLookasideList", u"node"},
        {"ExAllocatePoolWithTag", std::u16string(21, u'n')},
    };
    RunAsSystemThread([&] {
        ASSERT_EQ(Insert(dir_, u"before"), STATUS_SUCCESS);
        for (const auto& row : rows) {
            SIZE_T pool = PlatPoolOutstandingBytes(VEXO_NAME_CACHE_TAG);
            PlatFaultInject(row.Routine, 1, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(Insert(dir_, row.Name), STATUS_INSUFFICIENT_RESOURCES) << row.Routine;
            // Cleared before the checks, so that the injected failure cannot affect them or the
            // next row.
            PlatFaultClear(row.Routine);
            EXPECT_FALSE(Contains(dir_, row.Name, FALSE)) << row.Routine;
            EXPECT_EQ(Entries(), std::vector<std::u16string>{u"before"}) << row.Routine;
            // More bytes than before would mean that the failed insert kept a node or a name
            // buffer.
            EXPECT_LE(PlatPoolOutstandingBytes(VEXO_NAME_CACHE_TAG), pool) << row.Routine;
        }
        // The name that failed goes in now, so the failed attempt left nothing behind that blocks
        // it.
        ASSERT_EQ(Insert(dir_, std::u16string(21, u'n')), STATUS_SUCCESS) << "the same insert succeeds afterwards";
    });
}

}  // namespace
