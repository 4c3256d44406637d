#ifndef CASBSTATUSCODES_H
#define CASBSTATUSCODES_H

namespace CASB {

// Results of the cloud-application client's operations.
enum eCASBStatusCodes {
  CASB_NO_ERROR = 0,
  MSG_FORMAT_ERROR = 1,
  MSG_INVALID_RESPONSE = 2,
  CASB_LOOKUP_DISABLED = 3,
  CASB_CONFIG_ERROR = 4,
  CASB_SERVICE_DOWN = 5,  // never produced
  NETWORK_ERROR = 6,
  APPLICATION_NOT_FOUND = 7,  // never produced
  DOWNLOAD_FAILED = 8,
  REQUEST_DELAYED = 9,
  NOT_IMPLEMENTED = 10,
  UNKNOWN = 11,
};

}  // namespace CASB

#endif
