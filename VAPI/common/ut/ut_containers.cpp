// Containers of the DSP library: AVL tree, list, sorted array, link list.
// Every container leaves the stored data to its owner.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/ut/ut.h"

// ---------------------------------------------------------------- AVL tree

int AVL_Cmpint(const SAvlNode* a, const SAvlNode* b) {
    // Three-way compare: a subtraction of two keys could overflow.
    return (a->key > b->key) - (a->key < b->key);
}

// Walks down without locking, so the public functions call it with the tree's semaphore held. The
// probe needs only its key, since AVL_Cmpint reads nothing else.
static SAvlNode* AVL_Search(const SAvlTree* tree, const SAvlNode* probe) {
    SAvlNode* n = tree->root;
    while (n) {
        int c = tree->compare(n, probe);
        if (c == 0) return n;
        // A positive result means the node's key is above the probe's, so the match can only lie
        // to the left.
        n = c > 0 ? n->left : n->right;
    }
    return nullptr;
}

// Rotates the subtree left: the right child moves up into the slot and its former left subtree
// becomes the old root's right one, which keeps the key order. The right child must exist.
// Balances are left as they were, so each caller sets them afterwards.
static void AVL_SwingLeft(SAvlNode** slot) {
    SAvlNode* root = *slot;
    SAvlNode* r = root->right;
    root->right = r->left;
    r->left = root;
    *slot = r;
}

// Mirror image of AVL_SwingLeft; here the left child must exist and moves up.
static void AVL_SwingRight(SAvlNode** slot) {
    SAvlNode* root = *slot;
    SAvlNode* l = root->left;
    root->left = l->right;
    l->right = root;
    *slot = l;
}

// Sets the balances after a double rotation. Balance is right height minus left height, and n, now
// on top, still carries the value it had before it was lifted. Both its children must exist.
static void AVL_Balance(SAvlNode* n) {
    switch (n->balance) {
    case 0:
        n->left->balance = 0;
        n->right->balance = 0;
        break;
    // n was heavier on the right, so its shorter left subtree went to the new left child, which is
    // now one level short on its right: -1. The default case mirrors this.
    case 1:
        n->left->balance = -1;
        n->right->balance = 0;
        break;
    default:
        n->left->balance = 0;
        n->right->balance = 1;
        break;
    }
    n->balance = 0;
}

// Inserts the node below the slot and returns 1 when that subtree grew in height, 0 otherwise. The
// caller uses the result to adjust its own balance, so corrections travel up the recursion until a
// level reports no growth.
static int AVL_Insert(SAvlTree* tree, SAvlNode** slot, SAvlNode* node) {
    SAvlNode* root = *slot;
    if (root == nullptr) {
        node->left = node->right = nullptr;
        node->balance = 0;
        *slot = node;
        return 1;
    }
    int c = tree->compare(root, node);
    // Equal keys would go right, but UT_AddToAVLTree rejects duplicates before it gets here.
    if (c <= 0) {
        if (root->right == nullptr) {
            node->left = node->right = nullptr;
            node->balance = 0;
            root->right = node;
            root->balance++;
            // A balance of 1 means the root was a leaf and the subtree grew; 0 means the new node
            // only filled the gap beside a left child.
            return root->balance == 1;
        }
        if (!AVL_Insert(tree, &root->right, node)) return 0;
        int old = root->balance;
        root->balance = static_cast<int8_t>(old + 1);
        if (old == -1) return 0;
        if (old == 0) return 1;
        // The balance is now 2. Inserting 1, 2, 3 leaves the right child at 1, and one left swing
        // puts 2 on top. Inserting 1, 3, 2 leaves it at -1, so 2 is first swung above 3 and then
        // above 1.
        if (root->right->balance == 1) {
            AVL_SwingLeft(slot);
            (*slot)->balance = 0;
            (*slot)->left->balance = 0;
        } else {
            AVL_SwingRight(&root->right);
            AVL_SwingLeft(slot);
            AVL_Balance(*slot);
        }
        // The rotation brings the subtree back to its height before the insertion, so the levels
        // above need no change.
        return 0;
    }
    if (root->left == nullptr) {
        node->left = node->right = nullptr;
        node->balance = 0;
        root->left = node;
        root->balance--;
        return root->balance == -1;
    }
    if (!AVL_Insert(tree, &root->left, node)) return 0;
    int old = root->balance;
    root->balance = static_cast<int8_t>(old - 1);
    if (old == 1) return 0;
    if (old == 0) return 1;
    // Left-hand mirror of the case above: keys 3, 2, 1 need one swing, while 3, 1, 2 need two.
    if (root->left->balance == -1) {
        AVL_SwingRight(slot);
        (*slot)->balance = 0;
        (*slot)->right->balance = 0;
    } else {
        AVL_SwingLeft(&root->left);
        AVL_SwingRight(slot);
        AVL_Balance(*slot);
    }
    return 0;
}

