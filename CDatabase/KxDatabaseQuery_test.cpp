#include <gtest/gtest.h>

#include <string>

#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "KxClassSections.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxMasterDbDescription.h"
#include "KxTestEngine.h"
#include "KxTestLookupDb.h"
#include "KxTestMasterDb.h"

namespace {

using kxurldbtest::Slurp;

class QueryTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxDatabaseHandleDestroy(m_handle);
    KxDatabaseDestroy(m_db);
    kxurldbtest::EngineTest::TearDown();
  }
  void Load(const kxdbgen::KxMasterDbBuilder& b) {
    b.Write("master.db", false);
    m_db = KxDatabaseInit("master.db", nullptr);
    ASSERT_NE(nullptr, m_db);
    ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, m_db));
    m_handle = KxDatabaseHandleInit(m_db);
    ASSERT_NE(nullptr, m_handle);
  }
  static kxdbgen::KxMasterDbBuilder Base() {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7001, 0, 2026, 12, 1});
    b.AddSite(kxurldbtest::SiteOf({"shop.example"}, {2}));
    kxurldbtest::AddCategoryList(b, {{30, {10, 4, 1029}}});
    return b;
  }
  int Save() { return KxDatabaseSaveXmlConfiguration(m_handle, "categories.xml", "protocols.xml", "risk.xml"); }

  KxDatabase* m_db = nullptr;
  KxDatabaseHandle* m_handle = nullptr;
};

TEST_F(QueryTest, InfoOfAnObjectThatWasNeverLoaded) {
  kxurldbtest::WriteMasterDb("master.db");
  m_db = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, m_db);
  uint32_t version = 0, layout = 0;
  uint16_t year = 0, month = 0, day = 0;
  ASSERT_EQ(0, KxDatabaseGetInfo(m_db, &version, &year, &month, &day));
  EXPECT_EQ(7001u, version);
  EXPECT_EQ(2026, year);
  EXPECT_EQ(12, month);
  EXPECT_EQ(1, day);
  ASSERT_EQ(0, KxDatabaseGetInfoEx(m_db, &version, &layout, &year, &month, &day));
  EXPECT_EQ(7u, layout);
  EXPECT_EQ(1, KxDatabaseGetInfo(m_db, nullptr, &year, &month, &day));
}

TEST_F(QueryTest, CategoriesTheirTextsAndTheCustomOnes) {
  Load(Base());
  uint16_t parent = 99, reputation = 0, severity = 0, hierarchy = 0;
  int32_t disposition = 0;
  uint8_t security = 9;
  char name[8] = "-", description[64] = "-";
  ASSERT_EQ(0, KxDatabaseGetCategoryInformationEx2(m_handle, 30, 0, &parent, name, sizeof name, description,
                                                   sizeof description, &reputation, &severity, &hierarchy, &security,
                                                   &disposition));
  EXPECT_STREQ("Categor", name);  // cut to the capacity
  EXPECT_STREQ("About 30", description);
  EXPECT_EQ(0, parent);
  EXPECT_EQ(1029, disposition);
  EXPECT_EQ(4, hierarchy);

  // Category 120 has a text only in language 7.
  parent = 99;
  disposition = 0;
  strcpy(name, "-");
  EXPECT_EQ(KX_ERROR_ITEM_NOT_FOUND, KxDatabaseGetCategoryInformation(m_handle, 120, 0, &parent, name, sizeof name,
                                                                      description, sizeof description, &disposition));
  EXPECT_EQ(0, parent);
  EXPECT_EQ(1025, disposition);
  EXPECT_STREQ("-", name);

  EXPECT_EQ(KX_ERROR_ITEM_NOT_FOUND, KxDatabaseGetCategoryInformation(m_handle, 1900, 0, &parent, name, sizeof name,
                                                                      description, sizeof description, &disposition));
  uint16_t list[300], count = 0;
  ASSERT_EQ(0, KxDatabaseGetCategoryList(m_handle, list, 300, &count));
  const uint16_t plain = count;
  EXPECT_GT(plain, 150);
  ASSERT_EQ(0, KxDatabaseGetCategoryList(m_handle, list, 1, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(1, list[0]);

  {
    kxtest::FakeClock clock(1700000000);
    CustomDBBuilder b("custom.cdb", false, "", "");
    kxdbgen::LoadCustomDbDescription(
        R"({"customDb": {"categories": [{"id": 1900, "name": "Mine"}],
                         "urls": [{"url": "http://mine.example/", "categories": [1900]}]}})",
        b);
    ASSERT_EQ(0, b.BuildDatabase());
  }
  ASSERT_EQ(0, KxDatabaseUseCustomDb(m_db, "custom.cdb"));
  EXPECT_EQ(0, KxDatabaseGetCategoryInformation(m_handle, 1900, 0, &parent, name, sizeof name, description,
                                                sizeof description, &disposition));
  EXPECT_STREQ("Mine", name);
  ASSERT_EQ(0, KxDatabaseGetCategoryList(m_handle, list, 300, &count));
  EXPECT_EQ(plain + 1, count);
  EXPECT_EQ(1900, list[count - 1]);
  uint32_t id = 0;
  EXPECT_EQ(0, KxDatabaseGetCustomDbID(m_handle, &id));
  EXPECT_NE(0u, id);

  uint32_t version = 9, sequence = 9;
  EXPECT_EQ(0, KxDatabaseGetRTUVersion(m_handle, &version, &sequence));
  EXPECT_EQ(0u, version);
  EXPECT_EQ(0u, sequence);
  kxurldbtest::WriteUpdate7("u.rtu", 5021);
  EXPECT_EQ(0, KxDatabaseGetRTUFileVersion(m_db, "u.rtu", &version, &sequence));
  EXPECT_EQ(5021u, version);
  EXPECT_EQ(KX_ERROR_RTU_INIT, KxDatabaseGetRTUFileVersion(m_db, "missing.rtu", &version, &sequence));
}

