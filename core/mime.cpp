// The MIME table and its extension index: one hash table from extension to row, built once by the
// web client's start-up and read without a lock afterwards.
#include "core/mime.h"

#include <atomic>
#include <string_view>

#include "core/core.h"
#include "core/hashtbl.h"
#include "core/str.h"

// Maps file names to a MIME type and subtype through a fixed table and a case-insensitive hash
// index from extension to row number, and tells which content types carry text. MIME_Init builds
// the index once and publishes it through an atomic pointer. MIME_Find then reads it without a
// lock, takes the extension of the last path component, and returns pointers into the table.
// MIME_Remove takes the pointer out and deletes the index, after which MIME_Find's pointer check
// fails. MIME_ContainsText uses no index and works without MIME_Init.
const MIMETypeRow kMIMETypeList[kMIMETypeCount] = {
    {"asc", "text", "plain"},
    {"c", "text", "plain"},
    {"cpp", "text", "plain"},
    {"css", "text", "css"},
    {"etx", "text", "x-setext"},
    {"h", "text", "plain"},
    {"hpp", "text", "plain"},
    {"htc", "text", "x-component"},
    {"htm", "text", "html"},
    {"html", "text", "html"},
    {"nfo", "text", "plain"},
    {"rtf", "text", "rtf"},
    {"rtx", "text", "richtext"},
    {"sgm", "text", "sgml"},
    {"sgml", "text", "sgml"},
    {"shtm", "text", "html"},
    {"shtml", "text", "html"},
    {"tsv", "text", "tab-separated-values"},
    {"txt", "text", "plain"},
    {"yaml", "text", "x-yaml"},
    {"yml", "text", "x-yaml"},
    {"bmp", "image", "bmp"},
    {"cgm", "image", "cgm"},
    {"cmx", "image", "x-cmd"},
    {"gif", "image", "gif"},
    {"ief", "image", "ief"},
    {"jfif", "image", "jpeg"},
    {"jpe", "image", "jpeg"},
    {"jpeg", "image", "jpeg"},
    {"jpg", "image", "jpeg"},
    {"pbm", "image", "x-portable-bitmap"},
    {"pgm", "image", "x-portable-graymap"},
    {"png", "image", "png"},
    {"pnm", "image", "x-portable-anymap"},
    {"ppm", "image", "x-portable-pixmap"},
    {"ras", "image", "x-cmu-raster"},
    {"rgb", "image", "x-rgb"},
    {"svg", "image", "svg+xml"},
    {"tif", "image", "tiff"},
    {"tiff", "image", "tiff"},
    {"xbm", "image", "x-xbitmap"},
    {"xpm", "image", "x-xpixmap"},
    {"xwd", "image", "x-xwindowdump"},
    {"aif", "audio", "x-aiff"},
    {"aifc", "audio", "x-aiff"},
    {"aiff", "audio", "x-aiff"},
    {"au", "audio", "basic"},
    {"kar", "audio", "midi"},
    {"m3u", "audio", "x-mpegurl"},
    {"mid", "audio", "midi"},
    {"midi", "audio", "midi"},
    {"mp2", "audio", "mpeg"},
    {"mp3", "audio", "mpeg"},
    {"mp3url", "audio", "x-mpegurl"},
    {"mpga", "audio", "mpeg"},
    {"pls", "audio", "x-scpls"},
    {"ra", "audio", "x-realaudio"},
    {"ram", "audio", "x-pn-realaudio"},
    {"rm", "audio", "x-pn-realaudio"},
    {"rpm", "audio", "x-pn-realaudio-plugin"},
    {"snd", "audio", "basic"},
    {"stream", "audio", "x-qt-stream"},
    {"wav", "audio", "wav"},
    {"wax", "audio", "x-ms-wax"},
    {"wma", "audio", "x-ms-wma"},
    {"asf", "video", "x-ms-asf"},
    {"asx", "video", "x-ms-asf"},
    {"avi", "video", "x-msvideo"},
    {"mov", "video", "quicktime"},
    {"movie", "video", "x-sgi-movie"},
    {"mpe", "video", "mpeg"},
    {"mpeg", "video", "mpeg"},
    {"mpg", "video", "mpeg"},
    {"mv", "video", "x-sgi-movie"},
    {"qt", "video", "quicktime"},
    {"viv", "video", "vnd.vivo"},
    {"vx", "video", "x-rad-screenplay"},
    {"wm", "video", "x-ms-wm"},
    {"wmv", "video", "x-ms-wmv"},
    {"wmx", "video", "x-ms-wmx"},
    {"wvx", "video", "x-ms-wvx"},
    {"a", "application", "octet-stream"},
    {"aam", "application", "x-authorware-map"},
    {"aas", "application", "x-authorware-seg"},
    {"ai", "application", "postscript"},
    {"atom", "application", "atom+xml"},
    {"bat", "application", "cd"},
    {"bcpio", "application", "x-bcpio"},
    {"bin", "application", "octet-stream"},
    {"cdf", "application", "x-netcdf"},
    {"cip", "application", "wordperfect5.1"},
    {"class", "application", "octet-stream"},
    {"cpio", "application", "x-cpio"},
    {"cpt", "application", "mac-compactpro"},
    {"csh", "application", "x-csh"},
    {"dcr", "application", "x-director"},
    {"dir", "application", "x-director"},
    {"dll", "application", "octet-stream"},
    {"dmg", "application", "octet-stream"},
    {"dms", "application", "octet-stream"},
    {"doc", "application", "msword"},
    {"dump", "application", "octet-stream"},
    {"dvi", "application", "x-dvi"},
    {"dxr", "application", "x-director"},
    {"eps", "application", "postscript"},
    {"exe", "application", "octet-stream"},
    {"ez", "application", "andrew-inset"},
    {"fgd", "application", "x-director"},
    {"gram", "application", "srgs"},
    {"grxml", "application", "srgs+xml"},
    {"gtar", "application", "x-gtar"},
    {"gz", "application", "x-gzip"},
    {"hdf", "application", "x-hdf"},
    {"hqx", "application", "mac-binhex40"},
    {"iv", "application", "x-inventor"},
    {"js", "application", "x-javascript"},
    {"json", "application", "json"},
    {"latex", "application", "x-latex"},
    {"lha", "application", "octet-stream"},
    {"lzh", "application", "octet-stream"},
    {"man", "application", "x-troff-man"},
    {"mathml", "application", "mathml+xml"},
    {"me", "application", "x-troff-me"},
    {"mif", "application", "x-mif"},
    {"ms", "application", "x-troff-ms"},
    {"nc", "application", "x-netcdf"},
    {"o", "application", "octet-stream"},
    {"oda", "application", "oda"},
    {"ogg", "application", "ogg"},
    {"pac", "application", "x-ns-proxy-autoconfig"},
    {"pdf", "application", "pdf"},
    {"pgn", "application", "x-chess-pgn"},
    {"phps", "application", "x-httpd-php3-source"},
    {"phtml", "application", "x-httpd-php3"},
    {"ppt", "application", "vnd.ms-powerpoint"},
    {"ps", "application", "postscript"},
    {"rdf", "application", "rdf+xml"},
    {"roff", "application", "x-troff"},
    {"sea", "application", "macbinary"},
    {"sh", "application", "x-sh"},
    {"shar", "application", "x-shar"},
    {"sit", "application", "x-stuffit"},
    {"skd", "application", "x-koan"},
    {"skm", "application", "x-koan"},
    {"skp", "application", "x-koan"},
    {"skt", "application", "x-koan"},
    {"smi", "application", "smil"},
    {"smil", "application", "smil"},
    {"so", "application", "octet-stream"},
    {"spl", "application", "futuresplash"},
    {"spr", "application", "x-sprite"},
    {"sprite", "application", "x-sprite"},
    {"src", "application", "x-wais-source"},
    {"sv4cpio", "application", "x-sv4cpio"},
    {"sv4crc", "application", "x-sv4crc"},
    {"swf", "application", "x-shockwave-flash"},
    {"t", "application", "x-troff"},
    {"tar", "application", "x-tar"},
    {"tcl", "application", "x-tcl"},
    {"tex", "application", "x-tex"},
    {"texi", "application", "x-texinfo"},
    {"texinfo", "application", "x-texinfo"},
    {"tr", "application", "x-troff"},
    {"tsp", "application", "dsptype"},
    {"ustar", "application", "x-ustar"},
    {"vcd", "application", "x-cdlink"},
    {"vmd", "application", "vocaltec-media-desc"},
    {"vmf", "application", "vocaltec-media-file"},
    {"wg", "application", "x-worldgroup"},
    {"wmd", "application", "x-ms-wmd"},
    {"wmp", "application", "webmap"},
    {"wmz", "application", "x-ms-wmz"},
    {"wp", "application", "wordperfect5.1"},
    {"wp5", "application", "wordperfect5.1"},
    {"wp6", "application", "wordperfect5.1"},
    {"wsrc", "application", "x-wais-source"},
    {"xls", "application", "x-excel"},
    {"xml", "application", "xml"},
    {"xul", "application", "vnd.mozilla.xul+xml"},
    {"z", "application", "x-compress"},
    {"zip", "application", "zip"},
    {"mime", "message", "rfc822"},
    {"iges", "model", "iges"},
    {"igs", "model", "iges"},
    {"mesh", "model", "mesh"},
    {"msh", "model", "mesh"},
    {"silo", "model", "mesh"},
    {"vrml", "model", "vrml"},
    {"wrl", "model", "vrml"},
    {"eot", "application", "vnd.ms-fontobject"},
    {"otf", "font", "otf"},
    {"ttf", "font", "ttf"},
    {"woff", "application", "x-font-woff"},
};

