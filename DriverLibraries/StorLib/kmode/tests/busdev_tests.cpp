// The bus device as user mode reaches it: opened by its link from a program, its control
// codes with their exact length rules, the checks of a storage's creation, the open for the
// caller, and the device's creation and deletion with the library.
#include <busfdo.h>
#include <eventlog.h>
#include <storlibp.h>
#include <vexoprocs.h>

#include "storlib_test.h"

#include <map>
#include <string>
#include <vector>

namespace {

const GUID BusGuid = {0x5B0D3E21, 0x7A44, 0x4C19, {0x8E, 0x02, 0x6D, 0x51, 0xA9, 0x3C, 0x10, 0xF7}};
const std::u16string BusGuidText = u"{5B0D3E21-7A44-4C19-8E02-6D51A93C10F7}";

NTSTATUS RouteToLibrary(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return StorLibDispatch(DeviceObject, Irp); }

struct IOCTL_RESULT {
    NTSTATUS Status;
    ULONG_PTR Information;
};

class BusDeviceTest : public StorLibTest {
protected:
    void SetUp() override {
        StorLibTest::SetUp();
        FsStorLibBusGuid = BusGuid;
        ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
        for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) driver_->MajorFunction[major] = RouteToLibrary;
        NTSTATUS status;
        RunAsSystemThread([&] { status = StorLibCreateBusFdo(NULL); });
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    PBusFdoExtension Bus() { return (PBusFdoExtension)StorLibData.BusDevice->DeviceExtension; }

    // Opens the bus device as user mode does, by its link.
    static HANDLE OpenBus() {
        std::u16string path = u"\\??\\" + BusGuidText;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE file = NULL;
        EXPECT_EQ(NtCreateFile(&file, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, (ULONG_PTR)FILE_OPENED);
        return file;
    }

    static IOCTL_RESULT Control(HANDLE Bus, ULONG Code, const void* Input, ULONG InputLength, void* Output,
                                ULONG OutputLength) {
        IO_STATUS_BLOCK iosb = {};
        NTSTATUS status =
            NtDeviceIoControlFile(Bus, NULL, NULL, NULL, &iosb, Code, (PVOID)Input, InputLength, Output, OutputLength);
        return {status, NT_SUCCESS(status) ? iosb.Information : 0};
    }

    // Runs Body as a program with a handle of the bus device.
    void WithBusHandle(std::function<void(HANDLE)> Body) {
        RunAsProgram({}, [&] {
            HANDLE bus = OpenBus();
            Body(bus);
            NtClose(bus);
        });
    }
};

StorLibCreateStorageRequest DiskRequest() {
    StorLibCreateStorageRequest request = {};
    request.DeviceType = FILE_DEVICE_DISK;
    request.SectorSize = 512;
    return request;
}

std::vector<UCHAR> OpenRequest(ACCESS_MASK Access, const std::u16string& Name) {
    std::vector<UCHAR> bytes(sizeof(StorLibOpenDeviceRequest) + Name.size() * sizeof(char16_t));
    StorLibOpenDeviceRequest header = {Access, (USHORT)(Name.size() * sizeof(char16_t))};
    memcpy(bytes.data(), &header, sizeof(header));
    memcpy(bytes.data() + sizeof(header), Name.data(), Name.size() * sizeof(char16_t));
    return bytes;
}

// The UniqueStorageIds values, name by name, as any reader of the registry sees them.
std::map<std::u16string, std::vector<UCHAR>> UniqueIdRecords() {
    HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\UniqueStorageIds");
    std::map<std::u16string, std::vector<UCHAR>> records;
    alignas(8) UCHAR buffer[1024];
    ULONG length;
    for (ULONG index = 0;
         ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS;
         index++) {
        auto value = (PKEY_VALUE_FULL_INFORMATION)buffer;
        std::u16string name(value->Name, value->NameLength / sizeof(WCHAR));
        records[name].assign(buffer + value->DataOffset, buffer + value->DataOffset + value->DataLength);
    }
    ZwClose(key);
    return records;
}

// An administrator's storage's identity: number 254, last used long ago.
void PutAdministratorsRecord() {
    HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\UniqueStorageIds");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"{0AD0AD00-0000-4000-8000-000000000001}");
    const char16_t data[] = u"0000000000001000\0fe\0";
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_MULTI_SZ, (PVOID)data, sizeof(data)), STATUS_SUCCESS);
    ZwClose(key);
}

