// What the tests of both generic table kinds share: an element keyed by a number, its order,
// and allocate and free routines that count the table's nodes, check the size the table asks
// for (node header and element) and fail once when asked to.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <cstdlib>

struct TABLE_ELEMENT {
    ULONGLONG Key;
    ULONG Payload;
};

struct TABLE_CONTEXT {
    LONG Nodes = 0;
    BOOLEAN FailNext = FALSE;
};

template <typename TABLE>
RTL_GENERIC_COMPARE_RESULTS TableCompare(TABLE*, PVOID First, PVOID Second) {
    ULONGLONG a = ((TABLE_ELEMENT*)First)->Key, b = ((TABLE_ELEMENT*)Second)->Key;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

template <typename TABLE, SIZE_T HEADER_SIZE>
PVOID TableAllocate(TABLE* Table, CLONG Size) {
    TABLE_CONTEXT* context = (TABLE_CONTEXT*)Table->TableContext;
    if (context->FailNext) {
        context->FailNext = FALSE;
        return NULL;
    }
    EXPECT_EQ(Size, HEADER_SIZE + sizeof(TABLE_ELEMENT));
    context->Nodes++;
    return malloc(Size);
}

template <typename TABLE>
VOID TableFree(TABLE* Table, PVOID Buffer) {
    ((TABLE_CONTEXT*)Table->TableContext)->Nodes--;
    free(Buffer);
}
