// Request kind 21: the list of a file's hard links, written by the serving process into the
// caller's buffer and checked before the caller may use it.
#include "filereq_test.h"

#include <vector>

namespace {

// Larger than any answer below, so a refused list is refused for its contents and not for want of
// room.
constexpr ULONG BufferBytes = 256;

// One link of an answer: its name, and the NextEntryOffset written (0 on the last, or a
// wrong value on purpose).
struct LINK_ENTRY {
    std::u16string Name;
    ULONG NextEntryOffset;
};

// A FILE_LINKS_INFORMATION as a serving process lays it out: fixed part, name and a NUL per
// entry, each entry at its predecessor's offset.
std::vector<UCHAR> LinksAnswer(ULONG BytesNeeded, ULONG EntriesReturned, const std::vector<LINK_ENTRY>& Entries) {
    // The header is 8 bytes: the bytes needed for the whole list, then the number of entries
    // returned. Both are taken as given, so a case can make them contradict the entries.
    std::vector<UCHAR> answer(8, 0);
    RtlCopyMemory(answer.data(), &BytesNeeded, 4);
    RtlCopyMemory(answer.data() + 4, &EntriesReturned, 4);
    ULONG at = 8;
    for (const LINK_ENTRY& entry : Entries) {
        ULONG size = 20 + (ULONG)(entry.Name.size() + 1) * 2;
        // The buffer only ever grows, so an entry placed by a small offset cannot cut off one
        // already written. The zero fill supplies each name's NUL and the bytes of any gap.
        answer.resize(std::max<size_t>(answer.size(), at + size), 0);
        // The name's length is stored in characters, not bytes, and leaves out the NUL: 5 for
        // "a.txt".
        ULONG nameLength = (ULONG)entry.Name.size();
        LONGLONG parent = 5;
        RtlCopyMemory(&answer[at], &entry.NextEntryOffset, 4);
        RtlCopyMemory(&answer[at + 8], &parent, 8);
        RtlCopyMemory(&answer[at + 16], &nameLength, 4);
        RtlCopyMemory(&answer[at + 20], entry.Name.data(), nameLength * 2);
        // The next entry goes where the written offset points, even a wrong one. With 64 after
        // "a.txt" the second entry starts at 8 + 64 = 72, past the 60 bytes that case reports.
        at += entry.NextEntryOffset ? entry.NextEntryOffset : size;
    }
    return answer;
}

struct LINKS_CASE {
    const char* Name;
    std::vector<UCHAR> Answer;
    // Lets a case report less or more than it wrote. One link "a.txt" takes 8 + 32 = 40 bytes, and
    // reporting 38 loses its NUL; an empty list must be exactly 8, so 12 is refused.
    ULONG ReturnedLength;  // 0: the answer's size
    // A Win32 error; when it is not 0 the request fails with its translation, 5 becoming
    // STATUS_ACCESS_DENIED.
    ULONG ReplyStatus;
    NTSTATUS Status;
};

// "a.txt": 20 + 12 = 32 bytes; "docs\\b": 20 + 14 = 34.
const LINKS_CASE LinksCases[] = {
    {"NoLinks", LinksAnswer(8, 0, {}), 0, 0, STATUS_SUCCESS},
    {"NoLinksButMore", LinksAnswer(8, 0, {}), 12, 0, STATUS_UNSUCCESSFUL},
    {"OneLink", LinksAnswer(40, 1, {{u"a.txt", 0}}), 0, 0, STATUS_SUCCESS},
    {"TwoLinks", LinksAnswer(200, 2, {{u"a.txt", 32}, {u"docs\\b", 0}}), 0, 0, STATUS_SUCCESS},
    {"EndsBeforeTheLastName", LinksAnswer(40, 1, {{u"a.txt", 0}}), 38, 0, STATUS_UNSUCCESSFUL},
    {"MoreThanNeeded", LinksAnswer(39, 1, {{u"a.txt", 0}}), 0, 0, STATUS_UNSUCCESSFUL},
    {"ShorterThanOneEntry", LinksAnswer(40, 1, {}), 20, 0, STATUS_UNSUCCESSFUL},
    {"ChainLeavesTheAnswer", LinksAnswer(200, 2, {{u"a.txt", 64}, {u"b", 0}}), 60, 0, STATUS_UNSUCCESSFUL},
    {"Refused", LinksAnswer(8, 0, {}), 0, 5, STATUS_ACCESS_DENIED},
};

class HardLinksTest : public FileRequestTest, public ::testing::WithParamInterface<LINKS_CASE> {};

}  // namespace

// The needed size may exceed what was returned, as with 200 for a list of 74 bytes, but may not
// fall below it, as with 39 for 40.
TEST_P(HardLinksTest, TheListIsTakenOnlyWhenItsLengthAddsUp) {
    const LINKS_CASE& each = GetParam();
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\a.txt", 0x44);
    PFCB file = link->Fcb;
    PFILE_OBJECT fileObject = Open(file, link, 0x55);
    serving_->StartExchange();
    UCHAR buffer[BufferBytes] = {};
    // A marker value that must survive a failed request, which shows that the length is written
    // only once the list has been accepted.
    ULONG information = 0xDEAD;
    NTSTATUS status = STATUS_PENDING;
    // The lambda holds references to this function's locals and fills buffer from the sender's
    // side, so buffer and information are read only after the wait has succeeded.
    auto sender = Send(&status, fileObject, [&](PIRP_CONTEXT IrpContext) {
        return FsSendHardLinksRequest(IrpContext, vcb_, file, CcbOf(fileObject), buffer, sizeof(buffer),
                                      &information);
    });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_ENUMERATE_HARD_LINKS);
    EXPECT_EQ(request.FileContext, 0x44u);
    EXPECT_EQ(request.HandleContext, 0x55u);
    ASSERT_EQ(request.ParameterCount, 1u);
    EXPECT_EQ(request.Parameters[0].Length, BufferBytes);

    RtlCopyMemory(serving_->ParameterData(0), each.Answer.data(), each.Answer.size());
    // The full answer is always copied in; only the length reported here decides how much of it
    // counts as returned.
    request.Parameters[0].Length = each.ReturnedLength ? each.ReturnedLength : (ULONG)each.Answer.size();
    serving_->Block->ReplyStatus = each.ReplyStatus;
    serving_->StartExchange();
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, each.Status);
    if (NT_SUCCESS(each.Status)) {
        EXPECT_EQ(information, each.Answer.size());
        EXPECT_EQ(memcmp(buffer, each.Answer.data(), each.Answer.size()), 0);
    } else {
        EXPECT_EQ(information, 0xDEADu) << "no length for a list that does not hold";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HardLinksTest, ::testing::ValuesIn(LinksCases),
                         [](const ::testing::TestParamInfo<LINKS_CASE>& info) {
                             return std::string(info.param.Name);
                         });
