/*
 * Gives each test a temporary directory, ini files, parameters and a configuration from which
 * Storage obtains storages for "server1". SetUp runs Configure with no extra entries; a test can
 * call it again with its own, before asking for a storage. Slurp and Count then check the
 * resulting files and captured log lines.
 */
#ifndef DIRSYNCSTORAGEFIXTURE_H
#define DIRSYNCSTORAGEFIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "DirsyncRecordBuilder.h"
#include "DirsyncTestLog.h"
#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"

namespace kxtest {

// A working directory with "kestrion.ini" (local address 10.0.0.1) and a
// "das.ini" of the given DAS entries, the parameter set and configuration
// holder read from them, and the snapshot backup initialised.
class DirsyncStorageFixture : public ::testing::Test {
 protected:
  void SetUp() override { Configure({}); }
  void TearDown() override { kxtest::ResetPlatform(); }

  void Configure(const IniEntries& das) {
    // Storages and backup go first, while the parameter set they were set up with still exists; it
    // is replaced further down.
    KxDASLDIFStorage::Destroy();
    KxDASDSStorage::Destroy();
    KxDASDSBackup::DestroyInstance();
    IniEntries entries = {{"SnapshotDir", "./snapshots/"}, {"DiffDir", "./diffs/"}};
    for (const auto& [key, value] : das) {
      bool replaced = false;
      // A given key overrides its default in place: DiffDir=./d/ leaves two entries, while a new
      // key makes three. For a key given twice, the last value wins.
      for (auto& entry : entries) replaced = entry.first == key ? (entry.second = value, true) : replaced;
      if (!replaced) entries.emplace_back(key, value);
    }
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.1"}}}});
    kxtest::WriteIni("das.ini", {{"DAS", entries}});
    params = std::make_unique<KxDASIniParams>();
    params->ReadFileFromDisk("das.ini");
    config.SetIniParams(params.get());
    ASSERT_TRUE(KxDASDSBackup::Initialize(*params));
  }

  KxDASDSStorage& Storage(const std::string& suffix = "") {
    return KxDASDSStorage::GetStorage(config, "server1", suffix);
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  // Declared first, so the platform is reset before the resolver, directory and log capture are
  // constructed.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
};

}  // namespace kxtest

#endif
