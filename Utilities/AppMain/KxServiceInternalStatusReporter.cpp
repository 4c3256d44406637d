/*
 * Keeps a JSON status file fresh from a thread of its own. The thread polls the clock and, when an
 * interval has passed, merges its members into the document on disk and renames a new file over
 * the old one. Reporters of one process share a single start time behind a mutex. Ending takes two
 * steps: a flag asks the loop to finish and an event reports that it did, while the destructor
 * joins the thread.
 */
#include "KxServiceInternalStatusReporter.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>

#include "DidFileExist.h"
#include "KxServiceAppStatus.h"
#include "KxTimePeriod.h"
#include "SysTime.h"

namespace {

// Shared by every reporter of the process: the first write fixes the start
// time for good.
struct ProcessStart {
  std::mutex mutex;
  bool firstWrite = true;
  kstr::SysTime time;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive at once.
ProcessStart& GetProcessStart() {
  static ProcessStart start;
  return start;
}

// The distance ignores direction, so a clock set back by an interval or more also triggers a
// write. With last 100, now 40 and interval 60 the distance is 60, and the file is rewritten.
std::int64_t AbsoluteSeconds(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

KxServiceInternalStatusReporter::KxServiceInternalStatusReporter(const std::string& appName,
                                                                 const std::string& internalStatusFileName,
                                                                 const std::uint32_t& interval)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_appName(appName),
      m_internalStatusFileName(internalStatusFileName),
      m_interval(interval),
      m_logger("ServiceInternalStatusReporter"),
      m_running(true) {
  // Started in the body, once all members are built, because Run uses them at once.
  Start();
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ServiceInternalStatusReporter started");
}

KxServiceInternalStatusReporter::~KxServiceInternalStatusReporter() {
  // Joins, even when the owner's Stop gave up after its 5 s: Run uses our
  // members to the end.
  m_running = false;
  Shutdown();
}

void KxServiceInternalStatusReporter::Stop() {
  // The exchange lets just one caller go on to wait; Run posts the event a single time.
  if (!m_running.exchange(false)) return;
  m_stopped.Wait(KxTimePeriod(0, 0, 0, 5));
}

void KxServiceInternalStatusReporter::Run() {
  // Counting from now puts the first write one full interval after the start.
  std::int64_t last = kstr::SysTime::Now().Seconds();
  const std::int64_t interval = m_interval;
  while (m_running) {
    // An interval of 0 keeps the pause too, so the file is not rewritten in
    // a busy loop.
    if (interval == 0 || AbsoluteSeconds(kstr::SysTime::Now().Seconds(), last) < interval) {
      // The short sleep also bounds how long the loop takes to notice that it should stop, however
      // long the interval is.
      KxThread::Sleep(100);
      if (interval != 0) continue;
      // With interval 0 the pass goes straight on to a write, so a stop that came during the sleep
      // is checked here.
      if (!m_running) break;
    }
    // Set before the write, so a failing write is tried again after an interval and not on every
    // pass.
    last = kstr::SysTime::Now().Seconds();
    try {
      WriteStatus();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to write " << m_internalStatusFileName << ": " << e.what());
    }
  }
  // Posted after the last write, so once the wait in Stop succeeds the file is no longer touched.
  m_stopped.Post();
}

void KxServiceInternalStatusReporter::WriteStatus() {
  Json::Value doc(Json::objectValue);
  if (kstr::DidFileExist(m_internalStatusFileName)) {
    std::ifstream in(m_internalStatusFileName, std::ios::binary);
    Json::CharReaderBuilder reader;
    // Comments found in the file are kept with their values and written out again.
    reader["collectComments"] = true;
    std::string errors;
    // Parsed into a separate value: if the text is broken or not an object, the new document
    // starts empty.
    Json::Value read;
    if (!in || !Json::parseFromStream(reader, in, &read, &errors)) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to parse " << m_internalStatusFileName);
    } else if (read.isObject()) {
      doc = read;
    }
  }
  doc[KxServiceAppStatus::s_keyName] = m_appName;
  doc[KxServiceAppStatus::s_keyVersion] = KxServiceAppStatus::GetVersionString();
  kstr::SysTime start;
  {
    ProcessStart& process = GetProcessStart();
    std::lock_guard<std::mutex> lock(process.mutex);
    if (process.firstWrite) {
      process.time = kstr::SysTime::Now();
      process.firstWrite = false;
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Status message internal reporter running, start time: "
                   << process.time.Format(KxServiceAppStatus::s_dateTimeFormat, kstr::SysTime::Local)
                   << " interval: " << m_interval << " seconds");
    }
    // Copied under the lock, so the formatting below needs no lock.
    start = process.time;
  }
  // Read once, so the formatted and the raw update time describe the same instant.
  const kstr::SysTime now = kstr::SysTime::Now();
  doc[KxServiceAppStatus::s_keyStartTime] = start.Format(KxServiceAppStatus::s_dateTimeFormat, kstr::SysTime::Local);
  doc[KxServiceAppStatus::s_keyStartTimeRaw] = static_cast<Json::UInt>(start.Seconds());
  doc[KxServiceAppStatus::s_keyUpdatePeriod] = static_cast<Json::UInt>(m_interval);
  doc[KxServiceAppStatus::s_keyLastUpdateTime] = now.Format(KxServiceAppStatus::s_dateTimeFormat, kstr::SysTime::Local);
  doc[KxServiceAppStatus::s_keyLastUpdateTimeRaw] = static_cast<Json::UInt>(now.Seconds());
  // Written beside and renamed over: a status check that reads while this
  // writes sees the last whole document, never an empty or partial one (it
  // would call a healthy service "not responding").
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), doc);
  // The same folder keeps both names on one file system, which rename needs to replace the file in
  // one step.
  const std::string temporary = m_internalStatusFileName + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    // Closed before the test because buffered data may fail to reach the disk only now, for
    // example when it is full.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return;
    }
  }
  // If the rename fails, the previous document stays in place and only the temporary file is
  // removed.
  if (std::rename(temporary.c_str(), m_internalStatusFileName.c_str()) != 0) std::remove(temporary.c_str());
}
