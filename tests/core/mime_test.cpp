// Tests of the MIME table: every row of the table found by its extension (in three spellings of
// case), the table's own invariants, the edge cases of extension parsing and the text test.
#include "core/mime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test-support.h"

namespace {

// The table grouped by type in table order, as "extension subtype" pairs.
struct MimeGroup {
  // Type shared by every row in the group, such as text, written without the slash.
  const char* type;
  // Pairs are split on commas, and ExpectedRows reads each pair as two whitespace-separated words.
  const char* rows;
};

// Groups follow the table's order rather than one group per type, which is why application appears
// three times. Joining the groups in array order gives the row order of kMIMETypeList, and
// EveryRowIsFoundInTableOrder compares the two index by index.
const MimeGroup kExpectedGroups[] = {
    {"text",
       "asc plain, c plain, cpp plain, css css, etx x-setext, h plain, hpp plain, "
       "htc x-component, htm html, html html, nfo plain, rtf rtf, rtx richtext, sgm sgml, "
       "sgml sgml, shtm html, shtml html, tsv tab-separated-values, txt plain, yaml x-yaml, "
       "yml x-yaml"},
    {"image",
       "bmp bmp, cgm cgm, cmx x-cmd, gif gif, ief ief, jfif jpeg, jpe jpeg, jpeg jpeg, jpg jpeg, "
       "pbm x-portable-bitmap, pgm x-portable-graymap, png png, pnm x-portable-anymap, "
       "ppm x-portable-pixmap, ras x-cmu-raster, rgb x-rgb, svg svg+xml, tif tiff, tiff tiff, "
       "xbm x-xbitmap, xpm x-xpixmap, xwd x-xwindowdump"},
    {"audio",
       "aif x-aiff, aifc x-aiff, aiff x-aiff, au basic, kar midi, m3u x-mpegurl, mid midi, "
       "midi midi, mp2 mpeg, mp3 mpeg, mp3url x-mpegurl, mpga mpeg, pls x-scpls, ra x-realaudio, "
       "ram x-pn-realaudio, rm x-pn-realaudio, rpm x-pn-realaudio-plugin, snd basic, "
       "stream x-qt-stream, wav wav, wax x-ms-wax, wma x-ms-wma"},
    {"video",
       "asf x-ms-asf, asx x-ms-asf, avi x-msvideo, mov quicktime, movie x-sgi-movie, mpe mpeg, "
       "mpeg mpeg, mpg mpeg, mv x-sgi-movie, qt quicktime, viv vnd.vivo, vx x-rad-screenplay, "
       "wm x-ms-wm, wmv x-ms-wmv, wmx x-ms-wmx, wvx x-ms-wvx"},
    {"application",
       "a octet-stream, aam x-authorware-map, aas x-authorware-seg, ai postscript, atom atom+xml, "
       "bat cd, bcpio x-bcpio, bin octet-stream, cdf x-netcdf, cip wordperfect5.1, "
       "class octet-stream, cpio x-cpio, cpt mac-compactpro, csh x-csh, dcr x-director, "
       "dir x-director, dll octet-stream, dmg octet-stream, dms octet-stream, doc msword, "
       "dump octet-stream, dvi x-dvi, dxr x-director, eps postscript, exe octet-stream, "
       "ez andrew-inset, fgd x-director, gram srgs, grxml srgs+xml, gtar x-gtar, gz x-gzip, "
       "hdf x-hdf, hqx mac-binhex40, iv x-inventor, js x-javascript, json json, latex x-latex, "
       "lha octet-stream, lzh octet-stream, man x-troff-man, mathml mathml+xml, me x-troff-me, "
       "mif x-mif, ms x-troff-ms, nc x-netcdf, o octet-stream, oda oda, ogg ogg, "
       "pac x-ns-proxy-autoconfig, pdf pdf, pgn x-chess-pgn, phps x-httpd-php3-source, "
       "phtml x-httpd-php3, ppt vnd.ms-powerpoint, ps postscript, rdf rdf+xml, roff x-troff, "
       "sea macbinary, sh x-sh, shar x-shar, sit x-stuffit, skd x-koan, skm x-koan, skp x-koan, "
       "skt x-koan, smi smil, smil smil, so octet-stream, spl futuresplash, spr x-sprite, "
       "sprite x-sprite, src x-wais-source, sv4cpio x-sv4cpio, sv4crc x-sv4crc, "
       "swf x-shockwave-flash, t x-troff, tar x-tar, tcl x-tcl, tex x-tex, texi x-texinfo, "
       "texinfo x-texinfo, tr x-troff, tsp dsptype, ustar x-ustar, vcd x-cdlink, "
       "vmd vocaltec-media-desc, vmf vocaltec-media-file, wg x-worldgroup, wmd x-ms-wmd, "
       "wmp webmap, wmz x-ms-wmz, wp wordperfect5.1, wp5 wordperfect5.1, wp6 wordperfect5.1, "
       "wsrc x-wais-source, xls x-excel, xml xml, xul vnd.mozilla.xul+xml, z x-compress, zip zip"},
    {"message",
       "mime rfc822"},
    {"model",
       "iges iges, igs iges, mesh mesh, msh mesh, silo mesh, vrml vrml, wrl vrml"},
    {"application",
       "eot vnd.ms-fontobject"},
    {"font",
       "otf otf, ttf ttf"},
    {"application",
       "woff x-font-woff"},
};

struct ExpectedRow {
  std::string extension;
  std::string type;
  std::string subtype;
};

// Flattens kExpectedGroups into one row per pair. For "asc plain, c plain", getline splits at the
// comma into "asc plain" and " c plain". The >> reads skip the leading space, giving asc/plain and
// c/plain, both with the group's type.
std::vector<ExpectedRow> ExpectedRows() {
  std::vector<ExpectedRow> rows;
  for (const MimeGroup& group : kExpectedGroups) {
    std::istringstream pairs(group.rows);
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
      std::istringstream words(pair);
      ExpectedRow row{"", group.type, ""};
      words >> row.extension >> row.subtype;
      rows.push_back(row);
    }
  }
  return rows;
}

