// NtQueryDirectoryFile as programs call it: the I/O manager's class, length and access checks
// before a driver sees a query, the pattern and flags it carries, the listing buffer laid out
// as the device asks, a query on an asynchronous file completed later through the caller's
// event; and listings of a C: folder with a pattern on the first call, restarts, single
// entries, resumption across small buffers, and threads sharing one handle.
#include "iotest.h"

#include <user_buffer.h>

#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handle is written to program memory, because the service is called as a program would call
// it. A notification event stays signalled after a wait, until something clears it.
HANDLE UserEvent(BOOLEAN Signalled) {
    UserBuffer<HANDLE> event;
    EXPECT_EQ(NtCreateEvent(event, EVENT_ALL_ACCESS, NULL, NotificationEvent, Signalled), STATUS_SUCCESS);
    return *event;
}

struct QUERY_SEEN {
    UCHAR Minor = 0;
    UCHAR Flags = 0;
    FILE_INFORMATION_CLASS Class = (FILE_INFORMATION_CLASS)0;
    ULONG Length = 0;
    std::u16string Pattern;
    // Tells a query without a pattern from one with an empty pattern, as both leave Pattern empty.
    BOOLEAN HadPattern = FALSE;
};

// Serve notes in seen_ what each query carried, and the tests compare it after the call. It either
// answers at once or, with pend_ set, hands the request over through pending_.
class DirectoryQueryTest : public IoServingTest {
protected:
    // Fills the listing buffer with 'D' and answers 8 bytes of it, or leaves the query
    // pending for the test to complete.
    NTSTATUS Serve(PDEVICE_OBJECT DeviceObject, PIRP Irp) override {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // Other requests are refused before the count, so queries_ stands for directory queries
        // alone.
        if (stack->MajorFunction != IRP_MJ_DIRECTORY_CONTROL) return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        queries_++;
        seen_.Minor = stack->MinorFunction;
        seen_.Flags = stack->Flags;
        seen_.Class = stack->Parameters.QueryDirectory.FileInformationClass;
        seen_.Length = stack->Parameters.QueryDirectory.Length;
        PUNICODE_STRING pattern = stack->Parameters.QueryDirectory.FileName;
        seen_.HadPattern = pattern != NULL;
        // Copied while the request is live; the string belongs to the request and may be gone once
        // it completes.
        seen_.Pattern = pattern ? std::u16string(pattern->Buffer, pattern->Length / sizeof(WCHAR)) : u"";
        if (pend_) {
            IoMarkIrpPending(Irp);
            // Stored once the request is marked pending, since the test may complete it as soon as
            // it has the pointer.
            pending_ = Irp;
            return STATUS_PENDING;
        }
        // Finds the listing buffer by the device's transfer method: the system buffer for buffered
        // I/O, the mapped MDL for direct I/O, and otherwise the caller's own address.
        PUCHAR buffer = Irp->AssociatedIrp.SystemBuffer && (DeviceObject->Flags & DO_BUFFERED_IO)
                            ? (PUCHAR)Irp->AssociatedIrp.SystemBuffer
                        : Irp->MdlAddress ? (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, 0)
                                          : (PUCHAR)Irp->UserBuffer;
        // Writes the full length but answers 8 bytes. The gap between the two lets a test see
        // whether the output was copied back by count or written in place.
        memset(buffer, 'D', seen_.Length);
        return IoTestFinish(Irp, STATUS_SUCCESS, 8);
    }

    HANDLE Open(ACCESS_MASK Access, ULONG Options) {
        HANDLE handle = NULL;
        // SYNCHRONIZE is added because an open for synchronous I/O needs it. With Options 0 the
        // same call gives an asynchronous file.
        EXPECT_EQ(IoTestUserCreate(u"\\Device\\IoTest", Access | SYNCHRONIZE, Options, FILE_OPEN, &handle), STATUS_SUCCESS);
        return handle;
    }

    QUERY_SEEN seen_;
    std::atomic<int> queries_{0};
    std::atomic<bool> pend_{false};
    std::atomic<PIRP> pending_{nullptr};
};

}  // namespace

