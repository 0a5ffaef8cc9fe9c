#include "store/session.h"

#include <array>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/codes.h"
#include "common/log/log.h"
#include "store/retry.h"

namespace kestrane::store {

Result<Session> Session::Open(CloseReport onCloseFailure) {
  std::unique_ptr<Service> service = NewStatusDBService();
  if (!service) return NewError("no database service");
  // Made before the connection is tried, so that a half-opened connection is closed too.
  Session session(std::move(service), std::move(onCloseFailure));
  if (Error err = SQLInit(session.service())) return err;
  return session;
}

Session::~Session() {
  if (!service_) return;  // moved from
  Error err = SQLClose(*service_);
  if (err && onCloseFailure_) onCloseFailure_(err);
}

namespace {

// A NUL byte (say, from an argument that was refused for holding one) would cut the text short
// for every reader of the row that stops at it: it is written as "\x00".
std::string EscapeNul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4)) {
    text.replace(at, 1, "\\x00");
  }
  return text;
}

}  // namespace

void StampStatus(PackageInstallationStatus& row, const Error& failure, std::string_view status) {
  row.Status = Status(status);
  row.TimestampUTC = clock::Now();
  errors::ErrorDetails details = errors::GetStatusErrorDetails(failure, status);
  row.ErrorCode = EscapeNul(std::move(details.errorCode));
  row.SubErrorCode = EscapeNul(std::move(details.subErrorCode));
  row.StackTrace = EscapeNul(std::move(details.message));
}

Error SQLSetStatus(Service& service, const PackageInstallationStatus& row) {
  static constexpr std::array<std::string_view, 3> kErrorColumns = {"error_code", "sub_error_code", "stack_trace"};
  return Retry([&] { return service.Set(row, kErrorColumns); });
}

void WriteStatusRow(PackageInstallationStatus& row, const Error& message, std::string_view status,
                    const StatusWriteFailed& failed) {
  StampStatus(row, message, status);
  Result<Session> db = Session::Open([&](const Error& err) { failed(StatusWriteStep::kClose, err); });
  if (!db.ok()) {
    failed(StatusWriteStep::kOpen, db.error());
    return;
  }
  if (Error err = SQLSetStatus(db->service(), row)) failed(StatusWriteStep::kWrite, err);
}

Error WithStatusDB(std::string_view context, const std::function<Error(Service&)>& work) {
  Result<Session> db = Session::Open([&](const Error& err) {
    log::Get().Error(context, "KSReadRecordsError", "Failed to close DB connection, Err: %v", err);
  });
  if (!db.ok()) return Errorf("%s : Connection to sqlite failed. %v", "KSReadRecordsError", db.error());
  return work(db->service());
}

}  // namespace kestrane::store
