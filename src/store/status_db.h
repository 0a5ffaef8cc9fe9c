// One short use of the status database: open it, do one piece of work, close it again.
// Connections are never held across package work, so every reader of the status rows and
// every writer that reads first goes through here.
//
//   Result<std::vector<store::ProfileInstallationStatuses>> rows =
//       store::ReadStatusRows<store::ProfileInstallationStatuses>(context, "", "manifest_version = ?", version);
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "store/retry.h"
#include "store/sqlite_service.h"

namespace kestrane::store {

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
