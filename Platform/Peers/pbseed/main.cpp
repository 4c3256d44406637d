// pbseed <database file> <model.json>: creates or opens an SQLite policy
// database and loads the JSON model into it through the broker client.
// pbseed --broker <host:port> <model.json>: loads the model through a
// running broker, logged on as the document's logon user (who must exist in
// the broker's store); the broker's trust file is "kestrion.ini"'s.
// pbseed --postgres <host:port> <model.json>: the first form over the
// PostgreSQL database "kxpolicy" (role and password from libpq's environment):
// adds the document's users to an empty store and loads the model.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ClearPassword.h"

#include "Library.h"
#include "PolicyExceptions.h"
#include "PostgresConnection.h"
#include "ServerException.h"
#include "SqlDatastore.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;

namespace {

// The broker's AccessDenied, as the server's exception or as the client's
// InvalidOperation that carries its description.
bool IsAccessDenied(const std::exception& e) {
  if (const auto* server = dynamic_cast<const PolicyDB::ServerException*>(&e)) {
    return server->GetType() == PolicyDB::ServerException::AccessDenied;
  }
  const auto* refused = dynamic_cast<const InvalidOperation*>(&e);
  return refused != nullptr &&
         refused->GetMessage().find("ServerException(" + std::to_string(PolicyDB::ServerException::AccessDenied) +
                                    ")") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const bool broker = argc == 4 && std::string(argv[1]) == "--broker";
  const bool postgres = argc == 4 && std::string(argv[1]) == "--postgres";
  if (argc != 3 && !broker && !postgres) {
    std::cerr << "usage: pbseed <database file> <model.json>\n"
                 "       pbseed --broker <host:port> <model.json>\n"
                 "       pbseed --postgres <host:port> <model.json>\n";
    return 2;
  }
  const char* model = argv[argc - 1];
  try {
    std::ifstream in(model);
    if (!in) {
      std::cerr << "pbseed: cannot read " << model << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json::Value doc = kxpeers::PolicySeeder::Parse(text.str());
    std::string host = "pbseed";
    std::uint16_t port = 0;
    if (broker || postgres) {
      const std::string where = argv[2];
      const std::size_t colon = where.rfind(':');
      unsigned long p = 0;
      try {
        p = colon == std::string::npos ? 0 : std::stoul(where.substr(colon + 1));
      } catch (const std::exception&) {
      }
      if (colon == 0 || p == 0 || p > 65535) {
        std::cerr << "pbseed: " << argv[1] << " wants host:port, not " << where << "\n";
        return 2;
      }
      host = where.substr(0, colon);
      port = static_cast<std::uint16_t>(p);
    }
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    if (!broker) {
      std::shared_ptr<PolicyDB::SqlDatastore> store =
          postgres ? std::make_shared<PolicyDB::SqlDatastore>(std::make_unique<PolicyDB::PostgresConnection>(host, port))
                   : PolicyDB::SqlDatastore::OpenSqlite(argv[1]);
      kxpeers::PolicySeeder::AddUsers(*store, doc);
      host = "pbseed";
      port = 0;
      Library::RegisterDatastore(host, port, store);
    }
    const std::string user = kxpeers::PolicySeeder::LogonUser(doc);
    IWorkspacePtr ws;
    try {
      ws = Library::CreateWorkspace(host, port, Identity(user),
                                    kstr::MakePassword(kxpeers::PolicySeeder::LogonPassword(doc)), kstr::LangID());
    } catch (const std::exception& e) {
      if (!broker || !IsAccessDenied(e)) throw;
      // The broker says only "access denied": name the likely cause and the cure.
      std::cerr << "pbseed: the broker at " << argv[2] << " refused the logon of \"" << user << "\" (" << e.what()
                << ").\n  The user does not exist in the broker's store, or its password differs. An empty store has"
                   " no users:\n  create the first one with \"pbseed <store file> " << model
                << "\" (SQLite) or \"pbseed --postgres <host:port> " << model
                << "\" (PostgreSQL),\n  then seed through the broker.\n";
      return 1;
    }
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    kxpeers::PolicySeeder::Seed(*view, doc);
    std::cout << "pbseed: loaded view " << view->GetID() << "\n";
    view.reset();
    ws.reset();
    if (!broker) Library::UnregisterDatastore(host, port);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
