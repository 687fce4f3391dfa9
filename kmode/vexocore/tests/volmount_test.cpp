/*
 * Creates storages on the storage bus, serves them from host threads and lets tests open their
 * volumes by name as a program would. CreateBusStorage mounts the media inside a server process
 * and starts a loop that takes each request, fills the reply into its block and hands it back.
 * Mount opens the volume from a second process, which makes the system mount it, and returns the
 * resulting VCB. The loops and the test share the label answer, the counters and the request hook
 * in BUS_STORAGE, guarded by its Lock. For each storage, TearDown invalidates the volumes while
 * the loops still run and only then ends the storage.
 */
#include "volmount_test.h"

#include <cstring>

std::u16string BusLinkName() {
    UNICODE_STRING link;
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\");
    EXPECT_EQ(FormatGuidString(&FsStorLibBusGuid, &prefix, NULL, STORLIB_POOL_TAG, &link), STATUS_SUCCESS);
    std::u16string path(link.Buffer, link.Length / sizeof(WCHAR));
    // The string's buffer belongs to the caller of FormatGuidString and goes back to the pool
    // under the tag it was allocated with, once the text has been copied.
    ExFreePoolWithTag(link.Buffer, STORLIB_POOL_TAG);
    return path;
}

OPEN_ANSWER ProgramCreate(const std::u16string& Path, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                          ULONG Options, ULONG Attributes, HANDLE Related, BOOLEAN Synchronous) {
    UserBuffer<WCHAR> name = UserString(Path);
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, Related, NULL);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    UserBuffer<HANDLE> handle;
    OPEN_ANSWER answer;
    // SYNCHRONIZE is added to every request because a synchronous open is refused without it. The
    // name, status block and handle lie in user buffers, as they would for a program's own call.
    answer.Status = NtCreateFile(handle, Access | SYNCHRONIZE, &attributes, iosb, NULL, Attributes, Share,
                                 Disposition, Options | (Synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0), NULL, 0);
    answer.Information = iosb->Information;
    answer.Handle = *handle;
    return answer;
}

// FILE_OPEN means that a missing name fails and nothing is created.
NTSTATUS OpenByName(const std::u16string& Path, ACCESS_MASK Access, PHANDLE Handle, ULONG Options) {
    OPEN_ANSWER answer = ProgramCreate(Path, Access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, Options);
    *Handle = answer.Handle;
    return answer.Status;
}

NTSTATUS Control(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output, ULONG OutputLength) {
    // An empty side still gets a one-byte buffer, so the allocation is never of size zero, but the
    // call below passes NULL for it.
    UserBuffer<UCHAR> input(InputLength ? InputLength : 1);
    UserBuffer<UCHAR> output(OutputLength ? OutputLength : 1);
    if (InputLength) std::memcpy(input, Input, InputLength);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    // File system codes go as file system control requests, as DeviceIoControl sends them.
    auto send = DEVICE_TYPE_FROM_CTL_CODE(Code) == FILE_DEVICE_FILE_SYSTEM ? NtFsControlFile : NtDeviceIoControlFile;
    NTSTATUS status = send(Handle, NULL, NULL, NULL, iosb, Code, InputLength ? (PVOID)input : NULL, InputLength,
                           OutputLength ? (PVOID)output : NULL, OutputLength);
    // Copied back whatever the status, so a caller can also look at what a failed request left in
    // its output.
    if (OutputLength) std::memcpy(Output, output, OutputLength);
    return status;
}

// A handle of the volume itself as the volume open makes it (the open comes with create): a
// file object counted in the VPB, with its handle record in the volume's list.
PFILE_OBJECT OpenVolumeHandle(PVCB Vcb, PDEVICE_OBJECT StorageDevice) {
    PFILE_OBJECT fileObject = IoCreateStreamFileObject(NULL, StorageDevice);
    // A context on the stack with only the volume filled in is enough for making the handle
    // record; no IRP stands behind it.
    IRP_CONTEXT context = {};
    context.Vcb = Vcb;
    PCCB ccb = FsCreateCcb(&context, NULL, fileObject);
    ccb->Flags |= CCB_FLAG_MANAGE_VOLUME;
    FsSetFileObject(fileObject, UserVolumeOpen, Vcb, ccb);
    // The handle list and OpenFileCount change together under the volume's exclusive resource, so
    // others who hold it never see one without the other.
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    InsertTailList(&Vcb->VolumeCcbList, &ccb->CcbLinks);
    Vcb->OpenFileCount++;
    ExReleaseResourceLite(&Vcb->Resource);
    return fileObject;
}

