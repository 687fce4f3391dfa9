// The intrusive doubly linked lists of the API's records (user mode has no list routines of
// its own). The callers hold whatever lock guards the list.
#pragma once

#include <windows.h>

inline VOID VexoListInitialize(PLIST_ENTRY Head) { Head->Flink = Head->Blink = Head; }

inline BOOLEAN VexoListIsEmpty(const LIST_ENTRY* Head) { return Head->Flink == Head; }

inline VOID VexoListInsertTail(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    Entry->Flink = Head;
    Entry->Blink = Head->Blink;
    Head->Blink->Flink = Entry;
    Head->Blink = Entry;
}

inline VOID VexoListRemove(PLIST_ENTRY Entry) {
    Entry->Blink->Flink = Entry->Flink;
    Entry->Flink->Blink = Entry->Blink;
}
