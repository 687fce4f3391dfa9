// A serving thread's raw exchange calls for the benchmarks: a one-page exchange block (as a pool
// worker's: larger parameters travel through shared views), attached to the channel, and the
// loop that hands each request to Answer with the reply status cleared, until the channel goes.
#pragma once

#include <ntos.h>
#include <umcb.h>

// The block and its data buffer in one page of the serving process; NULL when none was given.
inline PUMCB_EXCHANGE_BLOCK BenchAllocateExchangeBlock() {
    SIZE_T size = PAGE_SIZE;
    PVOID memory = NULL;
    if (!NT_SUCCESS(
            NtAllocateVirtualMemory(NtCurrentProcess(), &memory, 0, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
        return NULL;
    auto block = (PUMCB_EXCHANGE_BLOCK)memory;
    block->DataBufferSize = PAGE_SIZE - sizeof(*block);
    block->DataBufferAddress = (ULONG)(ULONG_PTR)(block + 1);
    return block;
}

inline VOID BenchFreeExchangeBlock(PUMCB_EXCHANGE_BLOCK Block) {
    PVOID memory = Block;
    SIZE_T size = 0;
    NtFreeVirtualMemory(NtCurrentProcess(), &memory, &size, MEM_RELEASE);
}

// The calling thread's handle on the channel, or NULL.
inline HANDLE BenchAttachThread(HANDLE ChannelHandle) {
    ULONG thread = 0;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = NtDeviceIoControlFile(ChannelHandle, NULL, NULL, NULL, &ioStatus, UMCB_IOCTL_ATTACH_THREAD, NULL,
                                            0, &thread, sizeof(thread));
    return NT_SUCCESS(status) ? (HANDLE)(ULONG_PTR)thread : NULL;
}

// Answers the block's request, if it holds one, and takes the next.
inline NTSTATUS BenchExchange(HANDLE Thread, PUMCB_EXCHANGE_BLOCK Block) {
    IO_STATUS_BLOCK ioStatus;
    return NtDeviceIoControlFile(Thread, NULL, NULL, NULL, &ioStatus, UMCB_IOCTL_EXCHANGE, Block, sizeof(*Block), NULL,
                                 0);
}

template <typename ANSWER>
VOID BenchServeChannel(HANDLE ChannelHandle, ANSWER Answer) {
    PUMCB_EXCHANGE_BLOCK block = BenchAllocateExchangeBlock();
    if (!block) return;
    HANDLE thread = BenchAttachThread(ChannelHandle);
    if (thread) {
        while (NT_SUCCESS(BenchExchange(thread, block))) {
            block->ReplyStatus = 0;
            Answer(block);
        }
        NtClose(thread);
    }
    BenchFreeExchangeBlock(block);
}
