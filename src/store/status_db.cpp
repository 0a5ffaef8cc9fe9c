/*
 * Opens a Session, gives its Service to one piece of work and returns that work's error; a failed
 * open is returned as a KSReadRecordsError instead.
 */
#include "store/status_db.h"

#include "common/log/log.h"
#include "store/session.h"

namespace kestrane::store {

Error WithStatusDB(std::string_view context, const std::function<Error(Service&)>& work) {
  Result<Session> db = Session::Open([&](const Error& err) {
    log::Get().Error(context, "KSReadRecordsError", "Failed to close DB connection, Err: %v", err);
  });
  if (!db.ok()) return Errorf("%s : Connection to sqlite failed. %v", "KSReadRecordsError", db.error());
  return work(db->service());
}

}  // namespace kestrane::store
