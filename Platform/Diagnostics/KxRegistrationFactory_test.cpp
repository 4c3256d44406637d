/*
 * Exercises the older diagnostics through their factories: one shared registration manager whose
 * entries combine a print-self with a trace and decoder, traces made anew per request, and a
 * decoder looked up by name. The manager outlives a test, so the fixture resets the platform
 * before and after.
 */
#include "KxRegistrationFactory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "KxDecodeFactory.h"
#include "KxTrace.h"
#include "KxTraceFactory.h"
#include "ResetPlatform.h"

namespace {

class Printer : public KxPrintSelf {
 public:
  explicit Printer(std::string text) : m_text(std::move(text)) {}
  // Prints the level as its number, so eDetails gives "agent 3".
  void PrintSelf(std::ostream& out, PrintSelfLevel level) override { out << m_text << " " << level; }

 private:
  std::string m_text;
};

class RegistrationFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override { kxtest::ResetPlatform(); }
};

TEST_F(RegistrationFactoryTest, OneManagerHoldsPrintSelfAndTraceUnderOneName) {
  KxRegistrationManager* m = KxRegistrationFactory::getRegistrationManager(0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(m, KxRegistrationFactory::getRegistrationManager(15870));
  EXPECT_EQ(15870, m->GetPort());
  EXPECT_EQ(m, KxRegistrationFactory::getRegistrationManager(0));
  EXPECT_EQ(15870, m->GetPort());  // 0 keeps the configured port

  // The manager keeps bare pointers to these locals, so their entries must be gone before the test
  // returns.
  Printer agent("agent"), other("other");
  KxTrace* trace = KxTraceFactory::getTrace();
  KxDecode* decode = KxDecodeFactory::getDecode("TEXT");
  m->Register("Http Agent", trace, decode);
  // The two overloads fill different parts of one entry; this call leaves the trace and decoder
  // set above in place.
  m->Register("Http Agent", &agent);
  m->Register("Role Agent", nullptr, decode);  // a null trace is registered as given

  KxRegistrationManager::Entry e;
  ASSERT_TRUE(m->Find("Http Agent", e));
  EXPECT_EQ(&agent, e.printSelf);
  EXPECT_EQ(trace, e.trace);
  EXPECT_EQ(decode, e.decode);
  ASSERT_TRUE(m->Find("Role Agent", e));
  EXPECT_TRUE(e.hasTrace);
  EXPECT_EQ(nullptr, e.trace);
  EXPECT_EQ(nullptr, e.printSelf);

  std::ostringstream out;
  EXPECT_TRUE(m->PrintSelf("Http Agent", out, KxPrintSelf::eDetails));
  EXPECT_EQ("agent 3", out.str());
  // An entry without a print-self reports false and writes nothing, even though the name is
  // registered.
  EXPECT_FALSE(m->PrintSelf("Role Agent", out, KxPrintSelf::eGeneral));

  m->Register("Http Agent", &other);  // replaces only the print-self part
  ASSERT_TRUE(m->Find("Http Agent", e));
  EXPECT_EQ(&other, e.printSelf);
  EXPECT_EQ(trace, e.trace);

  EXPECT_EQ((std::vector<std::string>{"Http Agent", "Role Agent"}), m->Names());
  // The entry now holds `other`, so the pointer comparison fails and nothing is erased.
  m->Unregister("Http Agent", &agent);  // a former holder leaves the successor's entry alone
  ASSERT_TRUE(m->Find("Http Agent", e));
  EXPECT_EQ(&other, e.printSelf);
  m->Unregister("Http Agent");
  m->Unregister("never registered");
  EXPECT_FALSE(m->Find("Http Agent", e));
  EXPECT_EQ((std::vector<std::string>{"Role Agent"}), m->Names());

  KxRegistrationFactory::releaseRegistrationManager();
  // Releasing empties the same object instead of deleting it, so `m` may still be used here.
  EXPECT_TRUE(m->Names().empty());
  EXPECT_EQ(0, m->GetPort());
  EXPECT_EQ(m, KxRegistrationFactory::getRegistrationManager(0));  // still usable
}

TEST_F(RegistrationFactoryTest, TracesAreDistinctAndOffDecodersByName) {
  KxTrace* a = KxTraceFactory::getTrace();
  KxTrace* b = KxTraceFactory::getTrace();
  ASSERT_NE(nullptr, a);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->isTraceEnabled());

  KxDecode* text = KxDecodeFactory::getDecode("TEXT");
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(text, KxDecodeFactory::getDecode("TEXT"));
  // Names match by exact case, and an unknown name gives null.
  EXPECT_EQ(nullptr, KxDecodeFactory::getDecode("text"));
  EXPECT_EQ(nullptr, KxDecodeFactory::getDecode("HEX"));
  // Holds a NUL in the middle, so the length must come from sizeof. The NUL, 0x7f and 0xc3 come
  // out as three dots, while return, line feed and tab pass through.
  const char data[] = {'G', 'E', 'T', ' ', '/', '\r', '\n', '\0', '\x7f', '\xc3', 'x', '\t'};
  std::ostringstream out;
  EXPECT_EQ(0, text->decode(data, sizeof data, out, 0));
  EXPECT_EQ(std::string("GET /\r\n...x\t"), out.str());
}

}  // namespace
