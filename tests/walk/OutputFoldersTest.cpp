#include "walk/OutputFolders.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// The folder a result is written into, the root of a drive or of the system
// included.
TEST(FolderOf, FolderParts)
{
    struct { const char16_t *Path, *Folder; } Cases[] = {
#ifdef _WIN32
        {u"C:\\Music\\a.mp3", u"C:\\Music"}, {u"E:\\a.mp3", u"E:"}, {u"a.mp3", u"a.mp3"},
#else
        {u"/music/a.mp3", u"/music"}, {u"/a.mp3", u"/"}, {u"/", u"/"}, {u"a.mp3", u"a.mp3"},
#endif
    };
    for (const auto& Case : Cases) EXPECT_EQ(std::u16string(Case.Folder), FolderOf(Case.Path)) << U8(Case.Path);
}

}  // namespace
