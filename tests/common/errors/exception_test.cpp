/*
 * Tests Exception, an error that carries a code, an optional inner error and the return addresses
 * captured by New. The noinline makers give each call its own printed frame. The line recorded
 * before a New call lets the test check the line a frame reports. Shape replaces every
 * function-and-location pair with "<frame>" so whole outputs can be compared, and CountFrames
 * counts the double-tab lines. Together they check the "%s", "%v" and "%+v" forms, the 32-frame
 * cap and the form of an address that cannot be resolved.
 */
#include "common/errors/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrane::errors {
namespace {

// Each maker records the line of its New call so that the printed frame can be checked.
int madeAtLine = 0;

__attribute__((noinline)) Error MakeWithoutInner() {
  // The next line holds the New call, and the first printed frame must name it.
  madeAtLine = __LINE__ + 1;
  return New("JSONFileNotFound");
}

__attribute__((noinline)) Error MakeWrapping(Error inner) {
  return New("JSONFailedToDeserialize", std::move(inner));
}

// At depth 50 the stack holds more than 50 frames of this function, enough to exceed the cap.
__attribute__((noinline)) Error MakeAtDepth(int depth) {
  if (depth > 0) {
    Error err = MakeAtDepth(depth - 1);
    return err;  // not a tail call: every level keeps its frame
  }
  return New("Deep");
}

int CountFrames(const std::string& printed) {
  int frames = 0;
  // The search resumes past each match, counting one function line per frame.
  for (size_t at = printed.find("\t\t"); at != std::string::npos; at = printed.find("\t\t", at + 2)) ++frames;
  return frames;
}

// The printed text with every frame ("\t\t<function>\n\t<file>:<line>\n") shown as "<frame>",
// so that whole outputs can be compared.
std::string Shape(std::string_view printed) {
  std::string out;
  while (!printed.empty()) {
    const size_t end = printed.find('\n');
    std::string_view line = printed.substr(0, end == std::string_view::npos ? printed.size() : end + 1);
    printed.remove_prefix(line.size());
    const size_t nextEnd = printed.find('\n');
    const std::string_view next = printed.substr(0, nextEnd == std::string_view::npos ? 0 : nextEnd + 1);
    const size_t colon = next.rfind(':');
    // A frame is a "\t\t<name>" line followed by a single-tab line ending in ":<digits>\n". For
    // example, "\t\tf\n\t/a.cpp:12\n" matches. The check colon + 2 < size demands at least one
    // digit before the newline. A next line without a newline is empty, so it never matches.
    const bool frame = line.starts_with("\t\t") && line.size() > 3 && next.starts_with("\t") &&
                       !next.starts_with("\t\t") && colon != std::string_view::npos && colon + 2 < next.size() &&
                       next.substr(colon + 1, next.size() - colon - 2).find_first_not_of("0123456789") ==
                           std::string_view::npos;
    if (frame) {
      out += "<frame>";
      // Both lines of the frame are consumed.
      printed.remove_prefix(next.size());
    } else {
      out += line;
    }
  }
  return out;
}

TEST(Exception, HoldsCodeAndInnerError) {
  Error plain = MakeWithoutInner();
  const auto* e = plain.As<Exception>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(plain.Text(), "JSONFileNotFound");
  EXPECT_EQ(e->GetErrorCode(), "JSONFileNotFound");
  EXPECT_FALSE(e->GetInnerError());
  EXPECT_TRUE(e->GetData().empty());
  EXPECT_EQ(CodeOf(plain), "JSONFileNotFound");

  Error wrapped = MakeWrapping(Errorf("unexpected end of input"));
  EXPECT_EQ(wrapped.Text(), "JSONFailedToDeserialize");
  EXPECT_EQ(wrapped.As<Exception>()->GetInnerError().Text(), "unexpected end of input");
  // For an error that is not an Exception, CodeOf gives its whole text.
  EXPECT_EQ(CodeOf(Errorf("KSFileCopyError : plain")), "KSFileCopyError : plain");
}

TEST(Exception, FirstFrameIsTheCallerOfNew) {
  const std::string printed = Sprintf("%v", MakeWithoutInner());
  // Without an inner error "%v" prints the code and exactly one frame.
  EXPECT_EQ(Shape(printed), "JSONFileNotFound\n<frame>");
  EXPECT_NE(printed.find("MakeWithoutInner"), std::string::npos) << printed;
  EXPECT_NE(printed.find("exception_test.cpp:" + std::to_string(madeAtLine) + "\n"), std::string::npos)
      << printed;
}

TEST(Exception, PrintedForms) {
  Error inner = MakeWithoutInner();
  Error outer = MakeWrapping(inner);
  const auto* e = outer.As<Exception>();

  EXPECT_EQ(Sprintf("%s", outer), "JSONFailedToDeserialize\n");
  // Any verb other than s and v prints nothing.
  for (const char* verb : {"%d", "%q", "%x"}) EXPECT_EQ(Sprintf(verb, outer), "") << verb;

  // "%v": the code, the first frame, then the inner error's own "%v" form and a line feed.
  const std::string brief = Sprintf("%v", outer);
  EXPECT_EQ(Shape(brief), "JSONFailedToDeserialize\n<frame>JSONFileNotFound\n<frame>\n");
  EXPECT_NE(brief.find("MakeWrapping"), std::string::npos) << brief;

  // "%+v": every frame of both, the inner error in its detailed form.
  const std::string detailed = Sprintf("%+v", outer);
  EXPECT_EQ(detailed.rfind("JSONFailedToDeserialize\n", 0), 0u);
  const size_t innerAt = detailed.find("JSONFileNotFound\n");
  ASSERT_NE(innerAt, std::string::npos) << detailed;
  // Every captured caller is printed before the inner error begins.
  EXPECT_EQ(CountFrames(detailed.substr(0, innerAt)), static_cast<int>(e->Callers().size()));
  EXPECT_EQ(detailed.substr(innerAt), Sprintf("%+v", inner) + "\n");
  EXPECT_GT(e->Callers().size(), 1u);

  // A plain inner error prints its text in both forms.
  Error onPlain = MakeWrapping(Errorf("read /x: Is a directory"));
  EXPECT_EQ(Shape(Sprintf("%v", onPlain)), "JSONFailedToDeserialize\n<frame>read /x: Is a directory\n");
  EXPECT_NE(Sprintf("%+v", onPlain).find("\nread /x: Is a directory\n"), std::string::npos);
}

TEST(Exception, KeepsAtMost32Frames) {
  Error deep = MakeAtDepth(50);
  const auto* e = deep.As<Exception>();
  // The depth gives more than 50 frames, but only 32 are kept and printed.
  ASSERT_EQ(e->Callers().size(), 32u);
  const std::string detailed = Sprintf("%+v", deep);
  EXPECT_EQ(CountFrames(detailed), 32);
  EXPECT_NE(detailed.find("MakeAtDepth"), std::string::npos);
}

TEST(Exception, UnresolvableFrameIsUnknown) {
  std::string out;
  // Address 0 resolves to no function, file or line.
  AppendFrame(out, 0);
  EXPECT_EQ(out, "\t\tunknown:0\n");
}

}  // namespace
}  // namespace kestrane::errors
