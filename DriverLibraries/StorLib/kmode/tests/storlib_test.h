// The storage bus library started on a driver of its own, "storlibtest", as the driver's
// start-up starts it; and small helpers of the library's tests.
#pragma once

#include <machine_test.h>
#include <ntos.h>
#include <storlib.h>

#include <functional>
#include <string>

class StorLibTest : public MachineTest {
protected:
    void PrepareRoot() override;
    void TearDown() override;

    // Starts the library through the test driver's entry point; its status is the driver's.
    NTSTATUS StartLibrary();
    void StopLibrary();

    PDRIVER_OBJECT driver_ = nullptr;
};

// The core's table the test driver hands the library: a test fills slots before the library
// starts; empty again after each test.
extern StorLibCallbacks StorLibTestCallbacks;

inline const char16_t StorLibTestServiceKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\storlibtest";

// Runs Body on a new system thread and returns it referenced, for the caller to wait on.
PETHREAD StartSystemThread(std::function<void()>* Body);

// Opens a registry key, creating it and the keys above it one level at a time as the
// registry asks.
HANDLE OpenPath(const std::u16string& Path);
