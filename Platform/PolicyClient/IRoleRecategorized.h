#ifndef KSTR_POLICYBROKER_MXE_IROLERECATEGORIZED_H
#define KSTR_POLICYBROKER_MXE_IROLERECATEGORIZED_H

#include "IRecategorizedUrl.h"
#include "IRole.h"
#include "IView.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A role's recategorised URLs (its own, in creation order), the view it
// belongs to, and adding one (null category throws IllegalOperation).
CollectionPtr<IRecategorizedUrl> GetRecategorizedUrls(const IRole& role);
IViewPtr GetView(const IRole& role);
refcnt_ptr<IRecategorizedUrl> AddRecategorizedUrl(IRole& role, const ICategory* category);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
