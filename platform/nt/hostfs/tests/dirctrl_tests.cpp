// Listings with patterns (DOS wildcards included), every directory class, restart scan,
// single entries and resumption across buffers too small for the whole listing; change
// notifications of creates, renames, writes and deletes, and a waiting one cancelled.
#include "hostfstest.h"

#include <algorithm>
#include <atomic>

class HostFsDirectoryTest : public HostFsTest {
protected:
    // The names are created out of order and in mixed case, so a listing that comes out sorted
    // owes nothing to the order of creation. With "." and ".." the directory lists seven entries.
    void MakeTree() {
        MakeDirectory(u"\\list");
        for (const char16_t* name : {u"alpha.txt", u"Beta.TXT", u"gamma.doc", u"delta", u"epsilon.txt.bak"}) {
            MakeFile(u"\\list\\" + std::u16string(name));
        }
    }
    // A failed assertion in here ends just this helper and not the test that called it.
    void OpenList(TEST_OPEN* Dir) {
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        args.Options = FILE_DIRECTORY_FILE;
        ASSERT_EQ(Dir->Create(u"\\list", args), STATUS_SUCCESS);
    }
    // Every name of the listing, one query after another into buffers of the length.
    std::vector<std::u16string> ListAll(TEST_OPEN* Dir, FILE_INFORMATION_CLASS Class, ULONG Length,
                                        const std::u16string* Pattern, ULONG* Queries = NULL) {
        std::vector<std::u16string> names;
        std::vector<UCHAR> buffer;
        // The pattern is passed with the first query alone. Later ones pass NULL and rely on the
        // handle remembering both the pattern and its place in the listing.
        for (ULONG query = 0;; query++) {
            NTSTATUS status = Dir->List(Class, Length, query ? NULL : Pattern, 0, &buffer);
            // Both statuses end the loop normally: STATUS_NO_SUCH_FILE when the first query
            // matches nothing, STATUS_NO_MORE_FILES when a listing that had entries runs out.
            if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) break;
            EXPECT_EQ(status, STATUS_SUCCESS);
            // An unexpected failure is recorded once and ends the loop, which has no other bound.
            if (!NT_SUCCESS(status)) break;
            for (const std::u16string& name : TestListedNames(Class, buffer)) names.push_back(name);
            // Counts the queries that returned entries, not the last one that found the end. It is
            // left untouched if none did, so the caller sets it to 0 first.
            if (Queries) *Queries = query + 1;
        }
        return names;
    }
};

// Names are in the order the listing must give them; an empty list means that the query itself
// answers STATUS_NO_SUCH_FILE.
struct PATTERN_CASE {
    const char16_t* Pattern;
    std::vector<std::u16string> Names;
};

TEST_F(HostFsDirectoryTest, PatternsSelectTheNamesIgnoringCase) {
    const PATTERN_CASE cases[] = {
        {u"*", {u".", u"..", u"alpha.txt", u"Beta.TXT", u"delta", u"epsilon.txt.bak", u"gamma.doc"}},
        {u"*.txt", {u"alpha.txt", u"Beta.TXT"}},
        {u"*.TXT", {u"alpha.txt", u"Beta.TXT"}},
        {u"?????", {u"delta"}},
        {u"<.txt", {u"alpha.txt", u"Beta.TXT"}},  // DOS star: up to the last dot
        {u"delta\"", {u"delta"}},                 // DOS dot: matches the end
        {u"GAMMA.DOC", {u"gamma.doc"}},
        {u"*.txt*", {u"alpha.txt", u"Beta.TXT", u"epsilon.txt.bak"}},
        {u"zeta", {}},
    };
    Run([&] {
        MakeTree();
        for (const PATTERN_CASE& c : cases) {
            SCOPED_TRACE(std::string(c.Pattern, c.Pattern + std::char_traits<char16_t>::length(c.Pattern)));
            TEST_OPEN dir(volume_);
            OpenList(&dir);
            std::u16string pattern = c.Pattern;
            std::vector<UCHAR> buffer;
            // 4096 bytes hold the whole listing, so one query returns every match and the next
            // one, sent without a pattern, must answer STATUS_NO_MORE_FILES.
            NTSTATUS status = dir.List(FileBothDirectoryInformation, 4096, &pattern, 0, &buffer);
            EXPECT_EQ(status, c.Names.empty() ? STATUS_NO_SUCH_FILE : STATUS_SUCCESS);
            EXPECT_EQ(TestListedNames(FileBothDirectoryInformation, buffer), c.Names);
            if (!c.Names.empty()) {
                EXPECT_EQ(dir.List(FileBothDirectoryInformation, 4096, NULL, 0, &buffer), STATUS_NO_MORE_FILES);
            }
        }
    });
}

