// The trampolines: from the function layer's slots to the VexoFileSystem's events.
#include "trampolines.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

// A handler's failure as the reply's Windows error code. An EVEXOError without a code must
// not reach the driver as -1.
static DWORD TrampolineErrorCode(const EVEXOError& Error) {
    // A code other than the marker for none passes through bit for bit; the cast only changes its
    // signedness.
    LONG code = Error.ErrorCode();
    return code == VEXO_NO_ERROR_CODE ? ERROR_INTERNAL_ERROR : (DWORD)code;
}

// Runs a call into the handlers; no exception leaves it. A call may return its own code.
template <typename Call>
static DWORD TrampolineGuard(Call&& Body) noexcept {
    try {
        // A body without a result counts as success once it returns; one with a result decides for
        // itself, which lets a handler's answer and a check of the trampoline's own share one
        // path.
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            Body();
            return NO_ERROR;
        } else {
            return Body();
        }
    } catch (const EVEXOError& Error) {
        // The handler's own error type comes first, as it alone carries a code. Running out of
        // memory keeps its own answer, and whatever else is thrown becomes an internal error.
        // Since the function is noexcept, an exception that got past these clauses would end the
        // process.
        return TrampolineErrorCode(Error);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// Every trampoline passes through here before it calls an event. The context must already hold the
// pointer MountTrampoline stored, as exactly a VexoFileSystem*, because the cast back from PVOID
// checks nothing. The file system is also told which context the current call came with.
static VexoFileSystem* TrampolineEnter(PVOID* PublicContext) {
    VexoFileSystem* fileSystem = static_cast<VexoFileSystem*>(*PublicContext);
    fileSystem->SetCurrentContext(PublicContext);
    return fileSystem;
}

// The slot holds what CreateFileTrampoline or OpenFileTrampoline stored there, and null when the
// file is not open. The downcast is unchecked but keeps null as null, which FileHasOpen and
// OpenFileTrampoline rely on.
static VexoFileInfoImpl* FileOf(VexoFileInfo** FileSlot) { return static_cast<VexoFileInfoImpl*>(*FileSlot); }

// Callers use the result without a null test, so the slot must hold a handle stored by a create or
// open and not yet closed.
static VexoHandleInfoImpl* HandleOf(VexoHandleInfo** HandleSlot) { return static_cast<VexoHandleInfoImpl*>(*HandleSlot); }

// A rename closes every open of a file for its duration; requests in between find none.
static bool FileHasOpen(VexoFileInfo** FileSlot) {
    // OpenCount counts the opens shown to the handlers, not the handles. With events for the first
    // open only, three handles on one file still count as 1, and closing that one open for a
    // rename brings it to 0.
    VexoFileInfoImpl* file = FileOf(FileSlot);
    return file && file->OpenCount > 0;
}

// Lengths arrive in bytes: 10 bytes make 5 characters. The copy takes just that many and ends them
// with a NUL, so the source needs none and the events can be given a plain string.
static ProcessHeapString TrampolineName(PCWSTR Name, ULONG Length) { return ProcessHeapString(Name, Length / sizeof(WCHAR)); }

// Chooses between two modes: handlers see each open, cleanup and close, or only the first open,
// the last cleanup and the last close of a file. Open, cleanup, close and rename must all follow
// the same choice, or the handlers' opens and closes stop matching.
static bool EventsForEveryHandle(VexoFileSystem* FileSystem) { return FileSystem->GetCallEventsForEveryHandle(); }

// The values are matched to the record's fields by position alone, so an entry added, dropped or
// moved shifts those after it. A null leaves its slot empty. Slots with optional events are filled
// all the same; their trampolines test for the event at each call.
const VexoCallbackRecord VexoCallbackTemplate = {
    VEXO_CALLBACK_RECORD_SIZE32,
    0,
    0xFFFFFFFF,
    0xFFFFFFFF,
    0,
    MountTrampoline,
    UnmountTrampoline,
    GetVolumeSizeTrampoline,
    GetVolumeLabelTrampoline,
    SetVolumeLabelTrampoline,
    GetVolumeIdTrampoline,
    nullptr,
    nullptr,
    nullptr,
    CreateFileTrampoline,
    OpenFileTrampoline,
    CleanupFileTrampoline,
    CloseFileTrampoline,
    EnumerateDirectoryTrampoline,
    SetFileSizesTrampoline,
    SetFileAttributesTrampoline,
    CanFileBeDeletedTrampoline,
    RenameOrMoveFileTrampoline,
    ReadFileTrampoline,
    WriteFileTrampoline,
    GetFileInfoTrampoline,
    IsDirectoryEmptyTrampoline,
    EnumerateNamedStreamsTrampoline,
    SetFileSecurityTrampoline,
    GetFileSecurityTrampoline,
    GetFileNameByFileIdTrampoline,
    FlushFileTrampoline,
    SetValidDataLengthTrampoline,
    EnumerateHardLinksTrampoline,
    CreateHardLinkTrampoline,
    FsctlTrampoline,
    QueryQuotasTrampoline,
    SetQuotasTrampoline,
    QueryDefaultQuotaInfoTrampoline,
    SetDefaultQuotaInfoTrampoline,
    nullptr,
    nullptr,
};

// Volume.

DWORD MountTrampoline(PVOID* PublicContext, VexoFileSystem* FileSystem) {
    *PublicContext = FileSystem;
    // The context has to be filled in before this call, which reads the file system back out of
    // it.
    TrampolineEnter(PublicContext);
    // A mount event is optional, and a mount without one succeeds. When there is one, its failure
    // is returned as the mount's result.
    if (!FileSystem->GetOnMount()) return NO_ERROR;
    return TrampolineGuard([&] { FileSystem->GetOnMount()(FileSystem); });
}

// There is no return value to carry a failure, so the outcome goes into the last error. It is set
// on success too, so that a caller does not read a code left by something earlier.
VOID UnmountTrampoline(PVOID* PublicContext) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    DWORD error = NO_ERROR;
    if (fileSystem->GetOnUnmount()) error = TrampolineGuard([&] { fileSystem->GetOnUnmount()(fileSystem); });
    SetLastError(error);
}

