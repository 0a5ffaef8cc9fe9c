/*
 * Decodes JSON Patch texts into operations and applies them to a lazily parsed document.
 * PatchDecoder validates the patch bytes, copies them into a shared string, and stores each
 * operation's members as sorted name/raw-text pairs that point into that copy; the Patch owns the
 * copy. Apply and Document both start with TopOf, which validates the document and opens its top
 * container. They then call ApplyAll, which runs the operations in order through one Applier and
 * stops at the first error. Applier resolves each path with findObject to a holding Container and
 * key, then calls that container's add, set, get or remove; Document also records each applied
 * patch so it can reread its text and replay them after a failure.
 */
#include "common/jsonpatch/patch.h"

#include <algorithm>

#include "common/jsonpatch/errors.h"
#include "common/jsonpatch/json_text.h"
#include "common/jsonpatch/lazy_node.h"
#include "common/jsonpatch/writer.h"

namespace kestrane::jsonpatch {

// Builds patches; the friend of Operation and Patch that fills them.
class PatchDecoder {
 public:
  // Validation runs on the caller's bytes, and the views gathered below point into `owned`.
  // `owned` is moved into the patch only after every element has proved to be an object, so a
  // failed decode hands out no views.
  static Result<Patch> Decode(std::string_view bytes) {
    if (Error err = text::Validate(bytes)) return err;
    Patch patch;
    auto owned = std::make_shared<const std::string>(bytes);
    const std::string_view list = text::Trim(*owned);
    if (text::KindOf(list) != text::Kind::kArray)
      return Errorf("a patch is a list of operations, not a JSON %s", text::KindName(text::KindOf(list)));
    Error failure;
    size_t index = 0;
    // ForEachElement cannot be stopped, so once `failure` is set the callback does nothing for the
    // remaining elements. `index` counts decoded operations, which equals the element's position
    // until the first failure; for [{"op":"add"}, 3] the error names operation 1.
    text::ForEachElement(list, [&](std::string_view element) {
      if (failure) return;
      if (text::KindOf(element) != text::Kind::kObject) {
        failure = Errorf("patch operation %d is a JSON %s, not an object", index,
                         text::KindName(text::KindOf(element)));
        return;
      }
      patch.operations_.push_back(DecodeOperation(element));
      ++index;
    });
    if (failure) return failure;
    patch.bytes_ = std::move(owned);
    return patch;
  }

 private:
  // Members are kept sorted by decoded name so that Operation::Member can binary search them,
  // while values stay raw views. For example, {"path":"/a","op":"add"} is stored as op then path.
  static Operation DecodeOperation(std::string_view object) {
    Operation operation;
    auto& members = operation.members_;
    text::ForEachMember(object, [&](std::string_view rawName, std::string_view rawValue) {
      std::string name = text::DecodeString(rawName);
      auto it = std::lower_bound(members.begin(), members.end(), name,
                                 [](const auto& member, const std::string& wanted) { return member.first < wanted; });
      // A repeated member: the last one counts.
      if (it != members.end() && it->first == name) it->second = rawValue;
      else members.insert(it, {std::move(name), rawValue});
    });
    return operation;
  }
};

namespace {

// RFC 6901 allows "~" only as "~0" and "~1".
Error CheckEscapes(const std::string& pointer) {
  // For example, "/a~2" fails, "/a~" fails because the tilde ends the pointer, and "/a~01" passes.
  for (size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))
      return Errorf("invalid \"~\" escape in JSON pointer %q: only ~0 and ~1 are allowed", pointer);
  }
  return nullptr;
}

// One piece of a path: "~1" stands for "/", then "~0" for "~".
std::string DecodePatchKey(std::string_view piece) {
  // Pairs are read left to right, so "~01" becomes "~1" and not "/": the "~0" is consumed first
  // and the "1" is copied as is. Any other tilde is also copied as it stands.
  std::string key;
  key.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '~' && i + 1 < piece.size() && (piece[i + 1] == '0' || piece[i + 1] == '1')) {
      key += piece[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      key += piece[i];
    }
  }
  return key;
}

