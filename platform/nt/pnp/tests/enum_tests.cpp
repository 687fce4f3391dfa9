// The Plug and Play manager as a bus driver meets it: its function device added above the
// physical device and started, its children found by the bus relations it answers after
// IoInvalidateDeviceRelations (on a system thread, not the caller's), each child asked for its
// ids, capabilities, texts and resources and given its enumeration key, a child that went
// missing surprise-removed and removed, and the removal of the bus refused or done.
#include <machine_test.h>
#include <platform/pnp.h>
#include <wdm.h>

#include <algorithm>
#include <mutex>

namespace {

// Runs the manager against a small bus driver whose single dispatch routine serves a root device,
// a function device above it and child devices. DispatchPnp records each request in the global Bus
// before acting on it, so a test can check which stack heard what and in which order. A test
// changes Bus.Children through AddChild or DropChild, invalidates the root's relations, waits for
// the enumeration and then compares the manager's children, the recorded events and the registry
// with what it expects. A second small driver stands above a child to test the choice of a driver
// by id. The fixture resets the parts of Bus that a test leaves changed.
constexpr ULONG TestTag = TORV_POOL_TAG('t', 'P', 'n', 'P');

enum KIND { RootDevice, FunctionDevice, ChildDevice };

// One layout for the three kinds of device, since one driver owns them all; DispatchPnp tells them
// apart by Kind.
struct EXTENSION {
    KIND Kind;
    // A single digit, 0 to 9, because ChildPnp makes one character of it for the instance id and
    // the slot text.
    int Number;                   // a child's
    BOOLEAN RawDeviceOk;          // a child's
    // Decides what a remove request does: a child that is still reported keeps its device object,
    // a dropped one is deleted. Under Bus.Lock once the child is in the list.
    BOOLEAN Reported;             // a child's: in the bus relations
    // Where FunctionPnp passes requests on; null for the root and the children, which complete
    // theirs themselves.
    PDEVICE_OBJECT Lower;         // the function device's
};

// A copy of the facts about one request, so it can still be read after the device it went to has
// been deleted.
struct EVENT_RECORD {
    KIND Kind;
    int Number;
    UCHAR Minor;
    PETHREAD Thread;
    // Leaves Thread out, so the lists of expected events can give nullptr for it.
    bool operator==(const EVENT_RECORD& Other) const {
        return Kind == Other.Kind && Number == Other.Number && Minor == Other.Minor;
    }
};

// State shared by the dispatch routines, which may run on the manager's worker, and the test
// bodies. Lock covers the list of children and the events while both sides may be at work.
struct BUS {
    std::mutex Lock;
    std::vector<PDEVICE_OBJECT> Children;  // reported, deleted by the bus when it goes
    std::vector<EVENT_RECORD> Events;
    PDEVICE_OBJECT Function = nullptr;
    // The function device's answer to a query-remove; a failure is returned without asking the
    // root device.
    NTSTATUS QueryRemoveAnswer = STATUS_SUCCESS;
    // How many calls are inside AnswerBusRelations now; a call that finds another one there adds
    // to Overlaps.
    std::atomic<int> Enumerating{0};
    std::atomic<int> Overlaps{0};
} Bus;

EXTENSION* ExtensionOf(PDEVICE_OBJECT Device) { return (EXTENSION*)Device->DeviceExtension; }

// Returns the status it was given instead of reading it back, because the IRP may no longer be
// touched after IoCompleteRequest.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Copies by size, not up to the first zero, so the zeros inside a multi-string survive, and c_str
// adds one more at the end. The manager frees the copy.
PWCHAR PagedText(const std::u16string& Text) {
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, (Text.size() + 1) * sizeof(WCHAR), TestTag);
    memcpy(copy, Text.c_str(), (Text.size() + 1) * sizeof(WCHAR));
    return copy;
}