DWORD GetVolumeSizeTrampoline(PVOID* PublicContext, PLONGLONG TotalSectors, PLONGLONG FreeSectors) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // The event fills locals, and the caller's values are written only after it succeeds. An event
    // that sets nothing reports zero sectors.
    LONGLONG totalSectors = 0;
    LONGLONG freeSectors = 0;
    DWORD error = TrampolineGuard([&] { fileSystem->GetOnGetVolumeSize()(fileSystem, &totalSectors, &freeSectors); });
    if (error != NO_ERROR) return error;
    *TotalSectors = totalSectors;
    *FreeSectors = freeSectors;
    return NO_ERROR;
}

#define VEXO_VOLUME_LABEL_LENGTH 32  // characters

DWORD GetVolumeLabelTrampoline(PVOID* PublicContext, PWSTR Label, PULONG LabelLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // One character more than the label may have, all zero at first: a handler that writes nothing
    // gives an empty label, and one that writes fewer than 32 characters without a NUL still
    // leaves an ended string.
    WCHAR label[VEXO_VOLUME_LABEL_LENGTH + 1] = {};
    *LabelLength = 0;
    DWORD error = TrampolineGuard([&] { fileSystem->GetOnGetVolumeLabel()(fileSystem, label); });
    if (error != NO_ERROR) return error;
    // Ends the text whatever the handler left in the last place, so that the length count below
    // stops inside the buffer. A label of 32 characters keeps them all and gives 64 bytes.
    label[VEXO_VOLUME_LABEL_LENGTH] = 0;
    ULONG length = (ULONG)(std::char_traits<WCHAR>::length(label) * sizeof(WCHAR));
    // Copied without its NUL; the caller learns the end from the length. The room behind Label is
    // not passed in, so it has to hold 32 characters, or 64 bytes.
    memcpy(Label, label, length);
    *LabelLength = length;
    return NO_ERROR;
}

DWORD SetVolumeLabelTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PCWSTR Label, ULONG LabelLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // The event receives the text alone, without LabelLength, so Label must end with a NUL. The
    // handle slot is not passed on either.
    return TrampolineGuard([&] { fileSystem->GetOnSetVolumeLabel()(fileSystem, Label); });
}

VOID GetVolumeIdTrampoline(PVOID* PublicContext, PULONG VolumeId) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    *VolumeId = 0;
    DWORD error = NO_ERROR;
    // The event writes straight into the caller's value, which was zeroed first. Without an event
    // the id stays 0 and the last error says success.
    if (fileSystem->GetOnGetVolumeId()) error = TrampolineGuard([&] { fileSystem->GetOnGetVolumeId()(fileSystem, VolumeId); });
    SetLastError(error);
}

// Opens and closes.

DWORD CreateFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                           PCWSTR FileName, ULONG FileNameLength, ULONG DesiredAccess, ULONG FileAttributes,
                           ULONG ShareAccess) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    return TrampolineGuard([&] {
        // File and handle belong to this scope until the event has succeeded. If it throws, both
        // are freed on the way out and neither slot is written, so a failed create leaves nothing
        // open.
        auto file = std::make_unique<VexoFileInfoImpl>(fileSystem, TrampolineName(FileName, FileNameLength));
        auto handle =
            std::make_unique<VexoHandleInfoImpl>(fileSystem, HandleSlot, FileAttributes, DesiredAccess, ShareAccess,
                                                 FILE_CREATE);
        fileSystem->GetOnCreateFile()(fileSystem, file->GetFileNamePointer(), DesiredAccess, FileAttributes,
                                      ShareAccess, file.get(), handle.get());
        // Counted only after the event accepted the file. A create is always shown to the
        // handlers, in either event mode, so the count goes from 0 to 1 here.
        file->OpenCount++;
        // Remembers the name this handle came by. A file may be open by several names at once, and
        // rename and delete act on the name of the handle they are given.
        handle->LinkName = file->GetFileNamePointer();
        // The raw pointer is taken before the move, since the unique_ptr is empty after it. From
        // LinkHandle on, the file owns the handle and the slot merely points at it; the file
        // itself is owned through its slot until CloseFileTrampoline deletes it.
        VexoHandleInfoImpl* linked = handle.get();
        file->LinkHandle(std::move(handle));
        *HandleSlot = linked;
        *FileSlot = file.release();
    });
}

DWORD OpenFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG OpenCount,
                         PCWSTR FileName, ULONG FileNameLength, ULONG DesiredAccess, ULONG FileAttributes,
                         ULONG ShareAccess, ULONG CreateDisposition) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    return TrampolineGuard([&] {
        // Set only when this open has to make the file object. A throw then frees the new file,
        // while a file that was already open is left to its other handles.
        std::unique_ptr<VexoFileInfoImpl> newFile;
        VexoFileInfoImpl* file = FileOf(FileSlot);
        if (!file) {
            newFile = std::make_unique<VexoFileInfoImpl>(fileSystem, TrampolineName(FileName, FileNameLength));
            file = newFile.get();
        }
        auto handle = std::make_unique<VexoHandleInfoImpl>(fileSystem, HandleSlot, FileAttributes, DesiredAccess,
                                                           ShareAccess, CreateDisposition);
        // The events see the first open of a file only, unless they are for every handle.
        if (OpenCount == 0 || EventsForEveryHandle(fileSystem)) {
            // OpenCount is the number of opens before this one. With first-open events, opens that
            // come with 0 and then 1 call the event once and leave the file's count at 1; with
            // events for every handle it runs twice and the count is 2.
            fileSystem->GetOnOpenFile()(fileSystem, file->GetFileNamePointer(), DesiredAccess, FileAttributes,
                                        ShareAccess, file, handle.get());
            file->OpenCount++;
        }
        // Taken from the request and not from the file, which may be showing another of its names.
        handle->LinkName = TrampolineName(FileName, FileNameLength);
        VexoHandleInfoImpl* linked = handle.get();
        file->LinkHandle(std::move(handle));
        *HandleSlot = linked;
        *FileSlot = file;
        // Ownership is given up last, once the slots are filled and nothing more can throw. For a
        // file that was already open, newFile is empty and this does nothing.
        newFile.release();
    });
}

