// The optional requests as the driver sends them: named streams, security, names by file id,
// hard links, control codes, quotas and the volume's quota settings. Their calls into the
// callback record and their answers within the driver's buffers; and a control code served
// through a real channel that changes how the mount's reads are cut.
#include <platform/fault.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mountrecords.h"
#include "servingtest.h"
#include "testfs.h"

namespace {

// What the faked slots saw.
std::vector<std::string> SlotCalls;
// The fakes that are handed a file slot or a handle slot leave its address here, so a test can
// compare it with the address inside the record it named in the request. A pointer into another
// record would differ even if both slots held equal contents. The name-by-id fake gets neither
// slot and leaves both untouched.
VexoFileInfo** SeenFileSlot;
VexoHandleInfo** SeenHandleSlot;
// The error the next faked slot answers. The streams, links and name-by-id fakes return it before
// touching their outputs. The security read and the control code still write their length or count
// first, so a test can combine an error with a count. In an index walk of the quotas it applies at
// FailingIndex alone.
DWORD SlotResult;

// Slots without a file argument pass nullptr for FileSlot, which overwrites what an earlier call
// left. A test that expects nullptr after such a call therefore checks this call and not the state
// before it.
VOID SlotSaw(VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot) {
    SeenFileSlot = FileSlot;
    SeenHandleSlot = HandleSlot;
}

// Copies the bytes out instead of casting the pointer, because a field may sit at an offset that
// does not suit its type. Hard link entries are not rounded up: one with a two-character name
// takes 26 bytes, so whatever followed it would start off an 8-byte boundary.
template <typename T>
T At(const UCHAR* Buffer, ULONG Offset) {
    T value;
    memcpy(&value, Buffer + Offset, sizeof(T));
    return value;
}

// Named streams, listed as the trampoline lists them: a name longer than the room is refused.
struct STREAM {
    std::u16string Name;
    LONGLONG Size, AllocationSize;
};
// The fake's directory of streams; NextStream is the cursor into it and, since it moves only on
// success, also the number of names handed over so far. A test sets the list and puts the cursor
// back to 0 before each listing.
std::vector<STREAM> Streams;
size_t NextStream;
// The name room in bytes offered on each call, noted before the fake decides its answer, so
// refused names and the closing call that finds no more streams appear too.
std::vector<ULONG> StreamSpaces;

// One call hands over one stream. The order of the checks matters: the forced error comes first,
// then the end of the list, and only then the size of the name, so the end is reported even when
// no room is left. A refused name does not move the cursor.
DWORD FakeEnumerateNamedStreams(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG NameSpace,
                                PWSTR Name, PULONG NameLength, PLONGLONG StreamSize, PLONGLONG AllocationSize) {
    SlotSaw(FileSlot, HandleSlot);
    StreamSpaces.push_back(NameSpace);
    if (SlotResult != NO_ERROR) return SlotResult;
    // The end has two forms: file not found when not one stream was handed over, no more files
    // after at least one. The handler has to take both as a normal end, as the "no streams" case
    // with its NO_ERROR and length 0 shows.
    if (NextStream == Streams.size()) return NextStream ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
    const STREAM& stream = Streams[NextStream];
    ULONG bytes = (ULONG)(stream.Name.size() * sizeof(WCHAR));
    // Sizes are bytes, not characters: ":a:$DATA" has 8 characters and needs 16. A name of exactly
    // the room passes, which the 82-byte case relies on with 18 bytes for 18.
    if (bytes > NameSpace) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(Name, stream.Name.data(), bytes);
    *NameLength = bytes;
    *StreamSize = stream.Size;
    *AllocationSize = stream.AllocationSize;
    NextStream++;
    return NO_ERROR;
}

// Security: the descriptor the event has, as long as it says.
ULONG SecurityNeeded;

// The length needed is written whatever the answer, so that the handler can pass it on when the
// buffer is too small. The fill is cut to the smaller of the two lengths: for 100 bytes needed and
// a buffer of 80, 80 are written and the call still succeeds, leaving it to the handler to notice
// that 100 is more than 80.
DWORD FakeGetFileSecurity(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG Information,
                          PSECURITY_DESCRIPTOR Buffer, ULONG BufferLength, PULONG LengthNeeded) {
    SlotSaw(FileSlot, HandleSlot);
    SlotCalls.push_back("get security " + std::to_string(Information) + " " + std::to_string(BufferLength) +
                        (Buffer ? "" : " no buffer"));
    *LengthNeeded = SecurityNeeded;
    // A null buffer comes with a forced ERROR_INSUFFICIENT_BUFFER in the one case that uses it, so
    // the fill is never reached without memory to write to.
    if (SlotResult == NO_ERROR) memset(Buffer, 0x5A, std::min(SecurityNeeded, BufferLength));
    return SlotResult;
}

// The first byte of the descriptor goes into the recorded text, which proves that the pointer
// handed over leads to the driver's data and not just that the length is right.
DWORD FakeSetFileSecurity(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG Information,
                          PSECURITY_DESCRIPTOR Descriptor, ULONG Length) {
    SlotSaw(FileSlot, HandleSlot);
    SlotCalls.push_back("set security " + std::to_string(Information) + " " + std::to_string(Length) + " " +
                        std::to_string(*(const UCHAR*)Descriptor));
    return SlotResult;
}

// Names by id: the path the event answers.
std::u16string PathOfId;

// The slot is told no capacity, so it cannot refuse a long path itself. It reports the length in
// bytes, and the handler has to hold that against both the mount's limit and the driver's buffer
// after the call.
DWORD FakeGetFileNameByFileId(PVOID*, LONGLONG FileId, PWSTR Name, PULONG NameLength) {
    SlotCalls.push_back("name of " + std::to_string(FileId));
    if (SlotResult != NO_ERROR) return SlotResult;
    *NameLength = (ULONG)(PathOfId.size() * sizeof(WCHAR));
    memcpy(Name, PathOfId.data(), *NameLength);
    return NO_ERROR;
}

// Hard links, packed as the trampoline packs them; some answers do not match the scratch.
struct LINK {
    ULONGLONG ParentId;
    std::u16string Name;
};
// The links the fake reports, in order. ScratchSizes, beside it, gathers the size of the scratch
// on each call, which shows whether the handler asked again with a larger one.
std::vector<LINK> Links;
std::vector<ULONG> ScratchSizes;
// LinksPacked is the regular behaviour. The other three contradict themselves: more data although
// the bytes needed fit the scratch, success with one byte more needed than the scratch has, and a
// name followed by something other than its NUL. The handler must answer each of them with
// ERROR_INVALID_DATA rather than parse the scratch.
enum LINK_ANSWER { LinksPacked, MoreDataWithinScratch, SuccessBeyondScratch, NameWithoutNul };
LINK_ANSWER LinkAnswer;

// Packs each link as an 8-byte parent id, the name and a 2-byte NUL, without padding. The bytes
// needed count the links that did not fit as well, so one call on a small scratch tells the
// handler the full size. Two names of 3000 characters need 2 * (8 + 6000 + 2) = 12020 bytes, and
// against a scratch of 4096 neither is written.
DWORD FakeEnumerateHardLinks(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, PVOID Scratch,
                             ULONG ScratchSize, PULONG BytesNeeded) {
    SlotSaw(FileSlot, HandleSlot);
    ScratchSizes.push_back(ScratchSize);
    if (SlotResult != NO_ERROR) return SlotResult;
    PUCHAR next = (PUCHAR)Scratch;
    *BytesNeeded = 0;
    for (const LINK& link : Links) {
        ULONG nameBytes = (ULONG)(link.Name.size() * sizeof(WCHAR));
        ULONG size = 8 + nameBytes + 2;
        *BytesNeeded += size;
        // The sum only grows, so after the first link that does not fit no later one is written
        // either, and what lies in the scratch is a run of links without a gap. The loop still
        // goes on to finish the sum.
        if (*BytesNeeded > ScratchSize) continue;
        memcpy(next, &link.ParentId, 8);
        memcpy(next + 8, link.Name.data(), nameBytes);
        memset(next + 8 + nameBytes, LinkAnswer == NameWithoutNul ? 'x' : 0, 2);
        next += size;
    }
    switch (LinkAnswer) {
    case MoreDataWithinScratch: return ERROR_MORE_DATA;
    case SuccessBeyondScratch: *BytesNeeded = ScratchSize + 1; return NO_ERROR;
    default: return *BytesNeeded > ScratchSize ? ERROR_MORE_DATA : NO_ERROR;
    }
}

// The length is recorded in bytes beside the text, so a NUL counted in by mistake would show as 6
// instead of 4 for a path of two characters.
DWORD FakeCreateHardLink(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, PCWSTR Name, ULONG Length) {
    SlotSaw(FileSlot, HandleSlot);
    SlotCalls.push_back("link " + Narrow(Name, Length) + " " + std::to_string(Length));
    return SlotResult;
}

// Control codes: the count the event answers.
ULONG FsctlCount;

// The count is written even when the call fails, as a real event may do. The handler must decide
// from the error whether the count means something, and the cases pair counts with success, more
// data and a plain failure.
DWORD FakeFsctl(PVOID*, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG Code, PVOID Input,
                ULONG InputLength, PVOID Output, ULONG OutputLength, PULONG Count) {
    SlotSaw(FileSlot, HandleSlot);
    char text[80];
    // "without buffers" appears as soon as either pointer is null. A request that lost just one of
    // its two buffers would therefore not match the text expected for a served code.
    snprintf(text, sizeof(text), "fsctl %#x in %u out %u%s", Code, InputLength, OutputLength,
             Input && Output ? "" : " without buffers");
    SlotCalls.push_back(text);
    *Count = FsctlCount;
    return SlotResult;
}

// Quotas: the entries the event keeps, by index; a SID is known by its last sub-authority.
struct QUOTA {
    std::vector<UCHAR> Sid;
    VEXO_QUOTA_VALUES Values;
};
// The entries in the order an index walk meets them. FailingIndex and BadSidIndex name a position
// in that walk where the fake misbehaves; ~0u, the value SetUp gives them, is an index no walk
// reaches.
std::vector<QUOTA> Quotas;
ULONG FailingIndex = ~0u;
ULONG BadSidIndex = ~0u;

// Builds a SID by hand: revision, sub-authority count, six bytes of authority, then 4 bytes for
// each sub-authority, with Rid in the last. Two sub-authorities make 16 bytes and one makes 12,
// which gives the tests SIDs of different lengths. With a single sub-authority Rid takes the place
// the domain number has otherwise.
std::vector<UCHAR> Sid(ULONG Rid, UCHAR SubAuthorities = 2) {
    std::vector<UCHAR> sid(8 + 4 * SubAuthorities, 0);
    sid[0] = SID_REVISION;
    sid[1] = SubAuthorities;
    sid[7] = 5;
    ULONG domain = 21;
    memcpy(&sid[8], SubAuthorities > 1 ? &domain : &Rid, 4);
    if (SubAuthorities > 1) memcpy(&sid[8 + 4 * (SubAuthorities - 1)], &Rid, 4);
    return sid;
}

// Reads the last 4 bytes. Anything shorter than the 12 bytes of a SID with one sub-authority gives
// 0, so a broken length shows up as an unexpected number in a failed comparison instead of a read
// before the SID.
ULONG RidOf(const UCHAR* Sid, ULONG Length) { return Length >= 12 ? At<ULONG>(Sid, Length - 4) : 0; }

// The four values differ from each other and from those of other RIDs: 2 gives 2000, 20, 40 and
// 60. Swapped fields or the values of a neighbouring entry therefore cannot compare equal.
VEXO_QUOTA_VALUES QuotaValues(ULONG Rid) { return {Rid * 1000ULL, {(LONGLONG)Rid * 10, (LONGLONG)Rid * 20, (LONGLONG)Rid * 30}}; }

// Compares the length and then the whole SID. The last sub-authority alone would not do: the
// 12-byte SID of RID 2 and a 16-byte one ending in 2 are different accounts.
const QUOTA* QuotaOfSid(const UCHAR* Sid, ULONG Length) {
    for (const QUOTA& quota : Quotas) {
        if (quota.Sid.size() == Length && memcmp(quota.Sid.data(), Sid, Length) == 0) return &quota;
    }
    return nullptr;
}

// Serves two kinds of question. With a SID given it looks that SID up and fills the values;
// without one it answers the entry at Index and also copies its SID out. In both, nothing found is
// a success with Found left FALSE: for a lookup the handler then lists the SID with zeros, for a
// walk it means the end.
DWORD FakeQueryQuotas(PVOID*, VexoHandleInfo** HandleSlot, PSID SidAsked, ULONG SidLength, ULONG Index,
                      PVEXO_QUOTA_VALUES Values, PSID SidBuffer, ULONG SidBufferLength, PBOOL Found) {
    SlotSaw(nullptr, HandleSlot);
    *Found = FALSE;
    if (SidAsked) {
        SlotCalls.push_back("sid " + std::to_string(RidOf((const UCHAR*)SidAsked, SidLength)));
        // A lookup has to come with Index ~0u and no buffer for a SID. The fake enforces this with
        // an error no quota case expects, so a handler that mixed up the two kinds of question
        // would fail the test.
        if (Index != ~0u || SidBuffer) return ERROR_INVALID_FUNCTION;
        if (SlotResult != NO_ERROR) return SlotResult;
        const QUOTA* quota = QuotaOfSid((const UCHAR*)SidAsked, SidLength);
        if (!quota) return NO_ERROR;
        *Values = quota->Values;
        *Found = TRUE;
        return NO_ERROR;
    }
    SlotCalls.push_back("index " + std::to_string(Index));
    // SlotResult counts at this index alone, so a walk can deliver entry 0 and fail on entry 1,
    // which tests what the handler does with the part it has already written.
    if (Index == FailingIndex) return SlotResult;
    if (Index >= Quotas.size()) return NO_ERROR;
    const QUOTA& quota = Quotas[Index];
    // The room offered is for the SID alone. With 100 bytes of output and one entry of 56 written,
    // 44 remain; taking off the 40-byte head leaves 4, too few for a SID of 16, and the walk ends
    // there.
    if (quota.Sid.size() > SidBufferLength) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(SidBuffer, quota.Sid.data(), quota.Sid.size());
    // Breaks the SID after copying it, in the output but not in Quotas, so the entry is otherwise
    // complete and the handler can refuse it only by looking at the SID itself.
    if (Index == BadSidIndex) *(PUCHAR)SidBuffer = 7;  // not a revision
    *Values = quota.Values;
    *Found = TRUE;
    return NO_ERROR;
}

// The call is recorded before the answer, so the list of calls shows where the handler stopped.
// Found tells whether the SID is among the stored quotas; nothing is changed or removed in them,
// which keeps the cases independent of each other.
DWORD FakeSetQuotas(PVOID*, VexoHandleInfo** HandleSlot, PSID SidGiven, ULONG SidLength, const VEXO_QUOTA_ENTRY* Quota,
                    BOOL Remove, PBOOL Found) {
    SlotSaw(nullptr, HandleSlot);
    SlotCalls.push_back("set " + std::to_string(RidOf((const UCHAR*)SidGiven, SidLength)) + " " +
                        std::to_string(Quota->QuotaUsed) + " " + std::to_string(Quota->QuotaThreshold) + " " +
                        std::to_string(Quota->QuotaLimit) + (Remove ? " remove" : ""));
    *Found = QuotaOfSid((const UCHAR*)SidGiven, SidLength) != nullptr;
    return SlotResult;
}

// The values on entry are recorded because the handler passes in what the control information
// holds at that moment. That makes the text of a second query proof of what the first one left in
// the driver's block.
DWORD FakeQueryDefaultQuotaInfo(PVOID*, VexoHandleInfo** HandleSlot, PLONGLONG Threshold, PLONGLONG Limit,
                                PULONG Flags) {
    SlotSaw(nullptr, HandleSlot);
    SlotCalls.push_back("query defaults " + std::to_string(*Threshold) + " " + std::to_string(*Limit) + " " +
                        std::to_string(*Flags));
    if (SlotResult != NO_ERROR) {
        *Threshold = -5;  // what a failing event leaves is not handed on
        return SlotResult;
    }
    *Threshold = 1000;
    *Limit = 2000;
    *Flags = 0x3;
    return NO_ERROR;
}

DWORD FakeSetDefaultQuotaInfo(PVOID*, VexoHandleInfo** HandleSlot, LONGLONG Threshold, LONGLONG Limit, ULONG Flags) {
    SlotSaw(nullptr, HandleSlot);
    SlotCalls.push_back("set defaults " + std::to_string(Threshold) + " " + std::to_string(Limit) + " " +
                        std::to_string(Flags));
    return SlotResult;
}

// Opens fill the handle's slot as the trampolines do; the faked slots never look into it.
UCHAR OpenHandleInfo;

// The slot only needs an address that is not null: a quota request on a handle whose slot is empty
// is refused as ERROR_FILE_INVALID before any event, which would hide what the tests are after.
DWORD FakeCreateFile(PVOID*, VexoFileInfo**, VexoHandleInfo** HandleSlot, PCWSTR, ULONG, ULONG, ULONG, ULONG) {
    *HandleSlot = (VexoHandleInfo*)&OpenHandleInfo;
    return NO_ERROR;
}

DWORD FakeOpenFile(PVOID*, VexoFileInfo**, VexoHandleInfo** HandleSlot, ULONG, PCWSTR, ULONG, ULONG, ULONG, ULONG,
                   ULONG) {
    *HandleSlot = (VexoHandleInfo*)&OpenHandleInfo;
    return NO_ERROR;
}

// What the closes at the end call.
VOID FakeCloseFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG, BOOL) {}
DWORD FakeSetFileSizes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const LONGLONG*, const LONGLONG*) { return NO_ERROR; }
DWORD FakeSetFileAttributes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const ULONGLONG*, const ULONGLONG*,
                            const ULONGLONG*, const ULONGLONG*, ULONG) {
    return NO_ERROR;
}

