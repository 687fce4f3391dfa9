// System routines by name follow the machine's version and what a test takes away; the
// system size comes from the machine's configuration.
#include <machine_test.h>
#include <ntos.h>

#include <ostream>
#include <string>

namespace {

// Runs the same checks on a simulated machine for each listed version. A case reaches the code
// twice: Config() builds the machine from it, and the test bodies read it again through GetParam()
// to work out the expected answer. Lookup asks the machine for a routine by name, and AtLeast
// decides whether that version should have it.
struct VERSION_CASE {
    ULONG MajorVersion;
    ULONG MinorVersion;
    MM_SYSTEMSIZE SystemSize;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VERSION_CASE; without it a failing case would be printed as raw bytes.
void PrintTo(const VERSION_CASE& Version, std::ostream* Out) {
    *Out << Version.MajorVersion << "." << Version.MinorVersion;
}

class SystemRoutineTest : public MachineTest, public ::testing::WithParamInterface<VERSION_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = GetParam().MajorVersion;
        config.MinorVersion = GetParam().MinorVersion;
        config.SystemSize = GetParam().SystemSize;
        return config;
    }
};

PVOID Lookup(PCWSTR Name) {
    // The UNICODE_STRING only points at the characters of Name, so they must outlive the call.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

BOOLEAN AtLeast(const VERSION_CASE& Version, ULONG Major, ULONG Minor) {
    // The minor number counts only between equal majors: 10.0 is at least 6.2 although 0 < 2,
    // while 6.0 is not at least 6.1.
    return Version.MajorVersion > Major || (Version.MajorVersion == Major && Version.MinorVersion >= Minor);
}

}  // namespace

TEST_P(SystemRoutineTest, OptionalRoutinesAreFoundFromTheVersionThatHasThem) {
    struct CASE {
        PCWSTR Name;
        PVOID Routine;
        // The first version that has the routine; 0, 0 is met by every version.
        ULONG Major, Minor;
    };
    const CASE cases[] = {
        {u"IoGetAttachedDeviceReference", (PVOID)&IoGetAttachedDeviceReference, 5, 0},
        {u"IoAttachDeviceToDeviceStackSafe", (PVOID)&IoAttachDeviceToDeviceStackSafe, 5, 1},
        {u"RtlGetVersion", (PVOID)&RtlGetVersion, 5, 1},
        {u"KeAreAllApcsDisabled", (PVOID)&KeAreAllApcsDisabled, 5, 2},
        {u"IoUnregisterPlugPlayNotificationEx", (PVOID)&IoUnregisterPlugPlayNotificationEx, 6, 1},
        {u"FsRtlGetSectorSizeInformation", (PVOID)&FsRtlGetSectorSizeInformation, 6, 2},
        {u"IoCreateDevice", (PVOID)&IoCreateDevice, 0, 0},  // not optional
    };
    for (const CASE& c : cases) {
        // Narrows each 16-bit character to one char, which keeps the name intact only while it is
        // ASCII.
        SCOPED_TRACE(std::string(c.Name, c.Name + RtlWcsLen(c.Name)));
        // On 5.1, RtlGetVersion (5, 1) must give the linked function's own address and
        // KeAreAllApcsDisabled (5, 2) must give null.
        EXPECT_EQ(Lookup(c.Name), AtLeast(GetParam(), c.Major, c.Minor) ? c.Routine : nullptr);
    }
    EXPECT_EQ(MmQuerySystemSize(), GetParam().SystemSize);
}

TEST_P(SystemRoutineTest, RemovedUnknownAndForeignNamesAreNotFound) {
    // The other test finds this name on every version, so the null below comes from the removal;
    // IoDeleteDevice shows that its neighbours stay.
    PlatRemoveSystemRoutine("IoCreateDevice");
    EXPECT_EQ(Lookup(u"IoCreateDevice"), nullptr);
    EXPECT_EQ(Lookup(u"IoDeleteDevice"), (PVOID)&IoDeleteDevice);
    EXPECT_EQ(Lookup(u"IoNoSuchRoutine"), nullptr);
    EXPECT_EQ(Lookup(u"memcpy"), nullptr);                         // the C library's, not the system's
}

INSTANTIATE_TEST_SUITE_P(Versions, SystemRoutineTest,
                         ::testing::Values(VERSION_CASE{5, 0, MmSmallSystem}, VERSION_CASE{5, 1, MmMediumSystem},
                                           VERSION_CASE{6, 0, MmLargeSystem}, VERSION_CASE{6, 1, MmMediumSystem},
                                           VERSION_CASE{10, 0, MmLargeSystem}),
                         [](const ::testing::TestParamInfo<VERSION_CASE>& Info) {
                             // gtest takes only letters, digits and underscores in a case name, so
                             // 5.1 becomes Windows5_1.
                             return "Windows" + std::to_string(Info.param.MajorVersion) + "_" +
                                    std::to_string(Info.param.MinorVersion);
                         });