// Declared ahead because AVL_Remove and AVL_RemoveRoot call each other.
static int AVL_RemoveRoot(SAvlTree* tree, SAvlNode** slot);

// Removes the target from the subtree in the slot; non-zero when the
// subtree shrank in height.
static int AVL_Remove(SAvlTree* tree, SAvlNode** slot, SAvlNode* target) {
    SAvlNode* root = *slot;
    if (root == nullptr) return 0;
    // The target is matched by address, not by key, so it must be a node of this tree.
    // UT_RemFromAVLTree therefore looks the node up first instead of passing its probe.
    if (root == target) return AVL_RemoveRoot(tree, slot);
    int c = tree->compare(root, target);
    if (c >= 0 && root->left) {
        if (AVL_Remove(tree, &root->left, target)) {
            int old = root->balance;
            root->balance = static_cast<int8_t>(old + 1);
            // The left side was the taller one and has shrunk, so the whole subtree is lower. From
            // a balance of 0 the right side still holds the height.
            if (old == -1) return 1;
            if (old == 0) return 0;
            int r = root->right->balance;
            // With an evenly balanced right child, one swing repairs the order of heights but
            // leaves the subtree as tall as before. That is why this case reports 0, while the two
            // below report 1.
            if (r == 0) {
                AVL_SwingLeft(slot);
                (*slot)->balance = -1;
                (*slot)->left->balance = 1;
                return 0;
            }
            if (r == 1) {
                AVL_SwingLeft(slot);
                (*slot)->balance = 0;
                (*slot)->left->balance = 0;
                return 1;
            }
            AVL_SwingRight(&root->right);
            AVL_SwingLeft(slot);
            AVL_Balance(*slot);
            return 1;
        }
        // A smaller key can only be on the left, so the search ends; on an equal key it goes on to
        // the right side.
        if (c > 0) return 0;
    } else if (c > 0) {
        return 0;
    }
    if (root->right == nullptr) return 0;
    if (!AVL_Remove(tree, &root->right, target)) return 0;
    int old = root->balance;
    root->balance = static_cast<int8_t>(old - 1);
    if (old == 1) return 1;
    if (old == 0) return 0;
    // The right side shrank while the left was already taller, giving -2. The three cases mirror
    // those for a removal on the left.
    int l = root->left->balance;
    if (l == -1) {
        AVL_SwingRight(slot);
        (*slot)->balance = 0;
        (*slot)->right->balance = 0;
        return 1;
    }
    if (l == 0) {
        AVL_SwingRight(slot);
        (*slot)->balance = 1;
        (*slot)->right->balance = -1;
        return 0;
    }
    AVL_SwingLeft(&root->left);
    AVL_SwingRight(slot);
    AVL_Balance(*slot);
    return 1;
}

// Unlinks the node in the slot and returns non-zero when the subtree lost height. The node is not
// freed: UT_RemFromAVLTree and UT_DeleteAVLTree do that after the call.
static int AVL_RemoveRoot(SAvlTree* tree, SAvlNode** slot) {
    SAvlNode* root = *slot;
    if (root->left == nullptr) {
        *slot = root->right;
        return 1;
    }
    if (root->right == nullptr) {
        *slot = root->left;
        return 1;
    }
    // The replacement comes from the side that is not shorter, so the
    // removal below never rotates at the root itself.
    SAvlNode* repl;
    if (root->balance >= 0) {
        repl = root->right;
        while (repl->left) repl = repl->left;
    } else {
        repl = root->left;
        while (repl->right) repl = repl->right;
    }
    // The replacement has to leave its old place before it takes over the root's links. If it is a
    // direct child of the root, copying the links first would make it point to itself.
    int shrank = AVL_Remove(tree, slot, repl);
    root = *slot;
    // The links and balance are copied only now because the removal may have rotated nodes below
    // the root and changed its balance.
    repl->left = root->left;
    repl->right = root->right;
    repl->balance = root->balance;
    *slot = repl;
    // A root balance of 1 that drops to 0 means the taller side shrank, so the height fell. One
    // that goes from 0 to -1 keeps its height through the left side.
    return repl->balance != 0 ? 0 : shrank;
}