NTSTATUS ChildPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    EXTENSION* child = ExtensionOf(Device);
    // Child 2 gives "2".
    std::u16string number(1, (char16_t)(u'0' + child->Number));
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return Complete(Irp, STATUS_SUCCESS, (ULONG_PTR)PagedText(u"PnpTest\\Child"));
        case BusQueryInstanceID:
            return Complete(Irp, STATUS_SUCCESS, (ULONG_PTR)PagedText(number));
        case BusQueryHardwareIDs:
            // The 23 characters are 13 for the first id, its zero, 8 for GenChild and its zero.
            // PagedText adds the 24th, the empty string that ends the list.
            return Complete(Irp, STATUS_SUCCESS, (ULONG_PTR)PagedText(std::u16string(u"PnpTest\\Child\0GenChild\0", 23)));
        default:
            // Completed with the status it came with, which PnpSendIrp set to
            // STATUS_NOT_SUPPORTED. The query for compatible ids ends here, so the manager sees an
            // empty list.
            return Complete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
        }
    case IRP_MN_QUERY_CAPABILITIES:
        // Writes straight into the structure PnpMayRunRaw has on its stack, which stays valid
        // because the manager waits for the IRP.
        stack->Parameters.DeviceCapabilities.Capabilities->RawDeviceOK = child->RawDeviceOk;
        stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = TRUE;
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return Complete(Irp, STATUS_SUCCESS,
                        (ULONG_PTR)PagedText(stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                                 ? u"Test child"
                                                 : u"Slot " + number));
    // Success with no information: for the resource query this means no list, and the manager has
    // nothing to free.
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_START_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        // A child still reported stays until its bus goes; a missing one goes now.
        BOOLEAN reported;
        {
            std::lock_guard<std::mutex> guard(Bus.Lock);
            reported = child->Reported;
        }
        Complete(Irp, STATUS_SUCCESS);
        // Deleted only after its IRP is completed. The manager's node still holds a reference,
        // which it drops once the request has returned.
        if (!reported) IoDeleteDevice(Device);
        return STATUS_SUCCESS;
    }
    default:
        return Complete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    }
}

// Fills in the answer but does not complete the IRP; FunctionPnp then passes it down and the root
// device completes it.
NTSTATUS AnswerBusRelations(PIRP Irp) {
    // Counted before the lock is taken, so that a second caller waiting for the lock is noticed as
    // an overlap.
    if (Bus.Enumerating++ != 0) Bus.Overlaps++;
    std::lock_guard<std::mutex> guard(Bus.Lock);
    ULONG count = (ULONG)Bus.Children.size();
    // DEVICE_RELATIONS already holds one pointer, so there is room for count + 1, and an empty
    // list is still a whole structure.
    auto relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
        PagedPool, sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT), TestTag);
    relations->Count = count;
    for (ULONG i = 0; i < count; i++) {
        relations->Objects[i] = Bus.Children[i];
        // The receiver of bus relations owns a reference on each object; PnpEnumerate drops it or
        // leaves it to the new node.
        ObReferenceObject(Bus.Children[i]);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    Bus.Enumerating--;
    return STATUS_SUCCESS;
}