// Starts from the record of the open tests and replaces the slots listed here; the others stay as
// FakeOpenSlots set them. A test may null single slots afterwards in the mount's own copy to act
// as a file system without that event.
VexoCallbackRecord FakeMoreSlots() {
    VexoCallbackRecord record = FakeOpenSlots();
    record.CreateFile = FakeCreateFile;
    record.OpenFile = FakeOpenFile;
    record.CloseFile = FakeCloseFile;
    record.SetFileSizes = FakeSetFileSizes;
    record.SetFileAttributes = FakeSetFileAttributes;
    record.EnumerateNamedStreams = FakeEnumerateNamedStreams;
    record.GetFileSecurity = FakeGetFileSecurity;
    record.SetFileSecurity = FakeSetFileSecurity;
    record.GetFileNameByFileId = FakeGetFileNameByFileId;
    record.EnumerateHardLinks = FakeEnumerateHardLinks;
    record.CreateHardLink = FakeCreateHardLink;
    record.Fsctl = FakeFsctl;
    record.QueryQuotas = FakeQueryQuotas;
    record.SetQuotas = FakeSetQuotas;
    record.QueryDefaultQuotaInfo = FakeQueryDefaultQuotaInfo;
    record.SetDefaultQuotaInfo = FakeSetDefaultQuotaInfo;
    return record;
}

// A driver's buffer of the serving process with guard bytes after its capacity.
struct GUARDED_BUFFER {
    ServerBuffer Memory;
    ULONG Capacity;

    // Allocates 0x1000 bytes more than the capacity, so the guard lies in memory the process owns
    // and an overrun changes a guard byte instead of faulting. Inside the capacity the fill of
    // 0xEE marks what no one has written; callers that want a block of zeros pass 0.
    explicit GUARDED_BUFFER(ULONG Capacity_, UCHAR Fill = 0xEE) : Memory(Capacity_ + 0x1000), Capacity(Capacity_) {
        memset(Memory.Data(), Fill, Capacity);
        memset(Memory.Data() + Capacity, 0xCC, 16);
    }
    PUCHAR Data() const { return Memory.Data(); }
    uint32_t Address() const { return Memory.Address(); }
    // Looks at the 16 bytes directly behind the capacity. The handlers are given the capacity as
    // the parameter's length, so a changed byte here means one of them wrote past it.
    BOOLEAN GuardKept() const {
        for (ULONG i = 0; i < 16; i++) {
            if (Memory.Data()[Capacity + i] != 0xCC) return FALSE;
        }
        return TRUE;
    }
};

