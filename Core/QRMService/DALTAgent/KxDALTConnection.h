#ifndef KXDALTCONNECTION_H
#define KXDALTCONNECTION_H

// The integration-protocol connection a request arrives on (its stage
// timings and peer); the protocol server brings its content.
class KxDALTConnection {
 public:
  virtual ~KxDALTConnection() {}
};

#endif
