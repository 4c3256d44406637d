/* A double-ended list of untyped elements with one reusable node. Deleting
 * and popping give the element back; only KxCEDequeDestroy hands elements to
 * the destructor. Nodes come from the heap even while a pool is set. Not
 * locked: its users lock. */
#ifndef KXCEDEQUE_H
#define KXCEDEQUE_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KxCEDequeDataDestructor)(void* data);

typedef struct KxCEDequeNode_ {
  struct KxCEDequeNode_* m_left;
  struct KxCEDequeNode_* m_right;
  void* m_data;
} KxCEDequeNode;

typedef struct KxCEDeque_ {
  KxCEDequeNode* m_head;
  KxCEDequeNode* m_tail;
  uint32_t m_size;
  KxCEDequeDataDestructor m_destructor;
  KxCEDequeNode* m_lastUsed;
} KxCEDeque;

KxCEDeque* KxCEDequeInit(KxCEDequeDataDestructor destructor);
void KxCEDequeDestroy(KxCEDeque* list);
KxCEDequeNode* KxCEDequePushBack(KxCEDeque* list, void* data);
KxCEDequeNode* KxCEDequePushFront(KxCEDeque* list, void* data);
KxCEDequeNode* KxCEDequePush(KxCEDeque* list, void* data);
KxCEDequeNode* KxCEDequeInsert(KxCEDeque* list, KxCEDequeNode* destination, void* data);
void* KxCEDequePopFront(KxCEDeque* list);
void* KxCEDequePopBack(KxCEDeque* list);
void* KxCEDequePop(KxCEDeque* list);
void* KxCEDequeDeleteNode(KxCEDeque* list, KxCEDequeNode* node);
void* KxCEDequeFindAndDelete(KxCEDeque* list, void* data);
void* KxCEDequeExists(KxCEDeque* list, void* data);
KxCEDequeNode* KxCEDequeFront(KxCEDeque* list);
KxCEDequeNode* KxCEDequeBack(KxCEDeque* list);
void* KxCEDequeNodeData(KxCEDequeNode* node);
KxCEDequeNode* KxCEDequeNodeLeft(KxCEDequeNode* node);
KxCEDequeNode* KxCEDequeNodeRight(KxCEDequeNode* node);
uint32_t KxCEDequeSize(KxCEDeque* list);
int KxCEDequeEmpty(KxCEDeque* list);
int KxCEDequeValidate(KxCEDeque* list);
KxCEDequeNode* KxCEDequeAddNode(KxCEDeque* list, void* data);
void KxCEDequeDestroyNode(KxCEDeque* list, KxCEDequeNode* node);

#ifdef __cplusplus
}
#endif

#endif
