#include "KxUrlMasking.h"

#include <gtest/gtest.h>

TEST(KxUrlMaskingTest, PasswordsOfUserInformationOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://u:secret@h/x", "http://u:****@h/x"},
      {"https://u:a:b@h:8080/x?y#z", "https://u:****@h:8080/x?y#z"},
      {"ftp://u:p@q@h", "ftp://u:****@h"},
      {"http://u:@h/", "http://u:****@h/"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x", "http://h/x"},
      {"http://h:80/a:b@c", "http://h:80/a:b@c"},
      {"http://h/?u:p@x", "http://h/?u:p@x"},
      {"u:secret@h/x", "u:secret@h/x"},
      {"q=x://u:p@h", "q=x://u:p@h"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, KxMaskUrlPassword(c.in)) << c.in;
}
