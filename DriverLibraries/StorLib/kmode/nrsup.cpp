// The network redirector's devices. They come with the redirector; until then a request
// that reaches here finds no server to serve it.
#include "storlibp.h"

NTSTATUS NrDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return StorLibCompleteIrp(Irp, STATUS_BAD_NETWORK_PATH, 0);
}
