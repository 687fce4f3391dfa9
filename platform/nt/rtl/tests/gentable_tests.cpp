// AVL generic tables: elements stay where they were inserted, the tree stays balanced
// through any order of inserts and deletes, and the allocate and free routines see every node.
#include "table_test.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <random>

namespace {

typedef TABLE_ELEMENT ELEMENT;

constexpr auto Compare = TableCompare<RTL_AVL_TABLE>;
constexpr auto Allocate = TableAllocate<RTL_AVL_TABLE, RTL_AVL_NODE_HEADER_SIZE>;
constexpr auto Free = TableFree<RTL_AVL_TABLE>;

// Height of a subtree, failing the test where a node is out of order, misparented or
// unbalanced.
int CheckedHeight(PRTL_BALANCED_LINKS Node, PRTL_BALANCED_LINKS Parent) {
    // An empty subtree has height 0, so a leaf returns 1. Called with a NULL Parent for the root,
    // whose own Parent field must then be NULL.
    if (!Node) return 0;
    EXPECT_EQ(Node->Parent, Parent);
    int left = CheckedHeight(Node->LeftChild, Node), right = CheckedHeight(Node->RightChild, Node);
    // The recursion has already checked both subtrees, so one comparison at each node covers the
    // balance of the whole tree.
    EXPECT_LE(abs(left - right), 1);
    // The caller's element lies directly behind the node header, so its address is the node's plus
    // the header size.
    ULONGLONG key = ((ELEMENT*)((PUCHAR)Node + RTL_AVL_NODE_HEADER_SIZE))->Key;
    if (Node->LeftChild) {
        EXPECT_LT(((ELEMENT*)((PUCHAR)Node->LeftChild + RTL_AVL_NODE_HEADER_SIZE))->Key, key);
    }
    if (Node->RightChild) {
        EXPECT_GT(((ELEMENT*)((PUCHAR)Node->RightChild + RTL_AVL_NODE_HEADER_SIZE))->Key, key);
    }
    return (left > right ? left : right) + 1;
}

TEST(RtlGenericTableAvl, RandomInsertsAndDeletesKeepElementsInPlaceAndTheTreeBalanced) {
    TABLE_CONTEXT context;
    RTL_AVL_TABLE table;
    RtlInitializeGenericTableAvl(&table, Compare, Allocate, Free, &context);
    // Maps each key to the address its first insert returned. Comparing later results with that
    // address shows that rebalancing and deletes of other nodes never move an element.
    std::map<ULONGLONG, ELEMENT*> model;
    // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (int step = 0; step < 20000; step++) {
        // Only 500 keys for 20000 steps, so inserts often meet a key already present and deletes
        // find both present and absent ones.
        ELEMENT probe = {random() % 500, (ULONG)step};
        // Remainders 1 and 2 insert and 0 deletes, so about two steps in three are inserts and the
        // tree stays well filled.
        if (random() % 3) {
            BOOLEAN isNew = FALSE;
            ELEMENT* element = (ELEMENT*)RtlInsertElementGenericTableAvl(&table, &probe, sizeof(probe), &isNew);
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(isNew, model.count(probe.Key) == 0);
            // Stored only for a new key; a duplicate must hand back the address already in the
            // model.
            if (isNew) model[probe.Key] = element;
            EXPECT_EQ(element, model[probe.Key]);
        } else {
            // The erase returns 1 only when the key was present, so this both checks the result
            // and keeps the model in step with the table.
            EXPECT_EQ(RtlDeleteElementGenericTableAvl(&table, &probe), model.erase(probe.Key) == 1);
        }
        // Walking the whole tree costs far more than one operation, so it is done at every 500th
        // step and once more after the loop.
        if (step % 500 == 0) CheckedHeight(table.Root, NULL);
    }
    CheckedHeight(table.Root, NULL);
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), model.size());
    // Node count and model size agree only if duplicate inserts leave no node behind and each
    // delete frees one.
    EXPECT_EQ(context.Nodes, (LONG)model.size());
    for (auto& [key, element] : model) {
        ELEMENT probe = {key, 0};
        EXPECT_EQ(RtlLookupElementGenericTableAvl(&table, &probe), element);
        EXPECT_TRUE(RtlDeleteElementGenericTableAvl(&table, &probe));
    }
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
    EXPECT_EQ(context.Nodes, 0);
}

TEST(RtlGenericTableAvl, EnumerationVisitsEveryElementOnceInOrderFromTheStartOrALookup) {
    TABLE_CONTEXT context;
    RTL_AVL_TABLE table;
    RtlInitializeGenericTableAvl(&table, Compare, Allocate, Free, &context);
    // A NULL restart key asks for the first element; an empty table has none and gives NULL.
    PVOID restart = NULL;
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &restart), nullptr);
    std::map<ULONGLONG, ELEMENT*> model;
    std::mt19937_64 random(11);
    for (int step = 0; step < 300; step++) {
        ELEMENT probe = {random() % 1000, 0};
        BOOLEAN isNew = FALSE;
        // Keys may repeat, but a duplicate insert returns the existing element, so the assignment
        // stores the same address again.
        model[probe.Key] = (ELEMENT*)RtlInsertElementGenericTableAvl(&table, &probe, sizeof(probe), &isNew);
    }
    restart = NULL;
    // std::map iterates in ascending key order, which makes the model the expected sequence.
    for (auto& [key, element] : model) {
        EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &restart), element);
    }
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &restart), nullptr);
    // A lookup's restart key goes on from the element found; a missed one from the first.
    for (auto found = model.begin(); found != model.end(); found++) {
        // The lookup sets the restart key, so the enumeration that follows gives the successor, or
        // NULL after the last element.
        EXPECT_EQ(RtlLookupFirstMatchingElementGenericTableAvl(&table, found->second, &restart), found->second);
        auto next = std::next(found);
        EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &restart),
                  next == model.end() ? nullptr : next->second);
    }
    // Inserted keys are remainders of 1000, at most 999, so this one cannot be present.
    ELEMENT absent = {1000, 0};
    EXPECT_EQ(RtlLookupFirstMatchingElementGenericTableAvl(&table, &absent, &restart), nullptr);
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &restart), model.begin()->second);
    for (auto& [key, element] : model) RtlDeleteElementGenericTableAvl(&table, element);
    EXPECT_EQ(context.Nodes, 0);
}

TEST(RtlGenericTableAvl, FailedAllocationInsertsNothing) {
    TABLE_CONTEXT context;
    RTL_AVL_TABLE table;
    RtlInitializeGenericTableAvl(&table, Compare, Allocate, Free, &context);
    ELEMENT element = {1, 1};
    context.FailNext = TRUE;
    // Starts as TRUE so that the check below proves the failed insert wrote FALSE.
    BOOLEAN isNew = TRUE;
    EXPECT_EQ(RtlInsertElementGenericTableAvl(&table, &element, sizeof(element), &isNew), nullptr);
    EXPECT_FALSE(isNew);
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
    EXPECT_EQ(RtlLookupElementGenericTableAvl(&table, &element), nullptr);
    EXPECT_FALSE(RtlDeleteElementGenericTableAvl(&table, &element));
}

}  // namespace