SAvlTree* UT_CreateAVLTree(void) {
    SAvlTree* t = static_cast<SAvlTree*>(UT_calloc(1, sizeof(SAvlTree)));
    if (t == nullptr) return nullptr;
    t->compare = AVL_Cmpint;
    // An initial count of 1 makes the semaphore work as a lock for the public tree functions.
    t->semaphore = UT_SemInit(1);
    if (t->semaphore == nullptr) {
        UT_ErrorLog(UT, "UT_CreateAVLTree : SemInit failed so tree can not be created");
        std::free(t);
        return nullptr;
    }
    return t;
}

// Returns 0, or -1 for a null tree, a duplicate key or lack of memory. In the failing cases
// nothing is stored and a node already present keeps its data.
int UT_AddToAVLTree(SAvlTree* tree, int32_t key, void* data) {
    if (tree == nullptr) return -1;
    UT_SemWait(tree->semaphore, UT_WAIT_FOREVER);
    SAvlNode probe{};
    probe.key = key;
    // Search and insertion share one hold of the semaphore, so another thread cannot add the same
    // key in between.
    if (AVL_Search(tree, &probe)) {
        UT_Log(UT, 4, "The key =% d is already present in the AVL Tree\n", key);
        UT_SemPost(tree->semaphore);
        return -1;
    }
    SAvlNode* n = static_cast<SAvlNode*>(UT_calloc(1, sizeof(SAvlNode)));
    if (n == nullptr) {
        UT_SemPost(tree->semaphore);
        return -1;
    }
    n->key = key;
    n->data = data;
    AVL_Insert(tree, &tree->root, n);
    UT_SemPost(tree->semaphore);
    return 0;
}

int UT_RemFromAVLTree(SAvlTree* tree, int32_t key) {
    if (tree == nullptr) {
        UT_Log(UT, 4, "Tree Pointer passed is invalid\n");
        return -1;
    }
    UT_SemWait(tree->semaphore, UT_WAIT_FOREVER);
    SAvlNode probe{};
    probe.key = key;
    SAvlNode* n = AVL_Search(tree, &probe);
    if (n == nullptr) {
        UT_Log(UT, 4, "The key =% d is not present in the AVL Tree.\n", key);
        UT_SemPost(tree->semaphore);
        return -1;
    }
    // The node must be out of the tree before it is freed. Its data pointer is dropped without
    // being freed, so the caller needs its own reference to it.
    AVL_Remove(tree, &tree->root, n);
    std::free(n);
    UT_SemPost(tree->semaphore);
    return 0;
}

// Returns the stored pointer, which still belongs to its owner. A null result can mean a null
// tree, an absent key or a null that was stored.
void* UT_SearchInAVLTree(SAvlTree* tree, int32_t key) {
    if (tree == nullptr) {
        UT_Log(UT, 4, "Tree Pointer passed is invalid\n");
        return nullptr;
    }
    UT_SemWait(tree->semaphore, UT_WAIT_FOREVER);
    SAvlNode probe{};
    probe.key = key;
    SAvlNode* n = AVL_Search(tree, &probe);
    void* d = n ? n->data : nullptr;
    UT_SemPost(tree->semaphore);
    return d;
}

