// The download folder, the bundle name and the start address, from the executable's path.
#include <gtest/gtest.h>

#include "app/UnitMain.h"

using platform::ToUtf8;

namespace {

// One parameter row: an executable path and the result expected from it, both as UTF-16 literals
// to match the string type of the functions under test.
struct PathCase {
  const char16_t* executable;
  const char16_t* expected;
};

class DownloadFolderTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DownloadFolderTest, FollowsTheBundleLayout) {
  EXPECT_EQ(ToUtf8(DownloadFolderOf(GetParam().executable)), ToUtf8(GetParam().expected));
}

// The rows fix the rule. The first ".app/Contents/MacOS/" segment becomes
// ".app/Contents/Resources/StartUp/", and anything after it is kept. Without that segment the
// result is the executable's own folder. A bare name or an empty path gives "/". The match is
// case-sensitive, so ".APP" is left alone, and ".apps" does not count as ".app".
INSTANTIATE_TEST_SUITE_P(
    Paths, DownloadFolderTest,
    ::testing::Values(
        PathCase{u"/Applications/BrumeloCloud.app/Contents/MacOS/BrumeloCloud",
                 u"/Applications/BrumeloCloud.app/Contents/Resources/StartUp/"},
        PathCase{u"/usr/local/bin/BrumeloCloud", u"/usr/local/bin/"},
        PathCase{u"./BrumeloCloud.app/Contents/MacOS/BrumeloCloud",
                 u"./BrumeloCloud.app/Contents/Resources/StartUp/"},
        PathCase{u"BrumeloCloud", u"/"},
        PathCase{u"/Applications/BrumeloCloud.APP/Contents/MacOS/BrumeloCloud",
                 u"/Applications/BrumeloCloud.APP/Contents/MacOS/"},
        // Only the first occurrence is replaced.
        PathCase{u"/a.app/Contents/MacOS/b.app/Contents/MacOS/x",
                 u"/a.app/Contents/Resources/StartUp/b.app/Contents/MacOS/"},
        PathCase{u"/Volumes/Work/Brumelo.apps/BrumeloCloud.app/Contents/MacOS/BrumeloCloud",
                 u"/Volumes/Work/Brumelo.apps/BrumeloCloud.app/Contents/Resources/StartUp/"},
        PathCase{u"", u"/"}));

class BundleNameTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BundleNameTest, IsThePathElementEndingAtTheFirstDotApp) {
  EXPECT_EQ(ToUtf8(BundleNameOf(GetParam().executable)), ToUtf8(GetParam().expected));
}

// The name is the text between the preceding '/' (or the start of a relative path) and the first
// ".app", even where that ".app" begins ".apps". Only the first blank is dropped, so "My Brumelo
// Cloud" keeps its second one. No match, including ".APP", gives an empty name.
INSTANTIATE_TEST_SUITE_P(
    Paths, BundleNameTest,
    ::testing::Values(
        PathCase{u"/Applications/BrumeloCloud.app/Contents/MacOS/BrumeloCloud", u"BrumeloCloud"},
        PathCase{u"/Applications/Brumelo Cloud.app/Contents/MacOS/BrumeloCloud", u"BrumeloCloud"},
        PathCase{u"/Applications/My Brumelo Cloud.app/Contents/MacOS/BrumeloCloud",
                 u"MyBrumelo Cloud"},
        PathCase{u"/Volumes/My Disk/BrumeloCloud.app/Contents/MacOS/BrumeloCloud", u"BrumeloCloud"},
        PathCase{u"/Volumes/Work/Brumelo.apps/BrumeloCloud.app/Contents/MacOS/BrumeloCloud",
                 u"Brumelo"},
        PathCase{u"/Volumes/Work/.apps/BrumeloCloud.app/Contents/MacOS/BrumeloCloud", u""},
        PathCase{u"/usr/local/bin/BrumeloCloud", u""},
        PathCase{u"/Applications/BrumeloCloud.APP/Contents/MacOS/BrumeloCloud", u""},
        PathCase{u"Brumelo Cloud.app/Contents/MacOS/x", u"BrumeloCloud"},
        PathCase{u"/Apps/Ñandú Nube.app/Contents/MacOS/x", u"ÑandúNube"}));

TEST(StartAddressTest, AppendsTheBundleNameUnencoded) {
  // The origin comes from a build-time macro, so only the query part is written out in the cases.
  const std::string origin = BRUMELO_SERVICE_ORIGIN;
  const struct {
    const char16_t* bundle;
    std::string query;
  } cases[] = {
      {u"BrumeloCloud", "?p=mac&n=BrumeloCloud"},
      {u"MyBrumelo Cloud", "?p=mac&n=MyBrumelo Cloud"},
      {u"Ñandú", "?p=mac&n=Ñandú"},
      {u"", "?p=mac&n="},
      {u"Trailing  ", "?p=mac&n=Trailing  "},  // the browser trims, not the address
  };
  for (const auto& c : cases) {
    // The query is appended without percent-encoding: blanks, non-ASCII letters and trailing
    // blanks go through as they are, and an empty name leaves "n=" with nothing after it.
    EXPECT_EQ(ToUtf8(StartAddressFor(c.bundle)), origin + c.query);
  }
}

}  // namespace
