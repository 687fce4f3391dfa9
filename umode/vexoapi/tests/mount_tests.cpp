// A mount's records: the open, cleanup, flush and close handlers' calls into the callback
// record, and the final clean-up when the last worker of a mount's pool leaves, served through
// a real channel.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mountrecords.h"
#include "servingtest.h"
#include "testfs.h"

namespace {

// The slots an open or a close calls, faked to show their arguments.
std::vector<std::string> SlotCalls;
// Scripted answers of the fakes, shared by the tests. SetUp puts all four back to NO_ERROR, so a
// failure set by one test cannot leak into the next.
DWORD OpenResult = NO_ERROR;
DWORD SizesResult = NO_ERROR;
DWORD SecurityResult = NO_ERROR;
DWORD AttributesResult = NO_ERROR;

// Leaves the three record slots untouched and logs the call as one string, so a test compares
// whole calls, arguments and order together. The disposition is not passed here, unlike in
// FakeOpenFile, which logs it last.
DWORD FakeCreateFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, PCWSTR Name, ULONG NameLength, ULONG DesiredAccess,
                     ULONG FileAttributes, ULONG ShareAccess) {
    SlotCalls.push_back("create " + Narrow(Name, NameLength) + " " + Hex(DesiredAccess) + " " + Hex(FileAttributes) +
                        " " + Hex(ShareAccess));
    return OpenResult;
}

DWORD FakeOpenFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG OpenCount, PCWSTR Name, ULONG NameLength,
                   ULONG DesiredAccess, ULONG FileAttributes, ULONG ShareAccess, ULONG Disposition) {
    SlotCalls.push_back("open " + std::to_string(OpenCount) + " " + Narrow(Name, NameLength) + " " +
                        Hex(DesiredAccess) + " " + Hex(FileAttributes) + " " + Hex(ShareAccess) + " " +
                        std::to_string(Disposition));
    return OpenResult;
}

DWORD FakeSetFileSecurity(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG Information, PSECURITY_DESCRIPTOR,
                          ULONG Length) {
    SlotCalls.push_back("security " + Hex(Information) + " " + std::to_string(Length));
    return SecurityResult;
}

// Fails on every call, so the NO_ERROR that CleanupsAndFlushes expects shows that the cleanup
// handler does not pass this answer on.
DWORD FakeCleanupFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG HandlesNotCleanedUp) {
    SlotCalls.push_back("cleanup " + std::to_string(HandlesNotCleanedUp));
    return ERROR_GEN_FAILURE;
}

// A null FileSlot is how the flush of a whole volume reaches the slot. The error is expected to
// come back unchanged from the flush handler, in contrast to cleanup.
DWORD FakeFlushFile(PVOID*, VexoFileInfo** FileSlot) {
    SlotCalls.push_back(FileSlot ? "flush file" : "flush volume");
    return ERROR_WRITE_PROTECT;
}


DWORD FakeSetFileSizes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const LONGLONG* AllocationSize,
                       const LONGLONG* EndOfFile) {
    SlotCalls.push_back("sizes " + SlotValue(AllocationSize) + " " + SlotValue(EndOfFile));
    return SizesResult;
}

// The "%#x" format writes zero as plain "0" and other values with the prefix, such as "0x20"; the
// expected strings in the tests depend on that spelling.
DWORD FakeSetFileAttributes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const ULONGLONG* CreationTime,
                            const ULONGLONG* LastAccessTime, const ULONGLONG* LastWriteTime,
                            const ULONGLONG* ChangeTime, ULONG FileAttributes) {
    char attributes[16];
    snprintf(attributes, sizeof(attributes), "%#x", FileAttributes);
    SlotCalls.push_back("attributes " + SlotTime(CreationTime) + " " + SlotTime(LastAccessTime) + " " +
                        SlotTime(LastWriteTime) + " " + SlotTime(ChangeTime) + " " + attributes);
    return AttributesResult;
}

// This slot returns nothing, so the one way it can disturb the handler is through the thread's
// last error. It leaves ERROR_GEN_FAILURE there, and the close handler has to set NO_ERROR after
// the call to meet the tests.
VOID FakeCloseFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG OpenCount, BOOL DeleteFile) {
    SlotCalls.push_back("close " + std::to_string(OpenCount) + (DeleteFile ? " delete" : ""));
    SetLastError(ERROR_GEN_FAILURE);
}

DWORD FakeCloseVolume(PVOID*, VexoHandleInfo**, ULONG OpenVolumeHandles) {
    SlotCalls.push_back("close volume " + std::to_string(OpenVolumeHandles));
    return ERROR_GEN_FAILURE;
}

// Starts from the record of FakeOpenSlots and replaces the slots whose arguments these tests
// check; the others keep what that record gave them.
VexoCallbackRecord FakeCloseSlots() {
    VexoCallbackRecord record = FakeOpenSlots();
    record.CreateFile = FakeCreateFile;
    record.OpenFile = FakeOpenFile;
    record.SetFileSecurity = FakeSetFileSecurity;
    record.CleanupFile = FakeCleanupFile;
    record.FlushFile = FakeFlushFile;
    record.SetFileSizes = FakeSetFileSizes;
    record.SetFileAttributes = FakeSetFileAttributes;
    record.CloseFile = FakeCloseFile;
    record.CloseVolume = FakeCloseVolume;
    return record;
}

