// IRP_MJ_DIRECTORY_CONTROL: listings of the five directory classes, filtered by the
// expression of the first query (or a restart) and resumed where the last buffer ended;
// and change notifications through the run-time library's notify package.
#include "hostfsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The directory's names at the time of the snapshot, "." and ".." first below the root,
// then in the order of their upper-case forms, as an index of the volume keeps them.
std::vector<std::u16string> HostFsSnapshot(HOSTFS_FCB* Fcb, const std::u16string& Pattern) {
    std::vector<std::u16string> names;
    if (Fcb->Name != u"\\") names = {u".", u".."};
    // A stream that can't be opened skips the loop, leaving just the dot names, and none at the
    // root. The end of the listing and a read error both show as a null entry, so either one ends
    // the snapshot quietly.
    DIR* directory = HostFsOpenDirectoryStream(Fcb->Fd);
    std::vector<std::u16string> found;
    while (directory) {
        dirent* entry = readdir(directory);
        if (!entry) break;
        // Links are left out of listings. A host file system that reports no entry type lets them
        // through here, and the query's own check of the file's mode drops them later.
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..") || entry->d_type == DT_LNK) continue;
        found.push_back(HostFsFromHost(entry->d_name));
    }
    if (directory) closedir(directory);
    // The sort runs before the dot names are joined with the rest, so they keep their place in
    // front.
    std::sort(found.begin(), found.end(), HostFsNameBefore);
    names.insert(names.end(), found.begin(), found.end());
    // The matching routine folds the case of the candidate but expects an expression already in
    // upper case. The string borrows the buffer of upper, which must live until the filtering
    // ends. Lengths are in bytes: "*.TXT" has 5 characters and a Length of 10.
    std::u16string upper = HostFsUpcase(Pattern);
    UNICODE_STRING expression = {(USHORT)(upper.size() * 2), (USHORT)(upper.size() * 2), (PWCH)upper.data()};
    std::erase_if(names, [&](const std::u16string& name) {
        UNICODE_STRING candidate = {(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), (PWCH)name.data()};
        return !FsRtlIsNameInExpression(&expression, &candidate, TRUE, NULL);
    });
    return names;
}

// Zero means a class that is not supported. Otherwise the result is both the size of the entry's
// fixed part and the least buffer a query accepts.
ULONG HostFsNameOffset(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileDirectoryInformation: return FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileName);
    case FileFullDirectoryInformation: return FIELD_OFFSET(FILE_FULL_DIR_INFORMATION, FileName);
    case FileBothDirectoryInformation: return FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileName);
    case FileIdBothDirectoryInformation: return FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    case FileNamesInformation: return FIELD_OFFSET(FILE_NAMES_INFORMATION, FileName);
    default: return 0;
    }
}

// The fixed part of an entry: every class but the names one starts as the directory class.
VOID HostFsFillEntry(HOSTFS_VCB* Vcb, FILE_INFORMATION_CLASS Class, PUCHAR Entry, const struct stat& Stat,
                     ULONG NameBytes) {
    // The names class has its length where the others have their times, so it must not reach the
    // shared layout below.
    if (Class == FileNamesInformation) {
        ((PFILE_NAMES_INFORMATION)Entry)->FileNameLength = NameBytes;
        return;
    }
    FILE_NETWORK_OPEN_INFORMATION open = HostFsNetworkOpenOf(Vcb, Stat);
    // Fields this function does not set, such as the short name's length, stay zero because the
    // caller clears the fixed part first.
    auto record = (PFILE_DIRECTORY_INFORMATION)Entry;
    record->CreationTime = open.CreationTime;
    record->LastAccessTime = open.LastAccessTime;
    record->LastWriteTime = open.LastWriteTime;
    record->ChangeTime = open.ChangeTime;
    record->EndOfFile = open.EndOfFile;
    record->AllocationSize = open.AllocationSize;
    record->FileAttributes = open.FileAttributes;
    // This is the whole name's length even when the caller copies only part of it, which shows how
    // much was cut.
    record->FileNameLength = NameBytes;
    if (Class == FileIdBothDirectoryInformation) {
        ((PFILE_ID_BOTH_DIR_INFORMATION)Entry)->FileId.QuadPart = (LONGLONG)Stat.st_ino;
    }
}