class MoreRequestTest : public MachineTest {
protected:
    // The tests of this fixture call the request handlers directly with records they built
    // themselves; no pool and no channel take part, and the result is read from the last error and
    // the record.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartServices = FALSE}; }
    // The fakes are plain functions and keep their state in globals, which outlive a test.
    // Resetting them here keeps one test's errors, cursors and call lists out of the next.
    // PathOfId, SecurityNeeded and FsctlCount are not reset: the tests that reach those fakes set
    // them first.
    void SetUp() override {
        MachineTest::SetUp();
        SlotCalls.clear();
        SlotResult = NO_ERROR;
        SeenFileSlot = nullptr;
        SeenHandleSlot = nullptr;
        Streams.clear();
        NextStream = 0;
        StreamSpaces.clear();
        Links.clear();
        ScratchSizes.clear();
        LinkAnswer = LinksPacked;
        Quotas.clear();
        FailingIndex = BadSidIndex = ~0u;
    }
    // Body gets a mount with one open file; what is left open is closed at the end.
    void InProgram(std::function<void(PMOUNT_CONTEXT, PHANDLE_RECORD)> Body) {
        // The mount, its records and the buffers belong to the program, so the whole body runs
        // inside it. The record of callbacks is a local, and tests change the callbacks through
        // Mount->Callbacks, not through this variable.
        RunAsProgram({}, [&] {
            VexoCallbackRecord slots = FakeMoreSlots();
            PMOUNT_CONTEXT mount = MountContextCreate(&slots);
            ASSERT_NE(mount, nullptr);
            // A limit in bytes, small enough to be crossed by a short path: 20 characters are
            // exactly 40 bytes and pass, 21 make 42 and are refused. PathsByFileId depends on this
            // number.
            mount->MaxPathLength = 40;
            Body(mount, OpenRecord(mount, NULL, u"\\f"));
            // The handles are closed while the mount still exists, because closing a record calls
            // the mount's callbacks. Giving up the reference first could leave the records without
            // the mount they belong to.
            CloseAllRecords(mount);
            MountContextDereference(mount);
        });
    }
};

const STREAM StreamA = {u":a:$DATA", 100, 4096};  // an entry of 40 bytes, 40 used
const STREAM StreamB = {u":bb:$DATA", 7, 8};      // an entry of 48 bytes, 42 used

// Length is the parameter's length after the request, which is the number of bytes handed back.
// SlotError is what the fake is told to answer and Error what the handler must make of it.
struct STREAM_CASE {
    const char* Name;
    ULONG Capacity;
    std::vector<STREAM> Streams;
    DWORD SlotError, Error;
    ULONG Length;
    std::vector<ULONG> Spaces;  // the room for each name the slot was given
};

}  // namespace

// Each stream's entry is written after the last, 8-byte aligned and chained; the listing ends
// with the slot's end of the streams, and a name that no longer fits ends it with the entries
// written as more data, never beyond the buffer.
TEST_F(MoreRequestTest, NamedStreamsAreListedWithinTheBuffer) {
    // The room is what is left after the entries written and the 24-byte head, or 0 if the head no
    // longer fits. For 200 bytes: 176, then 200 - 40 - 24 = 136, then 200 - 88 - 24 = 88 for the
    // call that finds the end. With 82 bytes the second name fits exactly (18 of 18), and the
    // length is 82, not the rounded 88. With 50 bytes only 10 are left after the first entry, so
    // even an empty name is refused although the fake accepts it.
    const STREAM_CASE cases[] = {
        {"all streams", 200, {StreamA, StreamB}, NO_ERROR, NO_ERROR, 88, {176, 136, 88}},
        {"no streams", 200, {}, NO_ERROR, NO_ERROR, 0, {176}},
        {"the second name does not fit", 60, {StreamA, StreamB}, NO_ERROR, ERROR_MORE_DATA, 40, {36, 0}},
        {"the first name does not fit", 30, {StreamA}, NO_ERROR, ERROR_INSUFFICIENT_BUFFER, 0, {6}},
        {"the last entry's padding is beyond the buffer", 82, {StreamA, StreamB}, NO_ERROR, NO_ERROR, 82, {58, 18, 0}},
        {"an empty name without room for its entry's head", 50, {StreamA, {u"", 0, 0}}, NO_ERROR,
         ERROR_INVALID_PARAMETER, 0, {26, 0}},
        {"the slot fails", 200, {StreamA}, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, {176}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        for (const STREAM_CASE& c : cases) {
            Streams = c.Streams;
            NextStream = 0;
            StreamSpaces.clear();
            // The cursor and the error are set anew for each case, as the previous one may have
            // stopped in the middle of its list or on a failure.
            SlotResult = c.SlotError;
            GUARDED_BUFFER buffer(c.Capacity);
            UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_ENUMERATE_NAMED_STREAMS, Handle);
            SetParameter(&request, 0, buffer.Address(), c.Capacity);
            HandleNamedStreamsRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(request.Parameters[0].Length, c.Length) << c.Name;
            EXPECT_EQ(StreamSpaces, c.Spaces) << c.Name;
            EXPECT_TRUE(buffer.GuardKept()) << c.Name;
            EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot) << c.Name;
            EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot) << c.Name;
            // Without bytes handed back there is no first entry to read; the buffer still holds
            // its fill, and following a chain in it would go astray.
            if (c.Length == 0) continue;
            ULONG offset = 0;
            // Walks the chain as a caller would, from one next-entry offset to the following.
            // NextStream is the number of names the fake delivered, so the chain has to end
            // exactly there: in the 60-byte case after the first entry, although two streams were
            // stored.
            for (size_t i = 0;; i++) {
                // Stops the walk if the chain runs on past the delivered entries, before the index
                // leaves the case's list.
                ASSERT_LT(i, NextStream) << c.Name;
                const STREAM& stream = c.Streams[i];
                ULONG nameBytes = (ULONG)(stream.Name.size() * sizeof(WCHAR));
                ULONG next = At<ULONG>(buffer.Data(), offset);
                EXPECT_EQ(At<ULONG>(buffer.Data(), offset + 4), nameBytes) << c.Name << " " << i;
                EXPECT_EQ(At<LONGLONG>(buffer.Data(), offset + 8), stream.Size) << c.Name << " " << i;
                EXPECT_EQ(At<LONGLONG>(buffer.Data(), offset + 16), stream.AllocationSize) << c.Name << " " << i;
                EXPECT_EQ(memcmp(buffer.Data() + offset + 24, stream.Name.data(), nameBytes), 0) << c.Name << " " << i;
                if (i + 1 == NextStream) {
                    EXPECT_EQ(next, 0u) << c.Name << ": the last entry ends the chain";
                    break;
                }
                // The offset is relative to the entry and rounded up to 8. For a name of 16 bytes:
                // (24 + 16 + 7) & ~7 = 40, with no padding needed.
                EXPECT_EQ(next, (24 + nameBytes + 7) & ~7u) << c.Name << " " << i;
                for (ULONG pad = offset + 24 + nameBytes; pad < offset + next; pad++)
                    EXPECT_EQ(buffer.Data()[pad], 0) << c.Name << ": padding is zeroed";
                offset += next;
            }
        }
    });
}

namespace {

// NeededField starts as 0xFFFFFFFF and the length as the buffer's 80, so a case that expects these
// numbers says that the handler left both alone.
struct SECURITY_CASE {
    const char* Name;
    BOOLEAN WithBuffer;
    DWORD SlotError;
    ULONG Needed;
    DWORD Error;
    ULONG NeededField, Length;  // +0x14 and parameter 0's length after the request
};

}  // namespace

// A descriptor read answers its length; one that does not fit answers more data with the
// length it needs at +0x14 and no descriptor; the handle comes from +0x18.
TEST_F(MoreRequestTest, SecurityDescriptorsAreReadAndSet) {
    // Three different answers lead to the same result: the event says the buffer is too small, it
    // says more data, or it claims success while needing 100 of 80 bytes. Each becomes
    // ERROR_MORE_DATA with 100 in the field and a length of 0, so no partial descriptor is handed
    // back. Another error passes through and changes neither number.
    const SECURITY_CASE cases[] = {
        {"it fits", TRUE, NO_ERROR, 60, NO_ERROR, 60, 60},
        {"the buffer is too small", TRUE, ERROR_INSUFFICIENT_BUFFER, 100, ERROR_MORE_DATA, 100, 0},
        {"the event answers more data", TRUE, ERROR_MORE_DATA, 100, ERROR_MORE_DATA, 100, 0},
        {"a success that needs more than the buffer", TRUE, NO_ERROR, 100, ERROR_MORE_DATA, 100, 0},
        {"the event fails", TRUE, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0xFFFFFFFF, 80},
        {"no buffer asks for the length", FALSE, ERROR_INSUFFICIENT_BUFFER, 100, ERROR_MORE_DATA, 100, 0},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        for (const SECURITY_CASE& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            SecurityNeeded = c.Needed;
            GUARDED_BUFFER buffer(80);
            UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_GET_SECURITY, Handle, 0x18);
            RequestSetField<ULONG>(&request, 0x10, 0x7);
            // A marker the handler must replace with the length needed. Zero would not do, since
            // it could not be told from a handler that cleared the field.
            RequestSetField<ULONG>(&request, 0x14, 0xFFFFFFFF);
            // Without this the request has no parameter at all, and the event is asked with a null
            // buffer of length 0. The answer then travels in the field at +0x14 alone, and the
            // parameter count must stay 0.
            if (c.WithBuffer) SetParameter(&request, 0, buffer.Address(), 80);
            HandleQuerySecurityRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(SlotCalls, std::vector<std::string>{c.WithBuffer ? "get security 7 80" : "get security 7 0 no buffer"})
                << c.Name;
            EXPECT_EQ(RequestField<ULONG>(&request, 0x14), c.NeededField) << c.Name;
            if (c.WithBuffer) {
                EXPECT_EQ(request.Parameters[0].Length, c.Length) << c.Name;
            } else {
                EXPECT_EQ(request.ParameterCount, 0u) << c.Name;
            }
            EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot) << c.Name;
            EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot) << c.Name;
        }

        SlotCalls.clear();
        // An error instead of success, so the check shows that the event's own answer comes back
        // and not a fixed one.
        SlotResult = ERROR_ACCESS_DENIED;
        ServerBuffer descriptor;
        descriptor.Data()[0] = 1;
        UMCB_REQUEST_RECORD set = FileRequest(UMCB_REQ_SET_SECURITY, Handle, 0x18);
        RequestSetField<ULONG>(&set, 0x10, 0x4);
        SetParameter(&set, 0, descriptor.Address(), 20);
        HandleSetSecurityRequest(Mount, &set);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot);
        // The same request without its parameter has no descriptor to set. It must be refused
        // before the event, which is why the list of calls below still holds just the one from
        // before.
        set.ParameterCount = 0;
        HandleSetSecurityRequest(Mount, &set);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "no descriptor";
        EXPECT_EQ(SlotCalls, std::vector<std::string>{"set security 4 20 1"});
    });
}