// An absent member and a JSON null both give ErrMissing wrapped with `missing`, and a non-string
// is refused with its kind. A string has its JSON escapes decoded first and is then checked for
// pointer escapes.
Result<std::string> PointerMember(const Operation& op, std::string_view name, std::string_view missing) {
  const std::optional<std::string_view> raw = op.Member(name);
  if (!raw || *raw == "null") return Wrap(ErrMissing(), std::string(missing));
  if (text::KindOf(*raw) != text::Kind::kString)
    return Errorf("%s is a JSON %s, not a string", name, text::KindName(text::KindOf(*raw)));
  std::string pointer = text::DecodeString(*raw);
  if (Error err = CheckEscapes(pointer)) return err;
  return pointer;
}

// The operation's "value" as a node: null when it is absent.
LazyNode ValueOf(const Operation& op) {
  const std::optional<std::string_view> raw = op.Member("value");
  // A "value" of null also yields a null node, because LazyNode turns "null" into null. Absent and
  // null are therefore alike from here on, and callers that must tell them apart check
  // op.Member("value") themselves.
  return raw ? LazyNode(*raw) : LazyNode();
}

// Where a path leads: the container that holds its target, the target's key in it, and how
// many containers enclose the target (the root counts as one).
struct Location {
  // Stays null when the path does not resolve; locate treats that as the sign of a missing path.
  Container* holder = nullptr;
  std::string key;
  int depth = 0;
  std::string pointer;  // the path as the operation gave it
};

// Runs the operations of one patch against one document.
class Applier {
 public:
  // `top` is the container of `document`, the node at the top.
  Applier(const LazyNode& document, Container& top, const ApplyOptions& options)
      : document_(document), root_(top), options_(options) {}

  Error Run(const Operation& op) {
    const std::string kind = op.Kind();
    if (kind == "add") return Add(op);
    if (kind == "remove") return Remove(op);
    if (kind == "replace") return Replace(op);
    if (kind == "move") return Move(op);
    if (kind == "copy") return Copy(op);
    if (kind == "test") return Test(op);
    return Errorf("Unexpected kind: %s", kind);
  }

