// The machine's CA file: read only as a regular file of the machine's certificates/
// folder, never through a link the folder's owner put at the folder or the file, and
// never waited on when it is a FIFO.
#include "platform/http/trust_store.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/base/machine.h"
#include "testing/child_process.h"
#include "testing/https_server.h"

namespace {

namespace fs = std::filesystem;
using kvn::platform::add_machine_trust;
using kvn::platform::machine;

// Certificates and CRLs in a fresh context's store, or -1 when the context can't be made.
struct trust_result {
  bool added = false;
  int objects = -1;
};

trust_result trust_of_a_fresh_context() {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) return {};
  trust_result result;
  result.added = add_machine_trust(context.get());
  result.objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get())));
  return result;
}

// Loads the machine's trust into a fresh context and says "<added> <objects>".
KVN_TEST_CHILD(trust_loader) {
  const trust_result result = trust_of_a_fresh_context();
  kvn::testing::child_say(std::to_string(result.added) + " " + std::to_string(result.objects));
  return 0;
}

class MachineTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = machine::current().root() + "/certificates";
    elsewhere_ = machine::current().root() + "/elsewhere";
    fs::create_directories(elsewhere_);
    ::chmod(elsewhere_.c_str(), 0700);
    std::ofstream(elsewhere_ + "/ca.pem") << kvn::testing::make_test_certificates({"localhost"}).ca_pem;
  }
  std::string folder_;
  std::string elsewhere_;
};

TEST_F(MachineTrust, ARegularPemFileIsAddedAndAMissingOneIsNoError) {
  fs::remove_all(folder_);
  trust_result missing = trust_of_a_fresh_context();
  EXPECT_TRUE(missing.added);
  EXPECT_EQ(missing.objects, 0);
  fs::create_directories(folder_);
  fs::copy_file(elsewhere_ + "/ca.pem", folder_ + "/ca.pem");
  trust_result added = trust_of_a_fresh_context();
  EXPECT_TRUE(added.added);
  EXPECT_EQ(added.objects, 1);
  std::ofstream(folder_ + "/ca.pem", std::ios::trunc) << "not a certificate\n";
  trust_result damaged = trust_of_a_fresh_context();
  EXPECT_FALSE(damaged.added);
  EXPECT_EQ(damaged.objects, 0);
}

// A link at the folder or at the file, to a CA only root may read, and a FIFO at the
// file: nothing is added, the call says so and returns (each row in a child, so that a
// call blocked on the FIFO would only cost the child).
TEST_F(MachineTrust, ALinkOrFifoGivesNothingAndHoldsNoCall) {
  struct row {
    const char* what;
    void (*place)(const std::string& folder, const std::string& elsewhere);
  };
  const row rows[] = {
      {"a link at certificates/",
       [](const std::string& folder, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, folder); }},
      {"a link at ca.pem",
       [](const std::string& folder, const std::string& elsewhere) {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere + "/ca.pem", folder + "/ca.pem");
       }},
      {"a FIFO at ca.pem",
       [](const std::string& folder, const std::string&) {
         fs::create_directories(folder);
         ASSERT_EQ(::mkfifo((folder + "/ca.pem").c_str(), 0644), 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(folder_);
    r.place(folder_, elsewhere_);
    auto child = kvn::testing::child_process::start("trust_loader");
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("nothing said"), "0 0");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
  fs::remove_all(folder_);
}

// A certificates/ folder another account made (by hand, on a machine folder opened to
// it) is not the machine's: its CA is not trusted, and the call answers as for no file
// (that account can't stop the machine's HTTPS by making the folder).
TEST_F(MachineTrust, AnotherAccountsFolderIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  fs::copy_file(elsewhere_ + "/ca.pem", folder_ + "/ca.pem");
  for (const std::string& made : {folder_ + "/ca.pem", folder_})
    ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0) << made;
  auto child = kvn::testing::child_process::start("trust_loader");
  EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("nothing said"), "1 0");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  fs::remove_all(folder_);
}

}  // namespace
