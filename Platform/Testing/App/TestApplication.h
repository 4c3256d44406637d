#ifndef KXTEST_TESTAPPLICATION_H
#define KXTEST_TESTAPPLICATION_H

#include "KxApplication.h"

namespace kxtest {

// The application object of a test binary. One is made by static
// initialisation in every test binary that links the application seams, so
// KxApplication::Exists() is true there. To check a path without one:
//   kxtest::ScopedSingleton<KxApplication> none(nullptr);
// ResetPlatform() puts this one back in the slot.
class TestApplication : public KxApplication {
 public:
  TestApplication() : KxApplication(L"TestApplication") {}

  // The binary's instance.
  static TestApplication& Instance();
};

}  // namespace kxtest

#endif
