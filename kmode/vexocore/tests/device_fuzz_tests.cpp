// Standard users' programs fuzz what the driver offers them, with fixed seeds and a bounded
// number of calls: every named device of the driver (control, bus, channel, and storages when
// there are any) with every control code it knows and random ones, through both control
// services, with every kind of bad buffer; and the request channel, with serving threads
// that answer requests with bad exchange blocks and answers. The machine must survive, every
// call must return, memory the callers may not write must stay as it was, and the driver must
// still answer afterwards.
//
// Other threads of the serving process exchange on the serving threads' handles while they
// serve, and serving threads hand in blocks and data buffers that cannot take a request
// (read-only, freed, another process's, none). Buffers may lie in another process's memory,
// over a whole pool block or in host memory no process was given (the host's heap, a
// writable static, a host thread's stack); none of them may be written.
//
// Kept out for now: buffers freed or unmapped while a call may still copy (the channel's own
// tests race that).
#include <busfdo.h>
#include <ntdddisk.h>
#include <ntddsnap.h>
#include <storlib.h>
#include <umcb.h>

#include "channel_test.h"
#include "torv6_test.h"

#include <host_stack.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONG BufferSize = 64 * 1024;
constexpr ULONG RacingOffset = BufferSize / 2;  // the half another thread keeps changing
constexpr ULONG PlainSize = RacingOffset / 2;   // what random contents fill, shared by the callers
constexpr ULONG SlotSize = 4096;                // then a slot of each caller's well-formed calls
constexpr ULONG ReadOnlySize = 16 * 1024;
constexpr ULONG PoolSize = 4096;
constexpr ULONG PoolTag = TORV_POOL_TAG('F', 'u', 'z', 'z');
constexpr UCHAR PoolPattern = 0xC3;
constexpr ULONG OthersSize = 16 * 1024;
constexpr UCHAR OthersPattern = 0x5A;
constexpr ULONG HostSize = HostThreadStack::Size;
constexpr UCHAR HostPattern = 0x3C;
UCHAR HostStatic[HostSize];  // a writable static of the host

const ULONG KnownCodes[] = {
    FSCTL_VEXO_PREPARE_UNLOAD,
    FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION,
    IOCTL_STORLIB_CREATE_STORAGE,
    IOCTL_STORLIB_DESTROY_STORAGE,
    IOCTL_STORLIB_GET_STORAGES_COUNT,
    IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX,
    IOCTL_STORLIB_OPEN_DEVICE,
    IOCTL_STORLIB_COMPLETE_MOUNT,
    IOCTL_STORLIB_QUERY_STORAGE_PDO,
    UMCB_IOCTL_ATTACH_THREAD,
    UMCB_IOCTL_EXCHANGE,
    UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME,
    UMCB_IOCTL_GET_ORIGINATOR_TOKEN,
    UMCB_IOCTL_RESET_TIMEOUT,
    UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID,
    UMCB_IOCTL_SET_MAX_WAITING_THREADS,
    UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID,
    UMCB_IOCTL_GET_THREAD_TOKEN,
    UMCB_IOCTL_GET_PROCESS_IMAGE_NAME,
    IOCTL_DISK_COPY_DATA,
    IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES,
};

// The memory of a fuzzing program: a buffer of its own (half of it changing all the time),
// read-only memory, memory it freed before the first call, a pool block of the kernel,
// memory of another process, and host memory: a heap block, a writable static, a host
// thread's stack.
struct FUZZ_MEMORY {
    PUCHAR Buffer = nullptr;
    PUCHAR ReadOnly = nullptr;
    PUCHAR Freed = nullptr;
    PUCHAR Pool = nullptr;
    PUCHAR Others = nullptr;
    PEPROCESS OtherProcess = nullptr;
    std::unique_ptr<UCHAR[]> HostHeap = std::make_unique<UCHAR[]>(HostSize);
    HostThreadStack HostStack{HostPattern};
    PUCHAR Host[3] = {HostHeap.get(), HostStatic, HostStack.Buffer()};

