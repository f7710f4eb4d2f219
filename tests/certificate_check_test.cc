#include "certificate_check.h"

#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_texts.h"
#include "test_certificates.h"

namespace {

// The expiry warning of the certificate under test, its date filled in.
const char kExpired[] = "EXPIRED";

// A PEM certificate block whose contents are no certificate.
const char kBogusBlock[] =
    "-----BEGIN CERTIFICATE-----\nTm8gY2VydGlmaWNhdGUgYXQgYWxs\n-----END CERTIFICATE-----\n";

CertificateSet answer(const TestCertificate& c) { return {c.crt, c.chain, c.key}; }

const TestCertificate& other(CertificateRequest request = {}) {
  request.names = {"outro.example"};
  return testCertificate(request);
}

std::string repeated(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

struct Answer {
  const char* name;
  CertificateRequest certificate = {};                                 // the certificate answered
  std::function<CertificateSet(const TestCertificate&)> set = answer;  // the answer around it
  std::string domain = "example.com";
  const char* refusal = nullptr;
  std::vector<std::string> warnings = {};  // kExpired: the certificate's own expiry line
  bool certificate_read = true;            // when not refused: not_after is the certificate's end
};

TEST(CertificateCheck, Answers) {
  const CertificateRequest rsa2048 = {.key_type = "rsa:2048"};
  const CertificateRequest ed25519 = {.key_type = "ed25519"};
  const CertificateRequest wildcard = {.names = {"*.example.com"}};
  const std::vector<Answer> answers = {
      // Clean answers, in each kind of key and key form.
      {.name = "EC P-256, PKCS#8"},
      {.name = "EC P-256, SEC1", .certificate = {.key_format = "sec1"}},
      {.name = "EC P-384, PKCS#8", .certificate = {.key_type = "ec:P-384"}},
      {.name = "EC P-384, SEC1", .certificate = {.key_type = "ec:P-384", .key_format = "sec1"}},
      {.name = "RSA 2048, PKCS#8", .certificate = rsa2048},
      {.name = "RSA 2048, PKCS#1", .certificate = {.key_type = "rsa:2048", .key_format = "pkcs1"}},
      {.name = "RSA 4096, PKCS#1", .certificate = {.key_type = "rsa:4096", .key_format = "pkcs1"}},
      {.name = "no chain",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, "", c.key};
           }},
      {.name = "the crt carries its CA after it: the first is the certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt + c.chain, "", c.key};
           }},
      {.name = "a chain of two: only the first issues",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain + other({.issuer = "Outra CA"}).chain, c.key};
           }},
      {.name = "self-signed, no chain", .certificate = {.self_signed = true}},
      {.name = "self-signed, itself as the chain",
       .certificate = {.self_signed = true},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.crt, c.key};
           }},

      // Names.
      {.name = "the domain in capitals", .certificate = {}, .domain = "EXAMPLE.Com"},
      {.name = "the second name", .certificate = {.names = {"outro.example", "example.com"}}},
      {.name = "a wildcard covers one label", .certificate = wildcard, .domain = "www.example.com"},
      {.name = "the common name when there is no subjectAltName",
       .certificate = {.subject_alt_name = false}},
      {.name = "another domain",

       .domain = "exemplo.com",
       .warnings = {notCovered("exemplo.com")}},
      {.name = "a name that ends with the domain",
       .certificate = {.names = {"www.example.com"}},
       .warnings = {notCovered("example.com")}},
      {.name = "a wildcard does not cover the bare domain",
       .certificate = wildcard,
       .warnings = {notCovered("example.com")}},
      {.name = "a wildcard does not cover two labels",
       .certificate = wildcard,
       .domain = "a.b.example.com",
       .warnings = {notCovered("a.b.example.com")}},
      {.name = "only the leftmost label is a wildcard's",
       .certificate = wildcard,
       .domain = "www.example.com.br",
       .warnings = {notCovered("www.example.com.br")}},
      {.name = "with a subjectAltName the common name does not count",
       .certificate = {.names = {"outro.example"}, .common_name = "example.com"},
       .warnings = {notCovered("example.com")}},
      {.name = "a common name of another domain",
       .certificate = {.names = {"outro.example"}, .subject_alt_name = false},
       .warnings = {notCovered("example.com")}},

      // Chains.
      {.name = "the chain of another CA",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other({.issuer = "Outra CA"}).chain, c.key};
           },
       .warnings = {kNotIssuer}},
      // The signature is not checked: a CA that changed its key under the
      // same name passes, as the one a client's verification catches.
      {.name = "a CA of the issuer's name but another key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other({.issuer_key = 2}).chain, c.key};
           },
       .warnings = {}},
      {.name = "the issuer second in the chain",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other({.issuer = "Outra CA"}).chain + c.chain, c.key};
           },
       .warnings = {kNotIssuer}},
      {.name = "the certificate itself as the chain",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.crt, c.key};
           },
       .warnings = {kNotIssuer}},
      {.name = "a self-signed certificate with a CA as the chain",
       .certificate = {.self_signed = true},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other().chain, c.key};
           },
       .warnings = {kNotIssuer}},

      // Expiry, and every warning at once in its place.
      {.name = "expired", .certificate = {.days_left = -3}, .warnings = {kExpired}},
      {.name = "expired, another domain, another CA",
       .certificate = {.key_type = "rsa:2048", .days_left = -400},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other({.issuer = "Outra CA"}).chain, c.key};
           },
       .domain = "exemplo.com.br",
       .warnings = {kExpired, notCovered("exemplo.com.br"), kNotIssuer}},

      // Algorithms the library does not know.
      {.name = "Ed25519 key, signed by an EC CA",
       .certificate = ed25519,
       .warnings = {kUnknownAlgorithm},
       .certificate_read = false},
      {.name = "Ed25519, self-signed",
       .certificate = {.key_type = "ed25519", .self_signed = true},
       .warnings = {kUnknownAlgorithm},
       .certificate_read = false},
      {.name = "a curve the library lacks",
       .certificate = {.key_type = "ec:sect283k1"},
       .warnings = {kUnknownAlgorithm},
       .certificate_read = false},
      {.name = "Ed25519 with the key of another: it cannot be told",
       .certificate = ed25519,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other({.key_type = "ed25519"}).key};
           },
       .warnings = {kUnknownAlgorithm},
       .certificate_read = false},
      {.name = "Ed25519 with a wrong chain and domain: neither can be told",
       .certificate = ed25519,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, other({.issuer = "Outra CA"}).chain, c.key};
           },
       .domain = "exemplo.com",
       .warnings = {kUnknownAlgorithm},
       .certificate_read = false},
      {.name = "a chain of an unknown algorithm goes unchecked",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{
                 c.crt, other({.key_type = "ed25519", .self_signed = true}).crt + c.chain, c.key};
           }},

      // Refusals.
      {.name = "empty crt",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{"", c.chain, c.key};
           },
       .refusal = kNoCertificate},
      {.name = "empty crt, empty key",

       .set =
           [](const TestCertificate&) {
             return CertificateSet{"", "", ""};
           },
       .refusal = kNoCertificate},
      {.name = "a crt of text",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{"certificado\n", c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "a crt of text, with an Ed25519 key",
       .certificate = ed25519,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{"certificado\n", c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "the key as the crt",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.key, c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "a certificate block of no certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{kBogusBlock, c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "a certificate block of no certificate before the certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{kBogusBlock + c.crt, c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "the crt cut short",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt.substr(0, c.crt.size() / 2), c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "a NUL byte after the certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt + std::string(1, '\0') + "resto", c.chain, c.key};
           },
       .refusal = kCertificateUnreadable},
      {.name = "empty key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, ""};
           },
       .refusal = kKeyUnreadable},
      {.name = "a key of text",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, "chave\n"};
           },
       .refusal = kKeyUnreadable},
      {.name = "a key under a passphrase",
       .certificate = {.key_format = "encrypted"},
       .refusal = kKeyUnreadable},
      // The key as a server reads it: one PEM block and white space.
      {.name = "a key in DER bytes",
       .certificate = {.key_format = "der"},
       .refusal = kKeyUnreadable},
      {.name = "a key followed by a NUL byte and more text",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, c.key + std::string(1, '\0') + "resto\n"};
           },
       .refusal = kKeyUnreadable},
      {.name = "an EC key after its curve's parameters, as openssl ecparam -genkey writes it",
       .certificate = {.key_format = "sec1"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{
                 c.crt, c.chain,
                 "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
                     c.key};
           }},
      {.name = "an EC key followed by its curve's parameters",
       .certificate = {.key_format = "sec1"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain,
                                   c.key +
                                       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END "
                                       "EC PARAMETERS-----\n"};
           },
       .refusal = kKeyUnreadable},
      {.name = "a key followed by text",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, c.key + "resto\n"};
           },
       .refusal = kKeyUnreadable},
      {.name = "text before the key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, "chave:\n" + c.key};
           },
       .refusal = kKeyUnreadable},
      {.name = "the certificate after the key, in the key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, c.key + c.crt};
           },
       .refusal = kKeyUnreadable},
      {.name = "white space around the key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, " \r\n\t" + c.key + "\r\n\n "};
           }},
      {.name = "a PKCS#1 key with blank lines after it",
       .certificate = {.key_type = "rsa:2048", .key_format = "pkcs1"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, c.key + "\n\n"};
           }},
      // A private key in the texts that land in files everyone may read.
      {.name = "the key, then the certificate, in the crt",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.key + c.crt, c.chain, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "the certificate, then the key, in the crt",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt + c.key, c.chain, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "a PKCS#1 key after the certificate in the crt",
       .certificate = {.key_type = "rsa:2048", .key_format = "pkcs1"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt + c.key, c.chain, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "the CA, then the key, in the chain",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain + c.key, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "a SEC1 key before the CA in the chain",
       .certificate = {.key_format = "sec1"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.key + c.chain, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "an encrypted key in the chain",
       .certificate = {.key_format = "encrypted"},
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain + c.key, other().key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "a block of another label of private key in the chain",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt,
                                   c.chain +
                                       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n",
                                   c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "a DSA key's first line alone after the certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt + "-----BEGIN DSA PRIVATE KEY-----\n", c.chain, c.key};
           },
       .refusal = kKeyBesideCertificate},
      {.name = "a public key beside the certificate is no secret",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt +
                                       "-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                       "-----END PUBLIC KEY-----\n",
                                   c.chain, c.key};
           }},
      {.name = "an Ed25519 key with an EC certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other({.key_type = "ed25519"}).key};
           },
       .refusal = kKeyUnreadable},
      {.name = "an Ed25519 certificate with a key of text",
       .certificate = ed25519,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, "chave\n"};
           },
       .refusal = kKeyUnreadable},
      {.name = "the key of another EC P-256 certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other().key};
           },
       .refusal = kKeyNotOfCertificate},
      {.name = "the key of another RSA 2048 certificate",
       .certificate = rsa2048,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other({.key_type = "rsa:2048"}).key};
           },
       .refusal = kKeyNotOfCertificate},
      {.name = "an EC P-384 key with an EC P-256 certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other({.key_type = "ec:P-384"}).key};
           },
       .refusal = kKeyNotOfCertificate},
      {.name = "an EC key with an RSA certificate",
       .certificate = rsa2048,
       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain, other().key};
           },
       .refusal = kKeyNotOfCertificate},
      {.name = "the CA first in the crt, with the certificate's key",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.chain + c.crt, "", c.key};
           },
       .refusal = kKeyNotOfCertificate},
      {.name = "a chain of text",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, "cadeia\n", c.key};
           },
       .refusal = kChainUnreadable},
      {.name = "a chain of a line feed",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, "\n", c.key};
           },
       .refusal = kChainUnreadable},
      {.name = "a chain whose second block is no certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain + kBogusBlock, c.key};
           },
       .refusal = kChainUnreadable},
      {.name = "a chain whose second certificate is cut short",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, c.chain + c.chain.substr(0, 100), c.key};
           },
       .refusal = kChainUnreadable},
      // The chain's length: its CA twenty times is a chain, once more is not,
      // whatever comes after the limit.
      {.name = "a chain of 20 certificates",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, repeated(c.chain, 20), c.key};
           }},
      {.name = "a chain of 21 certificates",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, repeated(c.chain, 21), c.key};
           },
       .refusal = kChainTooLong},
      {.name = "a chain of 2000 certificates",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, repeated(c.chain, 2000), c.key};
           },
       .refusal = kChainTooLong},
      {.name = "the limit reached before a block that is no certificate",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, repeated(c.chain, 20) + kBogusBlock, c.key};
           },
       .refusal = kChainTooLong},
      {.name = "a block that is no certificate within the limit",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, repeated(c.chain, 19) + kBogusBlock + c.chain, c.key};
           },
       .refusal = kChainUnreadable},
      {.name = "a chain with a NUL byte",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, std::string(1, '\0') + c.chain, c.key};
           },
       .refusal = kChainUnreadable},
      {.name = "the certificate's refusal comes before the others",

       .set =
           [](const TestCertificate&) {
             return CertificateSet{kBogusBlock, "x", "y"};
           },
       .refusal = kCertificateUnreadable},
      {.name = "the key's refusal comes before the chain's",

       .set =
           [](const TestCertificate& c) {
             return CertificateSet{c.crt, "x", "y"};
           },
       .refusal = kKeyUnreadable},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    const TestCertificate& certificate = testCertificate(a.certificate);
    ASSERT_FALSE(certificate.crt.empty());
    SetCheck check = checkCertificateSet(a.set(certificate), a.domain, time(nullptr));

    std::optional<std::string> refusal;
    if (check.refusal) refusal = check.refusal->line();
    EXPECT_EQ(refusal, a.refusal ? std::optional<std::string>(a.refusal) : std::nullopt);
    if (check.refusal) {
      EXPECT_EQ(check.refusal->errnum, 0);
      EXPECT_NE(check.refusal->kind, ErrorKind::kUnset) << "a refusal tells its kind";
    }
    EXPECT_EQ(check.warning_codes.size(), check.warnings.size()) << "a code for each warning";
    std::vector<std::string> warnings = a.warnings;
    for (std::string& w : warnings)
      if (w == kExpired) w = expiredOn(certificate.not_after);
    EXPECT_EQ(check.warnings, warnings);
    EXPECT_EQ(check.not_after, !a.refusal && a.certificate_read
                                   ? std::optional<time_t>(certificate.not_after)
                                   : std::nullopt);
  }
}

