/*
 * Drives a mounted volume by building an IRP for each request and sending it to the volume device.
 * A TEST_OPEN owns one file object: its request methods fill in a stack location through a Setup
 * callback, then go through Send, which waits for completion, or Start, which hands the IRP back
 * unfinished. Send leaves the byte count in information_, and methods that trim or copy output
 * read it straight after. The fixture must have mounted the volume first, as an open borrows the
 * fixture's device pointer. An open then runs create, requests, cleanup and close in that order.
 */
#include "hostfstest.h"

// The caller owns the reference this returns and must drop it with ObDereferenceObject. A failed
// lookup is recorded but does not stop the test, so callers have to check for NULL, as Mount does.
PVOID TestReferenceByName(const char16_t* Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    PVOID object = NULL;
    EXPECT_EQ(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, IoDeviceObjectType, KernelMode, NULL,
                                      &object),
              STATUS_SUCCESS);
    return object;
}

// The file object is value-initialised, so fields not set here start as zero. Volume is kept
// without a reference of its own, so the fixture's reference must outlast this object. Lock resets
// itself after releasing one waiter, while Event stays signalled until it is reset.
TEST_OPEN::TEST_OPEN(PDEVICE_OBJECT Volume) : volume_(Volume), fileObject_(new FILE_OBJECT()) {
    fileObject_->Type = IO_TYPE_FILE;
    fileObject_->Size = sizeof(FILE_OBJECT);
    fileObject_->DeviceObject = Volume;
    KeInitializeEvent(&fileObject_->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fileObject_->Event, NotificationEvent, FALSE);
}

// Nothing is sent if no create succeeded or the object was already closed. The close runs before
// the members are destroyed, so a waiting request that the cleanup ends still finds its memory in
// buffers_ or lengths_.
TEST_OPEN::~TEST_OPEN() {
    if (opened_) Close();
}

// Because this waits for the IRP to complete, Setup may point the request at the caller's locals.
// The result is the IRP's final status, not the value the dispatch call returned.
NTSTATUS TEST_OPEN::Send(UCHAR Major, UCHAR Minor, const std::function<void(FSTEST_IRP*)>& Setup) {
    FSTEST_IRP irp(volume_, Major, Minor, fileObject_.get());
    Setup(&irp);
    NTSTATUS status = irp.Call();
    EXPECT_TRUE(irp.WaitCompleted()) << "request " << (int)Major << " never completed";
    // STATUS_PENDING says nothing about the outcome, but any other returned value must agree with
    // the status stored in the IRP.
    if (status != STATUS_PENDING) {
        EXPECT_EQ(status, irp.Status());
    }
    // The next Send overwrites this count, so it has to be used before another synchronous request
    // on the same open.
    information_ = irp.Information();
    // The reparse data is the I/O manager's to take and free.
    if (PCHAR reparse = irp.Irp()->Tail.Overlay.AuxiliaryBuffer) {
        // ReparseDataLength leaves out the header, so the header size is added: 40 bytes of data
        // after the 8-byte header make a copy of 48. The copy is taken before the pool block is
        // freed.
        ULONG length = REPARSE_DATA_BUFFER_HEADER_SIZE + ((PREPARSE_DATA_BUFFER)reparse)->ReparseDataLength;
        reparse_.assign((PUCHAR)reparse, (PUCHAR)reparse + length);
        ExFreePool(reparse);
        irp.Irp()->Tail.Overlay.AuxiliaryBuffer = NULL;
    }
    return irp.Status();
}

// Setup has finished when this returns, but the request may not have. Memory the IRP points to
// must therefore outlive it, which is why StartNotify and StartLock keep theirs in members. The
// call's return value is dropped; the caller waits on the IRP and reads its status there.
std::unique_ptr<FSTEST_IRP> TEST_OPEN::Start(UCHAR Major, UCHAR Minor, const std::function<void(FSTEST_IRP*)>& Setup) {
    auto irp = std::make_unique<FSTEST_IRP>(volume_, Major, Minor, fileObject_.get());
    Setup(irp.get());
    irp->Call();
    return irp;
}