const char kProtocolsGolden[] =
    "<kx:Protocols>\n"
    "\t<kx:ProtocolCategory>\n"
    "\t\t<kx:CategoryNumber>0</kx:CategoryNumber>\n"
    "\t\t<kx:LanguageList>\n"
    "\t\t</kx:LanguageList>\n"
    "\t\t<kx:ProtocolList>\n"
    "\t\t</kx:ProtocolList>\n"
    "\t</kx:ProtocolCategory>\n"
    "\t<kx:ProtocolCategory>\n"
    "\t\t<kx:CategoryNumber>5</kx:CategoryNumber>\n"
    "\t\t<kx:LanguageList>\n"
    "\t\t\t<kx:Language>\n"
    "\t\t\t\t<kx:LanguageID>0</kx:LanguageID>\n"
    "\t\t\t\t<kx:CategoryName>Mail &amp;amp; News</kx:CategoryName>\n"
    "\t\t\t</kx:Language>\n"
    "\t\t</kx:LanguageList>\n"
    "\t\t<kx:ProtocolList>\n"
    "\t\t\t<kx:Protocol>\n"
    "\t\t\t\t<kx:Type>Kestrion</kx:Type>\n"
    "\t\t\t\t<kx:ProtocolNumber>25</kx:ProtocolNumber>\n"
    "\t\t\t\t<kx:Ports>\n"
    "\t\t\t\t\t<kx:Port>25</kx:Port>\n"
    "\t\t\t\t\t<kx:Port>587</kx:Port>\n"
    "\t\t\t\t</kx:Ports>\n"
    "\t\t\t\t<kx:Hosts>\n"
    "\t\t\t\t\t<kx:Host>10.0.0.1</kx:Host>\n"
    "\t\t\t\t</kx:Hosts>\n"
    "\t\t\t\t<kx:LanguageList>\n"
    "\t\t\t\t\t<kx:Language>\n"
    "\t\t\t\t\t\t<kx:LanguageID>1</kx:LanguageID>\n"
    "\t\t\t\t\t\t<kx:Name>SMTP&amp;lt;</kx:Name>\n"
    "\t\t\t\t\t\t<kx:Description></kx:Description>\n"
    "\t\t\t\t\t</kx:Language>\n"
    "\t\t\t\t</kx:LanguageList>\n"
    "\t\t\t</kx:Protocol>\n"
    "\t\t\t<kx:Protocol>\n"
    "\t\t\t\t<kx:Type>Kestrion</kx:Type>\n"
    "\t\t\t\t<kx:ProtocolNumber>0</kx:ProtocolNumber>\n"
    "\t\t\t\t<kx:Ports>\n"
    "\t\t\t\t</kx:Ports>\n"
    "\t\t\t\t<kx:Hosts>\n"
    "\t\t\t\t</kx:Hosts>\n"
    "\t\t\t\t<kx:LanguageList>\n"
    "\t\t\t\t</kx:LanguageList>\n"
    "\t\t\t</kx:Protocol>\n"
    "\t\t</kx:ProtocolList>\n"
    "\t</kx:ProtocolCategory>\n"
    "</kx:Protocols>\n";

