/*
 * Creates a new trace per request and keeps ownership of it for the life of the process, unless a
 * test has set a trace to be returned instead.
 */
#include "KxTraceFactory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "KxTrace.h"

namespace {
std::atomic<KxTrace*> s_testTrace{nullptr};
}  // namespace

void KxTraceFactory::SetTraceForTests(KxTrace* trace) { s_testTrace = trace; }

KxTrace* KxTraceFactory::getTrace() {
  if (KxTrace* t = s_testTrace.load()) return t;
  struct Traces {
    std::mutex mutex;
    std::vector<std::unique_ptr<KxTrace>> all;
  };
  static Traces* s_traces = new Traces();  // outlives every static that may still hold a trace
  // Callers on several threads may append at once; the returned pointer stays valid when the
  // vector grows, since only the unique_ptrs move.
  std::lock_guard<std::mutex> g(s_traces->mutex);
  s_traces->all.push_back(std::make_unique<KxTrace>());
  return s_traces->all.back().get();
}
