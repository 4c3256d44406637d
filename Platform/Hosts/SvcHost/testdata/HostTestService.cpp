// A service library for the host's test. It registers a proxy factory for
// its interface from a static initialiser, as service libraries do, and
// writes each frame operation it runs, one per line, to "steps.txt" in the
// working directory. A file "fail-open" there makes Open fail.

#include <unistd.h>

#include <fstream>
#include <ostream>

#include "KxProxyFactoryImpl.h"
#include "KxServiceImpl.h"
#include "KxServiceProxy.h"

namespace {

void Step(const std::string& text) {
  std::ofstream out("steps.txt", std::ios::app);
  out << text << std::endl;
}

}  // namespace

class KxHostTestBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxHostTest"; }
  KxString GetName() override { return GetServiceName(); }
};

class KxHostTest : public KxServiceImpl<KxHostTestBase> {
 public:
  void PrintSelf(std::ostream& os, PrintSelfLevel) override { os << "KxHostTest\n"; }
  KxErrorCode GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  KxErrorCode Install() override {
    Step("Install");
    return 0;
  }
  KxErrorCode Open() override {
    KxErrorCode rc = KxServiceImpl<KxHostTestBase>::Open();
    if (rc == 0 && ::access("fail-open", F_OK) == 0) rc = 0x41900005;
    Step("Open " + std::to_string(rc));
    return rc;
  }
  KxErrorCode Close() override {
    Step("Close");
    return KxServiceImpl<KxHostTestBase>::Close();
  }
};

static KxProxyFactoryImpl<KxHostTestBase, KxHostTest, KxServiceProxy<KxHostTestBase>> g_factory;
