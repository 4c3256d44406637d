/*
 * Keeps void pointers in a doubly linked chain that can change at both ends or behind a known
 * node. Insertions get their node from KxCEDequeAddNode, which prefers the spare in m_lastUsed to
 * a heap allocation. Removals go through KxCEDequeDeleteNode, which unlinks the node and parks it
 * as the new spare. Head, tail, size and the two links of each node must change together, and
 * KxCEDequeValidate checks that they still agree. A null list is traced and answered with a
 * neutral value.
 */
#include "KxCEDeque.h"

#include "KxMemory.h"
#include "KxTrace.h"

#define NULL_LIST(op) KX_TRACE_ERROR(op ": Null parameter deque passed.")
#define NULL_NODE(op) KX_TRACE_ERROR(op ": Null parameter node passed.")

/* Relies on zeroed memory: null ends, size 0 and no spare are the valid empty state. A null
   destructor is allowed and leaves elements alone. */
KxCEDeque* KxCEDequeInit(KxCEDequeDataDestructor destructor) {
  KxCEDeque* list = (KxCEDeque*)KxCallocHeapO(1, sizeof(KxCEDeque));
  if (list == NULL) {
    KX_TRACE_ERROR("KxCEDequeInit: Failed to allocate memory for deque data.");
    return NULL;
  }
  list->m_destructor = destructor;
  return list;
}

/* Does not unlink: neighbours, ends and m_size would still refer to the freed node. Use it only on
   a detached node or while tearing down the whole chain. */
void KxCEDequeDestroyNode(KxCEDeque* list, KxCEDequeNode* node) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeDestroyNode");
    return;
  }
  if (node == NULL) {
    NULL_NODE("KxCEDequeDestroyNode");
    return;
  }
  /* The spare node carries a null element, so a destructor must accept null. */
  if (list->m_destructor) list->m_destructor(node->m_data);
  KxFreeHeapO(node);
}

/* Despite its name it links and counts nothing: the caller receives a detached node and must do
   both. */
KxCEDequeNode* KxCEDequeAddNode(KxCEDeque* list, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeAddNode");
    return NULL;
  }
  KxCEDequeNode* node = list->m_lastUsed;
  if (node != NULL) {
    /* A node must not be live and spare at once, or the next deletion would free it while it is
       still in the chain. */
    list->m_lastUsed = NULL;
  } else {
    node = (KxCEDequeNode*)KxCallocHeapO(1, sizeof(KxCEDequeNode));
    if (node == NULL) {
      KX_TRACE_ERROR("KxCEDequeNode: Failed to allocate memory for a new node.");
      return NULL;
    }
  }
  node->m_left = node->m_right = NULL;
  node->m_data = data;
  return node;
}

/* Places the element after destination, or after the tail when destination is null. Inserting b
   after a in a, c gives a, b, c. */
KxCEDequeNode* KxCEDequeInsert(KxCEDeque* list, KxCEDequeNode* destination, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeInsert");
    return NULL;
  }
  if (destination == NULL) destination = list->m_tail;
  /* Obtained before any link changes, so a failed allocation leaves the list as it was. */
  KxCEDequeNode* node = KxCEDequeAddNode(list, data);
  if (node == NULL) return NULL;
  if (destination == NULL) {
    list->m_head = list->m_tail = node;
  } else {
    node->m_left = destination;
    node->m_right = destination->m_right;
    if (destination->m_right)
      destination->m_right->m_left = node;
    else
      list->m_tail = node;
    /* Comes last because the steps above still read the old successor from this link. */
    destination->m_right = node;
  }
  list->m_size++;
  return node;
}

KxCEDequeNode* KxCEDequePushBack(KxCEDeque* list, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequePushBack");
    return NULL;
  }
  return KxCEDequeInsert(list, list->m_tail, data);
}

KxCEDequeNode* KxCEDequePush(KxCEDeque* list, void* data) { return KxCEDequePushBack(list, data); }

/* Links by hand because KxCEDequeInsert can only place a node behind another one. */
KxCEDequeNode* KxCEDequePushFront(KxCEDeque* list, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequePushFront");
    return NULL;
  }
  KxCEDequeNode* node = KxCEDequeAddNode(list, data);
  if (node == NULL) return NULL;
  node->m_right = list->m_head;
  if (list->m_head)
    list->m_head->m_left = node;
  else
    list->m_tail = node;
  list->m_head = node;
  list->m_size++;
  return node;
}

/* The node must belong to this list, which is not checked. The element goes back to the caller
   without a destructor call. */
