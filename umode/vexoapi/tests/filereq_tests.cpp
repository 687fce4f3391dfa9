// The data, file-information and change requests as the driver sends them: their calls into
// the callback record and their answers, and a long read served through a real channel whose
// full chunks keep its time-out from running out.
#include <platform/fault.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mountrecords.h"
#include "servingtest.h"

namespace {

// The slots these requests call, faked to show their arguments.
std::vector<std::string> SlotCalls;
// The address of the slot, not its content. Tests compare it with the slot inside the file record,
// which shows that an event works on the record itself and not on a copy.
VexoFileInfo** SeenFileSlot;
// Null when the request came without a handle, which the file-size test checks.
VexoHandleInfo** SeenHandleSlot;
// What the information and change fakes answer. Transfers do not look at it; ShortCall and
// FailingCall steer those.
DWORD SlotResult;

// Transfers: the calls' offsets, lengths and buffers; one call may come back short or fail.
struct TRANSFER_CALL {
    LONGLONG Offset;
    ULONG Length;
    const UCHAR* Buffer;
};
std::vector<TRANSFER_CALL> TransferCalls;
ULONG ShortCall;  // 1-based; 0: none
// Counted from 1 like ShortCall, so 0 fails no call.
ULONG FailingCall;

// Stands behind both the read and the write fake, so one table of cases can serve both directions.
DWORD FakeTransfer(VexoFileInfo** FileSlot, const VOID* Buffer, LONGLONG Offset, ULONG Length, PULONG Count) {
    SeenFileSlot = FileSlot;
    TransferCalls.push_back({Offset, Length, (const UCHAR*)Buffer});
    // Taken after the push, so the first call has number 1.
    ULONG call = (ULONG)TransferCalls.size();
    // A failing call leaves the count unwritten, as the caller may not rely on it after an error.
    if (call == FailingCall) return ERROR_READ_FAULT;
    *Count = call == ShortCall ? Length / 2 : Length;
    return NO_ERROR;
}

DWORD FakeReadFile(PVOID*, VexoFileInfo** FileSlot, PVOID Buffer, LONGLONG Offset, ULONG Length, PULONG Count) {
    return FakeTransfer(FileSlot, Buffer, Offset, Length, Count);
}

DWORD FakeWriteFile(PVOID*, VexoFileInfo** FileSlot, PCVOID Buffer, LONGLONG Offset, ULONG Length, PULONG Count) {
    return FakeTransfer(FileSlot, Buffer, Offset, Length, Count);
}

// What the information event answers: its names in characters, as given.
std::u16string InfoShortName, InfoStoredName;
BOOLEAN FullNameHasNul;

// Notes which names were wanted, then answers fixed information and the names the test chose. The
// slot is told no capacity and writes a name whole even when it is too long, so the caller has to
// provide the room and check the length afterwards.
DWORD FakeGetFileInfo(PVOID*, PCWSTR FileName, ULONG FileNameLength, PVEXO_FILE_INFORMATION Information,
                      PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName, PUSHORT StoredNameLength) {
    SlotCalls.push_back("info " + Narrow(FileName, FileNameLength) + (ShortName ? " short" : "") +
                        (StoredName ? " stored" : ""));
    // The length is in bytes and leaves out the terminator, so this reads the character just
    // behind the name.
    FullNameHasNul = FileName[FileNameLength / sizeof(WCHAR)] == L'\0';
    // The call is already noted here, so a test can see a failing call as well.
    if (SlotResult != NO_ERROR) return SlotResult;
    *Information = {1, 2, 3, 4, 5, 6, 7, 0x20, 1};
    if (ShortName) {
        *ShortNameLength = (USHORT)(InfoShortName.size() * sizeof(WCHAR));
        // The length was just set in bytes, and no NUL is written after the name.
        memcpy(ShortName, InfoShortName.data(), *ShortNameLength);
    }
    if (StoredName) {
        *StoredNameLength = (USHORT)(InfoStoredName.size() * sizeof(WCHAR));
        memcpy(StoredName, InfoStoredName.data(), *StoredNameLength);
    }
    return NO_ERROR;
}

DWORD FakeIsDirectoryEmpty(PVOID*, VexoFileInfo** FileSlot) {
    SeenFileSlot = FileSlot;
    SlotCalls.push_back("empty?");
    return SlotResult;
}


DWORD FakeSetFileAttributes(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                            const ULONGLONG* CreationTime, const ULONGLONG* LastAccessTime,
                            const ULONGLONG* LastWriteTime, const ULONGLONG* ChangeTime, ULONG FileAttributes) {
    SeenFileSlot = FileSlot;
    SeenHandleSlot = HandleSlot;
    // A time that is not passed shows as "-" in the expected strings, which tells it apart from a
    // time of 0.
    SlotCalls.push_back("attributes " + SlotTime(CreationTime) + " " + SlotTime(LastAccessTime) + " " +
                        SlotTime(LastWriteTime) + " " + SlotTime(ChangeTime) + " " + Hex(FileAttributes));
    return SlotResult;
}

DWORD FakeSetFileSizes(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, const LONGLONG* AllocationSize,
                       const LONGLONG* EndOfFile) {
    SeenFileSlot = FileSlot;
    SeenHandleSlot = HandleSlot;
    // The allocation size comes first, as in the slot's arguments, although the request holds the
    // end of file first.
    SlotCalls.push_back("sizes " + SlotValue(AllocationSize) + " " + SlotValue(EndOfFile));
    return SlotResult;
}

DWORD FakeRenameOrMoveFile(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, PCWSTR NewName,
                           ULONG NewNameLength) {
    SeenFileSlot = FileSlot;
    SeenHandleSlot = HandleSlot;
    // The length is written out as well, so that the test sees it in bytes and without the NUL:
    // "\new" gives 8.
    SlotCalls.push_back("rename " + Narrow(NewName, NewNameLength) + " " + std::to_string(NewNameLength));
    return SlotResult;
}

DWORD FakeCanFileBeDeleted(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot) {
    SeenFileSlot = FileSlot;
    SeenHandleSlot = HandleSlot;
    SlotCalls.push_back("can delete");
    return SlotResult;
}

DWORD FakeSetValidDataLength(PVOID*, VexoFileInfo** FileSlot, const LONGLONG* ValidDataLength) {
    SeenFileSlot = FileSlot;
    SlotCalls.push_back("valid data length " + SlotValue(ValidDataLength));
    return SlotResult;
}

// Leaves no mark in SlotCalls, so the closing of records at the end does not disturb the calls a
// test expects.
VOID FakeCloseFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG, BOOL) {}

