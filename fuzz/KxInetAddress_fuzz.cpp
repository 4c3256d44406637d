// Addresses and ranges from text, as administrators and partners send them.
// Parsed addresses print as text that parses to the same address; a range
// holds start <= end in one family, in the order that matching uses: it
// holds both bounds, and equal addresses (127.0.0.1 and ::1) are inside it
// together. Host names are never resolved here (the
// support library answers lookups offline).

#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "KxInetAddress.h"
#include "KxInetRange.h"
#include "KxNetworkException.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  KxInetAddress numeric;
  if (KxInetAddress::CheckForNumeric(text, numeric)) {
    KxInetAddress again;
    kxfuzz::Check(KxInetAddress::CheckForNumeric(numeric.ToString(), again) && again == numeric,
                  "numeric address did not survive its own text");
  }

  try {
    KxInetAddress address(text);
    (void)address.Hash();
  } catch (const KxNetworkException&) {
  }

  try {
    KxInetRange range(text);
    kxfuzz::Check(!(range.GetEnd() < range.GetStart()), "range end below its start");
    kxfuzz::Check(range.GetStart().IsInRange(range.GetStart(), range.GetEnd()) &&
                      range.GetEnd().IsInRange(range.GetStart(), range.GetEnd()),
                  "range does not hold its bounds");
    static const char* const kEqualPairs[][2] = {{"127.0.0.1", "::1"}, {"0.0.0.0", "::"}, {"10.1.2.3", "::ffff:10.1.2.3"}};
    for (const auto& pair : kEqualPairs) {
      const KxInetAddress a{std::string(pair[0])}, b{std::string(pair[1])};
      kxfuzz::Check(a.IsInRange(range.GetStart(), range.GetEnd()) == b.IsInRange(range.GetStart(), range.GetEnd()),
                    "equal addresses disagree on a range");
    }
    KxInetAddress promoted;
    range.GetStart().GetV6Address(promoted);
    kxfuzz::Check(promoted.IsInRange(range.GetStart(), range.GetEnd()), "range does not hold its start's IPv6 form");
    std::ostringstream printed;
    printed << range;
    KxInetRange again(printed.str());
    kxfuzz::Check(again.GetStart() == range.GetStart() && again.GetEnd() == range.GetEnd(),
                  "range did not survive its own text");
  } catch (const KxInetRange::KxInvalidRange&) {
  } catch (const KxNetworkException&) {
  } catch (const boost::bad_lexical_cast&) {
  }

  // The numeric-only entry reads what it accepts as the resolving entry does.
  try {
    const KxInetRange range = KxInetRange::FromNumericText(text);
    const KxInetRange resolved(text);
    kxfuzz::Check(resolved.GetStart() == range.GetStart() && resolved.GetEnd() == range.GetEnd(),
                  "numeric entry disagrees with the resolving entry");
  } catch (const KxInetRange::KxInvalidRange&) {
  } catch (const KxNetworkException&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return 0;
}