// Undoes OpenVolumeHandle in the reverse order, with the same Vcb. The record leaves the list
// before it is deleted, and the file object is cleared before its last reference goes, so that the
// close which follows finds no pointer to the deleted record.
VOID CloseVolumeHandle(PVCB Vcb, PFILE_OBJECT FileObject) {
    PCCB ccb = (PCCB)FileObject->FsContext2;
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    RemoveEntryList(&ccb->CcbLinks);
    Vcb->OpenFileCount--;
    ExReleaseResourceLite(&Vcb->Resource);
    FsSetFileObject(FileObject, UnopenedFileObject, NULL, NULL);
    FsDeleteCcb(NULL, ccb);
    ObDereferenceObject(FileObject);
}

namespace {

constexpr ULONG ErrorInvalidFunction = 1;
// With the 512-byte sectors of CreateBusStorage this is 0x10000 * 512 bytes, or 32 MB, of which
// the size reply reports half as free.
constexpr ULONGLONG DiskSectors = 0x10000;

// The answer to the request the thread holds, left in its block.
VOID Answer(BUS_STORAGE* Storage, SERVING_THREAD* Serving) {
    UMCB_REQUEST_RECORD& request = Serving->Request();
    // The block is used again for each request and would otherwise keep the error of the last
    // reply.
    Serving->Block->ReplyStatus = 0;
    switch (request.Kind) {
    case UMCB_REQ_GET_VOLUME_SIZE:
        request.FileContext = DiskSectors;
        request.HandleContext = DiskSectors / 2;
        return;
    case UMCB_REQ_GET_VOLUME_LABEL: {
        std::lock_guard<std::mutex> guard(Storage->Lock);
        const LABEL_ANSWER& answer = Storage->Answer;
        Storage->LabelParameterCount = request.ParameterCount;
        if (request.ParameterCount == 1) {
            // Never writes more than the parameter can hold: "DATA" in a 64-byte parameter copies
            // 8 bytes, and in a 6-byte one just "DAT".
            ULONG bytes = (ULONG)std::min<size_t>(answer.Label.size() * sizeof(WCHAR), request.Parameters[0].Length);
            std::memcpy(Serving->ParameterData(0), answer.Label.data(), bytes);
            // ~0u means that the true byte count is reported. Any other value is sent as it
            // stands, which lets a test claim a length that differs from what was written.
            request.Parameters[0].Length = answer.ReturnedLength != ~0u ? answer.ReturnedLength : bytes;
        }
        request.FileContext = answer.Serial;
        Serving->Block->ReplyStatus = answer.ReplyStatus;
        Storage->LabelRequests++;
        return;
    }
    default: {
        std::lock_guard<std::mutex> guard(Storage->Lock);
        ULONG count = 0;
        if (request.Kind == UMCB_REQ_CREATE_FILE) {
            Storage->LastCreate = request;
            count = ++Storage->Creates;
        }
        ULONG reply = 0;
        // The hook sees the request first and, by returning true, takes over the reply, with
        // success unless it sets an error. It runs with Lock held, so it must not call SetAnswer
        // or take the lock again, which would deadlock.
        if (Storage->OnRequest && Storage->OnRequest(Serving, request, &reply)) {
            Serving->Block->ReplyStatus = reply;
        } else if (request.Kind == UMCB_REQ_CREATE_FILE) {
            // Creates are numbered from 1, so the first handle context is 0x101, the next 0x102,
            // and no two files of a storage share one.
            request.HandleContext = 0x100 + count;
        } else {
            Serving->Block->ReplyStatus = ErrorInvalidFunction;
        }
    }
    }
}

VOID ServeLoop(BUS_STORAGE* Storage, SERVING_THREAD* Serving) {
    while (!Storage->Stop) {
        // The short wait bounds how long StopServing takes, since Stop is looked at only between
        // waits.
        NTSTATUS status = Serving->WaitCall(50);
        if (status == STATUS_TIMEOUT) continue;
        // A test that makes allocations fail may take the exchange call's own: it is made
        // again with the same answer.
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            Serving->StartExchange();
            continue;
        }
        // Any other failure means that the exchange can't go on, so the thread ends instead of
        // spinning on the same error.
        if (!NT_SUCCESS(status)) return;
        Answer(Storage, Serving);
        Serving->StartExchange();
    }
}

