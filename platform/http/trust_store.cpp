#include "platform/http/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/base/machine.h"

namespace kvn::platform {

std::string machine_ca_file() { return machine::current().folder("certificates") + "/ca.pem"; }

bool add_machine_trust(void* ssl_ctx) {
  const std::string path = machine_ca_file();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return store != nullptr && X509_STORE_load_file(store, path.c_str()) == 1;
}

}  // namespace kvn::platform