// Joins the two halves into one count of 100-nanosecond units, the form in which the times appear
// in the logged calls, so the values can be compared directly.
ULONGLONG SystemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// Builds the close of one file handle. An AllocationSize of all ones means that no size is given.
// The flag byte follows the eight bytes of the size: 0x1 modified, 0x2 set last write, 0x4 set
// last access, 0x8 delete.
UMCB_REQUEST_RECORD CloseRecord(PHANDLE_RECORD Handle, ULONGLONG AllocationSize, UCHAR Flags,
                                const ULONGLONG* Times = nullptr) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = UMCB_REQ_CLOSE_FILE;
    request.SubKind = 2;
    request.FileContext = (ULONGLONG)(ULONG_PTR)Handle->File;
    request.HandleContext = (ULONGLONG)(ULONG_PTR)Handle;
    request.Specific.Ulonglong[0] = AllocationSize;
    request.Specific.Bytes[8] = Flags;
    // The two times travel as one parameter, last access first and last write second. The record
    // holds just their address, cut to 32 bits, so the buffer must lie low enough for that and
    // outlive the request.
    if (Times) SetParameter(&request, 0, (uint32_t)(ULONG_PTR)Times, 2 * sizeof(ULONGLONG));
    return request;
}

class RequestRecordTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SlotCalls.clear();
        OpenResult = SizesResult = SecurityResult = AttributesResult = NO_ERROR;
    }
    // Runs Body against a fresh mount with the fake slots. Body must close each file it opened,
    // because the file count is checked before the mount's reference is dropped. An ASSERT that
    // fails inside Body leaves just Body, so this check still runs and may report a second
    // failure.
    void InProgram(std::function<void(PMOUNT_CONTEXT)> Body) {
        RunAsProgram({}, [&] {
            VexoCallbackRecord slots = FakeCloseSlots();
            PMOUNT_CONTEXT mount = MountContextCreate(&slots);
            ASSERT_NE(mount, nullptr);
            Body(mount);
            EXPECT_EQ(FileCount(mount), 0u);
            MountContextDereference(mount);
        });
    }
};

// One close and the slot calls it should cause, in order. Attributes are those the file was opened
// with, which decide whether the archive bit still has to be set.
struct CLOSE_CASE {
    const char* Name;
    ULONG Attributes;
    ULONGLONG AllocationSize;
    UCHAR Flags;
    BOOLEAN WithTimes;  // last access 100, last write 200
    std::vector<std::string> Calls;
};

}  // namespace

// A close's size, archive bit and times come before the close slot; a delete calls only the
// close slot; whatever the slots answer, the driver is told of success.
TEST_F(RequestRecordTest, CallsTheSlotsItsFieldsAskFor) {
    const ULONGLONG none = ~0ULL;
    // The archive bit 0x20 is added to the file's attributes: 0x2 with flags 0x7 gives 0x22.
    // Attribute 0x80 means "normal" and is valid only alone, so a modified file with 0x80 becomes
    // 0x20 and not 0xa0. With 0x21 the bit is already there, so flag 0x1 by itself causes no
    // attributes call. In the logged calls "-" marks a value that is left alone.
    const CLOSE_CASE cases[] = {
        {"plain", 0x80, none, 0, FALSE, {"sizes - -", "close 1"}},
        {"allocation size", 0x80, 4096, 0, FALSE, {"sizes 4096 -", "close 1"}},
        {"delete", 0x80, 4096, 0x8 | 0x1 | 0x2, TRUE, {"close 1 delete"}},
        {"modified sets archive", 0x80, none, 0x1, FALSE, {"sizes - -", "attributes - - - - 0x20", "close 1"}},
        {"modified, archive already set", 0x21, none, 0x1, FALSE, {"sizes - -", "close 1"}},
        {"last write time", 0x21, none, 0x2, TRUE, {"sizes - -", "attributes - - 200 - 0x21", "close 1"}},
        {"last access time", 0x21, none, 0x4, TRUE, {"sizes - -", "attributes - 100 - - 0x21", "close 1"}},
        {"both times, modified", 0x2, none, 0x7, TRUE, {"sizes - -", "attributes - 100 200 - 0x22", "close 1"}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount) {
        ServerBuffer parameters;
        PULONGLONG times = (PULONGLONG)parameters.Data();
        times[0] = 100;
        times[1] = 200;
        for (const CLOSE_CASE& c : cases) {
            SlotCalls.clear();
            // Both slots fail in each case, yet the expected calls still run on to the close: a
            // failed size or attributes call must not keep the file open.
            SizesResult = ERROR_DISK_FULL;
            AttributesResult = ERROR_ACCESS_DENIED;
            PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f", c.Attributes);
            // Drops what the opening itself logged, so that the comparison sees the calls of the
            // close and nothing else.
            SlotCalls.clear();
            UMCB_REQUEST_RECORD request = CloseRecord(handle, c.AllocationSize, c.Flags, c.WithTimes ? times : nullptr);
            // Plants a stale error, so NO_ERROR afterwards can come only from the close handler's
            // own work and not from a value that happened to be there before.
            SetLastError(ERROR_INVALID_DATA);
            HandleCloseRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR) << c.Name;
            EXPECT_EQ(SlotCalls, c.Calls) << c.Name;
            EXPECT_EQ(FileCount(Mount), 0u) << c.Name << ": the last close frees the file";
        }
    });
}

// Flags 0x6 ask for both times but the record carries no time parameter. The expected calls are
// sizes, attributes and close, which puts the attributes at index 1; the size assertion must come
// first so that this index exists.
TEST_F(RequestRecordTest, TimesWithoutAParameterAreTheCurrentTime) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f", 0x20);
        SlotCalls.clear();
        UMCB_REQUEST_RECORD request = CloseRecord(handle, ~0ULL, 0x6);
        // The clock is read on both sides of the request and the bounds are inclusive, because the
        // system time may not advance between two calls.
        ULONGLONG before = SystemTime();
        HandleCloseRequest(Mount, &request);
        ULONGLONG after = SystemTime();
        ASSERT_EQ(SlotCalls.size(), 3u);
        unsigned long long access = 0, write = 0;
        // The scan yields 2 only if both times are numbers; a "-" in either place stops it early
        // and fails the assertion.
        ASSERT_EQ(sscanf(SlotCalls[1].c_str(), "attributes - %llu %llu", &access, &write), 2);
        EXPECT_EQ(access, write);
        EXPECT_GE(access, before);
        EXPECT_LE(access, after);
    });
}

