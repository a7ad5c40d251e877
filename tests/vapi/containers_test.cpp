// Containers of the DSP library: AVL tree, list, sorted array, link list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "VAPI/common/ut/ut.h"

namespace {

// Height of a subtree, checking order and balances on the way; -1000 on a fault.
int check_avl(const SAvlNode* n, int64_t lo, int64_t hi, int* count) {
    // An empty subtree has height 0, so a leaf gets height 1 and balance 0.
    if (n == nullptr) return 0;
    // Both limits are exclusive, so a duplicate key counts as a fault. They are 64 bits wide so
    // that INT32_MIN and INT32_MAX still lie strictly inside the starting range.
    if (n->key <= lo || n->key >= hi) return -1000;
    int l = check_avl(n->left, lo, n->key, count);
    int r = check_avl(n->right, n->key, hi, count);
    if (l < 0 || r < 0) return -1000;
    // The balance is the right height minus the left: a node with only a right leaf has 1 - 0 =
    // +1.
    if (n->balance != r - l || n->balance < -1 || n->balance > 1) return -1000;
    ++*count;
    return 1 + std::max(l, r);
}

// The node count is needed besides the structure check, because a tree that lost a node can still
// be ordered and balanced.
bool valid(const SAvlTree* t, int expect_count) {
    int count = 0;
    return check_avl(t->root, INT64_MIN, INT64_MAX, &count) >= 0 && count == expect_count;
}

// Value stored for a key. It is never 0 for the keys used here (key 0 gives 1, key 299 gives
// 2094), so a found value cannot be taken for the null of a failed search.
int tag(int k) { return k * 7 + 1; }

}  // namespace

TEST(AvlTree, InsertsRotateIntoBalance) {
    SAvlTree* t = UT_CreateAVLTree();
    ASSERT_NE(t, nullptr);
    // Ascending keys would form a chain 1-2-3; inserting 3 has to rotate 2 to the top.
    for (int k : {1, 2, 3}) EXPECT_EQ(UT_AddToAVLTree(t, k, reinterpret_cast<void*>(static_cast<intptr_t>(tag(k)))), 0);
    ASSERT_NE(t->root, nullptr);
    EXPECT_EQ(t->root->key, 2);
    EXPECT_EQ(t->root->left->key, 1);
    EXPECT_EQ(t->root->right->key, 3);
    EXPECT_EQ(t->root->balance, 0);
    EXPECT_EQ(t->root->left->balance, 0);
    EXPECT_EQ(t->root->right->balance, 0);
    // Duplicate key refused, tree unchanged; absent key not removed.
    EXPECT_EQ(UT_AddToAVLTree(t, 2, nullptr), -1);
    EXPECT_NE(UT_RemFromAVLTree(t, 9), 0);
    EXPECT_TRUE(valid(t, 3));
    EXPECT_EQ(reinterpret_cast<intptr_t>(UT_SearchInAVLTree(t, 3)), tag(3));
    EXPECT_EQ(UT_SearchInAVLTree(t, 4), nullptr);
    UT_DeleteAVLTree(t);
}

TEST(AvlTree, ExtremeKeysCompareWithoutOverflow) {
    SAvlTree* t = UT_CreateAVLTree();
    // Keys whose difference does not fit 32 bits (connection ids above 2^31).
    const int32_t keys[] = {INT32_MIN, INT32_MAX, -1, 0, 1, INT32_MIN + 1, INT32_MAX - 1};
    for (int32_t k : keys) ASSERT_EQ(UT_AddToAVLTree(t, k, &t), 0);
    // Comparing by subtraction would need INT32_MAX - INT32_MIN = 2^32 - 1, which cut to 32 bits
    // reads as -1 and would reverse the order.
    EXPECT_TRUE(valid(t, 7));
    for (int32_t k : keys) EXPECT_EQ(UT_SearchInAVLTree(t, k), &t) << k;
    UT_DeleteAVLTree(t);
}

TEST(AvlTree, RootRemovalTakesReplacementFromTallerSide) {
    struct Case {
        std::vector<int> keys;
        int expect_root;
    } cases[] = {
        {{2, 1, 3}, 3},        // balance 0: leftmost of the right subtree
        {{2, 1, 3, 4}, 3},     // balance +1
        {{3, 2, 4, 1}, 2},     // balance -1: rightmost of the left subtree
    };
    for (const auto& c : cases) {
        SAvlTree* t = UT_CreateAVLTree();
        for (int k : c.keys) UT_AddToAVLTree(t, k, nullptr);
        // None of the key lists causes a rotation, so the root is the first key of each list.
        int root = t->root->key;
        ASSERT_EQ(UT_RemFromAVLTree(t, root), 0);
        // In the last case the root 3 has a left subtree of height 2 and a right one of height 1.
        // The replacement is 2, the largest key on the left, and 1 and 4 become its children.
        EXPECT_EQ(t->root->key, c.expect_root);
        EXPECT_TRUE(valid(t, static_cast<int>(c.keys.size()) - 1));
        UT_DeleteAVLTree(t);
    }
}

