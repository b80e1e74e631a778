// Records: structs whose binary form is their fields in declaration order and
// whose JSON form is an object with one member per field. A record describes
// itself by specialising `record_traits` next to its definition:
//
//   template <> struct kvn::serialization::record_traits<my::Input> {
//     static constexpr const char* type_name = "struct my::Input";
//     static constexpr auto fields = std::make_tuple(field("path", &my::Input::path),
//                                                    field("value", &my::Input::value));
//   };
#pragma once

#include <tuple>
#include <utility>

#include "framework/serialization/type_name.h"

namespace kvn::serialization {

// One field of a record: its JSON member name and its member pointer.
template <typename Record, typename Member>
struct field_ref {
  const char* name;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr field_ref<Record, Member> field(const char* name, Member Record::*member) {
  return {name, member};
}

namespace detail {
template <typename T>
concept record = requires { record_traits<T>::fields; };

// Calls f(name, field) for every field of `value`, in declaration order.
template <typename T, typename F>
void for_each_field(T& value, F&& f) {
  std::apply([&](const auto&... fields) { (f(fields.name, value.*(fields.member)), ...); },
             record_traits<std::remove_const_t<T>>::fields);
}
}  // namespace detail

}  // namespace kvn::serialization