class MimeTest : public ::testing::Test {
 protected:
  // TestCore_Init runs before MIME_Init. MimeRemove keeps the same order when it calls the two by
  // hand.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(MIME_Init());
  }
  // Each test must leave the table removed. SecondInitAborts shows that calling MIME_Init while a
  // table is live aborts, so without this the next test's SetUp would die.
  void TearDown() override { MIME_Remove(); }
};

// Each row of kExpectedGroups is checked in three ways: its position in kMIMETypeList, the text of
// the type and subtype that MIME_Find returns, and that the returned type is the table's own
// pointer.
TEST_F(MimeTest, EveryRowIsFoundInTableOrder) {
  std::vector<ExpectedRow> expected = ExpectedRows();
  // Equal counts let the loop compare position by position, so a row added to or dropped from the
  // table fails here first.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kMIMETypeCount));
  for (size_t index = 0; index < expected.size(); ++index) {
    const ExpectedRow& row = expected[index];
    SCOPED_TRACE(row.extension);
    EXPECT_STREQ(kMIMETypeList[index].extension, row.extension.c_str());
    std::string upper = row.extension;
    // Upper-cases the extension for the second spelling. The cast to unsigned char keeps toupper
    // defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Three spellings per row: lower case after a base name, upper case after a folder, and a bare
    // name such as ".png" with no base name.
    for (const std::string& name : {"file." + row.extension, "dir/File." + upper, "." + row.extension}) {
      const char* type = nullptr;
      const char* subtype = nullptr;
      ASSERT_TRUE(MIME_Find(name.c_str(), &type, &subtype)) << name;
      // A const char* compared with a std::string compares the text, not the address.
      EXPECT_EQ(type, row.type);
      EXPECT_EQ(subtype, row.subtype);
      // Both sides here are const char*, so this compares addresses: the type handed back is the
      // table's own string, not a copy.
      EXPECT_EQ(type, kMIMETypeList[index].type);  // points into the table
    }
  }
}