DWORD CleanupFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                            ULONG HandlesNotCleanedUp) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    // A handle is cleaned up once, and a repeated request succeeds without an event. The flag is
    // set before the event and stays set if it fails. The rename helpers read it too, to tell live
    // handles from finished ones.
    if (handle->CleanedUp) return NO_ERROR;
    handle->CleanedUp = TRUE;
    if (!fileSystem->GetOnCleanupFile()) return NO_ERROR;
    // HandlesNotCleanedUp still includes this handle, so 1 means the last one. With 2 left and
    // events for the first open only, the handle is just marked and the handler hears nothing yet.
    if (HandlesNotCleanedUp != 1 && !EventsForEveryHandle(fileSystem)) return NO_ERROR;
    return TrampolineGuard([&] { fileSystem->GetOnCleanupFile()(fileSystem, FileOf(FileSlot), handle); });
}

// The name the handle was opened by goes, shown to the event as the file's name; a file
// that stays open by another of its names shows that one from then on.
static DWORD DeleteLinkOfHandle(VexoFileSystem* FileSystem, VexoFileInfoImpl* File, VexoHandleInfoImpl* Handle) {
    ProcessHeapString fileName;
    DWORD error = NO_ERROR;
    DWORD shown = TrampolineGuard([&] {
        // The name shown before is kept so that it can come back after the event. For a file open
        // as \a and \b and showing \b, deleting \a shows \a to the event and then \b again.
        fileName = File->GetFileNamePointer();
        File->SetFileName(Handle->LinkName.c_str());
        // Guarded on its own, so that a failing event does not skip the choice of the name to show
        // afterwards.
        error = TrampolineGuard([&] { FileSystem->GetOnDeleteFile()(FileSystem, File); });
        if (fileName != Handle->LinkName) return;
        // Looks for a handle opened by some other name; if several differ, the last one in the
        // list wins. With none, the file keeps the deleted name, as there is no other to show.
        for (const std::unique_ptr<VexoHandleInfoImpl>& other : File->Handles()) {
            if (other.get() != Handle && other->LinkName != Handle->LinkName) fileName = other->LinkName;
        }
    });
    // Stands outside the first guard so that it also runs when something in there threw. An empty
    // name means the copy itself failed, before the file's name was changed, and there is nothing
    // to put back.
    if (!fileName.empty()) TrampolineGuard([&] { File->SetFileName(fileName.c_str()); });
    // The event's own failure counts before one from the name handling around it.
    return error != NO_ERROR ? error : shown;
}

VOID CloseFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG OpenCount,
                         BOOL DeleteFile) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoFileInfoImpl* file = FileOf(FileSlot);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    HandleContext& context = handle->Context;
    // Every event is called whatever the ones before it answered; the first failure is kept.
    DWORD remembered = NO_ERROR;
    auto remember = [&remembered](DWORD Error) {
        if (remembered == NO_ERROR) remembered = Error;
    };

    // Listings the handle began are ended before the close event, while the handle, its context
    // and the file still exist.
    if (context.DirectoryListingStarted) {
        remember(TrampolineGuard([&] {
            fileSystem->GetOnCloseDirectoryEnumeration()(fileSystem, file, &context.DirectoryEnumeration);
        }));
    }
    // Besides the event being optional, the flag matters: it is set once a stream has been
    // delivered, so a handle that never got one causes no end event.
    if (fileSystem->GetOnCloseNamedStreamsEnumeration() && context.NamedStreamsListingStarted) {
        remember(TrampolineGuard([&] {
            fileSystem->GetOnCloseNamedStreamsEnumeration()(fileSystem, file, &context.NamedStreamsEnumeration);
        }));
    }
    if (fileSystem->GetOnCloseQuotasEnumeration() && context.QuotaListingStarted) {
        remember(TrampolineGuard(
            [&] { fileSystem->GetOnCloseQuotasEnumeration()(fileSystem, context.DiskQuotasEnumeration.get()); }));
    }
    // A name deleted while the file is open by another of its names is deleted without a
    // close of the file.
    if ((OpenCount == 1 || EventsForEveryHandle(fileSystem)) && !handle->Closed) {
        // OpenCount, the parameter, still includes this handle, so 1 is the last close. The file's
        // count drops before the event, which mirrors the step in OpenFileTrampoline: with
        // first-open events, closes that come with 2 and then 1 call the event once.
        file->OpenCount--;
        // Tells the close handler whether the file itself goes. With DeleteFile set and OpenCount
        // 2 only a name is deleted, and this stays false.
        file->DeletePending = DeleteFile && OpenCount == 1;
        remember(TrampolineGuard([&] { fileSystem->GetOnCloseFile()(fileSystem, file, handle); }));
    }
    // Comes after the close event and before the handle is destroyed, because the delete reads the
    // handle's LinkName and compares it with the names of the file's other handles.
    if (DeleteFile && fileSystem->GetOnDeleteFile() && !handle->Closed)
        remember(DeleteLinkOfHandle(fileSystem, file, handle));

    // The handle's context, with its enumerations, must not be used from here on. The slot is
    // cleared by the next line so that it does not point at a freed handle.
    file->DestroyHandle(handle);
    *HandleSlot = nullptr;
    if (OpenCount == 1) {
        // Ends the ownership that create or open released into the slot. The last handle has been
        // destroyed by now, and no event that needs the file is left.
        delete file;
        *FileSlot = nullptr;
    }
    // Set as the final step, so that no call made during the teardown can overwrite the code the
    // caller reads.
    SetLastError(remembered);
}

// A rename shows the handlers a close, the rename and a new open: of every handle when events
// go to every handle, else of the first handle not yet cleaned up.
template <typename Visit>
static void ForEachRenamedHandle(VexoFileSystem* FileSystem, VexoFileInfoImpl* File, Visit&& Body) {
    // The rename runs this once to close and once to reopen, and both passes must pick the same
    // handles. They do because the rename helpers never change CleanedUp. With first-open events
    // and handles that are all cleaned up, Body is not called at all.
    for (const std::unique_ptr<VexoHandleInfoImpl>& handle : File->Handles()) {
        if (EventsForEveryHandle(FileSystem)) {
            Body(handle.get());
        } else if (!handle->CleanedUp) {
            Body(handle.get());
            return;
        }
    }
}

