/*
 * Turns one traced message into the object that can present it, picking the class from the type
 * code and the direction. The type is first narrowed to the range the switch handles, then Make
 * builds the request or the response class of the matching pair and stamps the direction. Types
 * that fall through the switch become plain messages, whose direction tells an unknown request
 * from an unknown response. The constructors do the decoding, so a message cut short throws from
 * here and yields no object.
 */
#include "KxDALTMessageFactory.h"

#include <cstdint>

#include "KxCatDescRequest.h"
#include "KxCatDescResponse.h"
#include "KxCatListResponse.h"
#include "KxDALTHeader.h"
#include "KxDynamicHttpLookupRequest.h"
#include "KxDynamicHttpLookupResponse.h"
#include "KxDynamicLogExRequest.h"
#include "KxHttpLookupRequest.h"
#include "KxHttpLookupResponse.h"
#include "KxLogExRequest.h"
#include "KxLogURLRequest.h"
#include "KxServerStatusResponse.h"
#include "KxURLAllCatRequestEx.h"
#include "KxURLAllCatResponseEx.h"
#include "KxURLCatRequest.h"
#include "KxURLCatResponse.h"
#include "KxURLLookupRequest.h"
#include "KxURLLookupRequestEx.h"
#include "KxURLLookupResponse.h"
#include "KxURLLookupResponseEx.h"
#include "KxURLLookupResponseForCacheEx.h"

namespace {

// The decoder classes set their own direction; this also sets it on the
// plain messages of the listed types.
template <class Request, class Response>
std::unique_ptr<KxDALTMessage> Make(const char* buffer, unsigned long size, bool response) {
  // Both classes must derive from KxDALTMessage and take the buffer and size. The direction is set
  // after construction because the plain class starts as a request, which would be wrong for a
  // plain response.
  std::unique_ptr<KxDALTMessage> message;
  if (response) {
    message = std::make_unique<Response>(buffer, size);
  } else {
    message = std::make_unique<Request>(buffer, size);
  }
  message->setDirection(response ? KxDALTMessage::kResponse : KxDALTMessage::kRequest);
  return message;
}

}  // namespace

std::unique_ptr<KxDALTMessage> KxDALTMessageFactory::createMessage(const char* buffer, unsigned long size,
                                                                   short messageType, int direction) const {
  typedef KxDALTMessage Plain;
  // Any nonzero direction counts as a response, so 2 passed in here does not mean an invalid
  // request.
  const bool response = direction != 0;
  // One unsigned comparison checks both ends of the range 128 to 179. Type 179 gives index 51 and
  // is switched on as 179; type 180 gives 52, and type 127 wraps to 65535, so both become -1 and
  // reach the default. Negative types wrap to large values in the same way.
  const std::uint16_t index = static_cast<std::uint16_t>(messageType - 128);
  switch (index <= 51 ? 128 + index : -1) {
    case KxDALTHeader::SERVER_STATUS_ID:
      return Make<Plain, KxServerStatusResponse>(buffer, size, response);
    case KxDALTHeader::URL_LOOKUP_ID:
      return Make<KxURLLookupRequest, KxURLLookupResponse>(buffer, size, response);
    case KxDALTHeader::URL_LOOKUP_ID_EX:
    // The two types share one layout in both directions, so a change to either class affects both.
    case KxDALTHeader::URL_LOOKUP_AND_LOG_ID_EX:
      return Make<KxURLLookupRequestEx, KxURLLookupResponseEx>(buffer, size, response);
    case KxDALTHeader::LOG_URL_ID:
      return Make<KxLogURLRequest, Plain>(buffer, size, response);
    case KxDALTHeader::CAT_LIST_ID:
      return Make<Plain, KxCatListResponse>(buffer, size, response);
    case KxDALTHeader::CAT_DESC_ID:
      return Make<KxCatDescRequest, KxCatDescResponse>(buffer, size, response);
    case KxDALTHeader::URL_CAT_LOOKUP_ID:
      return Make<KxURLCatRequest, KxURLCatResponse>(buffer, size, response);
    case KxDALTHeader::URL_LOOKUP_CACHE_ID:
    case KxDALTHeader::URL_LOOKUP_AND_LOG_CACHE_ID:
      // The request class is the one the non-cache lookups use; the response needs its own
      // decoder.
      return Make<KxURLLookupRequestEx, KxURLLookupResponseForCacheEx>(buffer, size, response);
    case KxDALTHeader::IP_CATEGORIES_LIST_ID:
      // The class is the same as in the fallback below, but the case must stay: without it a
      // request of this type would be marked invalid.
      return Make<Plain, Plain>(buffer, size, response);
    case KxDALTHeader::HTTP_LOOKUP_ID:
    case KxDALTHeader::HTTP_LOOKUP_AND_LOG_ID:
      return Make<KxHttpLookupRequest, KxHttpLookupResponse>(buffer, size, response);
    case KxDALTHeader::LOG_EX_ID:
      return Make<KxLogExRequest, Plain>(buffer, size, response);
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_ID:
      return Make<KxDynamicHttpLookupRequest, KxDynamicHttpLookupResponse>(buffer, size, response);
    case KxDALTHeader::DYNAMIC_LOG_EX_ID:
      return Make<KxDynamicLogExRequest, Plain>(buffer, size, response);
    case KxDALTHeader::URL_ALL_CAT_LOOKUP_EX_ID:
      return Make<KxURLAllCatRequestEx, KxURLAllCatResponseEx>(buffer, size, response);
    default:
      break;
  }
  auto message = std::make_unique<Plain>(buffer, size);
  // presentHeader prints an error line for kInvalidRequest in place of the type name. An unknown
  // response stays a normal response.
  message->setDirection(response ? KxDALTMessage::kResponse : KxDALTMessage::kInvalidRequest);
  return message;
}
