/*
 * Drives a service through Install, Open, a blocking wait and Close, and turns the outcome into an
 * exit code. These service operations go through Call, which converts an exception into a flag and
 * a text, so that a throw and a nonzero code can both be reported and start-up or shutdown can
 * continue.
 */
#include "SvcHostRunner.h"

#include <cstdio>
#include <exception>
#include <ostream>
#include <string>

namespace {

std::string Hex(KxErrorCode code) {
  // The prefix, eight digits and the terminator take 11 bytes; a code of 5 prints as 0x00000005.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

// Runs one frame operation; a throw becomes `failed` with its text in `what`.
template <class F>
KxErrorCode Call(F f, std::string& what, bool& threw) {
  threw = false;
  try {
    return f();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  threw = true;
  // A nonzero filler, so the result never reads as success; callers look at `threw` first to
  // choose the message.
  return 1;
}

}  // namespace

int RunHostedService(KxHostedService& service, const std::function<int()>& waitForStop, std::ostream& out,
                     std::ostream& err) {
  std::string name;
  try {
    name = service.GetName();
  } catch (...) {
    // The name serves only the messages, so failing to get it does not stop the service from
    // running.
    name = "service";
  }
  std::string what;
  bool threw = false;

  KxErrorCode rc = Call([&] { return service.Install(); }, what, threw);
  if (threw) {
    err << "SvcHost: " << name << " Install threw: " << what << "; starting anyway" << std::endl;
  } else if (rc != 0) {
    err << "SvcHost: " << name << " Install failed with " << Hex(rc) << "; starting anyway" << std::endl;
  }

  rc = Call([&] { return service.Open(); }, what, threw);
  if (threw || rc != 0) {
    // This must be printed before Close is called, because that Call reuses `what` and `threw`.
    if (threw) {
      err << "SvcHost: " << name << " failed to open: " << what << std::endl;
    } else {
      err << "SvcHost: " << name << " failed to open with " << Hex(rc) << std::endl;
    }
    // Open may have left agents and servers running; take them down.
    KxErrorCode closeRc = Call([&] { return service.Close(); }, what, threw);
    if (threw) err << "SvcHost: " << name << " Close threw: " << what << std::endl;
    else if (closeRc != 0) err << "SvcHost: " << name << " Close failed with " << Hex(closeRc) << std::endl;
    // The failed Open decides the exit code, even when Close fails too.
    return kSvcHostOpenFailed;
  }

  out << "SvcHost: " << name << " running; stop with SIGINT or SIGTERM" << std::endl;
  const int signal = waitForStop();
  out << "SvcHost: ";
  if (signal != 0) out << "signal " << signal << " received, ";
  out << "stopping " << name << std::endl;

  rc = Call([&] { return service.Close(); }, what, threw);
  if (threw) {
    err << "SvcHost: " << name << " Close threw: " << what << std::endl;
    return kSvcHostCloseFailed;
  }
  if (rc != 0) {
    err << "SvcHost: " << name << " Close failed with " << Hex(rc) << std::endl;
    return kSvcHostCloseFailed;
  }
  out << "SvcHost: " << name << " stopped" << std::endl;
  return kSvcHostOk;
}
