// The message boxes programs show, recorded for the host since boot instead of drawn.
#include <platform/msgbox.h>

#include <mutex>

#include "mip.h"

namespace {

std::mutex MipMessageBoxLock;
std::vector<MACHINE_MESSAGE_BOX> MipMessageBoxList;

}  // namespace

VOID MachineUserRecordMessageBox(const std::u16string& Text, const std::u16string& Caption, ULONG Type) {
    std::lock_guard<std::mutex> hold(MipMessageBoxLock);
    MipMessageBoxList.push_back({Text, Caption, Type, (ULONG)(ULONG_PTR)PsGetCurrentProcessId()});
}

std::vector<MACHINE_MESSAGE_BOX> MachineMessageBoxes() {
    std::lock_guard<std::mutex> hold(MipMessageBoxLock);
    return MipMessageBoxList;
}

VOID MipForgetMessageBoxes() {
    std::lock_guard<std::mutex> hold(MipMessageBoxLock);
    MipMessageBoxList.clear();
}