    FUZZ_MEMORY() {
        memset(HostHeap.get(), HostPattern, HostSize);
        memset(HostStatic, HostPattern, HostSize);
    }

    VOID AllocateOthers(PEPROCESS Other) {
        OtherProcess = Other;
        PlatRunInProcess(Other, [&] {
            Others = (PUCHAR)UmcbAllocateUserMemory(OthersSize);
            if (Others) RtlFillMemory(Others, OthersSize, OthersPattern);
        });
    }

    // Read-only memory first, before the process has had anything else at its address.
    VOID Allocate() {
        ReadOnly = (PUCHAR)UmcbAllocateUserMemory(ReadOnlySize, PAGE_READONLY);
        Buffer = (PUCHAR)UmcbAllocateUserMemory(BufferSize);
        Freed = (PUCHAR)UmcbAllocateUserMemory(BufferSize);
        UmcbFreeUserMemory(Freed);
        Pool = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, PoolSize, PoolTag);
        if (Pool) RtlFillMemory(Pool, PoolSize, PoolPattern);
    }

    // Nothing the caller may not write was written.
    VOID CheckUntouched() const {
        ULONG changedReadOnly = 0, changedPool = 0, changedOthers = 0, changedHost = 0;
        for (ULONG i = 0; i < ReadOnlySize; i++) changedReadOnly += ReadOnly[i] != 0;
        for (ULONG i = 0; i < PoolSize; i++) changedPool += Pool[i] != PoolPattern;
        for (ULONG i = 0; Others && i < OthersSize; i++) changedOthers += Others[i] != OthersPattern;
        for (PUCHAR host : Host) {
            for (ULONG i = 0; i < HostSize; i++) changedHost += host[i] != HostPattern;
        }
        EXPECT_EQ(changedReadOnly, 0u) << "bytes of read-only memory written";
        EXPECT_EQ(changedPool, 0u) << "bytes of a kernel pool block written";
        EXPECT_EQ(changedOthers, 0u) << "bytes of another process's memory written";
        EXPECT_EQ(changedHost, 0u) << "bytes of host memory written";
    }

    VOID Release() {
        if (Pool) ExFreePoolWithTag(Pool, PoolTag);
        if (Buffer) UmcbFreeUserMemory(Buffer);
        if (ReadOnly) UmcbFreeUserMemory(ReadOnly);
        if (Others) PlatRunInProcess(OtherProcess, [&] { UmcbFreeUserMemory(Others); });
    }
};

// One buffer argument: where it points and how long the call says it is.
struct FUZZ_BUFFER {
    PVOID Address;
    ULONG Length;
};

ULONG RandomLength(std::mt19937& Random, ULONG Limit) {
    const ULONG recordSizes[] = {sizeof(ULONG), sizeof(ULONGLONG), sizeof(GUID), sizeof(StorLibCreateStorageRequest),
                                 sizeof(UMCB_EXCHANGE_BLOCK)};
    switch (Random() % 5) {
    case 0:
        return Random() % 9;  // none, or shorter than any record
    case 1:
        return recordSizes[Random() % ARRAYSIZE(recordSizes)] + Random() % 3 - 1;
    case 2:
        return 1 + Random() % 64;
    case 3:
        return 1 + Random() % 4096;
    default:
        return 1 + Random() % Limit;
    }
}

