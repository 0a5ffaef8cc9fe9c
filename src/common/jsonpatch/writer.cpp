#include "common/jsonpatch/writer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/json/encode.h"

namespace kestrane::jsonpatch {
namespace {

class Writer {
 public:
  // A text longer than `limit` is given up: writing stops soon after, and Over() tells.
  Writer(std::string_view indent, ScalarForm form, size_t limit) : indent_(indent), form_(form), limit_(limit) {}

  // Makes room for about the text of `node`, so that a large document is not copied as the
  // text grows: room that the text does not use is never touched.
  void Reserve(const LazyNode& node) {
    const size_t bytes = std::min(SizeOf(node, limit_), limit_);
    out_.reserve(bytes + bytes / 2 + 64);
  }

  void Node(const LazyNode& node, int depth) {
    if (over_) return;
    if (const PartialDoc* doc = node.doc()) return Doc(*doc, depth);
    if (const PartialArray* ary = node.ary()) return Ary(*ary, depth);
    if (node.IsNull()) {
      out_ += "null";
      return;
    }
    Raw(node.raw(), 0, depth);
  }

  bool Over() const { return over_; }
  std::string Take() { return std::move(out_); }

 private:
  // One member of a raw object as written: where its text starts and ends in out_.
  struct Segment {
    std::string_view rawName;
    size_t begin;
    size_t end;
  };

  void NewLine(int level) {
    CheckSize();
    if (indent_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < level; ++i) out_ += indent_;
  }

  void CheckSize() {
    if (out_.size() > limit_) over_ = true;
  }

  void NameSeparator() { out_ += indent_.empty() ? ":" : ": "; }

  void Doc(const PartialDoc& doc, int depth) {
    if (doc.members().empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& member : doc.members()) {
      if (over_) return;
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      if (form_ == ScalarForm::kReencoded) json::AppendString(out_, member.name);
      else if (member.rawName.empty()) text::AppendQuoted(out_, member.name);
      else text::AppendEscaped(out_, member.rawName);
      NameSeparator();
      Node(member.value, depth + 1);
    }
    NewLine(depth);
    out_ += '}';
  }

  void Ary(const PartialArray& ary, int depth) {
    if (ary.elements().empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : ary.elements()) {
      if (over_) return;
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      Node(element, depth + 1);
    }
    NewLine(depth);
    out_ += ']';
  }

  // Writes the raw value at `pos` and returns the position after it; once the text is too
  // long, the end of `s`, so that every loop over it ends.
  size_t Raw(std::string_view s, size_t pos, int depth) {
    if (over_) return s.size();
    const char c = s[pos];
    if (c == '{') return RawObject(s, pos, depth);
    if (c == '[') return RawArray(s, pos, depth);
    const size_t end = text::SkipValue(s, pos);
    Scalar(s.substr(pos, end - pos));
    return end;
  }

  // A scalar or a member name.
  void Scalar(std::string_view raw) {
    if (form_ == ScalarForm::kReencoded) text::AppendReencoded(out_, raw);
    else if (raw[0] == '"') text::AppendEscaped(out_, raw);
    else out_ += raw;
    CheckSize();
  }

  size_t RawArray(std::string_view s, size_t pos, int depth) {
    size_t i = text::SkipBlanks(s, pos + 1);
    if (s[i] == ']') {
      out_ += "[]";
      return i + 1;
    }
    out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      NewLine(depth + 1);
      i = text::SkipBlanks(s, Raw(s, i, depth + 1));
      if (over_) return s.size();
      if (s[i] != ',') break;
      i = text::SkipBlanks(s, i + 1);
    }
    NewLine(depth);
    out_ += ']';
    return i + 1;
  }

