// Kernel-internal interfaces between the executive components. Drivers never include this.
#pragma once

#include <ntifs.h>
#include <platform/fault.h>
#include <platform/verifier.h>

#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------
// System configuration, set by the machine before the executive starts.
struct KI_SYSTEM_CONFIGURATION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    BOOLEAN Is64Bit;        // the emulated Windows' architecture
    MM_SYSTEMSIZE SystemSize;
    double ClockScale;      // relative waits, timers and delays run this many times faster
    LONG TimeZoneBias;      // minutes, system time = local time + bias
};
extern KI_SYSTEM_CONFIGURATION KiSystemConfiguration;

// Scaled machine clock in 100 ns units since boot (interrupt time), and the conversion of
// a relative NT interval (negative 100 ns count) into host time for a wait.
ULONGLONG KiQueryInterruptTime();
LONGLONG KiRelativeToHostNanoseconds(LONGLONG Relative100ns);

// Previous mode of the current thread. The Zw* services run their Nt* service in kernel
// mode: `NTSTATUS ZwClose(HANDLE h) { KI_KERNEL_MODE_CALL Kernel; return NtClose(h); }`.
KPROCESSOR_MODE KiSetPreviousMode(KPROCESSOR_MODE Mode);  // returns the mode it replaced
struct KI_KERNEL_MODE_CALL {
    KI_KERNEL_MODE_CALL() : Saved(KiSetPreviousMode(KernelMode)) {}
    ~KI_KERNEL_MODE_CALL() { KiSetPreviousMode(Saved); }
    KI_KERNEL_MODE_CALL(const KI_KERNEL_MODE_CALL&) = delete;
    KI_KERNEL_MODE_CALL& operator=(const KI_KERNEL_MODE_CALL&) = delete;
    KPROCESSOR_MODE Saved;
};

// ---------------------------------------------------------------------------------------
// Executive support.

// Pool for the kernel's own records: tracked by tag like every block (free it with
// ExFreePoolWithTag), but not a fault point, so a test's injected ExAllocatePoolWithTag
// failure counts only the allocations drivers make.
PVOID ExpAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Gives every block still outstanding back to the host. The machine calls it once it is off
// and has reported them: no code of that machine runs any more, so nothing can free them.
VOID ExpReleaseLeftoverPool();
// Forgets the blocks still outstanding without freeing them: the threads held at shutdown
// still point into them, so they stay with the host process.
VOID ExpForgetLeftoverPool();
// Per-processor lookaside lists of pool blocks of one size per kind, for the kernel's own
// packets. Allocate answers NULL when this processor's list is empty; Free answers FALSE
// when it is full, and the caller then frees the block to the pool. The executive's
// shutdown frees what the lists hold.
enum EXP_PP_LIST_KIND { ExpPPSmallIrpList, ExpPPLargeIrpList, ExpPPListKinds };
PVOID ExpAllocateFromPPList(EXP_PP_LIST_KIND Kind);
BOOLEAN ExpFreeToPPList(EXP_PP_LIST_KIND Kind, PVOID Block);
VOID ExpFreePPLists();

// ---------------------------------------------------------------------------------------
// Object manager.
typedef NTSTATUS (*OB_PARSE_METHOD)(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState,
                                    KPROCESSOR_MODE AccessMode, ULONG Attributes, PUNICODE_STRING CompleteName,
                                    PUNICODE_STRING RemainingName, PVOID Context, PVOID* Object);
// A parse procedure returns a referenced object, an error, or STATUS_REPARSE after replacing
// CompleteName with a new name to look up from the root: it frees the old buffer with
// ExFreePool and sets a buffer from ExAllocatePoolWithTag (the object manager frees it).
// RemainingName points into CompleteName; it begins with a backslash except in an open
// relative to a handle of the parsing object (RootDirectory), and it is empty when the name
// ends at the object (the object manager then calls the parse procedure unless the caller
// asked for the object's own type). The namespace has no \Registry of its own: the
// configuration manager inserts its root key object under that name, and its type's parse
// procedure resolves the keys below.
typedef VOID (*OB_DELETE_METHOD)(PVOID Object);
// Called when a handle to the object is closed, with the count of handles still open on it
// (0: the last handle went away).
typedef VOID (*OB_CLOSE_METHOD)(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess,
                                ULONG RemainingHandleCount);
// The name of an object its type names itself (a file: its device's name and its file name),
// for ObQueryNameString.
typedef NTSTATUS (*OB_QUERYNAME_METHOD)(PVOID Object, std::u16string* Name);