TEST_F(DirectoryQueryTest, ClassLengthAndAccessAreCheckedBeforeTheDriverSeesAQuery) {
    // The first three rows hold a class that is no directory listing, one below the valid range
    // and one past it. The smallest length allowed is the size of the class's structure: one byte
    // less fails, while exactly sizeof(FILE_NAMES_INFORMATION) passes. The denied row has a good
    // class and length, so its access alone decides.
    struct CASE {
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } cases[] = {
        {FileBasicInformation, 256, FILE_LIST_DIRECTORY, STATUS_INVALID_INFO_CLASS},
        {(FILE_INFORMATION_CLASS)0, 256, FILE_LIST_DIRECTORY, STATUS_INVALID_INFO_CLASS},
        {FileMaximumInformation, 256, FILE_LIST_DIRECTORY, STATUS_INVALID_INFO_CLASS},
        {FileDirectoryInformation, sizeof(FILE_DIRECTORY_INFORMATION) - 1, FILE_LIST_DIRECTORY,
         STATUS_INFO_LENGTH_MISMATCH},
        {FileBothDirectoryInformation, sizeof(FILE_BOTH_DIR_INFORMATION) - 1, FILE_LIST_DIRECTORY,
         STATUS_INFO_LENGTH_MISMATCH},
        {FileNamesInformation, 0, FILE_LIST_DIRECTORY, STATUS_INFO_LENGTH_MISMATCH},
        {FileDirectoryInformation, 256, FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {FileNamesInformation, sizeof(FILE_NAMES_INFORMATION), FILE_LIST_DIRECTORY, STATUS_SUCCESS},
        {FileIdBothDirectoryInformation, 256, FILE_LIST_DIRECTORY, STATUS_SUCCESS},
    };
    for (const CASE& c : cases) {
        // The count runs on across the rows, so each row measures its own difference.
        int before = queries_;
        RunAsUser([&] {
            HANDLE handle = Open(c.Access, FILE_SYNCHRONOUS_IO_NONALERT);
            // As large as the largest length in the table, whatever length the call states.
            UserBuffer<UCHAR> buffer(256);
            UserBuffer<IO_STATUS_BLOCK> ioStatus;
            EXPECT_EQ(NtQueryDirectoryFile(handle, NULL, NULL, NULL, ioStatus, buffer, c.Length, c.Class, FALSE, NULL,
                                           FALSE),
                      c.Expected)
                << c.Class << " " << c.Length;
            NtClose(handle);
        });
        // A refused query must leave the driver untouched, and an accepted one must reach it
        // exactly once.
        EXPECT_EQ(queries_ - before, c.Expected == STATUS_SUCCESS ? 1 : 0) << c.Class;
    }
}

TEST_F(DirectoryQueryTest, PatternAndFlagsReachTheDriverAndTheListingComesBackAsTheDeviceAsks) {
    struct CASE {
        ULONG DeviceFlags;
        BOOLEAN Restart;
        BOOLEAN Single;
        const char16_t* Pattern;  // NULL: none
    } cases[] = {
        {DO_BUFFERED_IO, FALSE, FALSE, u"*.txt"},
        {DO_DIRECT_IO, TRUE, FALSE, NULL},
        {0, FALSE, TRUE, u"a?c"},
        {DO_BUFFERED_IO, TRUE, TRUE, u""},  // an empty pattern is none
    };
    for (const CASE& c : cases) {
        // Both transfer bits are cleared before the row's own is set, so a row with 0 gets a
        // device that asks for neither method.
        IoTestNamedDevice->Flags = (flags_ & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | c.DeviceFlags;
        RunAsUser([&] {
            HANDLE handle = Open(FILE_LIST_DIRECTORY, FILE_SYNCHRONOUS_IO_NONALERT);
            UserBuffer<UCHAR> buffer(128);
            // The buffer is 32 bytes longer than the length passed, and the fill shows any byte
            // written beyond what was due.
            memset(buffer, 'x', 128);
            UserBuffer<IO_STATUS_BLOCK> ioStatus;
            UserBuffer<UNICODE_STRING> pattern;
            UserBuffer<WCHAR> text = UserString(c.Pattern ? c.Pattern : u"");
            RtlInitUnicodeString(pattern, text);
            EXPECT_EQ(NtQueryDirectoryFile(handle, NULL, NULL, NULL, ioStatus, buffer, 96, FileDirectoryInformation,
                                           c.Single, c.Pattern ? pattern.get() : NULL, c.Restart),
                      STATUS_SUCCESS);
            EXPECT_EQ(ioStatus->Information, 8u);
            // Buffered output is copied back for the bytes answered only.
            ULONG written = c.DeviceFlags == DO_BUFFERED_IO ? 8 : 96;
            // With buffered I/O the 8 bytes answered arrive. With the other two methods the driver
            // writes to the caller's memory itself, so all 96 show up.
            EXPECT_EQ(std::string((char*)buffer.get(), written), std::string(written, 'D'));
            // The first byte after the expected output: index 8 for buffered I/O and 96 otherwise.
            EXPECT_EQ(buffer[written], 'x');
            NtClose(handle);
        });
        EXPECT_EQ(seen_.Minor, IRP_MN_QUERY_DIRECTORY);
        // Compared for equality, so a flag the caller did not ask for fails the test as well.
        EXPECT_EQ(seen_.Flags, (c.Restart ? SL_RESTART_SCAN : 0) | (c.Single ? SL_RETURN_SINGLE_ENTRY : 0));
        EXPECT_EQ(seen_.Class, FileDirectoryInformation);
        EXPECT_EQ(seen_.Length, 96u);
        // False for NULL and for an empty string alike, so the driver must see no pattern in
        // either case.
        EXPECT_EQ(seen_.HadPattern, c.Pattern && *c.Pattern);
        EXPECT_EQ(seen_.Pattern, c.Pattern ? c.Pattern : u"");
    }
}

TEST_F(DirectoryQueryTest, AnAsynchronousQueryCompletesLaterThroughTheCallersEventAndStatusBlock) {
    IoTestNamedDevice->Flags = (flags_ & ~DO_DIRECT_IO) | DO_BUFFERED_IO;
    pend_ = true;
    RunAsUser([&] {
        // No synchronous option, so the call may return while the query is still pending.
        HANDLE handle = Open(FILE_LIST_DIRECTORY, 0);
        // Starts signalled, so that the poll below can tell whether the call cleared it.
        HANDLE event = UserEvent(TRUE);
        UserBuffer<UCHAR> buffer(64);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        *ioStatus = {{STATUS_PENDING}, 0};
        UserBuffer<UNICODE_STRING> pattern;
        UserBuffer<WCHAR> text = UserString(u"*.log");
        RtlInitUnicodeString(pattern, text);
        ASSERT_EQ(NtQueryDirectoryFile(handle, event, NULL, NULL, ioStatus, buffer, 64, FileNamesInformation, FALSE,
                                       pattern, FALSE),
                  STATUS_PENDING);
        // The event was cleared for the request; the pattern outlives the call, for the driver.
        LARGE_INTEGER zero = {};
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &zero), STATUS_TIMEOUT);
        // Wipes the caller's text while the query is pending. The driver's pattern must still read
        // "*.log" afterwards, which it can only do from a copy.
        memset(text, 0, text.Bytes());
        // Taking the pointer makes this test the one that completes the request.
        PIRP irp = pending_.exchange(nullptr);
        ASSERT_NE(irp, nullptr);
        PUNICODE_STRING held = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDirectory.FileName;
        EXPECT_EQ(std::u16string(held->Buffer, held->Length / sizeof(WCHAR)), u"*.log");
        // Completed from a thread that is not the requester, so the status block, the output and
        // the event all have to find their way back to the caller.
        std::thread([=] {
            memset(irp->AssociatedIrp.SystemBuffer, 'L', 16);
            IoTestFinish(irp, STATUS_SUCCESS, 16);
        }).join();
        // Waits without a timeout. The status block and the buffer are read only after this, as
        // the event is what says they are filled in.
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Information, 16u);
        EXPECT_EQ(std::string((char*)buffer.get(), 16), std::string(16, 'L'));
        NtClose(event);
        NtClose(handle);
    });
}