// The longest expected extensions, texinfo and sv4cpio, are exactly 7 characters.
// insert(...).second is false for an extension already seen, which flags duplicates.
TEST_F(MimeTest, ExtensionsAreLowerCaseUniqueAndShort) {
  std::set<std::string> seen;
  for (const MIMETypeRow& row : kMIMETypeList) {
    std::string extension = row.extension;
    EXPECT_TRUE(seen.insert(extension).second) << extension;
    EXPECT_LE(extension.size(), 7u) << extension;
    for (char c : extension) EXPECT_FALSE(isupper(static_cast<unsigned char>(c))) << extension;
  }
}

struct FindCase {
  const char* name;
  bool found;
  const char* type;
  const char* subtype;
};

// Each output starts as "unset", so a case that expects application/octet-stream proves that a
// miss overwrites both outputs instead of leaving them alone. The cases show that only the text
// after the last dot counts: archive.tar.gz gives x-gzip. A dot inside a folder name is ignored
// for either slash. host.html:stream misses because html:stream is not an extension in the table.
// An empty extension and an empty name both miss.
TEST_F(MimeTest, FindEdgeCases) {
  const FindCase cases[] = {
      {"index.HTML", true, "text", "html"},
      {"archive.tar.gz", true, "application", "x-gzip"},
      {".json", true, "application", "json"},
      {"C:\\fonts\\face.WOFF", true, "application", "x-font-woff"},
      {"font.ttf", true, "font", "ttf"},
      {"README", false, "application", "octet-stream"},
      {"dir.d/readme", false, "application", "octet-stream"},
      {"dir.d\\readme", false, "application", "octet-stream"},
      {"host.html:stream", false, "application", "octet-stream"},
      {"name.", false, "application", "octet-stream"},
      {"photo.heic", false, "application", "octet-stream"},
      {"", false, "application", "octet-stream"},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = "unset";
    const char* subtype = "unset";
    EXPECT_EQ(MIME_Find(c.name, &type, &subtype), c.found);
    EXPECT_STREQ(type, c.type);
    EXPECT_STREQ(subtype, c.subtype);
  }
}

struct TextCase {
  const char* contentType;
  bool text;
};

// The cases show that type and subtype match without regard to case and that anything after a
// semicolon is ignored. An application subtype must match whole: xml and json count as text, while
// xhtml+xml, js and jsonp do not. A bare type with no slash is not text.
TEST(MimeText, ContentTypesThatAreText) {
  const TextCase cases[] = {
      {"Text/HTML", true},
      {"text/plain; charset=utf-8", true},
      {"application/json; charset=utf-8", true},
      {"application/XML", true},
      {"APPLICATION/x-www-form-urlencoded", true},
      {"application/x-latex", true},
      {"application/xhtml+xml", false},
      {"application/js", false},
      {"application/jsonp", false},
      {"application/", false},
      {"image/png", false},
      {"text", false},
      {"", false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(MIME_ContainsText(c.contentType), c.text);
  }
}

using MimeDeathTest = MimeTest;

// gtest runs suites whose names end in DeathTest before the others. SetUp has already called
// MIME_Init, so the call inside EXPECT_DEATH is the second one. The parentheses are escaped
// because the expected message is a regular expression.
TEST_F(MimeDeathTest, SecondInitAborts) {
  EXPECT_DEATH(MIME_Init(), "Assertion failed \\(g_mime == nullptr\\) MIME already initialized");
}

// Uses no fixture, so MIME_Remove can run before any MIME_Init, and it must still report true. Two
// Init/Remove cycles must leave a table that finds a.png, and the last Remove leaves nothing live
// for the next test.
TEST(MimeRemove, RemoveWithoutIndexDoesNothingAndInitWorksAgain) {
  TestCore_Init();
  EXPECT_TRUE(MIME_Remove());
  ASSERT_TRUE(MIME_Init());
  EXPECT_TRUE(MIME_Remove());
  ASSERT_TRUE(MIME_Init());
  const char* type = nullptr;
  const char* subtype = nullptr;
  EXPECT_TRUE(MIME_Find("a.png", &type, &subtype));
  EXPECT_TRUE(MIME_Remove());
}

}  // namespace
