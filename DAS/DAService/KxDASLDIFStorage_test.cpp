/*
 * Checks the LDIF text that stored records produce and what becomes of the files on close, failure
 * and shutdown. SetUp leaves an existing snapshot and one open LDIF storage; tests store records
 * and read the files back. Deletes go straight into the main file, adds and modifies into part
 * files ending in _add and _mod, which the last Close appends to it. Store hands a stored record
 * back, whereas one that failed must be destroyed by the test, or TearDown finds it still in
 * service.
 */
#include "KxDASLDIFStorage.h"

#include <gtest/gtest.h>

#include <vector>

#include "DirsyncStorageFixture.h"
#include "FakeClock.h"
#include "KxDASLogger.h"
#include "KxDSFile.h"
#include "KxException.h"
#include "KxFileSystem.h"

namespace {

using kxtest::FillRecord;
using kxtest::RecordRow;

const std::string kAnnGuid = "AAECAwQFBgcICQoLDA0ODw==";
// The order of the rows matters: the expected add text lists the attributes in this order. The
// true flag marks a value that is already Base64 text and comes out unchanged after "::".
const std::vector<RecordRow> kAnn = {{"dn", "CN=Ann,OU=Sales,DC=east,DC=corp"},
                                     {"objectGUID", kAnnGuid, true},
                                     {"NTLMIdentity", "EAST\\ann"},
                                     {"cn", "Ann"},
                                     {"memberOf", "CN=Staff,OU=Groups,DC=east,DC=corp"},
                                     {"objectClass", "User"},
                                     {"sAMAccountName", "ann"}};

// Works on a copy and changes the value alone, so a row keeps its flag: replacing objectGUID by
// "other" yields the line "objectGUID:: other". A name that is not in the rows changes nothing.
std::vector<RecordRow> With(std::vector<RecordRow> rows, const std::string& name, const std::string& value) {
  for (RecordRow& row : rows)
    if (row.name == name) row.value = value;
  return rows;
}

class KxDASLDIFStorageTest : public kxtest::DirsyncStorageFixture {
 protected:
  void SetUp() override {
    kxtest::DirsyncStorageFixture::SetUp();
    KxDASDSStorage& users = Storage();
    // An existing snapshot, so the change files go to the diff folder.
    ASSERT_TRUE(users.Open());
    users.Close();
    // This second open finds the snapshot of the first; after a single one the change files would
    // go to the post folder.
    users.Open();
    ldif = &KxDASLDIFStorage::GetStorage(users);
    ldif->Open();
  }
  void TearDown() override {
    EXPECT_EQ(0u, Storage().GetRecordsInService());
    kxtest::DirsyncStorageFixture::TearDown();
  }
  // The previous version travels with the record: storing the record hands both back, which
  // TearDown's count confirms.
  KxDSLDAPRecord* Record(const std::vector<RecordRow>& rows, KxDSLDAPRecord::State state,
                         KxDSLDAPRecord* previous = nullptr) {
    KxDSLDAPRecord* r = Storage().CreateNewRecord("server1");
    FillRecord(*r, rows);
    r->SetLDIFState(state, previous);
    return r;
  }
  // Stores a change against a previous version and gives the LDIF text.
  std::string Change(const std::vector<RecordRow>& before, const std::vector<RecordRow>& after) {
    KxDSLDAPRecord* previous = Record(before, KxDSLDAPRecord::eNone);
    // eDelete together with a previous version stands for a modification; without one it writes a
    // deletion.
    EXPECT_TRUE(ldif->Store(Record(after, KxDSLDAPRecord::eDelete, previous)));
    // The whole _mod file is returned, so callers cut off what earlier changes wrote.
    return Slurp(MainFile() + "_mod");
  }
  std::string MainFile() {
    std::vector<KxPath> files;
    KxDSFile::GetFilesInDirectory("diffs/", files, true);
    for (const KxPath& f : files) {
      const std::string name = f.GetPath();
      // The exact ending counts: the part files end in .ldif_add and .ldif_mod and are passed
      // over. The result is "" when there is no main file.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".ldif") == 0) return "diffs/" + name;
    }
    return "";
  }
  std::vector<std::string> DiffFiles(const std::string& folder = "diffs/") {
    std::vector<KxPath> files;
    std::vector<std::string> names;
    KxDSFile::GetFilesInDirectory(folder, files, true);
    for (const KxPath& f : files)
      if (f.GetPath() != "." && f.GetPath() != ".." && !KxFileSystem::IsDir(KxPath(folder + f.GetPath())))
        names.push_back(f.GetPath());
    return names;
  }