TEST_F(HostFsDirectoryTest, SmallBuffersResumeWhereTheLastEndedInEveryClass) {
    const FILE_INFORMATION_CLASS classes[] = {FileDirectoryInformation, FileFullDirectoryInformation,
                                              FileBothDirectoryInformation, FileNamesInformation,
                                              FileIdBothDirectoryInformation};
    Run([&] {
        MakeTree();
        TEST_OPEN whole(volume_);
        OpenList(&whole);
        // One large query gives the reference, and each class must then produce the same names in
        // the same order through small buffers. A skipped or repeated entry at a buffer's edge
        // would make the lists differ.
        std::vector<std::u16string> expected = ListAll(&whole, FileDirectoryInformation, 65536, NULL);
        // The five files of MakeTree plus "." and "..".
        ASSERT_EQ(expected.size(), 7u);
        for (FILE_INFORMATION_CLASS infoClass : classes) {
            SCOPED_TRACE("class " + std::to_string(infoClass));
            TEST_OPEN dir(volume_);
            OpenList(&dir);
            ULONG queries = 0;
            // Room for one entry with the longest name, not two.
            EXPECT_EQ(ListAll(&dir, infoClass, 140, NULL, &queries), expected);
            // Shows that the listing really was split. Even FileNamesInformation, the class with
            // the smallest records, needs 7 × 12 bytes of fixed parts and 98 bytes of names, 182
            // in all against the 140 given.
            EXPECT_GT(queries, 1u);
        }
        // A name larger than the buffer is cut, with STATUS_BUFFER_OVERFLOW, and not repeated.
        TEST_OPEN cut(volume_);
        OpenList(&cut);
        std::u16string pattern = u"epsilon*";
        std::vector<UCHAR> buffer;
        // The fixed part of this class takes 12 of the 20 bytes. The 8 left hold four characters,
        // so epsilon.txt.bak comes back as "epsi".
        EXPECT_EQ(cut.List(FileNamesInformation, 20, &pattern, 0, &buffer), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(TestListedNames(FileNamesInformation, buffer), std::vector<std::u16string>{u"epsi"});
        // The cut entry counts as returned: the scan has moved past it, and the rest of its name
        // is not delivered later.
        EXPECT_EQ(cut.List(FileNamesInformation, 20, NULL, 0, &buffer), STATUS_NO_MORE_FILES);
    });
}

TEST_F(HostFsDirectoryTest, RestartScanAndSingleEntries) {
    Run([&] {
        MakeTree();
        TEST_OPEN dir(volume_);
        OpenList(&dir);
        std::u16string pattern = u"*.txt";
        std::vector<UCHAR> buffer;
        // The buffer has room for both matches, so the flag and not the space limits the answer to
        // one. The next call must go on with Beta.TXT and not start over.
        ASSERT_EQ(dir.List(FileNamesInformation, 4096, &pattern, SL_RETURN_SINGLE_ENTRY, &buffer), STATUS_SUCCESS);
        EXPECT_EQ(TestListedNames(FileNamesInformation, buffer), std::vector<std::u16string>{u"alpha.txt"});
        ASSERT_EQ(dir.List(FileNamesInformation, 4096, NULL, SL_RETURN_SINGLE_ENTRY, &buffer), STATUS_SUCCESS);
        EXPECT_EQ(TestListedNames(FileNamesInformation, buffer), std::vector<std::u16string>{u"Beta.TXT"});
        // A restart keeps the pattern unless it names a new one, and sees files made since.
        MakeFile(u"\\list\\aardvark.txt");
        // With no single-entry flag this time, the restart returns every match at once.
        // aardvark.txt comes first, so the directory was read again and not replayed from the
        // earlier scan.
        ASSERT_EQ(dir.List(FileNamesInformation, 4096, NULL, SL_RESTART_SCAN, &buffer), STATUS_SUCCESS);
        EXPECT_EQ(TestListedNames(FileNamesInformation, buffer),
                  (std::vector<std::u16string>{u"aardvark.txt", u"alpha.txt", u"Beta.TXT"}));
        std::u16string other = u"g*";
        // A pattern given together with a restart replaces the remembered "*.txt".
        ASSERT_EQ(dir.List(FileNamesInformation, 4096, &other, SL_RESTART_SCAN, &buffer), STATUS_SUCCESS);
        EXPECT_EQ(TestListedNames(FileNamesInformation, buffer), std::vector<std::u16string>{u"gamma.doc"});
        // Only directories are listed; the record's fixed part must fit.
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\list\\delta"), STATUS_SUCCESS);
        EXPECT_EQ(file.List(FileNamesInformation, 4096, NULL, 0, &buffer), STATUS_INVALID_PARAMETER);
        // Eight bytes cannot hold even the fixed part of a record, which is a different failure
        // from a name that is cut. The restart keeps the end of the previous scan from being the
        // reason for an error, here and in the next call.
        EXPECT_EQ(dir.List(FileDirectoryInformation, 8, NULL, SL_RESTART_SCAN, &buffer), STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(dir.List(FileBasicInformation, 4096, NULL, SL_RESTART_SCAN, &buffer), STATUS_INVALID_INFO_CLASS);
    });
}

TEST_F(HostFsDirectoryTest, EntriesCarryTheFilesSizesAndAttributes) {
    Run([&] {
        MakeTree();
        MakeFile(u"\\list\\sized", "12345");
        TEST_OPEN dir(volume_);
        OpenList(&dir);
        std::u16string pattern = u"sized";
        std::vector<UCHAR> buffer;
        ASSERT_EQ(dir.List(FileIdBothDirectoryInformation, 4096, &pattern, 0, &buffer), STATUS_SUCCESS);
        // The entry points into the buffer, so the buffer must not be reused for another query
        // until the last check below is done.
        auto entry = (PFILE_ID_BOTH_DIR_INFORMATION)buffer.data();
        // An offset of 0 marks the last record, and the exact name matches one file, so the first
        // record is also the last.
        EXPECT_EQ(entry->NextEntryOffset, 0u);
        EXPECT_EQ(entry->EndOfFile.QuadPart, 5);
        EXPECT_EQ(entry->FileAttributes, (ULONG)FILE_ATTRIBUTE_ARCHIVE);
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\list\\sized"), STATUS_SUCCESS);
        // The listing's file id must equal the index number that an open handle reports, so that a
        // caller can match entries to open files. The creation time is compared for the same
        // agreement between the two routes.
        EXPECT_EQ(entry->FileId.QuadPart,
                  file.QueryRecord<FILE_INTERNAL_INFORMATION>(FileInternalInformation).IndexNumber.QuadPart);
        EXPECT_EQ(entry->CreationTime.QuadPart,
                  file.QueryRecord<FILE_BASIC_INFORMATION>(FileBasicInformation).CreationTime.QuadPart);
    });
}

TEST_F(HostFsDirectoryTest, ChangeNotificationsReportWhatChanged) {
    Run([&] {
        MakeTree();
        TEST_OPEN dir(volume_);
        OpenList(&dir);
        // The first request fixes the filter; changes after it are buffered for the next.
        auto first = dir.StartNotify(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE, FALSE, 4096);
        // Nothing has changed since the request was made, so it must still be waiting. This also
        // shows that the files MakeTree made before it are not reported.
        EXPECT_FALSE(first->Completed());
        // Completes the waiting request. The name comes back relative to the watched directory, as
        // "new" and not "\list\new".
        MakeFile(u"\\list\\new");
        ASSERT_TRUE(first->WaitCompleted());
        EXPECT_EQ(first->Status(), STATUS_SUCCESS);
        EXPECT_EQ(TEST_OPEN::Changes(first.get()),
                  (std::vector<std::pair<ULONG, std::u16string>>{{FILE_ACTION_ADDED, u"new"}}));

        {
            // The block closes the file before the second request is made. No request is waiting
            // meanwhile, so what happens here has to be buffered on the directory's handle.
            TEST_OPEN file(volume_);
            ASSERT_EQ(file.Create(u"\\list\\alpha.txt"), STATUS_SUCCESS);
            ASSERT_EQ(file.Write(0, "grown"), STATUS_SUCCESS);
            ASSERT_EQ(file.Rename(u"\\list\\renamed.txt", FALSE), STATUS_SUCCESS);
        }
        TEST_OPEN doomed(volume_);
        TEST_CREATE del;
        del.Disposition = FILE_OPEN;
        del.Options = FILE_DELETE_ON_CLOSE;
        ASSERT_EQ(doomed.Create(u"\\list\\delta", del), STATUS_SUCCESS);
        // The removal is reported once this last handle closes and the file really goes, not when
        // it is opened with the delete option.
        doomed.Close();
        auto second = dir.StartNotify(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE, FALSE, 4096);
        ASSERT_TRUE(second->WaitCompleted());
        // One answer carries all the buffered changes in order. The write came before the rename
        // but is expected after it and under the new name, so its size change is not reported at
        // the moment of the write. The rename gives a pair of records, old name and then new.
        EXPECT_EQ(TEST_OPEN::Changes(second.get()), (std::vector<std::pair<ULONG, std::u16string>>{
                                                        {FILE_ACTION_RENAMED_OLD_NAME, u"alpha.txt"},
                                                        {FILE_ACTION_RENAMED_NEW_NAME, u"renamed.txt"},
                                                        {FILE_ACTION_MODIFIED, u"renamed.txt"},
                                                        {FILE_ACTION_REMOVED, u"delta"},
                                                    }));
    });
}

TEST_F(HostFsDirectoryTest, AWaitingNotificationEndsWithItsCancelOrItsHandle) {
    Run([&] {
        MakeTree();
        TEST_OPEN dir(volume_);
        OpenList(&dir);
        auto waiting = dir.StartNotify(FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, 4096);
        std::atomic<bool> cancelled{false};
        Race({[&] {
            // IoCancelIrp returns TRUE when it found a cancel routine and called it. The check
            // therefore shows that the request was waiting in a cancellable state and had not
            // already completed.
            EXPECT_TRUE(IoCancelIrp(waiting->Irp()));
            cancelled = true;
        }});
        // Waits for the completion before looking at the status, which means nothing until the
        // request has ended.
        ASSERT_TRUE(waiting->WaitCompleted());
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(waiting->Status(), STATUS_CANCELLED);
        // The same handle takes a new request after the cancel, so cancelling ends one request and
        // not the watching itself.
        auto closing = dir.StartNotify(FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, 4096);
        EXPECT_FALSE(closing->Completed());
        // Cleaning up the handle must complete the request still waiting on it, or its IRP would
        // outlast the handle. The status differs from that of a cancel, so the caller can tell the
        // two endings apart.
        EXPECT_EQ(dir.Cleanup(), STATUS_SUCCESS);
        ASSERT_TRUE(closing->WaitCompleted());
        EXPECT_EQ(closing->Status(), STATUS_NOTIFY_CLEANUP);
    });
}
