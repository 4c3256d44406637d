// What the API server reads of a REST request besides its body: the path
// checked against a route, the Basic-authentication user and password
// (after the HTTP library has split them), and the query text the route
// handlers read their arguments from. The input is
// "<path>\n<user>\n<password>\n<query>". The path matches only its route
// (ASCII case aside), only the configured user with its password is let
// through, and an argument is either refused with an API error or comes
// back as a value.

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ApiService.h"
#include "ClearPassword.h"
#include "FuzzSupport.h"
#include "IApiCredential.h"
#include "PasswordHash.h"
#include "RestResource.h"

namespace restresource {
// The password as the resource hands it on (RestResource.cpp).
kstr::Password RequestPassword(const std::string& text);
}  // namespace restresource

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

std::string Field(const std::string& text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  std::string field = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? text.size() : end + 1;
  return field;
}

// Whether `given` and `stored` are one key to PBKDF2-HMAC-SHA256: a key
// up to the hash's 64-byte block is padded with zero bytes, so "pw" and
// "pw\0\0" are the same key. Not reachable over HTTP (libmicrohttpd ends a
// Basic value at its first NUL), and whoever sends the trailing NULs
// already knows the password; the broker's logon hashes alike.
bool SameHmacKey(const std::string& given, const std::string& stored) {
  if (given.size() > 64 || given.size() < stored.size()) return given == stored;
  return given.compare(0, stored.size(), stored) == 0 &&
         given.find_first_not_of('\0', stored.size()) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kRoute = "/api/web/v1/categories";
  static HttpServerMethodCallback<ApiService> none;
  static RestResource* route = new RestResource(kRoute, RestResource::GET, none);
  // One hash round: the cost of the hash is not what is fuzzed.
  static const kstr::Password stored =
      kstr::MakePassword(kstr::PolicyBroker::PolicyDB::PasswordHash::Make(kstr::MakePassword("pw"), 1));
  static ApiService* service = new ApiService();

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  const std::string path = Field(text, at), user = Field(text, at), password = Field(text, at);
  const std::string query = text.substr(at);

  kxfuzz::Check(route->VerifyPath(path) == (Lower(path) == Lower(kRoute)), "a path matched another route");
  const bool admitted = user == "api" && kstr::PolicyBroker::MXE::IApiCredential::CheckPassword(
                                             restresource::RequestPassword(password), stored);
  kxfuzz::Check(admitted == (user == "api" && SameHmacKey(password, "pw")), "a wrong password let through");

  auto refused400 = [](auto read) {
    try {
      read();
    } catch (const ApiDefinitions::ApiException& e) {
      kxfuzz::Check(e.code() == 400, "an argument refused with another status than 400");
    }
  };
  refused400([&] { kxfuzz::Check(!service->GetTransactionId(query).empty(), "an empty transaction id"); });
  service->GetNoFlush(query);
  service->GetCatName(query);
  try {
    service->GetCatId(query);
  } catch (const boost::bad_lexical_cast&) {
    // Not a category number: the handler answers 500.
  }
  return 0;
}
