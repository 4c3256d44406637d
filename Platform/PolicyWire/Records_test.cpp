/*
 * Checks the wire form of the records exchanged with the policy store: results, change records,
 * tokens and component versions. The tests write records into a byte vector, compare all or the
 * start of it with literal bytes, and usually read it back through a DataInputStream. The records
 * carry no tags of their own, so reading has to follow the order of writing exactly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "AddResult.h"
#include "AnyWire.h"
#include "AuthToken.h"
#include "ByteArrayReader.h"
#include "CheckoutResult.h"
#include "ComponentVersion.h"
#include "DBException.h"
#include "ObjectCheckout.h"
#include "ObjectCreate.h"
#include "ObjectDelete.h"
#include "ObjectModify.h"
#include "WireTestUtil.h"

using namespace kstr::PolicyBroker::PolicyDB;
using kstr::PolicyBroker::Common::ComponentVersion;
using wiretest::Bytes;

TEST(Records, ResultsRoundTripWithExactBytes) {
  CheckoutResult cr;
  cr.Success = false;
  cr.FailedObjects = {{5, 54}};
  cr.LastViewID = 9;
  cr.CheckedOutBy = "w";
  cr.ReferencedByObjects = true;
  Bytes b = wiretest::Write([&](DataOutputStream& out) { cr.SaveTo(out); });
  // In order: success 0, a count of 1, type 54, id 5, LastViewID 9, then three strings of which
  // CheckedOutBy is the second, with "w" as its single character, and last the ReferencedByObjects
  // flag.
  Bytes expected = {0, 0, 0, 0, 1, 0, 54, 0, 0, 0, 5, 0, 0, 0, 9,
                    0, 0, 0, 0, 0, 0, 0, 1, 'w', 0, 0, 0, 0, 1};
  EXPECT_EQ(expected, b);
  ByteArrayReader r(b);
  DataInputStream in(r);
  CheckoutResult back(in);
  EXPECT_FALSE(back.Success);
  EXPECT_EQ(cr.FailedObjects, back.FailedObjects);
  EXPECT_EQ(9u, back.LastViewID);
  EXPECT_EQ("w", back.CheckedOutBy);
  EXPECT_TRUE(back.ReferencedByObjects);

  AddResult ar;
  ar.NewID = 1;
  ar.LastViewID = 2;
  ar.DeletedBy = "d";
  ar.ExtID = 3;
  ar.ExtIDStatus = ExtIDDuplicate;
  Bytes ab = wiretest::Write([&](DataOutputStream& out) { ar.SaveTo(out); });
  // NewID 1, LastViewID 2, the string "d", ExtID 3, then the status as a four-byte 2, the value of
  // ExtIDDuplicate.
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 'd', 0, 0, 0, 3, 0, 0, 0, 2}), ab);
}

TEST(Records, CheckoutResultReferencesReadAsAnyReferences) {
  CheckoutResult cr;
  // Every byte of the first reference is different, so swapped bytes or swapped fields would show
  // up in the comparison.
  cr.FailedObjects = {{0x01020304, 0x0506}, {7, 54}};
  Bytes b = wiretest::Write([&](DataOutputStream& out) { cr.SaveTo(out); });
  // After the success byte the list reads with the value reader's references.
  ByteArrayReader r(b);
  DataInputStream in(r);
  EXPECT_FALSE(in.GetBool());
  ASSERT_EQ(2u, in.GetUnit());
  EXPECT_EQ(cr.FailedObjects[0], GetRef(in));
  EXPECT_EQ(cr.FailedObjects[1], GetRef(in));
  // And a reference list written as a value reads back as failed objects.
  Bytes refs = wiretest::Write([&](DataOutputStream& out) { PutAny(out, kstr::Any::FromRefList(cr.FailedObjects)); });
  // Builds a CheckoutResult by hand around the list bytes, starting with a success byte of 1.
  Bytes wire = {1};
  // Dropping the first four bytes leaves the count and the references, which is what the result
  // expects after its success byte.
  wire.insert(wire.end(), refs.begin() + 4, refs.end());  // past the kind
  for (int i = 0; i < 4; ++i) wire.push_back(0);          // LastViewID
  for (int i = 0; i < 3 * 4; ++i) wire.push_back(0);      // three empty strings
  // The ReferencedByObjects flag, without which the record would be one byte short.
  wire.push_back(0);
  ByteArrayReader r2(wire);
  DataInputStream in2(r2);
  CheckoutResult back(in2);
  EXPECT_TRUE(back.Success);
  EXPECT_EQ(cr.FailedObjects, back.FailedObjects);
}

TEST(Records, ChangeRecordsAndTokenRoundTrip) {
  ObjectCreate c;
  c.m_Type = 54;
  c.m_ID = 100;
  c.m_Owner = 2;
  c.m_ExtID = 7;
  c.m_Props.Set("Name", kstr::Any::FromText("n"));
  ObjectModify m;
  m.m_Type = 52;
  m.m_ID = 2;
  // Here the type comes first and the id second, the reverse of the {id, type} references above.
  ObjectCheckout ref(54, 3);
  ref.m_FromType = 52;
  ref.m_FromID = 2;
  AuthToken tok(Bytes{1, 2, 3});
  Bytes b = wiretest::Write([&](DataOutputStream& out) {
    c.SaveTo(out);
    m.SaveTo(out);
    ObjectDelete(54, 4).SaveTo(out);
    // With true, the two holder fields are written as well, adding eight bytes after the id.
    ref.SaveTo(out, true);
    tok.SaveTo(out);
  });
  // Covers only the fixed 14 bytes of the create record: type 54, id 100, owner 2 and external id
  // 7. The property bag follows them.
  Bytes head = {0, 54, 0, 0, 0, 100, 0, 0, 0, 2, 0, 0, 0, 7};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  ByteArrayReader r(b);
  DataInputStream in(r);
  ObjectCreate c2(in);
  ObjectModify m2(in);
  ObjectDelete d2(in);
  ObjectCheckout ref2(in);
  // The constructor stops after the id, so this call is needed to consume the holder fields;
  // otherwise the token would be read from the wrong position.
  ref2.ReadReference(in);
  AuthToken tok2(in);
  EXPECT_EQ(100u, c2.m_ID);
  EXPECT_EQ(7u, c2.m_ExtID);
  EXPECT_EQ(c.m_Props, c2.m_Props);
  EXPECT_EQ(52, m2.m_Type);
  EXPECT_EQ(4u, d2.m_ID);
  EXPECT_EQ(2u, ref2.m_FromID);
  EXPECT_EQ(tok, tok2);
  // Nothing left over means the readers together consumed just what the writers produced.
  EXPECT_EQ(0u, r.Remaining());
  EXPECT_NE(AuthToken::Generate(), AuthToken::Generate());
}

TEST(ComponentVersion, PutRoundTripsAndPrints) {
  ComponentVersion::SpecDescriptor specs[] = {{"Adapter", ComponentVersion::Required, 5, 5},
                                              {"SOAP", ComponentVersion::Exposed, 1, 2}};
  ComponentVersion v(8, 5, 3, 13, specs, specs + 2);
  Bytes b = wiretest::Write([&](DataOutputStream& out) { v.Put(out); });
  // Four version numbers, a count of 2, then the first spec: a name of length 7, the direction as
  // 1 for Required, and the range 5 to 5.
  Bytes head = {0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 13, 0, 0, 0, 2,
                0, 0, 0, 7, 'A', 'd', 'a', 'p', 't', 'e', 'r', 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 5};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  ByteArrayReader r(b);
  DataInputStream in(r);
  EXPECT_EQ(v, ComponentVersion(in));
  std::ostringstream os;
  os << v;
  EXPECT_EQ("8.5.3.13\n  Required Adapter 5-5\n  Exposed SOAP 1-2", os.str());
}

TEST(ComponentVersion, ReqMatchesOverlappingRanges) {
  struct Case {
    int reqMin, reqCur, expMin, expCur;
    bool match;
  };
  // Ranges match when each minimum is no higher than the other side's current version. Required
  // 5-6 and exposed 6-7 share 6, so they match; 5-5 against 4-4 fails because 5 is above 4, and
  // 5-5 against 6-7 because 6 is above 5.
  const Case cases[] = {{5, 5, 4, 5, true}, {5, 5, 4, 4, false}, {5, 5, 6, 7, false},
                        {5, 6, 6, 7, true}, {3, 5, 5, 9, true}};
  for (const Case& c : cases) {
    ComponentVersion broker, plugin;
    broker.AddSpec({"Adapter", ComponentVersion::Required, c.reqMin, c.reqCur});
    plugin.AddSpec({"Adapter", ComponentVersion::Exposed, c.expMin, c.expCur});
    EXPECT_EQ(c.match, broker.ReqMatches("Adapter", plugin)) << c.reqMin << c.reqCur << c.expMin << c.expCur;
  }
  // A spec that neither side lists is no match.
  ComponentVersion none;
  EXPECT_FALSE(none.ReqMatches("Adapter", none));
  // Four zero version numbers, a count of one spec, a name of length zero, then 2 in the place of
  // the direction.
  Bytes badDir = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  ByteArrayReader r(badDir);
  DataInputStream in(r);
  EXPECT_THROW(ComponentVersion{in}, DBException);
}
