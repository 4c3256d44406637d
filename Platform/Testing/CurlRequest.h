#ifndef KXTEST_CURLREQUEST_H
#define KXTEST_CURLREQUEST_H

#include <string>
#include <vector>

namespace kxtest {

// What the curl program got for one request.
struct CurlAnswer {
  int exitCode = -1;  // curl's exit code (0: an HTTP answer was read)
  int status = 0;     // the HTTP status; 0 without an answer
  std::string contentType;
  std::string body;
};

// Runs `curl -sS --max-time 20` with `args` (method, headers, credentials,
// --cacert ...) and `url`; its scratch files go to `dir`, which must exist.
CurlAnswer Curl(const std::string& dir, const std::string& url, const std::vector<std::string>& args = {});

}  // namespace kxtest

#endif