void UT_DeleteAVLTree(SAvlTree* tree) {
    if (tree == nullptr) {
        UT_Log(UT, 4, "The pointer of AVL tree passed to free memoryis NULL");
        return;
    }
    while (tree->root) {
        SAvlNode* n = tree->root;
        // This call moves another node into tree->root, so the old root is held in n for freeing.
        // The loop ends once the last node leaves the root null.
        AVL_RemoveRoot(tree, &tree->root);
        std::free(n);
    }
    // The semaphore pointer is saved because the tree holding it is freed before the semaphore is
    // posted and destroyed.
    SUtSem* s = tree->semaphore;
    UT_SemWait(s, UT_WAIT_FOREVER);
    std::free(tree);
    UT_SemPost(s);
    UT_SemDestroy(s);
}

// ---------------------------------------------------------------- list

static inline SUtListLink* link_of(void* rec) { return static_cast<SUtListLink*>(rec); }

SUtList* UT_CreateList(void) {
    SUtList* l = static_cast<SUtList*>(UT_calloc(1, sizeof(SUtList)));
    if (l == nullptr) {
        UT_Log(UT, 4, "Memory couldn't be alloted to linked list");
        return nullptr;
    }
    l->semaphore = UT_SemInit(1);
    if (l->semaphore == nullptr) {
        UT_ErrorLog(UT, "UT_CreateList : SemInit failed so List can not be created");
        std::free(l);
        return nullptr;
    }
    return l;
}

// Links the record itself into the list without allocating. Its first word must be the link, which
// is overwritten here, so a record can be in only one such list at a time.
void UT_AddToTail(SUtList* list, void* record) {
    if (list == nullptr) {
        UT_ErrorLog(UT, "UT_AddToTail: Adding to null list\n");
        return;
    }
    if (record == nullptr) {
        UT_Log(UT, 4, "Node passed to UT_AddToTail is NULL");
        return;
    }
    UT_SemWait(list->semaphore, UT_WAIT_FOREVER);
    // Clears any link left from earlier use; otherwise walks would run past the new tail.
    link_of(record)->next = nullptr;
    if (list->tail) {
        link_of(list->tail)->next = link_of(record);
        list->tail = record;
    } else {
        list->head = list->tail = record;
    }
    UT_SemPost(list->semaphore);
}

void UT_AddToFront(SUtList* list, void* record) {
    if (list == nullptr) return;
    if (record == nullptr) {
        UT_Log(UT, 4, "Node passed to UT_AddToFront is NULL");
        return;
    }
    UT_SemWait(list->semaphore, UT_WAIT_FOREVER);
    link_of(record)->next = link_of(list->head);
    list->head = record;
    // In an empty list the record is also the tail, which UT_AddToTail relies on.
    if (list->tail == nullptr) list->tail = record;
    UT_SemPost(list->semaphore);
}

// Unlinks the record by address and leaves its memory to the caller. A record that is not in the
// list changes nothing.
void UT_RemoveNode(SUtList* list, void* record) {
    if (list == nullptr) return;
    if (record == nullptr) {
        UT_Log(UT, 4, "Node passed to UT_RemoveNode was NULL");
        return;
    }
    UT_SemWait(list->semaphore, UT_WAIT_FOREVER);
    if (list->head == nullptr) {
        UT_Log(UT, 4, "Linked list is EMPTY");
        UT_SemPost(list->semaphore);
        return;
    }
    SUtListLink* prev = nullptr;
    for (SUtListLink* cur = link_of(list->head); cur; prev = cur, cur = cur->next) {
        if (cur != record) continue;
        // Head and tail are tested separately because a sole record is both: head becomes its null
        // link and tail the null prev, which leaves a proper empty list.
        if (cur == list->head) list->head = cur->next;
        if (cur == list->tail) list->tail = prev;
        if (prev) prev->next = cur->next;
        break;
    }
    UT_SemPost(list->semaphore);
}

// Returns the first record without unlinking it, so repeated calls give the same one until
// UT_RemoveNode takes it out.
void* UT_GetFrontNode(SUtList* list) {
    if (list == nullptr) {
        UT_Log(UT, 4, "Pointer to linked list is NULL");
        return nullptr;
    }
    UT_SemWait(list->semaphore, UT_WAIT_FOREVER);
    void* h = list->head;
    if (h == nullptr) UT_Log(UT, 2, "Uninitialized link list");
    UT_SemPost(list->semaphore);
    return h;
}

