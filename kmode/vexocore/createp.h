// The create path's own records and routines: what the common create takes from the IRP, the
// open and create routines it chooses between, their checks and the walk of a name through
// the name tree. Every routine here runs under the volume resource held exclusive by the
// common create.
#pragma once

#include <umcbfile.h>

#include "vexoprocs.h"

// The values of one create, taken from its IRP once.
typedef struct _FS_CREATE_PARAMETERS {
    PIRP Irp;
    PFILE_OBJECT FileObject;
    PACCESS_STATE AccessState;
    PACCESS_MASK DesiredAccess;  // changed in place
    ULONG CreateOptions;         // the low 24 bits
    ULONG Disposition;
    ULONG FileAttributes;
    USHORT ShareAccess;
    LARGE_INTEGER AllocationSize;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    PACCESS_TOKEN OriginatorToken;  // the client's token, else the primary one
    ULONG EaLength;
    // The mode the privilege checks judge by: user mode also for a kernel open that forces
    // its access check.
    KPROCESSOR_MODE CheckMode;
    BOOLEAN NoEaKnowledge;
    BOOLEAN DeleteOnClose;
    BOOLEAN OpenRequiringOplock;
    BOOLEAN Temporary;
    BOOLEAN NoIntermediateBuffering;
    BOOLEAN TrailingBackslash;
    BOOLEAN OplockTookIrp;  // an open routine handed the IRP to the oplock package
    BOOLEAN OplockReserved;  // the record is kept for the open's oplock request
} FS_CREATE_PARAMETERS, *PFS_CREATE_PARAMETERS;

// An open routine's answer: the status in the low half, the IRP's information in the high.
typedef ULONGLONG FS_OPEN_RESULT;
inline FS_OPEN_RESULT FsOpenResult(NTSTATUS Status, ULONG_PTR Information) {
    return ((ULONGLONG)(ULONG)Information << 32) | (ULONG)Status;
}
inline NTSTATUS FsOpenStatus(FS_OPEN_RESULT Result) { return (NTSTATUS)(ULONG)Result; }
inline ULONG_PTR FsOpenInformation(FS_OPEN_RESULT Result) { return (ULONG_PTR)(Result >> 32); }

// Information as the serving process answered it for a name (kind 8), or NULL where the
// routine makes the record from nothing.
typedef const UMCB_FILE_INFORMATION* PCUMCB_FILE_INFORMATION;

// Checks (opencheck.cpp). Type is UserFileOpen or UserDirectoryOpen.
BOOLEAN FsCheckFileAccess(PIRP_CONTEXT IrpContext, TYPE_OF_OPEN Type, ULONG Attributes, PACCESS_MASK DesiredAccess);
NTSTATUS FsCheckShareAccess(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, ACCESS_MASK DesiredAccess,
                            ULONG ShareAccess);
NTSTATUS FsCheckSystemSecurityPrivilege(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create);
// The oplocks of a record with handles: a break the open must wait for hands the IRP over
// (STATUS_PENDING, OplockTookIrp set); an open asking for an oplock gets it with OpenCount.
NTSTATUS FsCheckOplockForOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PFCB Fcb, ULONG OpenCount);
// The later oplock steps of opens (openoplk.cpp). The key check of the open against the
// record's holders.
NTSTATUS FsCheckOpenOplockKey(PFS_CREATE_PARAMETERS Create, PFCB Fcb);
// After a sharing violation, the handle caching of the other opens broken so that they close:
// STATUS_PENDING with OplockTookIrp set while the oplock package holds the IRP, else the
// status the open answers.
NTSTATUS FsBreakHandleOplocks(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PFCB Fcb, NTSTATUS ShareStatus);
// A FILE_OPEN_REQUIRING_OPLOCK open keeps the record for its oplock request, with the open
// count its request will be granted by; an open that then fails gives the record back.
NTSTATUS FsReserveOplock(PFS_CREATE_PARAMETERS Create, PFCB Fcb, ULONG OpenCount);
VOID FsBackOutOplock(PFS_CREATE_PARAMETERS Create, PFCB Fcb, NTSTATUS Status);
// Whether the opener may lock the volume and manage it: kernel opens, the storage's owner,
// LocalSystem and the Administrators.
BOOLEAN FsMayManageVolume(PVCB Vcb, PFS_CREATE_PARAMETERS Create);
// The counts an open of a file or directory raises, for its cleanup and close to lower (its
// undo lowers them at once): the link's and the record's handles and file objects, the
// volume's opens and read-only opens, and the non-cached handles of a file.
VOID FsRaiseOpenCounts(PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject);
VOID FsLowerOpenCounts(PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject);
// A handle record of the open on the link, entered in its record's handle list and named by
// the file object; its removal undoes all three.
PCCB FsOpenHandleRecord(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject,
                        TYPE_OF_OPEN Type);