namespace {

// These are the key size and bucket count passed to HashTable_Create for the extension index.
constexpr int32_t kIndexKeySize = 10;
constexpr int32_t kIndexBuckets = 8;

// Holds the index handle; null before MIME_Init and after MIME_Remove.
std::atomic<void*> g_mime{nullptr};

// These application subtypes count as text; each must match the whole subtype, ignoring case.
constexpr const char* kTextApplicationSubtypes[] = {"x-www-form-urlencoded", "json", "x-latex", "xml"};

// The extension of the last path component, or null: a '/', ':' or '\' met before any '.' ends
// the search, and a '.' at the very start only counts as an extension there.
const char* FindExtension(std::string_view name) {
  // Walks backward from the end, and the index-- > 0 form still visits index 0. With "a.tar.gz"
  // the result is "gz"; with "dir.x/file" the '/' comes first, so the result is null. With ".txt"
  // the result is "txt".
  for (size_t index = name.size(); index-- > 0;) {
    char c = name[index];
    if (c == '/' || c == ':' || c == '\\') return nullptr;
    if (c == '.') return name.data() + index + 1;
  }
  return nullptr;
}

}  // namespace

bool MIME_Init() {
  void* index = g_mime.load();
  Debug_AssertText(index == nullptr, "g_mime == nullptr", "MIME already initialized");
  // The local handle is still null here; HashTable_Create fills it, and it stays private until the
  // store below.
  HashTable_Create(&index, kIndexKeySize, kIndexBuckets);
  // Hashing and comparing both ignore case, so "JPG" lands in the same bucket as "jpg" and matches
  // it.
  HashTable_SetValueCallback(index, nullptr, HashTable_StringValueWithoutCase);
  HashTable_SetCompareCallback(index, nullptr, HashTable_StringCompareWithoutCase);
  // The value stored is the row number, which MIME_Find reads back as an int64_t to index
  // kMIMETypeList.
  for (int32_t row = 0; row < kMIMETypeCount; ++row) HashTable_Add(index, kMIMETypeList[row].extension, row);
  // The pointer is published only after every row is added, so a later load sees the complete
  // index.
  g_mime.store(index);
  return true;
}

