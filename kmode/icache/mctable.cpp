// A file's block table: blocks ordered by block number, each node one fixed-size entry of the
// core's lookaside list whatever size the table asks for.
#include "mcachep.h"

static RTL_GENERIC_COMPARE_RESULTS CompareBlocks(PRTL_AVL_TABLE, PVOID First, PVOID Second) {
    ULONGLONG a = ((PCACHE_BLOCK)First)->BlockNumber, b = ((PCACHE_BLOCK)Second)->BlockNumber;
    if (a < b) return GenericLessThan;
    return a > b ? GenericGreaterThan : GenericEqual;
}

static PVOID AllocateNode(PRTL_AVL_TABLE, CLONG) { return ExAllocateFromPagedLookasideList(&CacheGlobal.TableNodes); }

static VOID FreeNode(PRTL_AVL_TABLE, PVOID Node) { ExFreeToPagedLookasideList(&CacheGlobal.TableNodes, Node); }

VOID UmCacheInitializeBlockTable(PFILE_CACHE FileCache) {
    RtlInitializeGenericTableAvl(&FileCache->BlockTable, CompareBlocks, AllocateNode, FreeNode, FileCache);
    InitializeListHead(&FileCache->DirtyList);
    FileCache->DirtyCount = 0;
    FileCache->BlockSize = CACHE_BLOCK_SIZE;
}