// Attached and waiting for its first request, served from a host thread of its own.
VOID StartServing(BUS_STORAGE* Storage, std::unique_ptr<SERVING_THREAD>* Serving, std::thread* Loop) {
    *Serving = std::make_unique<SERVING_THREAD>(Storage->Server, Storage->Channel);
    // ServeLoop begins by waiting, so the first exchange has to be started here, before the loop's
    // thread exists.
    EXPECT_EQ((*Serving)->AttachStatus(), STATUS_SUCCESS);
    (*Serving)->StartExchange();
    *Loop = std::thread(ServeLoop, Storage, Serving->get());
}

}  // namespace

// The answer is replaced as a whole under the lock, so a label request gets either the old one or
// the new one, never the label of one with the serial of the other.
VOID BUS_STORAGE::SetAnswer(const LABEL_ANSWER& NewAnswer) {
    std::lock_guard<std::mutex> guard(Lock);
    Answer = NewAnswer;
}

// The second thread attaches to the same channel and replies from the same answers and counters,
// so two requests can be held at once.
VOID BUS_STORAGE::AddServingThread() { StartServing(this, &Second, &SecondLoop); }

// The loops are joined before their SERVING_THREAD objects are destroyed, because they use them
// through plain pointers. A loop that was never started isn't joinable and is skipped.
VOID BUS_STORAGE::StopServing() {
    Stop = TRUE;
    if (Loop.joinable()) Loop.join();
    if (SecondLoop.joinable()) SecondLoop.join();
    Serving.reset();
    Second.reset();
}

// The thread works on this object's Body_ and Status_ through a captured pointer, so the object
// must stay in place until the thread has ended.
PROGRAM_CALL::PROGRAM_CALL(PEPROCESS Process, std::function<NTSTATUS()> Body) : Body_(std::move(Body)) {
    EXPECT_EQ(PlatStartThreadInProcess(Process, [this] { Status_ = Body_(); }, &Thread_), STATUS_SUCCESS);
}

PROGRAM_CALL::~PROGRAM_CALL() {
    if (!Thread_) return;
    // Waits without a limit, even after Wait has timed out, because the thread still writes to
    // Status_.
    KeWaitForSingleObject(Thread_, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Thread_);
}

// STATUS_PENDING stands for a body still running, so a body must not return it as its result. A
// timeout stops nothing, and a later call can still collect the status.
NTSTATUS PROGRAM_CALL::Wait(ULONG HostMs) {
    BOOLEAN ended = Eventually([this] { return Status_ != STATUS_PENDING; }, HostMs);
    return ended ? Status_.load() : STATUS_TIMEOUT;
}

void VolumeMountTest::TearDown() {
    if (MachineIsBooted()) {
        for (std::unique_ptr<BUS_STORAGE>& storage : storages_) {
            // A test may have ended a storage itself, and EndStorage marks that by clearing
            // Server.
            if (storage->Server != nullptr) {
                EXPECT_EQ(InvalidateVolumes(*storage), STATUS_SUCCESS);
                EndStorage(storage.get());
            }
        }
        // A volume goes with its last close, which may come a moment after its storage (a
        // stream file's close from the cache's threads); one that stays is a leak.
        EXPECT_TRUE(Eventually([] { return CountVolumes() == 0; })) << "a volume outlived its storage";
        if (program_ != nullptr) PlatTerminateProcess(program_, STATUS_SUCCESS);
    }
    StorageTest::TearDown();
}