struct OB_TYPE_INITIALIZER {
    PCWSTR Name;  // "Device", "File", "Event", ...
    GENERIC_MAPPING GenericMapping;
    ACCESS_MASK ValidAccessMask;
    OB_PARSE_METHOD ParseProcedure;    // objects that own a namespace below them
    OB_DELETE_METHOD DeleteProcedure;  // last reference dropped
    OB_CLOSE_METHOD CloseProcedure;
    OB_QUERYNAME_METHOD QueryNameProcedure;  // NULL: the name in the namespace
    BOOLEAN Waitable;  // the body begins with a DISPATCHER_HEADER
};

NTSTATUS ObCreateObjectType(const OB_TYPE_INITIALIZER* Initializer, POBJECT_TYPE* ObjectType);
PCWSTR ObGetObjectTypeName(POBJECT_TYPE ObjectType);
POBJECT_TYPE ObGetObjectType(PVOID Object);

// Allocates an object (header plus zeroed body). ObjectAttributes gives the name (inserted
// into the namespace by ObInsertObject), the attributes and the security descriptor (copied).
NTSTATUS ObCreateObject(KPROCESSOR_MODE ProbeMode, POBJECT_TYPE ObjectType, POBJECT_ATTRIBUTES ObjectAttributes,
                        ULONG ObjectBodySize, PVOID* Object);
// Names the object in the namespace (when it has a name) and, with Handle, opens a handle of
// the current process (or a kernel handle with OBJ_KERNEL_HANDLE). Consumes the creation
// reference on failure. With OBJ_OPENIF and an existing object of the same type, returns
// STATUS_OBJECT_NAME_EXISTS and that object.
NTSTATUS ObInsertObject(PVOID Object, PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess,
                        ULONG ObjectPointerBias, PVOID* NewObject, PHANDLE Handle);
NTSTATUS ObOpenObjectByName(POBJECT_ATTRIBUTES ObjectAttributes, POBJECT_TYPE ObjectType,
                            KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess,
                            PVOID ParseContext, PHANDLE Handle);

// A caller's object attributes and name, copied into kernel memory before they are read
// (ObCreateObject and ObOpenObjectByName do it for their mode). For UserMode every pointer
// is probed first and a bad one fails with the probe's status; KernelMode attributes are used
// in place. Attributes points at the copy (or at the caller's own); the record points into
// itself, so it is never copied. A UserMode security descriptor is copied to pool as well
// (SecurityDescriptor, which the copy points at); the record frees it unless a taker set it
// to NULL.
struct OB_CAPTURED_ATTRIBUTES {
    OB_CAPTURED_ATTRIBUTES() = default;
    OB_CAPTURED_ATTRIBUTES(const OB_CAPTURED_ATTRIBUTES&) = delete;
    OB_CAPTURED_ATTRIBUTES& operator=(const OB_CAPTURED_ATTRIBUTES&) = delete;
    ~OB_CAPTURED_ATTRIBUTES();
    POBJECT_ATTRIBUTES Attributes = NULL;
    OBJECT_ATTRIBUTES Copy = {};
    std::u16string Name;
    UNICODE_STRING NameString = {};
    PSECURITY_DESCRIPTOR SecurityDescriptor = NULL;
};
NTSTATUS ObpCaptureObjectAttributes(KPROCESSOR_MODE Mode, POBJECT_ATTRIBUTES ObjectAttributes,
                                    OB_CAPTURED_ATTRIBUTES* Captured);
// A caller's counted string (NULL: empty), probed first for UserMode.
NTSTATUS ObpCaptureUnicodeString(KPROCESSOR_MODE Mode, PCUNICODE_STRING String, std::u16string* Captured);
// Walks the namespace: directories, symbolic links (\?? and \DosDevices resolve to
// \GLOBAL??), and parse procedures. Returns a referenced object.
NTSTATUS ObpLookupObjectName(PUNICODE_STRING Name, ULONG Attributes, POBJECT_TYPE ObjectType,
                             KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, PVOID ParseContext,
                             PVOID* Object);
// Removes the object's name from its directory (temporary objects lose it at the last handle).
VOID ObpDeleteNameEntry(PVOID Object);
PCWSTR ObGetObjectNameBuffer(PVOID Object, PUSHORT LengthInBytes);
ULONG ObGetObjectHandleCount(PVOID Object);
LONG_PTR ObGetObjectPointerCount(PVOID Object);