 private:
  // The container that holds the target of `path`, or no holder when a parent is missing,
  // null, or neither an object nor an array, and for paths that do not start with "/" (the
  // empty path, the whole document, included).
  Location findObject(std::string_view path) {
    // Trace for "/a/b": the piece "a" is read from the root and parsed in place, depth becomes 2,
    // and then "b", the last piece, is returned as the key with a's container as holder and depth
    // 2. "/" gives the root as holder with an empty key. Each parent is parsed as the walk passes
    // it and stays parsed even if the operation later fails.
    Location location;
    if (path.empty() || path[0] != '/') return location;
    Container* current = &root_;
    int depth = 1;
    size_t start = 1;
    for (;;) {
      const size_t slash = path.find('/', start);
      std::string piece = DecodePatchKey(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
      if (slash == std::string_view::npos) {
        location.holder = current;
        location.key = std::move(piece);
        location.depth = depth;
        return location;
      }
      Result<LazyNode*> next = current->get(piece);
      if (!next.ok() || *next == nullptr) return location;
      LazyNode* node = *next;
      // A string or number parent is not an array, so it goes to intoDoc, which fails, and the
      // walk ends with no holder.
      if (node->IsArray()) {
        Result<PartialArray*> ary = node->intoAry();
        if (!ary.ok()) return location;
        current = *ary;
      } else {
        Result<PartialDoc*> doc = node->intoDoc();
        if (!doc.ok()) return location;
        current = *doc;
      }
      ++depth;
      start = slash + 1;
    }
  }

  // Keeps every walk over the document within its recursion budget.
  static Error CheckDepth(const Location& at, const LazyNode& value) {
    // For example, a target at depth 3 and a value whose NestingDepth is 2 give 5, which is
    // compared against text::kMaxDepth.
    if (at.depth + NestingDepth(value) > text::kMaxDepth)
      return Errorf("the patched document would nest deeper than %d levels", text::kMaxDepth);
    return nullptr;
  }

  static Error AddAt(const Location& at, LazyNode value) {
    if (Error err = CheckDepth(at, value)) return err;
    return at.holder->add(at.key, std::move(value));
  }

  // Resolves an operation's "path" or "from": `unreadable` wraps a member that cannot be read,
  // `missingFormat` (given the pointer) reports a path that does not resolve.
  Result<Location> locate(Result<std::string> pointer, std::string_view unreadable, std::string_view missingFormat) {
    // Two kinds of failure are kept apart: a member that cannot be read keeps its own error under
    // `unreadable`, and a path that does not resolve becomes ErrMissing formatted with the
    // pointer.
    if (!pointer.ok()) return Wrap(pointer.error(), std::string(unreadable));
    Location at = findObject(*pointer);
    if (!at.holder) return Wrapf(ErrMissing(), missingFormat, *pointer);
    at.pointer = std::move(*pointer);
    return at;
  }

  Error Add(const Operation& op) {
    Result<Location> at = locate(op.Path(), "add operation failed to decode path",
                                 "add operation does not apply: doc is missing path: \"%s\"");
    if (!at.ok()) return at.error();
    if (Error err = AddAt(*at, ValueOf(op))) return Wrapf(err, "error in add for path: '%s'", at->pointer);
    return nullptr;
  }

  Error Remove(const Operation& op) {
    Result<Location> at = locate(op.Path(), "remove operation failed to decode path",
                                 "remove operation does not apply: doc is missing path: \"%s\"");
    if (!at.ok()) return at.error();
    // allowMissingPathOnRemove only excuses a failed remove in a resolved holder. A path whose
    // parents are missing has already failed in locate.
    Result<LazyNode> removed = at->holder->remove(at->key);
    if (!removed.ok() && !options_.allowMissingPathOnRemove)
      return Wrapf(removed.error(), "error in remove for path: '%s'", at->pointer);
    return nullptr;
  }

  Error Replace(const Operation& op) {
    Result<Location> at = locate(op.Path(), "replace operation failed to decode path",
                                 "replace operation does not apply: doc is missing path: %s");
    if (!at.ok()) return at.error();
    // PartialDoc::get never fails, so this check only stops array keys that select nothing. A
    // missing object member is then created by set.
    if (!at->holder->get(at->key).ok())
      return Wrapf(ErrMissing(), "replace operation does not apply: doc is missing key: %s", at->pointer);
    // Unlike "add", a replacement needs its value (RFC 6902).
    Error err;
    // Once `err` is set, the remaining steps are skipped in order: missing value, then depth, then
    // set. ValueOf still runs, which is harmless.
    if (!op.Member("value")) err = Wrap(ErrMissing(), "operation missing value field");
    LazyNode value = ValueOf(op);
    if (!err) err = CheckDepth(*at, value);
    if (!err) err = at->holder->set(at->key, std::move(value));
    if (err) return Wrapf(err, "error in replace for path: '%s'", at->pointer);
    return nullptr;
  }

  Error Move(const Operation& op) {
    Result<Location> source = locate(op.From(), "move operation failed to decode from",
                                     "move operation does not apply: doc is missing from path: %s");
    if (!source.ok()) return source.error();
    // Reading first applies the reading rules (no negative index) before anything is taken out.
    if (Result<LazyNode*> got = source->holder->get(source->key); !got.ok())
      return Wrapf(got.error(), "error in move for path: '%s'", source->key);
    // The value is taken out before the target is located, so the target path is resolved in the
    // document without it. If the target then fails, the value is already gone from the tree.
    Result<LazyNode> value = source->holder->remove(source->key);
    if (!value.ok()) return Wrapf(value.error(), "error in move for path: '%s'", source->key);

    Result<Location> target = locate(op.Path(), "move operation failed to decode path",
                                     "move operation does not apply: doc is missing destination path: %s");
    if (!target.ok()) return target.error();
    if (Error err = AddAt(*target, std::move(*value))) return Wrapf(err, "error in move for path: '%s'", target->pointer);
    return nullptr;
  }

  Error Copy(const Operation& op) {
    Result<Location> source = locate(op.From(), "copy operation failed to decode from",
                                     "copy operation does not apply: doc is missing from path: %s");
    if (!source.ok()) return source.error();
    Result<LazyNode*> value = source->holder->get(source->key);
    if (!value.ok()) return Wrapf(value.error(), "error in copy for from: '%s'", source->pointer);

    Result<Location> target = locate(op.Path(), "copy operation failed to decode path",
                                     "copy operation does not apply: doc is missing destination path: %s");
    if (!target.ok()) return target.error();
    // Only a copy can make the document larger than the texts it was read from; measured before
    // the copy is made, so that copies of copies never take more memory than the limit.
    const size_t limit = options_.maxDocumentBytes;
    // A null source skips the size check because there is nothing to copy, and the copy then adds
    // a null node.
    if (*value != nullptr && SizeOf(document_, limit) + SizeOf(**value, limit) > limit)
      return Errorf("Unable to complete the copy, the patched document would be larger than %d bytes", limit);
    LazyNode copy = *value ? (*value)->Clone() : LazyNode();
    // `copied_` adds up across every copy in one patch, since ApplyAll builds one Applier per
    // patch. With a limit of 100, two copies of 60 compact bytes pass at 60 and fail at 120.
    if (options_.accumulatedCopySizeLimit > 0) {
      copied_ += static_cast<std::int64_t>(Compact(copy).size());
      if (copied_ > options_.accumulatedCopySizeLimit)
        return Errorf("Unable to complete the copy, the accumulated size increase of copy is %d, exceeding the limit %d",
                      copied_, options_.accumulatedCopySizeLimit);
    }
    if (Error err = AddAt(*target, std::move(copy))) return Wrap(err, "error while adding value during copy");
    return nullptr;
  }

  Error Test(const Operation& op) {
    Result<Location> at = locate(op.Path(), "test operation failed to decode path",
                                 "test operation does not apply: is missing path: %s");
    if (!at.ok()) return at.error();
    Result<LazyNode*> actual = at->holder->get(at->key);
    if (!actual.ok()) return Wrapf(actual.error(), "error in test for path: '%s'", at->pointer);
    LazyNode wanted = ValueOf(op);
    // A test without "value" always fails. A null value is passed as nullptr, so it matches a JSON
    // null member and also a missing object member, which get reports as nullptr.
    const bool passed = op.Member("value") && Equal(*actual, wanted.IsNull() ? nullptr : &wanted);
    if (!passed) return Wrapf(ErrTestFailed(), "testing value %s failed", at->pointer);
    return nullptr;
  }

  const LazyNode& document_;
  Container& root_;
  ApplyOptions options_;
  std::int64_t copied_ = 0;
};

}  // namespace