NTSTATUS SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request of the major and minor function to the device, and answers its status.
NTSTATUS SendRequest(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor) {
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = Major;
    stack->MinorFunction = Minor;
    IoCallDriver(Device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

// Nothing lies below an unattached bus device to take Plug and Play, power or system control
// requests; the requests in flight are back to none after each.
TEST_F(BusDeviceTest, AnUnattachedBusAnswersThePlugAndPlayRequestsItself) {
    struct CASE {
        UCHAR Major;
        UCHAR Minor;
        NTSTATUS Expected;
    } cases[] = {
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_NOT_SUPPORTED},
        {IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_NOT_SUPPORTED},
        {IRP_MJ_POWER, 2, STATUS_NOT_SUPPORTED},  // set power,
        {IRP_MJ_SYSTEM_CONTROL, 0, STATUS_NOT_SUPPORTED},
        {IRP_MJ_READ, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_FLUSH_BUFFERS, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    RunAsSystemThread([&] {
        for (const CASE& c : cases) {
            EXPECT_EQ(SendRequest(StorLibData.BusDevice, c.Major, c.Minor), c.Expected) << (int)c.Major;
            EXPECT_EQ(Bus()->IoCount.Count, 1);
        }
    });
    EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
}

TEST_F(BusDeviceTest, ABusWithoutStoragesCountsNoneAndNamesNone) {
    WithBusHandle([&](HANDLE bus) {
        ULONG count = 0xFFFFFFFF;
        IOCTL_RESULT result = Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count, sizeof(count));
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(count, 0u);

        ULONG index = 0;
        StorageId id = 0;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &index, sizeof(index), &id, sizeof(id)).Status,
                  STATUS_ARRAY_BOUNDS_EXCEEDED);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_DESTROY_STORAGE, &id, sizeof(id), NULL, 0).Status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_INVALID_PARAMETER)
            << "the handle carries no pending mount";
        EXPECT_EQ(Control(bus, CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS), NULL, 0,
                          NULL, 0)
                      .Status,
                  STATUS_INVALID_DEVICE_REQUEST);
    });
    EXPECT_EQ(StorLibCountStorages(), 0u);
}

TEST_F(BusDeviceTest, EveryLengthRuleIsExact) {
    struct CASE {
        ULONG Code;
        ULONG Input;
        ULONG Output;
    } cases[] = {
        {IOCTL_STORLIB_GET_STORAGES_COUNT, 0, 3},      {IOCTL_STORLIB_GET_STORAGES_COUNT, 0, 8},
        {IOCTL_STORLIB_GET_STORAGES_COUNT, 4, 4},      {IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, 3, 4},
        {IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, 4, 5}, {IOCTL_STORLIB_DESTROY_STORAGE, 5, 0},
        {IOCTL_STORLIB_DESTROY_STORAGE, 4, 4},         {IOCTL_STORLIB_COMPLETE_MOUNT, 4, 0},
        {IOCTL_STORLIB_CREATE_STORAGE, 31, 4},         {IOCTL_STORLIB_CREATE_STORAGE, 32, 3},
        {IOCTL_STORLIB_CREATE_STORAGE, 33, 4},         {IOCTL_STORLIB_OPEN_DEVICE, 5, 4},
    };
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            UCHAR input[64] = {}, output[16] = {};
            StorLibCreateStorageRequest request = DiskRequest();
            memcpy(input, &request, sizeof(request));
            IOCTL_RESULT result = Control(bus, c.Code, input, c.Input, output, c.Output);
            EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER) << std::hex << c.Code << " " << c.Input << " " << c.Output;
            EXPECT_EQ(result.Information, 0u);
        }
    });
}

