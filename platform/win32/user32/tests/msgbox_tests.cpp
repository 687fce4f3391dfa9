// Message boxes of programs: recorded for the host with their text, caption, flags and
// program, answered without blocking, refused for buttons no one could press, and forgotten
// by the next boot.
#include <machine_test.h>
#include <platform/msgbox.h>
#include <windows.h>

namespace {

class MessageBoxTest : public MachineTest {};

TEST_F(MessageBoxTest, BoxesAreRecordedOrRefusedByTheirButtons) {
    struct CASE {
        LPCWSTR Text;
        LPCWSTR Caption;
        UINT Type;
        int Answer;
        DWORD Error;  // when refused
        LPCWSTR RecordedCaption;
    } cases[] = {
        {u"Disk is full", u"Copy", MB_OK | MB_ICONERROR, IDOK, 0, u"Copy"},
        {u"Done", NULL, MB_ICONINFORMATION, IDOK, 0, u"Error"},
        {u"Retry?", u"Copy", 0x4 /* MB_YESNO */, 0, ERROR_NOT_SUPPORTED, NULL},
    };
    ULONG processId = 0;
    RunAsProgram({}, [&] {
        processId = GetCurrentProcessId();
        for (const CASE& c : cases) {
            SetLastError(0);
            EXPECT_EQ(MessageBoxW(NULL, c.Text, c.Caption, c.Type), c.Answer) ;
            if (c.Error) {
                EXPECT_EQ(GetLastError(), c.Error);
            }
        }
    });
    std::vector<MACHINE_MESSAGE_BOX> boxes = MachineMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (SIZE_T i = 0; i < boxes.size(); i++) {
        EXPECT_EQ(boxes[i].Text, cases[i].Text);
        EXPECT_EQ(boxes[i].Caption, cases[i].RecordedCaption);
        EXPECT_EQ(boxes[i].Type, cases[i].Type);
        EXPECT_EQ(boxes[i].ProcessId, processId);
    }
    Reboot();
    EXPECT_TRUE(MachineMessageBoxes().empty());
}

}  // namespace
