// JSON text helpers of the serialization tests.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace kvn::serialization::testing {

// Parses a JSON text; a text that does not parse fails the test.
inline Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// One-line JSON text; non-ASCII characters as UTF-8, or as \u escapes without `utf8`.
inline std::string compact(const Json::Value& value, bool utf8 = true) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = utf8;
  return Json::writeString(builder, value);
}

}  // namespace kvn::serialization::testing
