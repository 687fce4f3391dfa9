// The driver's one fast I/O table. Its routines do no work of their own: each hands the
// call to the table of the device it came to, the file system's for a volume device, the
// channel's for the channel device or the filters' for a filter device, and refuses it (the
// caller takes the request path) for any other device or a slot the chosen table leaves
// empty. A named file the storage bus's redirector opened on one of the driver's volumes is
// that volume's: its calls go to the file system's table too, but an open query (which has
// no file object yet) never does.
#include <storlib.h>

#include <tuple>

#include "vexoprocs.h"

namespace {

FAST_IO_DISPATCH DriverFastIoTable;

// The volume behind a share may be another file system's: a redirected file is the core's
// only when its record is one of the core's file or directory records.
BOOLEAN IsCoreFileRecord(PFILE_OBJECT FileObject) {
    PVOID record = FileObject->FsContext;
    return record != NULL && NodeSize(record) == sizeof(FCB) && FsIsFcbNodeType(NodeType(record));
}

PFAST_IO_DISPATCH TableFor(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject) {
    if (DeviceObject == NULL) return NULL;
    if (DeviceObject == FsData.ChannelDeviceObject) return ChannelFastIoDispatch();
    if (DeviceObject->DeviceExtension != NULL) {
        NODE_TYPE_CODE type = *(const NODE_TYPE_CODE*)DeviceObject->DeviceExtension;
        if (type == VEXO_NTC_FILTER_DEVICE_EXTENSION) return FsData.FilterFastIoDispatch;
        if (type == VEXO_NTC_VCB) return FsData.FsFastIoDispatch;
    }
    BOOLEAN named = FileObject != NULL && FileObject->FileName.Length != 0;
    if (!named || !StorLibIsRedirectorDevice(DeviceObject) || !IsCoreFileRecord(FileObject)) return NULL;
    return FsData.FsFastIoDispatch;
}

// The file object a slot's call names: its first argument, in every slot but the open query's.
template <typename FIRST>
PFILE_OBJECT FileObjectOf(FIRST First) {
    if constexpr (std::is_same_v<FIRST, PFILE_OBJECT> || std::is_same_v<FIRST, PVOID>) return (PFILE_OBJECT)First;
    else return NULL;
}

// What a refused call answers: FALSE, or for the cache-flush callbacks a status that says
// the device takes no such call.
template <typename R>
R Refused() {
    if constexpr (std::is_same_v<R, NTSTATUS>) return STATUS_INVALID_DEVICE_REQUEST;
    else return FALSE;
}

template <auto Slot, typename = decltype(Slot)>
struct ROUTER;

// Every slot's last argument is the device the call came to.
template <auto Slot, typename R, typename... A>
struct ROUTER<Slot, R (*FAST_IO_DISPATCH::*)(A...)> {
    static R Call(A... Args) {
        auto arguments = std::tie(Args...);
        PDEVICE_OBJECT device = std::get<sizeof...(A) - 1>(arguments);
        PFAST_IO_DISPATCH table = TableFor(device, FileObjectOf(std::get<0>(arguments)));
        if (table == NULL || (table->*Slot) == NULL) return Refused<R>();
        return (table->*Slot)(Args...);
    }
};

template <auto Slot>
VOID Route(PFAST_IO_DISPATCH Table) {
    Table->*Slot = ROUTER<Slot>::Call;
}

}  // namespace

PFAST_IO_DISPATCH FsBuildDriverFastIoTable() {
    PFAST_IO_DISPATCH table = &DriverFastIoTable;
    RtlZeroMemory(table, sizeof(*table));
    table->SizeOfFastIoDispatch = sizeof(*table);
    Route<&FAST_IO_DISPATCH::FastIoCheckIfPossible>(table);
    Route<&FAST_IO_DISPATCH::FastIoRead>(table);
    Route<&FAST_IO_DISPATCH::FastIoWrite>(table);
    Route<&FAST_IO_DISPATCH::FastIoQueryBasicInfo>(table);
    Route<&FAST_IO_DISPATCH::FastIoQueryStandardInfo>(table);
    Route<&FAST_IO_DISPATCH::FastIoLock>(table);
    Route<&FAST_IO_DISPATCH::FastIoUnlockSingle>(table);
    Route<&FAST_IO_DISPATCH::FastIoUnlockAll>(table);
    Route<&FAST_IO_DISPATCH::FastIoUnlockAllByKey>(table);
    Route<&FAST_IO_DISPATCH::FastIoDeviceControl>(table);
    Route<&FAST_IO_DISPATCH::FastIoQueryNetworkOpenInfo>(table);
    Route<&FAST_IO_DISPATCH::MdlRead>(table);
    Route<&FAST_IO_DISPATCH::MdlReadComplete>(table);
    Route<&FAST_IO_DISPATCH::PrepareMdlWrite>(table);
    Route<&FAST_IO_DISPATCH::MdlWriteComplete>(table);
    Route<&FAST_IO_DISPATCH::FastIoReadCompressed>(table);
    Route<&FAST_IO_DISPATCH::FastIoWriteCompressed>(table);
    Route<&FAST_IO_DISPATCH::MdlReadCompleteCompressed>(table);
    Route<&FAST_IO_DISPATCH::MdlWriteCompleteCompressed>(table);
    Route<&FAST_IO_DISPATCH::FastIoQueryOpen>(table);
    Route<&FAST_IO_DISPATCH::AcquireForCcFlush>(table);
    Route<&FAST_IO_DISPATCH::ReleaseForCcFlush>(table);
    return table;
}
