#include "certificate_check.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string_view>

#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

// The calls below are mbed TLS 2's (the key parser's and the pair check's
// arguments changed in 3.0).
#if MBEDTLS_VERSION_MAJOR != 2
#error "sslpull is written for mbed TLS 2.28"
#endif

namespace {

constexpr char kCrtHeader[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCrtFooter[] = "-----END CERTIFICATE-----";

const char kNoCertificate[] =
    "A resposta do painel não traz o certificado; nenhum arquivo foi alterado; confira no painel "
    "o certificado instalado para o domínio";
const char kCertificateUnreadable[] =
    "O certificado da resposta do painel não pôde ser lido; nenhum arquivo foi alterado; confira "
    "no painel o certificado instalado para o domínio";
const char kKeyUnreadable[] =
    "A chave privada da resposta do painel não pôde ser lida; nenhum arquivo foi alterado; "
    "confira no painel o certificado instalado para o domínio";
const char kKeyNotOfCertificate[] =
    "A chave privada não pertence ao certificado; nenhum arquivo foi alterado; confira no painel "
    "o certificado instalado para o domínio";
const char kChainUnreadable[] =
    "A cadeia (CA bundle) da resposta do painel não pôde ser lida; nenhum arquivo foi alterado; "
    "confira no painel o certificado instalado para o domínio";
const char kChainTooLong[] =
    "A cadeia (CA bundle) da resposta do painel tem mais de 20 certificados; nenhum arquivo foi "
    "alterado; confira no painel a cadeia (CA bundle) instalada para o domínio";
static_assert(kMaxChainCertificates == 20, "the refusal names the limit");
const char kKeyBesideCertificate[] =
    "A resposta do painel traz uma chave privada junto do certificado ou da cadeia, onde a chave "
    "ficaria legível por todos; nenhum arquivo foi alterado; confira no painel o certificado "
    "instalado para o domínio";
// A chain that does not start with the issuer (out of order, or another CA's) is mended where it
// was installed with the certificate: in the panel, which is where a hosting customer can look.
const char kNotIssuer[] =
    "Aviso: o primeiro certificado da cadeia não é o emissor do certificado; confira no painel a "
    "cadeia (CA bundle) instalada para o domínio";
const char kUnknownAlgorithmWarning[] =
    "Aviso: o certificado usa um algoritmo que o sslpull não reconhece; não foi possível conferir "
    "se a chave privada pertence ao certificado";

// The library's contexts, freed (and, for keys, wiped) however the check
// ends.
struct Certificate {
  mbedtls_x509_crt crt;
  Certificate() { mbedtls_x509_crt_init(&crt); }
  ~Certificate() { mbedtls_x509_crt_free(&crt); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
};

struct Key {
  mbedtls_pk_context pk;
  Key() { mbedtls_pk_init(&pk); }
  ~Key() { mbedtls_pk_free(&pk); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Pem {
  mbedtls_pem_context pem;
  Pem() { mbedtls_pem_init(&pem); }
  ~Pem() { mbedtls_pem_free(&pem); }
  Pem(const Pem&) = delete;
  Pem& operator=(const Pem&) = delete;
};

enum class Read { kOk, kUnknownAlgorithm, kUnreadable };

// Whether the library failed for want of an algorithm (of signature, of key,
// or an elliptic curve) rather than on a malformed text. Its error codes add
// a lower module's code to a higher one's; the higher part tells.
bool unknownAlgorithm(int ret) {
  const int high = -(-ret & 0xFF80);
  return high == MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG || high == MBEDTLS_ERR_PK_UNKNOWN_PK_ALG ||
         high == MBEDTLS_ERR_PK_UNKNOWN_NAMED_CURVE;
}

// The library reports memory running out as a failure like any other; the
// run ends on it as it does wherever memory runs out, rather than calling the
// text unreadable.
int orOutOfMemory(int ret) {
  const int high = -(-ret & 0xFF80);
  const int low = -(-ret & 0x7F);
  if (high == MBEDTLS_ERR_X509_ALLOC_FAILED || high == MBEDTLS_ERR_PK_ALLOC_FAILED ||
      high == MBEDTLS_ERR_PEM_ALLOC_FAILED || low == MBEDTLS_ERR_ASN1_ALLOC_FAILED ||
      low == MBEDTLS_ERR_MPI_ALLOC_FAILED)
    throw std::bad_alloc();
  return ret;
}

Read outcome(int ret) {
  if (orOutOfMemory(ret) == 0) return Read::kOk;
  return unknownAlgorithm(ret) ? Read::kUnknownAlgorithm : Read::kUnreadable;
}

// The certificates of a PEM text in turn, each parsed on its own, so that the
// first block is the first certificate even when it is one the library cannot
// read, and a block that fails is told apart from one that is merely of an
// unknown algorithm.
class CertificateBlocks {
 public:
  // The text is read up to its first NUL byte: the end of a std::string.
  explicit CertificateBlocks(const std::string& text) : text_(text) {}

  // Reads the next block into *out, which it empties first. Returns false at
  // the end of the text; otherwise sets *read, and when that is kUnreadable
  // reading goes no further.
  bool next(Certificate* out, Read* read) {
    if (done_) return false;
    const char* at = text_.c_str() + offset_;
    Pem block;
    size_t used = 0;
    int ret =
        mbedtls_pem_read_buffer(&block.pem, kCrtHeader, kCrtFooter,
                                reinterpret_cast<const unsigned char*>(at), nullptr, 0, &used);
    if (ret == MBEDTLS_ERR_PEM_NO_HEADER_FOOTER_PRESENT) {
      // The library says the same of a header with no footer after it: a
      // certificate cut short, which is no end of the text.
      done_ = true;
      if (strstr(at, kCrtHeader) == nullptr) return false;
      *read = Read::kUnreadable;
      return true;
    }
    if (orOutOfMemory(ret) != 0) {
      done_ = true;
      *read = Read::kUnreadable;
      return true;
    }
    offset_ += used;
    mbedtls_x509_crt_free(&out->crt);
    mbedtls_x509_crt_init(&out->crt);
    *read = outcome(mbedtls_x509_crt_parse_der(&out->crt, block.pem.buf, block.pem.buflen));
    if (*read == Read::kUnreadable) done_ = true;
    return true;
  }

 private:
  const std::string& text_;
  size_t offset_ = 0;
  bool done_ = false;
};

// The first certificate of crt, into *out.
Read readCertificate(const std::string& crt, Certificate* out) {
  // A NUL byte would end the text for the library while the whole of it went
  // to disk.
  if (crt.find('\0') != std::string::npos) return Read::kUnreadable;
  CertificateBlocks blocks(crt);
  Read read = Read::kUnreadable;
  if (!blocks.next(out, &read)) return Read::kUnreadable;
  return read;
}

// Every certificate of a chain that is not empty; its first into *first.
// Reading stops at the block past kMaxChainCertificates, setting *too_long.
Read readChain(const std::string& chain, Certificate* first, bool* too_long) {
  *too_long = false;
  if (chain.find('\0') != std::string::npos) return Read::kUnreadable;
  CertificateBlocks blocks(chain);
  Read first_read = Read::kUnreadable;
  if (!blocks.next(first, &first_read)) return Read::kUnreadable;
  if (first_read == Read::kUnreadable) return first_read;
  Certificate later;
  size_t count = 1;
  for (Read read; blocks.next(&later, &read);) {
    if (++count > kMaxChainCertificates) {
      *too_long = true;
      return first_read;
    }
    if (read == Read::kUnreadable) return read;
  }
  return first_read;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Whether the text holds the first line of a PEM private-key block of any
// label ("PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
// "OPENSSH PRIVATE KEY" ...). Looked for wherever it stands, as the library
// itself finds a block's first line.
bool holdsPrivateKeyBlock(std::string_view text) {
  constexpr std::string_view kLabelEnd = "PRIVATE KEY";
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + kBegin.size())) {
    const size_t label = at + kBegin.size();
    const size_t dashes = text.find(kDashes, label);
    if (dashes == std::string_view::npos) return false;
    const std::string_view name = text.substr(label, dashes - label);
    if (name.size() >= kLabelEnd.size() && name.ends_with(kLabelEnd)) return true;
  }
  return false;
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The key without the curve's parameters that may come before an EC key:
// `openssl ecparam -genkey` writes them there, they are public, and every
// server reads past them.
std::string_view withoutEcParameters(std::string_view key) {
  constexpr std::string_view kParameters = "-----BEGIN EC PARAMETERS-----";
  constexpr std::string_view kParametersEnd = "-----END EC PARAMETERS-----";
  const size_t start = key.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos || key.substr(start, kParameters.size()) != kParameters)
    return key;
  const size_t end = key.find(kParametersEnd, start);
  if (end == std::string_view::npos) return key;
  return key.substr(end + kParametersEnd.size());
}

// Whether the key is one PEM block with nothing but white space around it, as
// a server reading the .key file expects it: no DER, no NUL byte, no
// certificate or other block beside it (but an EC key's parameters before it).
bool isOnePemBlock(std::string_view whole) {
  if (whole.find('\0') != std::string_view::npos) return false;
  const std::string_view key = withoutEcParameters(whole);
  const size_t begin = key.find(kBegin);
  if (begin == std::string_view::npos || !isBlank(key.substr(0, begin))) return false;
  const size_t end = key.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) return false;
  const size_t end_dashes = key.find(kDashes, end + kEnd.size());
  if (end_dashes == std::string_view::npos) return false;
  return isBlank(key.substr(end_dashes + kDashes.size()));
}

Read readKey(const std::string& key, Key* out) {
  if (!isOnePemBlock(key)) return Read::kUnreadable;
  // The terminating NUL is part of what the library is given: it tells a
  // PEM text from DER.
  return outcome(mbedtls_pk_parse_key(&out->pk, reinterpret_cast<const unsigned char*>(key.c_str()),
                                      key.size() + 1, nullptr, 0));
}

time_t endOfValidity(const mbedtls_x509_time& to) {
  struct tm tm = {};
  tm.tm_year = to.year - 1900;
  tm.tm_mon = to.mon - 1;
  tm.tm_mday = to.day;
  tm.tm_hour = to.hour;
  tm.tm_min = to.min;
  tm.tm_sec = to.sec;
  return timegm(&tm);
}

// "YYYY-MM-DD HH:MM:SS UTC".
std::string utcText(time_t when) {
  struct tm tm = {};
  gmtime_r(&when, &tm);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Whether ca is the issuer that cert names: ca's subject is cert's issuer, as
// encoded, and ca may sign certificates (a CA by its basic constraints and,
// where it has a key usage, allowed to sign certificates; a version 1
// certificate carries neither), or cert itself when it is self-signed. The signature itself is left
// to the server's clients: checking it would cost each run several times what the rest of the check
// does, to catch only a CA that changed its key under the same name.
bool namesIssuer(const mbedtls_x509_crt& ca, const mbedtls_x509_crt& cert) {
  if (ca.subject_raw.len != cert.issuer_raw.len ||
      memcmp(ca.subject_raw.p, cert.issuer_raw.p, ca.subject_raw.len) != 0)
    return false;
  // A self-signed certificate given as its own chain vouches for itself, as
  // a client that trusts it takes it.
  if (ca.raw.len == cert.raw.len && memcmp(ca.raw.p, cert.raw.p, ca.raw.len) == 0) return true;
  if (ca.version >= 3 && !ca.ca_istrue) return false;
  return mbedtls_x509_crt_check_key_usage(&ca, MBEDTLS_X509_KU_KEY_CERT_SIGN) == 0;
}

SetCheck refused(const char* text, ErrorKind kind, SetCheck check = {}) {
  check.refusal = withKind(ownLine(text), kind);
  return check;
}

std::string hex(const unsigned char* bytes, size_t size, const char* digits) {
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xf]);
  }
  return text;
}

std::string bufferText(const mbedtls_x509_buf& buf) {
  return std::string(reinterpret_cast<const char*>(buf.p), buf.len);
}

// A name as the library writes it ("C=BR, O=..., CN=..."), grown until it
// fits.
std::string nameText(const mbedtls_x509_name& name) {
  for (size_t size = 256;; size *= 2) {
    std::string text(size, '\0');
    const int written = mbedtls_x509_dn_gets(text.data(), size, &name);
    if (written >= 0) {
      text.resize(static_cast<size_t>(written));
      return text;
    }
    if (written != MBEDTLS_ERR_X509_BUFFER_TOO_SMALL || size >= (size_t{1} << 20)) return "";
  }
}

CertificateFacts factsOf(const mbedtls_x509_crt& crt) {
  CertificateFacts facts;
  for (const mbedtls_x509_name* at = &crt.subject; at != nullptr; at = at->next)
    if (at->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &at->oid) == 0)
      facts.common_name = bufferText(at->val);
  // The library keeps the dNSName and otherName entries; only the former are
  // names a client matches.
  for (const mbedtls_x509_sequence* at = &crt.subject_alt_names; at != nullptr; at = at->next)
    if (at->buf.p != nullptr &&
        at->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
      facts.dns_names.push_back(bufferText(at->buf));
  facts.issuer = nameText(crt.issuer);
  size_t skip = 0;
  while (skip + 1 < crt.serial.len && crt.serial.p[skip] == 0) ++skip;
  facts.serial = hex(crt.serial.p + skip, crt.serial.len - skip, "0123456789ABCDEF");
  facts.not_before = endOfValidity(crt.valid_from);
  facts.not_after = endOfValidity(crt.valid_to);
  unsigned char digest[32];
  mbedtls_sha256_ret(crt.raw.p, crt.raw.len, digest, 0);
  facts.sha256 = hex(digest, sizeof digest, "0123456789abcdef");
  const mbedtls_pk_type_t type = mbedtls_pk_get_type(&crt.pk);
  facts.key_bits = static_cast<unsigned>(mbedtls_pk_get_bitlen(&crt.pk));
  if (type == MBEDTLS_PK_RSA) {
    facts.key_type = "rsa";
  } else if (type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECKEY_DH || type == MBEDTLS_PK_ECDSA) {
    facts.key_type = "ec";
    const mbedtls_ecp_curve_info* curve =
        mbedtls_ecp_curve_info_from_grp_id(mbedtls_pk_ec(crt.pk)->grp.id);
    if (curve != nullptr) facts.key_curve = curve->name;
  } else {
    facts.key_type = mbedtls_pk_get_name(&crt.pk);
  }
  return facts;
}

}  // namespace