NTSTATUS TEST_OPEN::Create(const std::u16string& Name, const TEST_CREATE& Args, TEST_OPEN* Related) {
    // The file object's FileName points into this member and not at the argument, so the name
    // stays valid after Create returns.
    name_ = Name;
    fileObject_->FileName.Buffer = (PWCH)name_.data();
    // Lengths are in bytes, so a six-character name gives 12. The USHORT field limits a name to
    // 32767 characters.
    fileObject_->FileName.Length = fileObject_->FileName.MaximumLength = (USHORT)(name_.size() * sizeof(WCHAR));
    fileObject_->RelatedFileObject = Related ? Related->FileObject() : NULL;
    // Both structures can live on the stack because Send does not return before the create has
    // completed.
    ACCESS_STATE state = {};
    state.SecurityDescriptor = Args.Descriptor;
    IO_SECURITY_CONTEXT security = {};
    security.DesiredAccess = Args.Access;
    security.AccessState = &state;
    NTSTATUS status = Send(IRP_MJ_CREATE, 0, [&](FSTEST_IRP* irp) {
        PIO_STACK_LOCATION stack = irp->Stack();
        stack->Flags = Args.Flags;
        stack->Parameters.Create.SecurityContext = &security;
        // The disposition takes the top 8 bits and the options the low 24. MakeDirectory's
        // FILE_CREATE (2) with FILE_DIRECTORY_FILE (1) becomes 0x02000001.
        stack->Parameters.Create.Options = (Args.Disposition << 24) | Args.Options;
        stack->Parameters.Create.ShareAccess = (USHORT)Args.Share;
        stack->Parameters.Create.FileAttributes = (USHORT)Args.Attributes;
    });
    // STATUS_REPARSE passes NT_SUCCESS although no file was opened, so it is excluded here;
    // otherwise the destructor would clean up and close an open that never existed.
    opened_ = NT_SUCCESS(status) && status != STATUS_REPARSE;
    cleanedUp_ = FALSE;
    return status;
}

NTSTATUS TEST_OPEN::Cleanup() {
    // Set whatever the request returns, so that a later Close does not send a second cleanup.
    cleanedUp_ = TRUE;
    return Send(IRP_MJ_CLEANUP, 0, [](FSTEST_IRP*) {});
}

NTSTATUS TEST_OPEN::CloseObject() {
    // Cleared before sending, so the destructor will not close again even if this request fails.
    // No cleanup is sent from here; a caller using this directly must call Cleanup first.
    opened_ = FALSE;
    return Send(IRP_MJ_CLOSE, 0, [](FSTEST_IRP*) {});
}

VOID TEST_OPEN::Close() {
    if (!cleanedUp_) {
        EXPECT_EQ(Cleanup(), STATUS_SUCCESS);
    }
    EXPECT_EQ(CloseObject(), STATUS_SUCCESS);
}

NTSTATUS TEST_OPEN::Write(LONGLONG Offset, const std::string& Data) {
    // The IRP takes a writable pointer, so the driver gets a private copy rather than the caller's
    // const string.
    std::string copy = Data;
    return Send(IRP_MJ_WRITE, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->UserBuffer = copy.data();
        irp->Stack()->Parameters.Write.Length = (ULONG)copy.size();
        if (Offset == -1) {
            irp->Stack()->Parameters.Write.ByteOffset.LowPart = FILE_WRITE_TO_END_OF_FILE;
            irp->Stack()->Parameters.Write.ByteOffset.HighPart = -1;
        } else {
            irp->Stack()->Parameters.Write.ByteOffset.QuadPart = Offset;
        }
    });
}

NTSTATUS TEST_OPEN::Read(LONGLONG Offset, ULONG Length, std::string* Data) {
    Data->assign(Length, '\0');
    NTSTATUS status = Send(IRP_MJ_READ, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->UserBuffer = Data->data();
        irp->Stack()->Parameters.Read.Length = Length;
        irp->Stack()->Parameters.Read.ByteOffset.QuadPart = Offset;
    });
    // Cuts the buffer to what was read: asking for 100 bytes and getting 5 leaves a string of 5.
    // Any failure, end of file included, leaves it empty.
    Data->resize(NT_SUCCESS(status) ? information_ : 0);
    return status;
}

NTSTATUS TEST_OPEN::Query(FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length) {
    return Send(IRP_MJ_QUERY_INFORMATION, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->AssociatedIrp.SystemBuffer = Buffer;
        irp->Stack()->Parameters.QueryFile.Length = Length;
        irp->Stack()->Parameters.QueryFile.FileInformationClass = Class;
    });
}

