/*
 * Exercises the manifest checks: the two OS lists (unsupported and supported-only), the
 * zero-padded reading of dotted versions, the minimum agent version compared with the version the
 * agent core reports, the order in which ValidateManifest runs these checks, and how ReadOSInfo
 * builds an OS from the release description. The fixture replaces
 * settings::version::GetExecutableVersion through a ScopedOverride kept in an optional. Each
 * AgentCoreVersion call swaps in a new answer and records the context and path the validator asked
 * for. Logs are captured so tests can check what was only logged and never returned.
 */
#include "engine/validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/seam.h"
#include "common/sysinfo/os_release.h"
#include "settings/version/reader.h"
#include "tests/support/log_capture.h"

namespace kestrane::engine {
namespace {

// Version defaults to empty because the matching cases below never depend on it.
OS Entry(std::string name, std::string type, std::string version = "") {
  OS os;
  os.Name = std::move(name);
  os.Type = std::move(type);
  os.Version = std::move(version);
  return os;
}

// Only the minimum version and the unsupported list are set; every other manifest field keeps its
// default.
PackageManifest WithMinimum(std::string minimum, std::vector<OS> unsupported = {}) {
  PackageManifest manifest;
  manifest.MinimumAgentVersion = std::move(minimum);
  manifest.UnsupportedOS = std::move(unsupported);
  return manifest;
}

// The endpoint every case is checked against. In the cases, an entry is refused when its name
// occurs in this Name, ignoring case ("ubuntu", "UBUNTU 22" and "LTS" all match), and its type
// equals "linux", ignoring case.
const OS kUbuntu = Entry("Ubuntu 22.04.4 LTS", "linux", "22.04");

class ValidatorTest : public ::testing::Test {
 protected:

  // Everything logged so far in this test, for substring checks.
  std::string Logs() const { return logs_.Text(); }

  // The agent core answers `answer`, or fails when `fails` is set.
  void AgentCoreVersion(std::string answer, bool fails = false) {
    // emplace drops any earlier override before installing this one. [=] copies answer and fails
    // into the lambda, so the lambda outlives this call safely.
    versionReader_.emplace(settings::version::GetExecutableVersion, [=, this](std::string_view context, const std::string& path) {
      askedContext_ = std::string(context);
      askedPath_ = path;
      // The failure text names the asked path, so the logged message shows which executable was
      // looked for.
      return fails ? Result<std::string>(Errorf("open %s: no such file or directory", path))
                   : Result<std::string>(answer);
    });
  }