BUS_STORAGE* VolumeMountTest::CreateBusStorage(const STORAGE_MOUNT_PARAMETERS& Block, BOOLEAN LocalSystem,
                                               BOOLEAN Pnp, USHORT PnpCharacteristics) {
    // The records are held by pointer, so the one returned here stays valid when more storages are
    // added. The fixture keeps ownership.
    storages_.push_back(std::make_unique<BUS_STORAGE>());
    BUS_STORAGE* storage = storages_.back().get();
    storage->Server = CreateProcess({.ImageName = u"server.exe", .Administrator = TRUE, .LocalSystem = LocalSystem});
    EXPECT_NE(storage->Server, nullptr);
    // The handles opened here belong to the server process and mean nothing in another, so
    // whatever uses them later must run in that process too.
    PlatRunInProcess(storage->Server, [&] {
        ASSERT_EQ(OpenByName(BusLinkName(), FILE_READ_DATA | FILE_WRITE_DATA, &storage->Bus), STATUS_SUCCESS);
        StorLibCreateStorageRequest request = {};
        request.DeviceType = FILE_DEVICE_DISK | (Pnp ? STORLIB_DEVICE_TYPE_PNP : 0);
        request.Characteristics = Pnp ? PnpCharacteristics : 0;
        request.SectorSize = 512;
        ASSERT_EQ(Control(storage->Bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &storage->Id,
                          sizeof(storage->Id)),
                  STATUS_SUCCESS);
        std::u16string link = StorageLink(*storage);
        // The open request is a fixed header with the link's characters right behind it. The
        // header gives their length in bytes, and no terminator is sent.
        std::vector<UCHAR> open(sizeof(StorLibOpenDeviceRequest) + link.size() * sizeof(WCHAR));
        StorLibOpenDeviceRequest header = {SYNCHRONIZE, (USHORT)(link.size() * sizeof(WCHAR))};
        std::memcpy(open.data(), &header, sizeof(header));
        std::memcpy(open.data() + sizeof(header), link.data(), link.size() * sizeof(WCHAR));
        ULONG handle = 0;
        ASSERT_EQ(Control(storage->Bus, IOCTL_STORLIB_OPEN_DEVICE, open.data(), (ULONG)open.size(), &handle,
                          sizeof(handle)),
                  STATUS_SUCCESS);
        // The driver returns handles as 32-bit values, which are widened here to the size of a
        // HANDLE.
        storage->Storage = (HANDLE)(ULONG_PTR)handle;
        ULONG answer[2] = {};
        ASSERT_EQ(Control(storage->Storage, IOCTL_STORLIB_MOUNT_MEDIA, &Block, sizeof(Block), answer, sizeof(answer)),
                  STATUS_SUCCESS);
        storage->Channel = (HANDLE)(ULONG_PTR)answer[0];
        storage->Mount = (HANDLE)(ULONG_PTR)answer[1];
    });
    // The lookup returns a referenced device, and EndStorage gives that reference back.
    storage->Device = BusFindStorageById(StorLibData.BusDevice, storage->Id);
    EXPECT_NE(storage->Device, nullptr);
    StartServing(storage, &storage->Serving, &storage->Loop);
    return storage;
}

// The storage's number follows the bus link in decimal, so storage 12 ends in "#12".
std::u16string VolumeMountTest::StorageLink(const BUS_STORAGE& Storage) {
    std::string number = std::to_string(Storage.Id);
    return BusLinkName() + u"#" + std::u16string(number.begin(), number.end());
}

