// pbseed <database file> <model.json>: creates or opens an SQLite policy
// database and loads the JSON model into it through the broker client.
#include <fstream>
#include "ClearPassword.h"
#include <iostream>
#include <sstream>

#include "Library.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pbseed <database file> <model.json>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    if (!in) {
      std::cerr << "pbseed: cannot read " << argv[2] << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json::Value doc = kxpeers::PolicySeeder::Parse(text.str());
    auto store = PolicyDB::SqlDatastore::OpenSqlite(argv[1]);
    kxpeers::PolicySeeder::AddUsers(*store, doc);
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    Library::RegisterDatastore("pbseed", 0, store);
    IWorkspacePtr ws = Library::CreateWorkspace("pbseed", 0, Identity(kxpeers::PolicySeeder::LogonUser(doc)),
                                                kstr::MakePassword(kxpeers::PolicySeeder::LogonPassword(doc)),
                                                kstr::LangID());
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    kxpeers::PolicySeeder::Seed(*view, doc);
    std::cout << "pbseed: loaded view " << view->GetID() << "\n";
    view.reset();
    ws.reset();
    Library::UnregisterDatastore("pbseed", 0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