TEST_F(RequestRecordTest, FileStaysUntilItsLastOpenIsClosed) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD first = OpenRecord(Mount, NULL, u"\\f");
        PFILE_RECORD file = first->File;
        // Passing the first open's file makes the second handle share that record, so its open
        // count is 2 before any close.
        PHANDLE_RECORD second = OpenRecord(Mount, file, u"\\f");
        SlotCalls.clear();
        UMCB_REQUEST_RECORD request = CloseRecord(first, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &request);
        EXPECT_EQ(FileCount(Mount), 1u);
        EXPECT_EQ(file->OpenCount, 1u);
        // The list head now points straight at the second handle, so the first was unlinked and
        // not just counted out. The file record may be read here because one open still holds it;
        // the next close frees it, and the final check therefore uses the log alone.
        EXPECT_EQ(file->Handles.Flink, &second->Links);
        request = CloseRecord(second, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &request);
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"close 2 delete", "close 1 delete"}));
    });
}

// Requests that name no records of this mount, or a sub-kind there is none of, touch nothing.
TEST_F(RequestRecordTest, RefusesWhatItCannotClose) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f");
        PHANDLE_RECORD volume = OpenVolumeRecord(Mount);
        SlotCalls.clear();
        // Each case begins as a valid close of the same handle and is then spoiled in one field
        // below. Since each is refused, the handle stays open and can serve the next case.
        struct {
            const char* Name;
            UMCB_REQUEST_RECORD Request;
            DWORD Error;
        } cases[] = {
            {"other sub-kind", CloseRecord(handle, ~0ULL, 0), ERROR_INVALID_FUNCTION},
            {"no file record", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"handle as file", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"volume handle as file handle", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"file handle as volume handle", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
        };
        cases[0].Request.SubKind = 3;
        cases[1].Request.FileContext = 0;
        // A handle record's address stands where a file record's is expected. The records exist,
        // so the handler must tell their kinds apart and not just test for null.
        cases[2].Request.FileContext = cases[2].Request.HandleContext;
        cases[3].Request.HandleContext = (ULONGLONG)(ULONG_PTR)volume;
        // Sub-kind 1 asks for a volume close, while the handle context still names a file handle.
        cases[4].Request.SubKind = 1;
        for (auto& c : cases) {
            HandleCloseRequest(Mount, &c.Request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
        }
        EXPECT_TRUE(SlotCalls.empty());
        EXPECT_EQ(FileCount(Mount), 1u);

        // Valid closes of the very same records follow, to show that the refusals left both
        // usable. The slot receives the count from before the close, hence "close volume 1"
        // although OpenVolumeHandles is 0 afterwards.
        UMCB_REQUEST_RECORD close = {};
        close.Kind = UMCB_REQ_CLOSE_FILE;
        close.SubKind = 1;
        close.HandleContext = (ULONGLONG)(ULONG_PTR)volume;
        HandleCloseRequest(Mount, &close);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(Mount->OpenVolumeHandles, 0u);
        close = CloseRecord(handle, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &close);
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"close volume 1", "close 1 delete"}));
    });
}

namespace {

// An open request as the driver sends it: the name with its NUL, and the opener's ids.
struct OPEN_REQUEST {
    UMCB_REQUEST_RECORD Record = {};
    ServerBuffer Parameters;

    // Lays out the parameters in one buffer: the name at 0, the ids at 0x1000 and, if Descriptor
    // is called, a security descriptor at 0x2000. A name must therefore stay below 0x1000 bytes. A
    // File that is not null makes this a further open of that file.
    OPEN_REQUEST(PCWSTR Name, USHORT Disposition, PFILE_RECORD File = nullptr) {
        Record.Kind = UMCB_REQ_CREATE_FILE;
        Record.SubKind = VEXO_SUBKIND_FILE;
        Record.FileContext = (ULONGLONG)(ULONG_PTR)File;
        RequestSetField<ULONG>(&Record, 0x10, 0x42);          // create options
        RequestSetField<ULONG>(&Record, 0x14, GENERIC_READ);  // desired access
        RequestSetField<USHORT>(&Record, 0x18, FILE_SHARE_READ);
        RequestSetField<USHORT>(&Record, 0x1A, Disposition);
        RequestSetField<USHORT>(&Record, 0x1C, 0x20);
        // The length is in bytes and counts the NUL: a backslash and "f" give (2 + 1) * 2 = 6.
        ULONG length = (ULONG)(std::char_traits<WCHAR>::length(Name) + 1) * sizeof(WCHAR);
        memcpy(Parameters.Data(), Name, length);
        SetParameter(&Record, 0, Parameters.Address(), length);
        // The process id comes first and the thread id second; they end up as ProcessId and
        // ThreadId of the new handle record.
        ULONG ids[2] = {1234, 5678};
        memcpy(Parameters.Data() + 0x1000, ids, sizeof(ids));
        SetParameter(&Record, 2, Parameters.Address(0x1000), sizeof(ids));
    }
    VOID AllocationSize(LONGLONG Size) { RequestSetField<LONGLONG>(&Record, 0x20, Size); }
    // A self-relative header with the given control bits, owner and group offsets.
    VOID Descriptor(USHORT Control, ULONG Owner, ULONG Group, ULONG Length = 20) {
        // Byte 0 is the revision, the control bits are at 2, the owner offset at 4 and the group
        // offset at 8; the offsets of the two access lists stay zero. Length must be at least 12,
        // where the group field ends. A Length of 12 makes a header cut short of its full 20
        // bytes.
        PUCHAR header = Parameters.Data() + 0x2000;
        memset(header, 0, Length);
        header[0] = 1;
        memcpy(header + 2, &Control, sizeof(Control));
        memcpy(header + 4, &Owner, sizeof(Owner));
        memcpy(header + 8, &Group, sizeof(Group));
        SetParameter(&Record, 1, Parameters.Address(0x2000), Length);
    }
};

// Calls of the slots with the current time in them shown as "now".
std::vector<std::string> CallsWithNow(ULONGLONG Before, ULONGLONG After) {
    std::vector<std::string> calls;
    for (std::string call : SlotCalls) {
        // Tries each clock value of the window, since the exact time the handler used is unknown.
        // The work grows with the width of the window, so Before and After should be taken close
        // around the request.
        for (ULONGLONG time = Before; time <= After && call.find(' ') != std::string::npos; time++) {
            size_t at = call.find(std::to_string(time));
            if (at == std::string::npos) continue;
            call.replace(at, std::to_string(time).size(), "now");
            // Undoes the loop's step so that the same value is searched again, because last access
            // and last write usually hold the same time: "- T T -" becomes "- now T -" and then "-
            // now now -". It ends because "now" contains no digits to match.
            time--;
        }
        calls.push_back(call);
    }
    return calls;
}

// One open, the slot that fails in it and the calls expected. Error must be NO_ERROR when Fails is
// 0, since the fakes then all succeed.
struct CREATE_CASE {
    const char* Name;
    USHORT Disposition;
    LONGLONG AllocationSize;
    DWORD Fails;  // which slot fails: 'o'pen, 's'izes, 'a'ttributes, or 0
    DWORD Error;
    std::vector<std::string> Calls;
};

}  // namespace

