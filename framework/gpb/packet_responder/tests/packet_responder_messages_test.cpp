#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "framework/gpb/packet_responder/packet_responder_messages.h"

namespace {

namespace pr = kvn::gpb::packet_responder::proto;

TEST(PacketResponderMessages, ContextRequestIsTheContextAsFieldOne) {
  pr::DownloadContextRequest request;
  request.set_context("network-diagnostics");
  EXPECT_EQ(request.SerializeAsString(), std::string("\x0A\x13network-diagnostics"));
}

TEST(PacketResponderMessages, ContextResponseKeepsWhatParsedBeforeABrokenField) {
  pr::DownloadContextResponse built;
  for (const char* id : {"a", "b"}) {
    auto* config = built.add_config();
    config->set_config_id(id);
    config->set_content(std::string("{\"") + id + "\":{}}");
    config->set_ttl(60);
  }
  const std::string good = built.SerializeAsString();

  pr::DownloadContextResponse parsed;
  EXPECT_FALSE(parsed.ParseFromString(good + "\x0A\x7F" + "short"));
  // The runtime may leave the broken entry behind it, half read.
  ASSERT_GE(parsed.config_size(), 2);
  EXPECT_EQ(parsed.config(1).config_id(), "b");
  EXPECT_EQ(parsed.config(1).content(), "{\"b\":{}}");

  pr::DownloadContextResponse empty;
  EXPECT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.config_size(), 0);
}

TEST(PacketResponderMessages, UndefinedResultIsKeptAsAnUnknownField) {
  // Config { config_id "x", result 3 }
  const std::string wire("\x0A\x01x\x10\x03", 5);
  pr::DownloadConfigResponse_Config config;
  ASSERT_TRUE(config.ParseFromString(wire));
  EXPECT_FALSE(config.has_result());
  EXPECT_EQ(config.result(), pr::DownloadConfigResponse_Result_OK);
  EXPECT_EQ(config.SerializeAsString(), wire);
}

TEST(PacketResponderMessages, SchemaIsRegisteredWithItsMessagesAndEnumerations) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      kvn::gpb::packet_responder::schema_file_name);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "com.korvane.packetresponder.proto");
  ASSERT_EQ(file->message_type_count(), 4);
  const char* names[] = {"DownloadConfigRequest", "DownloadConfigResponse", "DownloadContextRequest",
                         "DownloadContextResponse"};
  int nested = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(file->message_type(i)->name(), names[i]);
    nested += file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(nested, 2);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "Status");
  const auto* result = file->FindMessageTypeByName("DownloadConfigResponse")->FindEnumTypeByName("Result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->value_count(), 3);
  EXPECT_EQ(result->FindValueByNumber(2)->name(), "NOT_MODIFIED");
  // Reflection works on the generated classes.
  pr::DownloadContextRequest request;
  request.GetReflection()->SetString(&request, request.GetDescriptor()->FindFieldByName("context"), "ctx");
  EXPECT_EQ(request.context(), "ctx");
}

}  // namespace