// A path by file id goes into the driver's buffer only when it fits there and within the
// mount's path limit.
TEST_F(MoreRequestTest, PathsByFileId) {
    // The two limits have different errors. A path of 12 bytes against a buffer of 10 is
    // ERROR_INVALID_PARAMETER, while 42 bytes against the mount's limit of 40 are
    // ERROR_INVALID_DATA even though the buffer of 60 would hold them. In the failing cases the
    // parameter keeps the capacity as its length.
    const struct {
        const char* Name;
        ULONG Capacity;
        std::u16string Path;
        DWORD SlotError, Error;
        ULONG Length;
    } cases[] = {
        {"it fits", 40, u"\\dir\\a", NO_ERROR, NO_ERROR, 12},
        {"at the path limit", 40, std::u16string(20, u'p'), NO_ERROR, NO_ERROR, 40},
        {"longer than the buffer", 10, u"\\dir\\a", NO_ERROR, ERROR_INVALID_PARAMETER, 10},
        {"beyond the path limit", 60, std::u16string(21, u'p'), NO_ERROR, ERROR_INVALID_DATA, 60},
        {"no such id", 40, u"", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, 40},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD) {
        for (const auto& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            PathOfId = c.Path;
            GUARDED_BUFFER buffer(c.Capacity);
            UMCB_REQUEST_RECORD request = {};
            request.Kind = UMCB_REQ_GET_FILE_NAME_BY_ID;
            // The id needs more than 32 bits, so one cut to its low half on the way to the event
            // would give another number than the 78187493520 expected.
            RequestSetField<LONGLONG>(&request, 0x08, 0x1234567890LL);
            SetParameter(&request, 0, buffer.Address(), c.Capacity);
            HandleNameByFileIdRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(SlotCalls, std::vector<std::string>{"name of 78187493520"}) << c.Name;
            EXPECT_EQ(request.Parameters[0].Length, c.Length) << c.Name;
            EXPECT_TRUE(buffer.GuardKept()) << c.Name;
            if (c.Error == NO_ERROR) {
                EXPECT_EQ(memcmp(buffer.Data(), c.Path.data(), c.Length), 0) << c.Name;
            } else {
                // The fill is still there, so the handler checked the length before copying and
                // did not leave part of a path behind.
                EXPECT_EQ(buffer.Data()[0], 0xEE) << c.Name << ": nothing is copied";
            }
        }
    });
}

namespace {

// BytesNeeded and Entries are the two fields at the start of the answer and are compared only for
// a success. ScratchSizes lists the scratch of each call of the slot; an empty list means the slot
// was not called.
struct LINK_CASE {
    const char* Name;
    ULONG Capacity;
    std::vector<LINK> Links;
    LINK_ANSWER Answer;
    DWORD SlotError, Error;
    ULONG BytesNeeded, Entries, Length;
    std::vector<ULONG> ScratchSizes;
};

}  // namespace

// The links come back as FILE_LINKS_INFORMATION: every link counts towards the bytes needed,
// the entries that fit are written and chained; a scratch too small for the links is enlarged
// once to what the slot needs.
TEST_F(MoreRequestTest, HardLinksFillTheBufferAndCountTheNeed) {
    const std::vector<LINK> two = {{5, u"a"}, {6, u"bb"}};  // entries of 24 and 26 bytes
    const std::vector<LINK> large = {{7, std::u16string(3000, u'n')}, {8, std::u16string(3000, u'm')}};
    // An entry takes 20 bytes of head, the name and its 2-byte NUL, and the answer's own head
    // takes 8: for the two short links 8 + 24 + 26 = 58. In 40 bytes the first entry ends at 32
    // and the second does not fit, yet 58 is reported. The long links need 8 + 2 * (20 + 6000 + 2)
    // = 12052 in the answer but 12020 in the scratch, where an entry's head is smaller. On an
    // error the length stays as it was.
    const LINK_CASE cases[] = {
        {"all fit", 200, two, LinksPacked, NO_ERROR, NO_ERROR, 58, 2, 58, {4096}},
        {"more links than fit", 40, two, LinksPacked, NO_ERROR, NO_ERROR, 58, 1, 32, {4096}},
        {"room for the head alone", 8, two, LinksPacked, NO_ERROR, NO_ERROR, 58, 0, 8, {4096}},
        {"no links", 200, {}, LinksPacked, NO_ERROR, NO_ERROR, 8, 0, 8, {4096}},
        {"a scratch too small is enlarged", 200, large, LinksPacked, NO_ERROR, NO_ERROR, 12052, 0, 8, {4096, 12020}},
        {"more data within the scratch", 200, two, MoreDataWithinScratch, NO_ERROR, ERROR_INVALID_DATA, 0, 0, 200,
         {4096}},
        {"a success beyond the scratch", 200, two, SuccessBeyondScratch, NO_ERROR, ERROR_INVALID_DATA, 0, 0, 200,
         {4096}},
        {"a name without its NUL", 200, {{5, u"a"}}, NameWithoutNul, NO_ERROR, ERROR_INVALID_DATA, 0, 0, 200, {4096}},
        {"the slot fails", 200, two, LinksPacked, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, 0, 200, {4096}},
        {"a buffer below the head", 7, two, LinksPacked, NO_ERROR, ERROR_INVALID_PARAMETER, 0, 0, 7, {}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        for (const LINK_CASE& c : cases) {
            Links = c.Links;
            LinkAnswer = c.Answer;
            SlotResult = c.SlotError;
            ScratchSizes.clear();
            GUARDED_BUFFER buffer(c.Capacity);
            UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_ENUMERATE_HARD_LINKS, Handle);
            SetParameter(&request, 0, buffer.Address(), c.Capacity);
            HandleHardLinksRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(ScratchSizes, c.ScratchSizes) << c.Name;
            EXPECT_EQ(request.Parameters[0].Length, c.Length) << c.Name;
            EXPECT_TRUE(buffer.GuardKept()) << c.Name;
            // A failed request answers nothing in the buffer, so its head and entries are not
            // read.
            if (c.Error != NO_ERROR) continue;
            EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot) << c.Name;
            EXPECT_EQ(At<ULONG>(buffer.Data(), 0), c.BytesNeeded) << c.Name;
            ASSERT_EQ(At<ULONG>(buffer.Data(), 4), c.Entries) << c.Name;
            ULONG offset = 8;
            for (ULONG i = 0; i < c.Entries; i++) {
                const LINK& link = c.Links[i];
                ULONG chars = (ULONG)link.Name.size();
                EXPECT_EQ(At<ULONGLONG>(buffer.Data(), offset + 8), link.ParentId) << c.Name << " " << i;
                EXPECT_EQ(At<ULONG>(buffer.Data(), offset + 16), chars) << c.Name << " " << i;
                EXPECT_EQ(memcmp(buffer.Data() + offset + 20, link.Name.data(), chars * 2), 0) << c.Name << " " << i;
                EXPECT_EQ(At<WCHAR>(buffer.Data(), offset + 20 + chars * 2), 0) << c.Name << " " << i;
                ULONG next = At<ULONG>(buffer.Data(), offset);
                // Unlike the streams, these entries are not rounded up: the offset is the plain
                // size of the entry, 22 + 2 = 24 for a name of one character. The last entry that
                // was written ends the chain with 0, even if more links exist than fitted.
                EXPECT_EQ(next, i + 1 == c.Entries ? 0 : 22 + chars * 2) << c.Name << " " << i;
                offset += 22 + chars * 2;
            }
        }
    });
}

// A new link's path goes to the event without its NUL; a path the driver did not end with
// one is not taken.
TEST_F(MoreRequestTest, NewHardLinksTakeTheirPath) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffer;
        // Three characters with the NUL, 6 bytes. The first request gives the full 6 and the event
        // must see 4, the path alone.
        memcpy(buffer.Data(), u"\\l", 6);
        UMCB_REQUEST_RECORD request = FileRequest(UMCB_REQ_CREATE_HARD_LINK, Handle);
        SetParameter(&request, 0, buffer.Address(), 6);
        // The error shows that the event's answer reaches the caller unchanged.
        SlotResult = ERROR_ALREADY_EXISTS;
        HandleCreateHardLinkRequest(Mount, &request);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot);
        EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot);
        // The buffer still holds the full path, and only the stated length changes. 4 cuts off the
        // NUL, so the last character is the letter; 5 is not a whole number of characters; 0 has
        // no last character to look at. None of the three may reach the event, so the calls stay
        // at one.
        for (ULONG length : {4u, 5u, 0u}) {
            SetParameter(&request, 0, buffer.Address(), length);
            HandleCreateHardLinkRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << length;
        }
        request.ParameterCount = 0;
        HandleCreateHardLinkRequest(Mount, &request);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "no parameter";
        EXPECT_EQ(SlotCalls, std::vector<std::string>{"link \\l 4"});
    });
}

namespace {

// A control code takes the place at +0x08 where other requests name their file, so the file moves
// to +0x10 and the handle to +0x18. Both are 0 for a code sent to the volume itself.
UMCB_REQUEST_RECORD FsctlRequest(ULONG Code, ULONGLONG FileContext, ULONGLONG HandleContext) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = UMCB_REQ_FSCTL;
    RequestSetField<ULONG>(&request, 0x08, Code);
    RequestSetField<ULONGLONG>(&request, 0x10, FileContext);
    RequestSetField<ULONGLONG>(&request, 0x18, HandleContext);
    return request;
}

}  // namespace

// The two private codes set the mount's read and write chunk sizes from their input without
// an event, even for a file system without the control event.
TEST_F(MoreRequestTest, PrivateCodesSetTheChunkSizes) {
    // Put into both chunk sizes before each case, so a case can show that its code changed one of
    // them and left the other, and that a refused input changed neither.
    const ULONG none = 0xFFFFFFFF;
    const struct {
        ULONG Code, InputLength, Value;
        DWORD Error;
        ULONG ReadChunk, WriteChunk;
    } cases[] = {
        {0x92384, 4, 0, NO_ERROR, 0, none},     {0x92384, 4, 65536, NO_ERROR, 65536, none},
        {0x92388, 4, 4096, NO_ERROR, none, 4096}, {0x92384, 8, 512, NO_ERROR, 512, none},
        {0x92384, 3, 512, ERROR_INVALID_PARAMETER, none, none},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD) {
        // Takes the control event away, so a success below can come only from the handler's own
        // treatment of the two codes.
        Mount->Callbacks.Fsctl = nullptr;
        ServerBuffer input;
        for (const auto& c : cases) {
            Mount->Callbacks.ReadChunkSize = Mount->Callbacks.WriteChunkSize = none;
            // Writes 4 bytes whatever input length the case states. The value is taken from the
            // first 4 bytes, so an input of 8 still sets 512, while one of 3 is too short to hold
            // it and is refused.
            memcpy(input.Data(), &c.Value, sizeof(c.Value));
            UMCB_REQUEST_RECORD request = FsctlRequest(c.Code, 0, 0);
            SetParameter(&request, 0, input.Address(), c.InputLength);
            // An output parameter of no length, as these codes return nothing.
            SetParameter(&request, 1, 0, 0);
            HandleFsctlRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Code << " " << c.Value;
            EXPECT_EQ(Mount->Callbacks.ReadChunkSize, c.ReadChunk) << c.Code << " " << c.Value;
            EXPECT_EQ(Mount->Callbacks.WriteChunkSize, c.WriteChunk) << c.Code << " " << c.Value;
        }
    });
    EXPECT_TRUE(SlotCalls.empty());
}

