#include "store/session.h"

#include "common/clock/clock.h"
#include "common/errors/codes.h"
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

}  // namespace kestrane::store
