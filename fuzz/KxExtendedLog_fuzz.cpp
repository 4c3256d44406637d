// Reads extended log records as the dynamic log message brings them (raw,
// then decoded by kind) and sandbox threat information, from arbitrary
// bytes; every record read raw is written again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "KxBStream.h"
#include "KxDynamicLogRequest.h"
#include "KxSandBoxLogRequest.h"
#include "KxStringDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A record takes 4 bytes or more: one count past what the bytes can hold
  // still reaches the end of the stream, and the rest would only repeat that
  // (an exception each, up to 255 per input).
  const std::uint16_t count = static_cast<std::uint16_t>(std::min<std::size_t>(data[0], bytes.size() / 4 + 1));
  {
    std::string copy = bytes;
    KxStringDevice device(copy);
    KxBStream stream(device);
    KxDynamicLogRequest request;
    request.ReadExtendedLogRecordsNoDecode(count, stream);
    std::string out;
    KxStringDevice outDevice(out);
    KxBStream outStream(outDevice);
    request.WriteExtendedLogs(outStream);
  }
  {
    std::string copy = bytes;
    KxStringDevice device(copy);
    KxBStream stream(device);
    KxDynamicLogRequest request;
    request.ReadExtendedLogRecords(count, stream);
  }
  {
    std::string copy = bytes;
    KxStringDevice device(copy);
    KxBStream stream(device);
    KxSandBoxLogRequest request;
    request.SetExtendedThreatInfoLog(boost::make_shared<KxExtendedThreatInfoLog>());
    request.ReadExtendedThreatInfoLog(stream);
  }
  return 0;
}