// Builds on the slots for opening, since each test needs an open file before it sends its request.
VexoCallbackRecord FakeFileSlots() {
    VexoCallbackRecord record = FakeOpenSlots();
    record.ReadFile = FakeReadFile;
    record.WriteFile = FakeWriteFile;
    record.GetFileInfo = FakeGetFileInfo;
    record.IsDirectoryEmpty = FakeIsDirectoryEmpty;
    record.SetFileAttributes = FakeSetFileAttributes;
    record.SetFileSizes = FakeSetFileSizes;
    record.RenameOrMoveFile = FakeRenameOrMoveFile;
    record.CanFileBeDeleted = FakeCanFileBeDeleted;
    record.SetValidDataLength = FakeSetValidDataLength;
    record.CloseFile = FakeCloseFile;
    return record;
}

class FileRequestTest : public MachineTest {
protected:
    // The tests call the request handlers directly within a program, so the machine's services
    // need not run.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartServices = FALSE}; }
    void SetUp() override {
        MachineTest::SetUp();
        // The fakes write to globals that outlive a test, so each one starts by clearing them.
        SlotCalls.clear();
        TransferCalls.clear();
        ShortCall = FailingCall = 0;
        SlotResult = NO_ERROR;
        SeenFileSlot = nullptr;
        SeenHandleSlot = nullptr;
    }
    // Body gets a mount with one open file; what is left open is closed at the end.
    void InProgram(std::function<void(PMOUNT_CONTEXT, PHANDLE_RECORD)> Body) {
        RunAsProgram({}, [&] {
            VexoCallbackRecord slots = FakeFileSlots();
            PMOUNT_CONTEXT mount = MountContextCreate(&slots);
            ASSERT_NE(mount, nullptr);
            // A limit in bytes: a stored name of ten characters just fits, one of eleven does not.
            // The file-information cases are built around this.
            mount->MaxFileNameLength = 20;
            Body(mount, OpenRecord(mount, NULL, u"\\f", 0x20));
            // The records hang on the mount, so they are closed before its reference is given
            // back.
            CloseAllRecords(mount);
            MountContextDereference(mount);
        });
    }
};

struct TRANSFER_CASE {
    const char* Name;
    ULONG ChunkSize;
    ULONG Length;
    ULONG ShortCall, FailingCall;
    DWORD Error;
    // The count expected in the answer. A short or failing chunk adds nothing to it.
    ULONG Transferred;
    // The length asked for in each expected call, including the one that comes back short or
    // fails.
    std::vector<ULONG> Chunks;
};

}  // namespace

// Reads and writes go in chunks of the mount's size from the request's offset on, each chunk
// at its place in the buffer; the count answered is that of the full chunks before a short or
// failing one.
TEST_F(FileRequestTest, TransfersGoInChunks) {
    const ULONG KB = 1024, MB = 1024 * KB;
    // A chunk size of 0 and one of all ones both mean no limit. With 4096, 10000 bytes split into
    // 4096 + 4096 + 1808. If the second call moves just 2048, the answer is 4096, the one full
    // chunk before it; if the third fails, it is 8192.
    const TRANSFER_CASE cases[] = {
        {"1 MB in 64 KB chunks", 64 * KB, MB, 0, 0, NO_ERROR, MB, std::vector<ULONG>(16, 64 * KB)},
        {"a smaller last chunk", 4096, 10000, 0, 0, NO_ERROR, 10000, {4096, 4096, 1808}},
        {"no chunk limit", 0, 10000, 0, 0, NO_ERROR, 10000, {10000}},
        {"chunk limit all ones", ~0u, 10000, 0, 0, NO_ERROR, 10000, {10000}},
        {"short second chunk", 4096, 10000, 2, 0, ERROR_GEN_FAILURE, 4096, {4096, 4096}},
        {"short only chunk", 0, 100, 1, 0, ERROR_GEN_FAILURE, 0, {100}},
        {"failing third chunk", 4096, 10000, 0, 3, ERROR_READ_FAULT, 8192, {4096, 4096, 1808}},
        {"length 0", 4096, 0, 0, 0, NO_ERROR, 0, {}},
    };
    // Past 4 GB, so an offset cut to 32 bits would show.
    const LONGLONG start = 0x100000000LL;
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffer(MB + 4096);
        for (USHORT kind : {UMCB_REQ_READ_FILE, UMCB_REQ_WRITE_FILE}) {
            for (const TRANSFER_CASE& c : cases) {
                std::string name = std::string(kind == UMCB_REQ_READ_FILE ? "read, " : "write, ") + c.Name;
                // Both sizes are set for either kind, so the same cases hold for reads and writes.
                Mount->Callbacks.ReadChunkSize = Mount->Callbacks.WriteChunkSize = c.ChunkSize;
                // Also restarts the numbering of the calls, on which ShortCall and FailingCall
                // depend.
                TransferCalls.clear();
                ShortCall = c.ShortCall;
                FailingCall = c.FailingCall;
                UMCB_REQUEST_RECORD request = FileRequest(kind, Handle);
                RequestSetField<LONGLONG>(&request, 0x18, start);
                RequestSetField<ULONG>(&request, 0x20, c.Length);
                // A transfer of length 0 still gets a buffer of 4096 bytes, so that an answered
                // length of 0 has to come from the handler and not from the request.
                SetParameter(&request, 0, buffer.Address(), c.Length ? c.Length : 4096);
                if (kind == UMCB_REQ_READ_FILE)
                    HandleReadRequest(Mount, &request);
                else
                    HandleWriteRequest(Mount, &request);
                EXPECT_EQ(GetLastError(), c.Error) << name;
                // A read answers through the length of its buffer, a write through a field of the
                // record, since its buffer carries data the other way.
                ULONG answered = kind == UMCB_REQ_READ_FILE ? request.Parameters[0].Length
                                                            : RequestField<ULONG>(&request, 0x08);
                EXPECT_EQ(answered, c.Transferred) << name;
                // Stops the test here, because the loop below indexes the calls by the expected
                // chunks.
                ASSERT_EQ(TransferCalls.size(), c.Chunks.size()) << name;
                ULONG done = 0;
                for (size_t i = 0; i < c.Chunks.size(); i++) {
                    EXPECT_EQ(TransferCalls[i].Length, c.Chunks[i]) << name << " chunk " << i;
                    EXPECT_EQ(TransferCalls[i].Offset, start + done) << name << " chunk " << i;
                    EXPECT_EQ(TransferCalls[i].Buffer, buffer.Data() + done) << name << " chunk " << i;
                    // Adds the full length even of a short chunk, which is harmless as no further
                    // call follows that one.
                    done += c.Chunks[i];
                }
                // A transfer of length 0 makes no call and would leave the slot of an earlier case
                // to compare with.
                if (!c.Chunks.empty()) {
                    EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot) << name;
                }
            }
        }
    });
}