// What the report tells of the certificate: read from it for every key kind,
// kept when the set is refused after the certificate was read, and absent
// when it could not be.
TEST(CertificateCheck, CertificateFacts) {
  const TestCertificate& other_key = other();
  const struct {
    const char* name;
    CertificateRequest certificate;
    bool mismatched_key = false;
    const char* key_type;
    unsigned key_bits;
    const char* key_curve;
    const char* common_name;
    std::vector<std::string> dns_names;
  } cases[] = {
      {"EC P-384",
       {.key_type = "ec:P-384", .names = {"example.com", "www.example.com"}},
       false,
       "ec",
       384,
       "secp384r1",
       "example.com",
       {"example.com", "www.example.com"}},
      {"RSA 4096",
       {.key_type = "rsa:4096"},
       false,
       "rsa",
       4096,
       "",
       "example.com",
       {"example.com"}},
      {"no subjectAltName",
       {.subject_alt_name = false},
       false,
       "ec",
       256,
       "secp256r1",
       "example.com",
       {}},
      {"a common name apart",
       {.common_name = "Loja Exemplo"},
       false,
       "ec",
       256,
       "secp256r1",
       "Loja Exemplo",
       {"example.com"}},
      {"refused: another key", {}, true, "ec", 256, "secp256r1", "example.com", {"example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCertificate& certificate = testCertificate(c.certificate);
    CertificateSet set = answer(certificate);
    if (c.mismatched_key) set.key = other_key.key;
    const SetCheck check = checkCertificateSet(set, "example.com", time(nullptr));
    EXPECT_EQ(check.refusal.has_value(), c.mismatched_key);
    ASSERT_TRUE(check.facts);
    const CertificateFacts& facts = *check.facts;
    EXPECT_EQ(facts.key_type, c.key_type);
    EXPECT_EQ(facts.key_bits, c.key_bits);
    EXPECT_EQ(facts.key_curve, c.key_curve);
    EXPECT_EQ(facts.common_name, c.common_name);
    EXPECT_EQ(facts.dns_names, c.dns_names);
    EXPECT_EQ(facts.issuer, "CN=CA de teste");
    EXPECT_EQ(facts.not_after, certificate.not_after);
    EXPECT_LT(facts.not_before, facts.not_after);
    EXPECT_EQ(facts.sha256.size(), 64u);
    EXPECT_FALSE(facts.serial.empty());
    EXPECT_NE(facts.serial.substr(0, 2), "00") << "no leading zero byte";
  }
  EXPECT_FALSE(checkCertificateSet(answer(testCertificate({.key_type = "ed25519"})), "example.com",
                                   time(nullptr))
                   .facts)
      << "a certificate of an unknown algorithm is not read";
  EXPECT_FALSE(
      checkCertificateSet({kBogusBlock, "", other_key.key}, "example.com", time(nullptr)).facts);
}

// The check takes its time from the caller, whatever the clock says: a
// certificate is good through the second its validity ends.
TEST(CertificateCheck, ExpiryIsAsOfTheTimeGiven) {
  const TestCertificate& expired = testCertificate({.days_left = -3});
  const TestCertificate& current = testCertificate({});
  ASSERT_FALSE(expired.crt.empty());
  ASSERT_FALSE(current.crt.empty());
  struct {
    const TestCertificate& certificate;
    time_t now;
    bool expired;
  } cases[] = {
      {expired, expired.not_after - 10 * 24 * 60 * 60, false},
      {expired, expired.not_after, false},
      {expired, expired.not_after + 1, true},
      {current, current.not_after, false},
      {current, current.not_after + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - c.certificate.not_after);
    SetCheck check = checkCertificateSet(answer(c.certificate), "example.com", c.now);
    EXPECT_FALSE(check.refusal);
    EXPECT_EQ(check.warnings, c.expired
                                  ? std::vector<std::string>{expiredOn(c.certificate.not_after)}
                                  : std::vector<std::string>{});
    EXPECT_EQ(check.not_after, c.certificate.not_after);
  }
}

// The certificate the whole-program tests answer with covers every domain
// they ask for.
TEST(CertificateCheck, SampleCoversTheTestsDomains) {
  const TestCertificate& sample = sampleCertificate();
  ASSERT_FALSE(sample.crt.empty());
  for (const char* domain :
       {"example.com", "exemplo.com", "exemplo.com.br", "d", "d.com", "a", "b", "ex"}) {
    SCOPED_TRACE(domain);
    SetCheck check = checkCertificateSet(answer(sample), domain, time(nullptr));
    EXPECT_FALSE(check.refusal);
    EXPECT_EQ(check.warnings, std::vector<std::string>{});
  }
}

// The -warn-days alarm: within the days given, the end counts; days left are
// rounded up, days past rounded down, and under a day is "menos de 1 dia"
// either way; a certificate is current through the second its validity ends.
TEST(CertificateCheck, ExpiryAlarm) {
  constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
  constexpr time_t kDay = 24 * 60 * 60;
  const struct {
    time_t not_after;
    unsigned days;
    const char* alarm;  // nullptr: none
  } cases[] = {
      {kNow + 30 * kDay, 30,
       "Aviso: o certificado vence em 2023-12-14 22:13:20 UTC (faltam 30 dias)"},
      {kNow + 30 * kDay + 1, 30, nullptr},
      {kNow + 29 * kDay + 1, 30,
       "Aviso: o certificado vence em 2023-12-13 22:13:21 UTC (faltam 30 dias)"},
      {kNow + kDay, 1, "Aviso: o certificado vence em 2023-11-15 22:13:20 UTC (falta 1 dia)"},
      {kNow + kDay + 1, 2, "Aviso: o certificado vence em 2023-11-15 22:13:21 UTC (faltam 2 dias)"},
      {kNow + kDay - 1, 1,
       "Aviso: o certificado vence em 2023-11-15 22:13:19 UTC (falta menos de 1 dia)"},
      {kNow + 1, 1, "Aviso: o certificado vence em 2023-11-14 22:13:21 UTC (falta menos de 1 dia)"},
      {kNow + 1, 0, nullptr},
      {kNow, 0, "Aviso: o certificado vence em 2023-11-14 22:13:20 UTC (falta menos de 1 dia)"},
      {kNow - 1, 0, "Aviso: o certificado venceu em 2023-11-14 22:13:19 UTC (há menos de 1 dia)"},
      {kNow - kDay + 1, 0,
       "Aviso: o certificado venceu em 2023-11-13 22:13:21 UTC (há menos de 1 dia)"},
      {kNow - kDay, 0, "Aviso: o certificado venceu em 2023-11-13 22:13:20 UTC (há 1 dia)"},
      {kNow - 2 * kDay + 1, 30,
       "Aviso: o certificado venceu em 2023-11-12 22:13:21 UTC (há 1 dia)"},
      {kNow - 2 * kDay, 30, "Aviso: o certificado venceu em 2023-11-12 22:13:20 UTC (há 2 dias)"},
      {0, 0, "Aviso: o certificado venceu em 1970-01-01 00:00:00 UTC (há 19675 dias)"},
      // The end a certificate with no end of its own carries, against the most
      // days -warn-days takes.
      {253402300799, 30, nullptr},
      {253402300799, 4294967295U,
       "Aviso: o certificado vence em 9999-12-31 23:59:59 UTC (faltam 2913222 dias)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.not_after - kNow << " s, " << c.days << " days");
    EXPECT_EQ(expiryAlarm(c.not_after, kNow, c.days),
              c.alarm ? std::optional<std::string>(c.alarm) : std::nullopt);
  }
}

}  // namespace
