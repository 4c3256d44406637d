#ifndef RULEDESK_APIDEFINITIONS_H
#define RULEDESK_APIDEFINITIONS_H

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Password.h"

// Records and the error type that the REST front, the data bridge and the
// categorisation-engine manager exchange.
namespace ApiDefinitions {

typedef uint16_t CATEGORY_ID;  // the broker category's external id, 0 = none
typedef uint16_t HIERARCHY;
typedef std::vector<CATEGORY_ID> CategoryIds_t;

struct Category;
typedef std::vector<Category> Categories_t;
typedef std::deque<std::string> Urls_t;
typedef std::deque<std::pair<std::string, std::string>> IPs_t;  // first, last address

extern const std::string OWNER_API;
extern const std::string OWNER_ZR;
extern const std::string DEFAULT_LANG;

// A category with its children; a plain value (a copy copies the tree).
struct Category {
  std::string m_name;
  std::string m_description;
  HIERARCHY m_hierarchy = 0;
  std::string m_owner;
  std::string m_lang = DEFAULT_LANG;
  CATEGORY_ID m_parentId = 0;
  CATEGORY_ID m_id = 0;
  Categories_t m_subCats;
  bool m_isApiCategory = false;
};

// A user name and its password; the password stays a kstr::Password, whose
// storage is wiped when released.
struct Credential {
  std::string m_username;
  kstr::Password m_password;
};
typedef std::deque<Credential> Creds_t;

struct BuildUrl {
  std::string m_url;  // as stored in the broker
  CategoryIds_t m_catIds;
};

struct BuildIp {
  std::pair<std::string, std::string> m_ip;  // a single address is both
  CategoryIds_t m_catIds;
};

// The input of one custom database build.
struct BuildCategoryData_t {
  Categories_t m_categories;
  std::deque<BuildUrl> m_urls;
  std::deque<BuildIp> m_ips;
  std::string m_dbName;
};

enum eREQUEST_TYPES_t : int32_t {
  ADD_CATEGORIES = 0,
  ADD_URLS_IPS = 1,
  DELETE_CATEGORIES = 2,
  DELETE_URLS_IPS = 3,
  VIEW_CATEGORIES = 4,
  VIEW_URLS_IPS = 5,
};

// An error that carries the HTTP status the REST front answers with.
class ApiException : public std::logic_error {
 public:
  enum RESPONSE_CODES : uint16_t {
    OK = 200,
    BAD_REQUEST = 400,
    NOT_FOUND = 404,
    CONFLICT = 409,
    INTERNAL_SERVER_ERROR = 500,
    SERVICE_UNAVAILABLE = 503,  // a passing overload: answered with Retry-After
  };

  ApiException(const char* message, uint16_t code) : std::logic_error(message), ERROR_CODE(code) {}
  ApiException(const std::string& message, uint16_t code) : std::logic_error(message), ERROR_CODE(code) {}
  ApiException(const ApiException&) = default;
  ~ApiException() override;

  uint16_t code() const { return ERROR_CODE; }

 private:
  uint16_t ERROR_CODE;
};

}  // namespace ApiDefinitions

#endif