void* KxCEDequeDeleteNode(KxCEDeque* list, KxCEDequeNode* node) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeDeleteNode");
    return NULL;
  }
  if (node == NULL) {
    NULL_NODE("KxCEDequeDeleteNode");
    return NULL;
  }
  /* The guard keeps the unsigned count from wrapping below zero. */
  if (list->m_size > 0) list->m_size--;
  /* There is room for one spare only, so the older one is freed before this node takes its place. */
  if (list->m_lastUsed != NULL) KxCEDequeDestroyNode(list, list->m_lastUsed);
  if (node->m_left)
    node->m_left->m_right = node->m_right;
  else
    list->m_head = node->m_right;
  if (node->m_right)
    node->m_right->m_left = node->m_left;
  else
    list->m_tail = node->m_left;
  void* data = node->m_data;
  node->m_left = node->m_right = NULL;
  /* Cleared so that the destructor cannot later receive an element the caller already took back. */
  node->m_data = NULL;
  list->m_lastUsed = node;
  return data;
}

/* Null can mean an empty list or a stored null element; check the size to tell them apart. */
void* KxCEDequePopFront(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequePopFront");
    return NULL;
  }
  return list->m_head ? KxCEDequeDeleteNode(list, list->m_head) : NULL;
}

void* KxCEDequePopBack(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequePopBack");
    return NULL;
  }
  return list->m_tail ? KxCEDequeDeleteNode(list, list->m_tail) : NULL;
}

void* KxCEDequePop(KxCEDeque* list) { return KxCEDequePopBack(list); }

/* Compares pointers, not contents, and removes only the match nearest the head. It must return at
   once, because deletion has cleared the links of n. */
void* KxCEDequeFindAndDelete(KxCEDeque* list, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeFindAndDelete");
    return NULL;
  }
  for (KxCEDequeNode* n = list->m_head; n; n = n->m_right) {
    if (n->m_data == data) {
      KxCEDequeDeleteNode(list, n);
      return data;
    }
  }
  return NULL;
}

void* KxCEDequeExists(KxCEDeque* list, void* data) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeExists");
    return NULL;
  }
  for (KxCEDequeNode* n = list->m_tail; n; n = n->m_left)
    if (n->m_data == data) return data;
  return NULL;
}

KxCEDequeNode* KxCEDequeFront(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeFront");
    return NULL;
  }
  return list->m_head;
}

KxCEDequeNode* KxCEDequeBack(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeBack");
    return NULL;
  }
  return list->m_tail;
}

void* KxCEDequeNodeData(KxCEDequeNode* node) {
  if (node == NULL) {
    NULL_NODE("KxCEDequeNodeData");
    return NULL;
  }
  return node->m_data;
}

KxCEDequeNode* KxCEDequeNodeLeft(KxCEDequeNode* node) {
  if (node == NULL) {
    NULL_NODE("KxCEDequeNodeLeft");
    return NULL;
  }
  return node->m_left;
}

KxCEDequeNode* KxCEDequeNodeRight(KxCEDequeNode* node) {
  if (node == NULL) {
    NULL_NODE("KxCEDequeNodeRight");
    return NULL;
  }
  return node->m_right;
}

uint32_t KxCEDequeSize(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeSize");
    return 0;
  }
  return list->m_size;
}

int KxCEDequeEmpty(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeEmpty");
    return 1;
  }
  return list->m_size == 0;
}

/* Checks both ends, then walks the chain in each direction and compares count and final node with
   the record. */
int KxCEDequeValidate(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeValidate");
    return 0;
  }
  if (list->m_size == 0) return list->m_head == NULL && list->m_tail == NULL;
  if (list->m_head == NULL || list->m_tail == NULL) return 0;
  if (list->m_head->m_left != NULL || list->m_tail->m_right != NULL) return 0;
  uint32_t count = 0;
  KxCEDequeNode* last = NULL;
  for (KxCEDequeNode* n = list->m_head; n; n = n->m_right) {
    /* Stopping once the count passes m_size also ends the walk when damaged links form a loop. */
    if (n->m_left != last || ++count > list->m_size) return 0;
    last = n;
  }
  if (count != list->m_size || last != list->m_tail) return 0;
  count = 0;
  last = NULL;
  for (KxCEDequeNode* n = list->m_tail; n; n = n->m_left) {
    if (n->m_right != last || ++count > list->m_size) return 0;
    last = n;
  }
  return count == list->m_size && last == list->m_head;
}

void KxCEDequeDestroy(KxCEDeque* list) {
  if (list == NULL) {
    NULL_LIST("KxCEDequeDestroy");
    return;
  }
  KxCEDequeNode* n = list->m_head;
  while (n) {
    /* Read first, since n is gone after the next call. */
    KxCEDequeNode* next = n->m_right;
    KxCEDequeDestroyNode(list, n);
    n = next;
  }
  /* The spare is outside the chain, so the loop above cannot reach it. */
  if (list->m_lastUsed) KxCEDequeDestroyNode(list, list->m_lastUsed);
  KxFreeHeapO(list);
}