// No storage device is made yet: a request that passes every check of the bus reaches the
// storage's creation, which refuses it, and leaves no number taken, no operation counted and
// the UniqueStorageIds records as they were.
TEST_F(BusDeviceTest, CreateRequestsAreCheckedInOrderAndAFailedCreationLeavesNothingBehind) {
    struct CASE {
        ULONG DeviceType;
        USHORT Characteristics;
        ULONG SectorSize;
        USHORT CreationData;
        USHORT Trailing;
        NTSTATUS Expected;
    } cases[] = {
        {FILE_DEVICE_DISK, 0, 512, 0, 0, STATUS_NOT_IMPLEMENTED},
        {FILE_DEVICE_DISK, 0, 1024, 0, 0, STATUS_NOT_IMPLEMENTED},
        {FILE_DEVICE_DISK, 0, 4096, 0, 0, STATUS_NOT_IMPLEMENTED},
        {FILE_DEVICE_DISK, 0, 0, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 256, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 1000, 0, 0, STATUS_INVALID_PARAMETER},
        {FILE_DEVICE_DISK, 0, 8192, 0, 0, STATUS_INVALID_PARAMETER},
        {0x8007, 0, 512, 0, 0, STATUS_NOT_SUPPORTED},  // the bus is not attached
        {0x8005, 0, 8192, 0, 0, STATUS_INVALID_PARAMETER},  // the sector size first
        {FILE_DEVICE_CD_ROM, 0, 2048, 0, 0, STATUS_NOT_IMPLEMENTED},
        {FILE_DEVICE_TAPE, 0, 512, 0, 0, STATUS_NOT_IMPLEMENTED},
        {FILE_DEVICE_VIRTUAL_DISK, 0, 512, 0, 0, STATUS_NOT_IMPLEMENTED},
        {0x33, 0, 512, 0, 0, STATUS_INVALID_PARAMETER_1},
        {FILE_DEVICE_DISK, 0x000A, 512, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_CD_ROM, 0x0004, 2048, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_DISK, 0x0014, 512, 0, 0, STATUS_NOT_IMPLEMENTED},  // bit 4 dropped
        {FILE_DEVICE_DISK, 0x001A, 512, 0, 0, STATUS_INVALID_PARAMETER_2},
        {FILE_DEVICE_DISK, 0, 512, 8, 4, STATUS_NOT_IMPLEMENTED},  // creation data and trailing bytes counted
    };
    RunAsSystemThread([&] { PutAdministratorsRecord(); });
    std::map<std::u16string, std::vector<UCHAR>> before;
    RunAsSystemThread([&] { before = UniqueIdRecords(); });
    ASSERT_EQ(before.size(), 1u);
    ULONG index = 0;
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            UCHAR input[64] = {};
            StorLibCreateStorageRequest request = DiskRequest();
            request.DeviceType = c.DeviceType;
            request.Characteristics = c.Characteristics;
            request.SectorSize = c.SectorSize;
            request.CreationDataLength = c.CreationData;
            request.TrailingLength = c.Trailing;
            request.UniqueId = BusGuid;
            request.UniqueId.Data1 += index++;  // each a new unique id
            memcpy(input, &request, sizeof(request));
            StorageId id = 0xFFFFFFFF;
            IOCTL_RESULT result = Control(bus, IOCTL_STORLIB_CREATE_STORAGE, input,
                                          sizeof(request) + c.CreationData + c.Trailing, &id, sizeof(id));
            EXPECT_EQ(result.Status, c.Expected) << std::hex << c.DeviceType << " " << c.Characteristics << " "
                                                 << std::dec << c.SectorSize;
            EXPECT_EQ(result.Information, 0u);
        }
    });
    EXPECT_EQ(Bus()->OperationsInProgress, 0u);
    EXPECT_EQ(Bus()->StorageCount, 0u);
    for (ULONG word = 0; word < 7; word++) EXPECT_EQ(Bus()->DeviceNumberMap[word], 0u) << word;
    EXPECT_EQ(Bus()->DeviceNumberMap[7], 0x80000000u) << "only number 255";
    RunAsSystemThread([&] { EXPECT_EQ(UniqueIdRecords(), before); });
}

TEST_F(BusDeviceTest, AStoppedBusRefusesCreationsWithItsState) {
    Bus()->PnpState = BUS_STATE_STOPPED;
    WithBusHandle([&](HANDLE bus) {
        StorLibCreateStorageRequest request = DiskRequest();
        StorageId id;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                  STATUS_INVALID_DEVICE_STATE);
    });
    EXPECT_EQ(Bus()->OperationsInProgress, 0u);
    Bus()->PnpState = BUS_STATE_STARTED;
}