// Handle tables. Kernel handles carry the high bit; process handles are small multiples of 4.
NTSTATUS ObpCreateHandle(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess, ULONG Attributes,
                         PHANDLE Handle);
BOOLEAN ObIsKernelHandle(HANDLE Handle);
// Closes every handle of the process (process exit).
VOID ObpKillProcessHandles(PEPROCESS Process);

// The object manager's namespace root and the walk used by tools and tests.
struct OBP_DIRECTORY_ENTRY {
    std::u16string Name;
    std::u16string TypeName;
    std::u16string LinkTarget;  // symbolic links only
};
NTSTATUS ObpEnumerateDirectory(PCUNICODE_STRING DirectoryName, std::function<void(const OBP_DIRECTORY_ENTRY&)> Visit);

// ---------------------------------------------------------------------------------------
// Processes and threads.

// Per-thread state that the I/O manager and file system run-time library keep.
struct IO_THREAD_STATE {
    PIRP TopLevelIrp;
    PDEVICE_OBJECT DeviceToVerify;
    LIST_ENTRY IrpList;  // IRPs issued by this thread
};

// The current thread's emulated record; every Linux thread that runs machine code has one.
IO_THREAD_STATE* PsGetThreadIoState(PETHREAD Thread);
ULONG_PTR PsGetThreadStackLimitRemaining(PETHREAD Thread);
PACCESS_TOKEN PsGetProcessPrimaryTokenNoReference(PEPROCESS Process);
BOOLEAN PsIsProcessAdministrator(PEPROCESS Process);
// Unique to the process over the machine's life (process ids are reused).
ULONGLONG PsGetProcessSequenceNumber(PEPROCESS Process);

// Runs Body on a new thread of the System process (kernel mode, PASSIVE_LEVEL) and waits
// for it to end: the machine runs its boot steps, DriverEntry and unload routines this way.
VOID PspRunInSystemThread(std::function<void()> Body);
// Shutdown, first: the programs end (the host program's process and every process but
// System), their handles closed while the drivers still run.
VOID PspExitPrograms();
// Shutdown: holds every system thread a driver started that is still running (it never
// runs again) and waits until each is at a wait or has ended. LoadedImages are the images of
// the drivers that stay loaded (DRIVER_OBJECT.DriverStart); a thread started in any other
// image outlived its driver, and each such thread is returned as a finding. Held counts the
// threads held.
std::vector<std::string> PspHoldDriverThreads(const std::vector<PVOID>& LoadedImages, ULONG* Held);
// Calls the registered load-image notify routines (the image loader, for each image).
VOID PspCallLoadImageNotifyRoutines(PUNICODE_STRING FullImageName, HANDLE ProcessId, PIMAGE_INFO ImageInfo);

// ---------------------------------------------------------------------------------------
// I/O manager.

// Creates the driver object of a service, "\Driver\<ServiceName>" (or
// "\FileSystem\<ServiceName>" when ServiceType is 2, a file system driver), and calls
// DriverEntry with RegistryPath (NULL: the service's key under
// "\Registry\Machine\System\CurrentControlSet\Services"). On success the object comes back
// referenced for the loader, which hands that reference back through IopUnloadDriver. When DriverEntry fails the object is deleted
// and the devices it left behind are reported as verifier findings. Image, the loader's
// handle of the driver's shared object (NULL for a driver linked into its caller), becomes
// the object's DriverSection: the image is unloaded when the object's last reference goes,
// so it stays while a device of the driver, or a file opened on one, exists.
NTSTATUS IopCreateDriver(PCUNICODE_STRING ServiceName, PDRIVER_INITIALIZE DriverEntry, PCUNICODE_STRING RegistryPath,
                         ULONG ServiceType, PVOID Image, PDRIVER_OBJECT* DriverObject);
// Calls the driver's unload routine (STATUS_INVALID_DEVICE_REQUEST, nothing done, without
// one), reports the devices it left behind, removes the name and drops the loader's reference.
NTSTATUS IopUnloadDriver(PDRIVER_OBJECT DriverObject);
// The I/O manager's verifier findings since the last call, e.g.
// "leftover device \Device\X of driver \Driver\Y".
std::vector<std::string> IopTakeVerifierFindings();
// Sends IRP_MJ_SHUTDOWN to the devices registered for it, then to the last-chance ones, and
// forgets the registrations.
VOID IopShutdownSystem();

BOOLEAN IopIsFileSystemRegistered(PDEVICE_OBJECT DeviceObject);

