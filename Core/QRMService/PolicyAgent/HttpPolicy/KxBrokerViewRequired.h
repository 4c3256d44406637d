#ifndef KXBROKERVIEWREQUIRED_H
#define KXBROKERVIEWREQUIRED_H

#include "BasicException.h"
#include "IView.h"
#include "KxBrokerAgent.h"

// The broker agent's current view; an empty one (a new workspace pending)
// raises InvalidState like a missing view, so loaders fail cleanly.
// Call with the view lock held.
inline kstr::PolicyBroker::IViewPtr KxRequireBrokerView() {
  kstr::PolicyBroker::IViewPtr view = KxBrokerAgent::itself().GetView();
  if (!view) throw kstr::InvalidState("GetView", "Workspace's view has not been created");
  return view;
}

#endif
