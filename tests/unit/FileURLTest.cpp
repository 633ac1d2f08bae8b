#include <gtest/gtest.h>

#include "platform/Printing.h"

namespace {

using platform::String;

TEST(LastPathComponentOfFileURLTest, GivesTheFileNameAsTheUrlWould) {
  const struct {
    String path, name;
  } cases[] = {
      {u"/app/Contents/Resources/StartUp/print.pdf", u"print.pdf"},
      {u"print.pdf", u"print.pdf"},
      // Characters that a URL escapes come back unescaped, and nothing is normalised.
      {u"/tmp/my \"quoted\" #1 100%20 a?b;c.pdf", u"my \"quoted\" #1 100%20 a?b;c.pdf"},
      {u"/tmp/Fa\u0301ctura n\u00BA 7 \U0001F5A8 print.pdf",
       u"Fa\u0301ctura n\u00BA 7 \U0001F5A8 print.pdf"},
      {u"/tmp/name.tar.gz", u"name.tar.gz"},
      {u"/tmp/.hidden", u".hidden"},
      {u"/tmp/back\\slash.pdf", u"back\\slash.pdf"},
      // A folder path names its folder, however many slashes end it.
      {u"/tmp/folder/", u"folder"},
      {u"/tmp/folder//", u"folder"},
      {u"/tmp//print.pdf", u"print.pdf"},
      {u"/", u"/"},
      {u"///", u"/"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.path));
    EXPECT_EQ(platform::ToUtf8(platform::LastPathComponentOfFileURL(c.path)),
              platform::ToUtf8(c.name));
  }
}

}  // namespace
