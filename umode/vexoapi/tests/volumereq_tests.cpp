// The volume's requests as the driver sends them: size, label and id, a new label.
#include <machine_test.h>

#include <string>
#include <vector>

#include "mountrecords.h"

namespace {

// The fakes below share these globals in place of a mounted file system. A test sets sizes, result
// and label before it calls a request handler, then reads back what the label setter was handed.
// Values last from one call to the next.
LONGLONG TotalSectors, FreeSectors;
DWORD SizeResult;
WCHAR Label[40];
std::u16string SetLabel;
ULONG SetLabelLength;
VexoHandleInfo** SetLabelSlot;

DWORD FakeGetVolumeSize(PVOID*, PLONGLONG Total, PLONGLONG Free) {
    *Total = TotalSectors;
    *Free = FreeSectors;
    return SizeResult;
}

// The length is in bytes without the NUL: "DATA" gives 4 * 2 = 8. The fake is not told the
// caller's room and copies the whole label, so cutting it to the parameter is the handler's work.
DWORD FakeGetVolumeLabel(PVOID*, PWSTR Buffer, PULONG Length) {
    *Length = (ULONG)(std::char_traits<WCHAR>::length(Label) * sizeof(WCHAR));
    memcpy(Buffer, Label, *Length);
    return NO_ERROR;
}

VOID FakeGetVolumeId(PVOID*, PULONG VolumeId) { *VolumeId = 0xC0FFEE; }

// Reads Text up to its NUL, so the handler has to end the text. The error it returns differs from
// the other fakes' results, which shows that the slot's own code reaches the last error.
DWORD FakeSetVolumeLabel(PVOID*, VexoHandleInfo** HandleSlot, PCWSTR Text, ULONG Length) {
    SetLabel = (const char16_t*)Text;
    SetLabelLength = Length;
    SetLabelSlot = HandleSlot;
    return ERROR_WRITE_PROTECT;
}

class VolumeRequestTest : public MachineTest {
protected:
    void InProgram(std::function<void(PMOUNT_CONTEXT)> Body) {
        RunAsProgram({}, [&] {
            // The slots outlive the mount, which is given back before this lambda ends. A failed
            // assertion returns from the lambda only, and Body is then skipped.
            VexoCallbackRecord slots = FakeOpenSlots();
            slots.GetVolumeSize = FakeGetVolumeSize;
            slots.GetVolumeLabel = FakeGetVolumeLabel;
            slots.GetVolumeId = FakeGetVolumeId;
            slots.SetVolumeLabel = FakeSetVolumeLabel;
            PMOUNT_CONTEXT mount = MountContextCreate(&slots);
            ASSERT_NE(mount, nullptr);
            Body(mount);
            MountContextDereference(mount);
        });
    }
};

UMCB_REQUEST_RECORD Request(USHORT Kind, USHORT SubKind = 1) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = Kind;
    request.SubKind = SubKind;
    return request;
}

}  // namespace

