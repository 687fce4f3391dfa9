// Splay generic tables: elements stay where they were inserted through any order of inserts,
// lookups and deletes; the tree stays ordered and linked; the insertion-order list and the
// allocate and free routines see every node.
#include "table_test.h"

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

typedef TABLE_ELEMENT ELEMENT;

constexpr auto Compare = TableCompare<RTL_GENERIC_TABLE>;
constexpr auto Allocate = TableAllocate<RTL_GENERIC_TABLE, RTL_GENERIC_NODE_HEADER_SIZE>;
constexpr auto Free = TableFree<RTL_GENERIC_TABLE>;

// Steps over the node header, which begins with the links, to the caller's element behind it.
ELEMENT* ElementOf(PRTL_SPLAY_LINKS Links) { return (ELEMENT*)((PUCHAR)Links + RTL_GENERIC_NODE_HEADER_SIZE); }

// Counts a subtree's nodes, failing the test where a node is out of order or misparented.
size_t CheckedCount(PRTL_SPLAY_LINKS Node, PRTL_SPLAY_LINKS Parent) {
    if (!Node) return 0;
    // The root of a splay tree is its own parent. Callers pass NULL for the root, which is
    // translated here into the node itself.
    EXPECT_EQ(Node->Parent, Parent ? Parent : Node);
    ULONGLONG key = ElementOf(Node)->Key;
    if (Node->LeftChild) {
        EXPECT_LT(ElementOf(Node->LeftChild)->Key, key);
    }
    if (Node->RightChild) {
        EXPECT_GT(ElementOf(Node->RightChild)->Key, key);
    }
    // Compared with the model's size by the tests, this total shows nodes that dropped out of the
    // tree or stayed after a delete.
    return 1 + CheckedCount(Node->LeftChild, Node) + CheckedCount(Node->RightChild, Node);
}

// Gives each test an empty table and its allocation context. Tests may leave elements behind,
// since the teardown removes them.
class RtlGenericTable : public testing::Test {
protected:
    void SetUp() override { RtlInitializeGenericTable(&table_, Compare, Allocate, Free, &context_); }
    // Deletes whichever element is at the root until the table is empty, then expects a node count
    // of zero, so a node that was unlinked but not freed fails the test.
    void TearDown() override {
        while (!RtlIsGenericTableEmpty(&table_)) RtlDeleteElementGenericTable(&table_, ElementOf(table_.TableRoot));
        EXPECT_EQ(context_.Nodes, 0);
    }
    // Returns the address inside the table, not that of the local probe, or NULL when the
    // allocation fails. IsNew may be left out by callers that don't need it.
    ELEMENT* Insert(ULONGLONG Key, BOOLEAN* IsNew = nullptr) {
        ELEMENT probe = {Key, 0};
        BOOLEAN isNew = FALSE;
        auto* element = (ELEMENT*)RtlInsertElementGenericTable(&table_, &probe, sizeof(probe), &isNew);
        if (IsNew) *IsNew = isNew;
        return element;
    }

    TABLE_CONTEXT context_;
    RTL_GENERIC_TABLE table_;
};

