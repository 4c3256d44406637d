/*
 * Waits for a thread to end before its object is freed, treating a failed wait as fatal.
 */
#include "Joiner.h"

#include <cstdlib>

#include "BasicException.h"
#include "LoggerFactory.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_logger = Logger::LoggerFactory<Joiner>::GetLogger();

}  // namespace

void Joiner::Join(owning_ptr<Thread>& thread) {
  if (!thread) return;
  try {
    thread->DoJoin();
  } catch (const std::exception& e) {
    DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
    std::abort();
  }
  // Leaves the caller's pointer null, so joining it again does nothing.
  thread.reset();
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