std::u16string TEST_OPEN::QueryName() {
    // Names of up to 254 characters fit: 512 bytes less the 4-byte length field, at 2 bytes a
    // character.
    std::vector<UCHAR> buffer(512);
    EXPECT_EQ(Query(FileNameInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
    auto info = (PFILE_NAME_INFORMATION)buffer.data();
    return std::u16string((const char16_t*)info->FileName, info->FileNameLength / sizeof(WCHAR));
}

NTSTATUS TEST_OPEN::Set(FILE_INFORMATION_CLASS Class, const void* Buffer, ULONG Length, PFILE_OBJECT Target,
                        BOOLEAN Replace) {
    // A driver may write to the system buffer, so it works on a copy and the caller's data stays
    // unchanged.
    std::vector<UCHAR> copy((const UCHAR*)Buffer, (const UCHAR*)Buffer + Length);
    return Send(IRP_MJ_SET_INFORMATION, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->AssociatedIrp.SystemBuffer = copy.data();
        irp->Stack()->Parameters.SetFile.Length = Length;
        irp->Stack()->Parameters.SetFile.FileInformationClass = Class;
        irp->Stack()->Parameters.SetFile.FileObject = Target;
        irp->Stack()->Parameters.SetFile.ReplaceIfExists = Replace;
    });
}

NTSTATUS TEST_OPEN::SetEndOfFile(LONGLONG Size) {
    FILE_END_OF_FILE_INFORMATION info = {};
    info.EndOfFile.QuadPart = Size;
    return Set(FileEndOfFileInformation, &info, sizeof(info));
}

NTSTATUS TEST_OPEN::SetDelete(BOOLEAN Delete) {
    FILE_DISPOSITION_INFORMATION info = {Delete};
    return Set(FileDispositionInformation, &info, sizeof(info));
}

// If the target's directory can't be opened, that status is returned and no rename is sent.
// Otherwise the target stays open through the Set call and is closed by its destructor afterwards,
// since the request names its file object.
NTSTATUS TEST_OPEN::Rename(const std::u16string& NewName, BOOLEAN Replace, BOOLEAN Link) {
    TEST_OPEN target(volume_);
    TEST_CREATE args;
    args.Access = FILE_WRITE_DATA | SYNCHRONIZE;
    args.Flags = SL_OPEN_TARGET_DIRECTORY;
    args.Disposition = FILE_OPEN;
    NTSTATUS status = target.Create(NewName, args);
    if (!NT_SUCCESS(status)) return status;
    // The name is counted, not terminated, so the record ends with its last character. The vector
    // starts zeroed, which leaves RootDirectory NULL.
    std::vector<UCHAR> record(FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + NewName.size() * sizeof(WCHAR));
    auto info = (PFILE_RENAME_INFORMATION)record.data();
    info->ReplaceIfExists = Replace;
    info->FileNameLength = (ULONG)(NewName.size() * sizeof(WCHAR));
    memcpy(info->FileName, NewName.data(), info->FileNameLength);
    // The link and rename records share one layout, so the same bytes serve both classes. Replace
    // goes into the stack location as well as the record.
    return Set(Link ? FileLinkInformation : FileRenameInformation, record.data(), (ULONG)record.size(),
               target.FileObject(), Replace);
}

NTSTATUS TEST_OPEN::List(FILE_INFORMATION_CLASS Class, ULONG Length, const std::u16string* Pattern, UCHAR Flags,
                         std::vector<UCHAR>* Out) {
    // The fill makes bytes the driver did not write stand out, where zeros could pass for real
    // fields.
    Out->assign(Length, 0xCC);
    UNICODE_STRING pattern = {};
    if (Pattern) pattern = FsTestString(*Pattern);
    NTSTATUS status = Send(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, [&](FSTEST_IRP* irp) {
        irp->Stack()->Flags = Flags;
        irp->Irp()->UserBuffer = Out->data();
        irp->Stack()->Parameters.QueryDirectory.Length = Length;
        irp->Stack()->Parameters.QueryDirectory.FileName = Pattern ? &pattern : NULL;
        irp->Stack()->Parameters.QueryDirectory.FileInformationClass = Class;
    });
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, yet it comes with an entry whose
    // name was cut short. Those bytes are kept, and TestListedNames copes with the short name.
    Out->resize(NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? information_ : 0);
    return status;
}

NTSTATUS TEST_OPEN::QueryVolume(FS_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length) {
    return Send(IRP_MJ_QUERY_VOLUME_INFORMATION, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->AssociatedIrp.SystemBuffer = Buffer;
        irp->Stack()->Parameters.QueryVolume.Length = Length;
        irp->Stack()->Parameters.QueryVolume.FsInformationClass = Class;
    });
}