// Without a file record, or with data beyond the driver's parameter, nothing is transferred.
TEST_F(FileRequestTest, RefusesTransfersItCannotServe) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffer;
        // The case of length 0 shows that the file is checked first: an empty transfer is not
        // answered as done when its file is not valid. In "length beyond the parameter" 17 bytes
        // are asked of a buffer of 16.
        const struct {
            const char* Name;
            ULONGLONG FileContext;
            ULONG Length, ParameterLength, ParameterCount;
            DWORD Error;
        } cases[] = {
            {"no file record", 0, 16, 16, 1, ERROR_FILE_INVALID},
            {"a handle record as the file", Context(Handle), 16, 16, 1, ERROR_FILE_INVALID},
            {"no file record, length 0", 0, 0, 16, 1, ERROR_FILE_INVALID},
            {"length beyond the parameter", Context(Handle->File), 17, 16, 1, ERROR_INVALID_PARAMETER},
            {"no parameter", Context(Handle->File), 16, 16, 0, ERROR_INVALID_PARAMETER},
        };
        for (USHORT kind : {UMCB_REQ_READ_FILE, UMCB_REQ_WRITE_FILE}) {
            for (const auto& c : cases) {
                UMCB_REQUEST_RECORD request = FileRequest(kind, Handle);
                request.FileContext = c.FileContext;
                RequestSetField<ULONG>(&request, 0x20, c.Length);
                SetParameter(&request, 0, buffer.Address(), c.ParameterLength);
                // Set after SetParameter, which raises the count by itself, so that the case
                // without a parameter really has none.
                request.ParameterCount = c.ParameterCount;
                if (kind == UMCB_REQ_READ_FILE)
                    HandleReadRequest(Mount, &request);
                else
                    HandleWriteRequest(Mount, &request);
                EXPECT_EQ(GetLastError(), c.Error) << kind << " " << c.Name;
                // A refused request leaves the length as it came, so a read does not look as if it
                // had moved 0 bytes.
                EXPECT_EQ(request.Parameters[0].Length, c.ParameterLength) << kind << " " << c.Name;
            }
        }
        EXPECT_TRUE(TransferCalls.empty());
    });
}

namespace {

// A file-information request as the driver sends it, its buffers in one block of the serving
// process, each followed by a guard byte.
struct INFO_REQUEST {
    UMCB_REQUEST_RECORD Record = {};
    ServerBuffer Parameters;
    // Where the next buffer starts within the block.
    ULONG Used = 0;

    // Lays out the parameters in a fixed order: information, name, parent, then the short name's
    // and the stored name's buffers if their flags are set. A stored name wanted alone is
    // therefore parameter 3, and with a short name it is parameter 4.
    INFO_REQUEST(PHANDLE_RECORD Directory, const std::u16string& Name, const std::u16string& Parent, USHORT Flags,
                 ULONG ShortCapacity = 24, ULONG StoredCapacity = 20) {
        Record.Kind = UMCB_REQ_GET_FILE_INFO;
        Record.FileContext = Context(Directory->File);
        // The field leaves out the NUL that the buffer below includes: "abc" has a length of 6 in
        // a buffer of 8 bytes.
        RequestSetField<USHORT>(&Record, 0x18, (USHORT)(Name.size() * sizeof(WCHAR)));
        RequestSetField<USHORT>(&Record, 0x1A, Flags);
        Add(64, nullptr);
        Add((ULONG)(Name.size() + 1) * sizeof(WCHAR), Name.c_str());
        Add((ULONG)(Parent.size() + 1) * sizeof(WCHAR), Parent.c_str());
        if (Flags & 0x1) Add(ShortCapacity, nullptr);
        if (Flags & 0x2) Add(StoredCapacity, nullptr);
    }
    VOID Add(ULONG Length, const VOID* Data) {
        // One byte more than the length is filled; that last byte is the guard, which lies outside
        // the parameter.
        memset(Parameters.Data() + Used, 0xCC, Length + 1);
        if (Data) memcpy(Parameters.Data() + Used, Data, Length);
        SetParameter(&Record, Record.ParameterCount, Parameters.Address(Used), Length);
        // Leaves room for the guard and rounds up to 8: after the 64 bytes of information the next
        // buffer starts at 72, and after a name of 4 bytes there the next one at 80.
        Used = (Used + Length + 1 + 7) & ~7u;  // aligned, as the driver places them
    }
    // The record holds addresses of the serving process, so the pointer is good just inside that
    // program.
    PUCHAR Buffer(ULONG Index) { return (PUCHAR)(ULONG_PTR)Record.Parameters[Index].Address; }
    // The guard bytes after every buffer as the driver sized it.
    BOOLEAN GuardsKept(const ULONG* Capacities) {
        for (ULONG i = 0; i < Record.ParameterCount; i++) {
            // Needs the sizes from before the request, because the handler replaces the lengths of
            // the parameters with those it answers.
            if (Buffer(i)[Capacities[i]] != 0xCC) return FALSE;
        }
        return TRUE;
    }
};

struct INFO_CASE {
    const char* Name;
    std::u16string Parent, FileName;
    USHORT Flags;
    std::u16string ShortName, StoredName;
    // SlotError is what the fake answers and Error what the request does. They differ when the
    // event succeeds but one of its names is then refused.
    DWORD SlotError;
    DWORD Error;
    std::string Call;
    USHORT ShortLength, StoredLength;  // as answered
};

}  // namespace

