/*
 * Tests stamping a package row with a status, the current time and an error, and writing it
 * through a Session opened over the status database. BindTo points NewStatusDBService at a file
 * for as long as the returned override lives, and Session::Open takes a callback for errors. The
 * tests check the stamped fields, how the error is stored, the escaping of NUL bytes and what
 * happens when no connection can be made.
 */
#include "store/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/retry.h"
#include "store_test_util.h"

namespace kestrane::store {
namespace {

using testing::SleepRecorder;
using testing::StatusDBTest;

class SessionTest : public StatusDBTest {
 protected:
  // The status database slot bound to `path`.
  ScopedOverride<decltype(NewStatusDBService)> BindTo(const std::string& path) {
    return ScopedOverride<decltype(NewStatusDBService)>(
        NewStatusDBService, [path]() -> std::unique_ptr<Service> { return NewService(path); });
  }

  SleepRecorder sleeps_;
};

TEST_F(SessionTest, AStampedRowIsWrittenWithItsStatusTimeAndErrorFields) {
  PackageInstallationStatus row;
  row.ManifestVersion = "2.0";
  row.Name = "pkg";
  row.Status = Status(kDownloadSuccess);
  ASSERT_NO_ERROR(Agent().Insert(row));

  const clock::Time written = clock::Time(std::chrono::seconds(1'700'000'000));
  // Fixes clock::Now so the stamped time can be compared exactly.
  ScopedOverride fixedTime(clock::Now, [=] { return written; });
  StampStatus(row, NewError("Internal | Operational | KSInstallError : exit status 3"), kInstallFailure);
  EXPECT_EQ(row.TimestampUTC, written);
  {
    // The inner scope ends the session before the agent connection reads the row.
    auto bound = BindTo(DBPath());
    Result<Session> session = Session::Open([](const Error& err) { ADD_FAILURE() << err.Text(); });
    ASSERT_TRUE(session.ok()) << session.error().Text();
    ASSERT_NO_ERROR(SQLSet(session->service(), row));
  }
  // The stored row shows the error split into an error code and a sub-error code, the full message
  // kept as the stack trace.
  EXPECT_EQ(Agent().Scalar("SELECT status || ' ' || error_code || ' ' || sub_error_code || ' ' || stack_trace "
                           "FROM package_installation_statuses WHERE name = 'pkg'"),
            "INSTALL_FAILURE Err_Kestrane_Internal Err_Kestrane_InstallFailure "
            "Internal | Operational | KSInstallError : exit status 3");
}

// The update rule keeps a stored field that a write leaves empty; a status write's error fields
// go with its status all the same, so a success clears the codes of an earlier failure.
TEST_F(SessionTest, ASuccessClearsTheErrorFieldsOfAnEarlierFailure) {
  PackageInstallationStatus row;
  row.ManifestVersion = "2.0";
  row.Name = "pkg";
  row.Status = Status(kDownloadSuccess);
  ASSERT_NO_ERROR(Agent().Insert(row));
  auto bound = BindTo(DBPath());
  for (auto [message, status] : {std::pair{"Internal | Operational | KSInstallError : exit status 3", kInstallFailure},
                                 std::pair{"", kInstallSuccess}}) {
    StampStatus(row, NewError(message), status);
    Result<Session> session = Session::Open([](const Error& err) { ADD_FAILURE() << err.Text(); });
    ASSERT_TRUE(session.ok()) << session.error().Text();
    ASSERT_NO_ERROR(SQLSetStatus(session->service(), row));
  }
  EXPECT_EQ(Agent().Scalar("SELECT status || '|' || error_code || '|' || sub_error_code || '|' || stack_trace "
                           "FROM package_installation_statuses WHERE name = 'pkg'"),
            "INSTALL_SUCCESS|||");
}

TEST_F(SessionTest, ANulByteInTheMessageIsWrittenEscaped) {
  PackageInstallationStatus row;
  // The explicit length 46 keeps both embedded NULs, which a C string would cut at the first.
  StampStatus(row, NewError(std::string("KSFileOperationError : argument \"a\0b\" refused\0", 46)), kInstallFailure);
  // Each NUL becomes the four characters \x00 in StackTrace.
  EXPECT_EQ(row.StackTrace, "KSFileOperationError : argument \"a\\x00b\" refused\\x00");
}

TEST_F(SessionTest, AConnectionThatCannotBeMadeIsAnError) {
  {
    // With no binding there is no service, so Open fails at once; the later wait check shows it
    // recorded no waits.
    Result<Session> unbound = Session::Open(nullptr);
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error().Text(), "no database service");
  }
  auto bound = BindTo(tmp_.File("no/such/folder/status.db"));
  Result<Session> missing = Session::Open(nullptr);
  ASSERT_FALSE(missing.ok());
  // Opening went through its retries; the half-opened connection was then closed.
  EXPECT_THAT(sleeps_.Waits(), ::testing::ElementsAre(0, 7, 14, 0));
}

}  // namespace
}  // namespace kestrane::store
