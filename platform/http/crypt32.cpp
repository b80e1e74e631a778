/*
 * Keeps each certificate context in one heap block: a counted header followed directly by a copy
 * of the DER bytes. Creation parses the input only to check it, and returns the address of the
 * header's first member. Duplicating and freeing cast that address back to reach the count, so
 * they must be given only pointers that creation returned.
 */
#include "platform/http/crypt32.h"

#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/base/errors.h"

namespace {

// The context is the first member, so a PCCERT_CONTEXT is also the block's address.
struct counted_context {
  CERT_CONTEXT context;
  std::atomic<int> references;
};

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size) {
  using kvn::platform::fail_with;
  if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr || size == 0)
    return fail_with<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
  // d2i_X509 moves the pointer it is given, so a copy is passed and encoded still marks the start
  // for the memcpy.
  const unsigned char* cursor = encoded;
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(size));
  if (cert == nullptr) return fail_with<PCCERT_CONTEXT>(ERROR_INVALID_DATA, nullptr);
  X509_free(cert);
  auto* block = static_cast<counted_context*>(::operator new(sizeof(counted_context) + size, std::nothrow));
  if (block == nullptr) return fail_with<PCCERT_CONTEXT>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  new (block) counted_context{};
  block->references.store(1);
  auto* bytes = reinterpret_cast<BYTE*>(block + 1);
  std::memcpy(bytes, encoded, size);
  block->context = CERT_CONTEXT{X509_ASN_ENCODING, bytes, size, nullptr, nullptr};
  return &block->context;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return nullptr;
  reinterpret_cast<counted_context*>(const_cast<CERT_CONTEXT*>(context))->references.fetch_add(1);
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  auto* block = reinterpret_cast<counted_context*>(const_cast<CERT_CONTEXT*>(context));
  // fetch_sub returns the count before the drop: 1 means the last reference is gone, while 2
  // leaves the block in use.
  if (block->references.fetch_sub(1) == 1) {
    block->~counted_context();
    ::operator delete(block);
  }
  return TRUE;
}