// Any other code goes to the event with its buffers; the count it answers becomes the output's
// length, and one beyond the output is a failure.
TEST_F(MoreRequestTest, OtherCodesGoToTheEvent) {
    // The output has 16 bytes. A count of 16 is still within it and 17 is not, and the check
    // applies to more data as well as to success, because in both the count becomes the length
    // handed back. After a failure the length stays at 16, whatever the event wrote as its count.
    const struct {
        const char* Name;
        DWORD SlotError;
        ULONG Count;
        DWORD Error;
        ULONG Length;
    } cases[] = {
        {"a count within the output", NO_ERROR, 10, NO_ERROR, 10},
        {"more data", ERROR_MORE_DATA, 16, ERROR_MORE_DATA, 16},
        {"a count beyond the output", NO_ERROR, 17, ERROR_GEN_FAILURE, 16},
        {"more data beyond the output", ERROR_MORE_DATA, 20, ERROR_GEN_FAILURE, 16},
        {"the event fails", ERROR_NOT_SUPPORTED, 0, ERROR_NOT_SUPPORTED, 16},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        ServerBuffer buffers;
        for (const auto& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            FsctlCount = c.Count;
            UMCB_REQUEST_RECORD request = FsctlRequest(0x90100, Context(Handle->File), Context(Handle));
            SetParameter(&request, 0, buffers.Address(), 8);
            SetParameter(&request, 1, buffers.Address(0x100), 16);
            HandleFsctlRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(request.Parameters[1].Length, c.Length) << c.Name;
            EXPECT_EQ(SlotCalls, std::vector<std::string>{"fsctl 0x90100 in 8 out 16"}) << c.Name;
            EXPECT_EQ(SeenFileSlot, &Handle->File->FileSlot) << c.Name;
            EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot) << c.Name;
        }

        // A volume's code comes without records and without buffers.
        SlotCalls.clear();
        // The last case left an error in SlotResult, which would otherwise be the answer here.
        SlotResult = NO_ERROR;
        FsctlCount = 0;
        UMCB_REQUEST_RECORD volume = FsctlRequest(0x90200, 0, 0);
        HandleFsctlRequest(Mount, &volume);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        // The cases before left real addresses in both globals, so nullptr can only come from this
        // call: without contexts in the request the event gets no slots, and this is not an error.
        EXPECT_EQ(SeenFileSlot, nullptr);
        EXPECT_EQ(SeenHandleSlot, nullptr);
        EXPECT_EQ(SlotCalls, std::vector<std::string>{"fsctl 0x90200 in 0 out 0 without buffers"});
    });
}

namespace {

// A quota query block as the driver builds it, in parameter 0, and the output in parameter 1.
struct QUOTA_REQUEST {
    // The record points into Block and Output of the same object, so the object has to live until
    // the handler has returned and its answer has been read.
    UMCB_REQUEST_RECORD Record = {};
    ServerBuffer Block;
    GUARDED_BUFFER Output;

    QUOTA_REQUEST(PHANDLE_RECORD Handle, ULONG Capacity, BOOLEAN Single, BOOLEAN Restart,
                  const std::vector<std::vector<UCHAR>>& List = {}, const std::vector<UCHAR>& StartSid = {})
        : Output(Capacity) {
        // The block: its size at 0, the single flag at 4, the restart flag at 5, the start SID's
        // offset at 8 (0 for none), the output's capacity at 12 and the SID list's length at 16.
        // The list begins at 24 and the start SID follows it. Tests that break a block change
        // bytes at these offsets.
        Record.Kind = UMCB_REQ_QUERY_QUOTAS;
        Record.FileContext = Context(Handle);
        PUCHAR block = Block.Data();
        memset(block, 0, 0x1000);
        block[4] = Single;
        block[5] = Restart;
        ULONG listLength = 0;
        for (size_t i = 0; i < List.size(); i++) {
            // A list entry has the next entry's offset, the SID's length and the SID, rounded up
            // to 8 bytes: (8 + 16 + 7) & ~7 = 24. The last one has 0 as its offset.
            ULONG entry = (ULONG)(8 + List[i].size() + 7) & ~7u;
            ULONG next = i + 1 == List.size() ? 0 : entry;
            ULONG sidLength = (ULONG)List[i].size();
            memcpy(block + 24 + listLength, &next, 4);
            memcpy(block + 24 + listLength + 4, &sidLength, 4);
            memcpy(block + 24 + listLength + 8, List[i].data(), sidLength);
            // The last entry counts without padding, so the list's length ends with its SID. A
            // block cut by a single byte then really loses part of the SID and not just a filler.
            listLength += i + 1 == List.size() ? 8 + sidLength : entry;
        }
        memcpy(block + 16, &listLength, 4);
        ULONG size = 24 + listLength;
        // At this point the size is the end of the list and so the offset where the start SID
        // goes. It is stored before the SID's own length is added.
        if (!StartSid.empty()) {
            memcpy(block + 8, &size, 4);
            memcpy(block + size, StartSid.data(), StartSid.size());
            size += (ULONG)StartSid.size();
        }
        memcpy(block, &size, 4);
        memcpy(block + 12, &Capacity, 4);
        SetParameter(&Record, 0, Block.Address(), size);
        SetParameter(&Record, 1, Output.Address(), Capacity);
    }

    // The entries' SIDs by their last sub-authority, following the chain; each entry checked
    // against the values of its SID (zeros for one the event does not know).
    std::vector<ULONG> Entries() {
        // Reads at least one entry without asking whether there is one, so it may be called only
        // after a query that succeeded. Each entry has its next offset, the SID's length, 32 bytes
        // of values and the SID at 40.
        std::vector<ULONG> rids;
        ULONG offset = 0;
        for (;;) {
            const UCHAR* entry = Output.Data() + offset;
            ULONG sidLength = At<ULONG>(entry, 4);
            ULONG rid = RidOf(entry + 40, sidLength);
            rids.push_back(rid);
            const QUOTA* known = QuotaOfSid(entry + 40, sidLength);
            VEXO_QUOTA_VALUES expected = known ? known->Values : VEXO_QUOTA_VALUES{};
            // A SID the event does not know is listed with zero values instead of being left out,
            // as in the case that asks for 3 and 9.
            EXPECT_EQ(memcmp(entry + 8, &expected, sizeof(expected)), 0) << "values of " << rid;
            ULONG next = At<ULONG>(entry, 0);
            if (next == 0) break;
            EXPECT_EQ(next, (40 + sidLength + 7) & ~7u) << "an entry's offset is its own size";
            offset += next;
        }
        return rids;
    }
};

// Calls is the exact sequence of questions to the event. It shows what the entries cannot: how the
// start SID was searched for and how far the handler went before it stopped.
struct QUOTA_CASE {
    const char* Name;
    ULONG Capacity;
    BOOLEAN Single, Restart;
    std::vector<std::vector<UCHAR>> List;
    std::vector<UCHAR> StartSid;
    DWORD Error;
    std::vector<ULONG> Entries;
    std::vector<std::string> Calls;
};

// RID 2 gets the short SID of 12 bytes. Its entry uses 40 + 12 = 52 bytes and is rounded to 56,
// the same as the 40 + 16 of the others, so the capacities in the cases can be counted in steps of
// 56.
VOID StoreQuotas(std::initializer_list<ULONG> Rids) {
    Quotas.clear();
    for (ULONG rid : Rids) Quotas.push_back({Sid(rid, rid == 2 ? 1 : 2), QuotaValues(rid)});
}

}  // namespace

// A query answers the entries of its SID list, or walks the entries by index from the start
// SID, the first entry or where the handle's last query stopped, as long as they fit.
TEST_F(MoreRequestTest, QuotaQueriesListAndWalk) {
    // Entries of 56 bytes; the one of RID 2 has a 12-byte SID, an entry of 56 bytes with 52 used.
    const QUOTA_CASE cases[] = {
        {"a walk of every entry", 400, FALSE, FALSE, {}, {}, NO_ERROR, {1, 2, 3},
         {"index 0", "index 1", "index 2", "index 3"}},
        {"a single entry", 400, TRUE, TRUE, {}, {}, NO_ERROR, {1}, {"index 0"}},
        {"from the start SID", 400, FALSE, FALSE, {}, Sid(2, 1), NO_ERROR, {2, 3},
         {"index 0", "index 1", "index 1", "index 2", "index 3"}},
        {"a start SID that no entry has", 400, FALSE, TRUE, {}, Sid(9), ERROR_INVALID_DATA, {},
         {"index 0", "index 1", "index 2", "index 3"}},
        {"the second entry does not fit", 100, FALSE, FALSE, {}, {}, NO_ERROR, {1}, {"index 0", "index 1"}},
        {"the first entry does not fit", 50, FALSE, FALSE, {}, {}, ERROR_NO_MORE_FILES, {}, {"index 0"}},
        {"a SID list of two", 400, FALSE, FALSE, {Sid(3), Sid(9)}, {}, NO_ERROR, {3, 9}, {"sid 3", "sid 9"}},
        {"a SID list, a single entry", 400, TRUE, FALSE, {Sid(3), Sid(1)}, {}, NO_ERROR, {3}, {"sid 3"}},
        {"a SID list whose second entry does not fit", 100, FALSE, FALSE, {Sid(3), Sid(1)}, {}, NO_ERROR, {3},
         {"sid 3", "sid 1"}},
        {"a SID list whose first entry does not fit", 50, FALSE, FALSE, {Sid(3)}, {}, ERROR_NO_MORE_FILES, {},
         {"sid 3"}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        StoreQuotas({1, 2, 3});
        for (const QUOTA_CASE& c : cases) {
            SlotCalls.clear();
            // A fresh handle for each case, because a handle remembers where its last walk stopped
            // and a case without the restart flag would otherwise begin there.
            PHANDLE_RECORD handle = OpenRecord(Mount, Handle->File, u"\\f");  // no query on it yet
            QUOTA_REQUEST query(handle, c.Capacity, c.Single, c.Restart, c.List, c.StartSid);
            HandleQueryQuotaRequest(Mount, &query.Record);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            // A start SID is found by walking from index 0; then the listing begins at the index
            // where it was, which is why that index is asked for twice. A walk that ends with the
            // entries asks one index beyond the last. One that runs out of room has already asked
            // for the entry it cannot place: in 100 bytes the first takes 56, and index 1 is still
            // called.
            EXPECT_EQ(SlotCalls, c.Calls) << c.Name;
            EXPECT_TRUE(query.Output.GuardKept()) << c.Name;
            EXPECT_EQ(SeenHandleSlot, &handle->HandleSlot) << c.Name;
            // The byte at +0x10 tells the driver whether entries were returned. It is 0 for each
            // failed case, including the one where not even the first entry fitted in 50 bytes.
            EXPECT_EQ(RequestField<UCHAR>(&query.Record, 0x10), c.Error == NO_ERROR ? 1 : 0) << c.Name;
            if (c.Error != NO_ERROR) {
                EXPECT_EQ(query.Record.Parameters[1].Length, c.Capacity) << c.Name;
                continue;
            }
            EXPECT_EQ(query.Entries(), c.Entries) << c.Name;
            // Each entry counts with its full 56 bytes, the last one too: two entries give 112.
            EXPECT_EQ(query.Record.Parameters[1].Length, std::min<ULONG>(56 * (ULONG)c.Entries.size(), c.Capacity))
                << c.Name;
        }
    });
}