NTSTATUS HostFsQueryDirectory(PIRP Irp, HOSTFS_FCB* Fcb, HOSTFS_CCB* Ccb) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FILE_INFORMATION_CLASS infoClass = stack->Parameters.QueryDirectory.FileInformationClass;
    ULONG nameOffset = HostFsNameOffset(infoClass);
    if (!nameOffset) return HostFsComplete(Irp, STATUS_INVALID_INFO_CLASS);
    auto buffer = (PUCHAR)HostFsUserBuffer(Irp);
    ULONG length = stack->Parameters.QueryDirectory.Length;
    if (!buffer || length < nameOffset) return HostFsComplete(Irp, STATUS_INFO_LENGTH_MISMATCH);
    // Taken before Listed is set, because the status of an empty result depends on it at the end.
    BOOLEAN first = !Ccb->Listed;
    if (first || (stack->Flags & SL_RESTART_SCAN)) {
        PUNICODE_STRING pattern = stack->Parameters.QueryDirectory.FileName;
        // A restart without a pattern keeps the earlier one; a query that merely continues ignores
        // whatever pattern it brings.
        if (pattern && pattern->Length) {
            Ccb->Pattern.assign((const char16_t*)pattern->Buffer, pattern->Length / sizeof(WCHAR));
        } else if (first) {
            Ccb->Pattern = u"*";
        }
        Ccb->Entries = HostFsSnapshot(Fcb, Ccb->Pattern);
        Ccb->Next = 0;
        Ccb->Listed = TRUE;
    }
    ULONG used = 0, last = 0;
    BOOLEAN any = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    while (Ccb->Next < Ccb->Entries.size()) {
        const std::u16string& name = Ccb->Entries[Ccb->Next];
        struct stat st;
        // Only names are in the snapshot; sizes, times and attributes are read now, as each entry
        // is returned.
        if (fstatat(Fcb->Fd, HostFsToHost(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
            Ccb->Next++;  // gone since the snapshot
            continue;
        }
        // Entries start on 8-byte boundaries. In the directory class the fixed part is 64 bytes,
        // so a 5-character name ends at 74 and the next entry starts at 80.
        ULONG offset = (used + 7) & ~7u;
        ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
        // Next has not moved yet, so the entry that doesn't fit opens the following query.
        if (any && offset + nameOffset + nameBytes > length) break;
        // A first entry too long for the buffer is cut rather than held back, or the listing could
        // never get past it. With 70 bytes, a fixed part of 64 and a 10-byte name, 6 bytes of the
        // name are copied.
        if (!any && nameOffset + nameBytes > length) status = STATUS_BUFFER_OVERFLOW;
        memset(buffer + offset, 0, nameOffset);
        HostFsFillEntry(Fcb->Vcb, infoClass, buffer + offset, st, nameBytes);
        // The subtraction can't wrap: the length check at the top covers the first entry, and the
        // fit check above covers later ones.
        ULONG copied = std::min(nameBytes, length - offset - nameOffset);
        memcpy(buffer + offset + nameOffset, name.data(), copied);
        // The link is written into the previous entry only once this one exists, so the last entry
        // keeps the zero that ends the chain.
        if (any) *(PULONG)(buffer + last) = offset - last;
        last = offset;
        used = offset + nameOffset + copied;
        any = TRUE;
        Ccb->Next++;
        if (status == STATUS_BUFFER_OVERFLOW || (stack->Flags & SL_RETURN_SINGLE_ENTRY)) break;
    }
    // A restart that matches nothing reports no more files, since the open has already been
    // listed.
    if (!any) return HostFsComplete(Irp, first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
    return HostFsComplete(Irp, status, used);
}

NTSTATUS HostFsNotifyChange(PIRP Irp, HOSTFS_FCB* Fcb, HOSTFS_CCB* Ccb) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // The notify package refers to this string while watches are outstanding, so the text lives in
    // the CCB and is set once. Cleanup ends the watches before close deletes the CCB.
    if (Ccb->NotifyName.empty()) {
        Ccb->NotifyName = Fcb->Name;
        Ccb->NotifyString.Buffer = (PCHAR)Ccb->NotifyName.data();
        Ccb->NotifyString.Length = Ccb->NotifyString.MaximumLength = (USHORT)(Ccb->NotifyName.size() * sizeof(WCHAR));
    }
    // Marked before the hand-over, since the package may complete the IRP before the call returns.
    // After that the IRP must not be touched, and the result must be pending.
    IoMarkIrpPending(Irp);
    // The CCB is the key of the watch; cleanup passes the same pointer to end it.
    FsRtlNotifyFullChangeDirectory(Fcb->Vcb->NotifySync, &Fcb->Vcb->NotifyList, Ccb, &Ccb->NotifyString,
                                   (stack->Flags & SL_WATCH_TREE) != 0, FALSE,
                                   stack->Parameters.NotifyDirectory.CompletionFilter, Irp, NULL, NULL);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS HostFsCommonDirectoryControl(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    if (!fcb->Directory) return HostFsComplete(Irp, STATUS_INVALID_PARAMETER);
    // A watch leaves here before the FCB's resource is taken, as it uses none of the listing's
    // state.
    if (stack->MinorFunction == IRP_MN_NOTIFY_CHANGE_DIRECTORY) return HostFsNotifyChange(Irp, fcb, ccb);
    if (stack->MinorFunction != IRP_MN_QUERY_DIRECTORY) return HostFsComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    // One query of an open at a time: its listing is the open's.
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    status = HostFsQueryDirectory(Irp, fcb, ccb);
    ExReleaseResourceLite(&fcb->Resource);
    return status;
}