TEST_F(RtlGenericTable, RandomInsertsLookupsAndDeletesKeepElementsInPlaceAndTheTreeOrdered) {
    std::map<ULONGLONG, ELEMENT*> model;
    std::mt19937_64 random(5);
    for (int step = 0; step < 20000; step++) {
        // With 400 keys and 20000 steps, each operation meets both present and absent keys many
        // times.
        ELEMENT probe = {random() % 400, (ULONG)step};
        // Inserts, lookups and deletes get about equal shares, so the tree is reshaped by all
        // three between checks.
        switch (random() % 3) {
        case 0: {
            BOOLEAN isNew = FALSE;
            ELEMENT* element = Insert(probe.Key, &isNew);
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(isNew, model.count(probe.Key) == 0);
            // The first address is kept and later inserts of the key must return it, which shows
            // that splaying relinks nodes without moving their elements.
            if (isNew) model[probe.Key] = element;
            EXPECT_EQ(element, model[probe.Key]);
            // Holds for a duplicate as well: the existing node is brought to the root.
            EXPECT_EQ(ElementOf(table_.TableRoot), element) << "the inserted node is splayed to the root";
            break;
        }
        case 1:
            // The model is indexed only when the key is present, because the index operator would
            // otherwise add an empty entry and spoil its size.
            EXPECT_EQ(RtlLookupElementGenericTable(&table_, &probe),
                      model.count(probe.Key) ? model[probe.Key] : nullptr);
            break;
        default:
            // The erase reports 1 for a present key and removes it, keeping the model equal to the
            // table.
            EXPECT_EQ(RtlDeleteElementGenericTable(&table_, &probe), model.erase(probe.Key) == 1);
        }
        // The full walk runs only at every 500th step to keep the test quick.
        if (step % 500 == 0) {
            ASSERT_EQ(CheckedCount(table_.TableRoot, NULL), model.size());
        }
    }
    EXPECT_EQ(RtlNumberGenericTableElements(&table_), model.size());
    EXPECT_EQ(context_.Nodes, (LONG)model.size());
}

TEST_F(RtlGenericTable, EnumerationGoesInKeyOrderAndTheListInInsertionOrder) {
    PVOID restart = NULL;
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplaying(&table_, &restart), nullptr);
    std::vector<ULONGLONG> inserted;
    std::map<ULONGLONG, ELEMENT*> model;
    std::mt19937_64 random(11);
    for (int step = 0; step < 300; step++) {
        BOOLEAN isNew = FALSE;
        ELEMENT* element = Insert(random() % 1000, &isNew);
        // A duplicate adds no node, so neither the expected key order nor the insertion order may
        // gain an entry.
        if (!isNew) continue;
        inserted.push_back(element->Key);
        model[element->Key] = element;
    }
    // Taken after the last insert, because inserts splay and would change the root.
    PRTL_SPLAY_LINKS root = table_.TableRoot;
    // The restart key is not reset here: the call on the empty table must have left it fit to
    // start from the first element.
    for (auto& [key, element] : model) {
        EXPECT_EQ(RtlEnumerateGenericTableWithoutSplaying(&table_, &restart), element);
    }
    EXPECT_EQ(RtlEnumerateGenericTableWithoutSplaying(&table_, &restart), nullptr);
    EXPECT_EQ(table_.TableRoot, root) << "enumeration does not splay";

    size_t position = 0;
    // The list is circular and ends where it returns to the head, which is not part of a node.
    for (PLIST_ENTRY entry = table_.InsertOrderList.Flink; entry != &table_.InsertOrderList; entry = entry->Flink) {
        auto* header = CONTAINING_RECORD(entry, RTL_GENERIC_TABLE_NODE_HEADER, ListEntry);
        // Stops the test before the index below could run past the vector if the list held too
        // many nodes.
        ASSERT_LT(position, inserted.size());
        EXPECT_EQ(ElementOf(&header->Links)->Key, inserted[position++]);
    }
    // Catches the opposite case, a list that ends before all inserted keys were seen.
    EXPECT_EQ(position, inserted.size());
}

TEST_F(RtlGenericTable, AFailedAllocationInsertsNothing) {
    // One element is present beforehand, so the failed insert has a tree that it must leave
    // unchanged.
    Insert(5);
    context_.FailNext = TRUE;
    // Preset to TRUE so that a FALSE afterwards must come from the insert.
    BOOLEAN isNew = TRUE;
    EXPECT_EQ(Insert(1, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    ELEMENT probe = {1, 0};
    EXPECT_EQ(RtlLookupElementGenericTable(&table_, &probe), nullptr);
    EXPECT_FALSE(RtlDeleteElementGenericTable(&table_, &probe));
    EXPECT_EQ(RtlNumberGenericTableElements(&table_), 1u);
    EXPECT_EQ(CheckedCount(table_.TableRoot, NULL), 1u);
}

}  // namespace
