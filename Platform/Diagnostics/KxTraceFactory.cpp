#include "KxTraceFactory.h"

#include <memory>
#include <mutex>
#include <vector>

#include "KxTrace.h"

KxTrace* KxTraceFactory::getTrace() {
  struct Traces {
    std::mutex mutex;
    std::vector<std::unique_ptr<KxTrace>> all;
  };
  static Traces* s_traces = new Traces();  // outlives every static that may still hold a trace
  std::lock_guard<std::mutex> g(s_traces->mutex);
  s_traces->all.push_back(std::make_unique<KxTrace>());
  return s_traces->all.back().get();
}