TEST(AvlTree, RandomInsertRemoveKeepsInvariants) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(12345);
    SAvlTree* t = UT_CreateAVLTree();
    std::set<int> model;
    for (int step = 0; step < 4000; step++) {
        // With 300 keys and 4000 steps, duplicate insertions and removals of absent keys occur
        // often.
        int k = static_cast<int>(rng() % 300);
        if (rng() % 2) {
            int r = UT_AddToAVLTree(t, k, reinterpret_cast<void*>(static_cast<intptr_t>(tag(k))));
            // The tree must accept a key exactly when the std::set did not hold it yet.
            EXPECT_EQ(r == 0, model.insert(k).second);
        } else {
            int r = UT_RemFromAVLTree(t, k);
            EXPECT_EQ(r == 0, model.erase(k) == 1);
        }
        // The check walks the whole tree, so it runs only now and then, and once more after the
        // loop.
        if (step % 97 == 0) {
            ASSERT_TRUE(valid(t, static_cast<int>(model.size()))) << step;
        }
    }
    ASSERT_TRUE(valid(t, static_cast<int>(model.size())));
    for (int k = 0; k < 300; k++)
        EXPECT_EQ(reinterpret_cast<intptr_t>(UT_SearchInAVLTree(t, k)), model.count(k) ? tag(k) : 0);
    UT_DeleteAVLTree(t);
}

TEST(AvlTree, NullTree) {
    EXPECT_EQ(UT_AddToAVLTree(nullptr, 1, nullptr), -1);
    EXPECT_NE(UT_RemFromAVLTree(nullptr, 1), 0);
    EXPECT_EQ(UT_SearchInAVLTree(nullptr, 1), nullptr);
    UT_DeleteAVLTree(nullptr);
}

namespace {
// The list has no nodes of its own and links the records through their first member, so `next`
// must stay in front.
struct Rec {
    Rec* next;
    int id;
};
}  // namespace

TEST(UtList, AppendRemoveAnywhere) {
    SUtList* l = UT_CreateList();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(UT_IsListEmpty(l), 1);
    Rec r[4] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    for (auto& x : r) UT_AddToTail(l, &x);
    EXPECT_EQ(UT_GetFrontNode(l), &r[0]);
    // Removing the tail has to move the tail pointer back and also cut the link of the new last
    // record.
    UT_RemoveNode(l, &r[3]);  // tail
    EXPECT_EQ(l->tail, &r[2]);
    EXPECT_EQ(r[2].next, nullptr);
    UT_RemoveNode(l, &r[1]);  // middle
    EXPECT_EQ(r[0].next, &r[2]);
    UT_RemoveNode(l, &r[0]);  // head
    EXPECT_EQ(UT_GetFrontNode(l), &r[2]);
    Rec stranger{nullptr, 9};
    UT_RemoveNode(l, &stranger);  // not in the list: ignored
    EXPECT_EQ(l->head, &r[2]);
    UT_RemoveNode(l, &r[2]);  // only record
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    // Appending after emptying starts a fresh list.
    UT_AddToTail(l, &r[1]);
    EXPECT_EQ(l->head, &r[1]);
    EXPECT_EQ(l->tail, &r[1]);
    UT_AddToFront(l, &r[0]);
    EXPECT_EQ(l->head, &r[0]);
    EXPECT_EQ(r[0].next, &r[1]);
    EXPECT_EQ(UT_IsListEmpty(nullptr), 1);
    EXPECT_EQ(UT_GetFrontNode(nullptr), nullptr);
    // Two records are still linked here and live on the stack: deleting the list must not free
    // them.
    UT_DelLinkedList(l);
}

TEST(SortedArray, AddRemoveSearch) {
    SSortedArray* one = UT_CreateSortedArray(1);
    SSortedElem e{7, nullptr};
    EXPECT_EQ(UT_AddElement(one, &e), 0);
    SSortedElem e2{8, nullptr};
    EXPECT_EQ(UT_AddElement(one, &e2), -1);  // full
    EXPECT_EQ(UT_RemElement(one, &e), 0);
    EXPECT_EQ(one->count, 0u);
    // Removal marks the slot as free again by its key, beyond lowering the count.
    EXPECT_EQ(one->elements[0].key, UT_FREE_SLOT_KEY);
    EXPECT_EQ(UT_RemElement(one, &e), -1);  // not found
    EXPECT_EQ(UT_SearchElement(7, one), nullptr);
    UT_DeleteSortedArray(one);

    SSortedArray* a = UT_CreateSortedArray(8);
    int vals[3];
    for (uint32_t k : {12u, 5u, 9u}) {
        // The value is picked by k % 3: 12 and 9 both get &vals[0], and 5 gets &vals[2].
        SSortedElem x{k, &vals[k % 3]};
        ASSERT_EQ(UT_AddElement(a, &x), 0);
    }
    EXPECT_EQ(a->elements[0].key, 5u);
    EXPECT_EQ(a->elements[2].key, 12u);
    ASSERT_NE(UT_SearchElement(9, a), nullptr);
    EXPECT_EQ(UT_SearchElement(9, a)->value, &vals[0]);
    // Misses below, between and above the stored keys 5, 9 and 12 try the search at both ends and
    // in the middle.
    for (uint32_t miss : {0u, 4u, 10u, 13u, 0xFFFFFFFFu}) EXPECT_EQ(UT_SearchElement(miss, a), nullptr) << miss;
    // Unsigned order: a key above 2^31 sorts last.
    SSortedElem big{0x80000000u, nullptr};
    UT_AddElement(a, &big);
    EXPECT_EQ(a->elements[3].key, 0x80000000u);
    EXPECT_NE(UT_SearchElement(0x80000000u, a), nullptr);
    SSortedElem rm{5, nullptr};
    // The element is matched by key alone: `rm` has a null value, while the stored one points to
    // vals[2].
    EXPECT_EQ(UT_RemElement(a, &rm), 0);
    // The later elements move down to close the gap, leaving 9, 12 and 0x80000000.
    EXPECT_EQ(a->elements[0].key, 9u);
    EXPECT_EQ(a->count, 3u);
    EXPECT_EQ(UT_AddElement(nullptr, &rm), -1);
    UT_DeleteSortedArray(a);
}

