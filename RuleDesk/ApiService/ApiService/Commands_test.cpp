/*
 * Feeds text entries to the command classes and reads back what they stored, their result text and
 * their error code. A fresh command is EMPTY and an accepted entry leaves it so, while a first
 * rejection sets BAD_JSON_FORMAT and starts the result text that later ones extend. No command is
 * executed here, so OK appears only where a test sets it by hand. The remaining tests pin action
 * codes, the HTTP status of several exceptions and the copying of a category tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApiDefinitions.h"
#include "CategoryCommandBase.h"
#include "DataBridgeExceptions.h"
#include "IpsCommandBase.h"
#include "LogCapture.h"
#include "UrlsCommandBase.h"

namespace {

using ApiDefinitions::IPs_t;
using ApiDefinitions::Urls_t;

TEST(UrlsCommandTest, PatternIsTheStoredText) {
  // Length and both ends are compared, so a backslash lost in the literal's escaping shows up as a
  // shorter text.
  EXPECT_EQ(UrlsCommandBase::urlRegex.size(), 519u);
  EXPECT_TRUE(UrlsCommandBase::urlRegex.starts_with("^(http|https|ftp)(:\\/\\/)(([a-z0-9]("));
  EXPECT_TRUE(UrlsCommandBase::urlRegex.ends_with("(:\\d{1,5})?(\\/[\\S]*)?(\\#[\\S]*)?(\\?[\\S]*)?"));
}

TEST(UrlsCommandTest, NormalisesAndExpandsUrls) {
  struct {
    const char* url;
    std::vector<std::string> stored;
  } cases[] = {
      {" HTTP://Example.COM// ", {"http://example.com"}},
      {"https://a.example.org/path?q=1\\/", {"https://a.example.org/path?q=1"}},
      {"example.com", {"ftp://example.com", "http://example.com", "https://example.com"}},
      {"10.1.2.3:8080/x", {"ftp://10.1.2.3:8080/x", "http://10.1.2.3:8080/x", "https://10.1.2.3:8080/x"}},
      {"http://[::1]", {}},
      {"ftp://xn--bcher-kva.example", {"ftp://xn--bcher-kva.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto command = std::make_shared<AddUrlsCommand>("Cat");
    command->AddUrl(c.url);
    // Copied into a vector, so the order of the stored entries counts too: ftp, http, https.
    EXPECT_EQ(std::vector<std::string>(command->GetUrls().begin(), command->GetUrls().end()), c.stored);
    EXPECT_EQ(command->GetErrorCode(), c.stored.empty() ? CommandBase::BAD_JSON_FORMAT : CommandBase::EMPTY);
    if (!c.stored.empty()) {
      EXPECT_EQ(command->GetResult(), "");
    }
  }
}

TEST(UrlsCommandTest, RejectedUrlsAreListedInTheResult) {
  AddUrlsCommand command(ApiDefinitions::CATEGORY_ID(7));
  command.AddUrl("http://exa mple.com");
  command.AddUrl("good.example.com");
  command.AddUrl("-bad-.example.com/ ");
  // Entries are listed in cleaned form: the last has lost its slash and blank, while the blank
  // inside the first stays.
  EXPECT_EQ(command.GetResult(), "Invalid URL format for: http://exa mple.com, -bad-.example.com");
  EXPECT_EQ(command.GetErrorCode(), CommandBase::BAD_JSON_FORMAT);
  EXPECT_EQ(command.GetUrls().size(), 3u);  // the accepted one, three times
}

TEST(UrlsCommandTest, StarOnlyForDelete) {
  DeleteUrlsCommand del("Cat");
  del.AddUrl("*");
  EXPECT_EQ(del.GetUrls(), Urls_t{"*"});
  EXPECT_EQ(del.GetErrorCode(), CommandBase::EMPTY);
  AddUrlsCommand add("Cat");
  add.AddUrl("*");
  // For an add, the star is rejected like a malformed URL and nothing is stored.
  EXPECT_TRUE(add.GetUrls().empty());
  EXPECT_EQ(add.GetResult(), "Invalid URL format for: *");
  // Lists given to a constructor are taken as they are.
  AddUrlsCommand given("Cat", Urls_t{"NOT A URL"});
  EXPECT_EQ(given.GetUrls(), Urls_t{"NOT A URL"});
}

TEST(IpsCommandTest, RangesAreStoredAsFirstAndLast) {
  struct {
    const char* ip;
    const char* first;
    const char* last;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1-10.0.0.9", "10.0.0.1", "10.0.0.9"},
      {"10.1.0.0/16", "10.1.0.0", "10.1.255.255"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    AddIpsCommand command("Cat");
    command.AddIp(c.ip);
    EXPECT_EQ(command.GetIps(), (IPs_t{{c.first, c.last}}));
    EXPECT_EQ(command.GetErrorCode(), CommandBase::EMPTY);
    EXPECT_EQ(command.GetResult(), "");
  }
}

TEST(IpsCommandTest, RejectedEntriesAndHostNames) {
  // Carries the name of the command's own logger, and exists before the entries are added so that
  // their errors are captured.
  kxtest::LogCapture log("RuleDesk.IpsCommandBase");
  AddIpsCommand command("Cat");
  // "localhost" would resolve; host names are refused before resolution.
  for (const char* ip : {"10.0.0.9-10.0.0.1", "localhost", " 10.0.0.300", "*", "10.0.0.1/40"}) command.AddIp(ip);
  EXPECT_TRUE(command.GetIps().empty());
  // AddIp records the entry untrimmed, hence the two blanks before 10.0.0.300.
  EXPECT_EQ(command.GetResult(),
            "Invalid IP format for: 10.0.0.9-10.0.0.1, localhost,  10.0.0.300, *, 10.0.0.1/40");
  EXPECT_EQ(command.GetErrorCode(), CommandBase::BAD_JSON_FORMAT);
  // The cause of a rejection goes to the log alone, from the exception AddIp catches; the result
  // text names just the entry.
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Start of range is larger than end of range"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Netmask 40 is bigger than address size (ipv4)"));

  DeleteIpsCommand del(ApiDefinitions::CATEGORY_ID(3));
  del.AddIp("*");
  EXPECT_EQ(del.GetIps(), (IPs_t{{"*", "*"}}));
}

TEST(CommandTest, ActionsIdentificationAndExceptions) {
  EXPECT_EQ(AddCategoryCommand("n", "d", 4).GetAction(), CommandBase::ADD_CATEGORY);
  EXPECT_EQ(DeleteCategoryCommand("n").GetAction(), CommandBase::DELETE_CATEGORY);
  EXPECT_EQ(AddUrlsCommand("n").GetAction(), CommandBase::ADD_URLS);
  EXPECT_EQ(DeleteUrlsCommand("n").GetAction(), CommandBase::DELETE_URLS);
  EXPECT_EQ(AddIpsCommand("n").GetAction(), CommandBase::ADD_IPS);
  EXPECT_EQ(DeleteIpsCommand("n").GetAction(), CommandBase::DELETE_IPS);
  EXPECT_EQ(UrlsCommandBase("n").GetAction(), CommandBase::BASE);

  DeleteCategoryCommand named("Games");
  EXPECT_EQ(named.GetIdentification(), "Games (name)");
  named.SetExternalId(42);
  EXPECT_EQ(named.GetIdentification(), "Games (name), 42 (external ID)");
  EXPECT_EQ(DeleteCategoryCommand(ApiDefinitions::CATEGORY_ID(42)).GetIdentification(), "42 (external ID)");
  // An explicit std::string picks the name constructor; with the name empty and the id still 0,
  // the fallback text is returned.
  EXPECT_EQ(DeleteCategoryCommand(std::string()).GetIdentification(), "no category identification available");

  CommandBase::Commands_t commands{std::make_shared<AddCategoryCommand>("n", "d", 0)};
  // The initial code is EMPTY, not OK, so a command that has not run does not count as successful.
  EXPECT_FALSE(commands.front()->WasSuccessful());
  commands.front()->SetErrorCode(CommandBase::OK);
  EXPECT_TRUE(commands.front()->WasSuccessful());

  EXPECT_EQ(CommandBase::IllegalValue("x").code(), 400);
  EXPECT_EQ(DataBridgeExceptions::LockedTransaction("x").code(), 409);
  EXPECT_EQ(DataBridgeExceptions::InvalidInput(std::string("x")).code(), 400);
  EXPECT_EQ(DataBridgeExceptions::TransactionError("x").code(), 500);
  EXPECT_EQ(DataBridgeExceptions::ConnectionError("x").code(), 503);
  const DataBridgeExceptions::DataFetchError fetch("cannot read");
  // Read through the base class, as a general handler would, to show that status and text survive
  // there.
  const ApiDefinitions::ApiException& api = fetch;
  EXPECT_EQ(api.code(), 500);
  EXPECT_STREQ(api.what(), "cannot read");
}

TEST(CategoryRecordTest, CopyCarriesTheChildTree) {
  ApiDefinitions::Category root;
  root.m_name = "root";
  ApiDefinitions::Category child;
  child.m_name = "child";
  // The grandchild goes in before the child is pushed, because push_back copies the child as it is
  // then.
  child.m_subCats.push_back(ApiDefinitions::Category{});
  child.m_subCats[0].m_name = "grandchild";
  root.m_subCats.push_back(child);
  ApiDefinitions::Category copy = root;
  // A change two levels down in the copy must not reach the original, so the children may not be
  // shared.
  copy.m_subCats[0].m_subCats[0].m_name = "changed";
  EXPECT_EQ(root.m_subCats[0].m_subCats[0].m_name, "grandchild");
  EXPECT_EQ(copy.m_lang, "en-US");
}

}  // namespace
