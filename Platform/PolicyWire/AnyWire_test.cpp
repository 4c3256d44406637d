/*
 * Pins the byte layout of a kstr::Any and the exceptions for its misuse. Each value in the table
 * is written with PutAny, compared with literal bytes and read back with GetAny, so a layout
 * change made alike in writer and reader still fails. The other tests cover a kind number outside
 * the table and a getter called for a kind the value does not hold.
 */
#include <gtest/gtest.h>

#include "AnyWire.h"
#include "ByteArrayReader.h"
#include "DBException.h"
#include "WireTestUtil.h"

using namespace kstr::PolicyBroker::PolicyDB;
using kstr::Any;
using wiretest::Bytes;

TEST(AnyWire, EveryKindRoundTripsWithExactBytes) {
  struct Case {
    Any value;
    Bytes bytes;
  };
  // Each row opens with the kind as a four-byte unit. A reference puts its two-byte type before
  // its four-byte id, the reverse of its initializer: {0x10, 54} gives 0, 54, then 0, 0, 0, 0x10.
  const Case cases[] = {
      {Any::FromText("ab"), {0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}},
      {Any::FromUnit(0xDEADBEEF), {0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF}},
      {Any::FromBool(true), {0, 0, 0, 2, 1}},
      {Any::FromTextList({"x", ""}), {0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 'x', 0, 0, 0, 0}},
      {Any::FromUnitList({1, 2}), {0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {Any::FromBoolList({false, true}), {0, 0, 0, 5, 0, 0, 0, 2, 0, 1}},
      {Any::FromInt(-1), {0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Any::FromInt64(0x100000000LL), {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0}},
      {Any::FromBytes({0, 0xFF}), {0, 0, 0, 8, 0, 0, 0, 2, 0, 0xFF}},
      {Any::FromRef({0x10, 54}), {0, 0, 0, 9, 0, 54, 0, 0, 0, 0x10}},
      {Any::FromRefList({{1, 52}}), {0, 0, 0, 10, 0, 0, 0, 1, 0, 52, 0, 0, 0, 1}},
      {Any::FromLocText(kstr::LocString(kstr::LangID("en"), "Hi")),
       {0, 0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 2, 'e', 'n', 0, 0, 0, 2, 'H', 'i'}},
      {Any::FromTime(kstr::SysTime(1, 2)), {0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}},
  };
  // A kind counted in kKindCount but without a row here stops the test before the loop.
  ASSERT_EQ(Any::kKindCount, sizeof(cases) / sizeof(cases[0]));
  for (const Case& c : cases) {
    Bytes b = wiretest::Write([&](DataOutputStream& out) { PutAny(out, c.value); });
    EXPECT_EQ(c.bytes, b) << "kind " << c.value.GetKind();
    ByteArrayReader r(b);
    DataInputStream in(r);
    EXPECT_EQ(c.value, GetAny(in)) << "kind " << c.value.GetKind();
    // A byte left over would be taken as the start of the next field in a larger payload.
    EXPECT_EQ(0u, r.Remaining());
  }
}

TEST(AnyWire, UnknownKindIsRefused) {
  // The table uses kinds 0 to 12, so 13 is the first number past it.
  Bytes b = {0, 0, 0, 13, 0, 0, 0, 0};
  ByteArrayReader r(b);
  DataInputStream in(r);
  EXPECT_THROW(GetAny(in), DBException);
}

TEST(Any, ReadingAnotherKindThrowsWrongTypeWithBothKinds) {
  Any v = Any::FromBool(true);
  try {
    v.GetUnit();
    FAIL();
  } catch (const kstr::AnyImpl::WrongType& e) {
    // These are the wire's kind numbers: 2 for the bool held, 1 for the unit asked for.
    EXPECT_EQ(2, e.m_TypePresent);
    EXPECT_EQ(1, e.m_TypeAskedFor);
  }
  EXPECT_THROW(Any::FromUnit(1).GetTextList(), kstr::AnyImpl::WrongType);
  EXPECT_EQ(Any::Text, Any().GetKind());
}