// The name is joined to its parent's path for the event; the information and the wanted
// names come back within their buffers and their limits.
TEST_F(FileRequestTest, FileInformationByFullName) {
    // Twelve characters are 24 bytes, exactly the short name's buffer, and thirteen are refused. A
    // stored name of ten characters meets the mount's limit of 20 bytes, and one of eleven exceeds
    // it.
    const INFO_CASE cases[] = {
        {"joined with a backslash", u"\\dir", u"a.txt", 0, u"", u"", NO_ERROR, NO_ERROR, "info \\dir\\a.txt", 0, 0},
        {"parent ends with a backslash", u"\\", u"a", 0, u"", u"", NO_ERROR, NO_ERROR, "info \\a", 0, 0},
        {"a stream joined without a backslash", u"\\dir\\a", u":s", 0, u"", u"", NO_ERROR, NO_ERROR,
         "info \\dir\\a:s", 0, 0},
        {"no such file", u"\\dir", u"a", 0, u"", u"", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, "info \\dir\\a", 0,
         0},
        {"short name", u"\\", u"a", 1, u"ABCDEF~1.TXT", u"", NO_ERROR, NO_ERROR, "info \\a short", 24, 0},
        {"short name over 24 bytes", u"\\", u"a", 1, u"ABCDEFG~1.TXT", u"", NO_ERROR, ERROR_INVALID_DATA,
         "info \\a short", 0, 0},
        {"stored name", u"\\", u"abc", 2, u"", u"Abc", NO_ERROR, NO_ERROR, "info \\abc stored", 0, 6},
        {"stored name at the limit", u"\\", u"a", 2, u"", u"ABCDEFGHIJ", NO_ERROR, NO_ERROR, "info \\a stored", 0, 20},
        {"stored name over the limit", u"\\", u"a", 2, u"", u"ABCDEFGHIJK", NO_ERROR, ERROR_INVALID_DATA,
         "info \\a stored", 0, 0},
        {"both names", u"\\", u"a", 3, u"A~1", u"Abc", NO_ERROR, NO_ERROR, "info \\a short stored", 6, 6},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Directory) {
        for (const INFO_CASE& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            InfoShortName = c.ShortName;
            InfoStoredName = c.StoredName;
            INFO_REQUEST info(Directory, c.FileName, c.Parent, c.Flags);
            ULONG capacities[UMCB_MAX_PARAMETERS];
            // The sizes are saved before the handler runs, as it overwrites these lengths with its
            // answers.
            for (ULONG i = 0; i < info.Record.ParameterCount; i++) capacities[i] = info.Record.Parameters[i].Length;
            HandleFileInfoRequest(Mount, &info.Record);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(SlotCalls, std::vector<std::string>{c.Call}) << c.Name;
            EXPECT_TRUE(FullNameHasNul) << c.Name;
            // Holds for the names that are too long as well: they are measured before anything
            // reaches the driver's buffer.
            EXPECT_TRUE(info.GuardsKept(capacities)) << c.Name << ": nothing written past a buffer";
            // After a failed event there is no information or name to compare.
            if (c.SlotError != NO_ERROR) continue;
            VEXO_FILE_INFORMATION expected = {1, 2, 3, 4, 5, 6, 7, 0x20, 1};
            // Checked before the error is looked at, since the information is in its buffer even
            // when a name is then refused.
            EXPECT_EQ(memcmp(info.Buffer(0), &expected, sizeof(expected)), 0) << c.Name;
            if (c.Error != NO_ERROR) continue;
            // The lengths of both names are also fields of the record, in bytes, and 0 for a name
            // that was not asked for.
            EXPECT_EQ(RequestField<USHORT>(&info.Record, 0x08), c.ShortLength) << c.Name;
            EXPECT_EQ(RequestField<USHORT>(&info.Record, 0x0A), c.StoredLength) << c.Name;
            // The wanted names follow the information, the name and the parent. When both are
            // there, the index++ in the first block leads on to the stored name.
            ULONG index = 3;
            if (c.Flags & 1) {
                EXPECT_EQ(info.Record.Parameters[index].Length, c.ShortLength) << c.Name;
                EXPECT_EQ(memcmp(info.Buffer(index++), c.ShortName.data(), c.ShortLength), 0) << c.Name;
            }
            if (c.Flags & 2) {
                EXPECT_EQ(info.Record.Parameters[index].Length, c.StoredLength) << c.Name;
                EXPECT_EQ(memcmp(info.Buffer(index), c.StoredName.data(), c.StoredLength), 0) << c.Name;
            }
        }

        // A name within its limit but beyond the buffer the driver gave stays out of it.
        InfoStoredName = u"Abcde";
        // Five characters are 10 bytes: within the mount's 20, but more than the 8 of this buffer.
        INFO_REQUEST small(Directory, u"a", u"\\", 2, 24, 8);
        HandleFileInfoRequest(Mount, &small.Record);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
        // The first byte still holds the filling, so the name was refused whole and not cut to
        // fit.
        EXPECT_EQ(small.Buffer(3)[0], 0xCC);
    });
}