static void RenameCloseHandle(VexoFileSystem* FileSystem, VexoFileInfoImpl* File, VexoHandleInfoImpl* Handle) {
    // The handler expects a cleanup before a close. CleanedUp itself is left as it was, so the
    // handle's real cleanup is still reported later. Failures here are dropped: a close cannot
    // refuse the rename.
    if (FileSystem->GetOnCleanupFile() && !Handle->CleanedUp) {
        TrampolineGuard([&] { FileSystem->GetOnCleanupFile()(FileSystem, File, Handle); });
    }
    if (!Handle->Closed) {
        // Count and flag change before the event, so that FileHasOpen and the Closed checks
        // already turn requests away while the handler closes.
        File->OpenCount--;
        Handle->Closed = TRUE;
        TrampolineGuard([&] { FileSystem->GetOnCloseFile()(FileSystem, File, Handle); });
    }
    // The value belonged to the open that has just ended. The open event after the rename starts
    // without it and can set a new one.
    Handle->SetUserContext(nullptr);
}

static void RenameReopenHandle(VexoFileSystem* FileSystem, VexoFileInfoImpl* File, VexoHandleInfoImpl* Handle) {
    // The open is repeated with the access, attributes and share mode kept from the first one,
    // under the name the file shows after the rename.
    TrampolineGuard([&] {
        FileSystem->GetOnOpenFile()(FileSystem, File->GetFileNamePointer(), Handle->DesiredAccess,
                                    Handle->FileAttributes, Handle->ShareMode, File, Handle);
    });
    // Done even if the open event failed: the handle is still held by its user, and its later
    // close must find a count to take down.
    Handle->Closed = FALSE;
    File->OpenCount++;
    // Reached only with events for every handle, since the other mode skips cleaned-up handles.
    // The real cleanup is past and will not come again, so the fresh open is given its own cleanup
    // here.
    if (FileSystem->GetOnCleanupFile() && Handle->CleanedUp) {
        TrampolineGuard([&] { FileSystem->GetOnCleanupFile()(FileSystem, File, Handle); });
    }
}

DWORD RenameOrMoveFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                 PCWSTR NewFileName, ULONG NewFileNameLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoFileInfoImpl* file = FileOf(FileSlot);
    ForEachRenamedHandle(fileSystem, file,
                         [&](VexoHandleInfoImpl* Handle) { RenameCloseHandle(fileSystem, file, Handle); });
    // Cleared between the closes and the rename, so a value tied to the closed opens does not
    // reach the events that follow.
    file->SetUserContext(nullptr);
    // The name renamed is the one the handle was opened by, shown to the event as the
    // file's name; the handles opened by it take the new one. On failure nothing changes.
    ProcessHeapString fileName;
    DWORD error = TrampolineGuard([&] {
        fileName = file->GetFileNamePointer();
        // A copy, not a reference: the loop below renames this very handle too, and a reference
        // would then change under the comparison and miss the handles after it.
        ProcessHeapString oldName = HandleOf(HandleSlot)->LinkName;
        ProcessHeapString newName = TrampolineName(NewFileName, NewFileNameLength);
        file->SetFileName(oldName.c_str());
        fileSystem->GetOnRenameOrMoveFile()(fileSystem, file, newName.c_str());
        // Reached only if the event did not throw. Renaming \a to \c with handles opened by \a, \a
        // and \b gives \c, \c and \b, and a file that showed \b goes on showing it.
        for (const std::unique_ptr<VexoHandleInfoImpl>& handle : file->Handles()) {
            if (handle->LinkName == oldName) handle->LinkName = newName;
        }
        if (fileName == oldName) fileName = newName;
    });
    // Puts back the name the file showed, or the new one if that was the name renamed. It must
    // precede the reopening below, which hands this name to the open event; an empty name means
    // nothing was changed yet.
    if (!fileName.empty()) TrampolineGuard([&] { file->SetFileName(fileName.c_str()); });
    ForEachRenamedHandle(fileSystem, file,
                         [&](VexoHandleInfoImpl* Handle) { RenameReopenHandle(fileSystem, file, Handle); });
    // Only the rename's own outcome is reported; the handles have been reopened whether it worked
    // or not.
    return error;
}

// Sizes, attributes and deletion.

DWORD SetFileSizesTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                             const LONGLONG* AllocationSize, const LONGLONG* EndOfFile) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    if (!FileHasOpen(FileSlot)) return ERROR_REQUEST_ABORTED;
    VexoFileInfoImpl* file = FileOf(FileSlot);
    return TrampolineGuard([&] {
        // Either pointer may be null, meaning that size is not to change. With both given the
        // allocation goes first, and if its event throws the end of file is not tried.
        if (AllocationSize) fileSystem->GetOnSetAllocationSize()(fileSystem, file, *AllocationSize);
        if (EndOfFile) fileSystem->GetOnSetEndOfFile()(fileSystem, file, *EndOfFile);
    });
}

// The event takes plain values, so a time the caller left out is passed as 0. A caller that passes
// a real 0 cannot be told apart from that.
static ULONGLONG TimeOrUnchanged(const ULONGLONG* Time) { return Time ? *Time : 0; }

DWORD SetFileAttributesTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                  const ULONGLONG* CreationTime, const ULONGLONG* LastAccessTime,
                                  const ULONGLONG* LastWriteTime, const ULONGLONG* ChangeTime,
                                  ULONG FileAttributes) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    // Asks about this handle rather than the file's open count, because the event is given the
    // handle as well.
    if (handle->Closed) return ERROR_REQUEST_ABORTED;
    return TrampolineGuard([&] {
        fileSystem->GetOnSetFileAttributes()(fileSystem, FileOf(FileSlot), handle, TimeOrUnchanged(CreationTime),
                                             TimeOrUnchanged(LastAccessTime), TimeOrUnchanged(LastWriteTime),
                                             TimeOrUnchanged(ChangeTime), FileAttributes);
    });
}

