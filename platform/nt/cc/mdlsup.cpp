// MDL access to the cache: a chain of MDLs straight over the cached pages, one per chunk the
// range crosses. The pages stay put while a chain holds them (a purge refuses them) until the
// read is completed, or the write completed (the pages then dirty) or aborted. A completed
// write of a write-through file object is written before its chain goes.
#include "ccp.h"

namespace {

VOID CcpFreeChain(PMDL Chain) {
    while (Chain) {
        PMDL next = Chain->Next;
        IoFreeMdl(Chain);
        Chain = next;
    }
}

// Each page the chain describes (the section's Lock held).
template <typename Visit>
VOID CcpForEachChainPage(MM_DATA_SECTION* Section, PMDL Chain, Visit Action) {
    for (PMDL mdl = Chain; mdl; mdl = mdl->Next) {
        PUCHAR address = (PUCHAR)MmGetMdlVirtualAddress(mdl);
        for (ULONG done = 0; done < mdl->ByteCount; done += PAGE_SIZE - BYTE_OFFSET(address + done)) {
            ULONGLONG number;
            MM_PAGE* page = MmpPageOfAddress(Section, address + done, &number);
            if (!page) PlatVerifierFail("MDL %p describes no cached page", mdl);
            Action(number, page);
        }
    }
}

VOID CcpHoldChainPages(MM_DATA_SECTION* Section, PMDL Chain, int Change) {
    CcpForEachChainPage(Section, Chain, [&](ULONGLONG, MM_PAGE* Page) { Page->Locks = (USHORT)(Page->Locks + Change); });
}

// The chain over the range's pages, all valid, each page held once more.
PMDL CcpBuildChain(MM_DATA_SECTION* Section, ULONGLONG Offset, ULONG Length) {
    PMDL chain = NULL;
    PMDL* tail = &chain;
    while (Length) {
        ULONG within = (ULONG)(Offset % MM_CHUNK_SIZE);
        ULONG count = std::min<ULONG>(Length, MM_CHUNK_SIZE - within);
        PUCHAR memory;
        MmpLookupPage(Section, CcpPageOf(Offset), &memory);
        PMDL mdl = IoAllocateMdl(memory + BYTE_OFFSET(Offset), count, FALSE, FALSE, NULL);
        if (!mdl) {
            CcpFreeChain(chain);
            CcpRaise(STATUS_INSUFFICIENT_RESOURCES);
        }
        MmBuildMdlForNonPagedPool(mdl);
        *tail = mdl;
        tail = &mdl->Next;
        Offset += count;
        Length -= count;
    }
    CcpHoldChainPages(Section, chain, 1);
    return chain;
}

PMDL CcpChainOver(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Writing, PCSTR Routine) {
    CCP_SHARED_MAP* shared = CcpPrivateMap(FileObject, Routine)->SharedMap;
    if (!Length) return NULL;
    ULONGLONG offset = (ULONGLONG)FileOffset->QuadPart;
    std::unique_lock<std::mutex> guard(shared->Section->Lock);
    CcpMakeValid(shared, guard, offset, Length, Writing, TRUE);
    return CcpBuildChain(shared->Section, offset, Length);
}

// Pages prepared for a write that never came may hold zeroes the file does not: the clean
// ones no one else holds go.
VOID CcpDropAbortedPages(MM_DATA_SECTION* Section, PMDL Chain) {
    std::vector<ULONGLONG> clean;
    CcpForEachChainPage(Section, Chain, [&](ULONGLONG Number, MM_PAGE* Page) {
        if (!Page->Locks && Page->Flags == MM_PAGE_VALID) clean.push_back(Number);
    });
    for (ULONGLONG number : clean) MmpDropPage(Section, number);
}

VOID CcpReleaseChain(PFILE_OBJECT FileObject, PMDL Chain, PLARGE_INTEGER WrittenAt, BOOLEAN Aborted, PCSTR Routine) {
    CCP_SHARED_MAP* shared = CcpPrivateMap(FileObject, Routine)->SharedMap;
    ULONG length = 0;
    for (PMDL mdl = Chain; mdl; mdl = mdl->Next) length += mdl->ByteCount;
    BOOLEAN written = WrittenAt && length;
    if (written) {
        std::lock_guard<std::mutex> guard(shared->Section->Lock);
        CcpMarkWritten(shared, (ULONGLONG)WrittenAt->QuadPart, length);
    }
    // A write-through that fails raises with the chain still held, for the caller to abort.
    if (written && (FileObject->Flags & FO_WRITE_THROUGH))
        CcpWriteThrough(shared, (ULONGLONG)WrittenAt->QuadPart, length);
    {
        std::lock_guard<std::mutex> guard(shared->Section->Lock);
        CcpHoldChainPages(shared->Section, Chain, -1);
        if (Aborted) CcpDropAbortedPages(shared->Section, Chain);
    }
    CcpFreeChain(Chain);
}

}  // namespace

VOID CcMdlRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, PMDL* MdlChain,
               PIO_STATUS_BLOCK IoStatus) {
    *MdlChain = CcpChainOver(FileObject, FileOffset, Length, FALSE, "CcMdlRead");
    *IoStatus = {STATUS_SUCCESS, Length};
}

VOID CcMdlReadComplete(PFILE_OBJECT FileObject, PMDL MdlChain) {
    CcpReleaseChain(FileObject, MdlChain, NULL, FALSE, "CcMdlReadComplete");
}

VOID CcPrepareMdlWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, PMDL* MdlChain,
                       PIO_STATUS_BLOCK IoStatus) {
    *MdlChain = CcpChainOver(FileObject, FileOffset, Length, TRUE, "CcPrepareMdlWrite");
    *IoStatus = {STATUS_SUCCESS, Length};
}

VOID CcMdlWriteComplete(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain) {
    CcpReleaseChain(FileObject, MdlChain, FileOffset, FALSE, "CcMdlWriteComplete");
}

VOID CcMdlWriteAbort(PFILE_OBJECT FileObject, PMDL MdlChain) {
    CcpReleaseChain(FileObject, MdlChain, NULL, TRUE, "CcMdlWriteAbort");
}