// A null list counts as empty. The answer describes the moment of the check, as another thread may
// add or remove records right after it.
int UT_IsListEmpty(SUtList* list) {
    if (list == nullptr) return 1;
    UT_SemWait(list->semaphore, UT_WAIT_FOREVER);
    int e = list->head == nullptr;
    UT_SemPost(list->semaphore);
    return e;
}

// Frees the list header and its semaphore but none of the records still linked. No other thread
// may be using the list by then.
void UT_DelLinkedList(SUtList* list) {
    if (list == nullptr) return;
    SUtSem* s = list->semaphore;
    std::free(list);
    UT_SemDestroy(s);
}

// ---------------------------------------------------------------- sorted array

SSortedArray* UT_CreateSortedArray(uint32_t capacity) {
    SSortedArray* a = static_cast<SSortedArray*>(UT_calloc(1, sizeof(SSortedArray)));
    if (a == nullptr) return nullptr;
    // A capacity of 0 still allocates one slot, because calloc may return null for an empty
    // request and that would look like a failure. The stored capacity stays 0, so UT_AddElement
    // reports such an array as full.
    a->elements = static_cast<SSortedElem*>(UT_calloc(capacity ? capacity : 1, sizeof(SSortedElem)));
    if (a->elements == nullptr) {
        std::free(a);
        return nullptr;
    }
    for (uint32_t i = 0; i < capacity; i++) a->elements[i].key = UT_FREE_SLOT_KEY;
    a->capacity = capacity;
    a->semaphore = UT_SemInit(1);
    if (a->semaphore == nullptr) {
        UT_ErrorLog(UT, "UT_CreateSortedArray : SemInit failed so array can not be created");
        std::free(a->elements);
        std::free(a);
        return nullptr;
    }
    return a;
}

// Bubble sort by ascending key over the first count slots. It takes no semaphore: UT_AddElement
// and UT_RemElement call it while holding it, and waiting again here would block them forever.
void UT_SortArray(SSortedArray* a) {
    if (a == nullptr || a->count < 2) return;
    for (uint32_t i = 0; i + 1 < a->count; i++)
        for (uint32_t j = 0; j + 1 < a->count - i; j++)
            if (a->elements[j].key > a->elements[j + 1].key) {
                SSortedElem t = a->elements[j];
                a->elements[j] = a->elements[j + 1];
                a->elements[j + 1] = t;
            }
}

int UT_AddElement(SSortedArray* a, const SSortedElem* e) {
    if (a == nullptr || e == nullptr) {
        UT_Log(UT, 4, "Array passed for adding an element was NULL");
        return -1;
    }
    UT_SemWait(a->semaphore, UT_WAIT_FOREVER);
    if (a->count >= a->capacity) {
        UT_Log(UT, 4, "Array passed is already full");
        UT_SemPost(a->semaphore);
        return -1;
    }
    // The element is copied into the first unused slot, and count is raised before sorting so that
    // the sort includes it. Adding 5 to 3, 7 gives 3, 7, 5 and then 3, 5, 7. Duplicate keys are
    // accepted.
    a->elements[a->count] = *e;
    a->count++;
    UT_SortArray(a);
    UT_SemPost(a->semaphore);
    return 0;
}

// Removes the first element whose key matches; the value in e is ignored. Returns -1 when there is
// none.
int UT_RemElement(SSortedArray* a, const SSortedElem* e) {
    if (a == nullptr || e == nullptr) return -1;
    UT_SemWait(a->semaphore, UT_WAIT_FOREVER);
    for (uint32_t i = 0; i < a->count; i++) {
        if (a->elements[i].key != e->key) continue;
        // The free key is meant to sort behind the stored ones, which must be lower. Removing 5
        // from 3, 5, 7 gives 3, free, 7, then 3, 7, free, and lowering count cuts off the last
        // slot. Lowering count before the sort would leave 7 outside.
        a->elements[i].key = UT_FREE_SLOT_KEY;
        a->elements[i].value = nullptr;
        UT_SortArray(a);
        a->count--;
        UT_SemPost(a->semaphore);
        return 0;
    }
    UT_ErrorLog(UT, "UT_RemElement: Element not found\n");
    UT_SemPost(a->semaphore);
    return -1;
}