const char kRiskGolden[] =
    "<kx:RiskClasses>\n"
    "\t<kx:RiskClass>\n"
    "\t\t<kx:ID>0</kx:ID>\n"
    "\t\t<kx:CategoryIDs>\n"
    "\t\t</kx:CategoryIDs>\n"
    "\t\t<kx:LanguageList>\n"
    "\t\t</kx:LanguageList>\n"
    "\t</kx:RiskClass>\n"
    "\t<kx:RiskClass>\n"
    "\t\t<kx:ID>4</kx:ID>\n"
    "\t\t<kx:CategoryIDs>\n"
    "\t\t\t<kx:CategoryID>1</kx:CategoryID>\n"
    "\t\t\t<kx:CategoryID>2</kx:CategoryID>\n"
    "\t\t\t<kx:CategoryID>3</kx:CategoryID>\n"
    "\t\t</kx:CategoryIDs>\n"
    "\t\t<kx:LanguageList>\n"
    "\t\t\t<kx:Language>\n"
    "\t\t\t\t<kx:LanguageID>0</kx:LanguageID>\n"
    "\t\t\t\t<kx:Name>Risky</kx:Name>\n"
    "\t\t\t\t<kx:Description>a&amp;lt;b</kx:Description>\n"
    "\t\t\t</kx:Language>\n"
    "\t\t\t<kx:Language>\n"
    "\t\t\t\t<kx:LanguageID>1</kx:LanguageID>\n"
    "\t\t\t\t<kx:Name>Riskant</kx:Name>\n"
    "\t\t\t\t<kx:Description></kx:Description>\n"
    "\t\t\t</kx:Language>\n"
    "\t\t</kx:LanguageList>\n"
    "\t</kx:RiskClass>\n"
    "</kx:RiskClasses>\n";

TEST_F(QueryTest, XmlConfigurationFiles) {
  kxdbgen::KxMasterDbBuilder b = Base();
  kxdbgen::RiskClassEntry otherClass;
  otherClass.type = 3502;
  otherClass.other = "xyz";
  b.AddSection(262, kxdbgen::EncodeRiskClassSection(
                        {otherClass, {3501, 4, {{0, "Risky", "a<b"}, {1, "Riskant", ""}}, {1, 2, 3}, ""}}));
  kxdbgen::ProtocolCategoryEntry otherCategory, mail;
  otherCategory.type = 3000;
  otherCategory.other = "ab";
  mail.category = 5;
  mail.names = {{0, "Mail & News"}};
  kxdbgen::ProtocolCategoryEntry::Block smtp, odd;
  smtp.protocol = 25;
  smtp.names = {{1, "SMTP<"}};
  smtp.ports = {25, 587};
  smtp.hosts = {0x0A000001u};
  odd.type = 300;
  odd.other = "zz";
  mail.blocks = {smtp, odd};
  b.AddSection(263, kxdbgen::EncodeProtocolCategoriesSection({otherCategory, mail}));
  Load(b);
  ASSERT_EQ(0, Save());
  EXPECT_EQ(kProtocolsGolden, Slurp("protocols.xml"));
  EXPECT_EQ(kRiskGolden, Slurp("risk.xml"));
  const std::string categories = Slurp("categories.xml");
  EXPECT_EQ(0u, categories.find("<kx:Categories>\n"));
  EXPECT_NE(std::string::npos, categories.find("<kx:CategoryNumber>30</kx:CategoryNumber>"));
}

TEST_F(QueryTest, EmptyAndMissingSections) {
  kxdbgen::KxMasterDbBuilder b = Base();
  b.AddSection(262, kxdbgen::EncodeRiskClassSection({}));
  b.AddSection(263, kxdbgen::EncodeProtocolCategoriesSection({}));
  Load(b);
  ASSERT_EQ(0, Save());
  EXPECT_EQ("<kx:Protocols>\n</kx:Protocols>\n", Slurp("protocols.xml"));
  EXPECT_EQ("<kx:RiskClasses>\n</kx:RiskClasses>\n", Slurp("risk.xml"));
}

TEST_F(QueryTest, MissingSectionsWriteNothing) {
  struct Case {
    bool risk, protocols;
    int rc;
  } cases[] = {{true, false, KX_ERROR_PROTOCOL_CATEGORY_HEADER_NOT_FOUND},
               {false, true, KX_ERROR_RISK_CLASS_HEADER_NOT_FOUND}};
  for (const Case& c : cases) {
    kxdbgen::KxMasterDbBuilder b = Base();
    if (c.risk) b.AddSection(262, kxdbgen::EncodeRiskClassSection({}));
    if (c.protocols) b.AddSection(263, kxdbgen::EncodeProtocolCategoriesSection({}));
    Load(b);
    EXPECT_EQ(c.rc, Save());
    EXPECT_EQ("", Slurp("categories.xml"));
    KxDatabaseHandleDestroy(m_handle);
    KxDatabaseDestroy(m_db);
    m_handle = nullptr;
    m_db = nullptr;
    KxCategorizationEngineSetCurrentDatabase(nullptr);
  }
}

}  // namespace