std::unique_ptr<PROGRAM_CALL> VolumeMountTest::OpenVolume(const BUS_STORAGE& Storage) {
    if (program_ == nullptr) program_ = CreateProcess({.ImageName = u"reader.exe"});
    std::u16string link = StorageLink(Storage);
    // The link is captured by value because the program's thread outlives this function. The body
    // closes its own handle, so a successful open doesn't hold the volume afterwards.
    return std::make_unique<PROGRAM_CALL>(program_, [link] {
        HANDLE handle = NULL;
        NTSTATUS status = OpenByName(link, FILE_READ_DATA, &handle, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
        if (NT_SUCCESS(status)) NtClose(handle);
        return status;
    });
}

PVCB VolumeMountTest::Mount(BUS_STORAGE* Storage) {
    std::unique_ptr<PROGRAM_CALL> open = OpenVolume(*Storage);
    // The volume itself is no directory; the mount the open asked for stays.
    EXPECT_EQ(open->Wait(), STATUS_NOT_A_DIRECTORY);
    return MountedVcb(*Storage);
}

PVCB VolumeMountTest::MountedVcb(const BUS_STORAGE& Storage) {
    KIRQL irql;
    // The flag and the device pointer are read under the VPB lock, so they belong to the same
    // moment. No reference is taken, so the result is good only while the volume stays mounted;
    // null means that no volume is mounted.
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = Storage.Device->Vpb;
    PVCB vcb = (vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject ? (PVCB)vpb->DeviceObject->DeviceExtension : nullptr;
    IoReleaseVpbSpinLock(irql);
    return vcb;
}

NTSTATUS VolumeMountTest::InvalidateVolumes(const BUS_STORAGE& Storage) {
    NTSTATUS status = STATUS_PENDING;
    std::u16string link = StorageLink(Storage);
    RunAsProgram({.ImageName = u"services.exe", .LocalSystem = TRUE}, [&] {
        HANDLE device = NULL;
        // Asking for attributes alone opens the storage device directly, so this open doesn't
        // itself bring about the mount that is to be invalidated.
        status = OpenByName(link, FILE_READ_ATTRIBUTES, &device);
        if (!NT_SUCCESS(status)) return;
        HANDLE control = NULL;
        status = OpenByName(u"\\??\\torv6", FILE_READ_DATA, &control);
        if (NT_SUCCESS(status)) {
            // The control code takes the device's handle, as a 32-bit value, in its input buffer.
            // The device must therefore stay open until the call has returned.
            UserBuffer<ULONG> handle;
            *handle = (ULONG)(ULONG_PTR)device;
            UserBuffer<IO_STATUS_BLOCK> iosb;
            status = NtFsControlFile(control, NULL, NULL, NULL, iosb, FSCTL_INVALIDATE_VOLUMES, handle, sizeof(ULONG),
                                     NULL, 0);
            NtClose(control);
        }
        NtClose(device);
    });
    return status;
}

VOID VolumeMountTest::EndStorage(BUS_STORAGE* Storage) {
    // The loops stop first, since they work with the channel of the process that is ended below.
    Storage->StopServing();
    PlatRunInProcess(Storage->Server, [&] {
        Control(Storage->Storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0);  // the media may be gone already
        NtClose(Storage->Storage);
        EXPECT_EQ(Control(Storage->Bus, IOCTL_STORLIB_DESTROY_STORAGE, &Storage->Id, sizeof(Storage->Id), NULL, 0),
                  STATUS_SUCCESS);
    });
    PlatTerminateProcess(Storage->Server, STATUS_SUCCESS);
    // Tells TearDown that this storage is done with.
    Storage->Server = nullptr;
    // Our own reference must go before the wait below, or it could keep the device alive.
    if (Storage->Device != nullptr) ObDereferenceObject(Storage->Device);
    Storage->Device = nullptr;
    ULONG id = Storage->Id;
    EXPECT_TRUE(Eventually([id] { return IsOffTheBus(id); })) << "the storage outlived its serving process";
    // The channel's termination event goes with its last handle, which may come after the
    // storage has left the bus; the next storage may take the same id and name its event alike.
    std::u16string event = u"\\BaseNamedObjects\\" +
                           std::u16string(FsServiceName.Buffer, FsServiceName.Length / sizeof(WCHAR)) +
                           u"TerminationEvent";
    // The event's name ends in the storage's number in decimal, so storage 12 adds "12".
    for (char digit : std::to_string(id)) event += (char16_t)digit;
    EXPECT_TRUE(Eventually([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, event.c_str());
        PVOID object = nullptr;
        // Failing to find the name is the success looked for. When the event is still there, the
        // reference is dropped at once, so that the probe doesn't keep alive what it waits for.
        if (!NT_SUCCESS(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, ExEventObjectType, KernelMode,
                                                NULL, &object)))
            return (BOOLEAN)TRUE;
        ObDereferenceObject(object);
        return (BOOLEAN)FALSE;
    })) << "the storage's channel outlived it";
}

ULONG VolumeMountTest::CountVolumes() {
    ULONG count = 0;  // read while no mount runs
    // The list is circular and its head is no volume, so coming back to the head ends the count;
    // an empty list gives 0.
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink; entry != &FsData.VcbQueue; entry = entry->Flink) count++;
    return count;
}

BOOLEAN VolumeMountTest::IsOffTheBus(ULONG Id) {
    PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, Id);
    // The lookup's reference is returned on each try, or polling would itself hold the device.
    if (device != nullptr) ObDereferenceObject(device);
    return device == nullptr;
}
