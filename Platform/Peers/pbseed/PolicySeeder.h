#ifndef KXPEERS_POLICYSEEDER_H
#define KXPEERS_POLICYSEEDER_H

#include <string>

#include <json/json.h>

#include "IView.h"
#include "SqlDatastore.h"

namespace kxpeers {

// Loads a JSON policy model. The document:
//   { "users": [{"name", "password"}],           -- who may log on
//     "logon": "name",                           -- who seeds (default: first user)
//     "webFiltering": { "name",
//        "settings": [{"name", "value"}],        -- value: number, bool, text or a list of one of them
//        "apiCredentials": [{"user", "password"}],
//        "rootRole": ROLE } }
//   ROLE = { "name", "precedence", "categories": [{"number", "name",
//            "description", "parent" (number), "hierarchy", "reputation"}],
//            "riskClasses": [{"number", "name"}], "categorySetTemplate": {"name"},
//            "categorySets": [{"name", "mode"}], "subRoles": [ROLE...],
//            "recategorizedUrls": [{"category" (number), "urls", "regexes"}],
//            "keywords": [{"category" (number), "keywords", "regexes"}],
//            "networks": [{"first", "last" (default first), CLIENT}],
//            "directoryObjects": [{"account" (0 user, 1 group, 2 domain), "path", CLIENT}],
//            "fileTypes": [{"number", "name"}],
//            "fileExtensionSets": [{"fileType" (number, any role's), "extensions": [text...]}],
//            "riskClassLinks": [{"category", "riskClass" (numbers: this role's, else the
//                                root role's), "set" (default true)}] }
//   Policy model, per ROLE: "protocolGroups": [{"id", "name"}], "protocols": [{"id",
//            "name", "group" (id), "criteria": [criterion text...]}], "protocolSetTemplate":
//            {"name"}, "protocolSets":
//            [{"name", "mode"}], "categoryEntries" / "protocolEntries": [{"set" (""
//            or absent: the role's template), "category" / "protocol", "action",
//            "fileTypes" (numbers), "keywords", "log", "bandwidth": {"type",
//            "useDefault", "limit"}}], "yesLists": [{"name", "urls", "regexes"}],
//            "casbSets": [{"name", "apps": [{"name", "id", "action"}], "types":
//            [{"name", "id", "action"}], "riskLevels": [{"level", "action"}]}],
//            "policies": [{"name", "default", "periods": [{"target" (a category set
//            or yes list of the role), "protocolSet", "casbSet", "days" (bit 0
//            Sunday), "start", "end" (seconds since midnight)}]}];
//            webFiltering: "sanctionedApps": [{"domains", "apps": [{"name", "id",
//            "selected"}]}]
//   CLIENT = "managingRole": name (default: the listing role; null: none),
//            "forPolicy" (default true), "quotaTime": minutes 0-65535 (a client
//            rule; none when absent), "policy": name of a policy (the first of
//            that name in the model)
// Sub-roles are made in document order, so the first is the main role.
// Bad documents throw std::invalid_argument naming the place; passwords are
// stored hashed and never printed.
class PolicySeeder {
 public:
  // Adds the users of `doc` to `store`.
  static void AddUsers(kstr::PolicyBroker::PolicyDB::SqlDatastore& store, const Json::Value& doc);
  // Builds the model of `doc` in `view` (which must be empty) and checks it in.
  static void Seed(kstr::PolicyBroker::IView& view, const Json::Value& doc);
  // The logon user named by `doc`, and that user's password.
  static std::string LogonUser(const Json::Value& doc);
  static std::string LogonPassword(const Json::Value& doc);
  static Json::Value Parse(const std::string& text);
};

}  // namespace kxpeers

#endif