NTSTATUS TEST_OPEN::SetVolume(FS_INFORMATION_CLASS Class, const void* Buffer, ULONG Length) {
    std::vector<UCHAR> copy((const UCHAR*)Buffer, (const UCHAR*)Buffer + Length);
    return Send(IRP_MJ_SET_VOLUME_INFORMATION, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->AssociatedIrp.SystemBuffer = copy.data();
        irp->Stack()->Parameters.SetVolume.Length = Length;
        irp->Stack()->Parameters.SetVolume.FsInformationClass = Class;
    });
}

NTSTATUS TEST_OPEN::FsControl(ULONG Code, const void* Input, ULONG InputLength, PVOID Output, ULONG OutputLength) {
    // Buffered transfer uses one buffer both ways, so it takes the larger size: 8 bytes in and
    // 1024 out allocate 1024. With both lengths zero the request carries NULL.
    std::vector<UCHAR> system(std::max(InputLength, OutputLength));
    if (InputLength) memcpy(system.data(), Input, InputLength);
    NTSTATUS status = Send(IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, [&](FSTEST_IRP* irp) {
        irp->Irp()->AssociatedIrp.SystemBuffer = system.empty() ? NULL : system.data();
        irp->Stack()->Parameters.FileSystemControl.FsControlCode = Code;
        irp->Stack()->Parameters.FileSystemControl.InputBufferLength = InputLength;
        irp->Stack()->Parameters.FileSystemControl.OutputBufferLength = OutputLength;
    });
    // The copy is bounded by the caller's room as well as the reported count: 100 bytes reported
    // with room for 64 copies 64.
    if (Output) memcpy(Output, system.data(), std::min<SIZE_T>(OutputLength, information_));
    return status;
}

NTSTATUS TEST_OPEN::QuerySecurity(SECURITY_INFORMATION Information, std::vector<UCHAR>* Descriptor, ULONG Length) {
    Descriptor->assign(Length, 0);
    NTSTATUS status = Send(IRP_MJ_QUERY_SECURITY, 0, [&](FSTEST_IRP* irp) {
        irp->Irp()->UserBuffer = Descriptor->data();
        irp->Stack()->Parameters.QuerySecurity.SecurityInformation = Information;
        irp->Stack()->Parameters.QuerySecurity.Length = Length;
    });
    // On failure the descriptor is emptied, but Information() still gives the count the request
    // reported.
    Descriptor->resize(NT_SUCCESS(status) ? information_ : 0);
    return status;
}

NTSTATUS TEST_OPEN::SetSecurity(SECURITY_INFORMATION Information, PSECURITY_DESCRIPTOR Descriptor) {
    return Send(IRP_MJ_SET_SECURITY, 0, [&](FSTEST_IRP* irp) {
        irp->Stack()->Parameters.SetSecurity.SecurityInformation = Information;
        irp->Stack()->Parameters.SetSecurity.SecurityDescriptor = Descriptor;
    });
}

NTSTATUS TEST_OPEN::Flush() { return Send(IRP_MJ_FLUSH_BUFFERS, 0, [](FSTEST_IRP*) {}); }

std::unique_ptr<FSTEST_IRP> TEST_OPEN::StartNotify(ULONG Filter, BOOLEAN WatchTree, ULONG Length) {
    // The buffer belongs to this open, not to the returned IRP. The open must therefore stay alive
    // until the request has ended and Changes has read the records.
    buffers_.push_back(std::make_unique<std::vector<UCHAR>>(Length));
    std::vector<UCHAR>* buffer = buffers_.back().get();
    return Start(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY, [&](FSTEST_IRP* irp) {
        irp->Stack()->Flags = WatchTree ? SL_WATCH_TREE : 0;
        irp->Irp()->UserBuffer = buffer->data();
        irp->Stack()->Parameters.NotifyDirectory.Length = Length;
        irp->Stack()->Parameters.NotifyDirectory.CompletionFilter = Filter;
    });
}