TEST_F(DirectoryQueryTest, BadUserPointersFailTheQueryBeforeTheDriverSeesIt) {
    RunAsUser([&] {
        HANDLE handle = Open(FILE_LIST_DIRECTORY, FILE_SYNCHRONOUS_IO_NONALERT);
        UserBuffer<UCHAR> buffer(128);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        // Pool memory is no program's.
        auto kernelBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 128, TORV_POOL_TAG('T', 'd', 'i', 'r'));
        ASSERT_NE(kernelBuffer, nullptr);
        EXPECT_EQ(NtQueryDirectoryFile(handle, NULL, NULL, NULL, ioStatus, kernelBuffer, 128, FileDirectoryInformation,
                                       FALSE, NULL, FALSE),
                  STATUS_ACCESS_VIOLATION);
        UserBuffer<UNICODE_STRING> pattern;
        // Eight bytes, four characters: a well-formed length, so that the address of the text is
        // the one thing wrong.
        pattern->Length = pattern->MaximumLength = 8;
        // The structure itself lies in program memory and just its inner pointer leads to pool, so
        // the check has to follow the pointer and not stop at the structure.
        pattern->Buffer = (PWCH)kernelBuffer;
        EXPECT_EQ(NtQueryDirectoryFile(handle, NULL, NULL, NULL, ioStatus, buffer, 128, FileDirectoryInformation,
                                       FALSE, pattern, FALSE),
                  STATUS_ACCESS_VIOLATION);
        ExFreePool(kernelBuffer);
        NtClose(handle);
    });
    // Counts for both calls above.
    EXPECT_EQ(queries_, 0);
}

