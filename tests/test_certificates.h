// Certificates and keys for the tests, made with openssl as the tests run:
// each signed by a throwaway CA of its own process, or by itself.
#ifndef SSLPULL_TEST_CERTIFICATES_H_
#define SSLPULL_TEST_CERTIFICATES_H_

#include <time.h>

#include <string>
#include <vector>

struct TestCertificate {
  std::string crt;     // the certificate, PEM
  std::string key;     // its private key, PEM, in the form asked for
  std::string chain;   // the issuing CA's certificate, PEM; empty when self-signed
  time_t not_after{};  // the certificate's end of validity
};

struct CertificateRequest {
  // "rsa:BITS", "ec:CURVE" (openssl's curve name: "P-256", "P-384", ...) or
  // "ed25519".
  std::string key_type = "ec:P-256";
  // The DNS names of its subjectAltName; the first is also its common name.
  std::vector<std::string> names = {"example.com"};
  // false: no subjectAltName, the first name as the common name alone.
  bool subject_alt_name = true;
  // When set, the common name instead of the first name.
  std::string common_name = "";
  // Days from now to the end of its validity; negative: it ended that many
  // days ago.
  int days_left = 365;
  // "pkcs8", "pkcs1" (RSA), "sec1" (EC), "encrypted" (PKCS#8 under a
  // passphrase), or "der" (PKCS#8 in DER bytes).
  std::string key_format = "pkcs8";
  bool self_signed = false;
  // The common name of the CA that signs it: an EC P-256 CA made for the
  // process, valid years either side of now.
  std::string issuer = "CA de teste";
  // Another number: another CA of the same name, with a key of its own.
  int issuer_key = 1;
};

// Made once per process and request, then handed out again. A failure of
// openssl fails the current test, and gives empty texts.
const TestCertificate& testCertificate(const CertificateRequest& request);

// An EC P-256 certificate valid for a year, signed by the default CA, whose
// names cover every domain the tests give the program: none of their runs
// meets a warning of the check.
const TestCertificate& sampleCertificate();

#endif  // SSLPULL_TEST_CERTIFICATES_H_
