#include "Statistics.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

std::atomic<std::int64_t> Statistics::s_timeoutForTests{0};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