VOID FsDropHandleRecord(PIRP_CONTEXT IrpContext, PCCB Ccb, PFILE_OBJECT FileObject);
// The open told to the serving process, or, for a record served by a backing file, that file
// opened first and the serving process told only when the file's routing asks for it.
NTSTATUS FsAnnounceOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb, PCCB Ccb,
                        ULONG CreateOptions, ULONG Disposition, ULONG FileAttributes, const ULONGLONG* AllocationSize,
                        PSECURITY_DESCRIPTOR SecurityDescriptor);
// A failure is the IRP's status too, and raised.
[[noreturn]] VOID FsRaiseOpenFailure(PFS_CREATE_PARAMETERS Create, NTSTATUS Status);
// The serving process no longer has the record: its names close down and the removal is
// reported.
VOID FsForgetRemovedRecord(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb);
// Share access on the record: set for the first open, else checked and updated.
NTSTATUS FsTakeShareAccess(PFCB Fcb, PFILE_OBJECT FileObject, ACCESS_MASK DesiredAccess, ULONG ShareAccess);

// The open and create routines (openvol.cpp, opendir.cpp, openfile.cpp, opennew.cpp). Each
// undoes its own work before it returns a failure or lets a raise pass.
FS_OPEN_RESULT FsOpenVolume(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb);
FS_OPEN_RESULT FsOpenRootDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb);

// The walk of Name from the starting record and link, and the open of what it reaches
// (crwalk.cpp). Records the walk made for a name that the create does not open go again.
FS_OPEN_RESULT FsOpenByName(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB StartFcb,
                            PLINK_OBJECT StartLink, PUNICODE_STRING Name);
FS_OPEN_RESULT FsOpenTargetDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                     PLINK_OBJECT ParentLink, BOOLEAN Exists);
FS_OPEN_RESULT FsOpenExistingDcb(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Dcb,
                                 PLINK_OBJECT Link);
// A directory the serving process reported below ParentLink, with no record yet.
FS_OPEN_RESULT FsOpenSubdirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                  PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PCUMCB_FILE_INFORMATION Info);
FS_OPEN_RESULT FsOpenExistingFcb(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb,
                                 PLINK_OBJECT Link);
// A file the serving process reported below ParentLink (a stream of ParentFcb when Name
// begins with a colon), with no record yet.
FS_OPEN_RESULT FsOpenExistingFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB ParentFcb,
                                  PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PCUMCB_FILE_INFORMATION Info);
// Supersede or overwrite of a file with its record, opened through Link.
FS_OPEN_RESULT FsOverwriteFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb,
                               PLINK_OBJECT Link);
FS_OPEN_RESULT FsCreateNewFile(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB ParentFcb,
                               PLINK_OBJECT ParentLink, PCUNICODE_STRING Name);
FS_OPEN_RESULT FsCreateNewDirectory(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                    PLINK_OBJECT ParentLink, PCUNICODE_STRING Name);

// The next component of Rest below the record, which Rest moves past: one leading backslash
// skipped, a backslash ending it, a colon starting a stream name that is a component of its
// own. A second backslash, an empty, overlong, "." or ".." component, or one below a named
// stream: STATUS_OBJECT_NAME_INVALID.
NTSTATUS FsParseNameComponent(PVCB Vcb, PFCB Fcb, PUNICODE_STRING Rest, PUNICODE_STRING Component);

// The link of a new record under its parent.
PLINK_OBJECT FirstLinkOf(PFCB Fcb, PLINK_OBJECT ParentLink);

// The records of every component of Name that exists below the volume's backing directory,
// made in memory for the walk to find (crbacking.cpp). Reached is the deepest link.
NTSTATUS FsWalkBackingDirectory(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT StartLink, PCUNICODE_STRING Name,
                                BOOLEAN CaseSensitive, PLINK_OBJECT* Reached);
