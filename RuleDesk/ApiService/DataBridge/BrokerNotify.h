#ifndef RULEDESK_BROKERNOTIFY_H
#define RULEDESK_BROKERNOTIFY_H

#include "BrokerCallback.h"
#include "KxBrokerNotify.h"
#include "UpdateOrder.h"

// The API server's registry of broker reload callbacks: the filtering
// service's registry over the API server's own callbacks and order.
typedef KxBrokerNotifyT<BrokerCallbackBase, BrokerCallback, UpdateOrder::Priority> BrokerNotify;

#endif
