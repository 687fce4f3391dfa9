// The exception status rules every file system's exception filter and error paths rely on.
#include <machine_test.h>
#include <ntos.h>

namespace {

// One status with the verdict expected from each of the two predicates, which are judged
// separately.
struct STATUS_CASE {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters
    // googletest accepts there.
    const char* Name;
    NTSTATUS Status;
    BOOLEAN Expected;            // FsRtlIsNtstatusExpected
    BOOLEAN TotalDeviceFailure;  // FsRtlIsTotalDeviceFailure
};

class StatusRuleTest : public ::testing::TestWithParam<STATUS_CASE> {};

}  // namespace

// Checks both predicates, then that normalizing agrees with the first: an expected status comes
// back as it is, another is replaced by the generic one. STATUS_CRC_ERROR stays itself, while
// STATUS_ACCESS_VIOLATION turns into STATUS_UNEXPECTED_IO_ERROR.
TEST_P(StatusRuleTest, JudgesTheStatus) {
    const STATUS_CASE& c = GetParam();
    EXPECT_EQ(FsRtlIsNtstatusExpected(c.Status), c.Expected);
    EXPECT_EQ(FsRtlIsTotalDeviceFailure(c.Status), c.TotalDeviceFailure);
    EXPECT_EQ(FsRtlNormalizeNtstatus(c.Status, STATUS_UNEXPECTED_IO_ERROR),
              c.Expected ? c.Status : STATUS_UNEXPECTED_IO_ERROR);
}

// The verdicts are not opposites: the last four rows, from InPageError on, are both expected and a
// total device failure, so neither column can be derived from the other.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusRuleTest,
    ::testing::Values(STATUS_CASE{"AccessViolation", STATUS_ACCESS_VIOLATION, FALSE, TRUE},
                      STATUS_CASE{"DatatypeMisalignment", STATUS_DATATYPE_MISALIGNMENT, FALSE, TRUE},
                      STATUS_CASE{"IllegalInstruction", STATUS_ILLEGAL_INSTRUCTION, FALSE, TRUE},
                      STATUS_CASE{"InstructionMisalignment", STATUS_INSTRUCTION_MISALIGNMENT, FALSE, TRUE},
                      STATUS_CASE{"CrcError", STATUS_CRC_ERROR, TRUE, FALSE},
                      STATUS_CASE{"DeviceDataError", STATUS_DEVICE_DATA_ERROR, TRUE, FALSE},
                      STATUS_CASE{"Success", STATUS_SUCCESS, TRUE, FALSE},
                      STATUS_CASE{"InPageError", STATUS_IN_PAGE_ERROR, TRUE, TRUE},
                      STATUS_CASE{"DeviceNotReady", STATUS_DEVICE_NOT_READY, TRUE, TRUE},
                      STATUS_CASE{"FileCorrupt", STATUS_FILE_CORRUPT_ERROR, TRUE, TRUE},
                      STATUS_CASE{"VerifyRequired", STATUS_VERIFY_REQUIRED, TRUE, TRUE}),
    [](const ::testing::TestParamInfo<STATUS_CASE>& info) { return std::string(info.param.Name); });
