#ifndef CKXCATEGORY_H
#define CKXCATEGORY_H

#include <cstdint>
#include <string>
#include <vector>

typedef std::uint16_t KX_CATEGORY_NUMBER;
typedef std::uint16_t KX_CATEGORY_LANG;
typedef std::uint32_t KX_ROLE_ID;

class cKXCatManager;

// One category of a lookup result: the number and the few attributes that
// decisions need, the reason code of the source that assigned it and a free
// UTF-8 information text. Names and descriptions are asked of the manager
// that made the record (not owned; it outlives every record). The keyword
// and custom-URL flags are views of the reason code. Ordered by number alone.
// A plain value: no lock.
class cKXCategory {
 public:
  // Reason codes.
  enum Reason : std::uint16_t {
    CAT_NONE = 0,
    CAT_DATABASE = 1,
    CAT_DATABASE_REGEX = 2,
    CAT_RTU = 3,
    CAT_RTU_REGEX = 4,
    CAT_CUSTOM_URL_PERMITTED = 5,
    CAT_CUSTOM_URL_FILTERED = 6,
    CAT_PRIVATE_IP = 7,
    CAT_KEYWORD = 8,
    CAT_REALTIME = 9,
    CAT_MTU = 10,
    CAT_CLOUD = 11,
  };
  static constexpr std::uint16_t kNoReputation = 65535;

  cKXCategory() {}
  cKXCategory(KX_CATEGORY_NUMBER number, KX_CATEGORY_NUMBER parent, const cKXCatManager* manager,
              std::uint16_t hierarchy, std::uint16_t reputation)
      : m_category(number), m_parent(parent), m_manager(manager), m_reputation(reputation), m_hierarchy(hierarchy) {}
  cKXCategory(const cKXCategory&) = default;
  cKXCategory& operator=(const cKXCategory&) = default;
  virtual ~cKXCategory() {}

  virtual bool isKeyword() const { return m_catReason == CAT_KEYWORD; }
  virtual void setKeyword(bool on) { m_catReason = on ? CAT_KEYWORD : CAT_NONE; }
  virtual bool isCustomUrlFiltered() const { return m_catReason == CAT_CUSTOM_URL_FILTERED; }
  virtual void setCustomUrlFiltered(bool on) { m_catReason = on ? CAT_CUSTOM_URL_FILTERED : CAT_NONE; }
  virtual bool isCustomUrlPermitted() const { return m_catReason == CAT_CUSTOM_URL_PERMITTED; }
  virtual void setCustomUrlPermitted(bool on) { m_catReason = on ? CAT_CUSTOM_URL_PERMITTED : CAT_NONE; }
  virtual std::uint16_t getReason() const { return m_catReason; }
  virtual void setReason(std::uint16_t reason) { m_catReason = reason; }
  virtual const std::string& getInfo() const { return m_catInfo; }
  virtual void setInfo(std::string& info) { m_catInfo = info; }

  void copyValues(cKXCategory& other) { *this = other; }

  KX_CATEGORY_NUMBER getNumber() const { return m_category; }
  KX_CATEGORY_NUMBER getParentNumber() const { return m_parent; }
  std::uint16_t getReputation() const { return m_reputation; }
  void setReputation(std::uint16_t value) { m_reputation = value; }
  std::uint16_t getHierarchy() const { return m_hierarchy; }
  void setHierarchy(std::uint16_t value) { m_hierarchy = value; }

  // The text of this number in `language` (falling back to language 0).
  // Without a manager: throws the character string "NULL category manager";
  // a number the manager lacks: its KxException.
  void getName(std::string& out, KX_CATEGORY_LANG language) const;
  void getDescription(std::string& out, KX_CATEGORY_LANG language) const;
  // Through the published category agent (KxException for an unknown
  // number).
  cKXCategory getParentCategory() const;
  // Empties `out`, then the children known to both managers.
  void getChildCategories(std::vector<cKXCategory>& out) const;

  bool operator<(const cKXCategory& other) const { return m_category < other.m_category; }

  KX_CATEGORY_NUMBER m_category = 0;
  KX_CATEGORY_NUMBER m_parent = 0;
  const cKXCatManager* m_manager = nullptr;
  std::uint16_t m_reputation = kNoReputation;
  std::uint16_t m_hierarchy = 0;
  std::uint16_t m_catReason = CAT_NONE;
  std::string m_catInfo;
};

#endif
