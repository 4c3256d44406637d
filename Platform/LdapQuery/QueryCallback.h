#ifndef KSTR_AUTHHELPER_QUERYCALLBACK_H
#define KSTR_AUTHHELPER_QUERYCALLBACK_H

#include <deque>
#include <string>

namespace kstr {
namespace AuthHelper {

typedef std::deque<std::string> stringlist_t;

// Receives the items of a search as they arrive, a page at a time, on the
// searching thread. The items are the caller's: it may consume and clear
// them. The result is not consulted.
class QueryCallback {
 public:
  virtual ~QueryCallback() = default;
  virtual bool Notify(stringlist_t& entries) = 0;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
