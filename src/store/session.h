// One piece of work on the status database: a connection opened for it and closed when it
// ends, however it ends; and the fields every status write changes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/errors/error.h"
#include "store/records.h"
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
// code, sub-code and message that `message` carries for that status.
void StampStatus(PackageInstallationStatus& row, std::string_view message, std::string_view status);

}  // namespace kestrane::store