// A missing or non-string "op" gives "unknown", which Run then reports as an unexpected kind.
std::string Operation::Kind() const {
  const std::optional<std::string_view> raw = Member("op");
  if (!raw || text::KindOf(*raw) != text::Kind::kString) return "unknown";
  return text::DecodeString(*raw);
}

Result<std::string> Operation::Path() const { return PointerMember(*this, "path", "operation missing path field"); }

Result<std::string> Operation::From() const { return PointerMember(*this, "from", "operation, missing from field"); }

// The binary search relies on the order DecodeOperation keeps. The result is the raw text, so a
// string value still has its quotes.
std::optional<std::string_view> Operation::Member(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view wanted) { return member.first < wanted; });
  if (it == members_.end() || it->first != name) return std::nullopt;
  return it->second;
}

// Members print in name order with values as written, for example map[op:"add" path:"/a"].
void Operation::FormatTo(std::string& out, const FormatSpec&) const {
  out += "map[";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ' ';
    out += members_[i].first;
    out += ':';
    out += members_[i].second;
  }
  out += ']';
}

void Patch::FormatTo(std::string& out, const FormatSpec& spec) const {
  out += '[';
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (i > 0) out += ' ';
    operations_[i].FormatTo(out, spec);
  }
  out += ']';
}

Result<Patch> DecodePatch(std::string_view bytes) { return PatchDecoder::Decode(bytes); }

