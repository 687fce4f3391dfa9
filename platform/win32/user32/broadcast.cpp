// Broadcast system messages sent to the machine's receivers one after another on the
// broadcasting thread. A receiver being unregistered is waited for while a broadcast is in it,
// so its context can go as soon as the unregistration returns.
#include <platform/broadcast.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct USERP_RECEIVER {
    PLAT_BROADCAST_RECEIVER Receiver;
    PVOID Context;
    ULONG InFlight = 0;
    BOOLEAN Removed = FALSE;
};

std::mutex UserpReceiversLock;
std::condition_variable UserpReceiverLeft;
std::vector<std::shared_ptr<USERP_RECEIVER>> UserpReceivers;

// Enters the receiver unless it is being removed.
BOOLEAN UserpEnter(USERP_RECEIVER* Receiver) {
    std::lock_guard<std::mutex> guard(UserpReceiversLock);
    if (Receiver->Removed) return FALSE;
    Receiver->InFlight++;
    return TRUE;
}

VOID UserpLeave(USERP_RECEIVER* Receiver) {
    std::lock_guard<std::mutex> guard(UserpReceiversLock);
    if (--Receiver->InFlight == 0) UserpReceiverLeft.notify_all();
}

}  // namespace

PVOID PlatRegisterBroadcastReceiver(PLAT_BROADCAST_RECEIVER Receiver, PVOID Context) {
    auto receiver = std::make_shared<USERP_RECEIVER>();
    receiver->Receiver = Receiver;
    receiver->Context = Context;
    std::lock_guard<std::mutex> guard(UserpReceiversLock);
    UserpReceivers.push_back(receiver);
    return receiver.get();
}

VOID PlatUnregisterBroadcastReceiver(PVOID Cookie) {
    std::unique_lock<std::mutex> guard(UserpReceiversLock);
    auto found = std::find_if(UserpReceivers.begin(), UserpReceivers.end(),
                              [&](const std::shared_ptr<USERP_RECEIVER>& receiver) { return receiver.get() == Cookie; });
    if (found == UserpReceivers.end()) return;
    std::shared_ptr<USERP_RECEIVER> receiver = *found;
    UserpReceivers.erase(found);
    receiver->Removed = TRUE;
    UserpReceiverLeft.wait(guard, [&] { return receiver->InFlight == 0; });
}

long BroadcastSystemMessageW(DWORD flags, LPDWORD lpInfo, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (flags & BSF_POSTMESSAGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    std::vector<std::shared_ptr<USERP_RECEIVER>> receivers;
    {
        std::lock_guard<std::mutex> guard(UserpReceiversLock);
        receivers = UserpReceivers;
    }
    for (const std::shared_ptr<USERP_RECEIVER>& receiver : receivers) {
        if (!UserpEnter(receiver.get())) continue;
        LRESULT answer = receiver->Receiver(receiver->Context, Msg, wParam, lParam);
        UserpLeave(receiver.get());
        if ((flags & BSF_QUERY) && answer == BROADCAST_QUERY_DENY) return 0;
    }
    return 1;
}
