#ifndef RULEDESK_UPDATEORDER_H
#define RULEDESK_UPDATEORDER_H

// The order in which the API server's broker reload callbacks run: a higher
// value runs earlier, so revoked credentials stop working before the
// category data is reloaded.
namespace UpdateOrder {
enum Priority { CustomIPs = 0, CustomURLs = 1, Categories = 2, ApiCredentials = 3 };
}  // namespace UpdateOrder

#endif