// Half the time plain memory of the program, filled at random; else a bad buffer.
FUZZ_BUFFER RandomBuffer(std::mt19937& Random, const FUZZ_MEMORY& Memory) {
    switch (Random() % 2 ? 10 : Random() % 10) {
    case 0:
        return {nullptr, Random() % 2 ? 0 : RandomLength(Random, 4096)};
    case 1: {  // unaligned, inside the program's buffer
        ULONG offset = 1 + Random() % 7;
        return {Memory.Buffer + offset, RandomLength(Random, BufferSize - offset)};
    }
    case 2:
        return {Memory.Pool + Random() % 64, RandomLength(Random, PoolSize - 64)};
    case 3:
        return {Memory.Freed + Random() % 64, RandomLength(Random, BufferSize - 64)};
    case 4:
        return {Memory.ReadOnly + Random() % 64, RandomLength(Random, ReadOnlySize - 64)};
    case 5:  // wrapping around the end of the address space
        return {(PVOID)(~(ULONG_PTR)0 - Random() % 4096), (ULONG)(1 + Random() % 8192)};
    case 6: {  // changing while the driver reads it
        ULONG offset = RacingOffset + Random() % 256;
        return {Memory.Buffer + offset, RandomLength(Random, BufferSize - offset)};
    }
    case 7:
        return {Memory.Others + Random() % 64, RandomLength(Random, OthersSize - 64)};
    case 8:  // around a whole pool block
        return {Memory.Pool - 16, PoolSize + 32};
    case 9:
        return {Memory.Host[Random() % 3] + Random() % 64, RandomLength(Random, HostSize - 64)};
    default: {
        ULONG length = RandomLength(Random, PlainSize);
        for (ULONG i = 0; i < length; i++) Memory.Buffer[i] = (UCHAR)Random();
        return {Memory.Buffer, length};
    }
    }
}

ULONG RandomCode(std::mt19937& Random) {
    if (Random() % 3) return KnownCodes[Random() % ARRAYSIZE(KnownCodes)];
    const ULONG types[] = {FILE_DEVICE_FILE_SYSTEM, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_UNKNOWN,
                           FILE_DEVICE_VIRTUAL_DISK, FILE_DEVICE_DISK, (ULONG)(Random() & 0xFFFF)};
    return CTL_CODE(types[Random() % ARRAYSIZE(types)], Random() % 0x1000, Random() % 4, Random() % 4);
}

// A call the driver's length rules let through, so that its checks of the contents are
// reached: its input laid out in the program's buffer, an output of the length it asks.
struct FUZZ_CALL {
    ULONG Code;
    FUZZ_BUFFER Input;
    FUZZ_BUFFER Output;
};

FUZZ_CALL WellFormedCall(std::mt19937& Random, PUCHAR Slot, const std::vector<std::u16string>& Names) {
    PUCHAR in = Slot, out = Slot + SlotSize / 2;
    for (ULONG i = 0; i < 64; i++) in[i] = (UCHAR)Random();
    switch (Random() % 6) {
    case 0:
        return {IOCTL_STORLIB_GET_STORAGES_COUNT, {nullptr, 0}, {out, sizeof(ULONG)}};
    case 1:
        return {IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, {in, sizeof(ULONG)}, {out, sizeof(StorageId)}};
    case 2: {
        auto* request = (StorLibCreateStorageRequest*)in;
        request->CreationDataLength = request->TrailingLength = 0;
        return {IOCTL_STORLIB_CREATE_STORAGE, {in, sizeof(*request)}, {out, sizeof(StorageId)}};
    }
    case 3:
        return {IOCTL_STORLIB_DESTROY_STORAGE, {in, sizeof(StorageId)}, {nullptr, 0}};
    case 4:
        return {Random() % 2 ? IOCTL_STORLIB_COMPLETE_MOUNT : FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION,
                {nullptr, 0},
                {nullptr, 0}};
    default: {  // an open for the caller of one of the driver's devices, or of a name at random
        auto* request = (StorLibOpenDeviceRequest*)in;
        std::u16string name = Names[Random() % Names.size()];
        if (Random() % 3 == 0) name.resize(Random() % (name.size() + 1));
        request->DesiredAccess = (ULONG)Random() & 0x001200A0;
        request->NameLength = (USHORT)(name.size() * sizeof(WCHAR));
        RtlCopyMemory(request + 1, name.data(), request->NameLength);
        return {IOCTL_STORLIB_OPEN_DEVICE, {in, (ULONG)(sizeof(*request) + request->NameLength)}, {out, sizeof(ULONG)}};
    }
    }
}