// Requests are handled on the way down and then passed to the lower device. The exceptions are a
// refused query-remove, which is completed here, and a remove, which has work to do after the
// lower device is finished.
NTSTATUS FunctionPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lower = ExtensionOf(Device)->Lower;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) AnswerBusRelations(Irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // The root device never sees a refused query, yet it does see the cancel that follows,
        // because that is passed down.
        if (!NT_SUCCESS(Bus.QueryRemoveAnswer)) return Complete(Irp, Bus.QueryRemoveAnswer);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        IoSkipCurrentIrpStackLocation(Irp);
        // The lower device hears of the removal first, while this device is still attached to it.
        NTSTATUS status = IoCallDriver(lower, Irp);
        std::vector<PDEVICE_OBJECT> children;
        {
            std::lock_guard<std::mutex> guard(Bus.Lock);
            // The list holds only children still reported, the ones ChildPnp did not delete
            // itself, so none is deleted twice. The manager has removed their nodes before it
            // removes the bus.
            children.swap(Bus.Children);
            Bus.Function = nullptr;
        }
        for (PDEVICE_OBJECT child : children) IoDeleteDevice(child);
        IoDetachDevice(lower);
        // Last, as the device's extension and its place in the stack are needed up to here.
        IoDeleteDevice(Device);
        return status;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(lower, Irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    EXTENSION* extension = ExtensionOf(Device);
    {
        std::lock_guard<std::mutex> guard(Bus.Lock);
        // Recorded on arrival, so a request that is passed down appears first for the function
        // device and then for the root.
        Bus.Events.push_back({extension->Kind, extension->Number, IoGetCurrentIrpStackLocation(Irp)->MinorFunction,
                              PsGetCurrentThread()});
    }
    switch (extension->Kind) {
    case FunctionDevice:
        return FunctionPnp(Device, Irp);
    case ChildDevice:
        return ChildPnp(Device, Irp);
    default:  // the root device does what it is asked
        // Keeps Information as it came, or the relations the function device put there would be
        // lost on completion.
        return Complete(Irp, STATUS_SUCCESS, Irp->IoStatus.Information);
    }
}

// Builds the stack the manager then starts: a function device attached above PhysicalDevice, with
// the device it was attached to kept as Lower.
NTSTATUS AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT PhysicalDevice) {
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(Driver, sizeof(EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *ExtensionOf(device) = {FunctionDevice, 0, FALSE, FALSE, IoAttachDeviceToDeviceStack(device, PhysicalDevice)};
    // A device created outside the driver's entry routine has to clear this flag itself; until
    // then nothing can attach to it or open it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(Bus.Lock);
    Bus.Function = device;
    return STATUS_SUCCESS;
}

NTSTATUS PnpTestEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// Starts the bus driver and creates its root device for each test, and offers the steps the tests
// share. The manager learns of the root only when a test adds a function driver to it or reports
// it.
class PnpManagerTest : public MachineTest {
public:
    void SetUp() override {
        MachineTest::SetUp();
        // Bus is global and outlives a test, so events, answer and overlap count are reset here.
        Bus.Events.clear();
        Bus.QueryRemoveAnswer = STATUS_SUCCESS;
        Bus.Overlaps = 0;
        ASSERT_EQ(MachineStartLinkedDriver(u"pnptest", PnpTestEntry, &driver_), STATUS_SUCCESS);
        RunAsSystemThread([&] {
            ASSERT_EQ(IoCreateDevice(driver_, sizeof(EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &root_),
                      STATUS_SUCCESS);
            *ExtensionOf(root_) = {RootDevice, 0, FALSE, FALSE, nullptr};
            root_->Flags &= ~DO_DEVICE_INITIALIZING;
        });
    }

    void TearDown() override {
        RunAsSystemThread([&] {
            // Lets queued enumerations finish before the tree under them is removed.
            PlatPnpWaitForEnumeration();
            // Deletes the function device and the remaining children by way of FunctionPnp. A test
            // that has already removed the root gets STATUS_NO_SUCH_DEVICE here, which does not
            // matter.
            PlatPnpRemoveDevice(root_, FALSE);
            // The root device belongs to the fixture, not to the bus's remove code, so it is
            // deleted here once the manager has let it go.
            IoDeleteDevice(root_);
        });
        MachineTest::TearDown();
    }

    // A child the bus reports from now on; the caller invalidates the relations.
    PDEVICE_OBJECT AddChild(int Number, BOOLEAN RawDeviceOk) {
        PDEVICE_OBJECT child;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(EXTENSION), NULL, FILE_DEVICE_DISK, 0, FALSE, &child), STATUS_SUCCESS);
        *ExtensionOf(child) = {ChildDevice, Number, RawDeviceOk, TRUE, nullptr};
        child->Flags &= ~DO_DEVICE_INITIALIZING;
        std::lock_guard<std::mutex> guard(Bus.Lock);
        // Listed only after its extension is filled in, so an enumeration on another thread cannot
        // meet a half-made child.
        Bus.Children.push_back(child);
        return child;
    }

    // Child must be in the list. After the next enumeration its remove request deletes it, so the
    // pointer must not be used from then on.
    VOID DropChild(PDEVICE_OBJECT Child) {
        std::lock_guard<std::mutex> guard(Bus.Lock);
        ExtensionOf(Child)->Reported = FALSE;
        Bus.Children.erase(std::find(Bus.Children.begin(), Bus.Children.end(), Child));
    }

    // The minor codes one device received, in order of arrival. It takes Bus.Lock, so a caller
    // must not hold it.
    std::vector<UCHAR> EventsOf(KIND Kind, int Number) {
        std::lock_guard<std::mutex> guard(Bus.Lock);
        std::vector<UCHAR> minors;
        for (const EVENT_RECORD& event : Bus.Events) {
            if (event.Kind == Kind && event.Number == Number) minors.push_back(event.Minor);
        }
        return minors;
    }

    // Key is relative to Enum. Failures come back as readable text, so a failed comparison shows
    // whether the key or the value was absent.
    std::u16string ReadEnumValue(const std::u16string& Key, const std::u16string& Value) {
        std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + Key;
        UNICODE_STRING name = {(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
        HANDLE key;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return u"(no key)";
        UNICODE_STRING valueName = {(USHORT)(Value.size() * 2), (USHORT)(Value.size() * 2), (PWCH)Value.data()};
        UCHAR buffer[512];
        ULONG length;
        NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status)) return u"(no value)";
        auto info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
        // The stored terminators are part of the result, which is why the expected strings spell
        // out their zeros and lengths.
        return std::u16string((const char16_t*)info->Data, info->DataLength / 2);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT root_ = nullptr;
};

}  // namespace

// The function device is added and started below the manager's call, the start going down
// to the physical device, and the bus is enumerated once started.
TEST_F(PnpManagerTest, AFunctionDriverIsAddedStartedAndEnumerated) {
    RunAsSystemThread([&] {
        // No wait is needed afterwards: the start and the first enumeration both run inside this
        // call.
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        ASSERT_NE(Bus.Function, nullptr);
        EXPECT_EQ(IoGetAttachedDevice(root_), Bus.Function);
        std::vector<UCHAR> function = EventsOf(FunctionDevice, 0);
        ASSERT_EQ(function.size(), 2u);
        EXPECT_EQ(function[0], IRP_MN_START_DEVICE);
        EXPECT_EQ(function[1], IRP_MN_QUERY_DEVICE_RELATIONS);
        // Equal lists show that the function device passed down both the start and the relations
        // query.
        EXPECT_EQ(EventsOf(RootDevice, 0), function) << "each passed down";
        EXPECT_TRUE(PlatPnpChildren(root_).empty());
        // Refused because the root already has a node, before AddDevice could attach a second
        // function device.
        EXPECT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_OBJECT_NAME_COLLISION);
    });
}