std::unique_ptr<FSTEST_IRP> TEST_OPEN::StartLock(LONGLONG Offset, LONGLONG Length, BOOLEAN Exclusive,
                                                 BOOLEAN FailImmediately) {
    // The lock request carries a pointer to its length, not the value. Each length is allocated
    // separately because growth of lengths_ moves the owning pointers but not the values, so
    // addresses held by earlier waiting locks stay valid.
    lengths_.push_back(std::make_unique<LARGE_INTEGER>());
    lengths_.back()->QuadPart = Length;
    PLARGE_INTEGER length = lengths_.back().get();
    return Start(IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK, [&](FSTEST_IRP* irp) {
        irp->Stack()->Flags = (Exclusive ? SL_EXCLUSIVE_LOCK : 0) | (FailImmediately ? SL_FAIL_IMMEDIATELY : 0);
        irp->Stack()->Parameters.LockControl.Length = length;
        irp->Stack()->Parameters.LockControl.ByteOffset.QuadPart = Offset;
    });
}

NTSTATUS TEST_OPEN::Unlock(LONGLONG Offset, LONGLONG Length) {
    LARGE_INTEGER length;
    length.QuadPart = Length;
    return Send(IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_SINGLE, [&](FSTEST_IRP* irp) {
        irp->Stack()->Parameters.LockControl.Length = &length;
        irp->Stack()->Parameters.LockControl.ByteOffset.QuadPart = Offset;
    });
}

// Passes no buffers or lengths, so it suits control codes that exchange no data.
std::unique_ptr<FSTEST_IRP> TEST_OPEN::StartFsControl(ULONG Code) {
    return Start(IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST,
                 [&](FSTEST_IRP* irp) { irp->Stack()->Parameters.FileSystemControl.FsControlCode = Code; });
}

// Wait for the request before calling this, as nothing here does. A failed request gives an empty
// list, and so does one that succeeded with zero bytes, which is how a notification reports
// changes that did not fit.
std::vector<std::pair<ULONG, std::u16string>> TEST_OPEN::Changes(FSTEST_IRP* Irp) {
    std::vector<std::pair<ULONG, std::u16string>> changes;
    auto buffer = (PUCHAR)Irp->Irp()->UserBuffer;
    if (!NT_SUCCESS(Irp->Status()) || !Irp->Information()) return changes;
    for (ULONG offset = 0;;) {
        auto record = (PFILE_NOTIFY_INFORMATION)(buffer + offset);
        changes.push_back({record->Action, std::u16string((const char16_t*)record->FileName,
                                                          record->FileNameLength / sizeof(WCHAR))});
        if (!record->NextEntryOffset) break;
        // The step is relative to the current record, not to the start of the buffer: steps of 24
        // and then 32 put the third record at 56.
        offset += record->NextEntryOffset;
    }
    return changes;
}

std::vector<std::u16string> TestListedNames(FILE_INFORMATION_CLASS Class, const std::vector<UCHAR>& Buffer) {
    std::vector<std::u16string> names;
    if (Buffer.empty()) return names;
    for (ULONG offset = 0;;) {
        const UCHAR* entry = Buffer.data() + offset;
        // The directory record layouts all begin with NextEntryOffset, so it can be read before
        // the class is looked at.
        ULONG next = *(const ULONG*)entry;
        ULONG length;
        const WCHAR* name;
        switch (Class) {
        case FileNamesInformation:
            length = ((PFILE_NAMES_INFORMATION)entry)->FileNameLength;
            name = ((PFILE_NAMES_INFORMATION)entry)->FileName;
            break;
        case FileIdBothDirectoryInformation:
            length = ((PFILE_ID_BOTH_DIR_INFORMATION)entry)->FileNameLength;
            name = ((PFILE_ID_BOTH_DIR_INFORMATION)entry)->FileName;
            break;
        case FileBothDirectoryInformation:
            length = ((PFILE_BOTH_DIR_INFORMATION)entry)->FileNameLength;
            name = ((PFILE_BOTH_DIR_INFORMATION)entry)->FileName;
            break;
        case FileFullDirectoryInformation:
            length = ((PFILE_FULL_DIR_INFORMATION)entry)->FileNameLength;
            name = ((PFILE_FULL_DIR_INFORMATION)entry)->FileName;
            break;
        // Any class without a case of its own is read with the FILE_DIRECTORY_INFORMATION layout,
        // so a class with a different layout needs a case here.
        default:
            length = ((PFILE_DIRECTORY_INFORMATION)entry)->FileNameLength;
            name = ((PFILE_DIRECTORY_INFORMATION)entry)->FileName;
        }
        // A cut-off entry still states its full name length, so the name is limited to the bytes
        // left in the buffer. A stated 40 bytes with 10 left yields 5 characters.
        ULONG room = (ULONG)(Buffer.size() - ((const UCHAR*)name - Buffer.data()));
        names.push_back(std::u16string((const char16_t*)name, std::min(length, room) / sizeof(WCHAR)));
        if (!next) break;
        offset += next;
    }
    return names;
}