// Count threads of the process, each running Body with its number; and the wait for them.
std::vector<PETHREAD> StartThreads(PEPROCESS Process, ULONG Count, std::function<VOID(ULONG)> Body) {
    std::vector<PETHREAD> threads;
    for (ULONG i = 0; i < Count; i++) {
        PETHREAD thread;
        EXPECT_EQ(PlatStartThreadInProcess(
                      Process, [Body, i] { Body(i); }, &thread),
                  STATUS_SUCCESS);
        if (thread) threads.push_back(thread);
    }
    return threads;
}

VOID WaitForThreads(const std::vector<PETHREAD>& Threads) {
    for (PETHREAD thread : Threads) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
}

// Another thread of the program keeps changing the racing half of its buffer.
class RACER {
public:
    RACER(PEPROCESS Process, PUCHAR Area, ULONG Length) {
        EXPECT_EQ(PlatStartThreadInProcess(
                      Process,
                      [this, Area, Length] {
                          for (ULONG i = 0; !Stop_; i++) ((volatile UCHAR*)Area)[(i * 7919) % Length] = (UCHAR)i;
                      },
                      &Thread_),
                  STATUS_SUCCESS);
    }
    ~RACER() {
        Stop_ = TRUE;
        if (!Thread_) return;
        KeWaitForSingleObject(Thread_, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Thread_);
    }

private:
    std::atomic<BOOLEAN> Stop_{FALSE};
    PETHREAD Thread_ = nullptr;
};

HANDLE OpenDevice(const std::u16string& Name, ULONG Options) {
    UserBuffer<WCHAR> text = UserString(Name);
    UNICODE_STRING name = {(USHORT)(Name.size() * sizeof(WCHAR)), (USHORT)(Name.size() * sizeof(WCHAR)), text};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    HANDLE handle = NULL;
    NTSTATUS status = NtCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &ioStatus,
                                   NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, Options, NULL, 0);
    return NT_SUCCESS(status) ? handle : NULL;
}

class DeviceFuzzTest : public Torv6Test {
protected:
    // The named devices of the driver.
    std::vector<std::u16string> DriverDeviceNames() {
        std::vector<std::u16string> names;
        PDRIVER_OBJECT driver = ReferenceDriverObject();
        if (!driver) return names;
        ULONG count = 0;
        IoEnumerateDeviceObjectList(driver, NULL, 0, &count);
        std::vector<PDEVICE_OBJECT> devices(count);
        EXPECT_EQ(IoEnumerateDeviceObjectList(driver, devices.data(), count * sizeof(PDEVICE_OBJECT), &count),
                  STATUS_SUCCESS);
        for (PDEVICE_OBJECT device : devices) {
            UCHAR buffer[512];
            ULONG length;
            auto* name = (POBJECT_NAME_INFORMATION)buffer;
            if (NT_SUCCESS(ObQueryNameString(device, name, sizeof(buffer), &length)) && name->Name.Length)
                names.emplace_back(name->Name.Buffer, name->Name.Length / sizeof(WCHAR));
            ObDereferenceObject(device);
        }
        ObDereferenceObject(driver);
        return names;
    }

    // A standard user's program with its memory and two handles on each named device.
    PEPROCESS OpenEveryDevice(const std::vector<std::u16string>& Names, FUZZ_MEMORY* Memory,
                              std::vector<HANDLE>* Handles) {
        PEPROCESS program = CreateProcess(), other = CreateProcess();
        if (!program || !other) return nullptr;
        Memory->AllocateOthers(other);
        PlatRunInProcess(program, [&] {
            Memory->Allocate();
            for (const std::u16string& name : Names) {
                for (ULONG options : {0u, (ULONG)FILE_SYNCHRONOUS_IO_NONALERT}) {
                    HANDLE handle = OpenDevice(name, options);
                    if (handle) Handles->push_back(handle);
                }
            }
        });
        return program;
    }
};