DWORD CanFileBeDeletedTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    if (handle->Closed) return ERROR_REQUEST_ABORTED;
    // Permission is the default: an event that returns without touching the flag allows the
    // deletion. A refusal becomes access denied, while an event that fails keeps its own code.
    BOOL mayBeDeleted = TRUE;
    DWORD error = TrampolineGuard(
        [&] { fileSystem->GetOnCanFileBeDeleted()(fileSystem, FileOf(FileSlot), handle, &mayBeDeleted); });
    if (error != NO_ERROR) return error;
    return mayBeDeleted ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// Data.

DWORD ReadFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, PVOID Buffer, LONGLONG Offset, ULONG Length,
                         PULONG BytesRead) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    if (!FileHasOpen(FileSlot)) return ERROR_OPERATION_ABORTED;
    *BytesRead = 0;
    // The event works directly on the caller's buffer and count. The count was zeroed first, so a
    // handler that fails early reports 0, and one that fails halfway leaves the count it had set.
    return TrampolineGuard(
        [&] { fileSystem->GetOnReadFile()(fileSystem, FileOf(FileSlot), Offset, Buffer, Length, BytesRead); });
}

DWORD WriteFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, PCVOID Buffer, LONGLONG Offset,
                          ULONG Length, PULONG BytesWritten) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // Checked before the count is touched, so during a rename BytesWritten keeps whatever the
    // caller had in it.
    if (!FileHasOpen(FileSlot)) return ERROR_OPERATION_ABORTED;
    *BytesWritten = 0;
    return TrampolineGuard(
        [&] { fileSystem->GetOnWriteFile()(fileSystem, FileOf(FileSlot), Offset, Buffer, Length, BytesWritten); });
}

// Information.

DWORD GetFileInfoTrampoline(PVOID* PublicContext, PCWSTR FileName, ULONG FileNameLength,
                            PVEXO_FILE_INFORMATION Information, PWSTR ShortName, PUSHORT ShortNameLength,
                            PWSTR StoredName, PUSHORT StoredNameLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    *Information = {};
    // Defaults for what the event may leave alone: one link, all else zero, and empty names where
    // a buffer was given. The query goes by name and needs no open file, so there is no check for
    // one.
    Information->NumberOfLinks = 1;
    if (ShortName) ShortName[0] = 0;
    if (StoredName) StoredName[0] = 0;
    BOOL exists = FALSE;
    USHORT shortNameLength = 0;
    USHORT storedNameLength = 0;
    DWORD error = TrampolineGuard([&] {
        fileSystem->GetOnGetFileInfo()(fileSystem, FileName, &exists, &Information->CreationTime,
                                       &Information->LastAccessTime, &Information->LastWriteTime,
                                       &Information->ChangeTime, &Information->EndOfFile,
                                       &Information->AllocationSize, &Information->FileId,
                                       &Information->FileAttributes, &Information->NumberOfLinks, ShortName,
                                       &shortNameLength, StoredName, &storedNameLength);
    });
    if (error != NO_ERROR) return error;
    // A missing file is a normal answer and not an exception: the event leaves the flag false and
    // succeeds.
    if (!exists) return ERROR_FILE_NOT_FOUND;
    // The event counts in characters and the caller in bytes, so 5 becomes 10. The four name
    // outputs are each optional, and the lengths are written only for a file that exists.
    if (ShortNameLength) *ShortNameLength = (USHORT)(shortNameLength * sizeof(WCHAR));
    if (StoredNameLength) *StoredNameLength = (USHORT)(storedNameLength * sizeof(WCHAR));
    return NO_ERROR;
}

DWORD IsDirectoryEmptyTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    if (!FileHasOpen(FileSlot)) return ERROR_REQUEST_ABORTED;
    VexoFileInfoImpl* directory = FileOf(FileSlot);
    // Not empty is the default, so an event that gives no answer makes the directory look
    // occupied.
    BOOL empty = FALSE;
    DWORD error = TrampolineGuard([&] {
        fileSystem->GetOnIsDirectoryEmpty()(fileSystem, directory, directory->GetFileNamePointer(), &empty);
    });
    if (error != NO_ERROR) return error;
    return empty ? NO_ERROR : ERROR_DIR_NOT_EMPTY;
}

DWORD GetFileNameByFileIdTrampoline(PVOID* PublicContext, LONGLONG FileId, PWSTR Name, PULONG NameLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    USHORT length = 0;
    *NameLength = 0;
    // Without the event the call succeeds with a length of 0, so the caller has to look at the
    // length to learn whether there is a name.
    if (!fileSystem->GetOnGetFileNameByFileId()) return NO_ERROR;
    DWORD error = TrampolineGuard([&] { fileSystem->GetOnGetFileNameByFileId()(fileSystem, FileId, Name, &length); });
    if (error != NO_ERROR) return error;
    *NameLength = length * sizeof(WCHAR);
    return NO_ERROR;
}

// Directory listing.

// The cached entry belongs to this call unless a new scan, another mask or another index
// came; one whose name still does not fit is cached again below, never lost.
static bool DirectoryEntryCacheUsable(HandleContext& Context, PCWSTR Mask, ULONG MaskLength, ULONG Flags,
                                      ULONG FileIndex) {
    if (!Context.EntryCached) return false;
    // Cleared before any test, so one entry is never handed out twice. Only the path for a name
    // that does not fit sets it again.
    Context.EntryCached = FALSE;
    // Both views point into existing buffers without copying. The comparison ignores case, so
    // *.TXT and *.txt count as the same mask.
    UNICODE_STRING mask = {(USHORT)MaskLength, (USHORT)MaskLength, const_cast<PWSTR>(Mask)};
    UNICODE_STRING cachedMask = {(USHORT)(Context.EntryMask.size() * sizeof(WCHAR)),
                                 (USHORT)(Context.EntryMask.size() * sizeof(WCHAR)), Context.EntryMask.data()};
    if (!RtlEqualUnicodeString(&mask, &cachedMask, TRUE)) return false;
    if (Flags & VEXO_ENTRY_NEW_SCAN) return false;
    // The index matters only when the caller asks to resume at one; otherwise a differing
    // FileIndex does not spoil the entry.
    return !(Flags & VEXO_ENTRY_RESUME_INDEX) || FileIndex == Context.EntryIndex;
}