// The physical device that the file object's stack names as its target device relation
// (IRP_MN_QUERY_DEVICE_RELATIONS), referenced; a stack that answers no single device has
// none (its failure, or STATUS_NOT_SUPPORTED).
NTSTATUS IopGetRelatedTargetDevice(PFILE_OBJECT FileObject, PDEVICE_OBJECT* TargetDevice);

// Hard errors raised since the last call (they are recorded, no one is asked).
struct IOP_HARD_ERROR {
    NTSTATUS Status;
    BOOLEAN Informational;       // IoRaiseInformationalHardError
    PVPB Vpb;                    // IoRaiseHardError
    PDEVICE_OBJECT RealDevice;   // IoRaiseHardError
    std::u16string String;       // IoRaiseInformationalHardError
};
std::vector<IOP_HARD_ERROR> IopTakeHardErrors();

// What IoGetRemainingStackSize answers from now on; 0 gives back the thread's real figure.
VOID IopSetRemainingStackSizeForTest(ULONG_PTR Size);

// ---------------------------------------------------------------------------------------
// File system run-time library.

// The stack-overflow thread lives from the I/O system's start to its shutdown; routines
// still queued at the stop run before the thread ends.
VOID FsRtlpStartStackOverflowThread();
VOID FsRtlpStopStackOverflowThread();
// The thread FsRtlPostStackOverflow hands work to (referenced by the library, not for the
// caller).
PETHREAD FsRtlpStackOverflowThread();

// ---------------------------------------------------------------------------------------
// Memory manager.

// Whether user mode may touch the range: committed memory of the current process's own
// address space (writable for Write), not wrapping. Answers from the memory manager's
// records, without a system call.
BOOLEAN MmpIsUserRange(PCVOID Address, SIZE_T Length, BOOLEAN Write);
// Host memory given to a process as its own committed read-write memory: a thread's stack,
// a block of its low heap. Removing it with Retire gives the mapping to the memory manager,
// which keeps the addresses taken until the process goes; FALSE when the process has no
// such range (the caller still owns the mapping).
NTSTATUS MmpAddUserRegion(PEPROCESS Process, PVOID Start, SIZE_T Size);
BOOLEAN MmpRemoveUserRegion(PEPROCESS Process, PVOID Start, BOOLEAN Retire);
// Whether the address lies in a pool block that is allocated now (kernel memory to a probe).
// The pool provides it.
BOOLEAN ExpIsPoolAddress(PCVOID Address);
// The section object type, made and forgotten with the executive.
VOID MmInitializeSectionType();
VOID MmShutdownSectionType();
// The records of a new process's address space, and their end: what the process still has
// mapped (its views, private memory and what it gave up) is unmapped when the process object
// goes, once no thread of it runs.
NTSTATUS MmCreateProcessAddressSpace(PEPROCESS Process);
VOID MmCleanProcessAddressSpace(PEPROCESS Process);

// File data sections: a section no cache map uses is trimmed by the memory manager's
// thread once it is older than the age limit, or the oldest first while the machine holds
// more cached pages than the page limit. 0 restores a limit's default.
VOID MmSetSectionTrimLimits(ULONG PageLimit, ULONG AgeMilliseconds);
// On demand: every section that no cache map uses and no MDL holds goes now.
VOID MmTrimSections();
// An image view of the stream as the loader maps one; the image section stays while a view
// does.
NTSTATUS MmMapImageView(PSECTION_OBJECT_POINTERS SectionObjectPointer);
VOID MmUnmapImageView(PSECTION_OBJECT_POINTERS SectionObjectPointer);
// A process's writable view of the stream's data section, as a mapped file view is: the
// section stays (and cannot be closed or trimmed) while a view does.
NTSTATUS MmMapUserWritableView(PFILE_OBJECT FileObject);
VOID MmUnmapUserWritableView(PFILE_OBJECT FileObject);
// A driver's image (sysimage.cpp): the loaded module, which it takes over, and its file (an
// NT name), held as an image's once the driver runs, until the image is unloaded or until
// the machine's disks stop at shut-down, when every image lets its file go.
struct MM_SYSTEM_IMAGE;
NTSTATUS MmCreateSystemImage(PVOID Module, MM_SYSTEM_IMAGE** Image);
NTSTATUS MmHoldSystemImageFile(MM_SYSTEM_IMAGE* Image, const std::u16string& FileName);
VOID MmUnloadSystemImage(MM_SYSTEM_IMAGE* Image);
VOID MmReleaseSystemImageFiles();