  // Capture of the log output; Logs() reads its text.
  testing::LogCapture logs_;
  // Empty until a test calls AgentCoreVersion, so tests that never call it see
  // GetExecutableVersion unreplaced.
  std::optional<ScopedOverride<decltype(settings::version::GetExecutableVersion)>> versionReader_;
  // Last context and path passed to the reader; they stay empty if the reader was never called.
  std::string askedContext_, askedPath_;
};

TEST_F(ValidatorTest, UnsupportedOSMatchesTypeAndNameIgnoringCase) {
  // ValidateOperatingSystem puts the "Internal | Operational |" category in front of its refusal;
  // ValidateOnlyOnOS below does not.
  const std::string refusal =
      "Internal | Operational | KSValidateManifestError : Package not supported for this OS "
      "{Name:Ubuntu 22.04.4 LTS Type:linux Version:22.04}";
  // An empty list, an empty entry name and a version that differs from the endpoint's are all
  // covered, as is a list where only the second entry matches.
  struct Case {
    std::vector<OS> unsupported;
    bool refused;
  } cases[] = {
      {{}, false},
      {{Entry("ubuntu", "LINUX")}, true},
      {{Entry("", "linux")}, true},                       // an empty name matches every endpoint
      {{Entry("UBUNTU 22", "Linux", "9")}, true},  // the version takes no part
      {{Entry("centos", "linux")}, false},
      {{Entry("ubuntu", "windows")}, false},
      {{Entry("ubuntu", "")}, false},
      {{Entry("centos", "linux"), Entry("LTS", "linux")}, true},
  };
  for (const Case& c : cases) {
    const Error err = ValidateOperatingSystem(kUbuntu, c.unsupported);
    // On failure, %+v prints the list that produced the wrong verdict.
    EXPECT_EQ(err.Text(), c.refused ? refusal : "") << Sprintf("%+v", c.unsupported);
  }
}

// An empty list accepts the endpoint; otherwise at least one entry must match, or the package is
// refused.
TEST_F(ValidatorTest, SupportedOnlyForOSNeedsOneMatch) {
  const std::string refusal = "Package not supported for this OS {Name:Ubuntu 22.04.4 LTS Type:linux Version:22.04}";
  struct Case {
    std::vector<OS> supportedOnly;
    bool refused;
  } cases[] = {
      {{}, false},
      {{Entry("", "windows")}, true},
      {{Entry("ubuntu", "linux")}, false},
      {{Entry("debian", "linux")}, true},
      {{Entry("debian", "linux"), Entry("", "LINUX")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateOnlyOnOS(kUbuntu, c.supportedOnly).Text(), c.refused ? refusal : "") << Sprintf("%+v", c.supportedOnly);
  }
}

// With width 4, each dot-separated part is left-padded with zeros to four digits, the parts are
// joined, and the result is read as one integer. So "1.2" gives "00010002", which is 10002. "1..2"
// pads its empty middle part to "0000", giving 100000002. A part longer than four digits is kept
// as is: "12345.1" gives 123450001.
TEST(NormalizeTest, PadsEveryPartAndReadsOneNumber) {
  struct Case {
    std::string version;
    // Signs, leading spaces, trailing newlines and non-digits are refused. So is a five-part 9999
    // version, whose 20 digits exceed the int64 maximum of 19 digits.
    std::int64_t value;  // -1: an error
  } cases[] = {
      {"2.12.0.1", 2001200000001},
      {"1.2", 10002},
      {"1.10", 10010},
      {"2.9.0.1", 2000900000001},
      {"12345.1", 123450001},  // a long part is kept whole
      {"1..2", 100000002},
      {"", 0},
      {"1.x", -1},
      {"-1.2", -1},
      {"+12345", -1},
      {" 1.2", -1},
      {"1.2\n", -1},
      {"9999.9999.9999.9999", 9999999999999999},
      {"9999.9999.9999.9999.9999", -1},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    const Result<std::int64_t> value = normalize(c.version, 4);
    if (c.value < 0) {
      EXPECT_FALSE(value.ok()) << c.version;
    } else {
      ASSERT_TRUE(value.ok()) << c.version << ": " << value.error().Text();
      EXPECT_EQ(*value, c.value) << c.version;
    }
  }
  // Both errors quote the padded text, not the input: "1.x" becomes "0001000x".
  EXPECT_EQ(normalize("1.x", 4).error().Text(), "parsing \"0001000x\": invalid syntax");
  EXPECT_EQ(normalize("9999.9999.9999.9999.9999", 4).error().Text(),
            "parsing \"99999999999999999999\": value out of range");
}

TEST_F(ValidatorTest, MinimumAgentVersionAgainstTheAgentCore) {
  struct Case {
    std::string minimum;
    std::string current;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1.2", "1.10", ""},
      {"3.0", "2.9.0.1", ""},  // more parts make the larger number
      {"2.0.0.5", "2.0.0.5", ""},
      {"2.0.0.5", "2.0.0.4",
       "KSValidateManifestError : current Agent Version 2.0.0.4 less than minimum required Agent Version 2.0.0.5"},
      {"", "2.0.0.4", "KSValidateManifestError : Minimum agent version blank"},
      {"1.x", "2.0.0.4",
       "KSValidateManifestError : Unable to normalize request Agent version 1.x; Error parsing \"0001000x\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    // A fresh override for each case, so each case gets its own reported version.
    AgentCoreVersion(c.current);
    EXPECT_EQ(validateAgentVersion("tx-1", "../", c.minimum).Text(), c.error) << c.minimum << " vs " << c.current;
  }
  // The reader gets the transaction text as its context, and a path built from the folder argument
  // "../" plus "agentcore/platform-agent-core".
  EXPECT_EQ(askedContext_, "tx-1");
  EXPECT_EQ(askedPath_, "../agentcore/platform-agent-core");
  // The comparison is logged at INFO, with both raw versions and their numbers.
  EXPECT_NE(Logs().find("INFO"), std::string::npos);
  EXPECT_NE(Logs().find("current Agent Version 2.0.0.4 -> 2000000000004, minimum required Agent Version 2.0.0.5 -> "
                        "2000000000005"),
            std::string::npos)
      << Logs();
}

// Not knowing the installed version never blocks a package; it is only logged.
TEST_F(ValidatorTest, UnknownAgentVersionAcceptsThePackage) {
  // Three ways the version stays unknown: the reader fails, it returns an empty string with no
  // error (logged as "<nil>"), or it returns text that cannot be normalized.
  struct Case {
    std::string current;
    bool fails;
    std::string logged;
  } cases[] = {
      {"", true,
       "KSValidateManifestError KSValidateManifestError : Unable to retrieve Agent version : Error : open "
       "../agentcore/platform-agent-core: no such file or directory"},
      {"", false, "KSValidateManifestError : Unable to retrieve Agent version : Error : <nil>"},
      {"MissingVersionImplementation for Application : /opt/agentcore/platform-agent-core", false,
       "KSValidateManifestError : Unable to normalize current Agent version MissingVersionImplementation for "
       "Application : /opt/agentcore/platform-agent-core: Error : parsing"},
  };
  for (const Case& c : cases) {
    AgentCoreVersion(c.current, c.fails);
    // A minimum of "99.0" would refuse any real version, so success shows that the comparison is
    // skipped.
    EXPECT_TRUE(validateAgentVersion("tx-1", "../", "99.0").ok()) << c.current;
    EXPECT_NE(Logs().find(c.logged), std::string::npos) << Logs();
  }
}

// No override is installed, so the real reader is asked for ../agentcore/platform-agent-core. A
// huge minimum still passes, while a malformed minimum is still refused. rfind(..., 0) == 0 checks
// only the prefix of the error text.
TEST_F(ValidatorTest, MissingAgentCoreExecutableAcceptsAnyWellFormedMinimum) {
  EXPECT_TRUE(ValidateManifest("tx-1", "../", kUbuntu, WithMinimum("9999.9999")).ok());
  EXPECT_EQ(ValidateManifest("tx-1", "../", kUbuntu, WithMinimum("9.x")).Text().rfind(
                "KSValidateManifestError : Unable to normalize request Agent version 9.x", 0),
            0u);
}

// The OS refusal comes back wrapped in "OS Error:", and the version is never asked for.
TEST_F(ValidatorTest, ValidateManifestChecksTheOSFirst) {
  AgentCoreVersion("1.0.0.0");
  PackageManifest manifest = WithMinimum("2.0.0.0", {Entry("ubuntu", "linux")});
  EXPECT_EQ(ValidateManifest("tx-1", "../", kUbuntu, manifest).Text(),
            "KSValidateManifestError : OS Error: Internal | Operational | KSValidateManifestError : Package not "
            "supported for this OS {Name:Ubuntu 22.04.4 LTS Type:linux Version:22.04}");
  EXPECT_TRUE(askedPath_.empty());  // refused before the agent core is asked

  manifest.UnsupportedOS = {Entry("centos", "linux")};
  EXPECT_EQ(ValidateManifest("tx-1", "../", kUbuntu, manifest).Text(),
            "KSValidateManifestError : current Agent Version 1.0.0.0 less than minimum required Agent Version 2.0.0.0");
}

// This local override, not the fixture's, throws from inside the reader.
TEST_F(ValidatorTest, UnexpectedFailureIsRecoveredAndReported) {
  ScopedOverride reader(settings::version::GetExecutableVersion, [](std::string_view, const std::string&) -> Result<std::string> {
    throw std::runtime_error("reader exploded");
  });
  const Error err = ValidateManifest("tx-9", "../", kUbuntu, WithMinimum("1.0"));
  // The exception becomes a returned Error that begins with its message followed by a stack trace.
  // The same message is also logged as a recovered error.
  EXPECT_EQ(err.Text().rfind("Error : reader exploded, StackTrace : ", 0), 0u) << err.Text();
  EXPECT_NE(Logs().find("KSValidateManifestError KSValidateManifestError : Recovered Error : reader exploded - "
                        "Stack Trace : "),
            std::string::npos)
      << Logs();
}

using OSInfoTest = ValidatorTest;

// ReadOSInfo takes the release reader as an argument: Name comes from PrettyName, Version from
// VersionID, and Type is "linux".
TEST_F(OSInfoTest, ReadsNameAndVersionFromTheDescription) {
  const OS os = ReadOSInfo([]() -> Result<sysinfo::OSRelease> {
    return sysinfo::OSRelease{.PrettyName = "CentOS Linux 7 (Core)", .VersionID = "7"};
  });
  EXPECT_EQ(os.Name, "CentOS Linux 7 (Core)");
  EXPECT_EQ(os.Type, "linux");
  EXPECT_EQ(os.Version, "7");
}

// When the reader returns an error, Type is still "linux" but Name and Version stay empty.
TEST_F(OSInfoTest, UnreadableDescriptionLeavesNameAndVersionEmpty) {
  const OS os =
      ReadOSInfo([]() -> Result<sysinfo::OSRelease> { return Errorf("open /etc/os-release: denied"); });
  // %+v prints each field by name, so empty fields show up as "Name:" and "Version:".
  EXPECT_EQ(Sprintf("%+v", os), "{Name: Type:linux Version:}");
  // An unreadable description is no warning of the run: at most a DEBUG line.
  EXPECT_EQ(Logs().find("WARN"), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("INFO"), std::string::npos) << Logs();
  // So only entries with an empty name can match it.
  EXPECT_TRUE(ValidateOperatingSystem(os, {Entry("ubuntu", "linux")}).ok());
  EXPECT_FALSE(ValidateOperatingSystem(os, {Entry("", "linux")}).ok());
}

// An exception, unlike a returned error, leaves Type empty as well. The failure is not remembered:
// the second call reads again and succeeds.
TEST_F(OSInfoTest, UnexpectedFailureGivesEmptyTextsAndTheNextReadTriesAgain) {
  int reads = 0;
  const auto readRelease = [&]() -> Result<sysinfo::OSRelease> {
    // Only the first read throws; the counter is captured by reference across both calls.
    if (++reads == 1) throw std::runtime_error("no memory");
    return sysinfo::OSRelease{.PrettyName = "Debian", .VersionID = "12"};
  };
  EXPECT_EQ(Sprintf("%+v", ReadOSInfo(readRelease)), "{Name: Type: Version:}");
  EXPECT_NE(Logs().find("GetOSInfo errpr GetOSInfo errpr : Recovered Error : no memory - Stack Trace : "),
            std::string::npos)
      << Logs();
  EXPECT_EQ(Sprintf("%+v", ReadOSInfo(readRelease)), "{Name:Debian Type:linux Version:12}");
}

}  // namespace
}  // namespace kestrane::engine