// The name "*" asks whether the directory of the request is empty: the driver hears "no such
// file" for an empty one.
TEST_F(FileRequestTest, StarAsksWhetherTheDirectoryIsEmpty) {
    // Success of the event means that the directory is empty, which turns into "file not found".
    // An error, be it "not empty" or another one, is passed on as it is.
    const struct {
        DWORD SlotError, Error;
    } cases[] = {{NO_ERROR, ERROR_FILE_NOT_FOUND}, {ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
                 {ERROR_REQUEST_ABORTED, ERROR_REQUEST_ABORTED}};
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Directory) {
        for (const auto& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            INFO_REQUEST star(Directory, u"*", u"\\dir", 0);
            HandleFileInfoRequest(Mount, &star.Record);
            EXPECT_EQ(GetLastError(), c.Error) << c.SlotError;
            // The question has no information to return, so the buffer is answered as empty.
            EXPECT_EQ(star.Record.Parameters[0].Length, 0u);
            EXPECT_EQ(SlotCalls, std::vector<std::string>{"empty?"});
            EXPECT_EQ(SeenFileSlot, &Directory->File->FileSlot);
        }
        INFO_REQUEST stale(Directory, u"*", u"\\dir", 0);
        // A handle record where a file record belongs is recognised and refused.
        stale.Record.FileContext = Context(Directory);
        HandleFileInfoRequest(Mount, &stale.Record);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
        SlotCalls.clear();
        INFO_REQUEST starred(Directory, u"*x", u"\\dir", 0);
        HandleFileInfoRequest(Mount, &starred.Record);
        EXPECT_EQ(SlotCalls, std::vector<std::string>{"info \\dir\\*x"}) << "only the name \"*\" asks";
    });
}

// Requests whose names or buffers do not hold what their fields say, and name copies that
// cannot be made, call no event.
TEST_F(FileRequestTest, RefusesInformationRequestsItCannotRead) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Directory) {
        INFO_REQUEST longName(Directory, u"abc", u"\\", 0);
        // The name's parameter holds 8 bytes, three characters and a NUL.
        RequestSetField<USHORT>(&longName.Record, 0x18, 10);  // beyond the name's parameter
        INFO_REQUEST oddName(Directory, u"abc", u"\\", 0);
        // Three bytes are not a whole number of characters.
        RequestSetField<USHORT>(&oddName.Record, 0x18, 3);
        INFO_REQUEST noNul(Directory, u"abc", u"\\d", 0);
        // The parent "\d" takes 4 bytes, so byte 4 begins its NUL; writing there leaves the path
        // without an end inside its buffer.
        noNul.Buffer(2)[4] = 'x';
        INFO_REQUEST smallInfo(Directory, u"abc", u"\\", 0);
        // One byte less than the information needs.
        smallInfo.Record.Parameters[0].Length = 63;
        INFO_REQUEST noShortBuffer(Directory, u"abc", u"\\", 1);
        // The flags ask for a short name, but its buffer, the fourth parameter, is not there.
        noShortBuffer.Record.ParameterCount = 3;
        INFO_REQUEST noStoredBuffer(Directory, u"abc", u"\\", 3);
        // Both names are wanted, which takes five parameters, and the last is missing.
        noStoredBuffer.Record.ParameterCount = 4;
        INFO_REQUEST noParent(Directory, u"abc", u"\\", 0);
        noParent.Record.ParameterCount = 2;
        INFO_REQUEST* cases[] = {&longName, &oddName, &noNul, &smallInfo, &noShortBuffer, &noStoredBuffer, &noParent};
        for (size_t i = 0; i < std::size(cases); i++) {
            HandleFileInfoRequest(Mount, &cases[i]->Record);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << i;
        }
        EXPECT_TRUE(SlotCalls.empty());

        // The joined name's copy, then the stored name's buffer.
        for (ULONG nth : {1u, 2u}) {
            INFO_REQUEST info(Directory, u"abc", u"\\", 2);
            // Injected once the request is built, so that the handler's own allocations are the
            // ones counted.
            PlatFaultInject("HeapAlloc", nth, STATUS_NO_MEMORY);
            HandleFileInfoRequest(Mount, &info.Record);
            // Cleared before the result is checked, so that the fault cannot reach a later
            // allocation.
            PlatFaultClear("HeapAlloc");
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY) << nth;
        }
        // The second failure leaves the list empty too, so the buffer for the stored name is
        // obtained before the event is called.
        EXPECT_TRUE(SlotCalls.empty());
    });
}

namespace {

// A basic-information block: four times, then the attributes.
struct BASIC_CASE {
    const char* Name;
    // Creation, last access, last write and change time, the order in which the event gets them.
    ULONGLONG Times[4];
    // 0 means that no attributes are given, so the record keeps the ones it has.
    ULONG Attributes;
    DWORD SlotError;
    DWORD Error;
    std::vector<std::string> Calls;
    ULONG RecordAttributes;  // the file record's after the request; it starts with 0x20
};

}  // namespace