TEST_F(BusDeviceTest, TheOpenForTheCallerAnswersAHandleOfTheCallingProcess) {
    std::u16string busName = u"\\Device\\" + BusGuidText;
    WithBusHandle([&](HANDLE bus) {
        ULONG handle = 0;
        std::vector<UCHAR> request = OpenRequest(SYNCHRONIZE, busName);
        IOCTL_RESULT result =
            Control(bus, IOCTL_STORLIB_OPEN_DEVICE, request.data(), (ULONG)request.size(), &handle, sizeof(handle));
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, sizeof(ULONG));
        EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)handle), STATUS_SUCCESS) << "the handle is the caller's";

        struct CASE {
            ACCESS_MASK Access;
            std::u16string Name;
            ULONG ExtraInput;
            ULONG Output;
            NTSTATUS Expected;
        } cases[] = {
            {FILE_READ_DATA | SYNCHRONIZE, busName, 0, 4, STATUS_INVALID_PARAMETER},
            {GENERIC_READ, busName, 0, 4, STATUS_INVALID_PARAMETER},
            {SYNCHRONIZE, busName, 0, 8, STATUS_INVALID_PARAMETER},
            {SYNCHRONIZE, busName, 2, 4, STATUS_INVALID_PARAMETER},
            {0x001200A0, busName, 0, 4, STATUS_SUCCESS},
            {SYNCHRONIZE, u"\\Device\\NoSuchStorLibDevice", 0, 4, STATUS_OBJECT_NAME_NOT_FOUND},
        };
        for (const CASE& c : cases) {
            std::vector<UCHAR> input = OpenRequest(c.Access, c.Name);
            input.resize(input.size() + c.ExtraInput);
            ULONG output[2] = {};
            result = Control(bus, IOCTL_STORLIB_OPEN_DEVICE, input.data(), (ULONG)input.size(), output, c.Output);
            EXPECT_EQ(result.Status, c.Expected) << std::hex << c.Access;
            if (NT_SUCCESS(result.Status)) {
                EXPECT_EQ(NtClose((HANDLE)(ULONG_PTR)output[0]), STATUS_SUCCESS);
            }
        }
    });
}

TEST_F(BusDeviceTest, ASecondBusDeviceCollidesAndTheUnloadDeletesTheFirst) {
    PDEVICE_OBJECT first = StorLibData.BusDevice;
    NTSTATUS status;
    RunAsSystemThread([&] { status = StorLibCreateBusFdo(NULL); });
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(StorLibData.BusDevice, first);
    WithBusHandle([&](HANDLE) {});  // the link still leads to the first

    // The machine's verifier fails the test on a device or link left behind.
    StopLibrary();
}

TEST_F(BusDeviceTest, TheBusIsNotDeletedWhileItHoldsAStorageOrAnOperation) {
    for (PULONG held : {&Bus()->StorageCount, &Bus()->OperationsInProgress}) {
        *held = 1;
        RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(), STATUS_INVALID_DEVICE_STATE); });
        EXPECT_NE(StorLibData.BusDevice, nullptr);
        EXPECT_EQ(StorLibCountStorages(), Bus()->StorageCount);
        *held = 0;
    }
    WithBusHandle([&](HANDLE) {});
    RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(), STATUS_SUCCESS); });
    EXPECT_EQ(StorLibData.BusDevice, nullptr);
    EXPECT_EQ(StorLibCountStorages(), 0u);
    RunAsSystemThread([&] { EXPECT_EQ(BusDeleteFdo(), STATUS_SUCCESS) << "no bus device: nothing to delete"; });
}