namespace {

// A folder of C: with a few files, listed by a program.
class CDirectoryTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsUser([&] {
            MakeDirectory(u"\\??\\C:\\list");
            // The files are created in an order other than the alphabetical one, and one name has
            // capitals, so that the tests can see both sorting and case rules.
            for (const char16_t* name : {u"alpha.txt", u"beta.txt", u"gamma.log", u"delta.txt", u"Epsilon.TXT"})
                MakeFile(std::u16string(u"\\??\\C:\\list\\") + name);
        });
    }

    static NTSTATUS Create(const std::u16string& Path, ULONG Options, ULONG Disposition, PHANDLE Handle,
                           ACCESS_MASK Access = FILE_LIST_DIRECTORY | SYNCHRONIZE) {
        return IoTestUserCreate(Path, Access, Options, Disposition, Handle);
    }
    // FILE_CREATE fails if the name exists, so the fixture counts on a volume without this folder.
    // An ASSERT here leaves just this helper.
    static void MakeDirectory(const std::u16string& Path) {
        HANDLE handle;
        ASSERT_EQ(Create(Path, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_CREATE, &handle),
                  STATUS_SUCCESS);
        NtClose(handle);
    }
    static void MakeFile(const std::u16string& Path) {
        HANDLE handle;
        ASSERT_EQ(Create(Path, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_CREATE, &handle,
                         FILE_GENERIC_WRITE),
                  STATUS_SUCCESS);
        NtClose(handle);
    }
    // Synchronous by default; passing 0 gives an asynchronous handle.
    static HANDLE OpenList(ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        HANDLE handle = NULL;
        EXPECT_EQ(Create(u"\\??\\C:\\list", FILE_DIRECTORY_FILE | Options, FILE_OPEN, &handle), STATUS_SUCCESS);
        return handle;
    }

    // One query's names (FileNamesInformation), its status in *Status.
    static std::vector<std::u16string> Query(HANDLE Handle, ULONG Length, const char16_t* Pattern, BOOLEAN Restart,
                                             BOOLEAN Single, NTSTATUS* Status) {
        UserBuffer<UCHAR> buffer(Length);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        UserBuffer<UNICODE_STRING> pattern;
        UserBuffer<WCHAR> text = UserString(Pattern ? Pattern : u"");
        RtlInitUnicodeString(pattern, text);
        *Status = NtQueryDirectoryFile(Handle, NULL, NULL, NULL, ioStatus, buffer, Length, FileNamesInformation, Single,
                                       Pattern ? pattern.get() : NULL, Restart);
        // A failed query gives an empty list, so callers tell the end of a listing from an error
        // by *Status.
        std::vector<std::u16string> names;
        if (!NT_SUCCESS(*Status)) return names;
        // Each entry gives the distance to the next, counted from its own start, and 0 marks the
        // last one.
        for (ULONG offset = 0;;) {
            auto entry = (PFILE_NAMES_INFORMATION)(buffer.get() + offset);
            // The name has no terminator; its length is given in bytes.
            names.emplace_back(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
            if (!entry->NextEntryOffset) break;
            offset += entry->NextEntryOffset;
        }
        return names;
    }
};

