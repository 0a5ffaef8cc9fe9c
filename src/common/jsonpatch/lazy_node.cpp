/*
 * Implements the lazily parsed tree that the patch engine edits. A LazyNode holds its raw text
 * until intoDoc or intoAry first parses it into a PartialDoc or PartialArray; after that the raw
 * text is cleared and the parsed form is its content, while nodes that are never reached stay
 * text. PartialDoc keeps its members sorted by decoded name for binary search. PartialArray keeps
 * elements in order and resolves keys given either as indices or as {'NAME':'VALUE'} expressions.
 * EqualAt compares nodes structurally, and array set and add use it to avoid storing an element
 * twice.
 */
#include "common/jsonpatch/lazy_node.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/jsonpatch/errors.h"
#include "common/jsonpatch/writer.h"

namespace kestrane::jsonpatch {
namespace {

// Document comparison ignores this member, so two documents that differ only in it are equal.
constexpr std::string_view kTimestampMember = "timestampUTC";

Error NotA(std::string_view wanted, const LazyNode& node) {
  // Reading a string as an object, for example, gives "cannot read a JSON string as an object".
  return Errorf("cannot read a JSON %s as an %s", text::KindName(node.kind()), wanted);
}

// An array index as written in a path: decimal, an optional sign, leading zeros allowed.
Result<std::int64_t> ParseIndex(std::string_view key) {
  std::string_view digits = key;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("parsing %q: invalid syntax", key);
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return Errorf("parsing %q: value out of range", key);
    value = value * 10 + digit;
  }
  // Unsigned negation followed by the cast yields the negative value; 2^63 becomes INT64_MIN.
  return negative ? static_cast<std::int64_t>(-value) : static_cast<std::int64_t>(value);
}

Error InvalidIndex(std::int64_t index) { return Wrapf(ErrInvalidIndex(), "Unable to access invalid index: %d", index); }

bool IsKeyExpression(std::string_view key) { return !key.empty() && key[0] == '{'; }

struct KeyExpression {
  std::string_view name;
  std::string_view value;
};

// {'NAME':'VALUE'} with blanks allowed around the colon. NAME is as long as it can be, so the
// split is at the last quote-colon-quote.
std::optional<KeyExpression> ParseKeyExpression(std::string_view key) {
  if (key.size() < 4 || key.substr(0, 2) != "{'" || key.substr(key.size() - 2) != "'}") return std::nullopt;
  const std::string_view inner = key.substr(2, key.size() - 4);
  for (size_t quote = inner.size(); quote-- > 0;) {
    if (inner[quote] != '\'') continue;
    size_t at = text::SkipBlanks(inner, quote + 1);
    if (at >= inner.size() || inner[at] != ':') continue;
    at = text::SkipBlanks(inner, at + 1);
    if (at >= inner.size() || inner[at] != '\'') continue;
    return KeyExpression{inner.substr(0, quote), inner.substr(at + 1)};
  }
  return std::nullopt;
}

// The member's text as a key expression compares it: a string's characters, escapes resolved
// (the program writes "&" as \u0026, and a file it wrote must still match); other values their
// JSON text without the quotes at either end. So "abc", 5 and true match abc, 5 and true.
std::string MatchText(const LazyNode& node) {
  // Only strings have quotes that belong to the syntax. A node with no raw text has been parsed
  // into an object or array, so its compact form is used.
  if (node.kind() == text::Kind::kString && !node.raw().empty()) return text::DecodeString(node.raw());
  std::string textOf = node.raw().empty() ? Compact(node) : std::string(node.raw());
  const size_t begin = textOf.find_first_not_of('"');
  // A text made only of quotes matches the empty value.
  if (begin == std::string::npos) return {};
  const size_t end = textOf.find_last_not_of('"');
  return textOf.substr(begin, end - begin + 1);
}

// Declared ahead because EqualDocs and EqualArrays recurse through it.
bool EqualAt(LazyNode* a, LazyNode* b);

bool EqualDocs(PartialDoc& a, PartialDoc& b) {
  // The timestamp is left out of the count, so {a, timestampUTC} and {a} have the same size.
  const auto count = [](PartialDoc& doc) { return doc.members().size() - (doc.find(kTimestampMember) ? 1 : 0); };
  if (count(a) != count(b)) return false;
  for (auto& member : a.members()) {
    if (member.name == kTimestampMember) continue;
    LazyNode* other = b.find(member.name);
    // With equal counts, finding every member of a in b also covers every member of b.
    if (other == nullptr || !EqualAt(&member.value, other)) return false;
  }
  return true;
}

bool EqualArrays(PartialArray& a, PartialArray& b) {
  auto& left = a.elements();
  auto& right = b.elements();
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!EqualAt(&left[i], &right[i])) return false;
  }
  return true;
}

