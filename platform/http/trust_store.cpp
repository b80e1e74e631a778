#include "platform/http/trust_store.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/proc_files.h"
#include "platform/base/machine.h"

namespace kvn::platform {
namespace {

// A CA file larger than this is refused (the host's whole bundle is a fraction of it).
constexpr std::size_t kMaxCaFile = 8 << 20;

}  // namespace

std::string machine_ca_file() { return machine::current().folder("certificates") + "/ca.pem"; }

// The file is read into memory through the folder's descriptor, never through a link at
// the folder or the file and never from a FIFO or device (a root process would otherwise
// trust, or wait on, what the folder's owner points it at), and loaded from there.
bool add_machine_trust(void* ssl_ctx) {
  int opened = -1;
  try {
    opened = machine::current().open_folder("certificates");
  } catch (const machine_unusable&) {
    // Called from the TLS library's callback, where no exception may pass: an account the
    // machine refuses trusts nothing of it, and its connection fails.
    errno = EACCES;
    return false;
  }
  const detail::fd_holder folder(opened);
  // No folder and none to be made, or another account's (not the machine's): no file. A
  // link or file at the folder's name: refused.
  if (folder.get() < 0) return errno == ENOENT || errno == EACCES;
  const auto pem = detail::read_small_file_at(folder.get(), "ca.pem", kMaxCaFile);
  if (!pem) return errno == ENOENT;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return false;
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                      &BIO_free);
  if (!bio) return false;
  const std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  if (!infos) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      if (X509_STORE_add_cert(store, info->x509) != 1) return false;
      ++added;
    }
    if (info->crl != nullptr) {
      if (X509_STORE_add_crl(store, info->crl) != 1) return false;
      ++added;
    }
  }
  return added > 0;
}

}  // namespace kvn::platform