// Asks the event for the next entry, into the handle's entry.
static DWORD DirectoryEntryFetch(VexoFileSystem* FileSystem, VexoFileInfoImpl* Directory, VexoHandleInfoImpl* Handle,
                                 PCWSTR Mask, ULONG Flags, ULONG FileIndex, bool WantShortName) {
    HandleContext& context = Handle->Context;
    BOOL newScan = (Flags & VEXO_ENTRY_NEW_SCAN) != 0;
    // A restart forgets earlier finds, so that a scan with no match answers "not found" again and
    // not "no more files".
    if (newScan) context.InScan = FALSE;
    BOOL found = FALSE;
    ULONG nameLength = 0;
    ULONG shortNameLength = 0;
    context.Entry = {};
    VEXO_DIRECTORY_ENTRY& entry = context.Entry;
    DWORD error = TrampolineGuard([&] {
        FileSystem->GetOnEnumerateDirectory()(
            FileSystem, Directory, Handle, &context.DirectoryEnumeration, Mask, FileIndex, newScan, &found,
            context.EntryName.data(), &nameLength, WantShortName ? context.EntryShortName : nullptr,
            &shortNameLength, &entry.CreationTime, &entry.LastAccessTime, &entry.LastWriteTime, &entry.ChangeTime,
            &entry.EndOfFile, &entry.AllocationSize, &entry.FileId, &entry.FileAttributes);
    });
    // Set even if the event failed, as the handler may already have attached something to the
    // enumeration. CloseFileTrampoline reads it to decide on the end event.
    context.DirectoryListingStarted = TRUE;
    if (error != NO_ERROR) return error;
    // The first miss of a scan means nothing matched; a miss after at least one entry means the
    // end. Two files therefore give two entries and then ERROR_NO_MORE_FILES.
    if (!found) return context.InScan ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
    context.InScan = TRUE;
    // The lengths are the handler's word. Cutting them here bounds the later copies out of the
    // entry buffers.
    context.EntryNameLength = std::min(nameLength, context.MaxFileNameLength);
    context.EntryShortNameLength = std::min(shortNameLength, (ULONG)VEXO_SHORT_NAME_LENGTH);
    return NO_ERROR;
}

// Only the parts named in Flags are written; the rest of the caller's Entry keeps its old content.
// The caller must have checked that the name fits, since this copy does not know the room.
static void DirectoryEntryCopy(VexoFileSystem* FileSystem, const HandleContext& Context, ULONG Flags, PWSTR Name,
                               PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                               PVEXO_DIRECTORY_ENTRY Entry) {
    if (Flags & VEXO_ENTRY_NAME) {
        ULONG length = std::min(Context.EntryNameLength, FileSystem->GetMaxFilePathLength()) * sizeof(WCHAR);
        memcpy(Name, Context.EntryName.data(), length);
        *NameLength = length;
    }
    if (ShortName) {
        ULONG length = Context.EntryShortNameLength * sizeof(WCHAR);
        memcpy(ShortName, Context.EntryShortName, length);
        *ShortNameLength = length;
    }
    const VEXO_DIRECTORY_ENTRY& entry = Context.Entry;
    if (Flags & VEXO_ENTRY_TIMES) {
        Entry->CreationTime = entry.CreationTime;
        Entry->LastAccessTime = entry.LastAccessTime;
        Entry->LastWriteTime = entry.LastWriteTime;
        Entry->ChangeTime = entry.ChangeTime;
    }
    if (Flags & VEXO_ENTRY_SIZES) {
        Entry->EndOfFile = entry.EndOfFile;
        Entry->AllocationSize = entry.AllocationSize;
    }
    if (Flags & VEXO_ENTRY_ATTRIBUTES) Entry->FileAttributes = entry.FileAttributes;
    if (Flags & VEXO_ENTRY_FILE_ID) Entry->FileId = entry.FileId;
}

DWORD EnumerateDirectoryTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                   PCWSTR Mask, ULONG MaskLength, ULONG Flags, ULONG FileIndex, ULONG NameSpace,
                                   PWSTR Name, PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                                   PVEXO_DIRECTORY_ENTRY Entry) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    if (handle->Closed) return ERROR_OPERATION_ABORTED;
    HandleContext& context = handle->Context;
    // Either the entry kept from the last call serves again, or the event is asked for the next
    // one. Asking again for a kept entry would move the handler on and lose that file.
    if (!DirectoryEntryCacheUsable(context, Mask, MaskLength, Flags, FileIndex)) {
        DWORD error = DirectoryEntryFetch(fileSystem, FileOf(FileSlot), handle, Mask, Flags, FileIndex, ShortName != nullptr);
        if (error != NO_ERROR) return error;
    }
    ULONG nameBytes = context.EntryNameLength * sizeof(WCHAR);
    // Both sides are in bytes. A name of 10 characters needs 20: with room for 16 the call answers
    // ERROR_MORE_DATA and a length of 20, and the next call with room for 20 gets the same entry
    // without an event.
    if ((Flags & VEXO_ENTRY_NAME) && nameBytes > NameSpace) {
        // Kept for the next call, which brings a larger buffer.
        DWORD error = TrampolineGuard([&] { context.EntryMask.assign(Mask, MaskLength / sizeof(WCHAR)); });
        if (error != NO_ERROR) return error;
        // Set only after the mask was stored, so that a failed copy cannot leave an entry marked
        // as kept under an older mask.
        context.EntryCached = TRUE;
        context.EntryFlags = Flags;
        context.EntryIndex = FileIndex;
        *NameLength = nameBytes;
        return ERROR_MORE_DATA;
    }
    DirectoryEntryCopy(fileSystem, context, Flags, Name, NameLength, ShortName, ShortNameLength, Entry);
    return NO_ERROR;
}