bool EqualAt(LazyNode* a, LazyNode* b) {
  const bool aNull = a == nullptr || a->IsNull();
  const bool bNull = b == nullptr || b->IsNull();
  // A missing node and a JSON null are equal to each other and to nothing else.
  if (aNull || bNull) return aNull && bNull;
  const text::Kind kind = a->kind();
  if (kind != b->kind()) return false;
  // Comparison parses both sides in place, which is why the nodes are not const. The kind check
  // guarantees that intoDoc succeeds.
  if (kind == text::Kind::kObject) return EqualDocs(**a->intoDoc(), **b->intoDoc());
  if (kind == text::Kind::kArray) return EqualArrays(**a->intoAry(), **b->intoAry());
  // Strings by their characters: the file may have been written with other escapes ("&" as
  // \u0026) than the patch uses. Numbers by their text, so 1 and 1.0 differ.
  if (kind == text::Kind::kString) return text::CompareLiterals(a->raw(), b->raw()) == 0;
  return a->raw() == b->raw();
}

}  // namespace

// LazyNode

LazyNode::LazyNode() = default;
// The text "null" is stored as an empty view, which KindOf reads as kNull, so a null and an empty
// node look alike.
LazyNode::LazyNode(std::string_view raw) : raw_(raw == "null" ? std::string_view() : raw) {}
LazyNode::LazyNode(LazyNode&&) noexcept = default;
LazyNode& LazyNode::operator=(LazyNode&&) noexcept = default;
LazyNode::~LazyNode() = default;

text::Kind LazyNode::kind() const {
  // After parsing, raw_ is empty, so the parsed pointers must be checked before the text.
  if (doc_) return text::Kind::kObject;
  if (ary_) return text::Kind::kArray;
  return text::KindOf(raw_);
}

Result<PartialDoc*> LazyNode::intoDoc() {
  if (doc_) return doc_.get();
  if (kind() != text::Kind::kObject) return NotA("object", *this);
  // The parsed form is cached and the text cleared, so later calls return the same object and a
  // node never holds both.
  doc_ = PartialDoc::Parse(raw_);
  raw_ = {};
  return doc_.get();
}

Result<PartialArray*> LazyNode::intoAry() {
  if (ary_) return ary_.get();
  if (kind() != text::Kind::kArray) return NotA("array", *this);
  ary_ = PartialArray::Parse(raw_);
  raw_ = {};
  return ary_.get();
}

LazyNode LazyNode::Clone() const {
  LazyNode copy;
  copy.raw_ = raw_;
  // Parsed children are deep-copied, so edits to the copy do not reach the original.
  if (doc_) copy.doc_ = std::make_unique<PartialDoc>(doc_->Clone());
  if (ary_) copy.ary_ = std::make_unique<PartialArray>(ary_->Clone());
  return copy;
}

// PartialDoc

std::unique_ptr<PartialDoc> PartialDoc::Parse(std::string_view raw) {
  auto doc = std::make_unique<PartialDoc>();
  text::ForEachMember(raw, [&](std::string_view rawName, std::string_view rawValue) {
    doc->members_.push_back(Member{text::DecodeString(rawName), rawName, LazyNode(rawValue)});
  });
  auto& members = doc->members_;
  const auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
  const auto notAfter = [](const Member& a, const Member& b) { return a.name >= b.name; };
  // The sort is skipped when names are already strictly increasing. notAfter finds the first pair
  // that is equal or descending.
  if (std::adjacent_find(members.begin(), members.end(), notAfter) != members.end()) {
    // Out of order or repeated: sort, and of a repeated name keep the last, as a decoder that
    // fills a map would.
    std::stable_sort(members.begin(), members.end(), byName);
    std::vector<Member> unique;
    unique.reserve(members.size());
    for (auto& member : members) {
      if (!unique.empty() && unique.back().name == member.name) unique.back() = std::move(member);
      else unique.push_back(std::move(member));
    }
    members = std::move(unique);
  }
  return doc;
}

std::vector<PartialDoc::Member>::iterator PartialDoc::lowerBound(std::string_view name) {
  return std::lower_bound(members_.begin(), members_.end(), name,
                          [](const Member& member, std::string_view wanted) { return member.name < wanted; });
}

LazyNode* PartialDoc::find(std::string_view name) {
  auto it = lowerBound(name);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Result<LazyNode*> PartialDoc::get(std::string_view key) {
  LazyNode* node = find(key);
  // A null member reads as absent, without an error.
  return node == nullptr || node->IsNull() ? nullptr : node;
}

// On an object, set and add both replace or insert.
Error PartialDoc::set(std::string_view key, LazyNode value) { return add(key, std::move(value)); }

Error PartialDoc::add(std::string_view key, LazyNode value) {
  auto it = lowerBound(key);
  if (it != members_.end() && it->name == key) it->value = std::move(value);
  else members_.insert(it, Member{std::string(key), {}, std::move(value)});
  return nullptr;
}

Result<LazyNode> PartialDoc::remove(std::string_view key) {
  auto it = lowerBound(key);
  if (it == members_.end() || it->name != key) return Wrapf(ErrMissing(), "Unable to remove nonexistent key: %s", key);
  LazyNode removed = std::move(it->value);
  members_.erase(it);
  return removed;
}

PartialDoc PartialDoc::Clone() const {
  PartialDoc copy;
  copy.members_.reserve(members_.size());
  for (const auto& member : members_) copy.members_.push_back(Member{member.name, member.rawName, member.value.Clone()});
  return copy;
}

// PartialArray

std::unique_ptr<PartialArray> PartialArray::Parse(std::string_view raw) {
  auto ary = std::make_unique<PartialArray>();
  text::ForEachElement(raw, [&](std::string_view rawValue) { ary->elements_.emplace_back(rawValue); });
  return ary;
}

// An index must name an existing element; unlike add and remove, negative values are refused here.
Result<size_t> PartialArray::readIndex(std::string_view key) {
  if (IsKeyExpression(key)) return FindByKeyExpression(elements_, key);
  Result<std::int64_t> index = ParseIndex(key);
  if (!index.ok()) return index.error();
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= elements_.size()) return InvalidIndex(*index);
  return static_cast<size_t>(*index);
}

