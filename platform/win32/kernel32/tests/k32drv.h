// The kernel32 tests' driver, "k32test": a device \Device\K32Test reached as \\.\K32Test,
// answering a few buffered control codes. The tests include this header with windows.h.
#pragma once

#include <winioctl.h>

#define K32TEST_TYPE 0x8000
// Copies the input to the output, as much as fits.
#define IOCTL_K32TEST_ECHO CTL_CODE(K32TEST_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Fills the whole output with 'O' and answers STATUS_BUFFER_OVERFLOW.
#define IOCTL_K32TEST_OVERFLOW CTL_CODE(K32TEST_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Fills the output with 'F' and fails with STATUS_INVALID_DEVICE_STATE.
#define IOCTL_K32TEST_FAIL CTL_CODE(K32TEST_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Answers two ULONGs: the options (disposition << 24 | options) and the stack location's
// flags of the create that opened the handle.
#define IOCTL_K32TEST_OPENED CTL_CODE(K32TEST_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Pends the request until K32TestCompletePending completes it.
#define IOCTL_K32TEST_PEND CTL_CODE(K32TEST_TYPE, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Pends the request without a cancel routine: a cancel leaves it kept until
// K32TestCompletePending completes it.
#define IOCTL_K32TEST_HOLD CTL_CODE(K32TEST_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// A file system control code, answered only as IRP_MJ_FILE_SYSTEM_CONTROL: with its own code.
#define FSCTL_K32TEST_WHICH CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Starts the driver on the booted machine; it is unloaded at shutdown.
NTSTATUS K32TestStartDriver();
// Completes the request IOCTL_K32TEST_HOLD or IOCTL_K32TEST_PEND keeps (the held one first),
// its whole output filled with 'P', as a device's interrupt would; STATUS_NOT_FOUND while
// none is kept.
NTSTATUS K32TestCompletePending();

// Whether the file system's oplock of the handle's file would stand in another open's way,
// asked as a file system asks for another open's overwrite that requires an oplock of its
// own (which breaks nothing). A test learns this way that a holder's pending oplock request
// was granted.
BOOLEAN K32TestFileHasOplock(HANDLE File);
