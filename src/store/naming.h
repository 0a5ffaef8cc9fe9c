// The naming rule that maps record and field names to the table and column names the agent
// core's database uses.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::store {

// A field name as a column name: words split where a lower-case letter or digit meets a
// capital, a run of capitals kept as one word (common abbreviations such as ID, URL or JSON
// count as one word even when a lower-case letter follows, as in "URLs"), joined with "_" and
// lower-cased. "AgentTimestampUTC" gives "agent_timestamp_utc", "AvailableURLs"
// "available_urls".
std::string ColumnName(std::string_view fieldName);

// A record name as a table name: its column form made plural by English rules ("status"
// becomes "statuses"; a name already ending in "s" stays).
std::string TableName(std::string_view recordName);

}  // namespace kestrane::store