using Names = std::vector<std::u16string>;

}  // namespace

TEST_F(CDirectoryTest, ThePatternOfTheFirstQueryHoldsUntilARestartGivesANewOne) {
    RunAsUser([&] {
        HANDLE handle = OpenList();
        NTSTATUS status;
        // The pattern in capitals also finds the lower-case names, and "Epsilon.TXT" sorts after
        // "delta.txt", so neither matching nor order depends on case.
        EXPECT_EQ(Query(handle, 4096, u"*.TXT", FALSE, FALSE, &status),
                  (Names{u"alpha.txt", u"beta.txt", u"delta.txt", u"Epsilon.TXT"}));
        EXPECT_EQ(status, STATUS_SUCCESS);
        // A later pattern without a restart is ignored; the listing is at its end.
        EXPECT_TRUE(Query(handle, 4096, u"*.log", FALSE, FALSE, &status).empty());
        EXPECT_EQ(status, STATUS_NO_MORE_FILES);
        EXPECT_EQ(Query(handle, 4096, u"*.log", TRUE, FALSE, &status), Names{u"gamma.log"});
        // A restart without a pattern keeps the last one.
        EXPECT_EQ(Query(handle, 4096, NULL, TRUE, FALSE, &status), Names{u"gamma.log"});
        NtClose(handle);
    });
}

TEST_F(CDirectoryTest, NoMatchOnTheFirstQueryIsNoSuchFileAndAtTheEndNoMoreFiles) {
    RunAsUser([&] {
        HANDLE handle = OpenList();
        NTSTATUS status;
        // The same empty outcome has two statuses. The first query on a handle says that nothing
        // matches, and the next, with the pattern still held, says that the listing is over.
        Query(handle, 4096, u"*.doc", FALSE, FALSE, &status);
        EXPECT_EQ(status, STATUS_NO_SUCH_FILE);
        Query(handle, 4096, NULL, FALSE, FALSE, &status);
        EXPECT_EQ(status, STATUS_NO_MORE_FILES);
        NtClose(handle);
    });
}

TEST_F(CDirectoryTest, SmallBuffersAndSingleEntriesResumeWhereTheLastQueryEndedWithNothingLostOrRepeated) {
    // The two dot entries come first, then the names in an order that ignores case; by character
    // code "Epsilon.TXT" would come before "alpha.txt".
    const Names all = {u".", u"..", u"alpha.txt", u"beta.txt", u"delta.txt", u"Epsilon.TXT", u"gamma.log"};
    struct CASE {
        ULONG Length;
        BOOLEAN Single;
    } cases[] = {{40, FALSE}, {64, FALSE}, {4096, TRUE}, {sizeof(FILE_NAMES_INFORMATION) + 20, FALSE}};
    for (const CASE& c : cases) {
        RunAsUser([&] {
            HANDLE handle = OpenList();
            Names listed;
            NTSTATUS status = STATUS_SUCCESS;
            // Seven entries take at most seven queries and one more to see the end. The limit of
            // 20 stops a listing that keeps repeating, and the status check after the loop then
            // fails.
            for (int query = 0; query < 20; query++) {
                Names names = Query(handle, c.Length, NULL, FALSE, c.Single, &status);
                if (status == STATUS_NO_MORE_FILES) break;
                ASSERT_EQ(status, STATUS_SUCCESS) << c.Length;
                if (c.Single) {
                    EXPECT_EQ(names.size(), 1u);
                }
                listed.insert(listed.end(), names.begin(), names.end());
            }
            EXPECT_EQ(status, STATUS_NO_MORE_FILES);
            // Compares order as well as content, so a lost, repeated or misplaced entry fails.
            EXPECT_EQ(listed, all) << c.Length;
            NtClose(handle);
        });
    }
}

