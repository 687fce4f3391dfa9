// Hard errors: Windows asks the user; this machine records them for tests and goes on as if
// the user had answered.
#include "iop.h"

namespace {

std::mutex IopHardErrorLock;
std::vector<IOP_HARD_ERROR> IopHardErrors;

VOID IopRecordHardError(IOP_HARD_ERROR Error) {
    std::lock_guard<std::mutex> guard(IopHardErrorLock);
    IopHardErrors.push_back(std::move(Error));
}

}  // namespace

// The IRP was failed by the caller and is completed once the error is reported.
VOID IoRaiseHardError(PIRP Irp, PVPB Vpb, PDEVICE_OBJECT RealDeviceObject) {
    IopRecordHardError({Irp->IoStatus.Status, FALSE, Vpb, RealDeviceObject, {}});
    IoCompleteRequest(Irp, IO_DISK_INCREMENT);
}

BOOLEAN IoRaiseInformationalHardError(NTSTATUS ErrorStatus, PUNICODE_STRING String, PKTHREAD Thread) {
    std::u16string text = String ? std::u16string(String->Buffer, String->Length / sizeof(WCHAR)) : std::u16string();
    IopRecordHardError({ErrorStatus, TRUE, NULL, NULL, std::move(text)});
    return TRUE;
}

std::vector<IOP_HARD_ERROR> IopTakeHardErrors() {
    std::lock_guard<std::mutex> guard(IopHardErrorLock);
    return std::exchange(IopHardErrors, {});
}
