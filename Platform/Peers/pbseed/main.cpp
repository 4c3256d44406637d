// pbseed <database file> <model.json>: creates or opens an SQLite policy
// database and loads the JSON model into it through the broker client.
// pbseed --broker <host:port> <model.json>: loads the model through a
// running broker, logged on as the document's logon user (who must exist in
// the broker's store); the broker's trust file is "kestrion.ini"'s.
#include <fstream>
#include "ClearPassword.h"
#include <iostream>
#include <sstream>
#include <string>

#include "Library.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;

int main(int argc, char** argv) {
  const bool broker = argc == 4 && std::string(argv[1]) == "--broker";
  if (argc != 3 && !broker) {
    std::cerr << "usage: pbseed <database file> <model.json>\n"
                 "       pbseed --broker <host:port> <model.json>\n";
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
    if (broker) {
      const std::string where = argv[2];
      const std::size_t colon = where.rfind(':');
      unsigned long p = 0;
      try {
        p = colon == std::string::npos ? 0 : std::stoul(where.substr(colon + 1));
      } catch (const std::exception&) {
      }
      if (colon == 0 || p == 0 || p > 65535) {
        std::cerr << "pbseed: --broker wants host:port, not " << where << "\n";
        return 2;
      }
      host = where.substr(0, colon);
      port = static_cast<std::uint16_t>(p);
    }
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    if (!broker) {
      auto store = PolicyDB::SqlDatastore::OpenSqlite(argv[1]);
      kxpeers::PolicySeeder::AddUsers(*store, doc);
      Library::RegisterDatastore(host, port, store);
    }
    IWorkspacePtr ws = Library::CreateWorkspace(host, port, Identity(kxpeers::PolicySeeder::LogonUser(doc)),
                                                kstr::MakePassword(kxpeers::PolicySeeder::LogonPassword(doc)),
                                                kstr::LangID());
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
