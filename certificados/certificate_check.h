// PLACEHOLDER until the check lands: the set's texts only.
#ifndef SSLPULL_CERTIFICATE_CHECK_H_
#define SSLPULL_CERTIFICATE_CHECK_H_

#include <string>

struct CertificateSet {
  std::string crt;
  std::string cab;
  std::string key;
};

#endif  // SSLPULL_CERTIFICATE_CHECK_H_