size_t PartialArray::findEqual(LazyNode& value, size_t except) {
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i != except && EqualAt(&elements_[i], &value)) return i;
  }
  // npos is the largest size_t, so it can never be a real position. `except` skips the element
  // being replaced.
  return std::string_view::npos;
}

Result<LazyNode*> PartialArray::get(std::string_view key) {
  Result<size_t> index = readIndex(key);
  if (!index.ok()) return index.error();
  LazyNode& node = elements_[*index];
  return node.IsNull() ? nullptr : &node;
}

Error PartialArray::set(std::string_view key, LazyNode value) {
  Result<size_t> index = readIndex(key);
  if (!index.ok()) return index.error();
  // If another element already equals the new value, the target is dropped rather than kept as a
  // duplicate. For ["a","b"], setting index 1 to "a" leaves ["a"].
  if (findEqual(value, *index) != std::string_view::npos) {
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(*index));
  } else {
    elements_[*index] = std::move(value);
  }
  return nullptr;
}

Error PartialArray::add(std::string_view key, LazyNode value) {
  // An element that is already there is not added twice, whatever the key says.
  if (findEqual(value, std::string_view::npos) != std::string_view::npos) return nullptr;
  // "-" and the default both append at the end.
  size_t position = elements_.size();
  if (IsKeyExpression(key)) {
    Result<size_t> found = FindByKeyExpression(elements_, key);
    if (!found.ok()) return found.error();
    // With a key expression, the value is inserted before the matching element.
    position = *found;
  } else if (key != "-") {
    Result<std::int64_t> index = ParseIndex(key);
    if (!index.ok()) return Wrapf(index.error(), "value was not a proper array index: '%s'", key);
    // Negative indices count from the end of the array as it is after the insertion.
    const auto length = static_cast<std::int64_t>(elements_.size()) + 1;
    if (*index >= length || *index < -length) return InvalidIndex(*index);
    // With 3 elements the length is 4: key -1 gives position 3 (an append), -4 gives 0, and 4
    // fails.
    position = static_cast<size_t>(*index < 0 ? *index + length : *index);
  }
  elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(position), std::move(value));
  return nullptr;
}

Result<LazyNode> PartialArray::remove(std::string_view key) {
  size_t position = 0;
  if (IsKeyExpression(key)) {
    Result<size_t> found = FindByKeyExpression(elements_, key);
    if (!found.ok()) return found.error();
    position = *found;
  } else {
    Result<std::int64_t> index = ParseIndex(key);
    if (!index.ok()) return index.error();
    const auto length = static_cast<std::int64_t>(elements_.size());
    if (*index >= length || *index < -length) return InvalidIndex(*index);
    // Here negatives count from the current end: with 3 elements, -1 removes index 2.
    position = static_cast<size_t>(*index < 0 ? *index + length : *index);
  }
  LazyNode removed = std::move(elements_[position]);
  elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

PartialArray PartialArray::Clone() const {
  PartialArray copy;
  copy.elements_.reserve(elements_.size());
  for (const auto& element : elements_) copy.elements_.push_back(element.Clone());
  return copy;
}

// Returns the first object element whose NAME member is not null and whose match text equals
// VALUE. Null and array elements are skipped; any other scalar fails intoDoc and ends the search
// with an error. Every object visited is parsed in place.
Result<size_t> FindByKeyExpression(std::vector<LazyNode>& elements, std::string_view key) {
  const std::optional<KeyExpression> expression = ParseKeyExpression(key);
  if (!expression) return Wrapf(ErrInvalidState(), "Invalid key element found: %s", key);
  for (size_t i = 0; i < elements.size(); ++i) {
    LazyNode& element = elements[i];
    if (element.IsNull() || element.IsArray()) continue;
    Result<PartialDoc*> doc = element.intoDoc();
    if (!doc.ok()) return Wrapf(ErrMissing(), "Broken element at index %d: %s", i, doc.error());
    LazyNode* member = (*doc)->find(expression->name);
    if (member != nullptr && !member->IsNull() && MatchText(*member) == expression->value) return i;
  }
  return Wrapf(ErrMissing(), "No documents found matching search expression: %s", key);
}

bool Equal(LazyNode* a, LazyNode* b) { return EqualAt(a, b); }

}  // namespace kestrane::jsonpatch
