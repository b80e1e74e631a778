// Certificate contexts: a CERT_CONTEXT wraps a certificate's DER bytes, counted by
// reference. Differences from Windows: pCertInfo and hCertStore are always null
// (no decoded view and no stores are offered); only X509_ASN_ENCODING is accepted.
#pragma once

#include "platform/base/win_types.h"

using HCERTSTORE = void*;
struct CERT_INFO;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// A new context holding a copy of the DER bytes; null with ERROR_INVALID_PARAMETER
// (no bytes, another encoding) or CRYPT_E_ASN1_BADTAG-like 87 for bytes that are not
// a certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD encoded_size);
// Another reference to the same context.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// Drops one reference; the last frees the context. Null is accepted. Always TRUE.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
