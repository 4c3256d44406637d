#ifndef KXPROTOCOLLOADER_H
#define KXPROTOCOLLOADER_H

#include <cstdint>
#include <map>

#include "KxDBSaverTypes.h"
#include "KxLogger.h"

class KxDBInputFile;
class KxDBSaver;

// Reads the protocol groups and protocols (section 307, else 292) and
// replaces the saver's protocol groups with them, in ascending group number.
// The saver is changed only after the whole section was read. Created, used
// once and destroyed on the loading thread.
class KxProtocolLoader {
 public:
  typedef std::map<std::uint16_t, kstr::WebFilter::DBSaver::ProtocolCategory_wt> ProtocolCategoryMap_t;

  KxProtocolLoader();
  KxProtocolLoader(const KxProtocolLoader&) = delete;
  KxProtocolLoader& operator=(const KxProtocolLoader&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);
  // At the current position: the groups; a repeated number keeps the first.
  void LoadProtocolCategories(KxDBInputFile& file, ProtocolCategoryMap_t& groups) const;
  // At the current position: the protocols, each filed under its group;
  // those of an unknown group are dropped.
  void LoadProtocols(KxDBInputFile& file, ProtocolCategoryMap_t& groups) const;

 private:
  mutable kstr::diag::KxLogger m_logger;
};

#endif