// One caller's calls, each on one of the handles, at random.
VOID CallAtRandom(const std::vector<HANDLE>& Handles, const FUZZ_MEMORY& Memory,
                  const std::vector<std::u16string>& Names, ULONG Calls, ULONG Caller,
                  std::atomic<ULONG>* Made = nullptr) {
    std::mt19937 random(20261227 + Caller);
    PUCHAR slot = Memory.Buffer + PlainSize + Caller * SlotSize;
    for (ULONG n = 0; n < Calls; n++) {
        HANDLE handle = Handles[random() % Handles.size()];
        FUZZ_CALL call = {RandomCode(random), RandomBuffer(random, Memory), RandomBuffer(random, Memory)};
        BOOLEAN wellFormed = random() % 4 == 0;
        if (wellFormed) call = WellFormedCall(random, slot, Names);
        IO_STATUS_BLOCK ioStatus = {};
        NTSTATUS status;
        if (random() % 4 == 0) {
            status = NtFsControlFile(handle, NULL, NULL, NULL, &ioStatus, call.Code, call.Input.Address,
                                     call.Input.Length, call.Output.Address, call.Output.Length);
        } else {
            status = NtDeviceIoControlFile(handle, NULL, NULL, NULL, &ioStatus, call.Code, call.Input.Address,
                                           call.Input.Length, call.Output.Address, call.Output.Length);
        }
        // An open for the caller hands the program a handle of its own.
        if (NT_SUCCESS(status) && wellFormed && call.Code == IOCTL_STORLIB_OPEN_DEVICE)
            NtClose((HANDLE)(ULONG_PTR) * (PULONG)call.Output.Address);
        if (Made) (*Made)++;
    }
}


}  // namespace

