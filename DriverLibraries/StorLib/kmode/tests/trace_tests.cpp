// The library's debug traces: silent at the level the start leaves, written with their
// symbolic names into the machine's debug output once the level is raised (as a debugger
// raises it), whole lines from any number of threads; and the name look-ups behind them.
#include <ntdddisk.h>
#include <ntddstor.h>

#include "bus_test.h"
#include "tracename.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The debug output written since Mark.
std::string OutputSince(size_t Mark) { return MachineDebugOutput().substr(Mark); }

// A request's address differs from run to run; the lines are compared without it.
std::string WithoutAddresses(const std::string& Output) {
    // The match ends at the first character that is not a hex digit, so "IRP:0x0000000000001000\n"
    // becomes "IRP:*\n" with its line break kept. Lines without an address pass unchanged.
    return std::regex_replace(Output, std::regex("IRP:0x[0-9A-Fa-f]+"), "IRP:*");
}

// The control thread traces a status after completing its request, while the program's next
// request may be traced already: the lines are compared in any order.
std::vector<std::string> SortedLines(const std::string& Output) {
    // Sorting keeps duplicates, so a line that is missing or written once too often still makes
    // two outputs differ. Empty output gives an empty list.
    std::vector<std::string> lines;
    std::istringstream stream(Output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Adds nothing to BusDeviceTest; the type of its own gives the test below its own suite name.
class StorageTraceTest : public BusDeviceTest {};

}  // namespace

TEST_F(StorLibTest, TheStartLeavesTheLevelAtZeroSoNothingIsTraced) {
    // Marked before the start, so that traces written by the start itself would be found too.
    size_t mark = MachineDebugOutput().size();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    EXPECT_EQ(StorLibData.TraceLevel, 0u);
    // Level 1 is the lowest level that must stay silent here: StorLibTrace returns when the
    // trace's level is above the current one, and 1 is above 0.
    StorLibTrace(1, "StorLib:\tIoCreateDevice failed: 0x%x\n", STATUS_INSUFFICIENT_RESOURCES);
    StorLibTrace(3, "StorLib: BusFdoDispatchPnP %s IRP:0x%p\n", StorLibPnpMinorName(IRP_MN_START_DEVICE), nullptr);
    // Only the library's own prefix is searched for, so other debug output written meanwhile does
    // not fail the test.
    EXPECT_EQ(OutputSince(mark).find("StorLib"), std::string::npos) << OutputSince(mark);

    // A level raised during one run does not outlive it: the next start traces nothing.
    StorLibData.TraceLevel = 3;
    StopLibrary();
    // Marked again only after the stop: the level was still raised while the library stopped, and
    // traces from that time do not count against the second start.
    mark = MachineDebugOutput().size();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    EXPECT_EQ(StorLibData.TraceLevel, 0u);
    EXPECT_EQ(OutputSince(mark).find("StorLib"), std::string::npos) << OutputSince(mark);
}

// Failures are traced from level 1, entries, parameters and results from level 3.
TEST_F(StorLibTest, RaisingTheLevelWritesTheTracesUpToItWithTheirNames) {
    // The start comes first because it sets the level to 0; a level raised before it would be
    // lost.
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    const std::string failure = "StorLib:\tOutput parameter is incorrect.\n";
    const std::string ioctl =
        "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: 002d1080: IOCTL_STORAGE_GET_DEVICE_NUMBER; "
        "IRP:0x0000000000001000\n";
    const std::string power = "StorLib: BusFdoDispatchPower FDO IRP_MN_SET_POWER IRP:0x0000000000001000 "
                              "PowerSystemHibernate PowerDeviceD3\n";
    const std::string status = "StorLib:\tStatus STATUS_NO_SUCH_DEVICE\n";
    // One level and IRQL to trace at, and which lines must then appear: Failures stands for the
    // level 1 trace, Details for the three level 3 traces.
    struct CASE {
        ULONG Level;
        KIRQL Irql;
        BOOLEAN Failures;
        BOOLEAN Details;
    };
    // Level 2 must behave as level 1, since 3 is above 2 and stays silent. MAXULONG shows that the
    // comparison is unsigned: taken as -1 it would silence everything. The last case repeats level
    // 3 at DISPATCH_LEVEL, where traces must come out the same.
    for (CASE c : {CASE{0, PASSIVE_LEVEL, FALSE, FALSE}, CASE{1, PASSIVE_LEVEL, TRUE, FALSE},
                   CASE{2, PASSIVE_LEVEL, TRUE, FALSE}, CASE{3, PASSIVE_LEVEL, TRUE, TRUE},
                   CASE{MAXULONG, PASSIVE_LEVEL, TRUE, TRUE}, CASE{3, DISPATCH_LEVEL, TRUE, TRUE}}) {
        StorLibData.TraceLevel = c.Level;
        size_t mark = MachineDebugOutput().size();
        RunAsSystemThread([&] {
            // Never dereferenced, only printed: a fixed value makes the address in the expected
            // lines known, with %p filling it up to sixteen digits.
            PVOID irp = (PVOID)0x1000;
            KIRQL oldIrql;
            KeRaiseIrql(c.Irql, &oldIrql);
            StorLibTrace(1, "StorLib:\tOutput parameter is incorrect.\n");
            // %08x fills the code up to eight lower-case digits, so 0x2D1080 is printed as
            // 002d1080, while the look-up receives the number itself.
            StorLibTrace(3, "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: %08x: %s; IRP:0x%p\n",
                         0x2D1080u, StorLibIoctlName(0x2D1080), irp);
            StorLibTrace(3, "StorLib: BusFdoDispatchPower FDO %s IRP:0x%p %s %s\n", StorLibPowerMinorName(2), irp,
                         StorLibSystemPowerStateName(PowerSystemHibernate),
                         StorLibDevicePowerStateName(PowerDeviceD3));
            StorLibTrace(3, "StorLib:\tStatus %s\n", StorLibStatusName(STATUS_NO_SUCH_DEVICE));
            // The thread must be back at its old IRQL before the body returns, as a system thread
            // may not end at a raised one.
            KeLowerIrql(oldIrql);
        });
        std::string expected;
        if (c.Failures) expected += failure;
        if (c.Details) expected += ioctl + power + status;
        // The whole output since the mark is compared, so an extra line, a missing one or a
        // changed order fails. The expected text lists the lines in the order in which they are
        // traced above.
        EXPECT_EQ(OutputSince(mark), expected) << "level " << c.Level << " irql " << (int)c.Irql;
    }
}

// Each trace reaches the output as one piece, so lines of threads tracing at once never mix.
TEST_F(StorLibTest, TracesOfThreadsAtOnceArriveAsWholeLines) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    // Raised after the start, which would have put it back to 0, and before the threads exist, so
    // each of their traces is written.
    StorLibData.TraceLevel = 3;
    constexpr ULONG Threads = 4, Traces = 300;
    size_t mark = MachineDebugOutput().size();
    // Filled completely before the first thread starts: the threads get pointers to the elements,
    // and a later push_back could move them.
    std::vector<std::function<void()>> bodies;
    for (ULONG t = 0; t < Threads; t++) {
        bodies.push_back([t] {
            for (ULONG i = 0; i < Traces; i++) {
                // Taking i modulo 32 runs past the 25 entries of the name list, so the fallback is
                // traced as well: 14 meets the empty slot and 25 to 31 lie behind the end.
                StorLibTrace(3, "StorLib: thread %u trace %u %s\n", t, i, StorLibPnpMinorName(i % 32));
            }
        });
    }
    std::vector<PETHREAD> threads;
    // The loop variable must be a reference, so that its address is that of the element in bodies
    // and not of a copy that ends with the iteration.
    for (auto& body : bodies) threads.push_back(StartSystemThread(&body));
    for (PETHREAD thread : threads) {
        ASSERT_NE(thread, nullptr);
        // The wait ends when the thread has terminated, so its last trace is written before the
        // output is read. Then the reference taken by StartSystemThread is given back.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }

    // The trace number expected next from each thread. Threads may interleave freely, but the
    // lines of one thread must arrive in the order it wrote them.
    std::vector<ULONG> next(Threads, 0);
    std::istringstream lines(OutputSince(mark));
    std::string line;
    ULONG count = 0;
    while (std::getline(lines, line)) {
        unsigned t = 0, i = 0;
        char name[64] = {};
        // The width 63 leaves room for the terminator in name. A line torn or mixed badly enough
        // to lose its form yields fewer than three fields and ends the test.
        ASSERT_EQ(sscanf(line.c_str(), "StorLib: thread %u trace %u %63s", &t, &i, name), 3) << line;
        ASSERT_LT(t, Threads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        // sscanf ignores what follows the name, so the line is built anew and compared whole.
        // Thread 2 at trace 46, for example, must read "StorLib: thread 2 trace 46
        // unknown_pnp_irp", as 46 % 32 is 14.
        EXPECT_EQ(line, "StorLib: thread " + std::to_string(t) + " trace " + std::to_string(i) + " " +
                            StorLibPnpMinorName(i % 32));
        count++;
    }
    // With the numbers per thread checked above, the total of 4 * 300 = 1200 lines shows that no
    // trace at the end of a thread's run is missing.
    EXPECT_EQ(count, Threads * Traces);
}

// The rows concentrate on the edges of each list: first and last named codes, the code just behind
// the end, and empty slots inside. PowerRelations (2) meets such a slot, while SingleBusRelations
// (5) lies behind the five entries; both must give the same fallback.
TEST(StorLibTraceNames, SmallLookUpsNameTheirCodesAndFallBackOutsideThem) {
    struct CASE {
        // The look-ups share one signature, so a single table and loop can cover them all.
        PCSTR (*LookUp)(ULONG);
        ULONG Code;
        PCSTR Name;
    };
    const CASE cases[] = {
        {StorLibPowerMinorName, 0, "IRP_MN_WAIT_WAKE"},
        {StorLibPowerMinorName, 1, "IRP_MN_POWER_SEQUENCE"},
        {StorLibPowerMinorName, 3, "IRP_MN_QUERY_POWER"},
        {StorLibPowerMinorName, 4, "unknown_power_irp"},
        {StorLibPowerMinorName, MAXULONG, "unknown_power_irp"},
        {StorLibSystemPowerStateName, PowerSystemUnspecified, "PowerSystemUnspecified"},
        {StorLibSystemPowerStateName, PowerSystemSleeping2, "PowerSystemSleeping2"},
        {StorLibSystemPowerStateName, PowerSystemMaximum, "PowerSystemMaximum"},
        {StorLibSystemPowerStateName, PowerSystemMaximum + 1, "UnKnown System Power State"},
        {StorLibDevicePowerStateName, PowerDeviceUnspecified, "PowerDeviceUnspecified"},
        {StorLibDevicePowerStateName, PowerDeviceD0, "PowerDeviceD0"},
        {StorLibDevicePowerStateName, PowerDeviceMaximum, "PowerDeviceMaximum"},
        {StorLibDevicePowerStateName, PowerDeviceMaximum + 1, "UnKnown Device Power State"},
        {StorLibPnpMinorName, IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE"},
        {StorLibPnpMinorName, IRP_MN_QUERY_CAPABILITIES, "IRP_MN_QUERY_CAPABILITIES"},
        {StorLibPnpMinorName, 0x0D, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
        {StorLibPnpMinorName, 0x0E, "unknown_pnp_irp"},
        {StorLibPnpMinorName, 0x0F, "IRP_MN_READ_CONFIG"},
        {StorLibPnpMinorName, IRP_MN_QUERY_ID, "IRP_MN_QUERY_ID"},
        {StorLibPnpMinorName, IRP_MN_DEVICE_USAGE_NOTIFICATION, "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
        {StorLibPnpMinorName, IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL"},
        {StorLibPnpMinorName, 0x18, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
        {StorLibPnpMinorName, 0x19, "unknown_pnp_irp"},
        {StorLibPnpMinorName, 0xFF, "unknown_pnp_irp"},
        {StorLibRelationTypeName, BusRelations, "BusRelations"},
        {StorLibRelationTypeName, EjectionRelations, "EjectionRelations"},
        {StorLibRelationTypeName, PowerRelations, "UnKnown Relation"},
        {StorLibRelationTypeName, RemovalRelations, "RemovalRelations"},
        {StorLibRelationTypeName, TargetDeviceRelation, "TargetDeviceRelation"},
        {StorLibRelationTypeName, SingleBusRelations, "UnKnown Relation"},
        {StorLibQueryIdTypeName, BusQueryDeviceID, "BusQueryDeviceID"},
        {StorLibQueryIdTypeName, BusQueryInstanceID, "BusQueryInstanceID"},
        {StorLibQueryIdTypeName, BusQueryDeviceSerialNumber, "BusQueryDeviceSerialNumber"},
        {StorLibQueryIdTypeName, BusQueryContainerID, "UnKnown ID"},
        {StorLibQueryIdTypeName, MAXULONG, "UnKnown ID"},
    };
    // Compares the text and not the pointers, as equal literals in two files need not share an
    // address.
    for (const CASE& c : cases) EXPECT_STREQ(c.LookUp(c.Code), c.Name) << std::hex << c.Code;
}

// Codes spelled out as their values, so that a row built from the wrong type, function,
// method or access is caught; the neighbours of named codes are not named.
TEST(StorLibTraceNames, ControlCodesAreNamedByTheirValue) {
    // A control code is device type << 16 | access << 14 | function << 2 | method. 0x0007405C is
    // thus type 7, access 1, function 0x17, method 0; 0x0007405D differs from it only in the
    // method and must stay unknown.
    struct CASE {
        ULONG Code;
        PCSTR Name;
    };
    const CASE cases[] = {
        {0x00020040, "IOCTL_CDROM_DISK_TYPE"},  // the lowest row
        {0x00024000, "IOCTL_CDROM_READ_TOC"},
        {0x00024800, "IOCTL_CDROM_CHECK_VERIFY"},
        {0x0004D004, "IOCTL_SCSI_PASS_THROUGH"},
        {0x0004D014, "IOCTL_SCSI_PASS_THROUGH_DIRECT"},
        {0x00041018, "IOCTL_SCSI_GET_ADDRESS"},
        {0x00070000, "IOCTL_DISK_GET_DRIVE_GEOMETRY"},
        {0x00074004, "IOCTL_DISK_GET_PARTITION_INFO"},
        {0x00070048, "IOCTL_DISK_GET_PARTITION_INFO_EX"},
        {0x00070050, "IOCTL_DISK_GET_DRIVE_LAYOUT_EX"},
        {0x0007405C, "IOCTL_DISK_GET_LENGTH_INFO"},
        {0x00074080, "SMART_GET_VERSION"},
        {0x000700A0, "IOCTL_DISK_GET_DRIVE_GEOMETRY_EX"},
        {0x0007C0C8, "IOCTL_DISK_UPDATE_DRIVE_SIZE"},
        {0x00070403, "IOCTL_DISK_INTERNAL_SET_VERIFY"},
        {0x00074800, "IOCTL_DISK_CHECK_VERIFY"},
        {0x00070C00, "IOCTL_DISK_GET_MEDIA_TYPES"},
        {0x002D0800, "IOCTL_STORAGE_CHECK_VERIFY2"},
        {0x002D4800, "IOCTL_STORAGE_CHECK_VERIFY"},
        {0x002D4804, "IOCTL_STORAGE_MEDIA_REMOVAL"},
        {0x002D0C14, "IOCTL_STORAGE_GET_HOTPLUG_INFO"},
        {0x002D1080, "IOCTL_STORAGE_GET_DEVICE_NUMBER"},
        {0x002D1400, "IOCTL_STORAGE_QUERY_PROPERTY"},
        {0x002D9404, "IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES"},
        {0x004D0000, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
        {0x004D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {0x004D000C, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
        {0x004DC010, "IOCTL_MOUNTDEV_LINK_CREATED"},
        {0x004D0018, "IOCTL_MOUNTDEV_QUERY_STABLE_GUID"},
        {0x00560000, "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS"},
        {0x0056402E, "IOCTL_VOLUME_READ_PLEX"},
        {0x006DC000, "IOCTL_MOUNTMGR_CREATE_POINT"},
        {0x006D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
        {0x006D0030, "IOCTL_MOUNTMGR_QUERY_DOS_VOLUME_PATH"},
        {0x006DC024, "IOCTL_MOUNTMGR_KEEP_LINKS_WHEN_OFFLINE"},  // the highest row
        {0x00000000, "unknown_ioctl"},
        {0x0002003F, "unknown_ioctl"},
        {0x00070001, "unknown_ioctl"},
        {0x0007405D, "unknown_ioctl"},
        {0x002D1084, "unknown_ioctl"},
        {0x006DC025, "unknown_ioctl"},
        {0xFFFFFFFF, "unknown_ioctl"},
    };
    // Besides neighbours inside the range, the unknown codes include 0x0002003F and 0x006DC025,
    // one below the lowest row and one above the highest, where a search could run off its table.
    for (const CASE& c : cases) EXPECT_STREQ(StorLibIoctlName(c.Code), c.Name) << std::hex << c.Code;
}

TEST(StorLibTraceNames, StatusValuesAreNamedByTheirSymbols) {
// The # operator takes the argument as it is spelled, before macros are expanded, so one mention
// gives both the value and the expected name.
#define NAMED(Status) CASE{Status, #Status}
    struct CASE {
        // Signed, so the values from 0x80000000 up need their cast in the rows below: brace
        // initialisation refuses to narrow them.
        NTSTATUS Status;
        PCSTR Name;
    };
    // STATUS_SUCCESS is also STATUS_WAIT_0: the success is named.
    const CASE cases[] = {
        NAMED(STATUS_SUCCESS),
        NAMED(STATUS_PENDING),
        NAMED(STATUS_REPARSE),
        NAMED(STATUS_OBJECT_NAME_EXISTS),
        NAMED(STATUS_BUFFER_OVERFLOW),
        NAMED(STATUS_NO_MORE_FILES),
        NAMED(STATUS_UNSUCCESSFUL),
        NAMED(STATUS_INVALID_PARAMETER),
        NAMED(STATUS_ACCESS_DENIED),
        NAMED(STATUS_INSUFFICIENT_RESOURCES),
        NAMED(STATUS_NO_SUCH_DEVICE),
        NAMED(STATUS_INVALID_DEVICE_STATE),
        NAMED(STATUS_INVALID_DEVICE_REQUEST),
        NAMED(STATUS_NOT_SUPPORTED),
        NAMED(STATUS_BAD_NETWORK_PATH),
        NAMED(STATUS_REGISTRY_CORRUPT),
        NAMED(STATUS_CHILD_MUST_BE_VOLATILE),
        CASE{(NTSTATUS)0x00000002, "STATUS_UNKNOWN"},
        CASE{(NTSTATUS)0x12345678, "STATUS_UNKNOWN"},
        CASE{(NTSTATUS)0xC0FFFFFF, "STATUS_UNKNOWN"},
        CASE{(NTSTATUS)0xFFFFFFFF, "STATUS_UNKNOWN"},
    };
#undef NAMED
    for (const CASE& c : cases) EXPECT_STREQ(StorLibStatusName(c.Status), c.Name) << std::hex << c.Status;
}

// A program's control codes on a disk of the bus, traced by the storage's dispatch at the
// level a debugger sets: the entry with the code's name from level 3, a failure's status by
// name from level 1, and nothing at 0. A code that the control thread serves is dispatched
// again there, and traced again.
TEST_F(StorageTraceTest, AStoragesControlCodesAreTracedByNameUpToTheLevel) {
    struct REQUEST {
        ULONG Code;
        // The geometry request passes 23, one byte less than the 24 of a DISK_GEOMETRY, to bring
        // about its failure.
        ULONG OutputLength;
        NTSTATUS Status;
        // How often the code is dispatched, and so how often Entry is expected: 2 when the control
        // thread serves it, 1 when the first dispatch answers it.
        int Passes;
        const char* Entry;
        // Expected once per request however many passes it takes; empty for a request that
        // succeeds.
        const char* Failure;
    };
    // The last code is served by the control thread, which takes it only when it has traced
    // all before it.
    const REQUEST requests[] = {
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, STATUS_INVALID_PARAMETER, 2,
         "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: 00070000: IOCTL_DISK_GET_DRIVE_GEOMETRY; IRP:*\n",
         "StorLib:\tStatus = STATUS_INVALID_PARAMETER\n"},
        {IOCTL_STORAGE_GET_HOTPLUG_INFO, sizeof(STORAGE_HOTPLUG_INFO), STATUS_SUCCESS, 1,
         "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: 002d0c14: IOCTL_STORAGE_GET_HOTPLUG_INFO; IRP:*\n", ""},
        {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, STATUS_INVALID_DEVICE_REQUEST, 1,
         "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: 00222400: unknown_ioctl; IRP:*\n",
         "StorLib:\tStatus = STATUS_INVALID_DEVICE_REQUEST\n"},
        {IOCTL_DISK_GET_LENGTH_INFO, sizeof(GET_LENGTH_INFORMATION), STATUS_SUCCESS, 2,
         "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: 0007405c: IOCTL_DISK_GET_LENGTH_INFO; IRP:*\n", ""},
    };
    WithStorage(DiskRequest(), TRUE, [&](StorageId id, PDEVICE_OBJECT) {
        HANDLE disk;
        ASSERT_EQ(OpenDisk(id, &disk), STATUS_SUCCESS);
        // Larger than any OutputLength in the table, so one buffer serves all requests; the length
        // passed with each is what the driver sees.
        UserBuffer<UCHAR> output(64);
        for (ULONG level : {0u, 1u, 3u}) {
            StorLibData.TraceLevel = level;
            std::string expected;
            // Taken after the level is set and before the first request, so each level is judged
            // by its own output alone.
            size_t mark = MachineDebugOutput().size();
            for (const REQUEST& r : requests) {
                EXPECT_EQ(Control(disk, r.Code, NULL, 0, output, r.OutputLength).Status, r.Status)
                    << std::hex << r.Code;
                // At level 3 the four requests give 2 + 1 + 1 + 2 = 6 entry lines and 2 failure
                // lines, at level 1 only the 2 failure lines, and at level 0 nothing.
                for (int pass = 0; level >= 3 && pass < r.Passes; pass++) expected += r.Entry;
                if (level >= 1) expected += r.Failure;
            }
            EXPECT_EQ(SortedLines(WithoutAddresses(OutputSince(mark))), SortedLines(expected)) << "level " << level;
        }
        // Back to 0 before the disk is closed, so that closing it and taking the storage down are
        // not traced at the raised level.
        StorLibData.TraceLevel = 0;
        NtClose(disk);
    });
}