  kxtest::FakeClock clock{1704164645};  // 2024-01-02 03:04:05 UTC
  KxDASLDIFStorage* ldif = nullptr;
};

const std::string kHeader = "dn: cn=Active Directory, host=server1\nobjectClass: Directory\ncn: Active Directory\n\n";

TEST_F(KxDASLDIFStorageTest, AddRecordAndChangeFileLayout) {
  ASSERT_TRUE(ldif->Store(Record(kAnn, KxDSLDAPRecord::eAdd)));
  EXPECT_EQ((std::vector<std::string>{"DAS-20240102030405-10_0_0_1.ldif", "DAS-20240102030405-10_0_0_1.ldif_add",
                                      "DAS-20240102030405-10_0_0_1.ldif_mod"}),
            DiffFiles());
  EXPECT_EQ(
      "dn: CN=Ann,OU=Sales,DC=east,DC=corp\nchangetype: add\nobjectGUID:: AAECAwQFBgcICQoLDA0ODw==\n"
      "NTLMIdentity: EAST\\ann\ncn: Ann\nmemberOf: CN=Staff,OU=Groups,DC=east,DC=corp\nobjectClass: User\n"
      "sAMAccountName: ann\n\n",
      Slurp(MainFile() + "_add"));
  ASSERT_TRUE(ldif->Store(Record({{"dn", "CN=Bob,OU=Sales,DC=east,DC=corp"},
                                  {"objectGUID", "EBESExQVFhcYGRobHB0eHw==", true}},
                                 KxDSLDAPRecord::eDelete)));
  ASSERT_TRUE(ldif->Store(Record(With(kAnn, "objectGUID", "other"), KxDSLDAPRecord::eAdd)));
  Change(kAnn, With(kAnn, "sAMAccountName", "ann2"));
  EXPECT_EQ(1u, ldif->GetRecordsDeleted());
  EXPECT_EQ(2u, ldif->GetRecordsAdded());
  EXPECT_EQ(1u, ldif->GetRecordsModified());
  const std::string main = MainFile();
  ldif->Close();
  EXPECT_EQ(std::vector<std::string>{"DAS-20240102030405-10_0_0_1.ldif"}, DiffFiles());
  const std::string text = Slurp(main);
  EXPECT_EQ(0u, text.find(kHeader));
  // The records were stored as add, delete, add, modify, but the closed file holds them as delete,
  // adds, modify.
  const std::size_t del = text.find("changetype: delete\nobjectGUID:: EBESExQVFhcYGRobHB0eHw==\n\n");
  const std::size_t add = text.find("changetype: add");
  const std::size_t add2 = text.find("objectGUID:: other");
  const std::size_t mod = text.find("changetype: modify\nreplace: sAMAccountName\nsAMAccountName: ann2\n-\n\n");
  // Strictly rising positions with a found last one prove that all four were found, because npos
  // is the largest value.
  EXPECT_TRUE(del != std::string::npos && del < add && add < add2 && add2 < mod && mod != std::string::npos)
      << text;
  EXPECT_EQ(0u, ldif->GetRecordsAdded());
  Storage().Close();
}

// A rename gives two change records, both under the old dn: a modify for the changed attributes,
// then a modrdn with the new first component. The pure move further down adds newsuperior and has
// deleteoldrdn 1 instead of 0.
TEST_F(KxDASLDIFStorageTest, ModifyAndModrdnTexts) {
  const auto anna = With(With(kAnn, "cn", "Anna"), "dn", "CN=Anna,OU=Sales,DC=east,DC=corp");
  EXPECT_EQ(
      "dn: CN=Ann,OU=Sales,DC=east,DC=corp\nchangetype: modify\nreplace: cn\ncn: Anna\n-\n"
      "replace: dn\ndn: CN=Anna,OU=Sales,DC=east,DC=corp\n-\n\n"
      "dn: CN=Ann,OU=Sales,DC=east,DC=corp\nchangetype: modrdn\nnewrdn: CN=Anna\ndeleteoldrdn: 0\n-\n\n",
      Change(kAnn, anna));
  const std::size_t before = Slurp(MainFile() + "_mod").size();
  const std::string moved =
      Change(kAnn, With(kAnn, "dn", "CN=Ann,OU=Support,DC=east,DC=corp")).substr(before);
  EXPECT_NE(std::string::npos,
            moved.find("changetype: modrdn\nnewrdn: CN=Ann\nnewsuperior: OU=Support,DC=east,DC=corp\n"
                       "deleteoldrdn: 1\n-\n\n"))
      << moved;
  // Equal versions: one empty line. Only the case of an attribute type: no modrdn.
  const std::size_t mark = Slurp(MainFile() + "_mod").size();
  EXPECT_EQ("\n", Change(kAnn, kAnn).substr(mark));
  // The equal versions added a single newline, so the next change begins one character later.
  const std::size_t mark2 = mark + 1;
  const std::string cased = Change(kAnn, With(kAnn, "dn", "cn=Ann,OU=Sales,DC=east,DC=corp")).substr(mark2);
  EXPECT_NE(std::string::npos, cased.find("replace: dn\n"));
  EXPECT_EQ(std::string::npos, cased.find("modrdn"));
  ldif->Close();
  Storage().Close();
}

// A modification that changes objectGUID is split in two: a delete of the old GUID in the main
// file and an add of the new one in the _add file, each counted once.
TEST_F(KxDASLDIFStorageTest, GuidChangeStatesAndUnsafeValues) {
  KxDSLDAPRecord* previous = Record(kAnn, KxDSLDAPRecord::eNone);
  ASSERT_TRUE(ldif->Store(Record(With(kAnn, "objectGUID", "bmV3"), KxDSLDAPRecord::eDelete, previous)));
  EXPECT_EQ(1u, ldif->GetRecordsDeleted());
  EXPECT_EQ(1u, ldif->GetRecordsAdded());
  const std::string main = MainFile();
  EXPECT_NE(std::string::npos, Slurp(main).find("changetype: delete\nobjectGUID:: " + kAnnGuid));
  EXPECT_NE(std::string::npos, Slurp(main + "_add").find("changetype: add\nobjectGUID:: bmV3"));

  KxDSLDAPRecord* none = Record(kAnn, KxDSLDAPRecord::eNone);
  EXPECT_FALSE(ldif->Store(none));
  EXPECT_EQ(1, Count("Invalid LDAP record state 0"));
  Storage().DestroyRecord(none, false, true);

  // A plain value with a line break is written as Base64.
  ASSERT_TRUE(ldif->Store(Record(With(kAnn, "NTLMIdentity", "EAST\\ann\ndn: x"), KxDSLDAPRecord::eAdd)));
  EXPECT_NE(std::string::npos, Slurp(main + "_add").find("NTLMIdentity:: RUFTVFxhbm4KZG46IHg=\n"));

  KxDSLDAPRecord* lost = Record(kAnn, KxDSLDAPRecord::eAdd);
  KxDASLDIFStorage& other = KxDASLDIFStorage::GetStorage(Storage("_grp"));
  // `other` was never opened and so has no add file; SaveLDIF is called directly to reach that
  // check.
  EXPECT_FALSE(lost->SaveLDIF(&other));
  EXPECT_TRUE(capture.Contains("Failed to get LDIF file handle"));
  Storage().DestroyRecord(lost, false, true);
  ldif->Close();
  Storage().Close();
}

TEST_F(KxDASLDIFStorageTest, OpenCountsErrorStateShutdownAndFailedJoin) {
  // Second open after the one in SetUp, so the first Close merely lowers the attach count: files
  // and counters stay. The Close after that is the last one and tries to join.
  ldif->Open();
  ASSERT_TRUE(ldif->Store(Record(kAnn, KxDSLDAPRecord::eAdd)));
  ldif->Close();
  EXPECT_EQ(3u, DiffFiles().size());
  EXPECT_EQ(1u, ldif->GetRecordsAdded());
  // A join that fails keeps the part file and reports it.
  KxDASLDIFStorage::SetJoin([](const std::string&, const std::string&) -> bool {
    throw KxFileException("disk full");
  });
  ldif->Close();
  EXPECT_EQ(3u, DiffFiles().size());
  EXPECT_EQ(2, Count("Failed to join LDIF file "));
  // SetJoin is static and not tied to one storage, so the throwing replacement must not outlive
  // this part of the test.
  KxDASLDIFStorage::SetJoin(nullptr);

  // The error state removes the change file.
  KxDASLogger::s_tLogger.ResetAll();
  ldif->Open();
  // A later stamp gives this run its own file names. The three files left above then stay, and the
  // count of 3 shows that the new run's files are gone.
  clock.Advance(KxTimePeriod(0, 0, 0, 5));
  ASSERT_TRUE(ldif->Store(Record(With(kAnn, "objectGUID", "x2"), KxDSLDAPRecord::eAdd)));
  DAS_LOG(KxDASLogger::eSeverityError, "something failed");
  ldif->Close();
  EXPECT_EQ(1, Count("Closing in error state. Removing file: ["));
  EXPECT_EQ(3u, DiffFiles().size());

  KxDASLogger::s_tLogger.ResetAll();
  ldif->Open();
  clock.Advance(KxTimePeriod(0, 0, 0, 5));
  ASSERT_TRUE(ldif->Store(Record(With(kAnn, "objectGUID", "x3"), KxDSLDAPRecord::eAdd)));
  ldif->Shutdown();
  ldif->Close();
  EXPECT_EQ(3u, DiffFiles().size());
  Storage().CloseOnError();
}

TEST_F(KxDASLDIFStorageTest, FoldersPostAndReset) {
  // The argument is changed in place as well as returned. A missing "/" is added first, but an
  // empty folder gets none, which keeps "post/" relative.
  std::string folder = "./diffs";
  EXPECT_EQ("./diffs/post/", KxDASLDIFStorage::GetPostFolder(folder));
  EXPECT_EQ("./diffs/post/", folder);
  std::string empty;
  EXPECT_EQ("post/", KxDASLDIFStorage::GetPostFolder(empty));
  ldif->Close();
  Storage().Close();

  // A new storage writes into the post folder, DiffDir without "/".
  Configure({{"DiffDir", "./changes"}});
  KxDASDSStorage& fresh = KxDASDSStorage::GetStorage(config, "server2", "");
  // server2 has no earlier snapshot and is opened just once, so its change file goes to the post
  // folder.
  ASSERT_TRUE(fresh.Open());
  KxDASLDIFStorage& post = KxDASLDIFStorage::GetStorage(fresh);
  post.Open();
  KxDSLDAPRecord* r = fresh.CreateNewRecord("server2");
  FillRecord(*r, kAnn);
  r->SetLDIFState(KxDSLDAPRecord::eAdd, nullptr);
  ASSERT_TRUE(post.Store(r));
  post.Close();
  EXPECT_EQ(1u, DiffFiles("changes/post/").size());
  fresh.Close();

  kxtest::WriteFile("changes/x.ldif", "x");
  // Reset removes files from the diff and post folders without descending into others, so keep/y
  // has to survive.
  ASSERT_TRUE(KxDSFile::CheckCreateFolder("changes/keep/"));
  kxtest::WriteFile("changes/keep/y", "y");
  EXPECT_TRUE(KxDASLDIFStorage::Reset(*params));
  EXPECT_TRUE(DiffFiles("changes/").empty());
  EXPECT_TRUE(DiffFiles("changes/post/").empty());
  EXPECT_TRUE(KxFileSystem::Exists(KxPath("changes/keep/y")));
}

}  // namespace
