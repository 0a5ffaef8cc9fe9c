// The JSON patch engine: applies an RFC 6902 JSON Patch to a JSON document held in memory and
// returns the patched document as text.
//
// Beyond RFC 6902, for configuration files that keep lists of objects whose positions are not
// stable:
//   - a path piece of the form {'NAME':'VALUE'} (a key expression) selects the first object
//     element of an array whose member NAME has the text VALUE, as a parent and as the final
//     key of every operation ("~1" writes a "/" in VALUE);
//   - "add" into an array that already holds an equal element does nothing; "replace" that
//     would make a second copy removes the replaced element instead; "move" and "copy" add by
//     the "add" rule;
//   - "add" and "remove" take negative array indices, counted from the end;
//   - "remove" may be told to ignore a member or element that is not there;
//   - "replace" creates a missing object member; "add" without "value" adds null;
//   - equality sets an object's "timestampUTC" member aside, compares strings by their
//     characters and other scalars by their text.
// Paths to the whole document ("") are not supported, and the document must be an object or
// an array (an array only when "[" is its first byte) without a member name given twice in
// any object. A document is never patched beyond the size at which the program would refuse
// to read it back (json::kMaxFileSize).
//
// The output keeps what the patch did not touch: every scalar comes out with its own text
// (1.0, 1e2, 12345678901234567890 and string escapes as written), only re-indented.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/format/format.h"
#include "common/json/json.h"

namespace kestrane::jsonpatch {

// One operation of a patch: its members as raw JSON texts, read when the operation runs.
class Operation {
 public:
  // The "op" text, or "unknown" when it is missing or not a string.
  std::string Kind() const;
  // The "path" and "from" texts, their "~" escapes checked. Missing (or null): "operation
  // missing path field" and "operation, missing from field" (missing value).
  Result<std::string> Path() const;
  Result<std::string> From() const;
  // The raw text of a member ("null" for JSON null), or nothing when it is absent.
  std::optional<std::string_view> Member(std::string_view name) const;

  // map[from:"/a" op:"move" path:"/b"]: each member with its JSON text, in name order.
  void FormatTo(std::string& out, const FormatSpec& spec) const;

 private:
  friend class PatchDecoder;
  std::vector<std::pair<std::string, std::string_view>> members_;  // sorted by name
};

// A decoded patch: the operations in order. Cheap to copy; copies share the patch text.
class Patch {
 public:
  const std::vector<Operation>& Operations() const { return operations_; }

  // The operations as a list: [map[op:"add" path:"/a" value:1] ...].
  void FormatTo(std::string& out, const FormatSpec& spec) const;

 private:
  friend class PatchDecoder;
  std::shared_ptr<const std::string> bytes_;
  std::vector<Operation> operations_;
};

// Reads a patch: a JSON list of objects. Fails with the JSON syntax error (with its byte
// offset), or when the text is not a list or an element is not an object.
Result<Patch> DecodePatch(std::string_view bytes);

struct ApplyOptions {
  // Makes every failure of the final removal of "remove" (missing member, index out of range,
  // no match for a key expression) a success that changes nothing.
  bool allowMissingPathOnRemove = false;
  // The most bytes that the "copy" operations of one patch may add together; 0 means no limit.
  std::int64_t accumulatedCopySizeLimit = 0;
  // The longest patched text: a "copy" that makes the document larger fails, and so does a
  // result whose text would be longer. Copies share their parts, so a few copies of copies
  // stand for a text of any length.
  std::size_t maxDocumentBytes = json::kMaxFileSize;
};

// Applies the operations in order to one in-memory document and returns its text, written by
// Serialize (writer.h) with `indent` per level. The first failing operation ends the call with
// its error. An empty document, text that is not JSON, a document that is not an object or an
// array and one with a member name given twice are refused, as is any result nested deeper
// than text::kMaxDepth levels or longer than options.maxDocumentBytes.
Result<std::string> Apply(const Patch& patch, std::string_view document, std::string_view indent,
                          const ApplyOptions& options);

class LazyNode;
class Container;

// A document patched several times and written once. Its text is checked and read once, and
// every patch works on the same in-memory tree, so many patches of one large file cost little
// more than one Apply. A patch that fails leaves the document as it was before that patch.
class Document {
 public:
  // Refuses what Apply refuses: an empty text, text that is not JSON, a document that is not an
  // object or an array, and one with a member name given twice.
  static Result<Document> Read(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Applies the operations of `patch` in order, as Apply does. The first failing operation
  // ends the call with its error, and the patch's earlier operations are undone.
  Error Apply(const Patch& patch, const ApplyOptions& options);

  // The document's text as Apply writes it, with `indent` per level; refused when it would be
  // longer than `limit` bytes.
  Result<std::string> Serialize(std::string_view indent, std::size_t limit = json::kMaxFileSize) const;

 private:
  explicit Document(std::shared_ptr<const std::string> text);
  // Builds the tree from the text anew.
  Error Open();

  std::shared_ptr<const std::string> text_;
  std::unique_ptr<LazyNode> root_;
  Container* top_ = nullptr;
  // Every patch applied so far with its options: the tree points into their bytes, and a failed
  // patch is undone by reading the text again and applying them once more.
  std::vector<std::pair<Patch, ApplyOptions>> applied_;
};

// Apply with the allow-missing flag for "remove" and no copy limit.
Result<std::string> ApplyIndentAllowRemove(const Patch& patch, std::string_view document, std::string_view indent,
                                           bool allowMissingPathOnRemove);

}  // namespace kestrane::jsonpatch
