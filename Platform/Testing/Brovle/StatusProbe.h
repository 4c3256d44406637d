#ifndef KXTEST_STATUSPROBE_H
#define KXTEST_STATUSPROBE_H

#include <mutex>
#include <ostream>
#include <vector>

#include "KxMessage.h"
#include "KxReceiver.h"

namespace kxtest {

// A receiver that records the messages the framework delivers to it.
class StatusProbe : public KxReceiver {
 public:
  KxErrorCode Receive(KxMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(message);
    return 0;
  }
  void PrintSelf(std::ostream& out, PrintSelfLevel) override { out << "probe"; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
  }
  // The last message (call only when Count() > 0).
  KxMessage Last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.back();
  }

 private:
  std::mutex m_mutex;
  std::vector<KxMessage> m_messages;
};

}  // namespace kxtest

#endif
