// One piece of work on the status database: a connection opened for it and closed when it
// ends, however it ends; the short uses built on it; and the fields every status write changes.
// Connections are never held across package work.
//
//   Result<std::vector<store::ProfileInstallationStatuses>> rows =
//       store::ReadStatusRows<store::ProfileInstallationStatuses>(context, "", "manifest_version = ?", version);
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "store/records.h"
#include "store/retry.h"
#include "store/sqlite_service.h"

namespace kestrane::store {

class Session {
 public:
  using CloseReport = std::function<void(const Error&)>;

  // Opens the status database (NewStatusDBService, then SQLInit with its retries). The error is
  // the connection's: "no database service" when no database is bound. The connection is closed
  // when the session ends, also when opening failed half-way; a failed close goes to
  // `onCloseFailure`.
  static Result<Session> Open(CloseReport onCloseFailure);

  Session(Session&& other) noexcept = default;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  Service& service() const { return *service_; }

 private:
  Session(std::unique_ptr<Service> service, CloseReport onCloseFailure)
      : service_(std::move(service)), onCloseFailure_(std::move(onCloseFailure)) {}

  std::unique_ptr<Service> service_;
  CloseReport onCloseFailure_;
};

// Sets what a status write changes in `row`: the status, the time (clock::Now) and the error
// code, sub-code and message of `failure` for that status (errors::GetStatusErrorDetails).
void StampStatus(PackageInstallationStatus& row, const Error& failure, std::string_view status);

// Writes a package row stamped by StampStatus (SQLSet with its retries). The error columns go
// with the status even when empty, so that a success clears what an earlier failure left.
Error SQLSetStatus(Service& service, const PackageInstallationStatus& row);

// The step of a status write that failed, and who hears of it.
enum class StatusWriteStep { kOpen, kWrite, kClose };
using StatusWriteFailed = std::function<void(StatusWriteStep, const Error&)>;

// The one status write of a package: stamps `row` (StampStatus) and writes it (SQLSetStatus) in
// a session of its own. A failure is handed to `failed` with its step, in the order it happens
// (a failed close comes last); nothing else is reported.
void WriteStatusRow(PackageInstallationStatus& row, const Error& message, std::string_view status,
                    const StatusWriteFailed& failed);

// Opens a Session on the status database, runs `work` on it and returns its error; the
// database is closed however `work` ends, and a failed close is logged at ERROR with
// "KSReadRecordsError". Fails with "KSReadRecordsError : Connection to sqlite failed. <cause>"
// when the database cannot be opened; `work` then does not run.
Error WithStatusDB(std::string_view context, const std::function<Error(Service&)>& work);

// The rows of R's table that satisfy `condition` with `arguments` bound in order, sorted by
// `order` (the program's own texts; an empty order leaves SQLite's). Errors: as WithStatusDB,
// and "KSReadRecordsError : Could not get packages to install. Err: <cause>".
template <records::Record R, class... A>
Result<std::vector<R>> ReadStatusRows(std::string_view context, std::string_view order, std::string_view condition,
                                      const A&... arguments) {
  std::vector<R> rows;
  Error err = WithStatusDB(context, [&](Service& service) -> Error {
    if (Error read = SQLGetWhereOrderByWithMultipleArgs(service, 0, order, &rows, condition, arguments...))
      return Errorf("%s : Could not get packages to install. Err: %v", "KSReadRecordsError", read);
    return nullptr;
  });
  if (err) return err;
  return rows;
}

}  // namespace kestrane::store
