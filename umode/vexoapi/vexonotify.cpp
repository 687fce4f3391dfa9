// VexoFileSystem's directory-change notices, for the storage the object holds.
#include "vexoapi.h"
#include "vexofs.h"

BOOL VexoFileSystem::NotifyDirectoryChange(PCWSTR Path, VexoNotifyFileAction Action, BOOL Wait) {
    StorageMustBeActive();
    return VexoApiNotifyDirectoryChange((StorageId)m_StorageId, Path, (ULONG)Action, Wait);
}
