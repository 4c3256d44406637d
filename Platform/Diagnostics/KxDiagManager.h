#ifndef KSTR_DIAG_KXDIAGMANAGER_H
#define KSTR_DIAG_KXDIAGMANAGER_H

#include <atomic>
#include <string>
#include <vector>

#include "KxInspectable.h"
#include "KxInspector.h"

namespace kstr {
namespace diag {

// The process's diagnostics: logging configuration and the inspection
// registry. One process-wide manager (GetInstance()) plus one per service
// name for hosts that run several services; all share the one registry.
// Managers live until the process ends, so the pointers stay valid.
//
// This build has no diagnostics listener: GetPort() is 0 (not listening)
// unless a test set the port it reports (SetPortForTesting).
// All members are thread-safe.
class KxDiagManager {
 public:
  // Names the process and applies <dir>/diag.ini:
  //   [Levels]  <logger prefix> = <level number>
  //   [Output]  File = <path> (relative to dir; default standard error)
  // then sets the root level from KX_LOG_LEVEL, else 30000. A missing
  // diag.ini is fine. `listen` asks for the diagnostics listener, which this
  // build does not have. False when something in the file could not be
  // applied (it is logged; the rest still is).
  static bool Initialize(const std::string& processName, const std::string& dir, bool listen);
  // Stops every manager and closes the log file (records go to standard
  // error afterwards).
  static void Terminate();

  static KxDiagManager* GetInstance();
  static KxDiagManager* GetInstance(const std::string& serviceName);

  bool Start();
  void Stop();
  bool IsStarted() const { return m_started.load(); }
  int GetPort() const;
  std::string GetName() const;

  // Inspection registry: many objects may register under one name; entries
  // are kept in registration order. Adding the same (name, object) twice
  // keeps one entry.
  static void AddInspectable(const std::string& name, KxInspectable* inspectable);
  // Removes the name when exactly one object holds it; with several holders
  // it removes nothing (use the two-argument form).
  static void RemoveInspectable(const std::string& name);
  // Removes only this object's registration under the name.
  static void RemoveInspectable(const std::string& name, KxInspectable* inspectable);
  // Removes every registration of the object (KxInspectable's destructor).
  static void RemoveInspectable(KxInspectable* inspectable);

  // Lets every object registered under `name` report into `inspector`, in
  // registration order, under the registry's lock (so none is destroyed
  // meanwhile). False when no object holds the name.
  static bool Inspect(const std::string& name, KxInspector& inspector);
  // Registered names, in registration order, each once.
  static std::vector<std::string> GetInspectableNames();

  // For tests: forgets every registration, stops the managers and clears
  // their names.
  static void ResetForTesting();
  // For tests: the port every manager reports from now on (nothing listens
  // behind it); ResetForTesting puts back 0.
  static void SetPortForTesting(int port);

 private:
  explicit KxDiagManager(const std::string& name);
  struct Registry;
  static Registry& GetRegistry();

  std::string m_name;  // guarded by the registry's mutex
  std::atomic<bool> m_started{false};
};

}  // namespace diag
}  // namespace kstr

#endif
