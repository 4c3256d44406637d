#ifndef KXDASDIRSVCRESET_H
#define KXDASDIRSVCRESET_H

#include "KxDASDirSvc.h"

// The reset job: empties the snapshot and change folders and the snapshot
// backup, so that the next update sends everything again. Its one entry is
// "Reset", whatever server name the request carried: the folders are shared
// by every server.
class KxDASDirSvcReset : public KxDASDirSvc {
 public:
  explicit KxDASDirSvcReset(KxDASScheduler& scheduler);
  ~KxDASDirSvcReset() override;

  KxErrorCode ProcessServer(KxLdapServerConfig& rServer, KxDASConfig& rConfig) override;
  KxErrorCode PostProcess() override;
  bool IsReset() const override { return true; }
};

#endif
