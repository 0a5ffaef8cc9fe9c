// Field tables: one description per record, the single source for its JSON keys, its printed
// forms, its SQL columns and its template field names.
//
// A record joins by declaring, in its own namespace, a function found by argument-dependent
// lookup:
//
//   constexpr auto FieldTable(const Config*) {
//     using records::Field;
//     return records::Table("Config", Field{"Name", "name", &Config::Name},
//                                     Field{"MaxSize", "maxsize", &Config::MaxSize});
//   }
//
// Field order is the record's order: it is the order of "%v", of JSON output and of columns.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrane::records {

// Marks a field that has no database column (a relation or an in-memory value).
inline constexpr std::string_view kNoColumn = "-";

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view name;    // the field's name, as templates and "%+v" show it
  std::string_view json;    // its JSON key
  Member Record::*member;
  std::string_view column = {};  // empty: derived from `name` by the store's naming rule

  constexpr const Member& Get(const Record& r) const { return r.*member; }
  constexpr Member& Get(Record& r) const { return r.*member; }
};

template <class Record, class Member>
Field(std::string_view, std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, std::string_view, Member Record::*, std::string_view)
    -> Field<Record, Member>;

template <class... Fields>
struct TableOf {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr TableOf<Fields...> Table(std::string_view name, Fields... fields) {
  return TableOf<Fields...>{name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept Record = requires { FieldTable(static_cast<const T*>(nullptr)); };

template <Record R>
constexpr auto TableFor() {
  return FieldTable(static_cast<const R*>(nullptr));
}

template <Record R>
constexpr std::string_view RecordName() {
  return TableFor<R>().name;
}

// Calls f(field) for every field of R, in order.
template <Record R, class F>
constexpr void ForEachFieldOf(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, TableFor<R>().fields);
}

// Calls f(field, value) for every field of the record, in order; `value` is a reference to
// the member (const when the record is).
template <class R, class F>
  requires Record<std::remove_const_t<R>>
constexpr void ForEachField(R& record, F&& f) {
  std::apply([&](const auto&... field) { (f(field, record.*(field.member)), ...); },
             TableFor<std::remove_const_t<R>>().fields);
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(TableFor<R>().fields)>;
}

}  // namespace kestrane::records
