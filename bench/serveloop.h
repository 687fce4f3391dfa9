// A serving thread's raw exchange loop for the benchmarks: a one-page exchange block (as a pool
// worker's: larger parameters travel through shared views), attached to the channel, each
// request handed to Answer with the reply status cleared, until the channel goes.
#pragma once

#include <ntos.h>
#include <umcb.h>

template <typename ANSWER>
VOID BenchServeChannel(HANDLE ChannelHandle, ANSWER Answer) {
    SIZE_T size = PAGE_SIZE;
    PVOID memory = NULL;
    NtAllocateVirtualMemory(NtCurrentProcess(), &memory, 0, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    auto block = (PUMCB_EXCHANGE_BLOCK)memory;
    block->DataBufferSize = PAGE_SIZE - sizeof(*block);
    block->DataBufferAddress = (ULONG)(ULONG_PTR)(block + 1);
    ULONG thread = 0;
    IO_STATUS_BLOCK ioStatus;
    if (NT_SUCCESS(NtDeviceIoControlFile(ChannelHandle, NULL, NULL, NULL, &ioStatus, UMCB_IOCTL_ATTACH_THREAD, NULL, 0,
                                         &thread, sizeof(thread)))) {
        while (NT_SUCCESS(NtDeviceIoControlFile((HANDLE)(ULONG_PTR)thread, NULL, NULL, NULL, &ioStatus,
                                                UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0))) {
            block->ReplyStatus = 0;
            Answer(block);
        }
        NtClose((HANDLE)(ULONG_PTR)thread);
    }
    NtFreeVirtualMemory(NtCurrentProcess(), &memory, &size, MEM_RELEASE);
}
