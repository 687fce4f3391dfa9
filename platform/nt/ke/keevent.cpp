// Events: notification events stay signalled until reset, synchronization events release
// one waiter and reset themselves.
#include "ki.h"

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    UCHAR type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    KiInitializeDispatcherHeader(&Event->Header, type, sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
    KI_WAIT_GUARD guard(Event);
    LONG previous = Event->Header.SignalState;
    if (previous == 0) {
        Event->Header.SignalState = 1;
        KiWaitTest(&Event->Header, guard);
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    KI_WAIT_GUARD guard(Event);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KI_WAIT_GUARD guard(Event);
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    KI_WAIT_GUARD guard(Event);
    return Event->Header.SignalState;
}

// Releases the current waiters (all of them, or one for a synchronization event) and leaves
// the event not signalled.
LONG KePulseEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
    KI_WAIT_GUARD guard(Event);
    LONG previous = Event->Header.SignalState;
    if (previous == 0) {
        Event->Header.SignalState = 1;
        KiWaitTest(&Event->Header, guard);
    }
    Event->Header.SignalState = 0;
    return previous;
}