// An open calls the create or open slot by its disposition, then sizes and times as the
// disposition asks; a failure after the open closes it again, deleting only what it created.
TEST_F(RequestRecordTest, OpensCallTheSlotsTheirDispositionAsksFor) {
    // Disposition 2 uses the create slot, the others the open slot, whose first number is the open
    // count before this open. A create sets an allocation size if one is given and leaves the end
    // of file alone. Dispositions 0, 4 and 5 replace the contents, so the end of file becomes 0
    // and both times become now. After a failure, "delete" appears for the created file but not
    // for the overwritten one, which existed before.
    const CREATE_CASE cases[] = {
        {"create", 2, 0, 0, NO_ERROR, {"create \\f 0x80000000 0x20 0x1"}},
        {"create with allocation", 2, 4096, 0, NO_ERROR, {"create \\f 0x80000000 0x20 0x1", "sizes 4096 -"}},
        {"open", 1, 0, 0, NO_ERROR, {"open 0 \\f 0x80000000 0x20 0x1 1"}},
        {"overwrite if",
         5,
         512,
         0,
         NO_ERROR,
         {"open 0 \\f 0x80000000 0x20 0x1 5", "sizes 512 0", "attributes - now now - 0x20"}},
        {"supersede",
         0,
         0,
         0,
         NO_ERROR,
         {"open 0 \\f 0x80000000 0x20 0x1 0", "sizes 0 0", "attributes - now now - 0x20"}},
        {"open fails", 1, 0, 'o', ERROR_FILE_NOT_FOUND, {"open 0 \\f 0x80000000 0x20 0x1 1"}},
        {"created, sizes fail",
         2,
         4096,
         's',
         ERROR_DISK_FULL,
         {"create \\f 0x80000000 0x20 0x1", "sizes 4096 -", "close 1 delete"}},
        {"overwritten, times fail",
         4,
         0,
         'a',
         ERROR_ACCESS_DENIED,
         {"open 0 \\f 0x80000000 0x20 0x1 4", "sizes 0 0", "attributes - now now - 0x20", "close 1"}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount) {
        for (const CREATE_CASE& c : cases) {
            SlotCalls.clear();
            // Just the named slot gets the case's error; the other two are set back to success,
            // which also clears the previous case's failure.
            OpenResult = c.Fails == 'o' ? c.Error : NO_ERROR;
            SizesResult = c.Fails == 's' ? c.Error : NO_ERROR;
            AttributesResult = c.Fails == 'a' ? c.Error : NO_ERROR;
            OPEN_REQUEST open(u"\\f", c.Disposition);
            open.AllocationSize(c.AllocationSize);
            ULONGLONG before = SystemTime();
            HandleCreateRequest(Mount, &open.Record);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(CallsWithNow(before, SystemTime()), c.Calls) << c.Name;
            // A failed open leaves no records to look up, and the fakes need no closing, so the
            // case ends here.
            if (c.Error != NO_ERROR) {
                EXPECT_EQ(FileCount(Mount), 0u) << c.Name << ": a failed open keeps nothing";
                continue;
            }
            // The handler writes both contexts into the request itself, where the driver would
            // pick them up for later requests. The lookups turn them back into records, and the
            // assertion guards the reads that follow.
            PFILE_RECORD file = FileRecordFromContext(open.Record.FileContext);
            PHANDLE_RECORD handle = HandleRecordFromContext(open.Record.HandleContext);
            ASSERT_TRUE(file && handle) << c.Name;
            EXPECT_EQ(handle->File, file);
            EXPECT_EQ(file->OpenCount, 1u);
            EXPECT_EQ(file->HandlesNotCleanedUp, 1u);
            EXPECT_EQ(file->FileAttributes, 0x20u);
            EXPECT_EQ(handle->ProcessId, 1234u);
            EXPECT_EQ(handle->ThreadId, 5678u);
            EXPECT_EQ(FileCount(Mount), 1u);
            // Closes the file so that the next case starts from an empty mount and its file count
            // can be compared with 0 or 1.
            UMCB_REQUEST_RECORD close = CloseRecord(handle, ~0ULL, 0x8);
            HandleCloseRequest(Mount, &close);
        }
    });
}

