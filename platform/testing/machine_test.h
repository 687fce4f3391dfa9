// GoogleTest fixture: every test gets a fresh machine in a temporary root, booted with the
// version and architecture the test chooses, and shut down at the end, after the services
// that can be stopped were stopped, with the verifier's findings (pool leaked by tag, devices
// and links left behind) failing the test.
#pragma once

#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/program.h>

#include "user_buffer.h"

#include <functional>
#include <string>
#include <vector>

class MachineTest : public ::testing::Test {
protected:
    // Overridables: what machine to create, how to boot it, what to put in the root first.
    virtual MACHINE_CONFIG Config() const { return {}; }
    virtual MACHINE_BOOT_OPTIONS BootOptions() const { return {}; }
    virtual void PrepareRoot() {}

    void SetUp() override;
    void TearDown() override;

    // Stops the services that can be stopped, shuts the machine down (verifier findings fail
    // the test) and boots the same root again.
    void Reboot();
    void Shutdown();
    void Boot();

    // Registers a driver service whose ImagePath is \SystemRoot\System32\drivers\<file>,
    // copying the built image there. Start 1 (system) loads it at boot; 3 only on demand.
    // Type 2 is a file system driver (how the system's driver is registered), 1 a kernel driver.
    void RegisterDriverService(const std::u16string& Name, const std::string& BuiltImage, ULONG Start = 1,
                               ULONG Type = 2);

    // The options of an administrator's program.
    static PLAT_PROCESS_OPTIONS AdministratorOptions() {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = TRUE;
        return options;
    }
    // A process of the machine, released at teardown.
    PEPROCESS CreateProcess(const PLAT_PROCESS_OPTIONS& Options = {});
    // Runs Body as a program thread of a process with the given options.
    void RunAsProgram(const PLAT_PROCESS_OPTIONS& Options, std::function<void()> Body);
    // Runs Body on a system thread (kernel mode, System process).
    void RunAsSystemThread(std::function<void()> Body);

    std::string root_;

private:
    std::vector<PEPROCESS> processes_;
    bool booted_ = false;
};

// Polls until the condition holds or the host milliseconds pass: for what other threads bring
// about in their own time.
BOOLEAN Eventually(std::function<BOOLEAN()> Condition, ULONG HostMs = 10000);