// A disk is at least 16 sectors and never has more free than it holds.
TEST_F(VolumeRequestTest, SizesAreReportedWithinBounds) {
    // In turn: within bounds, a total of 10 raised to 16, a negative total raised likewise, then
    // free cut from 200 to 100 and from 30 to 20.
    const struct {
        LONGLONG Total, Free, ReportedTotal, ReportedFree;
    } cases[] = {{1000, 10, 1000, 10}, {10, 5, 16, 5}, {-3, 0, 16, 0}, {100, 200, 100, 100}, {20, 30, 20, 20}};
    InProgram([&](PMOUNT_CONTEXT Mount) {
        for (const auto& c : cases) {
            TotalSectors = c.Total;
            FreeSectors = c.Free;
            SizeResult = NO_ERROR;
            UMCB_REQUEST_RECORD request = Request(UMCB_REQ_GET_VOLUME_SIZE);
            QueryVolumeSize(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
            EXPECT_EQ((LONGLONG)request.FileContext, c.ReportedTotal) << c.Total << " " << c.Free;
            EXPECT_EQ((LONGLONG)request.HandleContext, c.ReportedFree) << c.Total << " " << c.Free;
        }
        SizeResult = ERROR_NOT_READY;
        UMCB_REQUEST_RECORD failing = Request(UMCB_REQ_GET_VOLUME_SIZE);
        QueryVolumeSize(Mount, &failing);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
        // SizeResult still holds ERROR_NOT_READY, so NO_ERROR and a zero total show that the fake
        // was not asked.
        UMCB_REQUEST_RECORD other = Request(UMCB_REQ_GET_VOLUME_SIZE, 2);
        QueryVolumeSize(Mount, &other);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(other.FileContext, 0u) << "only sub-kind 1 asks";
    });
}

// The label fills the parameter as far as it holds it; the id comes without one too.
TEST_F(VolumeRequestTest, LabelAndIdGoIntoTheRequest) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        memcpy(Label, u"DATA", 10);
        ServerBuffer buffer;
        // A room of 4 bytes holds two characters; the odd room of 5 gives 4 as well, since half a
        // character is not written.
        const struct { ULONG Room, Length; } cases[] = {{64, 8}, {4, 4}, {5, 4}};
        for (const auto& c : cases) {
            // Cleared for each case, so that a byte written past the reported length shows up as
            // nonzero.
            memset(buffer.Data(), 0, 64);
            UMCB_REQUEST_RECORD request = Request(UMCB_REQ_GET_VOLUME_LABEL);
            SetParameter(&request, 0, buffer.Address(), c.Room);
            HandleVolumeLabelRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
            EXPECT_EQ(request.Parameters[0].Length, c.Length) << c.Room;
            EXPECT_EQ(memcmp(buffer.Data(), u"DATA", c.Length), 0) << c.Room;
            EXPECT_EQ(buffer.Data()[c.Length], 0) << c.Room << ": nothing written past the label";
            EXPECT_EQ(RequestField<ULONG>(&request, 0x08), 0xC0FFEEu);
        }
        UMCB_REQUEST_RECORD idOnly = Request(UMCB_REQ_GET_VOLUME_LABEL);
        HandleVolumeLabelRequest(Mount, &idOnly);
        EXPECT_EQ(RequestField<ULONG>(&idOnly, 0x08), 0xC0FFEEu);
    });
}

TEST_F(VolumeRequestTest, ANewLabelIsHandedOnWithItsNul) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        ServerBuffer buffer;
        // The parameter covers 14 of these 16 bytes, and an x follows where a NUL would stand. The
        // setter sees exactly "NEWNAME" only if the handler ends the text itself; the length stays
        // 14, without the NUL.
        memcpy(buffer.Data(), u"NEWNAMEx", 16);
        PHANDLE_RECORD volume = OpenVolumeRecord(Mount);
        UMCB_REQUEST_RECORD request = Request(UMCB_REQ_SET_VOLUME_LABEL);
        request.FileContext = (ULONGLONG)(ULONG_PTR)volume;
        SetParameter(&request, 0, buffer.Address(), 14);
        HandleSetVolumeLabelRequest(Mount, &request);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        EXPECT_EQ(SetLabel, u"NEWNAME");
        EXPECT_EQ(SetLabelLength, 14u);
        EXPECT_EQ(SetLabelSlot, &volume->HandleSlot);

        // With neither parameter nor file context, the setter still runs, with an empty text and
        // no handle slot.
        UMCB_REQUEST_RECORD empty = Request(UMCB_REQ_SET_VOLUME_LABEL);
        HandleSetVolumeLabelRequest(Mount, &empty);
        EXPECT_EQ(SetLabel, u"");
        EXPECT_EQ(SetLabelSlot, nullptr);
        CloseAllRecords(Mount);
    });
}