TEST_F(RequestRecordTest, AnOpenOfAnOpenFileSharesItsRecord) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        OPEN_REQUEST first(u"\\", 1);
        HandleCreateRequest(Mount, &first.Record);
        ASSERT_EQ(GetLastError(), (DWORD)NO_ERROR);
        PFILE_RECORD file = FileRecordFromContext(first.Record.FileContext);
        EXPECT_EQ(file->Flags, (ULONG)FILE_RECORD_ROOT);
        // The driver names an already open file through the file context. The slot then sees "open
        // 1", the count before this open, while the record's own count becomes 2 and the mount
        // still holds one file.
        OPEN_REQUEST second(u"\\", 3, file);
        HandleCreateRequest(Mount, &second.Record);
        ASSERT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(second.Record.FileContext, first.Record.FileContext);
        EXPECT_EQ(SlotCalls.back(), "open 1 \\ 0x80000000 0x20 0x1 3");
        EXPECT_EQ(file->OpenCount, 2u);
        EXPECT_EQ(FileCount(Mount), 1u);
        for (OPEN_REQUEST* open : {&second, &first}) {
            UMCB_REQUEST_RECORD close = CloseRecord(HandleRecordFromContext(open->Record.HandleContext), ~0ULL, 0);
            HandleCloseRequest(Mount, &close);
        }
    });
}

// The descriptor's header tells which parts it sets; a failure there undoes the open, deleting
// the file only when the open created it.
TEST_F(RequestRecordTest, AnOpenWithADescriptorSetsItsParts) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        OPEN_REQUEST open(u"\\f", 1);
        // Control bits 0x4 and 0x10 say that the DACL and the SACL are present, and the owner
        // offset is 20 while the group offset is 0. The information mask is therefore 1 (owner) +
        // 4 (DACL) + 8 (SACL) = 0xd, without 2 for the group.
        open.Descriptor(0x4 | 0x10, 20, 0, 48);
        HandleCreateRequest(Mount, &open.Record);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(SlotCalls.back(), "security 0xd 48");
        UMCB_REQUEST_RECORD close = CloseRecord(HandleRecordFromContext(open.Record.HandleContext), ~0ULL, 0);
        HandleCloseRequest(Mount, &close);

        // Disposition 2 created the file, so undoing it deletes; disposition 3 went through the
        // open slot, so the file is closed and kept.
        const struct {
            USHORT Disposition;
            ULONG Length;
            DWORD Error;
            const char* Close;
        } failures[] = {{2, 20, ERROR_ACCESS_DENIED, "close 1 delete"},
                        {3, 20, ERROR_ACCESS_DENIED, "close 1"},
                        {2, 12, ERROR_INVALID_SECURITY_DESCR, "close 1 delete"}};
        for (const auto& f : failures) {
            SlotCalls.clear();
            // For the short descriptor of 12 bytes the slot is set to succeed, so the expected
            // error has to come from the handler's own check of the header.
            SecurityResult = f.Length == 20 ? f.Error : NO_ERROR;
            OPEN_REQUEST failing(u"\\f", f.Disposition);
            failing.Descriptor(0, 0, 20, f.Length);
            HandleCreateRequest(Mount, &failing.Record);
            EXPECT_EQ(GetLastError(), f.Error);
            EXPECT_EQ(SlotCalls.back(), f.Close);
            EXPECT_EQ(FileCount(Mount), 0u);
        }
    });
}

TEST_F(RequestRecordTest, RefusesOpensItCannotRead) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        // The name takes six bytes, with its NUL at offset 4. Overwriting that byte leaves no
        // terminator within the given length.
        OPEN_REQUEST noNul(u"\\f", 1);
        noNul.Parameters.Data()[4] = 'x';  // the NUL becomes a character
        OPEN_REQUEST odd(u"\\f", 1);
        // Three bytes cannot hold a whole number of two-byte characters.
        odd.Record.Parameters[0].Length = 3;
        // The dispositions end at 5, so 6 is the first value out of range.
        OPEN_REQUEST disposition(u"\\f", 6);
        OPEN_REQUEST stale(u"\\f", 1);
        // The context points at readable memory that holds no file record, so a null check alone
        // would let it through.
        stale.Record.FileContext = (ULONGLONG)(ULONG_PTR)stale.Parameters.Data();
        OPEN_REQUEST subKind(u"\\f", 1);
        subKind.Record.SubKind = 3;
        const struct {
            OPEN_REQUEST* Open;
            DWORD Error;
        } cases[] = {{&noNul, ERROR_INVALID_PARAMETER},
                     {&odd, ERROR_INVALID_PARAMETER},
                     {&disposition, ERROR_INVALID_PARAMETER},
                     {&stale, ERROR_FILE_INVALID},
                     {&subKind, ERROR_INVALID_FUNCTION}};
        for (const auto& c : cases) {
            HandleCreateRequest(Mount, &c.Open->Record);
            EXPECT_EQ(GetLastError(), c.Error);
        }
        // No slot was called, so each request was refused before the file system heard of it, and
        // there is nothing to undo.
        EXPECT_TRUE(SlotCalls.empty());
    });
}