// Times of 0 or all ones are not passed on; attributes go to the event when they change, and
// the record keeps them once the event took them.
TEST_F(FileRequestTest, BasicInformationPassesWhatChanges) {
    const ULONGLONG none = ~0ULL;
    // In "times 0 and all ones" the time 300 alone is enough for a call, and the attributes go
    // along as 0. The same attributes without any time change nothing and make no call. When the
    // event fails, the record stays at 0x20 although 0x1 was asked for.
    const BASIC_CASE cases[] = {
        {"all times", {1, 2, 3, 4}, 0x21, NO_ERROR, NO_ERROR, {"attributes 1 2 3 4 0x21"}, 0x21},
        {"times 0 and all ones are not passed", {0, none, 300, 0}, 0, NO_ERROR, NO_ERROR, {"attributes - - 300 - 0"},
         0x20},
        {"new attributes alone", {0, 0, 0, 0}, 0x2, NO_ERROR, NO_ERROR, {"attributes - - - - 0x2"}, 0x2},
        {"the same attributes alone", {0, 0, 0, 0}, 0x20, NO_ERROR, NO_ERROR, {}, 0x20},
        {"nothing", {none, 0, none, 0}, 0, NO_ERROR, NO_ERROR, {}, 0x20},
        {"the event fails", {5, 0, 0, 0}, 0x1, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, {"attributes 5 - - - 0x1"},
         0x20},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffer;
        for (const BASIC_CASE& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            // Put back for each case, since a successful one leaves its own attributes in the
            // record.
            Handle->File->FileAttributes = 0x20;
            memcpy(buffer.Data(), c.Times, sizeof(c.Times));
            memcpy(buffer.Data() + sizeof(c.Times), &c.Attributes, sizeof(c.Attributes));
            UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_SET_FILE_ATTRIBUTES, Handle);
            // The four times take 32 bytes and the attributes 4; the block is padded to 40.
            SetParameter(&request, 0, buffer.Address(), 40);
            HandleSetBasicInfoRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(SlotCalls, c.Calls) << c.Name;
            EXPECT_EQ(Handle->File->FileAttributes, c.RecordAttributes) << c.Name;
        }
        EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot);
        EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot);
        UMCB_REQUEST_RECORD shortBlock = FileRequest(UMCB_REQ_SET_FILE_ATTRIBUTES, Handle);
        // The attributes end at byte 36, so 35 cuts off their last byte.
        SetParameter(&shortBlock, 0, buffer.Address(), 35);
        HandleSetBasicInfoRequest(Mount, &shortBlock);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
}

// Sizes of all ones stay as they are; a request without a handle hands the event none.
TEST_F(FileRequestTest, FileSizesPassTheGivenSizes) {
    const ULONGLONG none = ~0ULL;
    const struct {
        ULONGLONG EndOfFile, AllocationSize;
        BOOLEAN WithHandle;
        // Shows the allocation size first. A size of 0 is a real size and is passed on, whereas
        // all ones shows as "-".
        std::string Call;
    } cases[] = {{100, 4096, TRUE, "sizes 4096 100"},
                 {100, none, TRUE, "sizes - 100"},
                 {none, 0, FALSE, "sizes 0 -"},
                 {0, none, FALSE, "sizes - 0"}};
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        for (const auto& c : cases) {
            SlotCalls.clear();
            UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_SET_FILE_SIZES, Handle);
            // A context of 0 means that the request has no handle, which is allowed here; the
            // event then gets a null handle slot.
            if (!c.WithHandle) request.HandleContext = 0;
            RequestSetField<ULONGLONG>(&request, 0x18, c.EndOfFile);
            RequestSetField<ULONGLONG>(&request, 0x20, c.AllocationSize);
            // An error that the handler would not come up with by itself, so seeing it proves that
            // the event's answer is passed on.
            SlotResult = ERROR_DISK_FULL;
            HandleSetFileSizesRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL) << c.Call;
            EXPECT_EQ(SlotCalls, std::vector<std::string>{c.Call});
            EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot);
            EXPECT_EQ(SeenHandleSlot, c.WithHandle ? &Handle->HandleSlot : nullptr) << c.Call;
        }
    });
}

// A rename hands on the new name without its NUL; a delete check and a valid data length
// answer what their events answered.
TEST_F(FileRequestTest, RenamesDeleteChecksAndValidDataLengths) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffer;
        // Four characters and the NUL make 10 bytes; the event is to hear of 8.
        memcpy(buffer.Data(), u"\\new", 10);
        UMCB_REQUEST_RECORD rename = FileRequest(UMCB_REQ_RENAME_OR_MOVE, Handle);
        SetParameter(&rename, 0, buffer.Address(), 10);
        SlotResult = ERROR_ALREADY_EXISTS;
        HandleRenameRequest(Mount, &rename);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot);

        UMCB_REQUEST_RECORD canDelete = FileRequest(UMCB_REQ_CAN_DELETE_FILE, Handle);
        SlotResult = ERROR_ACCESS_DENIED;
        HandleCanDeleteRequest(Mount, &canDelete);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

        UMCB_REQUEST_RECORD validData = {};
        validData.Kind = UMCB_REQ_SET_VALID_DATA_LENGTH;
        validData.FileContext = Context(Handle->File);
        // This kind has a layout of its own: the length stands at 0x10, and the handle's context
        // at 0x18 and not in the record's common field.
        RequestSetField<ULONGLONG>(&validData, 0x10, 12345);
        RequestSetField<ULONGLONG>(&validData, 0x18, Context(Handle));
        SlotResult = ERROR_DISK_FULL;
        HandleValidDataLengthRequest(Mount, &validData);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
        EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot);
        EXPECT_EQ(SlotCalls,
                  (std::vector<std::string>{"rename \\new 8", "can delete", "valid data length 12345"}));

        // The fake's result is still ERROR_DISK_FULL, so the success below cannot come from an
        // event.
        Mount->Callbacks.SetValidDataLength = nullptr;
        HandleValidDataLengthRequest(Mount, &validData);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR) << "a file system without the event takes the length";

        SlotCalls.clear();
        // All of them use the same "\new": 8 bytes stop before the NUL, 9 cut it in half, and 0
        // leaves no name at all.
        const struct {
            const char* Name;
            ULONG Length;
        } badNames[] = {{"without its NUL", 8}, {"odd length", 9}, {"empty", 0}};
        for (const auto& bad : badNames) {
            SetParameter(&rename, 0, buffer.Address(), bad.Length);
            HandleRenameRequest(Mount, &rename);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << bad.Name;
        }
        EXPECT_TRUE(SlotCalls.empty());
    });
}