// ---------------------------------------------------------------------------------------
// Cache manager. Started at boot (its lazy writer and the memory manager's section
// trimmer); at shutdown, once the programs have ended and before any driver hears
// IRP_MJ_SHUTDOWN, the dirty data is written, the cached sections are dropped and the
// threads end. Later calls still work, synchronously.
VOID CcpInitializeCacheManager();
VOID CcpShutdownCacheManager();
// The dirty data the cache lets writers have, in pages; 0 restores the machine's default.
VOID CcpSetDirtyPageThreshold(ULONG Pages);

// ---------------------------------------------------------------------------------------
// Executive start-up and teardown, in the order the machine calls them.
VOID ExpInitializeExecutive();
// The power goes at shutdown: no timer fires any more, and what the last ones queued (their
// DPCs, the work items those queue) is done while the drivers' threads still run.
VOID ExpStopTimers();
VOID ExpShutdownExecutive();
VOID IopInitializeIoSystem();
VOID IopShutdownIoSystem();
// The Plug and Play manager's device nodes go with the machine, their stacks unasked.
VOID PnpShutdownTree();

// ---------------------------------------------------------------------------------------
// Configuration manager. The registry lives in one hive file of the machine root, loaded at
// boot and replaced atomically (temporary file, then rename) at shutdown and by ZwFlushKey.

// Writes a new hive holding the skeleton of a fresh machine: \Registry\Machine with
// SYSTEM\CurrentControlSet\{Control,Services} and SOFTWARE, and \Registry\User.
NTSTATUS CmpCreateHive(const std::string& HivePath);
// Loads the hive and creates the key object type; STATUS_REGISTRY_CORRUPT for a damaged file.
NTSTATUS CmpInitializeRegistry(const std::string& HivePath);
// Persists the hive, then drops the tree. Returns what the verifier reports: keys whose
// objects are still open ("registry key left open: \Registry\...") and a failed save.
std::vector<std::string> CmpShutdownRegistry();

// ---------------------------------------------------------------------------------------
// Event logs of the machine: "System" (error-log packets) and "Application" (ReportEventW).
struct ELF_RECORD {
    ULONG RecordNumber;
    ULONG TimeGenerated;
    ULONG EventId;
    USHORT EventType;
    USHORT EventCategory;
    NTSTATUS FinalStatus;      // error-log packets
    ULONG SequenceNumber;      // error-log packets
    std::u16string SourceName;
    std::vector<std::u16string> Strings;
    std::vector<UCHAR> Data;
};
// What a log holds at most when its key under Services\EventLog has no MaxSize, in bytes of
// records as a Windows log file holds them: Windows' default for its logs, 20 MiB.
#define ELF_DEFAULT_MAX_SIZE 0x01400000
// Record numbers count from 1 in each log; TimeGenerated is the machine clock in seconds
// since 1970. A log of another name is created on its first record.
VOID ElfWriteRecord(PCWSTR LogName, ELF_RECORD Record);
std::vector<ELF_RECORD> ElfReadLog(PCWSTR LogName);
BOOLEAN ElfLogExists(PCWSTR LogName);  // System and Application, and any log that has a record
// Loads the logs of the folder (System.evt, Application.evt, ...); a damaged file is
// reported on stderr and its log starts empty. Each log holds at most the MaxSize (REG_DWORD)
// of its key under Services\EventLog, read here (or at a new log's first record); once full,
// its oldest records are dropped for new ones.
VOID ElfInitialize(const std::string& LogDirectory);
VOID ElfShutdown();  // persists the logs atomically, then forgets them

// ---------------------------------------------------------------------------------------
// Run-time library: the machine's debug output (DbgPrint), kept since the last reset.
VOID RtlpAppendDebugOutput(const std::string& Text);
std::string RtlpDebugOutput();
VOID RtlpResetDebugOutput();
// "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND", or the number alone when its name is unknown.
std::string RtlpStatusText(NTSTATUS Status);
// Windows' up-case table: the upper case of every UTF-16 unit, the one mapping behind
// RtlUpcaseUnicodeChar and the file systems' case-insensitive names (65536 entries).
const WCHAR* RtlpUpcaseTable();
// Strings handed out by Rtl (RtlDuplicateUnicodeString, RtlStringFromGUID, ...) come from
// pool with this tag, and RtlFreeUnicodeString frees with it.
#define RTLP_STRING_TAG TORV_POOL_TAG('U', 's', 't', 'r')