// Cleanups count a file's handles down and always succeed; a flush goes to the file or the
// volume and answers what the event answered.
TEST_F(RequestRecordTest, CleanupsAndFlushes) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD first = OpenRecord(Mount, NULL, u"\\f");
        PHANDLE_RECORD second = OpenRecord(Mount, first->File, u"\\f");
        SlotCalls.clear();
        UMCB_REQUEST_RECORD request = {};
        request.Kind = UMCB_REQ_CLEANUP_FILE;
        request.SubKind = VEXO_SUBKIND_FILE;
        request.FileContext = (ULONGLONG)(ULONG_PTR)first->File;
        // One request record serves both cleanups, with just the handle changed. The slot is told
        // the count from before each one, so the log reads "cleanup 2" and then "cleanup 1" while
        // the record ends at 0.
        for (PHANDLE_RECORD handle : {second, first}) {
            request.HandleContext = (ULONGLONG)(ULONG_PTR)handle;
            HandleCleanupRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        }
        EXPECT_EQ(first->File->HandlesNotCleanedUp, 0u);
        request.SubKind = 3;
        HandleCleanupRequest(Mount, &request);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);

        UMCB_REQUEST_RECORD flush = {};
        flush.Kind = UMCB_REQ_FLUSH_FILE;
        flush.FileContext = (ULONGLONG)(ULONG_PTR)first->File;
        HandleFlushRequest(Mount, &flush);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        flush.FileContext = 0;
        HandleFlushRequest(Mount, &flush);
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"cleanup 2", "cleanup 1", "flush file", "flush volume"}));
        // A cleanup does not free anything; the records stay until their closes, which InProgram's
        // final file count requires.
        for (PHANDLE_RECORD handle : {second, first}) {
            UMCB_REQUEST_RECORD close = CloseRecord(handle, ~0ULL, 0x8);
            HandleCloseRequest(Mount, &close);
        }
    });
}

namespace {

// A mount served by a pool with the mount's own callbacks: real trampolines over recording
// handlers, and a dispatcher that hands closes to the close handler.
class MountWorkersTest : public ServingProcessTest {
protected:
    // The events are cleared before the mount is called, so "Mount" is the first event in each
    // test's list. Test must be set before a pool starts, because the static hooks run on worker
    // threads and go through it. The mount callback is called directly and the mounted flag set by
    // hand, as no mount call runs here.
    void SetUp() override {
        ServingProcessTest::SetUp();
        TestClearEvents();
        Test = this;
        PlatRunInProcess(server_, [&] {
            fileSystem_ = std::make_unique<TestFileSystem>();
            fileSystem_->SetCallEventsForEveryHandle(TRUE);
            VexoCallbackRecord slots = VexoCallbackTemplate;
            slots.WorkerStart = WorkerStartHook;
            slots.WorkerExit = WorkerExitHook;
            mount_ = MountContextCreate(&slots);
            ASSERT_NE(mount_, nullptr);
            ASSERT_EQ(mount_->Callbacks.Mount(&mount_->PublicContext, fileSystem_.get()), (DWORD)NO_ERROR);
            mount_->Flags |= MOUNT_CONTEXT_MOUNTED;
        });
    }

    // Test is cleared last: a worker still leaving during the base class's part may run a hook
    // that needs it.
    void TearDown() override {
        ServingProcessTest::TearDown();
        Test = nullptr;
    }

    void WaitForServingEnd() override {
        // Without a pool no last worker will ever log the unmount, so waiting would run into the
        // timeout.
        if (!started_) return;
        EXPECT_TRUE(Eventually([] { return Unmounted(); })) << "the mount never ended";
    }

    // Looks at the last event and not at any event, so something logged after the unmount makes
    // this false and the test that waits for it fails.
    static BOOLEAN Unmounted() {
        std::vector<std::string> events = TestEvents();
        return !events.empty() && events.back() == "Unmount";
    }

    // As the mount does: the pool holds a reference from its start; the mount call's own goes
    // when it returns.
    VOID StartPool(DWORD Minimum, DWORD Maximum, PWORKER_START_CALLBACK StartCallback = WorkerStartCallback,
                   PWORKER_DISPATCH_ROUTINE Dispatcher = Dispatch) {
        PlatRunInProcess(server_, [&] {
            PWORKER_POOL pool = WorkerPoolCreate(Minimum, Maximum);
            ASSERT_NE(pool, nullptr);
            mount_->Pool = pool;
            // The pool's reference must be taken before the start, because workers that cannot
            // start may all be gone before WorkerPoolStart returns. The fixture's own reference is
            // dropped afterwards, and from then on mount_ stays valid just as long as the workers
            // keep the mount alive.
            MountContextReference(mount_);
            WorkerPoolStart(pool, channelHandle_, mount_, Dispatcher, LastWorkerExit, StartCallback,
                            WorkerExitCallback);
            MountContextDereference(mount_);
        });
        started_ = TRUE;
    }

    // Closes go to the close handler; a delete check goes straight to its trampoline.
    static DWORD Dispatch(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
        PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
        mount->Pool = Pool;
        // Request kinds that nothing below handles are answered with the last error, so a value
        // left by earlier work on this thread would look like a failure.
        SetLastError(NO_ERROR);
        if (Request->Kind == UMCB_REQ_CLOSE_FILE) HandleCloseRequest(mount, Request);
        // Everything but a delete check ends here, closes included; their result is the last error
        // that the close handler left.
        if (Request->Kind != UMCB_REQ_CAN_DELETE_FILE) return GetLastError();
        PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
        PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
        return mount->Callbacks.CanFileBeDeleted(&mount->PublicContext, &file->FileSlot, &handle->HandleSlot);
    }

    static VOID WorkerStartHook(PVOID*) {
        Test->starts_++;
        Test->TrackWorkerThread();
    }
    static VOID WorkerExitHook(PVOID*) { Test->exits_++; }
    // Replaces the whole start callback, so the WorkerStart slot is not called and starts_ does
    // not move. The thread is still tracked like one that started.
    static DWORD FailingStart(PWORKER_POOL, PVOID) {
        Test->TrackWorkerThread();
        return ERROR_ACCESS_DENIED;
    }

    VOID InServer(std::function<void()> Body) { PlatRunInProcess(server_, std::move(Body)); }

