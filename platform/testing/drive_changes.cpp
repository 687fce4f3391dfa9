/*
 * Turns volume broadcasts into a list a test can wait on: Receive appends under the lock and
 * signals, and Take sleeps on the same condition until enough changes have come.
 */
#include "drive_changes.h"

#include <dbt.h>
#include <gtest/gtest.h>
#include <platform/broadcast.h>
#include <platform/usermode.h>

DriveChangeRecorder::DriveChangeRecorder() {
    receiver_ = PlatRegisterBroadcastReceiver(Receive, this);
    EXPECT_TRUE(receiver_);
}

DriveChangeRecorder::~DriveChangeRecorder() {
    if (receiver_) PlatUnregisterBroadcastReceiver(receiver_);
}

std::vector<DRIVE_CHANGE> DriveChangeRecorder::Take(SIZE_T Count) {
    std::unique_lock<std::mutex> guard(lock_);
    // A timeout is not reported: Take then returns the fewer changes it has, so the caller must
    // check the count. Count 0 returns at once.
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return changes_.size() >= Count; });
    return std::move(changes_);
}

LRESULT DriveChangeRecorder::Receive(PVOID Context, UINT Message, WPARAM Event, LPARAM Record) {
    auto recorder = (DriveChangeRecorder*)Context;
    if (Message != WM_DEVICECHANGE) return 0;
    if (recorder->processId_ && MachineUserCurrentProcessId() != recorder->processId_) return 0;
    auto volume = (const DEV_BROADCAST_VOLUME*)Record;
    EXPECT_EQ(volume->dbcv_size, sizeof(DEV_BROADCAST_VOLUME));
    EXPECT_EQ(volume->dbcv_devicetype, (DWORD)DBT_DEVTYP_VOLUME);
    EXPECT_EQ(volume->dbcv_flags, DBTF_NET);
    EXPECT_TRUE(Event == DBT_DEVICEARRIVAL || Event == DBT_DEVICEREMOVECOMPLETE) << Event;
    // Mask 4 matches at bit 2 and records C; a mask with no bit or several, such as 5, equals no
    // single bit and reaches the failure below.
    for (int bit = 0; bit < 26; bit++) {
        if (volume->dbcv_unitmask != (1u << bit)) continue;
        std::lock_guard<std::mutex> guard(recorder->lock_);
        recorder->changes_.push_back({(WCHAR)(u'A' + bit), Event == DBT_DEVICEARRIVAL});
        recorder->changed_.notify_all();
        return 1;
    }
    ADD_FAILURE() << "unit mask " << volume->dbcv_unitmask;
    return 1;
}
