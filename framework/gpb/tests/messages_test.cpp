#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/core/static_init.h"
#include "framework/gpb/gpb.h"

namespace {

using com::korvane::vw::plugins::submit::QueuedSubmit;
using com::korvane::winqual::VwWinQualMetadata;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(GpbMessages, TypeNamesCarryTheirPackages) {
  EXPECT_EQ(VwRequest().GetTypeName(), "VwRequest");
  EXPECT_EQ(VwResponse().GetTypeName(), "VwResponse");
  EXPECT_EQ(VwMetadata().GetTypeName(), "VwMetadata");
  EXPECT_EQ(VwPlainDataResolution().GetTypeName(), "VwPlainDataResolution");
  EXPECT_EQ(Identity().GetTypeName(), "Identity");
  EXPECT_EQ(VwWinQualMetadata().GetTypeName(), "com.korvane.winqual.VwWinQualMetadata");
  EXPECT_EQ(QueuedSubmit().GetTypeName(), "com.korvane.vw.plugins.submit.QueuedSubmit");
}

// Each field of the schemas on the wire: number, wire type and encoding (sint
// fields zigzag), set to a zero or empty value so that presence alone writes it.
TEST(GpbMessages, FieldsHaveTheirNumbersAndEncodings) {
  struct wire_case {
    const char* name;
    std::string serialized;
    std::string expected;
  };
  auto one = [](auto&& fill) {
    auto message = fill();
    return message.SerializeAsString();
  };
  const std::vector<wire_case> cases = {
      {"VwRequest.request_type 0", one([] { VwRequest m; m.set_request_type(0); return m; }), bytes({0x20, 0})},
      {"VwRequest.client_id 25", one([] { VwRequest m; m.set_client_id(25); return m; }), bytes({0x28, 25})},
      {"VwRequest.timestamp 0", one([] { VwRequest m; m.set_timestamp(0); return m; }), bytes({0x30, 0})},
      {"VwRequest.payload empty", one([] { VwRequest m; m.set_payload(""); return m; }), bytes({0x3A, 0})},
      {"VwRequest.app_type 2", one([] { VwRequest m; m.set_app_type(2); return m; }), bytes({0x40, 2})},
      {"VwRequest.identity empty", one([] { VwRequest m; m.mutable_identity(); return m; }), bytes({0x12, 0})},
      {"VwRequest.metadata digest empty",
       one([] { VwRequest m; m.mutable_metadata()->set_digest(""); return m; }), bytes({0x0A, 2, 0x0A, 0})},
      {"Identity.guid", one([] { Identity m; m.set_guid("g"); return m; }), bytes({0x0A, 1, 'g'})},
      {"Identity.account_uid", one([] { Identity m; m.set_account_uid(""); return m; }), bytes({0x22, 0})},
      {"Identity.aux_number_6 -1 zigzag", one([] { Identity m; m.set_aux_number_6(-1); return m; }),
       bytes({0x30, 1})},
      {"Identity.edition", one([] { Identity m; m.set_edition(bytes({5, 0, 0, 0})); return m; }),
       bytes({0x4A, 4, 5, 0, 0, 0})},
      {"Identity.running_version", one([] { Identity m; m.set_running_version(""); return m; }), bytes({0x52, 0})},
      {"Identity.hardware_id", one([] { Identity m; m.set_hardware_id(""); return m; }), bytes({0x5A, 0})},
      {"Resolution.type wanted",
       one([] { VwPlainDataResolution m; m.set_resolution_type(VwPlainDataResolution::RESOLUTION_WANTED); return m; }),
       bytes({0x08, 2})},
      {"Resolution.upload_id", one([] { VwPlainDataResolution m; m.set_upload_id(bytes({0x0A, 0xFF})); return m; }),
       bytes({0x12, 2, 0x0A, 0xFF})},
      {"Resolution.server_address",
       one([] { VwPlainDataResolution m; m.set_server_address(bytes({127, 0, 0, 1})); return m; }),
       bytes({0x1A, 4, 127, 0, 0, 1})},
      {"Resolution.aux_value_5 -1 plain varint", one([] { VwPlainDataResolution m; m.set_aux_value_5(-1); return m; }),
       bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"Response.response_data", one([] { VwResponse m; m.set_response_data("r"); return m; }),
       bytes({0x1A, 1, 'r'})},
      {"WinQual.type 0", one([] { VwWinQualMetadata m; m.set_type(com::korvane::winqual::SUBTYPE_DUMP_0); return m; }),
       bytes({0x38, 0})},
      {"WinQual.payload_size 0", one([] { VwWinQualMetadata m; m.set_payload_size(0); return m; }), bytes({0x40, 0})},
      {"WinQual.timestamp -2 zigzag", one([] { VwWinQualMetadata m; m.set_timestamp(-2); return m; }),
       bytes({0x48, 3})},
      {"WinQual.reporting_fraction 1 zigzag", one([] { VwWinQualMetadata m; m.set_reporting_fraction(1); return m; }),
       bytes({0x68, 2})},
      {"WinQual.product -1 zigzag", one([] { VwWinQualMetadata m; m.set_product(-1); return m; }), bytes({0x70, 1})},
      {"WinQual.build_job_name empty", one([] { VwWinQualMetadata m; m.set_build_job_name(""); return m; }),
       bytes({0x5A, 0})},
      {"WinQual.hardware_id", one([] { VwWinQualMetadata m; m.set_hardware_id(""); return m; }),
       bytes({0x8A, 0x01, 0})},
      {"WinQual.forced false", one([] { VwWinQualMetadata m; m.set_forced(false); return m; }),
       bytes({0x90, 0x01, 0})},
      {"WinQual.file_names", one([] { VwWinQualMetadata m; m.add_file_names("a"); m.add_file_names(""); return m; }),
       bytes({0x9A, 0x01, 1, 'a', 0x9A, 0x01, 0})},
      {"QueuedSubmit.client_id", one([] { QueuedSubmit m; m.set_client_id(2); return m; }), bytes({0x08, 2})},
      {"QueuedSubmit.file_path", one([] { QueuedSubmit m; m.set_file_path("p"); return m; }), bytes({0x12, 1, 'p'})},
      {"QueuedSubmit.metadata", one([] { QueuedSubmit m; m.set_metadata(""); return m; }), bytes({0x1A, 0})},
      {"QueuedSubmit.retry_until", one([] { QueuedSubmit m; m.set_retry_until(0); return m; }), bytes({0x28, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.serialized, c.expected) << c.name;
}

TEST(GpbMessages, FieldsAreWrittenInNumberOrderWithUnknownFieldsLast) {
  VwWinQualMetadata m;
  m.set_forced(true);
  m.set_guid("g");
  m.set_product(3);
  // Field 6 is not in the schema: kept as unknown and written after the known ones.
  VwWinQualMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes({0x30, 7}) + m.SerializeAsString()));
  EXPECT_EQ(parsed.SerializeAsString(), bytes({0x0A, 1, 'g', 0x70, 6, 0x90, 0x01, 1, 0x30, 7}));
}

TEST(GpbMessages, ResolutionTypeOutsideTheEnumerationIsKeptAsUnknown) {
  VwPlainDataResolution resolution;
  ASSERT_TRUE(resolution.ParseFromString(bytes({0x08, 3, 0x12, 1, 0x01})));
  EXPECT_FALSE(resolution.has_resolution_type());
  EXPECT_EQ(resolution.upload_id(), bytes({0x01}));
  EXPECT_EQ(resolution.SerializeAsString(), bytes({0x12, 1, 0x01, 0x08, 3}));
}

TEST(GpbMessages, PayloadSubTypeAcceptsExactlyItsDefinedValues) {
  auto parse_type = [](std::int64_t value) {
    VwWinQualMetadata m;
    std::string wire = bytes({0x38});
    auto v = static_cast<std::uint64_t>(value);
    do {
      wire += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    EXPECT_TRUE(m.ParseFromString(wire)) << value;
    return m.has_type();
  };
  for (std::int64_t accepted : {0, 5, 8, 99, 100, 102, 103, 199, 200, 203, 299})
    EXPECT_TRUE(parse_type(accepted)) << accepted;
  for (std::int64_t rejected : {9, 98, 104, 198, 204, 298, 300, -1})
    EXPECT_FALSE(parse_type(rejected)) << rejected;
}

TEST(GpbMessages, QueuedSubmitKeepsFieldFourAndRejectsBrokenContent) {
  QueuedSubmit submit;
  ASSERT_TRUE(submit.ParseFromString(bytes({0x08, 2, 0x20, 9, 0x12, 1, 'f'})));
  EXPECT_EQ(submit.client_id(), 2);
  EXPECT_EQ(submit.file_path(), "f");
  EXPECT_EQ(submit.unknown_fields(), bytes({0x20, 9}));

  for (const std::string& broken : {bytes({0x12, 5, 'a'}), bytes({0x0F}), bytes({0x08}), bytes({0xFF, 0xFF})})
    EXPECT_FALSE(QueuedSubmit().ParseFromString(broken));
}

TEST(GpbMessages, EveryMessageIsInitializedWhenEmpty) {
  EXPECT_TRUE(VwRequest().IsInitialized());
  EXPECT_TRUE(VwResponse().IsInitialized());
  EXPECT_TRUE(Identity().IsInitialized());
  EXPECT_TRUE(VwWinQualMetadata().IsInitialized());
  EXPECT_TRUE(QueuedSubmit().IsInitialized());
  EXPECT_EQ(VwRequest().ByteSizeLong(), 0u);
}

TEST(GpbMessages, LibraryShutdownIsRegisteredAtStartUp) {
  EXPECT_TRUE(kvn::gpb::protobuf_shutdown_registered());
  const auto slots = kvn::static_init::completed();
  EXPECT_NE(std::find(slots.begin(), slots.end(), kvn::static_init::order::protobuf_shutdown), slots.end());
}

}  // namespace