    // The hooks are static functions that get no fixture pointer, so they find the running test
    // here. The counters they reach are atomic because several workers may run hooks at once.
    static MountWorkersTest* Test;
    std::unique_ptr<TestFileSystem> fileSystem_;
    PMOUNT_CONTEXT mount_ = nullptr;
    BOOLEAN started_ = FALSE;
    std::atomic<int> starts_{0};
    std::atomic<int> exits_{0};
};

MountWorkersTest* MountWorkersTest::Test = nullptr;

// Sends a file close without a size and returns while it is still pending. The caller must keep
// the returned request alive until its Wait is over.
std::unique_ptr<CHANNEL_HARNESS_REQUEST> SendClose(PUMCB_CHANNEL Channel, PHANDLE_RECORD Handle) {
    auto request = std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_CLOSE_FILE, 2);
    request->Record.FileContext = (ULONGLONG)(ULONG_PTR)Handle->File;
    request->Record.HandleContext = (ULONGLONG)(ULONG_PTR)Handle;
    request->Record.Specific.Ulonglong[0] = ~0ULL;
    EXPECT_EQ(request->Send(Channel), STATUS_PENDING);
    return request;
}

}  // namespace

// When the channel goes, the last worker closes what is still open, most recent file and
// handle first, then the volume handles, and only then unmounts, once.
TEST_F(MountWorkersTest, LastWorkerClosesEveryOpenRecordThenUnmountsOnce) {
    // All records are made before the pool starts, so no worker competes for them. Handles are
    // numbered as they open: h1 and h2 belong to \a and h3 to \b.
    InServer([&] {
        PHANDLE_RECORD a1 = OpenRecord(mount_, NULL, u"\\a");
        OpenRecord(mount_, a1->File, u"\\a");
        OpenRecord(mount_, NULL, u"\\b");
        OpenVolumeRecord(mount_);
    });
    StartPool(3, 3);
    ShutChannel();
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    // The newest file \b goes first, then \a with h2 before h1. Closing the volume handle leaves
    // no event of its own in this list.
    EXPECT_EQ(TestEvents(),
              (std::vector<std::string>{"Mount", "CreateFile \\a h1", "OpenFile \\a h2", "CreateFile \\b h3",
                                        "CloseFile \\b h3", "CloseFile \\a h2", "CloseFile \\a h1", "Unmount"}));
    EXPECT_EQ(starts_, 3);
    EXPECT_EQ(exits_, 3) << "two workers left while others remained, then the last worker's hook";
}