// Creations on many threads at once each take a number and give it back.
TEST_F(BusDeviceTest, CreationsOnManyThreadsLeaveNoNumberAndNoOperationBehind) {
    constexpr ULONG Threads = 6, Rounds = 50;
    PEPROCESS process = CreateProcess();
    std::vector<PETHREAD> threads;
    std::vector<ULONG> refused(Threads, 0);
    for (ULONG t = 0; t < Threads; t++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(process,
                                           [&, t] {
                                               HANDLE bus = OpenBus();
                                               StorLibCreateStorageRequest request = DiskRequest();
                                               for (ULONG i = 0; i < Rounds; i++) {
                                                   StorageId id;
                                                   ULONG count;
                                                   if (Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request,
                                                               sizeof(request), &id, sizeof(id))
                                                           .Status == STATUS_NOT_IMPLEMENTED) {
                                                       refused[t]++;
                                                   }
                                                   Control(bus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count,
                                                           sizeof(count));
                                               }
                                               NtClose(bus);
                                           },
                                           &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    for (PETHREAD thread : threads) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
    for (ULONG t = 0; t < Threads; t++) EXPECT_EQ(refused[t], Rounds) << t;
    EXPECT_EQ(Bus()->OperationsInProgress, 0u);
    for (ULONG word = 0; word < 7; word++) EXPECT_EQ(Bus()->DeviceNumberMap[word], 0u) << word;
}

namespace {

class BusDeviceLogTest : public BusDeviceTest {
protected:
    void PrepareRoot() override {
        BusDeviceTest::PrepareRoot();
        for (const char16_t* path : {u"\\Registry\\Machine\\SOFTWARE\\Quillon",
                                     u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog"}) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE key;
            ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
            ULONG enabled = 1;
            UNICODE_STRING value;
            RtlInitUnicodeString(&value, u"Enabled");
            ZwSetValueKey(key, &value, 0, REG_DWORD, &enabled, sizeof(enabled));
            ZwClose(key);
        }
    }
    void SetUp() override {
        BusDeviceTest::SetUp();
        RunAsSystemThread([&] { EventLogRegisterSource(driver_, u"qlevtmsg.dll"); });
    }

    // The texts of the library's own entries: after the line, the build date and the source.
    static std::vector<std::string> LoggedTexts(NTSTATUS Status) {
        std::vector<std::string> texts;
        for (const ELF_RECORD& record : ElfReadLog(u"System")) {
            if (record.SourceName != u"storlibtest" || record.FinalStatus != Status) continue;
            const char* data = (const char*)record.Data.data();
            size_t offset = 4 + strlen(data + 4) + 1;
            std::string source = data + offset;
            offset += source.size() + 1;
            EXPECT_EQ(source, "busfdo.cpp");
            texts.push_back(offset < record.Data.size() ? std::string(data + offset) : std::string());
        }
        return texts;
    }
};

}  // namespace

// The failed creation's entry names what the storage was asked to be: its characteristics
// with only the low four bits kept.
TEST_F(BusDeviceLogTest, AFailedCreationLogsTheStorageItWasAskedFor) {
    WithBusHandle([&](HANDLE bus) {
        StorLibCreateStorageRequest request = DiskRequest();
        request.Characteristics = 0x0014;
        request.Options = 0x0005;
        request.SectorSize = 1024;
        StorageId id;
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                  STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(Control(bus, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(LoggedTexts(STATUS_NOT_IMPLEMENTED), std::vector<std::string>{"7, 0, 4, 5, 1024"});
    EXPECT_EQ(LoggedTexts(STATUS_INVALID_PARAMETER).size(), 1u) << "the refused mount completion";
}

namespace {

// A minute of the machine's clock passes in a second.
class BusRefusalLogTest : public BusDeviceLogTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = BusDeviceLogTest::BootOptions();
        options.ClockScale = 60;
        return options;
    }

    // Refused creations from one program, told apart from others' by their option bits.
    void Refuse(PEPROCESS Process, USHORT Options, ULONG Count) {
        PlatRunInProcess(Process, [&] {
            HANDLE bus = OpenBus();
            StorLibCreateStorageRequest request = DiskRequest();
            request.Options = Options;
            for (ULONG i = 0; i < Count; i++) {
                StorageId id;
                ASSERT_EQ(Control(bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &id, sizeof(id)).Status,
                          STATUS_NOT_IMPLEMENTED);
            }
            NtClose(bus);
        });
    }

    // The held-back counts of the records of one program's refusals, 0 for none.
    static std::vector<ULONG> HeldBackCounts(USHORT Options) {
        std::string text = "7, 0, 0, " + std::to_string(Options) + ", 512";
        std::vector<ULONG> counts;
        for (const std::string& logged : LoggedTexts(STATUS_NOT_IMPLEMENTED)) {
            if (logged.compare(0, text.size(), text) != 0) continue;
            std::string rest = logged.substr(text.size());
            if (rest.empty()) {
                counts.push_back(0);
                continue;
            }
            EXPECT_EQ(rest.substr(rest.find(' ', 2)), " more since the last") << logged;
            counts.push_back((ULONG)std::stoul(rest.substr(2)));
        }
        return counts;
    }
};

}  // namespace

// A standard user's program refusing the same request again and again gets a record per
// interval; every refusal is either written or counted in the next record, and another
// program's refusals of the same kind are written on their own.
TEST_F(BusRefusalLogTest, ARefusalOfOneKindFromOneProcessIsWrittenOncePerIntervalAndTheRestCounted) {
    PEPROCESS first = CreateProcess(), second = CreateProcess();
    constexpr ULONG Burst = 300;
    Refuse(first, 1, Burst);
    Refuse(second, 2, 20);
    RunAsSystemThread([&] {
        LARGE_INTEGER interval;
        interval.QuadPart = -61LL * 10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    Refuse(first, 1, 1);
    Refuse(second, 2, 1);

    struct EXPECTED {
        USHORT Options;
        ULONG Refused;
    } programs[] = {{1, Burst + 1}, {2, 21}};
    for (const EXPECTED& program : programs) {
        std::vector<ULONG> counts = HeldBackCounts(program.Options);
        ASSERT_GE(counts.size(), 2u) << program.Options;
        EXPECT_LT(counts.size(), 20u) << "not one record per refusal";
        EXPECT_EQ(counts[0], 0u) << "the first record is the first refusal";
        ULONG total = 0;
        for (ULONG count : counts) total += 1 + count;
        EXPECT_EQ(total, program.Refused) << program.Options;
    }
}