// After IoInvalidateDeviceRelations the relations are queried on another thread; a new child
// is asked who it is and gets its enumeration key; only the one that may run raw starts.
TEST_F(PnpManagerTest, NewChildrenAreQueriedRecordedAndStartedWhenRaw) {
    RunAsSystemThread([&] {
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        AddChild(1, TRUE);
        AddChild(2, FALSE);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        // The children come in the order the bus reported them, so index 0 is child 1 and index 1
        // is child 2.
        std::vector<PLAT_PNP_CHILD> children = PlatPnpChildren(root_);
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(children[0].DeviceId, u"PnpTest\\Child");
        EXPECT_EQ(children[0].InstanceId, u"1");
        EXPECT_TRUE(children[0].Started);
        EXPECT_FALSE(children[1].Started) << "no function driver and not raw";

        std::vector<UCHAR> asked = EventsOf(ChildDevice, 1);
        for (UCHAR minor : {IRP_MN_QUERY_ID, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_TEXT,
                            IRP_MN_QUERY_RESOURCES, IRP_MN_START_DEVICE}) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), minor), asked.end()) << (int)minor;
        }
        // The start must come after all the questions, since the ids and the raw flag decide
        // whether it is sent at all.
        EXPECT_EQ(asked.back(), IRP_MN_START_DEVICE);
        std::vector<UCHAR> second = EventsOf(ChildDevice, 2);
        EXPECT_EQ(std::find(second.begin(), second.end(), IRP_MN_START_DEVICE), second.end());
        {
            std::lock_guard<std::mutex> guard(Bus.Lock);
            for (const EVENT_RECORD& event : Bus.Events) {
                if (event.Kind == ChildDevice) {
                    // Children are added only by the enumeration that the invalidation queued, so
                    // none of their requests may have run on this thread.
                    EXPECT_NE(event.Thread, PsGetCurrentThread()) << "the manager's thread";
                }
            }
        }
        // 24 characters: 13 and a zero, 8 and a zero, and the empty string's zero that ends the
        // list.
        EXPECT_EQ(ReadEnumValue(u"PnpTest\\Child\\1", u"HardwareID"), std::u16string(u"PnpTest\\Child\0GenChild\0\0", 24));
        // Child 2 was never started, but its key is written before that is decided. The 11
        // characters are 10 of text and a zero.
        EXPECT_EQ(ReadEnumValue(u"PnpTest\\Child\\2", u"DeviceDesc"), std::u16string(u"Test child\0", 11));
        EXPECT_EQ(ReadEnumValue(u"PnpTest\\Child\\2", u"LocationInformation"), std::u16string(u"Slot 2\0", 7));
    });
}

