// The in-memory document of the patch engine. A value stays the raw text it was read from
// until an operation has to look inside it; only then is it split into an object or array
// container, one level at a time. Untouched subtrees are never taken apart, so they cost
// nothing but their bytes, and every scalar keeps the text it was written with.
//
// Raw texts are views: the document and patch bytes they point into must outlive the nodes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/jsonpatch/json_text.h"

namespace kestrane::jsonpatch {

class PartialDoc;
class PartialArray;

// One JSON value: null, a raw (checked, trimmed) text, or a parsed object or array.
class LazyNode {
 public:
  LazyNode();  // JSON null
  // `raw` must have passed text::Validate and be trimmed; "null" makes a null node.
  explicit LazyNode(std::string_view raw);
  LazyNode(LazyNode&&) noexcept;
  LazyNode& operator=(LazyNode&&) noexcept;
  ~LazyNode();

  bool IsNull() const { return raw_.empty() && !doc_ && !ary_; }
  // What the node holds, parsed or not.
  text::Kind kind() const;
  bool IsArray() const { return kind() == text::Kind::kArray; }

  // The node as a container, parsed on first use and kept parsed. Fails, naming the node's
  // kind, when it is not an object (an array). The pointer lives as long as the node.
  Result<PartialDoc*> intoDoc();
  Result<PartialArray*> intoAry();

  // The raw text of a node that has not been parsed (empty once parsed, and for null).
  std::string_view raw() const { return raw_; }
  const PartialDoc* doc() const { return doc_.get(); }
  const PartialArray* ary() const { return ary_.get(); }

  // A deep copy; parsed parts are copied, raw texts shared.
  LazyNode Clone() const;

 private:
  std::string_view raw_;
  std::unique_ptr<PartialDoc> doc_;
  std::unique_ptr<PartialArray> ary_;
};

// What every operation needs of the container that holds its target: an object's members by
// name, or an array's elements by index or key expression. A null value and an absent member
// both read as a null pointer.
class Container {
 public:
  virtual ~Container() = default;
  virtual Result<LazyNode*> get(std::string_view key) = 0;
  // "replace": the value under an existing key.
  virtual Error set(std::string_view key, LazyNode value) = 0;
  virtual Error add(std::string_view key, LazyNode value) = 0;
  // Takes the value out and returns it.
  virtual Result<LazyNode> remove(std::string_view key) = 0;
};

// An object: members sorted by name, one per name (the last of a repeated name counts).
class PartialDoc final : public Container {
 public:
  struct Member {
    std::string name;          // decoded
    std::string_view rawName;  // as written, quotes included; empty for a name from a path
    LazyNode value;
  };

  // `raw` is a checked object text.
  static std::unique_ptr<PartialDoc> Parse(std::string_view raw);

  // The member's node (a null node for a JSON null member), or null when there is none.
  LazyNode* find(std::string_view name);
  const std::vector<Member>& members() const { return members_; }
  // For reading and parsing the values in place; names must not change.
  std::vector<Member>& members() { return members_; }

  // Never fails: a missing member reads as null.
  Result<LazyNode*> get(std::string_view key) override;
  // Creates the member when it is missing.
  Error set(std::string_view key, LazyNode value) override;
  Error add(std::string_view key, LazyNode value) override;
  // "Unable to remove nonexistent key: %s" (missing value) when there is no such member.
  Result<LazyNode> remove(std::string_view key) override;

  PartialDoc Clone() const;

 private:
  std::vector<Member>::iterator lowerBound(std::string_view name);
  std::vector<Member> members_;
};

// An array. Keys are decimal indices, "-" (the end, for add), or key expressions
// {'NAME':'VALUE'} that select the first object element whose member NAME has the text VALUE
// (a string member its characters).
class PartialArray final : public Container {
 public:
  // `raw` is a checked array text.
  static std::unique_ptr<PartialArray> Parse(std::string_view raw);

  const std::vector<LazyNode>& elements() const { return elements_; }
  // For reading and parsing the elements in place.
  std::vector<LazyNode>& elements() { return elements_; }

  // Indices 0 to size-1 or a key expression; "Unable to access invalid index: %d" (invalid
  // index) outside that.
  Result<LazyNode*> get(std::string_view key) override;
  // As get selects; when another element equals the value, the selected one is removed so the
  // array keeps a single copy.
  Error set(std::string_view key, LazyNode value) override;
  // Does nothing when an element already equals the value. Otherwise inserts at the index
  // (0 to size, negative from the end with -1 appending), at "-", or before the element a key
  // expression selects.
  Error add(std::string_view key, LazyNode value) override;
  // Index 0 to size-1, negative from the end with -1 the last, or a key expression.
  Result<LazyNode> remove(std::string_view key) override;

  PartialArray Clone() const;

 private:
  // The position a reading key (index or key expression) names.
  Result<size_t> readIndex(std::string_view key);
  // The first element equal to `value` other than the one at `except`, or npos.
  size_t findEqual(LazyNode& value, size_t except);

  std::vector<LazyNode> elements_;
};

// The index of the first element that a key expression {'NAME':'VALUE'} selects. Fails with
// "Invalid key element found: %s" (invalid state) for a key of another form, "Broken element at
// index %d: %s" (missing value) at an element that is neither object, array nor null, and "No
// documents found matching search expression: %s" (missing value) when nothing matches.
Result<size_t> FindByKeyExpression(std::vector<LazyNode>& elements, std::string_view key);

// The patch engine's equality: objects by their members with "timestampUTC" set aside, arrays
// element by element, strings by their characters ("R&D" equals "R\u0026D"), other scalars by
// their texts (so 1 and 1.0 differ); a null pointer stands for JSON null. Parses the containers it compares, and changes nothing else.
bool Equal(LazyNode* a, LazyNode* b);

}  // namespace kestrane::jsonpatch
