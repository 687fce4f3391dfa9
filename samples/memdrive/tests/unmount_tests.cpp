// The drive's end as its serving process makes it, on a clock slower than the lazy writer's
// beat: after a program has written a file on M:, the unmount and the storage's deletion take
// no fixed wait, and what the program wrote is on the drive by then.
#include "memdrive_test.h"
#include "program_io.h"

namespace {

constexpr ULONGLONG LazyWriterBeat = 10000000;  // the lazy writer's scan interval, in 100 ns

class MemDriveUnmountTest : public MemDriveBothMountsTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 0.1}; }
};

TEST_P(MemDriveUnmountTest, TheUnmountAndTheDeleteTakeNoFixedWait) {
    const std::string data = ProgramPattern(10000, 7);
    RunProgram([&] { ASSERT_TRUE(ProgramMakeFile(MemDrivePath(u"kept.bin"), data)); });

    ULONGLONG start = KeQueryInterruptTime();
    DWORD error = ~0u;
    RunInServer([&] {
        error = MemDriveUnserve(*drive_);
        delete drive_;
    });
    drive_ = nullptr;
    EXPECT_EQ(error, (DWORD)NO_ERROR);
    // The lock drains the cache while the volume's lazy writes may run: never a beat.
    EXPECT_LT(KeQueryInterruptTime() - start, LazyWriterBeat / 2);
    size_t written = 0;
    for (const std::string& event : Events()) {
        if (event == "OnWriteFile \\kept.bin") written++;
    }
    EXPECT_GE(written, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveUnmountTest, MEMDRIVE_BOTH_MOUNTS);

}  // namespace