// A started child the bus stops reporting is surprise-removed, then removed; one never
// started is only removed. Either goes from the manager's children.
TEST_F(PnpManagerTest, AMissingChildIsSurpriseRemovedThenRemoved) {
    RunAsSystemThread([&] {
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        PDEVICE_OBJECT started = AddChild(1, TRUE);
        PDEVICE_OBJECT idle = AddChild(2, FALSE);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        // Both leave the list before one invalidation, so a single enumeration finds the two of
        // them missing.
        DropChild(started);
        DropChild(idle);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        EXPECT_TRUE(PlatPnpChildren(root_).empty());
        std::vector<UCHAR> first = EventsOf(ChildDevice, 1);
        // Guards the index size() - 2 below.
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first[first.size() - 2], IRP_MN_SURPRISE_REMOVAL);
        EXPECT_EQ(first.back(), IRP_MN_REMOVE_DEVICE);
        std::vector<UCHAR> second = EventsOf(ChildDevice, 2);
        EXPECT_EQ(second.back(), IRP_MN_REMOVE_DEVICE);
        // Child 2 was not raw and had no driver, so its node was never marked started and the
        // surprise request is skipped.
        EXPECT_EQ(std::find(second.begin(), second.end(), IRP_MN_SURPRISE_REMOVAL), second.end());
    });
}

// A refused query-remove leaves the tree as it was, each queried stack given the cancel;
// an accepted one removes the children before the bus.
TEST_F(PnpManagerTest, RemovingTheBusMayBeRefusedElseChildrenGoFirst) {
    RunAsSystemThread([&] {
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        AddChild(1, TRUE);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        // The child is asked first and agrees, then the bus refuses. Both have been put on the
        // queried list by then, so both get the cancel.
        Bus.QueryRemoveAnswer = STATUS_DEVICE_BUSY;
        EXPECT_EQ(PlatPnpRemoveDevice(root_, FALSE), STATUS_DEVICE_BUSY);
        EXPECT_EQ(PlatPnpChildren(root_).size(), 1u);
        EXPECT_EQ(EventsOf(ChildDevice, 1).back(), IRP_MN_CANCEL_REMOVE_DEVICE);
        EXPECT_EQ(EventsOf(FunctionDevice, 0).back(), IRP_MN_CANCEL_REMOVE_DEVICE);

        Bus.QueryRemoveAnswer = STATUS_SUCCESS;
        // Drops the events of the set-up and the refusal, so the list below holds just the
        // accepted removal.
        Bus.Events.clear();
        ASSERT_EQ(PlatPnpRemoveDevice(root_, FALSE), STATUS_SUCCESS);
        std::lock_guard<std::mutex> guard(Bus.Lock);
        // Two passes over the tree, queries and then removals, each reaching the child before the
        // bus. The root follows the function device because that one passes the request down.
        std::vector<EVENT_RECORD> expected = {{ChildDevice, 1, IRP_MN_QUERY_REMOVE_DEVICE, nullptr},
                                              {FunctionDevice, 0, IRP_MN_QUERY_REMOVE_DEVICE, nullptr},
                                              {RootDevice, 0, IRP_MN_QUERY_REMOVE_DEVICE, nullptr},
                                              {ChildDevice, 1, IRP_MN_REMOVE_DEVICE, nullptr},
                                              {FunctionDevice, 0, IRP_MN_REMOVE_DEVICE, nullptr},
                                              {RootDevice, 0, IRP_MN_REMOVE_DEVICE, nullptr}};
        EXPECT_EQ(Bus.Events, expected);
        EXPECT_EQ(Bus.Function, nullptr);
    });
    // The node went with the removal, so the lookup fails before any request is sent.
    EXPECT_EQ(PlatPnpRemoveDevice(root_, FALSE), STATUS_NO_SUCH_DEVICE);
}

