// Rows of the status database as the agent core may have left them: any storage class in any
// column (SQLite keeps what it is given), read through the program's own row decoders.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "store/records.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/fuzz/fuzz_input.h"

namespace kestrane::fuzz {
namespace {

struct Database {
  Database() : path(ScratchFolder() + "/status.db"), agentCore(Create(path)) {
    service = std::make_unique<store::SqliteService>(std::make_shared<store::Config>(store::Config{path}));
    if (Error err = service->Init()) Fail(err);
  }
  static testing::AgentCoreDB Create(const std::string& path) {
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(path);
    if (!db.ok()) Fail(db.error());
    if (Error err = db->Exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;")) Fail(err);
    return std::move(*db);
  }
  [[noreturn]] static void Fail(const Error& err) {
    std::fprintf(stderr, "status database: %s\n", err.Text().c_str());
    std::abort();
  }

  std::string path;
  testing::AgentCoreDB agentCore;
  std::unique_ptr<store::SqliteService> service;
};

store::Value FuzzedValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: return nullptr;
    case 1: return input.ConsumeIntegral<std::int64_t>();
    case 2: return input.ConsumeFloatingPoint<double>();
    case 3: return input.ConsumeRandomLengthString(256);
    default: return store::Blob{input.ConsumeRandomLengthString(256)};
  }
}

// Fills R's table with a few fuzzed rows and reads them back as the program does.
template <class R>
void ReadRows(Database& db, FuzzedDataProvider& input) {
  const store::TableInfo& info = store::TableInfoOf<R>();
  if (Error err = db.agentCore.Exec("DELETE FROM " + info.table)) Database::Fail(err);
  const int rows = input.ConsumeIntegralInRange(1, 3);
  for (int row = 0; row < rows; ++row) {
    std::string columns, placeholders;
    std::vector<store::Value> values;
    for (const std::string& column : info.columns) {
      if (column.empty()) continue;
      columns += (columns.empty() ? "" : ", ") + column;
      placeholders += placeholders.empty() ? "?" : ", ?";
      values.push_back(FuzzedValue(input));
    }
    // A repeated key is refused by the table, as it would be for the agent core.
    (void)db.agentCore.Exec("INSERT INTO " + info.table + " (" + columns + ") VALUES (" + placeholders + ")",
                            std::move(values));
  }
  std::vector<R> read;
  Error err = db.service->GetWhereOrderByWithMultipleArgs(0, "", &read, "");
  (void)Sprintf("%v %+v", err, read);
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  static fuzz::Database db;
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: fuzz::ReadRows<store::InstallationStatus>(db, input); break;
    case 1: fuzz::ReadRows<store::PackageInstallationStatus>(db, input); break;
    case 2: fuzz::ReadRows<store::ProfileInstallationStatuses>(db, input); break;
    default: fuzz::ReadRows<store::KestraneStatus>(db, input); break;
  }
  return 0;
}