// Closes from many kernel-side senders at once, each on its own file: the mount's file list
// stays whole, and what is left open at the end goes with the last worker.
TEST_F(MountWorkersTest, ConcurrentClosesKeepTheFileListWhole) {
    constexpr ULONG Senders = 8, PerSender = 25, LeftOpen = 5;
    std::vector<PHANDLE_RECORD> handles;
    InServer([&] {
        // Makes 8 * 25 + 5 = 205 files. Letter and digit together give 260 different names, so
        // none repeats: the last, i = 204, is "\fW.7" from 204 % 26 = 22 and 204 / 26 = 7.
        for (ULONG i = 0; i < Senders * PerSender + LeftOpen; i++) {
            std::u16string name = u"\\f" + std::u16string(1, (char16_t)(u'A' + i % 26)) + u"." +
                                  std::u16string(1, (char16_t)(u'0' + i / 26 % 10));
            handles.push_back(OpenRecord(mount_, NULL, (PCWSTR)name.c_str()));
        }
    });
    StartPool(4, 8);
    std::atomic<ULONG> failed{0};
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < Senders; s++) {
        senders.emplace_back([&, s] {
            // Each sender owns its own slice, for example sender 2 the handles 50 to 74, so no
            // handle is closed twice. Indexes 200 to 204 belong to no sender and stay open. The
            // temporary request lives until its Wait has returned.
            for (ULONG i = 0; i < PerSender; i++) {
                if (SendClose(channel_, handles[s * PerSender + i])->Wait(30000) != STATUS_SUCCESS) failed++;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(FileCount(mount_), LeftOpen);
    ShutChannel();
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    std::vector<std::string> events = TestEvents();
    ULONG closes = 0;
    // rfind from position 0 tests whether the event starts with the text. The total of 205 covers
    // the 200 requested closes and the 5 made at the end.
    for (const std::string& event : events) closes += event.rfind("CloseFile ", 0) == 0;
    EXPECT_EQ(closes, Senders * PerSender + LeftOpen);
}

// Workers that cannot start leave at once; the last of them still closes what is open and
// unmounts, once.
TEST_F(MountWorkersTest, WorkersThatCannotStartStillEndTheMountOnce) {
    InServer([&] { OpenRecord(mount_, NULL, u"\\a"); });
    // The channel is not shut here: the mount ends just because the minimum of four workers all
    // fail to start. Each of them still runs the exit hook, which gives the count of 4.
    StartPool(4, 8, FailingStart);
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    EXPECT_EQ(TestEvents(), (std::vector<std::string>{"Mount", "CreateFile \\a h1", "CloseFile \\a h1", "Unmount"}));
    EXPECT_EQ(exits_, 4);
}

// A handler asks who is behind the request it serves and who opened its handle.
TEST_F(MountWorkersTest, HandlersLearnTheOriginatorAndTheOpener) {
    // The test itself is the sender, and the handle is given the same process id, so the
    // originator's name and the opener's name can be compared with each other. Thread 77 is made
    // up so that no request matches it.
    ULONG senderId = (ULONG)(ULONG_PTR)PsGetProcessId(PsGetCurrentProcess());
    PHANDLE_RECORD handle = nullptr;
    InServer([&] {
        handle = OpenRecord(mount_, NULL, u"\\a");
        handle->ProcessId = senderId;
        handle->ThreadId = 77;
    });
    struct {
        DWORD OriginatorId = 0, OpenerId = 0, OpenerThread = 0, NameLength = 0, OpenerNameLength = 0;
        WCHAR Name[260] = {}, OpenerName[260] = {};
        HANDLE Token = NULL;
    } seen;
    // The handler below captures nothing, so it reaches the results through this static pointer,
    // which must be set before the pool can run it.
    static decltype(seen)* Seen;
    Seen = &seen;
    fileSystem_->SetOnCanFileBeDeleted([](VexoFileSystem* FileSystem, VexoFileInfo*, VexoHandleInfo* Handle, PBOOL) {
        auto seen = *Seen;  // the worker's own memory; the test reads its copy
        seen.OriginatorId = FileSystem->GetOriginatorProcessId();
        // The length is in bytes and goes both ways: the room in the buffer on entry, the size of
        // the name on return.
        seen.NameLength = sizeof(seen.Name);
        FileSystem->GetOriginatorProcessName(seen.Name, &seen.NameLength);
        seen.OpenerId = Handle->GetProcessId();
        seen.OpenerThread = Handle->GetThreadId();
        seen.OpenerNameLength = sizeof(seen.OpenerName);
        EXPECT_TRUE(Handle->GetProcessName(seen.OpenerName, &seen.OpenerNameLength));
        seen.Token = Handle->GetThreadToken();
        *Seen = seen;
    });
    StartPool(1, 1);
    auto request = std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_CAN_DELETE_FILE);
    request->Record.FileContext = (ULONGLONG)(ULONG_PTR)handle->File;
    request->Record.HandleContext = (ULONGLONG)(ULONG_PTR)handle;
    ASSERT_EQ(request->Send(channel_), STATUS_PENDING);
    // Waiting for the answer also makes sure that the handler has finished and written its copy
    // back before the results are read.
    EXPECT_EQ(request->Wait(10000), STATUS_SUCCESS);

    EXPECT_EQ(seen.OriginatorId, senderId);
    EXPECT_GT(seen.NameLength, sizeof(WCHAR));
    EXPECT_EQ(seen.OpenerId, senderId);
    EXPECT_EQ(seen.OpenerThread, 77u);
    EXPECT_EQ(std::u16string((char16_t*)seen.OpenerName), std::u16string((char16_t*)seen.Name));
    EXPECT_EQ(seen.Token, INVALID_HANDLE_VALUE) << "thread 77 is behind no request of this channel";
    InServer([&] {
        try {
            fileSystem_->GetOriginatorProcessId();
            ADD_FAILURE() << "no request is served on this thread";
        } catch (const EVEXOError& Error) {
            EXPECT_EQ(Error.ErrorCode(), ERROR_INVALID_FUNCTION);
        }
    });
}

// The dispatcher serves a file's life as the driver sends it: open, a listing, cleanup and
// close, through the real channel and the events.
TEST_F(MountWorkersTest, TheDispatcherServesAFilesLife) {
    // Uses the real dispatcher in place of the fixture's Dispatch, which handles just closes and
    // delete checks.
    StartPool(2, 2, WorkerStartCallback, RequestDispatcher);
    CHANNEL_HARNESS_REQUEST open(UMCB_REQ_CREATE_FILE, VEXO_SUBKIND_FILE);
    USHORT disposition = 2;  // create
    memcpy(&open.Record.Specific.Bytes[2], &disposition, sizeof(disposition));
    open.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, 6, u"\\a");
    ULONG ids[2] = {41, 42};
    // The empty parameter holds the place of the security descriptor at index 1, so that the ids
    // land at index 2, where the open looks for them.
    open.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, 0, nullptr);
    open.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, sizeof(ids), ids);
    ASSERT_EQ(open.Send(channel_), STATUS_PENDING);
    ASSERT_EQ(open.Wait(10000), STATUS_SUCCESS);
    ULONGLONG fileContext = open.Answer.FileContext, handleContext = open.Answer.HandleContext;
    EXPECT_NE(fileContext, 0u);

    CHANNEL_HARNESS_REQUEST listing(UMCB_REQ_ENUMERATE_DIRECTORY);
    // A listing names the handle record in the file context field, unlike the cleanup and close
    // below, which fill both fields.
    listing.Record.FileContext = handleContext;
    listing.Record.Specific.Ulong[0] = 1;    // FileDirectoryInformation
    listing.Record.Specific.Ulong[1] = 0x1;  // a new scan
    listing.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 0, 0x1000);
    ASSERT_EQ(listing.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(listing.Wait(10000), STATUS_SUCCESS);
    // An entry has 64 bytes before its name. "." takes 66, padded to 72 so that the next entry is
    // aligned on eight bytes; ".." is last and stays at 64 + 4 = 68.
    EXPECT_EQ(listing.Answer.Parameters[0].Length, 72u + 68u) << "\".\" and \"..\" of an empty directory";

    // The driver's order: cleanup first, then the close, which frees the records. After that, both
    // contexts are stale and must not be sent again.
    for (USHORT kind : {UMCB_REQ_CLEANUP_FILE, UMCB_REQ_CLOSE_FILE}) {
        CHANNEL_HARNESS_REQUEST request(kind, VEXO_SUBKIND_FILE);
        request.Record.FileContext = fileContext;
        request.Record.HandleContext = handleContext;
        request.Record.Specific.Ulonglong[0] = ~0ULL;
        ASSERT_EQ(request.Send(channel_), STATUS_PENDING);
        EXPECT_EQ(request.Wait(10000), STATUS_SUCCESS) << kind;
    }
    // The enumeration is ended after the cleanup event and before the close event, while its file
    // record still exists.
    EXPECT_EQ(TestEvents(), (std::vector<std::string>{"Mount", "CreateFile \\a h1", "EnumerateDirectory \\a h1",
                                                      "CleanupFile \\a h1", "CloseDirectoryEnumeration \\a",
                                                      "CloseFile \\a h1"}));
    EXPECT_EQ(FileCount(mount_), 0u);

    // A kind the dispatcher does not know is still answered, and with success, so its sender is
    // not left waiting.
    CHANNEL_HARNESS_REQUEST unknown(99);
    ASSERT_EQ(unknown.Send(channel_), STATUS_PENDING);
    EXPECT_EQ(unknown.Wait(10000), STATUS_SUCCESS);
}