// Threads that add children and invalidate the relations at once: the relations are never
// queried twice at the same time, and after the last enumeration every child is known once.
TEST_F(PnpManagerTest, ConcurrentInvalidationsEnumerateOneAtATime) {
    RunAsSystemThread([&] { ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS); });
    // What one thread needs. The thread routine is a lambda without captures, as a plain function
    // pointer is required, so the fixture comes in through the context.
    struct ADDER {
        PnpManagerTest* Test;
        int Number;
    } adders[8];
    PVOID threads[8];
    RunAsSystemThread([&] {
        for (int i = 0; i < 8; i++) {
            adders[i] = {this, i};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE handle;
            ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                           [](PVOID Context) {
                                               auto adder = (ADDER*)Context;
                                               adder->Test->AddChild(adder->Number, TRUE);
                                               // The child is listed before the invalidation, so
                                               // the enumeration queued here, or an earlier one,
                                               // finds it.
                                               IoInvalidateDeviceRelations(adder->Test->root_, BusRelations);
                                           },
                                           &adders[i]),
                      STATUS_SUCCESS);
            // The reference keeps the thread object for the wait below after its handle is closed.
            ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &threads[i], NULL);
            ZwClose(handle);
        }
        for (PVOID thread : threads) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        // All eight threads have ended, so the count this waits for includes every one of their
        // invalidations.
        PlatPnpWaitForEnumeration();
        std::vector<PLAT_PNP_CHILD> children = PlatPnpChildren(root_);
        // Up to eight enumerations report the same children again; a child that has a node already
        // is not added a second time.
        EXPECT_EQ(children.size(), 8u);
        for (const PLAT_PNP_CHILD& child : children) EXPECT_TRUE(child.Started);
        EXPECT_EQ(Bus.Overlaps, 0);
    });
}

namespace {

// The function driver of children answering "GenChild": its device above each child passes
// every request down and notes the starts it saw.
std::atomic<int> ChildFunctionStarts{0};

// Remembers the minor code before passing the IRP down, because its stack location must not be
// read afterwards. On a remove, the lower device goes first, then this one detaches and deletes
// itself.
NTSTATUS ChildFunctionPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    PDEVICE_OBJECT lower = *(PDEVICE_OBJECT*)Device->DeviceExtension;
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) ChildFunctionStarts++;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(lower, Irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(Device);
    }
    return status;
}

// The extension is a single pointer, the device below, which ChildFunctionPnp reads back.
NTSTATUS ChildFunctionAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT PhysicalDevice) {
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(Driver, sizeof(PDEVICE_OBJECT), NULL, FILE_DEVICE_DISK, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *(PDEVICE_OBJECT*)device->DeviceExtension = IoAttachDeviceToDeviceStack(device, PhysicalDevice);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Sets AddDevice because PlatPnpRegisterFunctionDriver refuses a driver without one.
NTSTATUS ChildFunctionEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    Driver->MajorFunction[IRP_MJ_PNP] = ChildFunctionPnp;
    Driver->DriverExtension->AddDevice = ChildFunctionAddDevice;
    return STATUS_SUCCESS;
}

}  // namespace