// Streams, security and links.

DWORD EnumerateNamedStreamsTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                      ULONG NameSpace, PWSTR Name, PULONG NameLength, PLONGLONG StreamSize,
                                      PLONGLONG StreamAllocationSize) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    if (handle->Closed) return ERROR_REQUEST_ABORTED;
    HandleContext& context = handle->Context;
    VexoNamedStreamsEnumerationInfoImpl& enumeration = context.NamedStreamsEnumeration;
    VexoFileInfoImpl* file = FileOf(FileSlot);
    PWSTR buffer = nullptr;
    const ULONG room = VEXO_STREAM_NAME_BUFFER_SIZE / sizeof(WCHAR);
    // Goes in as the buffer's room in characters and comes back as the name's length.
    ULONG length = room;
    LONGLONG size = 0;
    LONGLONG allocationSize = 0;
    BOOL found = FALSE;
    DWORD error = TrampolineGuard([&] {
        // Fetched inside the guard, so that an exception from it also becomes an error code.
        buffer = enumeration.NameBuffer();
        fileSystem->GetOnEnumerateNamedStreams()(fileSystem, file, handle, &enumeration, buffer, &length, &size,
                                                 &allocationSize, &found);
    });
    if (error != NO_ERROR) return error;
    if (!found) return context.NamedStreamsListingStarted ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
    // A length beyond the room is cut to it, so that the copy below stays inside the enumeration's
    // buffer.
    ULONG bytes = std::min(length, room) * sizeof(WCHAR);
    if (bytes > NameSpace) {
        // The listing cannot go on: it is ended for the handler.
        TrampolineGuard([&] {
            if (fileSystem->GetOnCloseNamedStreamsEnumeration()) {
                fileSystem->GetOnCloseNamedStreamsEnumeration()(fileSystem, file, &enumeration);
            }
        });
        // The handler has just been told that the listing is over, so the value it kept there must
        // not turn up in a later one.
        enumeration.SetUserContext(nullptr);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Set only once a stream is really delivered. That way a first call that finds nothing answers
    // ERROR_FILE_NOT_FOUND, and later ones ERROR_NO_MORE_FILES.
    context.NamedStreamsListingStarted = TRUE;
    memcpy(Name, buffer, bytes);
    *NameLength = bytes;
    *StreamSize = size;
    *StreamAllocationSize = allocationSize;
    return NO_ERROR;
}

DWORD SetFileSecurityTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                ULONG SecurityInformation, PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    if (handle->Closed) return ERROR_REQUEST_ABORTED;
    // Without the event the new descriptor is accepted and dropped: the caller sees success.
    if (!fileSystem->GetOnSetFileSecurity()) return NO_ERROR;
    return TrampolineGuard([&] {
        fileSystem->GetOnSetFileSecurity()(fileSystem, FileOf(FileSlot), handle, SecurityInformation,
                                           SecurityDescriptor, Length);
    });
}

DWORD GetFileSecurityTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                ULONG SecurityInformation, PSECURITY_DESCRIPTOR Buffer, ULONG BufferLength,
                                PULONG LengthNeeded) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    if (handle->Closed) return ERROR_REQUEST_ABORTED;
    *LengthNeeded = 0;
    if (!fileSystem->GetOnGetFileSecurity()) return NO_ERROR;
    DWORD error = TrampolineGuard([&] {
        fileSystem->GetOnGetFileSecurity()(fileSystem, FileOf(FileSlot), handle, SecurityInformation, Buffer,
                                           BufferLength, LengthNeeded);
    });
    if (error != NO_ERROR) return error;
    // The event may write a length above BufferLength to ask for more room: 200 needed with 120
    // given becomes ERROR_INSUFFICIENT_BUFFER, and LengthNeeded keeps the 200. Without an event
    // the call has already succeeded with 0.
    return *LengthNeeded > BufferLength ? ERROR_INSUFFICIENT_BUFFER : NO_ERROR;
}

DWORD EnumerateHardLinksTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                                   PVOID Scratch, ULONG ScratchSize, PULONG BytesNeeded) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    VexoFileInfoImpl* file = FileOf(FileSlot);
    VexoHandleInfoImpl* handle = HandleOf(HandleSlot);
    // Lives for this call alone, so the whole listing, from the first link to the end event,
    // happens in here.
    VexoHardLinksEnumerationInfoImpl enumeration;
    *BytesNeeded = 0;
    // Each link is packed as its parent's id and its name with a NUL, while they fit.
    DWORD error = TrampolineGuard([&] {
        std::u16string name(fileSystem->GetMaxFileNameLength(), u'\0');
        PUCHAR next = (PUCHAR)Scratch;
        bool fits = true;
        for (;;) {
            ULONG length = 0;
            LONGLONG parentId = 0;
            BOOL found = FALSE;
            fileSystem->GetOnEnumerateHardLinks()(fileSystem, file, handle, &enumeration, name.data(), &length,
                                                  &parentId, &found);
            // Leaves the lambda, not the trampoline; the end event below still runs.
            if (!found) return;
            ULONG nameBytes = std::min(length, (ULONG)name.size()) * sizeof(WCHAR);
            // Links named "a" and "bc" take 8 + 2 + 2 = 12 and 8 + 4 + 2 = 14 bytes. With a
            // scratch of 20 the first is packed, the second is only counted, and the answer is
            // ERROR_MORE_DATA with 26 needed.
            ULONG entryBytes = sizeof(parentId) + nameBytes + sizeof(WCHAR);
            *BytesNeeded += entryBytes;
            fits = fits && *BytesNeeded <= ScratchSize;
            // The loop goes on after the space has run out, since the total needed is complete
            // only when every link was counted.
            if (!fits) continue;
            // Copied bytewise because entries follow each other without padding: the second one in
            // the example starts at offset 12, where an eight-byte id is not aligned.
            memcpy(next, &parentId, sizeof(parentId));
            memcpy(next + sizeof(parentId), name.data(), nameBytes);
            memset(next + sizeof(parentId) + nameBytes, 0, sizeof(WCHAR));
            next += entryBytes;
        }
    });
    DWORD closeError = NO_ERROR;
    // Runs even when the listing failed, so that the handler can release what it attached. The
    // listing's own error is still the one returned first.
    if (fileSystem->GetOnCloseHardLinksEnumeration()) {
        closeError =
            TrampolineGuard([&] { fileSystem->GetOnCloseHardLinksEnumeration()(fileSystem, file, &enumeration); });
    }
    if (error != NO_ERROR) return error;
    if (closeError != NO_ERROR) return closeError;
    return *BytesNeeded > ScratchSize ? ERROR_MORE_DATA : NO_ERROR;
}