// The files the machine keeps in its root (hive, event logs) are little-endian words and
// counted UTF-16 strings, replaced as a whole: written to a temporary file, flushed, renamed.
struct RTLP_BYTE_WRITER {
    std::vector<UCHAR> Bytes;

    void PutUlong(ULONG Value) {
        for (int i = 0; i < 4; i++) Bytes.push_back((UCHAR)(Value >> (8 * i)));
    }
    void PutUlonglong(ULONGLONG Value) {
        PutUlong((ULONG)Value);
        PutUlong((ULONG)(Value >> 32));
    }
    void PutBytes(const UCHAR* Data, SIZE_T Length) {
        PutUlong((ULONG)Length);
        Bytes.insert(Bytes.end(), Data, Data + Length);
    }
    void PutString(const std::u16string& Text) {
        PutUlong((ULONG)Text.size());
        for (char16_t c : Text) {
            Bytes.push_back((UCHAR)c);
            Bytes.push_back((UCHAR)(c >> 8));
        }
    }
};

// Reads what RTLP_BYTE_WRITER wrote; a read past the end yields zeros and sets Failed.
struct RTLP_BYTE_READER {
    const UCHAR* Cursor;
    const UCHAR* End;
    BOOLEAN Failed = FALSE;

    explicit RTLP_BYTE_READER(const std::vector<UCHAR>& Bytes) : Cursor(Bytes.data()), End(Bytes.data() + Bytes.size()) {}

    BOOLEAN Take(SIZE_T Length) {
        if (Failed || (SIZE_T)(End - Cursor) < Length) {
            Failed = TRUE;
            return FALSE;
        }
        return TRUE;
    }
    ULONG GetUlong() {
        if (!Take(4)) return 0;
        ULONG value = (ULONG)Cursor[0] | (ULONG)Cursor[1] << 8 | (ULONG)Cursor[2] << 16 | (ULONG)Cursor[3] << 24;
        Cursor += 4;
        return value;
    }
    ULONGLONG GetUlonglong() {
        ULONGLONG low = GetUlong();
        return low | (ULONGLONG)GetUlong() << 32;
    }
    std::vector<UCHAR> GetBytes() {
        ULONG length = GetUlong();
        if (!Take(length)) return {};
        std::vector<UCHAR> data(Cursor, Cursor + length);
        Cursor += length;
        return data;
    }
    std::u16string GetString() {
        ULONG length = GetUlong();
        if (!Take((SIZE_T)length * 2)) return {};
        std::u16string text(length, u'\0');
        for (ULONG i = 0; i < length; i++) text[i] = (char16_t)(Cursor[2 * i] | Cursor[2 * i + 1] << 8);
        Cursor += (SIZE_T)length * 2;
        return text;
    }
};

// STATUS_OBJECT_NAME_NOT_FOUND when the file does not exist.
NTSTATUS RtlpReadFile(const std::string& Path, std::vector<UCHAR>* Bytes);
NTSTATUS RtlpReplaceFile(const std::string& Path, const std::vector<UCHAR>& Bytes);

// The Mount Point Manager's driver entry (mountmgr), started by the machine at boot.
NTSTATUS MountMgrDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS MsfsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NpfsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The one buffered-I/O device of the machine's own server file systems (mailslots, pipes),
// with its DOS name; its removal at their unload. A request completed with its status and
// information (fsrtlqueue), which it answers.
NTSTATUS FsRtlpCreateServerDevice(PDRIVER_OBJECT DriverObject, PCWSTR DeviceName, PCWSTR DosName,
                                  DEVICE_TYPE DeviceType);
VOID FsRtlpDeleteServerDevice(PDRIVER_OBJECT DriverObject, PCWSTR DosName);
NTSTATUS FsRtlpCompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// What the machine's own file systems make for a server (a mailslot, a pipe): its descriptor
// (a pool copy with the tag) from the create's access state, and a client's open checked
// against it.
NTSTATUS FsRtlpAssignCreatorSecurity(PIRP Irp, ULONG Tag, PSECURITY_DESCRIPTOR* Descriptor);
NTSTATUS FsRtlpCheckClientAccess(PIRP Irp, PSECURITY_DESCRIPTOR Descriptor);
NTSTATUS MupDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// ---------------------------------------------------------------------------------------
// The machine's disk file system behind C:: the folders of the drive and of its side
// records are set before its driver starts at boot.
VOID HostFsSetSystemFolder(const std::string& Folder, const std::string& SideFolder);
NTSTATUS HostFsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
