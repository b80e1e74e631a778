// Type names that cross modules and processes. They are the names the Windows
// compiler's run-time type information gives (no blank after a comma, a blank
// before a closing angle bracket that follows another one, `__int64` for 64-bit
// integers), produced here from our own table so that both ends agree whatever
// compiler built them.
//
// Scalars, strings, vectors, maps, tuples, pairs, variants, optionals and
// `Json::Value` are named by the table. A struct or enumeration is named by
// specialising `type_name_traits` (or, for a record, by `record_traits`, see
// record.h):
//
//   template <> struct kvn::serialization::type_name_traits<my::Kind> {
//     static constexpr const char* name = "enum my::Kind";
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Json {
class Value;
}

namespace kvn::settings_lite {
class Value;
}

namespace kvn::serialization {

// The name of a struct or enumeration; specialised next to the type.
template <typename T>
struct type_name_traits;

// A record's binary and JSON layout (record.h); its `type_name` names it.
template <typename T>
struct record_traits;

// A type's own binary form (binary_form.h) and JSON form (json_form.h), taking
// precedence over every generic rule.
template <typename T>
struct binary_form_traits;
template <typename T>
struct json_form_traits;

namespace detail {

template <typename T, template <typename...> class Template>
struct is_instance_of : std::false_type {};
template <template <typename...> class Template, typename... Args>
struct is_instance_of<Template<Args...>, Template> : std::true_type {};
template <typename T, template <typename...> class Template>
inline constexpr bool is_instance_of_v = is_instance_of<std::remove_cv_t<T>, Template>::value;

template <typename T>
concept named_by_traits = requires { type_name_traits<T>::name; };
template <typename T>
concept named_record = requires { record_traits<T>::type_name; };

// Closes a template argument list as the compiler spells it.
inline std::string close_arguments(std::string text) {
  if (!text.empty() && text.back() == '>') text += ' ';
  text += '>';
  return text;
}

template <typename T>
std::string compiler_name();

template <typename... Ts>
std::string argument_list() {
  std::string text;
  ((text += (text.empty() ? "" : ","), text += compiler_name<Ts>()), ...);
  return text;
}

template <typename T>
std::string integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return is_signed ? "signed char" : "unsigned char";
  if constexpr (sizeof(T) == 2) return is_signed ? "short" : "unsigned short";
  if constexpr (sizeof(T) == 4) return is_signed ? "int" : "unsigned int";
  if constexpr (sizeof(T) == 8) return is_signed ? "__int64" : "unsigned __int64";
}

// The compiler's name of T, from the table above.
template <typename T>
std::string compiler_name() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_const_v<T>) {
    return compiler_name<U>() + " const ";
  } else if constexpr (named_by_traits<U>) {
    return type_name_traits<U>::name;
  } else if constexpr (named_record<U>) {
    return record_traits<U>::type_name;
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "char";
  } else if constexpr (std::is_same_v<U, wchar_t>) {
    return "wchar_t";
  } else if constexpr (std::is_same_v<U, char16_t>) {
    return "char16_t";
  } else if constexpr (std::is_integral_v<U>) {
    return integer_name<U>();
  } else if constexpr (std::is_same_v<U, float>) {
    return "float";
  } else if constexpr (std::is_same_v<U, double>) {
    return "double";
  } else if constexpr (std::is_same_v<U, long double>) {
    return "long double";
  } else if constexpr (std::is_same_v<U, std::byte>) {
    return "enum std::byte";
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    return "struct std::monostate";
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    return "class Json::Value";
  } else if constexpr (std::is_same_v<U, kvn::settings_lite::Value>) {
    return "class kvn::settings_lite::Value";
  } else if constexpr (std::is_same_v<U, std::remove_cv_t<decltype(std::ignore)>>) {
    return "struct std::_Ignore";
  } else if constexpr (is_instance_of_v<U, std::basic_string>) {
    using C = typename U::value_type;
    const std::string c = compiler_name<C>();
    return "class std::basic_string<" + c + ",struct std::char_traits<" + c + ">,class std::allocator<" + c +
           "> >";
  } else if constexpr (is_instance_of_v<U, std::vector>) {
    const std::string e = compiler_name<typename U::value_type>();
    return "class std::vector<" + e + ",class std::allocator<" + close_arguments(e) + " >";
  } else if constexpr (is_instance_of_v<U, std::map>) {
    using K = typename U::key_type;
    using V = typename U::mapped_type;
    const std::string k = compiler_name<K>();
    return "class std::map<" + k + "," + compiler_name<V>() + ",struct std::less<" + close_arguments(k) +
           ",class std::allocator<" + close_arguments("struct std::pair<" + compiler_name<const K>() + "," +
                                                      compiler_name<V>()) +
           " > >";
  } else if constexpr (is_instance_of_v<U, std::tuple>) {
    return []<typename... Ts>(std::tuple<Ts...>*) {
      return close_arguments("class std::tuple<" + argument_list<Ts...>());
    }(static_cast<U*>(nullptr));
  } else if constexpr (is_instance_of_v<U, std::variant>) {
    return []<typename... Ts>(std::variant<Ts...>*) {
      return close_arguments("class std::variant<" + argument_list<Ts...>());
    }(static_cast<U*>(nullptr));
  } else if constexpr (is_instance_of_v<U, std::pair>) {
    return close_arguments("struct std::pair<" + argument_list<typename U::first_type, typename U::second_type>());
  } else if constexpr (is_instance_of_v<U, std::optional>) {
    return close_arguments("class std::optional<" + compiler_name<typename U::value_type>());
  } else {
    static_assert(sizeof(U) == 0, "the type needs a type_name_traits or record_traits specialisation");
  }
}

}  // namespace detail

// The type name under which T's data is registered: the fixed names of the
// built-in kinds ("binary", "json", "string", "wstring", "int8" ... "uint64"),
// the compiler's name for everything else.
template <typename T>
std::string GetTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return "binary";
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    return "json";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::wstring>) {
    return "wstring";
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char> &&
                       !std::is_same_v<U, wchar_t> && !std::is_same_v<U, char16_t>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else {
    return detail::compiler_name<U>();
  }
}

}  // namespace kvn::serialization