// Binary search over the used slots. The result points into the array itself, so a later addition
// or removal can put another element in that slot. With duplicate keys it may be any of them.
SSortedElem* UT_SearchElement(uint32_t key, SSortedArray* a) {
    UT_Log(UT, 1, "UT_SearchElement Entry\n");
    if (a == nullptr) {
        UT_Log(UT, 1, "UT_SearchElement Exit - Failure\n");
        return nullptr;
    }
    UT_SemWait(a->semaphore, UT_WAIT_FOREVER);
    // Without this exit, count - 1 would wrap to the largest unsigned value and the search would
    // read past the slots.
    if (a->count == 0) {
        UT_SemPost(a->semaphore);
        UT_Log(UT, 1, "UT_SearchElement Exit - No Element in the List\n");
        return nullptr;
    }
    uint32_t low = 0, high = a->count - 1;
    SSortedElem* found = nullptr;
    while (low <= high) {
        uint32_t mid = (low + high) / 2;
        uint32_t k = a->elements[mid].key;
        if (k == key) {
            found = &a->elements[mid];
            break;
        }
        if (key > k) {
            low = mid + 1;
        } else {
            // The indexes are unsigned, so mid - 1 at 0 would wrap and keep the loop running. A
            // key below the first one ends here.
            if (mid == 0) break;
            high = mid - 1;
        }
    }
    UT_SemPost(a->semaphore);
    UT_Log(UT, 1, found ? "UT_SearchElement Exit - SUCCESS\n" : "UT_SearchElement Exit - Failure\n");
    return found;
}

// Frees the slots, the header and the semaphore, but not what the values point to.
void UT_DeleteSortedArray(SSortedArray* a) {
    if (a == nullptr) return;
    SUtSem* s = a->semaphore;
    std::free(a->elements);
    std::free(a);
    UT_SemDestroy(s);
}

// ---------------------------------------------------------------- link list

SLinkList* UT_create_linklist(void) {
    // The zeroed header already is a valid empty list. This type has no semaphore, so callers
    // sharing a list between threads must serialize access themselves.
    return static_cast<SLinkList*>(UT_calloc(1, sizeof(SLinkList)));
}

static SLinkNode* new_link_node(void* data, uint32_t key) {
    SLinkNode* n = static_cast<SLinkNode*>(UT_calloc(1, sizeof(SLinkNode)));
    if (n == nullptr) {
        UT_ErrorLog(UT, "Not enough memory");
        return nullptr;
    }
    n->key = key;
    n->data = data;
    return n;
}

// Allocates a node around the data pointer and returns 0, or 255 for a null list or lack of
// memory. The key is not compared with its neighbours, so order is up to the caller.
int UT_add_node_beg(SLinkList* l, void* data, uint32_t key) {
    if (l == nullptr) return 255;
    SLinkNode* n = new_link_node(data, key);
    if (n == nullptr) return 255;
    n->next = l->head;
    l->head = n;
    if (l->tail == nullptr) l->tail = n;
    l->count++;
    return 0;
}

int UT_add_node_end(SLinkList* l, void* data, uint32_t key) {
    if (l == nullptr) return 255;
    SLinkNode* n = new_link_node(data, key);
    if (n == nullptr) return 255;
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    l->count++;
    return 0;
}

// Insertion by key; 0, 255 when a delegated head or tail insertion failed,
// -1 when the middle insertion found no memory.
static int add_sorted(SLinkList* l, void* data, uint32_t key) {
    // A key equal to the head's goes in front of it, while one equal to the tail's or to a middle
    // key goes behind it. The list must already be in ascending order.
    if (l->head == nullptr || l->head->key >= key) return UT_add_node_beg(l, data, key);
    if (l->tail->key <= key) return UT_add_node_end(l, data, key);
    // Here the key lies strictly between head and tail, so the walk stops before the tail and the
    // tail pointer needs no update. Adding 20 to 10, 20, 30 places it after the existing 20.
    SLinkNode* prev = l->head;
    while (prev->next && prev->next->key <= key) prev = prev->next;
    SLinkNode* n = new_link_node(data, key);
    if (n == nullptr) return -1;
    n->next = prev->next;
    prev->next = n;
    l->count++;
    return 0;
}

