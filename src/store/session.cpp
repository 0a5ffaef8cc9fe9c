#include "store/session.h"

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

void StampStatus(PackageInstallationStatus& row, std::string_view message, std::string_view status) {
  row.Status = Status(status);
  row.TimestampUTC = clock::Now();
  errors::ErrorDetails details = errors::GetStatusErrorDetails(message, status);
  row.ErrorCode = std::move(details.errorCode);
  row.SubErrorCode = std::move(details.subErrorCode);
  row.StackTrace = std::move(details.message);
}

Error WithStatusDB(std::string_view context, const std::function<Error(Service&)>& work) {
  Result<Session> db = Session::Open([&](const Error& err) {
    log::Get().Error(context, "KSReadRecordsError", "Failed to close DB connection, Err: %v", err);
  });
  if (!db.ok()) return Errorf("%s : Connection to sqlite failed. %v", "KSReadRecordsError", db.error());
  return work(db->service());
}

}  // namespace kestrane::store