  // Members are written in text order as they come; only an object whose names are out of
  // order or repeated is put in order afterwards, by moving the written members. Documents this
  // program wrote are sorted already, so that rarely costs anything.
  size_t RawObject(std::string_view s, size_t pos, int depth) {
    size_t i = text::SkipBlanks(s, pos + 1);
    if (s[i] == '}') {
      out_ += "{}";
      return i + 1;
    }
    const size_t start = out_.size();
    out_ += '{';
    std::vector<Segment>& segments = SegmentsAt(depth);
    segments.clear();
    bool ordered = true;
    for (;;) {
      const size_t nameEnd = text::SkipString(s, i);
      const std::string_view rawName = s.substr(i, nameEnd - i);
      if (!segments.empty()) {
        out_ += ',';
        if (ordered && text::CompareLiterals(segments.back().rawName, rawName) >= 0) ordered = false;
      }
      const size_t begin = out_.size();
      NewLine(depth + 1);
      Scalar(rawName);
      NameSeparator();
      i = text::SkipBlanks(s, text::SkipBlanks(s, nameEnd) + 1);
      i = text::SkipBlanks(s, Raw(s, i, depth + 1));
      if (over_) return s.size();
      segments.push_back(Segment{rawName, begin, out_.size()});
      if (s[i] != ',') break;
      i = text::SkipBlanks(s, i + 1);
    }
    if (!ordered) Reorder(start + 1, segments);
    NewLine(depth);
    out_ += '}';
    return i + 1;
  }

  // Rewrites the members written from `from` on in name order, keeping the last of a name.
  void Reorder(size_t from, std::vector<Segment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
      return text::CompareLiterals(a.rawName, b.rawName) < 0;
    });
    const std::string written = out_.substr(from);
    out_.resize(from);
    for (size_t k = 0; k < segments.size(); ++k) {
      if (k + 1 < segments.size() && text::CompareLiterals(segments[k].rawName, segments[k + 1].rawName) == 0) continue;
      if (out_.size() > from) out_ += ',';
      out_.append(written, segments[k].begin - from, segments[k].end - segments[k].begin);
    }
  }

  // One list per nesting level, reused across objects; a deque keeps a level's list in place
  // while deeper levels are added.
  std::vector<Segment>& SegmentsAt(int depth) {
    while (segments_.size() <= static_cast<size_t>(depth)) segments_.emplace_back();
    return segments_[static_cast<size_t>(depth)];
  }

  std::string_view indent_;
  ScalarForm form_;
  size_t limit_;
  bool over_ = false;
  std::string out_;
  std::deque<std::vector<Segment>> segments_;
};

// The deepest bracket level inside a checked raw text.
int RawDepth(std::string_view raw) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '"') {
      i = text::SkipString(raw, i);
      continue;
    }
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
    ++i;
  }
  return deepest;
}

}  // namespace

std::string Serialize(const LazyNode& node, std::string_view indent, ScalarForm form) {
  Writer writer(indent, form, SIZE_MAX);
  writer.Reserve(node);
  writer.Node(node, 0);
  return writer.Take();
}

Result<std::string> SerializeWithin(const LazyNode& node, std::string_view indent, size_t limit, ScalarForm form) {
  Writer writer(indent, form, limit);
  writer.Reserve(node);
  writer.Node(node, 0);
  std::string text = writer.Take();
  if (writer.Over() || text.size() > limit) return Errorf("the patched document would be larger than %d bytes", limit);
  return text;
}

size_t SizeOf(const LazyNode& node, size_t cap) {
  size_t bytes = 0;
  std::vector<const LazyNode*> pending{&node};
  while (!pending.empty() && bytes <= cap) {
    const LazyNode* next = pending.back();
    pending.pop_back();
    bytes += std::max(next->raw().size(), sizeof(LazyNode));
    if (const PartialDoc* doc = next->doc()) {
      for (const auto& member : doc->members()) {
        bytes += member.name.size();
        pending.push_back(&member.value);
      }
    } else if (const PartialArray* ary = next->ary()) {
      for (const auto& element : ary->elements()) pending.push_back(&element);
    }
  }
  return bytes;
}

int NestingDepth(const LazyNode& node) {
  struct Pending {
    const LazyNode* node;
    int above;  // containers around it
  };
  std::vector<Pending> pending{{&node, 0}};
  int deepest = 0;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (const PartialDoc* doc = next.node->doc()) {
      deepest = std::max(deepest, next.above + 1);
      for (const auto& member : doc->members()) pending.push_back({&member.value, next.above + 1});
    } else if (const PartialArray* ary = next.node->ary()) {
      deepest = std::max(deepest, next.above + 1);
      for (const auto& element : ary->elements()) pending.push_back({&element, next.above + 1});
    } else {
      deepest = std::max(deepest, next.above + RawDepth(next.node->raw()));
    }
  }
  return deepest;
}

}  // namespace kestrane::jsonpatch
