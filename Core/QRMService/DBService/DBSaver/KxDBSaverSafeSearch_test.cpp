/*
 * Runs the engine list through a complete KxDBSaver save against a seeded broker, then checks the
 * committed setting, the alerts raised and the events logged. The tests seed first, then connect,
 * then save, because Connect builds the broker from what the fixture holds. Stored reads the
 * setting back through a new view, independently of the saver.
 */
#include <gtest/gtest.h>

#include "AnyWrongType.h"
#include "ISetting.h"
#include "ISettings.h"
#include "KxDBSaverTestSupport.h"
#include "KxLanguages.h"

using namespace kxsavertest;
using kstr::WebFilter::DBSaver::SearchEngineList_wt;

namespace {

const char* const kSafeSearchSetting = "QRMServer/Global/Policy/SafeSearch/SupportedSearchEngines";

class SafeSearchSaverTest : public ::testing::Test {
 protected:
  void Seed(const std::vector<std::string>& entries) {
    fx.fx.Root().Setting(kSafeSearchSetting, kstr::Any::FromTextList(entries));
  }

  // Makes a new saver per call, so no differences are carried over from an earlier save.
  void Save(const SearchEngineList_wt& entries) {
    KxDBSaver saver;
    saver.GetSafeSearchRef() = entries;
    saver.Save(7);
  }

  // The stored list, or {"(none)"} without a setting.
  std::vector<std::string> Stored() {
    auto wf = fx.Committed().GetGlobalContext().GetExtension<MXE::IWebFiltering>();
    auto settings = wf->GetSettings()->GetSettings();
    for (auto it = settings->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == kSafeSearchSetting) return it.Current()->GetValue().GetTextList();
    }
    // A marker no test stores, which keeps a missing setting apart from one that holds an empty
    // list.
    return {"(none)"};
  }

  SaverFixture fx;
};

// Ignoring case, both lists sort to the en-US entry followed by the fr-FR one, so both differences
// are empty and the stored spelling and order stay.
TEST_F(SafeSearchSaverTest, AListEqualUpToOrderAndCaseChangesNothing) {
  Seed({"en-US,Google", "fr-FR,Bing"});
  fx.Connect();
  Save({"FR-fr,bing", "en-US,GOOGLE"});
  EXPECT_EQ(Stored(), (std::vector<std::string>{"en-US,Google", "fr-FR,Bing"}));
  EXPECT_TRUE(fx.alerting.Alerts().empty());
  EXPECT_FALSE(fx.events.HasEvent(0x115B0005));
  EXPECT_FALSE(fx.events.HasEvent(0x115B0006));
}

// "en-US,google" equals the stored "en-US,Google" and is not announced, yet its new spelling is
// stored because the whole list is written. "nocomma" is stored as well but appears in neither the
// alert nor the event.
TEST_F(SafeSearchSaverTest, ANewEntryRewritesTheWholeListInDatabaseOrder) {
  Seed({"en-US,Google"});
  fx.Connect();
  Save({"en-US,Yahoo", "en-US,google", "nocomma"});
  EXPECT_EQ(Stored(), (std::vector<std::string>{"en-US,Yahoo", "en-US,google", "nocomma"}));
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alertId, "mxe_system_safe_search");
  EXPECT_EQ(alerts[0].messageId, "mxe_system_safe_search_added");
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Yahoo"}) << "an entry without a comma matches no tag";
  EXPECT_EQ(alerts[0].productModes, std::vector<std::string>{"mxe_product_mode_tessarine"});
  EXPECT_EQ(fx.events.ArgsOf(0x115B0005), "Yahoo");
}

// The setting is kept with an empty list instead of being deleted. Bing is reported ahead of
// Google, although seeded after it, because m_removed is built from the sorted copy.
TEST_F(SafeSearchSaverTest, AnEmptyDatabaseListEmptiesTheSettingAndReportsEveryEntry) {
  Seed({"en-US,Google", "en-US,Bing"});
  fx.Connect();
  Save({});
  EXPECT_EQ(Stored(), std::vector<std::string>{});
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageId, "mxe_system_safe_search_removed");
  EXPECT_TRUE(alerts[0].withModes);
  EXPECT_EQ(alerts[0].productModes, std::vector<std::string>{"mxe_product_mode_tessarine"});
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Bing\n  Google"}) << "in comparison order";
  EXPECT_TRUE(fx.events.HasEvent(0x115B0006, 0x15B8000));
}

// Root is created with no setting in it, so Update goes through AddSetting. Moteur is stored, but
// its fr-FR tag keeps it out of the alert text.
TEST_F(SafeSearchSaverTest, WithoutASettingItIsCreatedAndEveryEntryAdded) {
  fx.fx.Root();
  fx.Connect();
  Save({"en-US,Google", "fr-FR,Moteur"});
  EXPECT_EQ(Stored(), (std::vector<std::string>{"en-US,Google", "fr-FR,Moteur"}));
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Google"});
}

// m_added holds the French entry, so an alert is raised, but nothing is appended to its text.
// Events are written per English entry, so none appears.
TEST_F(SafeSearchSaverTest, AFrenchEntryOnAnEnglishServerIsStoredWithAnEmptyAlert) {
  Seed({"en-US,Google"});
  fx.Connect();
  Save({"en-US,Google", "fr-FR,Moteur"});
  EXPECT_EQ(Stored(), (std::vector<std::string>{"en-US,Google", "fr-FR,Moteur"}));
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{""});
  EXPECT_FALSE(fx.events.HasEvent(0x115B0005));
}

// The language is set before the save because SendAlerts reads it while running, and the fixture's
// destructor puts the default back for the next test. Alerts select the French entries and events
// the English ones, so the removal of Old raises an alert with empty text and still logs its name.
TEST_F(SafeSearchSaverTest, AFrenchServerAlertsFrenchEntriesAndLogsEnglishOnes) {
  Seed({"en-US,Old"});
  KxQRMSvrIniParameters::setKestrionLanguage(KxLanguages::fr);
  fx.Connect();
  const std::string french = kstr::LangID::FromKestrion(KxLanguages::fr).GetIETFTag();
  Save({french + ",Moteur", "en-US,Engine"});
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Moteur"});
  EXPECT_EQ(alerts[1].messageId, "mxe_system_safe_search_removed");
  EXPECT_EQ(alerts[1].parameters, std::vector<std::string>{""});
  EXPECT_EQ(fx.events.ArgsOf(0x115B0005), "Engine");
  EXPECT_EQ(fx.events.ArgsOf(0x115B0006), "Old");
}

// A single text is stored where a text list is read. The exception leaves Compare while it loads
// the stored list, before Update can write and before any alert is raised.
TEST_F(SafeSearchSaverTest, AStoredSettingOfAnotherKindFailsTheSave) {
  fx.fx.Root().Setting(kSafeSearchSetting, kstr::Any::FromText("en-US,Google"));
  fx.Connect();
  const std::string before = fx.Dump();
  try {
    Save({"en-US,Google"});
    FAIL() << "no exception";
  } catch (const kstr::AnyImpl::WrongType& e) {
    EXPECT_EQ(e.m_TypePresent, kstr::Any::Text);
    EXPECT_EQ(e.m_TypeAskedFor, kstr::Any::TextList);
  }
  EXPECT_EQ(fx.Dump(), before);
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

}  // namespace