DWORD CreateHardLinkTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot,
                               PCWSTR NewLinkName, ULONG NewLinkNameLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    return TrampolineGuard([&] {
        // Made inside the guard because the copy can run out of memory. It also gives the event a
        // name with a NUL, which the request's text need not have.
        ProcessHeapString name = TrampolineName(NewLinkName, NewLinkNameLength);
        fileSystem->GetOnCreateHardLink()(fileSystem, FileOf(FileSlot), HandleOf(HandleSlot), name.c_str());
    });
}

// Flush, valid data length and control codes: a file is optional for the first and last.

DWORD FlushFileTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // No slot at all is a valid request and gives the event a null file. A slot without an open is
    // refused, as during a rename.
    if (FileSlot && !FileHasOpen(FileSlot)) return ERROR_REQUEST_ABORTED;
    if (!fileSystem->GetOnFlushFile()) return NO_ERROR;
    VexoFileInfoImpl* file = FileSlot ? FileOf(FileSlot) : nullptr;
    return TrampolineGuard([&] { fileSystem->GetOnFlushFile()(fileSystem, file); });
}

DWORD SetValidDataLengthTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, const LONGLONG* ValidDataLength) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // Unlike flush, this needs a file: the slot is read without a null test, and so is
    // ValidDataLength once there is an event.
    if (!FileHasOpen(FileSlot)) return ERROR_REQUEST_ABORTED;
    if (!fileSystem->GetOnSetValidDataLength()) return NO_ERROR;
    return TrampolineGuard(
        [&] { fileSystem->GetOnSetValidDataLength()(fileSystem, FileOf(FileSlot), *ValidDataLength); });
}

DWORD FsctlTrampoline(PVOID* PublicContext, VexoFileInfo** FileSlot, VexoHandleInfo** HandleSlot, ULONG ControlCode,
                      PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                      PULONG BytesReturned) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    if (FileSlot && !FileHasOpen(FileSlot)) return ERROR_REQUEST_ABORTED;
    VexoFileInfoImpl* file = FileSlot ? FileOf(FileSlot) : nullptr;
    *BytesReturned = 0;
    // Input, output and count go to the event as they are. The count starts at 0, so a handler
    // that returns nothing needs to do nothing.
    return TrampolineGuard([&] {
        fileSystem->GetOnFsctl()(fileSystem, file, ControlCode, InputBuffer, InputLength, OutputBuffer, OutputLength,
                                 BytesReturned);
    });
}

// Quotas.

DWORD QueryQuotasTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid, ULONG SidLength,
                            ULONG Index, PVEXO_QUOTA_VALUES Values, PSID SidBuffer, ULONG SidBufferLength,
                            PBOOL Found) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    HandleContext& context = HandleOf(HandleSlot)->Context;
    *Values = {};
    *Found = FALSE;
    return TrampolineGuard([&] {
        // The enumeration is obtained first and the flag set next, before the event. So a failing
        // event still gets its end event on close, while a failure to obtain the enumeration does
        // not cause one.
        VexoDiskQuotasEnumerationInfoImpl* enumeration = context.QuotasEnumeration();
        context.QuotaListingStarted = TRUE;
        fileSystem->GetOnQueryQuotas()(fileSystem, enumeration, Sid, SidLength, Index, &Values->Quota, SidBuffer,
                                       SidBufferLength, Found);
    });
}

DWORD SetQuotasTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PSID Sid, ULONG SidLength,
                          const VEXO_QUOTA_ENTRY* Quota, BOOL Remove, PBOOL Found) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    HandleContext& context = HandleOf(HandleSlot)->Context;
    *Found = FALSE;
    return TrampolineGuard([&] {
        // Uses the same enumeration and flag of the handle as QueryQuotasTrampoline, so queries
        // and changes on one handle share what the handler keeps there and are ended together by
        // its close.
        VexoDiskQuotasEnumerationInfoImpl* enumeration = context.QuotasEnumeration();
        context.QuotaListingStarted = TRUE;
        fileSystem->GetOnSetQuotas()(fileSystem, enumeration, Sid, SidLength, Quota, Remove, Found);
    });
}

// The default-quota slots stay in every record; the driver sends their requests only to a
// mount with all four quota events.
DWORD QueryDefaultQuotaInfoTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, PLONGLONG DefaultThreshold,
                                      PLONGLONG DefaultLimit, PULONG QuotaFlags) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // Unlike most optional events, a missing one is an error here: nothing would fill the three
    // outputs, and success would leave the caller with unset values.
    if (!fileSystem->GetOnQueryDefaultQuotaInfo()) return ERROR_INVALID_FUNCTION;
    return TrampolineGuard([&] {
        fileSystem->GetOnQueryDefaultQuotaInfo()(fileSystem, DefaultThreshold, DefaultLimit, QuotaFlags);
    });
}

DWORD SetDefaultQuotaInfoTrampoline(PVOID* PublicContext, VexoHandleInfo** HandleSlot, LONGLONG DefaultThreshold,
                                    LONGLONG DefaultLimit, ULONG QuotaFlags) {
    VexoFileSystem* fileSystem = TrampolineEnter(PublicContext);
    // Refused for want of an event rather than accepted and dropped, so the caller learns that the
    // defaults did not change.
    if (!fileSystem->GetOnSetDefaultQuotaInfo()) return ERROR_INVALID_FUNCTION;
    return TrampolineGuard(
        [&] { fileSystem->GetOnSetDefaultQuotaInfo()(fileSystem, DefaultThreshold, DefaultLimit, QuotaFlags); });
}
