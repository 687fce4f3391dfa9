// Message boxes: the machine has no desktop, so user32 records each box a program shows for
// the machine's host (a test reads them) and answers at once.
#pragma once

#include "../ntdef.h"

#include <string>
#include <vector>

struct MACHINE_MESSAGE_BOX {
    std::u16string Text;
    std::u16string Caption;
    ULONG Type;       // the MB_ flags the program gave
    ULONG ProcessId;  // of the program that showed it
};

// Records a box shown by the calling thread's program.
VOID MachineUserRecordMessageBox(const std::u16string& Text, const std::u16string& Caption, ULONG Type);
// The boxes programs showed since boot, in order.
std::vector<MACHINE_MESSAGE_BOX> MachineMessageBoxes();
