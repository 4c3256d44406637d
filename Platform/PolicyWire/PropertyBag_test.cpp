/*
 * Pins the byte layout of property bags and bag lists, and the input that reading refuses.
 */
#include <gtest/gtest.h>

#include "ByteArrayReader.h"
#include "DBException.h"
#include "PropertyBagList.h"
#include "WireTestUtil.h"

using namespace kstr::PolicyBroker::PolicyDB;
using kstr::Any;
using wiretest::Bytes;

TEST(PropertyBag, WrittenInNameOrderSoEqualBagsHaveEqualBytes) {
  PropertyBag a;
  a.Set("b", Any::FromUnit(1));
  // Set after "b" yet expected first in the bytes. The reference is given as id 7, type 54, but
  // the wire has the type first: 0, 54, then 0, 0, 0, 7.
  a.Set("a", Any::FromRef({7, 54}));
  Bytes expected = {0, 0, 0, 2,                                  // count
                    0, 0, 0, 1, 'a', 0, 0, 0, 9, 0, 54, 0, 0, 0, 7,  // a: ref
                    0, 0, 0, 1, 'b', 0, 0, 0, 1, 0, 0, 0, 1};        // b: unit
  EXPECT_EQ(expected, a.Encode());
  EXPECT_EQ(a, PropertyBag::Decode(expected));

  PropertyBagList list;
  list.push_back(a);
  // An empty bag still writes its zero count, so the list keeps two entries.
  list.emplace_back();
  Bytes lb = wiretest::Write([&](DataOutputStream& out) { out << list; });
  ByteArrayReader r(lb);
  DataInputStream in(r);
  PropertyBagList back(in);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(a, back[0]);
  EXPECT_TRUE(back[1].Empty());
}

TEST(PropertyBag, RepeatedNameAndTrailingBytesAreRefused) {
  // The two entries named "a" hold different values, 1 and 0, and the repeated name alone causes
  // the refusal.
  Bytes twice = {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 2, 1, 0, 0, 0, 1, 'a', 0, 2, 0};
  EXPECT_THROW(PropertyBag::Decode(twice), DBException);
  Bytes trailing = {0, 0, 0, 0, 9};
  EXPECT_THROW(PropertyBag::Decode(trailing), DBException);
  PropertyBag empty;
  EXPECT_THROW(empty.Get("missing"), DBException);
  EXPECT_EQ(nullptr, empty.Find("missing"));
}
