/*
 * Compares GetHeader's text with literal header blocks, for replies and for a GET request, so the
 * order of lines, the blanks and the CRLFs are all pinned.
 */
#include "KxHttpHeader.h"

#include <gtest/gtest.h>

TEST(KxHttpHeader, ResponseForms) {
  EXPECT_EQ("HTTP/1.0 404 Not Found\r\nAccept: */*\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n",
            KxHttpHeader(404, "text/html", 0).GetHeader());
  // 299 is not in the table: the phrase is empty but the blank before it stays, as does the empty
  // Content-Type line.
  EXPECT_EQ("HTTP/1.0 299 \r\nAccept: */*\r\nContent-Type: \r\nContent-Length: 5\r\n\r\n",
            KxHttpHeader(299, "", 5).GetHeader());

  KxHttpHeader proxy(407, "text/html", 3);
  proxy.SetProxyAuthenticate(true);
  proxy.SetAuthentication("Basic");
  proxy.SetAuthString("realm=\"r\"");
  proxy.SetConnection("close");
  std::string text = proxy.GetHeader();
  EXPECT_EQ(0u, text.find("HTTP/1.0 407 Proxy Authentication Required ( Access is denied.  ) \r\n"));
  EXPECT_NE(std::string::npos, text.find("\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"));
  EXPECT_NE(std::string::npos, text.find("\r\nProxy-Connection: close\r\n"));
}

TEST(KxHttpHeader, RequestForm) {
  KxHttpHeader h(200, "text/plain", 7);
  // Setting a file switches to the request form, so the status 200 never appears.
  h.SetFile("/f");
  h.SetAuthorization("Basic");
  h.SetAuthString("dTpw");
  h.SetUserAgent("ua");
  h.SetConnection("close");
  EXPECT_EQ(
      "GET /f HTTP/1.0\r\nAccept: */*\r\nContent-Type: text/plain\r\nAuthorization: Basic dTpw\r\n"
      "User-Agent: ua\r\nConnection: close\r\nContent-Length: 7\r\n\r\n",
      h.GetHeader());
}