bool MIME_Remove() {
  // exchange lets only one caller obtain and delete the index; a repeated Remove, or one made
  // without Init, finds null and does nothing.
  void* index = g_mime.exchange(nullptr);
  if (index != nullptr) HashTable_Delete(&index);
  return true;
}

bool MIME_Find(const char* fileName, const char** type, const char** subtype) {
  Debug_CheckPointer(fileName);
  Debug_CheckPointer(type);
  Debug_CheckPointer(subtype);
  *type = "application";
  *subtype = "octet-stream";
  void* index = g_mime.load();
  Debug_CheckPointer(index);
  // For "photos/Cat.JPG" the extension is "JPG", which the case-insensitive lookup maps to the
  // "jpg" row, giving image/jpeg.
  const char* extension = FindExtension(fileName);
  // A name ending in '.', such as "file.", yields an empty extension and is treated like a name
  // without one.
  if (extension == nullptr || *extension == 0) return false;
  int64_t row = 0;
  if (!HashTable_GetValue(index, extension, &row)) return false;
  *type = kMIMETypeList[row].type;
  *subtype = kMIMETypeList[row].subtype;
  return true;
}

bool MIME_ContainsText(const char* contentType) {
  Debug_CheckPointer(contentType);
  // The comparison ignores case, so "Text/HTML" counts as text.
  if (String_CompareBeginningWithoutCase(contentType, "text/")) return true;
  constexpr std::string_view kApplication = "application/";
  if (!String_CompareBeginningWithoutCase(contentType, "application/")) return false;
  std::string_view subtype(contentType + kApplication.size());
  // Cuts off parameters, so "application/json; charset=utf-8" leaves "json". When there is no ';',
  // find returns npos and substr keeps the whole rest.
  subtype = subtype.substr(0, subtype.find(';'));
  for (const char* candidate : kTextApplicationSubtypes) {
    std::string_view wanted(candidate);
    // Comparing the lengths first rules out prefix matches: "jsonp" has length 5 against 4 for
    // "json" and is rejected.
    if (subtype.size() == wanted.size() &&
        String_CompareLengthWithoutCase(subtype.data(), candidate, static_cast<int32_t>(wanted.size())))
      return true;
  }
  return false;
}
