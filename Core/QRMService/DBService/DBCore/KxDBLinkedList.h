#ifndef KXDBLINKEDLIST_H
#define KXDBLINKEDLIST_H

#include <cstddef>
#include <vector>

// A doubly linked list whose nodes come from a pool allocated once by
// Reserve: pushing and removing never allocate. Pushing onto a full list is
// the caller's error (check IsFull). Not thread-safe.
template <typename T>
class KxDBLinkedList {
 public:
  struct InternalNode {
    T m_val{};
    InternalNode* m_next = nullptr;
    InternalNode* m_prev = nullptr;
    InternalNode* m_nextAvailable = nullptr;
  };
  typedef InternalNode* Node;

  KxDBLinkedList() = default;
  virtual ~KxDBLinkedList() = default;
  KxDBLinkedList(const KxDBLinkedList&) = delete;
  KxDBLinkedList& operator=(const KxDBLinkedList&) = delete;

  // Allocates `capacity` nodes and empties the list.
  void Reserve(size_t capacity) {
    m_buff.assign(capacity, InternalNode());
    m_maxSize = capacity;
    m_begin = m_end = nullptr;
    m_size = 0;
    m_firstEmptySlot = nullptr;
    for (size_t i = capacity; i-- > 0;) {
      m_buff[i].m_nextAvailable = m_firstEmptySlot;
      m_firstEmptySlot = &m_buff[i];
    }
  }

  // Null when the list is full.
  Node push_front(const T& value) {
    InternalNode* n = m_firstEmptySlot;
    if (n == nullptr) return nullptr;
    m_firstEmptySlot = n->m_nextAvailable;
    n->m_nextAvailable = nullptr;
    n->m_val = value;
    n->m_prev = nullptr;
    n->m_next = m_begin;
    if (m_begin) m_begin->m_prev = n;
    m_begin = n;
    if (!m_end) m_end = n;
    ++m_size;
    return n;
  }

  void erase(Node n) {
    if (n->m_prev) n->m_prev->m_next = n->m_next;
    else m_begin = n->m_next;
    if (n->m_next) n->m_next->m_prev = n->m_prev;
    else m_end = n->m_prev;
    n->m_next = n->m_prev = nullptr;
    n->m_nextAvailable = m_firstEmptySlot;
    m_firstEmptySlot = n;
    --m_size;
  }

  void pop_back() {
    if (m_end) erase(m_end);
  }

  const T& front() const { return m_begin->m_val; }
  const T& back() const { return m_end->m_val; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  bool IsFull() const { return m_size >= m_maxSize; }
  size_t capacity() const { return m_maxSize; }
  size_t GetMemoryUsed() const { return sizeof(*this) + (m_buff.empty() ? 0 : m_maxSize * sizeof(InternalNode)); }

 private:
  InternalNode* m_begin = nullptr;
  InternalNode* m_end = nullptr;
  size_t m_size = 0;
  std::vector<InternalNode> m_buff;
  InternalNode* m_firstEmptySlot = nullptr;
  size_t m_maxSize = 0;
};

#endif
