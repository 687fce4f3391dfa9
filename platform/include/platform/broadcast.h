// The machine's top-level receivers of broadcast system messages: what stands for the
// top-level windows of the programs (the mount notifier's, Explorer's) until there is a
// window system. A receiver is called on the broadcasting thread, as a window procedure is
// by SendMessage.
#pragma once

#include <windows.h>

typedef LRESULT (*PLAT_BROADCAST_RECEIVER)(PVOID Context, UINT Msg, WPARAM wParam, LPARAM lParam);

NT_EXTERN_C_BEGIN

// A cookie for the unregistration, or NULL when memory is short.
PVOID PlatRegisterBroadcastReceiver(PLAT_BROADCAST_RECEIVER Receiver, PVOID Context);
// Returns once no broadcast is in the receiver any more; none reaches it afterwards.
VOID PlatUnregisterBroadcastReceiver(PVOID Cookie);

NT_EXTERN_C_END