// Folds the -1 of a failed middle insertion into 255, so callers see a single failure code.
int UT_add_node_sorted(SLinkList* l, void* data, uint32_t key) {
    if (l == nullptr) return 255;
    int r = add_sorted(l, data, key);
    return r == 0 ? 0 : 255;
}

// Passes the result of add_sorted through unchanged, so failure can be -1 or 255 and callers
// should test for non-zero.
int UT_add_node_sorted_timer(SLinkList* l, void* data, uint32_t key) {
    if (l == nullptr) return -1;
    return add_sorted(l, data, key);
}

// Finds the first node holding this data pointer, frees the node and hands the data back. Null
// means that nothing matched, or that the matched data was itself null.
void* UT_delete_node(SLinkList* l, void* data) {
    if (l == nullptr || l->head == nullptr) return nullptr;
    SLinkNode* prev = nullptr;
    for (SLinkNode* cur = l->head; cur; prev = cur, cur = cur->next) {
        if (cur->data != data) continue;
        if (cur == l->head) l->head = cur->next;
        if (cur == l->tail) l->tail = prev;
        if (prev) prev->next = cur->next;
        l->count--;
        void* d = cur->data;
        std::free(cur);
        return d;
    }
    return nullptr;
}

void* UT_delete_node_beg(SLinkList* l) {
    if (l == nullptr) return nullptr;
    SLinkNode* n = l->head;
    if (n == nullptr) {
        UT_Log(UT, 4, "UT_delete_node_beg:Link LIST EMPTY!!!");
        return nullptr;
    }
    // For the last node both ends are cleared; a tail left behind would point to freed memory on
    // the next append.
    if (n == l->tail) {
        l->head = l->tail = nullptr;
    } else {
        l->head = n->next;
    }
    l->count--;
    void* d = n->data;
    std::free(n);
    return d;
}

// Returns 0 when a comes before b and 2 otherwise, equality included. The first test covers a
// counter that has passed its maximum: a = 0xFFFFFFF0 and b = 5 give 0, where the plain comparison
// would give 2.
int UT_modulo_compare(uint32_t a, uint32_t b) {
    if (a >= 0xFFFFFFFFu - 99u && b <= 99u) return 0;  // the clock wrapped
    return a < b ? 0 : 2;
}

int UT_compare_first_entry(SLinkList* l, uint32_t value) {
    if (l == nullptr || l->head == nullptr) return 255;
    // Equality is tested first because UT_modulo_compare would report it as 2. The results are
    // thus 0 for a head key before the value, 1 for equal, 2 for after and 255 for no entry.
    if (l->head->key == value) return 1;
    return UT_modulo_compare(l->head->key, value);
}

// The node stays in the list and is owned by it, so callers must not free it. An empty list gives
// null without an error line.
SLinkNode* UT_get_node_beg(SLinkList* l) {
    if (l == nullptr) {
        UT_ErrorLog(UT, "Linklist not initialise");
        return nullptr;
    }
    return l->head;
}

uint32_t UT_get_first_entry_ID(SLinkList* l) {
    if (l == nullptr || l->head == nullptr) {
        UT_ErrorLog(UT, "Linklist not initialise");
        // This value stands for "no entry" and cannot be told apart from a real key of 0xFFFFFFFF.
        return 0xFFFFFFFFu;
    }
    return l->head->key;
}

void UT_display_lnl(SLinkList* l) {
    if (l == nullptr) return;
    // Prints straight to standard output, so the module thresholds do not affect it.
    for (SLinkNode* n = l->head; n; n = n->next) std::printf("%u \r\n", n->key);
}

// ---------------------------------------------------------------- others

void* UT_calloc(size_t count, size_t size) { return std::calloc(count, size); }

int UT_IsLittleEndian(void) {
    const uint16_t one = 1;
    uint8_t b;
    // Copies the byte at the lowest address of the value 1: it is 1 when the low byte is stored
    // first and 0 on a big-endian host.
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// Reverses the bytes in place on a big-endian host only, where 0x11223344 becomes 0x44332211. On a
// little-endian host, or for a null pointer, nothing changes.
void UT_BtoLl(uint32_t* word) {
    if (word == nullptr || UT_IsLittleEndian()) return;
    UT_Log(VCORE, 1, "VCORE_BigToLittleEndian: Swaping \n");
    uint32_t v = *word;
    *word = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