// Changes that name no records of this mount, or a handle of another file, call no event.
TEST_F(FileRequestTest, RefusesChangesWithoutTheirRecords) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        // A valid handle of the same mount, but of another file, so just the pairing with the file
        // is wrong.
        PHANDLE_RECORD other = OpenRecord(Mount, NULL, u"\\g");
        ServerBuffer buffer;
        memset(buffer.Data(), 0, 40);
        // Makes the creation time 1. A block of nothing but zeros asks for no change and would
        // call no event even with good records.
        buffer.Data()[0] = 1;
        memcpy(buffer.Data() + 0x100, u"\\new", 10);
        typedef VOID (*HANDLER)(PMOUNT_CONTEXT, PUMCB_REQUEST_RECORD);
        const struct {
            USHORT Kind;
            HANDLER Handler;
        } kinds[] = {{UMCB_REQ_SET_FILE_ATTRIBUTES, HandleSetBasicInfoRequest},
                     {UMCB_REQ_SET_FILE_SIZES, HandleSetFileSizesRequest},
                     {UMCB_REQ_RENAME_OR_MOVE, HandleRenameRequest},
                     {UMCB_REQ_CAN_DELETE_FILE, HandleCanDeleteRequest},
                     {UMCB_REQ_SET_VALID_DATA_LENGTH, HandleValidDataLengthRequest}};
        const struct {
            const char* Name;
            ULONGLONG FileContext, HandleContext;
        } records[] = {{"no file record", 0, Context(Handle)},
                       {"a handle record as the file", Context(Handle), Context(Handle)},
                       {"a handle of another file", Context(Handle->File), Context(other)},
                       {"a file record as the handle", Context(Handle->File), Context(Handle->File)}};
        for (const auto& k : kinds) {
            for (const auto& r : records) {
                // Built by hand, since the contexts have to be wrong in a chosen way.
                UMCB_REQUEST_RECORD request = {};
                request.Kind = k.Kind;
                request.FileContext = r.FileContext;
                request.HandleContext = r.HandleContext;
                SetParameter(&request, 0, buffer.Address(k.Kind == UMCB_REQ_RENAME_OR_MOVE ? 0x100 : 0),
                             k.Kind == UMCB_REQ_RENAME_OR_MOVE ? 10 : 40);
                // Clears the error of the case before, which could otherwise pass for this one's
                // answer.
                SetLastError(NO_ERROR);
                k.Handler(Mount, &request);
                // The valid data length takes only a file.
                BOOLEAN fileOnly = k.Kind == UMCB_REQ_SET_VALID_DATA_LENGTH;
                // Setting the valid data length looks at the file alone, so the two cases with the
                // right file succeed in spite of their wrong handles.
                DWORD expected = fileOnly && r.FileContext == Context(Handle->File) ? NO_ERROR : ERROR_FILE_INVALID;
                EXPECT_EQ(GetLastError(), expected) << k.Kind << " " << r.Name;
            }
        }
        // rfind with position 0 tests whether the text starts with the words. Calls from those two
        // cases are allowed, and from no other kind.
        for (const std::string& call : SlotCalls) EXPECT_EQ(call.rfind("valid data length", 0), 0u) << call;
    });
}

namespace {

// A mount served by a one-worker pool on a channel with a default request time-out, on a
// fast clock; its read event takes a while over every chunk.
class ReadTimeoutTest : public ServingProcessTest {
protected:
    static constexpr ULONG ChannelTimeoutMs = 10000;
    static constexpr ULONG ChunkMs = 5000;
    // Four chunks of 5 s make 20 s, twice the channel's time-out, while a single chunk takes half
    // of it. Both tests depend on this ratio.
    static constexpr ULONG Chunks = 4;
    static constexpr ULONG ChunkSize = 1024;

    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = ServingProcessTest::BootOptions();
        // A chunk of 5 s of the machine in 500 ms: slow enough that a late thread on a loaded
        // host moves no event past the next one.
        options.ClockScale = 10;
        return options;
    }

    void SetUp() override {
        ServingProcessTest::SetUp();
        // The slots are plain function pointers and capture nothing, so they find the running test
        // through this static pointer. It is set before any slot can be called.
        Test = this;
        // The channel that the base class opened is replaced by one with a default time-out.
        ShutChannel();
        ASSERT_EQ(ChannelHarnessCreate(server_, ChannelTimeoutMs, nullptr, &channel_, &channelHandle_),
                  STATUS_SUCCESS);
        PlatRunInProcess(server_, [&] {
            VexoCallbackRecord slots = FakeFileSlots();
            slots.ReadFile = SlowRead;
            // The read of 4096 bytes is thus split into four calls of SlowRead.
            slots.ReadChunkSize = ChunkSize;
            slots.WorkerStart = [](PVOID*) { Test->TrackWorkerThread(); };
            slots.WorkerExit = [](PVOID*) { Test->ended_ = TRUE; };
            mount_ = MountContextCreate(&slots);
            ASSERT_NE(mount_, nullptr);
            file_ = OpenRecord(mount_, NULL, u"\\f")->File;
        });
    }