namespace {

// The container at the top of `document`, whose trimmed text `root` holds.
Result<Container*> TopOf(std::string_view document, LazyNode& root) {
  // The empty check comes before Validate so that an empty document gets its own message.
  if (document.empty()) return NewError("the document to patch is empty");
  // A name given twice would lose one of its values when the document is written back.
  if (Error err = text::Validate(document, text::DuplicateKeys::kRefused)) return err;
  // An array only when "[" is the very first byte; everything else must be an object.
  root = LazyNode(text::Trim(document));
  // The check reads the untrimmed first byte, so " [1]" with a leading space is not taken as an
  // array and fails the object check below.
  if (document[0] == '[') {
    Result<PartialArray*> ary = root.intoAry();
    if (!ary.ok()) return ary.error();
    return static_cast<Container*>(*ary);
  }
  if (root.kind() != text::Kind::kObject) {
    return Errorf("cannot patch a document that is a JSON %s: it must be an object or begin with \"[\"",
                  text::KindName(root.kind()));
  }
  return static_cast<Container*>(*root.intoDoc());
}

// The loop stops at the first failing operation, and the operations before it stay applied to
// `top`.
Error ApplyAll(const LazyNode& document, Container& top, const Patch& patch, const ApplyOptions& options) {
  Applier applier(document, top, options);
  for (const Operation& op : patch.Operations()) {
    if (Error err = applier.Run(op)) return err;
  }
  return nullptr;
}

}  // namespace

Result<std::string> Apply(const Patch& patch, std::string_view document, std::string_view indent,
                          const ApplyOptions& options) {
  // The nodes point into `document`, so the tree must not outlive this call; the result is
  // serialized within maxDocumentBytes.
  LazyNode root;
  Result<Container*> top = TopOf(document, root);
  if (!top.ok()) return top.error();
  if (Error err = ApplyAll(root, **top, patch, options)) return err;
  return SerializeWithin(root, indent, options.maxDocumentBytes);
}

Document::Document(std::shared_ptr<const std::string> text)
    : text_(std::move(text)), root_(std::make_unique<LazyNode>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Read(std::string text) {
  // The text lives in a shared string, so the nodes' views stay valid when the Document is moved.
  Document document(std::make_shared<const std::string>(std::move(text)));
  if (Error err = document.Open()) return err;
  return document;
}

Error Document::Open() {
  // The root is replaced before parsing, which drops the old tree; `top_` then points into the new
  // one.
  root_ = std::make_unique<LazyNode>();
  Result<Container*> top = TopOf(*text_, *root_);
  if (!top.ok()) return top.error();
  top_ = *top;
  return nullptr;
}

Error Document::Apply(const Patch& patch, const ApplyOptions& options) {
  // ApplyAll may stop partway and leave the tree half changed. Instead of undoing steps, the
  // document is reopened from its text and `applied_` is replayed; the failed patch is never
  // added, so it is not replayed.
  const Error failure = ApplyAll(*root_, *top_, patch, options);
  if (!failure) {
    applied_.emplace_back(patch, options);
    return nullptr;
  }
  // The patches applied before succeeded on this very text, so they succeed again.
  if (Error err = Open()) return err;
  for (const auto& [earlier, earlierOptions] : applied_) ApplyAll(*root_, *top_, earlier, earlierOptions).Ignore();
  return failure;
}

// Writes the current tree, parsed parts and raw texts alike, within `limit` bytes.
Result<std::string> Document::Serialize(std::string_view indent, std::size_t limit) const {
  return SerializeWithin(*root_, indent, limit);
}

Result<std::string> ApplyIndentAllowRemove(const Patch& patch, std::string_view document, std::string_view indent,
                                           bool allowMissingPathOnRemove) {
  // Every option except allowMissingPathOnRemove keeps its ApplyOptions default.
  ApplyOptions options;
  options.allowMissingPathOnRemove = allowMissingPathOnRemove;
  return Apply(patch, document, indent, options);
}

}  // namespace kestrane::jsonpatch