// The handle remembers the last entry a walk returned: single-entry queries go on one entry
// after the other, and a walk that ran out of room goes on with the entry that did not fit.
TEST_F(MoreRequestTest, QuotaWalksGoOnWhereTheHandleStopped) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        // The steps share one handle and build on each other. The third has 60 bytes: entry 3
        // takes 56 and entry 4 finds no room, so the fourth step returns 4. The fifth has nothing
        // left and answers no more files. Restart then goes back to 1, and 120 bytes hold two
        // entries of 56; the last step goes on with 3. Changing the order of the rows changes what
        // each must return.
        StoreQuotas({1, 2, 3, 4});
        const struct {
            ULONG Capacity;
            BOOLEAN Single, Restart;
            DWORD Error;
            std::vector<ULONG> Entries;
        } steps[] = {
            {400, TRUE, TRUE, NO_ERROR, {1}},      {400, TRUE, FALSE, NO_ERROR, {2}},
            {60, FALSE, FALSE, NO_ERROR, {3}},     {400, FALSE, FALSE, NO_ERROR, {4}},
            {400, FALSE, FALSE, ERROR_NO_MORE_FILES, {}}, {120, FALSE, TRUE, NO_ERROR, {1, 2}},
            {400, TRUE, FALSE, NO_ERROR, {3}},
        };
        for (size_t i = 0; i < std::size(steps); i++) {
            QUOTA_REQUEST query(Handle, steps[i].Capacity, steps[i].Single, steps[i].Restart);
            HandleQueryQuotaRequest(Mount, &query.Record);
            EXPECT_EQ(GetLastError(), steps[i].Error) << "step " << i;
            if (steps[i].Error == NO_ERROR) {
                EXPECT_EQ(query.Entries(), steps[i].Entries) << "step " << i;
            }
        }
        // Another handle's walk starts at the first entry.
        QUOTA_REQUEST other(OpenRecord(Mount, Handle->File, u"\\f"), 400, TRUE, FALSE);
        // Both handles are on the same file, and the first has got as far as entry 3. The answer
        // of 1 shows that the position belongs to the handle and not to the file.
        HandleQueryQuotaRequest(Mount, &other.Record);
        EXPECT_EQ(other.Entries(), std::vector<ULONG>{1});
    });
}

// Blocks that do not hold what their fields say, and entries the event gets wrong, are refused
// before anything is written past them.
TEST_F(MoreRequestTest, QuotaQueriesRefuseWhatTheyCannotRead) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        StoreQuotas({1, 2, 3});
        QUOTA_REQUEST shortBlock(Handle, 400, FALSE, TRUE);
        // One byte less than the fixed part of 24, so its fields cannot be read in full.
        shortBlock.Record.Parameters[0].Length = 23;
        QUOTA_REQUEST listBeyond(Handle, 400, FALSE, TRUE, {Sid(1)});
        // The block still states the full list of 24 bytes, while the parameter now ends one byte
        // before it does. The stated lengths have to be checked against the parameter and not just
        // against each other.
        listBeyond.Record.Parameters[0].Length -= 1;
        QUOTA_REQUEST sidBeyondEntry(Handle, 400, FALSE, TRUE, {Sid(1)});
        // The entry now claims a SID of 40 bytes, 48 with its head, in a list of 24.
        ULONG tooLong = 40;
        memcpy(sidBeyondEntry.Block.Data() + 24 + 4, &tooLong, 4);
        QUOTA_REQUEST startBeyond(Handle, 400, FALSE, TRUE, {}, Sid(1));
        startBeyond.Record.Parameters[0].Length -= 1;
        QUOTA_REQUEST badStart(Handle, 400, FALSE, TRUE, {}, Sid(1));
        // With an empty list the start SID begins right at 24, so this is its revision byte. The
        // length still fits; the SID itself is not valid.
        badStart.Block.Data()[24] = 2;  // not a revision
        QUOTA_REQUEST noOutput(Handle, 400, FALSE, TRUE);
        // Leaves parameter 1 in place but outside the count, so the handler must go by the count
        // and not by what the slot still holds.
        noOutput.Record.ParameterCount = 1;
        QUOTA_REQUEST* refused[] = {&shortBlock, &listBeyond, &sidBeyondEntry, &startBeyond, &badStart, &noOutput};
        for (size_t i = 0; i < std::size(refused); i++) {
            HandleQueryQuotaRequest(Mount, &refused[i]->Record);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << i;
        }
        // Each block was refused from its own fields before the first question to the event.
        EXPECT_TRUE(SlotCalls.empty());

        // Entry 0 is good and entry 1 has the broken SID. The query fails as a whole instead of
        // returning the first entry, unlike a walk that merely runs out of room.
        BadSidIndex = 1;
        QUOTA_REQUEST badSid(Handle, 400, FALSE, TRUE);
        HandleQueryQuotaRequest(Mount, &badSid.Record);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "the event returned a SID that is not valid";
        BadSidIndex = ~0u;

        // Again the first entry was delivered before the error. It is not reported as a shorter
        // success: the event's error comes back and the flag at +0x10 stays 0.
        FailingIndex = 1;
        SlotResult = ERROR_ACCESS_DENIED;
        QUOTA_REQUEST failing(Handle, 400, FALSE, TRUE);
        HandleQueryQuotaRequest(Mount, &failing.Record);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(RequestField<UCHAR>(&failing.Record, 0x10), 0);
        // A SID list does not use the index, so here SlotResult alone makes the lookup fail.
        QUOTA_REQUEST failingList(Handle, 400, FALSE, TRUE, {Sid(1)});
        HandleQueryQuotaRequest(Mount, &failingList.Record);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
}

namespace {

// A caller's FILE_QUOTA_INFORMATION list.
struct QUOTA_CHANGE {
    ULONG Rid;
    LONGLONG Used, Threshold, Limit;
};

// Lays out the entries as the handler reads them: next offset, SID length, change time (left 0),
// used, threshold, limit, and the SID at 40. The result is the length of the list, with the last
// entry not padded. Two SIDs of 16 bytes give 56 + 56 = 112.
ULONG QuotaList(PUCHAR Buffer, const std::vector<QUOTA_CHANGE>& Changes) {
    ULONG used = 0;
    for (size_t i = 0; i < Changes.size(); i++) {
        std::vector<UCHAR> sid = Sid(Changes[i].Rid);
        ULONG size = (40 + (ULONG)sid.size() + 7) & ~7u;
        ULONG next = i + 1 == Changes.size() ? 0 : size;
        ULONG sidLength = (ULONG)sid.size();
        LONGLONG values[4] = {0, Changes[i].Used, Changes[i].Threshold, Changes[i].Limit};
        memcpy(Buffer + used, &next, 4);
        memcpy(Buffer + used + 4, &sidLength, 4);
        memcpy(Buffer + used + 8, values, sizeof(values));
        memcpy(Buffer + used + 40, sid.data(), sidLength);
        used += i + 1 == Changes.size() ? 40 + sidLength : size;
    }
    return used;
}

}  // namespace

// Each entry of the list goes to the event in turn; a quota used of -2 asks for the removal,
// and an entry the event does not know ends the list.
TEST_F(MoreRequestTest, QuotaChangesFollowTheList) {
    // -2 is the one value that means removal; -1 is passed on as a normal value. An unknown SID
    // has two outcomes: a change ends the list and still answers success, while a removal answers
    // ERROR_NO_MATCH. In both the second entry is not sent. An error of the event ends the list in
    // the same way and is returned.
    const LONGLONG remove = -2;
    const struct {
        const char* Name;
        std::vector<QUOTA_CHANGE> Changes;
        DWORD SlotError, Error;
        std::vector<std::string> Calls;
    } cases[] = {
        {"every entry", {{1, 5, 6, 7}, {3, 8, 9, 10}}, NO_ERROR, NO_ERROR, {"set 1 5 6 7", "set 3 8 9 10"}},
        {"an unknown entry ends the list", {{9, 5, 6, 7}, {1, 8, 9, 10}}, NO_ERROR, NO_ERROR, {"set 9 5 6 7"}},
        {"removing an unknown entry", {{9, remove, 0, 0}, {1, 8, 9, 10}}, NO_ERROR, ERROR_NO_MATCH,
         {"set 9 -2 0 0 remove"}},
        {"removing a known entry", {{1, remove, 0, 0}, {3, 1, 2, 3}}, NO_ERROR, NO_ERROR,
         {"set 1 -2 0 0 remove", "set 3 1 2 3"}},
        {"a used value of -1 is no removal", {{9, -1, 0, 0}}, NO_ERROR, NO_ERROR, {"set 9 -1 0 0"}},
        {"the event fails", {{1, 5, 6, 7}, {3, 8, 9, 10}}, ERROR_DISK_FULL, ERROR_DISK_FULL, {"set 1 5 6 7"}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        StoreQuotas({1, 3});
        ServerBuffer list;
        for (const auto& c : cases) {
            SlotCalls.clear();
            SlotResult = c.SlotError;
            UMCB_REQUEST_RECORD request = {};
            request.Kind = UMCB_REQ_SET_QUOTAS;
            request.FileContext = Context(Handle);
            // QuotaList writes the buffer and returns its length in one step, so the address and
            // the length of the parameter belong to the same list.
            SetParameter(&request, 0, list.Address(), QuotaList(list.Data(), c.Changes));
            HandleSetQuotaRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
            EXPECT_EQ(SlotCalls, c.Calls) << c.Name;
            EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot) << c.Name;
        }

        SlotCalls.clear();
        SlotResult = NO_ERROR;
        // Also fills the buffer for the cases below, which state shorter lengths over the same
        // bytes. 55 ends one byte before the first SID does. 56 holds the first entry in full, so
        // that one is sent before its next offset is found to lead out of the list: a refusal does
        // not undo the entries already applied.
        ASSERT_GT(QuotaList(list.Data(), {{1, 5, 6, 7}, {3, 8, 9, 10}}), 56u) << "a list of two entries, cut below";
        const struct {
            const char* Name;
            ULONG Length;
            size_t Calls;
        } refused[] = {{"a list shorter than an entry's head", 39, 0},
                       {"a SID beyond the list", 40 + 15, 0},
                       {"a list cut after its first entry", 56, 1},
                       {"an empty list", 0, 0}};
        for (const auto& r : refused) {
            SlotCalls.clear();
            UMCB_REQUEST_RECORD request = {};
            request.Kind = UMCB_REQ_SET_QUOTAS;
            request.FileContext = Context(Handle);
            SetParameter(&request, 0, list.Address(), r.Length);
            HandleSetQuotaRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << r.Name;
            EXPECT_EQ(SlotCalls.size(), r.Calls) << r.Name;
        }
    });
}

