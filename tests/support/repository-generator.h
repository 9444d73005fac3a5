// The one generator of published content repositories, shared by the repository tests, their
// fixture and the demo's repository maker: content trees turned into metafiles with real piece
// digests, the piece files an HTTP-piece server holds, and VCDIFF deltas from one version's pieces
// to the next. It uses the core and the standard library only (no test framework).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace repogen {

// One entry of a content tree. A link entry has attribute 0x08 and its link text in link.
struct ContentFile {
  std::string name;
  std::string data;
  int64_t padding = 0;
  int32_t attributes = 0;
  double mtime = 0;  // 0: no "mtime"
  std::string link;
};
inline ContentFile FileEntry(std::string name, std::string data, int64_t padding = 0) {
  ContentFile file;
  file.name = std::move(name);
  file.data = std::move(data);
  file.padding = padding;
  return file;
}

// A metafile document over the files, with the digests of their content stream.
struct ContentDocument {
  std::string text;
  std::string stream;         // data and zero padding, in metafile order
  std::vector<bool> padding;  // per stream byte: true for padding
  std::vector<std::string> pieceFiles;  // per piece: the name of the file its first byte belongs to
  std::vector<int64_t> pieceFileOffsets;  // per piece: where it starts inside that file's data and padding
  std::map<std::string, int64_t> fileStarts;  // per file: the stream offset of its first byte
  int32_t pieceLength = 0;
  int32_t pieceCount = 0;
};

// The binary digest of bytes; empty for an algorithm the core does not know.
std::string Digest(const std::string& algorithm, const std::string& bytes);
std::string HexDigest(const std::string& algorithm, const std::string& bytes);

// Every file padded to a piece boundary, so a change stays inside the file's own pieces.
void PadToPieces(std::vector<ContentFile>* files, int32_t pieceLength);

// The last entry's padding is raised so that the stream ends on a piece boundary. Digests cover
// the padding when hashPadding is true, else only the data bytes of each piece.
ContentDocument BuildContent(std::vector<ContentFile> files, int32_t pieceLength, bool hashPadding = true,
                             const std::string& algorithm = "SHA1", const std::string& id = "content");
// The bytes of piece i as a get hands them back: padded, or the data bytes only.
std::string PieceBytes(const ContentDocument& document, int32_t index, bool padded);

// Pieces of next that differ from the piece of previous at the same index (or have none there).
std::vector<int32_t> ChangedPieces(const ContentDocument& previous, const ContentDocument& next);

// Writes a file, making its folders first; false when it could not be written.
bool WriteFile(const std::string& path, const std::string& bytes);

// Every piece of the document, padded and without header, as <folder>/<SHA1 hex>.tarnpiece.
bool WritePieces(const ContentDocument& document, const std::string& folder);

// A delta of every changed piece of next against pieces of previous, as
// <folder>/<previousId>/<SHA1 hex of the new piece>.tarndelta: the piece header (signature, flags
// vcdiff + pad, source piece index, count) and the one VCDIFF window xdelta3 makes, re-framed,
// from the old pieces without their padding (as the delta source reads them back from the local
// content) to the new piece with its padding.
// The source is the old piece that held the new piece's first byte (the same byte of the same
// file) when previous has that file, else the piece at the same index. Where the layout moved (the
// byte stood elsewhere in the stream), the old piece after it is part of the source too (count 2),
// since the new piece's bytes run on into it. A window whose source segment xdelta3 starts inside the old
// piece is re-based onto the whole old piece (the decoder reads source addresses from its start).
// scratch is a folder for xdelta3's files. Returns the number of deltas written; none without /usr/bin/xdelta3.
int32_t WriteDeltas(const ContentDocument& previous, const std::string& previousId, const ContentDocument& next,
                    const std::string& folder, const std::string& scratch);

}  // namespace repogen
