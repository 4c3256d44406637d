/*
 * Compares StyledText's output byte for byte with fixed texts, from single values to nested
 * containers.
 */
#include "StyledJson.h"

#include <gtest/gtest.h>

namespace {

TEST(StyledJsonTest, GoldenTexts) {
  Json::Value nested(Json::objectValue);
  nested["zeta"] = 1;
  nested["alpha"] = Json::Value(Json::arrayValue);
  nested["alpha"].append("x");
  nested["alpha"].append(Json::Value(Json::objectValue));
  nested["alpha"][1]["k"] = true;
  // Keys sort by their bytes, and 0xC3 is above the ASCII letters, so this one comes after "zeta".
  nested["\xC3\xA9t\xC3\xA9"] = "caf\xC3\xA9";
  nested["empty"] = Json::Value(Json::objectValue);
  Json::Value root(Json::objectValue);
  root["b"] = nested;
  root["a"] = -2.5;
  // An empty container stays on its name's line, while a filled one opens on the next line,
  // indented like the name.
  struct Case {
    Json::Value value;
    const char* text;
  } cases[] = {
      {Json::Value(), "null\n"},
      {Json::Value(7u), "7\n"},
      {Json::Value("\xE2\x82\xAC"), "\"\xE2\x82\xAC\"\n"},
      {Json::Value(Json::arrayValue), "[]\n"},
      {root,
       "{\n"
       "   \"a\" : -2.5,\n"
       "   \"b\" : \n"
       "   {\n"
       "      \"alpha\" : \n"
       "      [\n"
       "         \"x\",\n"
       "         {\n"
       "            \"k\" : true\n"
       "         }\n"
       "      ],\n"
       "      \"empty\" : {},\n"
       "      \"zeta\" : 1,\n"
       "      \"\xC3\xA9t\xC3\xA9\" : \"caf\xC3\xA9\"\n"
       "   }\n"
       "}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, kstr::json::StyledText(c.value));
}

}  // namespace
