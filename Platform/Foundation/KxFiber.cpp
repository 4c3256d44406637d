#include "KxFiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

// The sanitizers follow each switch of stacks (g++ and clang name them
// differently).
#if defined(__SANITIZE_ADDRESS__)
#define KX_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KX_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KX_FIBER_TSAN 1
#endif
#endif
#if KX_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if KX_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {
thread_local KxFiber* t_current = nullptr;
std::atomic<size_t> g_localIndices{0};
std::atomic<int> g_guardFailure{0};  // tests: the guard page's error

// The stack is ours: the fiber's record, placed at its top, asks nothing back.
struct KeptStack {
  boost::context::stack_context allocate() { std::abort(); }
  void deallocate(boost::context::stack_context&) noexcept {}
};
}  // namespace

struct KxFiber::Context {
  void* mapping = nullptr;
  size_t mappingBytes = 0;
  size_t usableBytes = 0;
  boost::context::fiber fiber;   // the body's side while it is suspended
  boost::context::fiber caller;  // the runner's side while the body runs
  // Sanitizers: each side's stack as the other must name it when switching.
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
  void* callerFake = nullptr;
  void* bodyFake = nullptr;
#if KX_FIBER_TSAN
  void* tsanBody = nullptr;
  void* tsanCaller = nullptr;
#endif
};

KxFiber::KxFiber(size_t stackBytes) : m_context(new Context) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t usable = (stackBytes + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    delete m_context;
    throw std::bad_alloc();
  }
  // An overflow faults, not corrupts: without the guard the stack is not used.
  const int injected = g_guardFailure.load(std::memory_order_relaxed);
  if (injected != 0 || ::mprotect(mapping, page, PROT_NONE) != 0) {
    const int error = injected != 0 ? injected : errno;
    ::munmap(mapping, usable + page);
    delete m_context;
    throw std::system_error(error, std::generic_category(), "KxFiber: the stack's guard page cannot be set");
  }
  m_context->mapping = mapping;
  m_context->mappingBytes = usable + page;
  m_context->usableBytes = usable;
}

KxFiber::~KxFiber() {
  if (m_suspended) {
    std::fprintf(stderr, "KxFiber destroyed with its body suspended\n");
    std::abort();
  }
  for (Kept& kept : m_locals) {
    if (kept.object) kept.destroy(kept.object);
  }
  ::munmap(m_context->mapping, m_context->mappingBytes);
  delete m_context;
}

KxFiber* KxFiber::Current() { return t_current; }

void KxFiber::FailGuardPageForTests(int error) { g_guardFailure.store(error, std::memory_order_relaxed); }

size_t KxFiber::NewLocalIndex() { return g_localIndices.fetch_add(1, std::memory_order_relaxed); }

void* KxFiber::Local(size_t index, void* (*make)(), void (*destroy)(void*)) {
  if (index >= m_locals.size()) m_locals.resize(index + 1);
  Kept& kept = m_locals[index];
  if (!kept.object) {
    kept.object = make();
    kept.destroy = destroy;
  }
  return kept.object;
}

bool KxFiber::Start(std::function<void()> body) {
  if (m_suspended || m_context->fiber) std::abort();
  m_body = std::move(body);
  m_error = nullptr;
  Context& c = *m_context;
  char* top = static_cast<char*>(c.mapping) + c.mappingBytes;
  boost::context::stack_context stack;
  stack.size = c.usableBytes;
  stack.sp = top;
#if KX_FIBER_TSAN
  // One per body, so nothing of the last one stays on its stack; made the
  // current one while the fiber is set up, which goes to its stack and back.
  void* const runner = __tsan_get_current_fiber();
  c.tsanBody = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(c.tsanBody, 0);
#endif
  c.fiber = boost::context::fiber(
      std::allocator_arg, boost::context::preallocated(top, c.usableBytes, stack), KeptStack(),
      [this](boost::context::fiber&& caller) {
        m_context->caller = std::move(caller);
        Entered();
        try {
          m_body();
        } catch (...) {
          m_error = std::current_exception();
        }
        m_body = nullptr;
        SwitchOut(true);
        return std::move(m_context->caller);
      });
#if KX_FIBER_TSAN
  __tsan_switch_to_fiber(runner, 0);
#endif
  return SwitchIn();
}

bool KxFiber::Resume() {
  if (!m_suspended) std::abort();
  return SwitchIn();
}

bool KxFiber::SwitchIn() {
  Context& c = *m_context;
  m_suspended = false;
  m_outer = t_current;
  t_current = this;
#if KX_FIBER_ASAN
  __sanitizer_start_switch_fiber(&c.callerFake, static_cast<char*>(c.mapping) + (c.mappingBytes - c.usableBytes),
                                 c.usableBytes);
#endif
#if KX_FIBER_TSAN
  c.tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(c.tsanBody, 0);
#endif
  c.fiber = std::move(c.fiber).resume();
#if KX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(c.callerFake, nullptr, nullptr);
#endif
  t_current = m_outer;
  m_outer = nullptr;
  const bool ended = !m_suspended;
#if KX_FIBER_TSAN
  if (ended) {
    // An ending body's last switch is boost's own: followed here.
    __tsan_switch_to_fiber(c.tsanCaller, 0);
    __tsan_destroy_fiber(c.tsanBody);
    c.tsanBody = nullptr;
  }
#endif
  if (ended && m_error) {
    std::exception_ptr error = std::move(m_error);
    m_error = nullptr;
    std::rethrow_exception(error);
  }
  return ended;
}

void KxFiber::Entered() {
#if KX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(m_context->bodyFake, &m_context->callerBottom, &m_context->callerSize);
#endif
}

void KxFiber::SwitchOut(bool ending) {
  Context& c = *m_context;
#if KX_FIBER_ASAN
  __sanitizer_start_switch_fiber(ending ? nullptr : &c.bodyFake, c.callerBottom, c.callerSize);
#endif
  if (ending) return;  // the body's frame returns the caller's side
#if KX_FIBER_TSAN
  __tsan_switch_to_fiber(c.tsanCaller, 0);
#endif
  m_suspended = true;
  c.caller = std::move(c.caller).resume();
  Entered();
}

void KxFiber::Suspend() {
  KxFiber* self = t_current;
  if (!self) std::abort();
  self->SwitchOut(false);
}
