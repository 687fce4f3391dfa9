// Calendar fields to system times: the Gregorian calendar from 1601 with its leap years, and
// fields that name no time refused with the time left alone; and the machine's time zone,
// which local times lack of system time and which the machine keeps across a reboot.
#include <machine_test.h>
#include <ntos.h>

namespace {

struct FIELDS_CASE {
    TIME_FIELDS Fields;
    BOOLEAN Valid;
    LONGLONG Time;
};

const FIELDS_CASE FieldsCases[] = {
    {{1601, 1, 1, 0, 0, 0, 0, 0}, TRUE, 0},
    {{1601, 1, 1, 0, 0, 0, 1, 0}, TRUE, 10000},
    {{1980, 1, 1, 0, 0, 0, 0, 0}, TRUE, 119600064000000000LL},
    {{2000, 2, 29, 12, 34, 56, 789, 0}, TRUE, 125963012967890000LL},
    {{2026, 12, 27, 4, 30, 0, 0, 6}, TRUE, 134428194000000000LL},  // the weekday is not read
    {{2026, 12, 31, 23, 59, 59, 999, 0}, TRUE, 134432351999990000LL},
    {{1600, 12, 31, 0, 0, 0, 0, 0}, FALSE, 0},
    {{2026, 13, 1, 0, 0, 0, 0, 0}, FALSE, 0},
    {{2026, 0, 1, 0, 0, 0, 0, 0}, FALSE, 0},
    {{1900, 2, 29, 0, 0, 0, 0, 0}, FALSE, 0},  // a century is no leap year
    {{2026, 4, 31, 0, 0, 0, 0, 0}, FALSE, 0},
    {{2026, 1, 1, 24, 0, 0, 0, 0}, FALSE, 0},
    {{2026, 1, 1, 0, 60, 0, 0, 0}, FALSE, 0},
    {{2026, 1, 1, 0, 0, 0, 1000, 0}, FALSE, 0},
    {{2026, 1, 1, -1, 0, 0, 0, 0}, FALSE, 0},
};

}  // namespace

TEST(RtlTime, FieldsBecomeSystemTimesOrAreRefused) {
    for (const FIELDS_CASE& c : FieldsCases) {
        TIME_FIELDS fields = c.Fields;
        LARGE_INTEGER time = {.QuadPart = -7};
        EXPECT_EQ(RtlTimeFieldsToTime(&fields, &time), c.Valid)
            << fields.Year << "-" << fields.Month << "-" << fields.Day;
        EXPECT_EQ(time.QuadPart, c.Valid ? c.Time : -7) << fields.Year << "-" << fields.Month << "-" << fields.Day;
    }
}

namespace {

constexpr LONGLONG TicksPerMinute = 600000000LL;

class TimeZoneTest : public MachineTest {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.TimeZoneBias = -90;  // local time is 90 minutes ahead of UTC
        return config;
    }
};

}  // namespace

TEST_F(TimeZoneTest, LocalTimeLacksTheBiasOfSystemTimeAcrossAReboot) {
    for (int boot = 0; boot < 2; boot++) {
        LARGE_INTEGER system = {.QuadPart = 134428194000000000LL}, local, back;
        ExSystemTimeToLocalTime(&system, &local);
        EXPECT_EQ(local.QuadPart, system.QuadPart + 90 * TicksPerMinute);
        ExLocalTimeToSystemTime(&local, &back);
        EXPECT_EQ(back.QuadPart, system.QuadPart);
        if (boot == 0) Reboot();
    }
    MACHINE_CONFIG config;
    ASSERT_EQ(MachineReadConfig(root_, &config), STATUS_SUCCESS);
    EXPECT_EQ(config.TimeZoneBias, -90);
}