TEST_F(CDirectoryTest, AQueryOnAFileIsInvalidAndOnAnAsynchronousFolderSetsTheEvent) {
    RunAsUser([&] {
        HANDLE file;
        // The default access includes FILE_LIST_DIRECTORY, which is the same bit as FILE_READ_DATA
        // on a file. The query therefore passes the access check and is refused because this is no
        // folder.
        ASSERT_EQ(Create(u"\\??\\C:\\list\\alpha.txt", FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                         FILE_OPEN, &file),
                  STATUS_SUCCESS);
        NTSTATUS status;
        Query(file, 4096, NULL, FALSE, FALSE, &status);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        NtClose(file);

        HANDLE handle = OpenList(0);
        HANDLE event = UserEvent(FALSE);
        UserBuffer<UCHAR> buffer(4096);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        *ioStatus = {{STATUS_PENDING}, 0};
        status = NtQueryDirectoryFile(handle, event, NULL, NULL, ioStatus, buffer, 4096, FileBothDirectoryInformation,
                                      FALSE, NULL, FALSE);
        // An asynchronous handle allows either answer. The event is signalled in both cases, so
        // the wait below holds whichever way the query went.
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_PENDING) << std::hex << status;
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Status, STATUS_SUCCESS);
        auto first = (PFILE_BOTH_DIR_INFORMATION)buffer.get();
        EXPECT_EQ(std::u16string(first->FileName, first->FileNameLength / sizeof(WCHAR)), u".");
        EXPECT_TRUE(first->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        NtClose(event);
        NtClose(handle);
    });
}

TEST_F(CDirectoryTest, ThreadsSharingOneSynchronousHandleTakeEachEntryOnce) {
    RunAsUser([&] {
        // The two letters are i % 26 and i / 26, so no two names are alike: 0 gives "aa", 25 gives
        // "za" and 26 gives "ab".
        for (int i = 0; i < 60; i++) MakeFile(u"\\??\\C:\\list\\extra" + std::u16string(1, u'a' + i % 26) +
                                              std::u16string(1, u'a' + i / 26));
        HANDLE handle = OpenList();
        std::mutex lock;
        std::vector<std::u16string> taken;
        std::vector<std::thread> threads;
        // Taken here because the new threads start outside the program's process and have to be
        // brought into it before they can use its handle.
        PEPROCESS process = PsGetCurrentProcess();
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&] {
                PlatRunInProcess(process, [&] {
                    for (;;) {
                        NTSTATUS status;
                        // Asks for a single entry, so that the threads take turns often on the
                        // position they share through the handle.
                        Names names = Query(handle, 256, NULL, FALSE, TRUE, &status);
                        // Each thread goes on until it is told itself that the listing is over.
                        if (status == STATUS_NO_MORE_FILES) return;
                        ASSERT_EQ(status, STATUS_SUCCESS);
                        // Guards the shared list alone. It is taken after the query, so the
                        // queries themselves still run against each other.
                        std::lock_guard<std::mutex> guard(lock);
                        taken.insert(taken.end(), names.begin(), names.end());
                    }
                });
            });
        }
        // The handle is closed only when no thread can still be querying it.
        for (std::thread& thread : threads) thread.join();
        NtClose(handle);
        // The two dot entries, the five files from SetUp and the 60 made here: 67.
        EXPECT_EQ(taken.size(), 2u + 5u + 60u);
        // The set drops duplicates, so equal sizes mean that no entry was taken twice. Together
        // with the count above, none was lost either.
        EXPECT_EQ(std::set<std::u16string>(taken.begin(), taken.end()).size(), taken.size());
    });
}
