// Facades of the objects the database saver creates and cleans up:
// category dispositions, unfiltered URLs, category notifications and
// logging dispositions.
#include "SaverObjectsImpl.h"

#include <utility>

#include "ICategoryNotification.h"
#include "IRole.h"
#include "IUnfilteredUrl.h"
#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "ViewImpl.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

// File types are signed 16-bit numbers to callers but unsigned units in storage, so the getter and
// the setter must convert in matching ways.
class CategoryDispositionImpl : public NamedImpl<ICategoryDisposition> {
 public:
  ICategoryDispositionData GetData() const override {
    std::vector<std::int16_t> files;
    // With no "FileTypes" property the list stays empty, the same result as for a stored empty
    // list.
    if (const Any* v = Prop("FileTypes")) {
      // Narrowing brings the sign back: a stored 65535 becomes -1.
      for (std::uint32_t t : v->GetUnitList()) files.push_back(static_cast<std::int16_t>(t));
    }
    return CategoryDisposition(UnitProp(*this, "Action"), std::move(files), BoolProp(*this, "BlockKeywords"),
                               BandwidthOptimization(UnitProp(*this, "BwType"), BoolProp(*this, "BwDefault"),
                                                     UnitProp(*this, "BwLimit")));
  }
  // Replaces the whole list instead of adding to it; an empty vector therefore clears the blocked
  // types.
  void SetBlockedFileTypes(const std::vector<std::int16_t>& fileTypes) override {
    std::vector<std::uint32_t> units;
    // Going through the unsigned 16-bit type stores -1 as 65535. A direct widening would store
    // 4294967295, which a peer expecting 16 bits could not match.
    for (std::int16_t t : fileTypes) units.push_back(static_cast<std::uint16_t>(t));
    SetProp("FileTypes", Any::FromUnitList(std::move(units)));
  }
};

class UnfilteredUrlImpl : public ObjectImpl<IUnfilteredUrl> {
 public:
  std::string GetUrl() const override { return TextProp(*this, "Url"); }
  // Null when no category reference is stored.
  refcnt_ptr<ICategory> GetCategory() const override { return RefAs<ICategory>(*this, "Category"); }
};

class CategoryNotificationImpl : public ObjectImpl<ICategoryNotification> {
 public:
  refcnt_ptr<ICategory> GetCategory() const override { return RefAs<ICategory>(*this, "Category"); }
  // Defaults to true, unlike the other flags here: a notification without a "Log" property counts
  // as logged.
  bool GetLog() const override { return BoolProp(*this, "Log", true); }
};

// Has only what NamedImpl gives it; the registration below needs a concrete class.
class LoggingDispositionImpl : public NamedImpl<ILoggingDisposition> {};

ObjectFactory::Registrar s_catDisp(kCategoryDispositionType, &MakeFacade<CategoryDispositionImpl>);
ObjectFactory::Registrar s_unfiltered(kUnfilteredUrlType, &MakeFacade<UnfilteredUrlImpl>);
ObjectFactory::Registrar s_notification(kCategoryNotificationType, &MakeFacade<CategoryNotificationImpl>);
ObjectFactory::Registrar s_logDisp(kLoggingDispositionType, &MakeFacade<LoggingDispositionImpl>);

// Shared start for objects that must have a category. The null test comes before the dereference
// and before AddOwned, so a refused call leaves the role unchanged.
PolicyDB::PropertyBag CategoryBag(const ICategory* category) {
  if (!category) throw IllegalOperation("the object needs a category");
  PolicyDB::PropertyBag props;
  props.Set("Category", RefTo(*category));
  return props;
}

}  // namespace

CollectionPtr<ICategoryDisposition> RoleCategoryDispositions(const ObjectNode& role) {
  return Owned<ICategoryDisposition>(role, kCategoryDispositionType);
}

// The names set here are the ones CategoryDispositionImpl::GetData reads, so both must change
// together. No "FileTypes" is written: a new disposition blocks no file types until
// SetBlockedFileTypes is called.
refcnt_ptr<ICategoryDisposition> AddRoleCategoryDisposition(ObjectNode& role, const LocString& name,
                                                            CategoryDisposition::Action action, bool blockKeywords,
                                                            const BandwidthOptimization& bandwidth) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  props.Set("Action", Any::FromUnit(action));
  props.Set("BlockKeywords", Any::FromBool(blockKeywords));
  props.Set("BwType", Any::FromUnit(bandwidth.GetBlockType()));
  props.Set("BwDefault", Any::FromBool(bandwidth.GetUseDefaultBandwidth()));
  props.Set("BwLimit", Any::FromUnit(bandwidth.GetLimit()));
  return AddOwned<ICategoryDisposition>(role, 0, std::move(props));
}

CollectionPtr<ICategoryNotification> RoleCategoryNotifications(const ObjectNode& role) {
  return Owned<ICategoryNotification>(role, kCategoryNotificationType);
}

CollectionPtr<IFileType> RoleFileTypes(const ObjectNode& role) { return Owned<IFileType>(role, kFileTypeType); }

// The id becomes the object's external id, not a property. The extensions are stored in the given
// order as one text list.
refcnt_ptr<IFileType> AddRoleFileType(ObjectNode& role, const LocString& name, std::int32_t id,
                                      const std::vector<std::string>& extensions) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  props.Set("Extensions", Any::FromTextList(extensions));
  return AddOwned<IFileType>(role, static_cast<std::uint32_t>(id), std::move(props));
}

// The node serves only to reach its view: the result covers the logging dispositions of the whole
// view, whoever owns them. The lambda captures a counted pointer to the view, so the collection
// can still fetch its objects after the node passed in is gone.
CollectionPtr<ILoggingDisposition> AllLoggingDispositions(const ObjectNode& any) {
  refcnt_ptr<const ViewImpl> view(&any.RequireView(), true);
  return CollectionPtr<ILoggingDisposition>(
      new Collection<ILoggingDisposition>([view] { return view->Objects(kLoggingDispositionType); }));
}

// The URL is stored exactly as given, with no check or normalising here, and
// UnfilteredUrlImpl::GetUrl reads it back from the same property.
refcnt_ptr<IUnfilteredUrl> AddUnfilteredUrl(IRole& role, const ICategory* category, const std::string& url) {
  PolicyDB::PropertyBag props = CategoryBag(category);
  props.Set("Url", Any::FromText(url));
  return AddOwned<IUnfilteredUrl>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<ICategoryNotification> AddCategoryNotification(IRole& role, const ICategory* category, bool log) {
  PolicyDB::PropertyBag props = CategoryBag(category);
  // Written even when true, so the stored object doesn't depend on the default in GetLog.
  props.Set("Log", Any::FromBool(log));
  return AddOwned<ICategoryNotification>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<ILoggingDisposition> AddLoggingDisposition(IRole& role, std::int32_t extID, const LocString& name) {
  // Must come before the cast below, which would turn -1 into 4294967295. 0 is accepted and passed
  // on as it is.
  if (extID < 0) throw IllegalOperation("negative external id");
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  return AddOwned<ILoggingDisposition>(NodeOf(role), static_cast<std::uint32_t>(extID), std::move(props));
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
