/*
 * Manages the memory of a binary payload that may start out in a buffer of the engine.
 * m_WeAllocated records ownership: only an own buffer is reallocated or freed, and the first
 * reserve moves foreign bytes into an own one.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "SoapEngine.h"

namespace kstr {
namespace PolicyBroker {
namespace gSOAP {

xsd__hexBinary::xsd__hexBinary() : __ptr(nullptr), __size(0), soap(nullptr), m_WeAllocated(false) {}

xsd__hexBinary::xsd__hexBinary(struct soap* engine, int n)
    : __ptr(nullptr), __size(0), soap(engine), m_WeAllocated(false) {
  reserve(n);
  __size = n;
}

xsd__hexBinary::xsd__hexBinary(const xsd__hexBinary& other)
    : __ptr(nullptr), __size(0), soap(other.soap), m_WeAllocated(false) {
  if (other.__ptr) {
    reserve(other.__size);
    if (other.__size > 0) std::memcpy(__ptr, other.__ptr, other.__size);
    __size = other.__size;
  }
}

xsd__hexBinary& xsd__hexBinary::operator=(const xsd__hexBinary& other) {
  // Copying first means a failed allocation leaves the target unchanged. The target keeps its own
  // engine pointer, since swap leaves it out.
  xsd__hexBinary copy(other);
  swap(copy);
  return *this;
}

xsd__hexBinary::~xsd__hexBinary() {
  if (m_WeAllocated) std::free(__ptr);
}

void xsd__hexBinary::swap(xsd__hexBinary& other) {
  std::swap(__ptr, other.__ptr);
  std::swap(__size, other.__size);
  std::swap(m_WeAllocated, other.m_WeAllocated);
}

void xsd__hexBinary::reserve(int n) {
  if (n < 0) throw std::bad_alloc();
  // At least one byte is requested, so an empty payload still gets a non-null pointer.
  const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) : 1;
  if (m_WeAllocated) {
    // realloc keeps large answers from being copied at every growth step.
    void* grown = std::realloc(__ptr, bytes);
    if (!grown) throw std::bad_alloc();
    __ptr = static_cast<unsigned char*>(grown);
  } else {
    // The engine's buffer stays the engine's: start an own copy.
    unsigned char* own = static_cast<unsigned char*>(std::malloc(bytes));
    if (!own) throw std::bad_alloc();
    if (__ptr && __size > 0) std::memcpy(own, __ptr, __size < n ? __size : n);
    __ptr = own;
    m_WeAllocated = true;
  }
  // Reserving less than is in use truncates the payload: 10 bytes reserved down to 4 leave a size
  // of 4.
  if (__size > n) __size = n;
}

}  // namespace gSOAP
}  // namespace PolicyBroker
}  // namespace kstr
