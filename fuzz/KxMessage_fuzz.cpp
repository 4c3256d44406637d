// Messages of the messaging framework from a peer's bytes: the header, then
// the body read as a run of items whose kinds the body itself picks (one
// selector byte before each). Every item read is written to a second message
// and must read back equal from it. The input is tried as it stands and with
// its magic and length words put right, so the items are reached too.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "FuzzSupport.h"
#include "KxCommException.h"
#include "KxInetAddress.h"
#include "KxMessage.h"
#include "KxObjectAddress.h"
#include "KxRawData.h"

namespace {

using Verifier = std::function<void(KxCommStream&)>;

template <class T>
void Item(KxCommStream& in, KxCommStream& out, std::vector<Verifier>& verify) {
  T v{};
  in >> v;
  out << v;
  verify.push_back([v](KxCommStream& s) {
    T w{};
    s >> w;
    kxfuzz::Check(w == v, "item read back different");
  });
}

void RawItem(KxCommStream& in, KxCommStream& out, std::vector<Verifier>& verify) {
  KxRawData v;
  in >> v;
  out << v;
  verify.push_back([v](KxCommStream& s) {
    KxRawData w;
    s >> w;
    kxfuzz::Check(w.GetBytes() == v.GetBytes(), "data item read back different");
  });
}

void ReadItems(KxMessage& m) {
  KxMessage copy(static_cast<KxMessage::KxMessageType>(m.GetType() & 0xF), 0);
  std::vector<Verifier> verify;
  try {
    while (m.BytesLeft() > 0) {
      uint8_t kind;
      m >> kind;
      switch (kind % 13) {
        case 0: Item<uint8_t>(m, copy, verify); break;
        case 1: Item<uint16_t>(m, copy, verify); break;
        case 2: Item<int16_t>(m, copy, verify); break;
        case 3: Item<uint32_t>(m, copy, verify); break;
        case 4: Item<int32_t>(m, copy, verify); break;
        case 5: Item<uint64_t>(m, copy, verify); break;
        case 6: Item<int64_t>(m, copy, verify); break;
        case 7: Item<bool>(m, copy, verify); break;
        case 8: Item<KxString>(m, copy, verify); break;
        case 9: Item<KxWString>(m, copy, verify); break;
        case 10: RawItem(m, copy, verify); break;
        case 11: Item<KxInetAddress>(m, copy, verify); break;
        case 12: Item<KxObjectAddress_wt>(m, copy, verify); break;
      }
    }
  } catch (const KxCommException&) {
    // A malformed item ends the message; what was read stays checked.
  }
  KxMessage back = KxMessage::FromWire(copy.Buffer().data(), copy.Buffer().size());
  for (const Verifier& v : verify) v(back);
  kxfuzz::Check(back.BytesLeft() == 0, "re-written items left bytes over");
}

void Decode(const std::vector<uint8_t>& wire) {
  try {
    KxMessage m = KxMessage::FromWire(wire.data(), wire.size());
    (void)m.GetTo();
    (void)m.GetFrom();
    ReadItems(m);
  } catch (const KxCommException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<uint8_t> wire(data, data + size);
  Decode(wire);
  if (wire.size() >= KxMessage::PARAMETER_OFFSET) {
    const uint32_t words[2] = {htonl(KxMessage::MAGIC_NUMBER), htonl(static_cast<uint32_t>(wire.size()))};
    std::memcpy(wire.data(), words, sizeof words);
    Decode(wire);
  }
  return 0;
}