// The volume's default quota settings travel at offsets 24, 32 and 40 of the control
// information; a query clears its first u32 and hands back only what a successful event set.
TEST_F(MoreRequestTest, DefaultQuotaSettings) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        // Exactly the 48 bytes of the control information, filled with zeros so that bytes no one
        // sets can be expected to be 0.
        GUARDED_BUFFER information(48, 0);
        LONGLONG threshold = 111, limit = 222;
        ULONG flags = 0x5, first = 0xABCD;
        memcpy(information.Data(), &first, 4);
        memcpy(information.Data() + 24, &threshold, 8);
        memcpy(information.Data() + 32, &limit, 8);
        memcpy(information.Data() + 40, &flags, 4);
        UMCB_REQUEST_RECORD set = {};
        set.Kind = UMCB_REQ_SET_FS_CONTROL_INFO;
        set.FileContext = Context(Handle);
        SetParameter(&set, 0, information.Address(), 48);
        HandleSetFsControlRequest(Mount, &set);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(SeenHandleSlot, &Handle->HandleSlot);

        // The same parameter and so the same block: the query starts from the values that were
        // just set, and the events' recorded texts show them.
        UMCB_REQUEST_RECORD query = set;
        query.Kind = UMCB_REQ_QUERY_FS_CONTROL_INFO;
        query.FileContext = 0;  // the volume's handle has no record
        SlotResult = ERROR_ACCESS_DENIED;
        HandleQueryFsControlRequest(Mount, &query);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(SeenHandleSlot, nullptr);
        // The first field held 0xABCD and is cleared although the event failed, so the clearing
        // does not depend on the event's answer. The settings behind it do: the -5 that the
        // failing fake wrote never gets into the block.
        EXPECT_EQ(At<ULONG>(information.Data(), 0), 0u);
        EXPECT_EQ(At<LONGLONG>(information.Data(), 24), 111) << "a failing event changes nothing";
        SlotResult = NO_ERROR;
        HandleQueryFsControlRequest(Mount, &query);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(At<LONGLONG>(information.Data(), 24), 1000);
        EXPECT_EQ(At<LONGLONG>(information.Data(), 32), 2000);
        EXPECT_EQ(At<ULONG>(information.Data(), 40), 0x3u);
        EXPECT_EQ(At<ULONG>(information.Data(), 44), 0u);
        EXPECT_TRUE(information.GuardKept());
        // The second query was asked with 111, 222 and 5 again, which proves from the event's side
        // that the failed one left the block unchanged.
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"set defaults 111 222 5", "query defaults 111 222 5",
                                                       "query defaults 111 222 5"}));

        SlotCalls.clear();
        for (USHORT kind : {UMCB_REQ_SET_FS_CONTROL_INFO, UMCB_REQ_QUERY_FS_CONTROL_INFO}) {
            UMCB_REQUEST_RECORD request = set;
            request.Kind = kind;
            // One byte too few for the 48 of the block. Both directions refuse it before the
            // event.
            request.Parameters[0].Length = 47;
            if (kind == UMCB_REQ_SET_FS_CONTROL_INFO)
                HandleSetFsControlRequest(Mount, &request);
            else
                HandleQueryFsControlRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << kind;
        }
        EXPECT_TRUE(SlotCalls.empty());
    });
}

namespace {

// The signature shared by the handlers, which lets a single loop run them over the table of kinds.
typedef VOID (*HANDLER)(PMOUNT_CONTEXT, PUMCB_REQUEST_RECORD);

// Every kind with the records it names: a file and its handle at the kind's offset, or a
// handle at +0x08.
struct KIND {
    // HandleOffset is used for FileAndHandle alone, since the handle's place differs between those
    // kinds: +0x10 or +0x18. With HandleAtFileContext the handle stands where the file otherwise
    // does.
    USHORT Kind;
    HANDLER Handler;
    enum { FileAndHandle, HandleAtFileContext, NoRecords } Records;
    ULONG HandleOffset;
};

const KIND Kinds[] = {
    {UMCB_REQ_ENUMERATE_NAMED_STREAMS, HandleNamedStreamsRequest, KIND::FileAndHandle, 0x10},
    {UMCB_REQ_GET_SECURITY, HandleQuerySecurityRequest, KIND::FileAndHandle, 0x18},
    {UMCB_REQ_SET_SECURITY, HandleSetSecurityRequest, KIND::FileAndHandle, 0x18},
    {UMCB_REQ_GET_FILE_NAME_BY_ID, HandleNameByFileIdRequest, KIND::NoRecords, 0},
    {UMCB_REQ_ENUMERATE_HARD_LINKS, HandleHardLinksRequest, KIND::FileAndHandle, 0x10},
    {UMCB_REQ_CREATE_HARD_LINK, HandleCreateHardLinkRequest, KIND::FileAndHandle, 0x10},
    {UMCB_REQ_FSCTL, HandleFsctlRequest, KIND::FileAndHandle, 0x18},
    {UMCB_REQ_QUERY_QUOTAS, HandleQueryQuotaRequest, KIND::HandleAtFileContext, 0},
    {UMCB_REQ_SET_QUOTAS, HandleSetQuotaRequest, KIND::HandleAtFileContext, 0},
    {UMCB_REQ_SET_FS_CONTROL_INFO, HandleSetFsControlRequest, KIND::HandleAtFileContext, 0},
    {UMCB_REQ_QUERY_FS_CONTROL_INFO, HandleQueryFsControlRequest, KIND::HandleAtFileContext, 0},
};

// The kind's request with its records, parameters that would serve it, and the file record
// for a control code at +0x10.
UMCB_REQUEST_RECORD KindRequest(const KIND& Kind, PHANDLE_RECORD Handle, const ServerBuffer& Buffer) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = Kind.Kind;
    if (Kind.Records == KIND::FileAndHandle) {
        request = FileRequest(Kind.Kind, Handle, Kind.HandleOffset);
        // FileRequest has put the file at +0x08, where a control code has its code. The code
        // overwrites it and the file is written again at +0x10; the order of the two does not
        // matter, but both are needed.
        if (Kind.Kind == UMCB_REQ_FSCTL) {
            RequestSetField<ULONG>(&request, 0x08, 0x90100);
            RequestSetField<ULONGLONG>(&request, 0x10, Context(Handle->File));
        }
    } else if (Kind.Records == KIND::HandleAtFileContext) {
        request.FileContext = Context(Handle);
    }
    // The path with its NUL is there for the new hard link, the one kind that reads text from its
    // input.
    memcpy(Buffer.Data(), u"\\l", 6);
    SetParameter(&request, 0, Buffer.Address(), 6);
    SetParameter(&request, 1, Buffer.Address(0x800), 0x100);
    return request;
}

}  // namespace

// Requests that name no records of this mount, a handle of another file or a handle without
// its info object call no event; a file system without the kind's event is told it cannot be
// served.
TEST_F(MoreRequestTest, RefusesRequestsWithoutTheirRecordsOrEvents) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        // Both records belong to this mount and are valid in themselves. One is a handle of a
        // different file, the other a volume's handle, whose slot for the info object is empty.
        PHANDLE_RECORD other = OpenRecord(Mount, NULL, u"\\g");
        PHANDLE_RECORD volume = OpenVolumeRecord(Mount);
        ServerBuffer buffer;
        for (const KIND& kind : Kinds) {
            if (kind.Records == KIND::NoRecords) continue;
            std::vector<std::pair<const char*, UMCB_REQUEST_RECORD>> bad;
            UMCB_REQUEST_RECORD request = KindRequest(kind, Handle, buffer);
            if (kind.Records == KIND::FileAndHandle) {
                // Where the kind expects its file, so that the wrong contexts below land in the
                // field the handler really reads.
                ULONG fileOffset = kind.Kind == UMCB_REQ_FSCTL ? 0x10 : 0x08;
                UMCB_REQUEST_RECORD noFile = request, fileAsHandle = request, otherHandle = request,
                                    handleAsFile = request;
                // Four ways to name the wrong records: none, the two kinds of record exchanged in
                // either place, and a handle that is real but belongs to the file \g. The last one
                // can be found only by comparing the handle's file with the file named.
                RequestSetField<ULONGLONG>(&noFile, fileOffset, 0);
                RequestSetField<ULONGLONG>(&fileAsHandle, kind.HandleOffset, Context(Handle->File));
                RequestSetField<ULONGLONG>(&otherHandle, kind.HandleOffset, Context(other));
                RequestSetField<ULONGLONG>(&handleAsFile, fileOffset, Context(Handle));
                bad = {{"no file record", noFile},
                       {"a file record as the handle", fileAsHandle},
                       {"a handle of another file", otherHandle},
                       {"a handle record as the file", handleAsFile}};
            } else {
                UMCB_REQUEST_RECORD fileAsHandle = request;
                fileAsHandle.FileContext = Context(Handle->File);
                bad = {{"a file record as the handle", fileAsHandle}};
                // Only the quota kinds need a handle with its info. The control information may
                // come with a context of 0 for the volume, as DefaultQuotaSettings does, so these
                // two requests would not be wrong for it.
                BOOLEAN quotas = kind.Kind == UMCB_REQ_QUERY_QUOTAS || kind.Kind == UMCB_REQ_SET_QUOTAS;
                UMCB_REQUEST_RECORD volumeHandle = request, noHandle = request;
                volumeHandle.FileContext = Context(volume);
                noHandle.FileContext = 0;
                if (quotas) bad.push_back({"a volume handle without its info", volumeHandle});
                if (quotas) bad.push_back({"no handle", noHandle});
            }
            for (auto& [name, record] : bad) {
                // Clears the error left by the request before, which would be the same
                // ERROR_FILE_INVALID and would hide a handler that reported nothing.
                SetLastError(NO_ERROR);
                kind.Handler(Mount, &record);
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID) << kind.Kind << " " << name;
            }
        }
        EXPECT_TRUE(SlotCalls.empty());

        // Without the events.
        VexoCallbackRecord saved = Mount->Callbacks;
        // The slots are taken out of the mount's own copy, with the requests otherwise complete in
        // their records, so the missing event is the reason for the refusal.
        Mount->Callbacks.EnumerateNamedStreams = nullptr;
        Mount->Callbacks.GetFileSecurity = nullptr;
        Mount->Callbacks.SetFileSecurity = nullptr;
        Mount->Callbacks.GetFileNameByFileId = nullptr;
        Mount->Callbacks.EnumerateHardLinks = nullptr;
        Mount->Callbacks.CreateHardLink = nullptr;
        Mount->Callbacks.Fsctl = nullptr;
        Mount->Callbacks.QueryQuotas = nullptr;
        Mount->Callbacks.SetQuotas = nullptr;
        Mount->Callbacks.QueryDefaultQuotaInfo = nullptr;
        Mount->Callbacks.SetDefaultQuotaInfo = nullptr;
        for (const KIND& kind : Kinds) {
            UMCB_REQUEST_RECORD request = KindRequest(kind, Handle, buffer);
            kind.Handler(Mount, &request);
            // This also holds for the quota query and the control information, although 6 bytes
            // are fewer than the 24 and 48 they need. The missing event is therefore reported
            // ahead of a parameter that is too short.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION) << kind.Kind;
        }
        // Gives the mount its events back before InProgram closes the open records.
        Mount->Callbacks = saved;
        EXPECT_TRUE(SlotCalls.empty());
    });
}

