// Volumes mounted as Windows mounts them: a serving process creates a storage through the
// bus device and mounts its media, one of its threads serves the channel the mount made
// (answering the raw request records), and a program's open of the storage has the I/O
// manager mount the volume, the file system asking the serving process for the label.
#pragma once

#include <busfdo.h>
#include <storpdo.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "storage_test.h"

// What the serving thread answers to the label request.
struct LABEL_ANSWER {
    ULONG Serial = 0x1234ABCD;
    std::u16string Label = u"Vexo";
    ULONG ReplyStatus = 0;         // a Windows error code
    ULONG ReturnedLength = ~0u;    // the label's bytes unless set
};

// A storage of the bus with its media mounted by its own serving process, whose serving
// thread answers every request from a host thread of the test: the disk size, the label as
// set, and anything else with ERROR_INVALID_FUNCTION.
struct BUS_STORAGE {
    ULONG Id = 0;
    PDEVICE_OBJECT Device = nullptr;  // referenced
    PEPROCESS Server = nullptr;
    HANDLE Bus = NULL;  // the serving process's handles
    HANDLE Storage = NULL;
    HANDLE Channel = NULL;
    HANDLE Mount = NULL;  // the bus handle the mount returned, on which it is completed
    std::unique_ptr<SERVING_THREAD> Serving;

    std::mutex Lock;
    LABEL_ANSWER Answer;  // under Lock
    // Requests other than the volume's size and label go to OnRequest, set under Lock, when
    // it takes them (TRUE): it leaves the reply in the record and its data and answers the
    // Windows error code in Reply. Otherwise kind 1 is answered with the next handle context
    // (from 0x100) and any other kind with ERROR_INVALID_FUNCTION. Creates counts the kind-1
    // requests, LastCreate keeps the last one as it came.
    std::function<BOOLEAN(SERVING_THREAD*, UMCB_REQUEST_RECORD&, ULONG* Reply)> OnRequest;
    std::atomic<ULONG> Creates{0};
    UMCB_REQUEST_RECORD LastCreate = {};  // under Lock
    std::atomic<ULONG> LabelRequests{0};
    std::atomic<ULONG> LabelParameterCount{0};  // of the last label request
    std::atomic<BOOLEAN> Stop{FALSE};
    std::thread Loop;
    std::unique_ptr<SERVING_THREAD> Second;  // only when added
    std::thread SecondLoop;

    VOID SetAnswer(const LABEL_ANSWER& Answer);
    // Another thread of the serving process serves the channel, answering as the first does.
    VOID AddServingThread();
    // The serving loops end and the serving threads with them.
    VOID StopServing();
};

// A program's call on a thread of its own, for calls that wait for the serving process.
class PROGRAM_CALL {
public:
    PROGRAM_CALL(PEPROCESS Process, std::function<NTSTATUS()> Body);
    ~PROGRAM_CALL();
    PROGRAM_CALL(const PROGRAM_CALL&) = delete;
    PROGRAM_CALL& operator=(const PROGRAM_CALL&) = delete;
    // The call's status, or STATUS_TIMEOUT while it runs after the host milliseconds.
    NTSTATUS Wait(ULONG HostMs = 10000);

private:
    std::function<NTSTATUS()> Body_;
    std::atomic<NTSTATUS> Status_{STATUS_PENDING};
    PETHREAD Thread_ = nullptr;
};

struct OPEN_ANSWER {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    HANDLE Handle = NULL;
};

// NtCreateFile of a name (relative to the handle Related when given) as a program makes it,
// synchronous, on its own copies of the arguments.
OPEN_ANSWER ProgramCreate(const std::u16string& Path, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                          ULONG Options, ULONG Attributes = 0, HANDLE Related = NULL, BOOLEAN Synchronous = TRUE);

// The bus device's link, and a program's open of a name and its control calls (device or
// file system control by the code's device type) on its own copies of the buffers.
std::u16string BusLinkName();
NTSTATUS OpenByName(const std::u16string& Path, ACCESS_MASK Access, PHANDLE Handle,
                    ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT);
NTSTATUS Control(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output, ULONG OutputLength);

// A handle record of the volume itself on a file object counted in the VPB, as the volume
// open makes it (the open comes with create), and its removal; from kernel threads.
PFILE_OBJECT OpenVolumeHandle(PVCB Vcb, PDEVICE_OBJECT StorageDevice);
VOID CloseVolumeHandle(PVCB Vcb, PFILE_OBJECT FileObject);

class VolumeMountTest : public StorageTest {
protected:
    void TearDown() override;

    // A storage created and its media mounted by a new serving process, whose serving thread
    // is attached and waits for the driver's first request.
    // The serving process is an administrator's, or LocalSystem's when asked; when asked, the
    // storage is a disk reported to Plug and Play with the characteristics (a removable one,
    // on which the disk class driver makes its partition device at once, unless told).
    BUS_STORAGE* CreateBusStorage(const STORAGE_MOUNT_PARAMETERS& Block = MountBlock(), BOOLEAN LocalSystem = FALSE,
                                  BOOLEAN Pnp = FALSE, USHORT PnpCharacteristics = FILE_REMOVABLE_MEDIA);
    // The storage's global link, "\??\{bus}#<id>".
    static std::u16string StorageLink(const BUS_STORAGE& Storage);
    // A program's open of the storage as a directory, which mounts the volume and is then
    // refused with STATUS_NOT_A_DIRECTORY: the volume holds no open of it afterwards.
    std::unique_ptr<PROGRAM_CALL> OpenVolume(const BUS_STORAGE& Storage);
    // Opened by a program, which mounts it; the volume.
    PVCB Mount(BUS_STORAGE* Storage);
    static PVCB MountedVcb(const BUS_STORAGE& Storage);
    // The volumes on the storage invalidated as a caller of the file system's control device
    // does (FSCTL_INVALIDATE_VOLUMES, in kernel mode); its status.
    NTSTATUS InvalidateVolumes(const BUS_STORAGE& Storage);
    // The serving process ends and its storage goes with it.
    VOID EndStorage(BUS_STORAGE* Storage);
    static ULONG CountVolumes();
    // Whether the bus has no storage of the id any more.
    static BOOLEAN IsOffTheBus(ULONG Id);

    std::vector<std::unique_ptr<BUS_STORAGE>> storages_;
    PEPROCESS program_ = nullptr;
};