TEST(LinkList, TimerInsertionOrder) {
    SLinkList* l = UT_create_linklist();
    // Only the addresses of these variables are used, as markers in the list; their values are not
    // read.
    int a, b, c, d;
    ASSERT_EQ(UT_add_node_sorted_timer(l, &a, 3), 0);
    ASSERT_EQ(UT_add_node_sorted_timer(l, &b, 5), 0);
    ASSERT_EQ(UT_add_node_sorted_timer(l, &c, 5), 0);  // after the existing 5
    ASSERT_EQ(UT_add_node_sorted_timer(l, &d, 3), 0);  // ties with the head: in front
    std::vector<void*> order;
    for (SLinkNode* n = l->head; n; n = n->next) order.push_back(n->data);
    EXPECT_EQ(order, (std::vector<void*>{&d, &a, &b, &c}));
    int e;
    ASSERT_EQ(UT_add_node_sorted_timer(l, &e, 4), 0);  // middle
    // The order is now d(3), a(3), e(4), b(5), c(5), so the new node is the third.
    EXPECT_EQ(l->head->next->next->data, &e);
    EXPECT_EQ(l->count, 5u);
    // Deletion returns the data pointer it removed, and null when the data is not in the list, as
    // the repeated call shows.
    EXPECT_EQ(UT_delete_node(l, &c), &c);  // the tail
    EXPECT_EQ(l->tail->data, &b);
    EXPECT_EQ(UT_delete_node(l, &c), nullptr);
    // The head holds 3: an equal value gives 1, a greater one 0 and a smaller one 2. An empty list
    // gives 255, checked further down.
    EXPECT_EQ(UT_compare_first_entry(l, 3), 1);
    EXPECT_EQ(UT_compare_first_entry(l, 4), 0);
    EXPECT_EQ(UT_compare_first_entry(l, 2), 2);
    while (l->head) UT_delete_node_beg(l);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(UT_delete_node_beg(l), nullptr);
    EXPECT_EQ(UT_compare_first_entry(l, 0), 255);
    EXPECT_EQ(UT_add_node_sorted_timer(nullptr, &a, 1), -1);
    EXPECT_EQ(UT_add_node_end(nullptr, &a, 1), 255);
    // The loop above has already removed the nodes, so only the list header is left to free.
    std::free(l);
}

// Result 0 puts a before b. That holds for a plain a < b, and also across the wrap when a is among
// the last 100 values and b is below 100: 0xFFFFFF9C is 2^32 - 100 and still counts as before 99,
// while 0xFFFFFF9B does not.
TEST(LinkList, ModuloCompare) {
    struct {
        uint32_t a, b;
        int r;
    } cases[] = {{0xFFFFFFF0u, 5, 0}, {5, 0xFFFFFFF0u, 0}, {10, 5, 2}, {5, 5, 2},
                 {0xFFFFFF9Cu, 99, 0}, {0xFFFFFF9Bu, 99, 2}, {0xFFFFFFF0u, 100, 2}};
    for (const auto& c : cases) EXPECT_EQ(UT_modulo_compare(c.a, c.b), c.r) << std::hex << c.a << " " << c.b;
}

TEST(UtOther, ByteOrderHelpers) {
    // The expectations of this test hold only on a little-endian host.
    EXPECT_EQ(UT_IsLittleEndian(), 1);
    uint32_t w = 0x11223344;
    UT_BtoLl(&w);  // a little-endian host changes nothing
    EXPECT_EQ(w, 0x11223344u);
    uint8_t* p = static_cast<uint8_t*>(UT_calloc(4, 8));
    ASSERT_NE(p, nullptr);
    // Four items of eight bytes make the 32 bytes that must read as zero.
    for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], 0);
    std::free(p);
}
