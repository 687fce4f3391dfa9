// Splay links: splaying and deleting keep the tree ordered and its parent links sound
// through any order of operations, the splayed node becomes the root, and a deleted node
// leaves the tree as a lone root of its own.
#include <gtest/gtest.h>
#include <wdm.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct NODE {
    RTL_SPLAY_LINKS Links;
    int Key;
};

NODE* NodeOf(PRTL_SPLAY_LINKS Links) { return CONTAINING_RECORD(Links, NODE, Links); }

// In-order keys, checking that every child points back at its parent.
void Collect(PRTL_SPLAY_LINKS Links, std::vector<int>& Keys) {
    if (Links == NULL) return;
    if (RtlLeftChild(Links) != NULL) {
        EXPECT_EQ(RtlParent(RtlLeftChild(Links)), Links);
    }
    if (RtlRightChild(Links) != NULL) {
        EXPECT_EQ(RtlParent(RtlRightChild(Links)), Links);
    }
    Collect(RtlLeftChild(Links), Keys);
    Keys.push_back(NodeOf(Links)->Key);
    Collect(RtlRightChild(Links), Keys);
}

// Plain binary-search insertion, as a caller of the links does it.
PRTL_SPLAY_LINKS Insert(PRTL_SPLAY_LINKS Root, NODE* Node) {
    RtlInitializeSplayLinks(&Node->Links);
    if (Root == NULL) return &Node->Links;
    PRTL_SPLAY_LINKS at = Root;
    for (;;) {
        if (Node->Key < NodeOf(at)->Key) {
            if (RtlLeftChild(at) == NULL) {
                RtlInsertAsLeftChild(at, &Node->Links);
                return Root;
            }
            at = RtlLeftChild(at);
        } else {
            if (RtlRightChild(at) == NULL) {
                RtlInsertAsRightChild(at, &Node->Links);
                return Root;
            }
            at = RtlRightChild(at);
        }
    }
}

TEST(SplayLinks, RandomSplaysAndDeletesKeepOrderAndParents) {
    const int count = 300;
    std::vector<NODE> nodes(count);
    std::vector<int> order(count);
    for (int i = 0; i < count; i++) order[i] = i;
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    PRTL_SPLAY_LINKS root = NULL;
    std::set<int> expected;
    for (int key : order) {
        nodes[key].Key = key;
        root = Insert(root, &nodes[key]);
        expected.insert(key);
    }
    std::shuffle(order.begin(), order.end(), random);
    for (int i = 0; i < count; i++) {
        NODE* node = &nodes[order[i]];
        if (i % 3 == 0) {
            root = RtlSplay(&node->Links);
            ASSERT_EQ(root, &node->Links);
            ASSERT_TRUE(RtlIsRoot(root));
            continue;
        }
        root = RtlDelete(&node->Links);
        expected.erase(node->Key);
        EXPECT_TRUE(RtlIsRoot(&node->Links));
        EXPECT_EQ(RtlLeftChild(&node->Links), nullptr);
        EXPECT_EQ(RtlRightChild(&node->Links), nullptr);
        if (root != NULL) {
            ASSERT_TRUE(RtlIsRoot(root));
        }
        std::vector<int> keys;
        Collect(root, keys);
        ASSERT_EQ(keys, std::vector<int>(expected.begin(), expected.end()));
    }
}

TEST(SplayLinks, DeletingTheLastNodeEmptiesTheTree) {
    NODE node = {};
    node.Key = 1;
    PRTL_SPLAY_LINKS root = Insert(NULL, &node);
    EXPECT_EQ(RtlDelete(root), nullptr);
}

}  // namespace