// A child whose ids name a registered function driver starts above that driver's device even
// though it may not run raw; the manager gives its drivers the child's hardware key.
TEST_F(PnpManagerTest, AChildStartsAboveTheFunctionDriverItsIdsSelect) {
    PDRIVER_OBJECT function = nullptr;
    ASSERT_EQ(MachineStartLinkedDriver(u"childfn", ChildFunctionEntry, &function), STATUS_SUCCESS);
    ChildFunctionStarts = 0;
    RunAsSystemThread([&] {
        // Lower case on purpose: the child answers "GenChild", and ids match without regard to
        // case. Its first hardware id, PnpTest\Child, has no driver, so the second one decides.
        ASSERT_EQ(PlatPnpRegisterFunctionDriver(u"genchild", function), STATUS_SUCCESS);
        EXPECT_EQ(PlatPnpRegisterFunctionDriver(u"GenChild", function), STATUS_OBJECT_NAME_COLLISION);
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        // Not raw, so only the registered driver can get it started.
        PDEVICE_OBJECT child = AddChild(1, FALSE);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        std::vector<PLAT_PNP_CHILD> children = PlatPnpChildren(root_);
        ASSERT_EQ(children.size(), 1u);
        EXPECT_TRUE(children[0].Started);
        EXPECT_EQ(ChildFunctionStarts, 1);
        // The top of the child's stack is the device that ChildFunctionAddDevice attached.
        EXPECT_EQ(IoGetAttachedDevice(child)->DriverObject, function);

        HANDLE key;
        ASSERT_EQ(IoOpenDeviceRegistryKey(child, PLUGPLAY_REGKEY_DEVICE, KEY_SET_VALUE, &key), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Setting");
        // The size is 6 bytes, two characters and the zero, so three characters are read back
        // below.
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, (PVOID)u"on", sizeof(u"on")), STATUS_SUCCESS);
        ZwClose(key);
        EXPECT_EQ(ReadEnumValue(u"PnpTest\\Child\\1\\Device Parameters", u"Setting"), std::u16string(u"on\0", 3));
        // The root's node was made by PlatPnpAddFunctionDriver, which does not ask for ids.
        EXPECT_EQ(IoOpenDeviceRegistryKey(root_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
                  STATUS_INVALID_DEVICE_REQUEST)
            << "a node without a device id has no key";
        // Takes the entry out of the manager's table and drops the reference it held on the
        // driver.
        PlatPnpUnregisterFunctionDriver(function);
    });
}

// A surprise removal tells every started stack of the subtree before any is removed, so a bus
// hears of its own end before its children are removed.
TEST_F(PnpManagerTest, ASurpriseRemovalReachesTheWholeSubtreeBeforeAnyRemoval) {
    RunAsSystemThread([&] {
        ASSERT_EQ(PlatPnpAddFunctionDriver(root_, driver_), STATUS_SUCCESS);
        AddChild(1, TRUE);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        Bus.Events.clear();
        ASSERT_EQ(PlatPnpRemoveDevice(root_, TRUE), STATUS_SUCCESS);
        std::lock_guard<std::mutex> guard(Bus.Lock);
        // The first three events are one pass over the started devices and the last three a second
        // pass. No query-remove appears, because a surprise removal does not ask.
        std::vector<EVENT_RECORD> expected = {{ChildDevice, 1, IRP_MN_SURPRISE_REMOVAL, nullptr},
                                              {FunctionDevice, 0, IRP_MN_SURPRISE_REMOVAL, nullptr},
                                              {RootDevice, 0, IRP_MN_SURPRISE_REMOVAL, nullptr},
                                              {ChildDevice, 1, IRP_MN_REMOVE_DEVICE, nullptr},
                                              {FunctionDevice, 0, IRP_MN_REMOVE_DEVICE, nullptr},
                                              {RootDevice, 0, IRP_MN_REMOVE_DEVICE, nullptr}};
        EXPECT_EQ(Bus.Events, expected);
    });
}

// A device the root bus reports is a node whose relations may be invalidated; a second report
// of it is refused.
TEST_F(PnpManagerTest, ARootDeviceItsOwnDriverStartedIsEnumeratedOnRequest) {
    RunAsSystemThread([&] {
        // No function device is attached here, so requests reach the root device directly.
        ASSERT_EQ(PlatPnpReportRootDevice(root_), STATUS_SUCCESS);
        EXPECT_EQ(PlatPnpReportRootDevice(root_), STATUS_OBJECT_NAME_COLLISION);
        IoInvalidateDeviceRelations(root_, BusRelations);
        PlatPnpWaitForEnumeration();
        std::vector<UCHAR> root = EventsOf(RootDevice, 0);
        // The root answers the query with success but no list, which the manager takes as no
        // children, so nothing follows it.
        ASSERT_EQ(root.size(), 1u);
        EXPECT_EQ(root[0], IRP_MN_QUERY_DEVICE_RELATIONS) << "no start: its driver started it";
    });
}
