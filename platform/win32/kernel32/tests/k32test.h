// The kernel32 tests' fixture: a fresh machine per test (the kernel headers come with it,
// before windows.h), its clock running fast, and code run as a program.
#pragma once

#include <machine_test.h>
#include <windows.h>

#include <chrono>
#include <string>

class Kernel32Test : public MachineTest {
protected:
    static constexpr double ClockScale = 100.0;

    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = ClockScale;
        return options;
    }

    void RunAsUser(std::function<void()> Body) { RunAsProgram({}, std::move(Body)); }
};

// The whole content of a file read through ReadFile; the open's error in *Error (when given),
// and "<missing>" when it does not open.
std::string K32TestReadFile(const std::u16string& Path, DWORD* Error = NULL);

// Milliseconds of host time that Body takes.
template <typename BODY>
double K32TestElapsedMs(BODY Body) {
    auto start = std::chrono::steady_clock::now();
    Body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