    void TearDown() override {
        // The base's teardown comes first, because the workers' callbacks may go through Test
        // until it is done.
        ServingProcessTest::TearDown();
        Test = nullptr;
    }

    // The last worker closes what is open; then the test's own reference goes.
    void WaitForServingEnd() override {
        // Without a started pool no worker will ever set ended_, and waiting for it would just run
        // out.
        if (started_) {
            EXPECT_TRUE(Eventually([&] { return (BOOLEAN)ended_; })) << "the pool never ended";
        }
        // There is no mount if SetUp failed before creating it.
        if (mount_) PlatRunInProcess(server_, [&] { MountContextDereference(mount_); });
    }

    // The pool holds a reference of the mount from its start.
    VOID StartPool(ULONG RequestTimeout) {
        PlatRunInProcess(server_, [&] {
            // Set before the workers start, so the first read already finds it.
            mount_->RequestTimeout = RequestTimeout;
            PWORKER_POOL pool = WorkerPoolCreate(1, 1);
            ASSERT_NE(pool, nullptr);
            mount_->Pool = pool;
            // Taken before the start, because the worker may run at once and the last one gives
            // this reference back when it ends.
            MountContextReference(mount_);
            WorkerPoolStart(pool, channelHandle_, mount_, RequestDispatcher, LastWorkerExit, WorkerStartCallback,
                            WorkerExitCallback);
        });
        started_ = TRUE;
    }

    static DWORD SlowRead(PVOID*, VexoFileInfo**, PVOID Buffer, LONGLONG Offset, ULONG Length, PULONG Count) {
        // Sleeps by the machine's clock, which runs ten times as fast as the host's, so 5 s last
        // 500 ms.
        Sleep(ChunkMs);
        // Fills each chunk with its number counted from 1: offset 2048 gives 3. A chunk put in the
        // wrong place would show in the answer.
        memset(Buffer, (int)(Offset / ChunkSize) + 1, Length);
        *Count = Length;
        return NO_ERROR;
    }

    // The interrupt time counts in units of 100 ns, 10000 to a millisecond. It is the machine's
    // clock, the same one the time-outs run on.
    static LONGLONG MachineMs() { return (LONGLONG)(KeQueryInterruptTime() / 10000); }

    NTSTATUS SendRead(CHANNEL_HARNESS_REQUEST* Read) {
        Read->Mode = UMCB_MODE_TIMED;
        Read->Record.FileContext = Context(file_);
        Read->Record.Specific.Ulonglong[0] = 0;
        // Element 2 lies 8 bytes into the specific part, right behind the 64-bit offset set above.
        Read->Record.Specific.Ulong[2] = Chunks * ChunkSize;
        Read->AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 0, Chunks * ChunkSize);
        return Read->Send(channel_);
    }

    static ReadTimeoutTest* Test;
    PMOUNT_CONTEXT mount_ = nullptr;
    PFILE_RECORD file_ = nullptr;
    BOOLEAN started_ = FALSE;
    // Atomic because a worker thread sets it while the test's thread waits for it.
    std::atomic<BOOLEAN> ended_{FALSE};
};

ReadTimeoutTest* ReadTimeoutTest::Test = nullptr;

}  // namespace

// Four chunks take twice the channel's time-out, yet the read succeeds: each full chunk
// re-arms the time-out with the mount's.
TEST_F(ReadTimeoutTest, FullChunksKeepALongReadAlive) {
    // The mount's time-out equals the channel's. Chunks end at 5, 10, 15 and 20 s, and each of
    // them sets the deadline 10 s ahead again; without that the read would fail at 10 s.
    StartPool(ChannelTimeoutMs);
    CHANNEL_HARNESS_REQUEST read(UMCB_REQ_READ_FILE);
    LONGLONG start = MachineMs();
    ASSERT_EQ(SendRead(&read), STATUS_PENDING);
    // Waits for up to 200 s of the machine, far beyond the 20 s needed, so a slow host does not
    // end the test early.
    ASSERT_EQ(read.Wait(10 * Chunks * ChunkMs), STATUS_SUCCESS);
    EXPECT_GE(MachineMs() - start, (LONGLONG)(2 * ChannelTimeoutMs)) << "the read outlasted its first time-out";
    ASSERT_EQ(read.Answer.Parameters[0].Length, Chunks * ChunkSize);
    // The first byte of each chunk carries that chunk's number, which shows that all four arrived
    // in their order.
    for (ULONG i = 0; i < Chunks; i++) EXPECT_EQ(read.Buffer(0)[i * ChunkSize], i + 1) << i;
}

// The re-arm takes the mount's time-out: one much shorter than a chunk fails the read early in
// its second chunk (the time-out ends 4.5 s of the machine before the chunk would).
TEST_F(ReadTimeoutTest, TheReArmTakesTheMountsTimeout) {
    // Gives the mount 500 ms. The first chunk still runs under the channel's 10 s and ends at 5 s;
    // the re-arm then sets the deadline to 5.5 s, in the middle of the second chunk.
    StartPool(ChunkMs / 10);
    CHANNEL_HARNESS_REQUEST read(UMCB_REQ_READ_FILE);
    LONGLONG start = MachineMs();
    ASSERT_EQ(SendRead(&read), STATUS_PENDING);
    ASSERT_EQ(read.Wait(10 * Chunks * ChunkMs), STATUS_RETRY);
    LONGLONG elapsed = MachineMs() - start;
    // Not before 5.5 s, which shows that the first chunk was allowed to finish under the channel's
    // time-out.
    EXPECT_GE(elapsed, (LONGLONG)(ChunkMs + ChunkMs / 10));
    // Had the re-arm used the channel's 10 s again, the deadline would have moved to 15 s and the
    // second chunk would have ended at 10 s.
    EXPECT_LT(elapsed, (LONGLONG)(2 * ChunkMs)) << "before the second chunk ended";
}