// The copies the requests make on the heap: the path by id's buffer and the links' scratch,
// first and enlarged.
TEST_F(MoreRequestTest, HeapFailuresAnswerNotEnoughMemory) {
    InProgram([&](PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
        GUARDED_BUFFER buffer(200);
        UMCB_REQUEST_RECORD byId = {};
        byId.Kind = UMCB_REQ_GET_FILE_NAME_BY_ID;
        SetParameter(&byId, 0, buffer.Address(), 200);
        // The first allocation of the request is the buffer for the path. It fails before the
        // event is asked, so the list of calls stays empty.
        PlatFaultInject("HeapAlloc", 1, STATUS_NO_MEMORY);
        HandleNameByFileIdRequest(Mount, &byId);
        PlatFaultClear("HeapAlloc");
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_TRUE(SlotCalls.empty());

        // Two links that need 12020 bytes, more than the first scratch of 4096. Without that there
        // would be no second allocation to fail.
        Links = {{7, std::u16string(3000, u'n')}, {8, std::u16string(3000, u'm')}};
        for (ULONG nth : {1u, 2u}) {
            ScratchSizes.clear();
            UMCB_REQUEST_RECORD links = FileRequest(UMCB_REQ_ENUMERATE_HARD_LINKS, Handle);
            SetParameter(&links, 0, buffer.Address(), 200);
            PlatFaultInject("HeapAlloc", nth, STATUS_NO_MEMORY);
            HandleHardLinksRequest(Mount, &links);
            PlatFaultClear("HeapAlloc");
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY) << nth;
            // With the first allocation failing the slot is never called; with the second it was
            // called once, with the scratch of 4096 bytes. In both cases the driver's length stays
            // at 200.
            EXPECT_EQ(ScratchSizes.size(), nth - 1) << nth;
            EXPECT_EQ(links.Parameters[0].Length, 200u) << nth;
        }
    });
}

namespace {

// A mount served by a pool with the real trampolines over recording handlers and the
// dispatcher, on a real channel.
class MoreRequestsServedTest : public ServingProcessTest {
protected:
    void SetUp() override {
        ServingProcessTest::SetUp();
        TestClearEvents();
        // Set before the pool starts: the worker start callback is a plain function pointer and
        // cannot capture the fixture, so it finds it through this static member.
        Test = this;
        PlatRunInProcess(server_, [&] {
            fileSystem_ = std::make_unique<TestFileSystem>();
            // As the mount fills the record for a file system without the optional events.
            VexoCallbackRecord slots = VexoCallbackTemplate;
            // Codes that need an event are then refused, while the private ones still work, which
            // the test below uses.
            slots.EnumerateNamedStreams = nullptr;
            slots.SetFileSecurity = nullptr;
            slots.GetFileSecurity = nullptr;
            slots.GetFileNameByFileId = nullptr;
            slots.EnumerateHardLinks = nullptr;
            slots.CreateHardLink = nullptr;
            slots.Fsctl = nullptr;
            slots.QueryQuotas = nullptr;
            slots.SetQuotas = nullptr;
            slots.WorkerStart = [](PVOID*) { Test->TrackWorkerThread(); };
            mount_ = MountContextCreate(&slots);
            ASSERT_NE(mount_, nullptr);
            // No mount request is sent, so the mount callback is called by hand, and the flag
            // after it marks the mount as mounted. Both come before the pool starts, so that no
            // worker serves a mount whose file system has not been attached.
            ASSERT_EQ(mount_->Callbacks.Mount(&mount_->PublicContext, fileSystem_.get()), (DWORD)NO_ERROR);
            mount_->Flags |= MOUNT_CONTEXT_MOUNTED;
            PWORKER_POOL pool = WorkerPoolCreate(1, 2);
            ASSERT_NE(pool, nullptr);
            mount_->Pool = pool;
            // This reference is for the pool. It must be taken before the start, because the
            // workers may run, and even leave, before this thread goes on.
            MountContextReference(mount_);
            WorkerPoolStart(pool, channelHandle_, mount_, RequestDispatcher, LastWorkerExit, WorkerStartCallback,
                            WorkerExitCallback);
            // Drops the creator's reference and leaves the mount to the pool. From here on mount_
            // may be used only while the pool serves.
            MountContextDereference(mount_);
        });
    }

    // The fixture pointer is cleared after the base has finished, since a worker that starts late
    // would still go through it.
    void TearDown() override {
        ServingProcessTest::TearDown();
        Test = nullptr;
    }

    // The mount's end shows in the recorded events as a last entry "Unmount". Asking for the last
    // one also means that no handler ran after it; the list is checked for being empty first, as
    // the events may just have been cleared.
    void WaitForServingEnd() override {
        EXPECT_TRUE(Eventually([] {
            std::vector<std::string> events = TestEvents();
            return (BOOLEAN)(!events.empty() && events.back() == "Unmount");
        })) << "the mount never ended";
    }

    // The answer's status, served by a worker.
    NTSTATUS Serve(CHANNEL_HARNESS_REQUEST& Request) {
        // STATUS_PENDING says that the driver has queued the request for a worker; the real status
        // comes with the answer, within ten seconds.
        EXPECT_EQ(Request.Send(channel_), STATUS_PENDING);
        return Request.Wait(10000);
    }

    // Sends the code as the driver would, with the size as input and an empty output. No file or
    // handle is named, since the limit belongs to the mount and not to an open file.
    NTSTATUS SetReadChunkSize(ULONG Size) {
        CHANNEL_HARNESS_REQUEST fsctl(UMCB_REQ_FSCTL);
        fsctl.Record.FileContext = 0x92384;  // the code at +0x08
        fsctl.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, sizeof(Size), &Size);
        fsctl.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 1, 0);
        return Serve(fsctl);
    }

    // Counts how many times the file system is called for a single read of the driver. The events
    // are cleared first, so opens and earlier reads do not count, and the length answered is
    // checked so that fewer or more pieces still add up to the whole request.
    size_t ReadsOfOneRequest(ULONGLONG FileContext, ULONG Length) {
        TestClearEvents();
        CHANNEL_HARNESS_REQUEST read(UMCB_REQ_READ_FILE);
        read.Record.FileContext = FileContext;
        read.Record.Specific.Ulong[2] = Length;
        read.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 0, Length);
        EXPECT_EQ(Serve(read), STATUS_SUCCESS);
        EXPECT_EQ(read.Answer.Parameters[0].Length, Length);
        size_t reads = 0;
        for (const std::string& event : TestEvents()) reads += event == "ReadFile \\a";
        return reads;
    }

    static MoreRequestsServedTest* Test;
    std::unique_ptr<TestFileSystem> fileSystem_;
    PMOUNT_CONTEXT mount_ = nullptr;
};

MoreRequestsServedTest* MoreRequestsServedTest::Test = nullptr;

}  // namespace

// The private read-chunk code sent through the channel changes how the next reads are cut:
// 64 KB pieces, then the whole request once the limit is lifted with 0.
TEST_F(MoreRequestsServedTest, TheReadChunkCodeCutsLaterReads) {
    // Creates \a through the channel. The context in its answer is what the reads name as their
    // file; the 6 bytes of the path include its NUL.
    CHANNEL_HARNESS_REQUEST open(UMCB_REQ_CREATE_FILE, VEXO_SUBKIND_FILE);
    USHORT disposition = 2;  // create
    memcpy(&open.Record.Specific.Bytes[2], &disposition, sizeof(disposition));
    open.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, 6, u"\\a");
    ASSERT_EQ(Serve(open), STATUS_SUCCESS);
    ULONGLONG file = open.Answer.FileContext;
    const ULONG length = 256 * 1024;

    EXPECT_EQ(ReadsOfOneRequest(file, length), 1u) << "the mount starts without a limit";
    // 256 KB in pieces of 64 KB make 4 calls. The limit takes effect with the next read, without
    // mounting again.
    ASSERT_EQ(SetReadChunkSize(64 * 1024), STATUS_SUCCESS);
    EXPECT_EQ(ReadsOfOneRequest(file, length), 4u);
    // 0 means no limit rather than pieces of no size, so the read is one call again.
    ASSERT_EQ(SetReadChunkSize(0), STATUS_SUCCESS);
    EXPECT_EQ(ReadsOfOneRequest(file, length), 1u);

    CHANNEL_HARNESS_REQUEST other(UMCB_REQ_FSCTL);
    // A code that is not one of the private two needs the control event, which SetUp took out of
    // the record. It shows that the success above did not come from an event.
    other.Record.FileContext = 0x90100;
    EXPECT_EQ(Serve(other), (NTSTATUS)0xC0000002) << "no control event: ERROR_INVALID_FUNCTION";
}
