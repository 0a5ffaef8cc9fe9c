// The one step of the record targets: a JSON text read into a record as the program reads its
// files, and what was read printed and written back as the program logs and stores it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/errors/error.h"
#include "common/json/json_file.h"
#include "common/records/json.h"

namespace kestrane::fuzz {

template <class R>
Error ReadRecord(std::string_view text, R& record, bool hideText = false) {
  Error err = json::DeserializerJSON{.hideText = hideText}.ReadString(&record, text);
  (void)Sprintf("%v %+v", err, record);
  (void)records::ToJson(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return err;
}

}  // namespace kestrane::fuzz
