// The policy wire from a broker's or client's bytes: the first byte picks
// what is read (a value of any kind, a bag, a bag list, a record); the rest
// is its wire form. Whatever reads is written, read again from those bytes
// and written again: both writes must be equal and the second read must use
// every byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AddResult.h"
#include "AnyWire.h"
#include "AuthToken.h"
#include "BasicException.h"
#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "CheckoutResult.h"
#include "ComponentVersion.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "FuzzSupport.h"
#include "ObjectCheckout.h"
#include "ObjectCreate.h"
#include "ObjectDelete.h"
#include "ObjectModify.h"
#include "PropertyBag.h"
#include "PropertyBagList.h"
#include "SysTime.h"

using namespace kstr::PolicyBroker::PolicyDB;
using Bytes = std::vector<unsigned char>;
using Codec = std::function<void(DataInputStream&, DataOutputStream&)>;

namespace {

template <class T>
Codec Records() {
  return [](DataInputStream& in, DataOutputStream& out) { T(in).SaveTo(out); };
}

const std::vector<Codec>& Codecs() {
  static const std::vector<Codec> codecs = {
      [](DataInputStream& in, DataOutputStream& out) { PutAny(out, GetAny(in)); },
      Records<PropertyBag>(),
      Records<PropertyBagList>(),
      Records<AuthToken>(),
      [](DataInputStream& in, DataOutputStream& out) { kstr::PolicyBroker::Common::ComponentVersion(in).Put(out); },
      Records<AddResult>(),
      [](DataInputStream& in, DataOutputStream& out) {
        ObjectCheckout c(in);
        c.ReadReference(in);
        c.SaveTo(out, true);
      },
      Records<ObjectCreate>(),
      Records<ObjectModify>(),
      Records<ObjectDelete>(),
      Records<CheckoutResult>(),
      [](DataInputStream& in, DataOutputStream& out) {
        std::set<std::uint32_t> units;
        kstr::SysTime time;
        std::string text;
        in >> units >> time >> text;
        out << units << time << text;
      },
  };
  return codecs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Codec& codec = Codecs()[data[0] % Codecs().size()];
  const Bytes input(data + 1, data + size);

  Bytes first;
  try {
    ByteArrayReader reader(input);
    DataInputStream in(reader);
    ByteArrayWriter writer(first);
    DataOutputStream out(writer);
    codec(in, out);
  } catch (const kstr::BasicException&) {
    return 0;  // refused: ServerException (cut short) or DBException (malformed)
  }

  Bytes second;
  ByteArrayReader reader(first);
  DataInputStream in(reader);
  ByteArrayWriter writer(second);
  DataOutputStream out(writer);
  codec(in, out);
  kxfuzz::Check(reader.Remaining() == 0, "re-read left bytes over");
  kxfuzz::Check(second == first, "written form changed through a read");
  return 0;
}