SetCheck checkCertificateSet(const CertificateSet& set, const std::string& domain, time_t now) {
  if (set.crt.empty()) return refused(kNoCertificate, ErrorKind::kNoCertificate);
  Certificate certificate;
  const Read certificate_read = readCertificate(set.crt, &certificate);
  if (certificate_read == Read::kUnreadable)
    return refused(kCertificateUnreadable, ErrorKind::kCertificateUnreadable);
  // What the certificate says goes with the set, refused or not: a report
  // shows which certificate the panel holds.
  SetCheck check;
  if (certificate_read == Read::kOk) check.facts = factsOf(certificate.crt);
  // The certificate and the chain go to files everyone may read.
  if (holdsPrivateKeyBlock(set.crt) || holdsPrivateKeyBlock(set.chain))
    return refused(kKeyBesideCertificate, ErrorKind::kPrivateKeyInText, std::move(check));

  Key key;
  const Read key_read = readKey(set.key, &key);
  // A key of an algorithm the library lacks cannot be the key of a
  // certificate that it could read; beside one that it could not, it may be.
  if (key_read == Read::kUnreadable ||
      (key_read == Read::kUnknownAlgorithm && certificate_read == Read::kOk))
    return refused(kKeyUnreadable, ErrorKind::kKeyUnreadable, std::move(check));
  if (certificate_read == Read::kOk && key_read == Read::kOk &&
      orOutOfMemory(mbedtls_pk_check_pair(&certificate.crt.pk, &key.pk)) != 0)
    return refused(kKeyNotOfCertificate, ErrorKind::kKeyMismatch, std::move(check));

  Certificate issuer;
  bool issuer_read = false;
  if (!set.chain.empty()) {
    bool too_long;
    const Read chain_read = readChain(set.chain, &issuer, &too_long);
    if (too_long) return refused(kChainTooLong, ErrorKind::kChainTooLong, std::move(check));
    if (chain_read == Read::kUnreadable)
      return refused(kChainUnreadable, ErrorKind::kChainUnreadable, std::move(check));
    issuer_read = chain_read == Read::kOk;
  }

  auto warn = [&](const char* code, std::string line) {
    check.warning_codes.push_back(code);
    check.warnings.push_back(std::move(line));
  };
  if (certificate_read != Read::kOk) {
    warn("unknown_algorithm", kUnknownAlgorithmWarning);
    return check;
  }
  check.not_after = endOfValidity(certificate.crt.valid_to);
  if (now > *check.not_after)
    warn("certificate_expired", "Aviso: o certificado venceu em " + utcText(*check.not_after) +
                                    "; confira no painel a renovação do certificado");

  // The library's own verification, with nothing trusted, answers whether the
  // names cover the domain as a TLS client would; its other findings (the
  // clock's among them) are not ours to report.
  uint32_t flags = 0;
  mbedtls_x509_crt_verify(&certificate.crt, nullptr, nullptr, domain.c_str(), &flags, nullptr,
                          nullptr);
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)
    warn("domain_not_covered", "Aviso: o certificado não cobre o domínio " + domain +
                                   "; confira no painel o certificado instalado para o domínio");
  if (issuer_read && !namesIssuer(issuer.crt, certificate.crt))
    warn("chain_not_issuer", kNotIssuer);
  return check;
}

std::optional<std::string> expiryAlarm(time_t not_after, time_t now, unsigned days) {
  constexpr int64_t kDay = 86400;
  const int64_t left = int64_t{not_after} - int64_t{now};
  if (left > int64_t{days} * kDay) return std::nullopt;
  // Under a day, left or past, is said as such: rounding would give "0 dias", or call the last
  // hours a whole day.
  auto count = [](int64_t n) {
    if (n == 0) return std::string("menos de 1 dia");
    return std::to_string(n) + (n == 1 ? " dia" : " dias");
  };
  if (left >= 0) {
    const int64_t days_left = left < kDay ? 0 : (left + kDay - 1) / kDay;
    return "Aviso: o certificado vence em " + utcText(not_after) +
           (days_left >= 2 ? " (faltam " : " (falta ") + count(days_left) + ")";
  }
  return "Aviso: o certificado venceu em " + utcText(not_after) + " (há " + count(-left / kDay) +
         ")";
}
