// The entry point of the service programs: hands the command line to the
// process's application object, made by static initialisation.
#include <cstdio>

#include "KxApplication.h"
#include "KxServiceApp.h"

int main(int argc, char** argv) {
  if (!KxApplication::Exists()) {
    std::fputs("You must create an Application singleton\n", stderr);
    return 1;
  }
  KxServiceAppBase* app = dynamic_cast<KxServiceAppBase*>(KxApplication::Itself());
  if (app == nullptr) {
    std::fputs("You must create an Application singleton\n", stderr);
    return 1;
  }
  const int result = app->Init(argc, argv);
  if (result != 0) return result;
  return app->StartConsole();
}
