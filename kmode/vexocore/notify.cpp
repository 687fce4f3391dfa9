// Directory change reports for a file: under each of its names, under one name given, or
// for a named stream under its file's name.
#include <storlib.h>

#include "vexoprocs.h"

namespace {

VOID Report(PVCB Vcb, PCUNICODE_STRING FullName, USHORT NameOffset, PCUNICODE_STRING StreamName, ULONG Filter,
            ULONG Action) {
    FsRtlNotifyFullReportChange((PNOTIFY_SYNC)Vcb->NotifySync, &Vcb->DirNotifyList, (PSTRING)FullName, NameOffset,
                                (PSTRING)StreamName, NULL, Filter, Action, NULL);
}

// Gives a byte offset, as the notify package expects: for "\dir\file" it is 10, five characters of
// two bytes. A name in which no last component is found gives 0.
USHORT LastComponentOffset(PCUNICODE_STRING FullName) {
    UNICODE_STRING component;
    LastNameComponent(FullName, &component);
    if (component.Buffer == NULL) return 0;
    return (USHORT)((PUCHAR)component.Buffer - (PUCHAR)FullName->Buffer);
}

// "\dir\file:stream" is reported as the stream "stream" of "\dir\file".
VOID ReportStream(PVCB Vcb, PLINK_OBJECT Link, ULONG Filter, ULONG Action) {
    UNICODE_STRING file = Link->FullName;
    // LastComponent must point into FullName's own buffer, here and in FsReportChange, or the
    // subtraction means nothing. For "\dir\file:stream" with the component at the colon, the
    // length is 18 bytes, which leaves "\dir\file".
    file.Length = (USHORT)((PUCHAR)Link->LastComponent.Buffer - (PUCHAR)Link->FullName.Buffer);
    UNICODE_STRING stream = Link->LastComponent;
    // These are local copies of the string headers, so stepping past the colon leaves the link's
    // own names as they were.
    if (stream.Length != 0 && stream.Buffer[0] == u':') {
        stream.Buffer++;
        stream.Length -= sizeof(WCHAR);
    }
    stream.MaximumLength = stream.Length;
    Report(Vcb, &file, LastComponentOffset(&file), &stream, Filter, Action);
}

}  // namespace

VOID FsReportChange(PVCB Vcb, PFCB Fcb, PCUNICODE_STRING Name, ULONG Filter, ULONG Action) {
    // A named stream is reported through its first link only, and Name is ignored. With no links
    // it falls through to the cases below.
    if ((Fcb->FcbState & FCB_STATE_NAMED_STREAM) && !IsListEmpty(&Fcb->LinkList)) {
        ReportStream(Vcb, CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks), Filter, Action);
        return;
    }
    if (Name != NULL) {
        Report(Vcb, Name, LastComponentOffset(Name), NULL, Filter, Action);
        return;
    }
    // Each hard link may lie in a different directory with its own watchers, so each name gets a
    // report; an empty list reports nothing.
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        PLINK_OBJECT link = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        USHORT offset = (USHORT)((PUCHAR)link->LastComponent.Buffer - (PUCHAR)link->FullName.Buffer);
        Report(Vcb, &link->FullName, offset, NULL, Filter, Action);
    }
}