TEST_F(DeviceFuzzTest, StandardUsersCallingEveryDeviceWithBadBuffersLeaveTheDriverWorking) {
    constexpr ULONG Calls = 30000;
    constexpr ULONG Callers = 3;  // threads of one program, each with a slot of its own
    static_assert(PlainSize + Callers * SlotSize <= RacingOffset);
    std::vector<std::u16string> names = DriverDeviceNames();
    ASSERT_GE(names.size(), 3u) << "the control, bus and channel devices";
    FUZZ_MEMORY memory;
    std::vector<HANDLE> handles;
    PEPROCESS program = OpenEveryDevice(names, &memory, &handles);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(memory.Buffer && memory.ReadOnly && memory.Pool);
    ASSERT_GE(handles.size(), 2 * names.size()) << "a standard user opens each device";
    {
        RACER racer(program, memory.Buffer + RacingOffset, BufferSize - RacingOffset);
        WaitForThreads(StartThreads(program, Callers, [&](ULONG Caller) {
            CallAtRandom(handles, memory, names, Calls / Callers, Caller);
        }));
    }
    memory.CheckUntouched();
    // The bus still counts its storages for a caller that asks properly.
    std::u16string bus;
    for (const std::u16string& name : names) {
        if (name.find(u"{") != std::u16string::npos && name.find(u"}-") == std::u16string::npos) bus = name;
    }
    PlatRunInProcess(program, [&] {
        HANDLE handle = OpenDevice(bus, FILE_SYNCHRONOUS_IO_NONALERT);
        ASSERT_NE(handle, nullptr);
        ULONG count = 0xFFFF;
        IO_STATUS_BLOCK ioStatus = {};
        EXPECT_EQ(NtDeviceIoControlFile(handle, NULL, NULL, NULL, &ioStatus, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0,
                                        &count, sizeof(count)),
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
        NtClose(handle);
        for (HANDLE each : handles) NtClose(each);
        memory.Release();
    });
    PlatTerminateProcess(program, STATUS_SUCCESS);
}

namespace {

constexpr ULONG ServingThreads = 4;
constexpr ULONG ServingIterations = 2500;
constexpr ULONG Senders = 4;
constexpr ULONG Intruders = 2;
constexpr ULONG OwnSize = 32 * 1024;  // a serving thread's block and data buffer, in one allocation
constexpr ULONG DataOffset = 4096;

struct CHANNEL_FUZZ {
    PUMCB_CHANNEL Channel;
    HANDLE ChannelHandle;
    FUZZ_MEMORY Memory;  // the serving process's
    std::atomic<ULONG> ServingDone{0};
    std::atomic<ULONG> Hung{0};
    std::atomic<HANDLE> Handles[ServingThreads] = {};  // the serving threads', while they serve
};

ULONG Address32(const VOID* Address) { return (ULONG)(ULONG_PTR)Address; }

// A 32-bit address an answer or a block may carry: the serving thread's own memory (aligned
// or not), nothing, the lowest page, memory its process freed or may only read.
ULONG RandomAddress32(std::mt19937& Random, const FUZZ_MEMORY& Memory, PUCHAR Own) {
    switch (Random() % 7) {
    case 0:
        return 0;
    case 1:
        return Random() % PAGE_SIZE;
    case 2:
        return Address32(Memory.Freed + Random() % 64);
    case 3:
        return Address32(Memory.ReadOnly + Random() % 64);
    case 4:
        return Address32(Memory.Others + Random() % 64);
    default:
        return Address32(Own + DataOffset + Random() % 1024);
    }
}

// What a bad answer changes in the block before the exchange hands it in.
VOID MangleAnswer(std::mt19937& Random, PUMCB_EXCHANGE_BLOCK Block, const FUZZ_MEMORY& Memory, PUCHAR Own) {
    const ULONG replies[] = {0, 0, 2, 5, 87, 122, 1237, 0xFFFFFFFF, (ULONG)Random()};
    Block->ReplyStatus = replies[Random() % ARRAYSIZE(replies)];
    UMCB_REQUEST_RECORD& request = Block->Request;
    switch (Random() % 6) {
    case 0:
        request.ParameterCount = Random() % 12;
        break;
    case 1:
        request.Kind = (USHORT)Random();
        request.SubKind = (USHORT)Random();
        break;
    case 2:  // a data buffer the thread's own memory holds, or none it may write
        Block->DataBufferSize = Random() % (OwnSize - DataOffset);
        if (Random() % 2) {
            Block->DataBufferAddress = RandomAddress32(Random, Memory, Own);
            Block->DataBufferSize %= 4096;
        }
        break;
    default: {
        UMCB_PARAMETER& parameter = request.Parameters[Random() % UMCB_MAX_PARAMETERS];
        if (Random() % 2) parameter.Address = RandomAddress32(Random, Memory, Own);
        if (Random() % 2) parameter.Length = Random() % 3 ? Random() % 2048 : Random();
        if (Random() % 4 == 0) parameter.Tag++;
        break;
    }
    }
}

VOID ServeBadly(CHANNEL_FUZZ* Fuzz, ULONG Index) {
    std::mt19937 random(7100 + Index);
    PUCHAR own = (PUCHAR)UmcbAllocateUserMemory(OwnSize);
    auto block = (PUMCB_EXCHANGE_BLOCK)own;
    HANDLE thread = NULL;
    if (own && NT_SUCCESS(UmcbAttach(Fuzz->ChannelHandle, &thread))) {
        Fuzz->Handles[Index] = thread;
        for (ULONG n = 0; n < ServingIterations; n++) {
            if (random() % 2) {
                block->DataBufferAddress = Address32(own + DataOffset);
                block->DataBufferSize = OwnSize - DataOffset;
            }
            ULONG choice = random() % 10;
            if (choice < 6) {
                if (choice) MangleAnswer(random, block, Fuzz->Memory, own);
                UmcbControl(thread, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0);
                continue;
            }
            FUZZ_BUFFER input = RandomBuffer(random, Fuzz->Memory);
            FUZZ_BUFFER output = RandomBuffer(random, Fuzz->Memory);
            if (choice == 6) {  // a block the driver cannot take
                const FUZZ_BUFFER blocks[] = {
                    {nullptr, sizeof(*block)},
                    {Fuzz->Memory.Freed, sizeof(*block)},
                    {Fuzz->Memory.ReadOnly, sizeof(*block)},
                    {Fuzz->Memory.Pool, sizeof(*block)},
                    {Fuzz->Memory.Host[random() % 3], sizeof(*block)},
                    {own + 1 + random() % 3, sizeof(*block)},
                    {block, (ULONG)(random() % sizeof(*block))},
                    {block, (ULONG)(sizeof(*block) + 1 + random() % 64)},
                };
                input = blocks[random() % ARRAYSIZE(blocks)];
                UmcbControl(thread, UMCB_IOCTL_EXCHANGE, input.Address, input.Length, output.Address, output.Length);
            } else if (choice < 9) {
                ULONG code = KnownCodes[random() % ARRAYSIZE(KnownCodes)];
                if (code == UMCB_IOCTL_EXCHANGE) code = UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID;
                UmcbControl(thread, code, input.Address, input.Length, output.Address, output.Length);
            } else {
                ULONG_PTR information = 0;
                ULONG code = random() % 2 ? UMCB_IOCTL_ATTACH_THREAD : UMCB_IOCTL_SET_MAX_WAITING_THREADS;
                ULONG* handle = (ULONG*)(own + DataOffset - sizeof(ULONG));
                if (code == UMCB_IOCTL_ATTACH_THREAD && random() % 2) output = {handle, sizeof(ULONG)};
                *handle = 0;
                NTSTATUS status = UmcbControl(Fuzz->ChannelHandle, code, input.Address, input.Length, output.Address,
                                              output.Length, &information);
                if (NT_SUCCESS(status) && output.Address == handle && *handle) NtClose((HANDLE)(ULONG_PTR)*handle);
            }
        }
        Fuzz->Handles[Index] = NULL;
        NtClose(thread);
    }
    if (own) UmcbFreeUserMemory(own);
    Fuzz->ServingDone++;
}

// Other threads of the serving process exchange on the serving threads' handles, good and
// bad blocks alike, while those threads serve.
VOID IntrudeOnHandles(CHANNEL_FUZZ* Fuzz, ULONG Seed) {
    std::mt19937 random(Seed);
    PUCHAR own = (PUCHAR)UmcbAllocateUserMemory(OwnSize);
    if (!own) return;
    auto block = (PUMCB_EXCHANGE_BLOCK)own;
    while (Fuzz->ServingDone < ServingThreads) {
        HANDLE handle = Fuzz->Handles[random() % ServingThreads];
        if (!handle) {
            std::this_thread::yield();
            continue;
        }
        block->DataBufferAddress = Address32(own + DataOffset);
        block->DataBufferSize = OwnSize - DataOffset;
        if (random() % 2) MangleAnswer(random, block, Fuzz->Memory, own);
        UmcbControl(handle, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0);
    }
    UmcbFreeUserMemory(own);
}

// Requests of every kind with random parameters, until the serving threads are done.
VOID SendUntilServed(CHANNEL_FUZZ* Fuzz, ULONG Seed) {
    std::mt19937 random(Seed);
    while (Fuzz->ServingDone < ServingThreads) {
        CHANNEL_HARNESS_REQUEST request((USHORT)(1 + random() % UMCB_REQUEST_KIND_COUNT), (USHORT)(random() % 4));
        request.Mode = random() % 4;
        request.Concurrent = random() % 4 != 0;
        ULONG parameters = random() % (UMCB_MAX_PARAMETERS + 1);
        for (ULONG i = 0; i < parameters; i++) {
            ULONG length = random() % 2 ? random() % 256 : random() % 9000;
            request.AddParameter((USHORT)(1 + random() % 3), (USHORT)i, length);
        }
        request.Send(Fuzz->Channel);
        if (request.Wait(600000) == STATUS_TIMEOUT) Fuzz->Hung++;
    }
}

class ChannelFuzzTest : public ChannelTest {};

}  // namespace

TEST_F(ChannelFuzzTest, ServingThreadsSendingBadBlocksAndAnswersLeaveEveryRequestEnded) {
    CreateChannel(2000);
    CHANNEL_FUZZ fuzz;
    fuzz.Channel = channel_;
    fuzz.ChannelHandle = channelHandle_;
    fuzz.Memory.AllocateOthers(CreateProcess());
    PlatRunInProcess(server_, [&] { fuzz.Memory.Allocate(); });
    ASSERT_TRUE(fuzz.Memory.Buffer && fuzz.Memory.ReadOnly && fuzz.Memory.Pool);
    {
        RACER racer(server_, fuzz.Memory.Buffer + RacingOffset, BufferSize - RacingOffset);
        std::vector<PETHREAD> serving =
            StartThreads(server_, ServingThreads, [&](ULONG Index) { ServeBadly(&fuzz, Index); });
        ASSERT_EQ(serving.size(), ServingThreads);
        std::vector<PETHREAD> intruders =
            StartThreads(server_, Intruders, [&](ULONG Index) { IntrudeOnHandles(&fuzz, 8200 + Index); });
        std::vector<std::thread> senders;
        for (ULONG i = 0; i < Senders; i++) senders.emplace_back(SendUntilServed, &fuzz, 9300 + i);
        for (std::thread& sender : senders) sender.join();
        WaitForThreads(serving);
        WaitForThreads(intruders);
    }
    EXPECT_EQ(fuzz.ServingDone, ServingThreads);
    EXPECT_EQ(fuzz.Hung, 0u) << "requests that never ended";
    fuzz.Memory.CheckUntouched();
    // The serving threads have closed their handles, which closed the channel unless each was
    // last turned away by the waiting limit: a request now is turned away at once, or a new
    // serving thread takes it and answers it.
    PlatRunInProcess(server_, [&] { UmcbSetMaxWaitingThreads(channelHandle_, ServingThreads); });
    SERVING_THREAD server(server_, channelHandle_);
    CHANNEL_HARNESS_REQUEST late(UMCB_REQ_GET_VOLUME_SIZE);
    late.Send(channel_);
    if (server.AttachStatus() == STATUS_SUCCESS) {
        ASSERT_EQ(server.Exchange(), STATUS_SUCCESS);
        EXPECT_EQ(server.Request().Kind, UMCB_REQ_GET_VOLUME_SIZE);
        server.Block->ReplyStatus = 0;
        server.StartExchange();
        EXPECT_EQ(late.Wait(600000), STATUS_SUCCESS);
    } else {
        EXPECT_EQ(server.AttachStatus(), STATUS_ACCESS_DENIED) << "the channel is closing";
        EXPECT_NE(late.Wait(600000), STATUS_TIMEOUT);
    }
    PlatRunInProcess(server_, [&] { fuzz.Memory.Release(); });
}

// An administrator unloads the driver while a standard user's program is calling every
// device: the calls after the unload fail, none reaches freed code or state, and the
// program's end still cleans up and closes its handles in the image kept for them.
TEST_F(DeviceFuzzTest, StandardUsersCallingWhileTheDriverUnloadsEndInTheImageKeptForThem) {
    constexpr ULONG Calls = 6000;
    constexpr ULONG Callers = 3;
    std::vector<std::u16string> names = DriverDeviceNames();
    FUZZ_MEMORY memory;
    std::vector<HANDLE> handles;
    PEPROCESS program = OpenEveryDevice(names, &memory, &handles);
    ASSERT_NE(program, nullptr);
    ASSERT_GE(handles.size(), 2 * names.size());
    PDRIVER_OBJECT driver = ReferenceDriverObject();
    std::atomic<ULONG> made{0};
    std::vector<PETHREAD> callers = StartThreads(program, Callers, [&](ULONG Caller) {
        CallAtRandom(handles, memory, names, Calls / Callers, Caller, &made);
    });
    ASSERT_TRUE(Eventually([&] { return made >= Calls / 4; }, 60000));
    UnloadDriver();
    ULONG atUnload = made;
    WaitForThreads(callers);
    EXPECT_LT(atUnload, Calls) << "calls were made after the unload too";
    PlatRunInProcess(program, [&] { memory.Release(); });
    PlatTerminateProcess(program, STATUS_SUCCESS);
    EXPECT_EQ(ObGetObjectPointerCount(driver), 1) << "only this test's reference is left";
    ObDereferenceObject(driver);
}