void HostFsTest::SetUp() {
    // The machine has to be set up first, because Mount runs on one of its system threads and
    // looks up its devices.
    MachineTest::SetUp();
    Mount();
}

void HostFsTest::TearDown() {
    // volume_ is still NULL if mounting failed. The reference is dropped while the machine can
    // still run system threads, so before the base class tears it down.
    if (volume_) Run([&] { ObDereferenceObject(volume_); });
    volume_ = NULL;
    MachineTest::TearDown();
}

// Mounts the system disk as the I/O manager's first create on it would.
void HostFsTest::Mount() {
    Run([&] {
        auto disk = (PDEVICE_OBJECT)TestReferenceByName(u"\\Device\\HarddiskVolume1");
        auto control = (PDEVICE_OBJECT)TestReferenceByName(u"\\FileSystem\\HostFsControl");
        // This assertion leaves the lambda only, not the test; in that case volume_ stays NULL.
        ASSERT_TRUE(disk && control);
        // A volume that is already mounted gets no second mount request. The request goes to the
        // control device without a file object, as no file is open yet.
        if (!(disk->Vpb->Flags & VPB_MOUNTED)) {
            FSTEST_IRP irp(control, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, NULL);
            irp.Stack()->Parameters.MountVolume.Vpb = disk->Vpb;
            irp.Stack()->Parameters.MountVolume.DeviceObject = disk;
            irp.Call();
            EXPECT_TRUE(irp.WaitCompleted());
            EXPECT_EQ(irp.Status(), STATUS_SUCCESS);
        }
        volume_ = disk->Vpb->DeviceObject;
        // The fixture takes its own reference, which every TEST_OPEN made on volume_ relies on.
        // TearDown or RebootMachine releases it.
        ObReferenceObject(volume_);
        ObDereferenceObject(disk);
        ObDereferenceObject(control);
    });
}

// The old device pointer does not survive the reboot, so opens made on it must be gone before this
// call. Clearing volume_ keeps TearDown from releasing it twice if the new mount fails.
void HostFsTest::RebootMachine() {
    Run([&] { ObDereferenceObject(volume_); });
    volume_ = NULL;
    Reboot();
    Mount();
}

// Send and Create write members such as information_ and name_ without a lock, so each body should
// use a TEST_OPEN of its own.
void HostFsTest::Race(const std::vector<std::function<void()>>& Bodies) {
    FsTestRace([&](std::function<void()> Body) { RunAsSystemThread(Body); }, Bodies);
}

void HostFsTest::MakeDirectory(const std::u16string& Name) {
    TEST_OPEN dir(volume_);
    TEST_CREATE args;
    // An existing name makes this fail rather than being opened. The new directory is closed when
    // dir goes out of scope.
    args.Disposition = FILE_CREATE;
    args.Options = FILE_DIRECTORY_FILE;
    ASSERT_EQ(dir.Create(Name, args), STATUS_SUCCESS);
}

void HostFsTest::MakeFile(const std::u16string& Name, const std::string& Data) {
    TEST_OPEN file(volume_);
    TEST_CREATE args;
    // Replaces the contents of a file that already exists. With empty Data no write is sent, and
    // the file is left at zero length.
    args.Disposition = FILE_OVERWRITE_IF;
    ASSERT_EQ(file.Create(Name, args), STATUS_SUCCESS);
    if (!Data.empty()) {
        ASSERT_EQ(file.Write(0, Data), STATUS_SUCCESS);
    }
}
