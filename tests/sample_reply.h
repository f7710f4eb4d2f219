// Sample replies of the panel, for the tests and the benchmarks: a small one
// with the two files it must give, and the reply in its full shape, of a given
// content or of a given size.
#ifndef SSLPULL_SAMPLE_REPLY_H_
#define SSLPULL_SAMPLE_REPLY_H_

#include <stddef.h>

#include <string>

// The certificate is a clipped literal block (one final line feed kept), the
// key a stripped one (none), so that the files show both endings.
inline constexpr char kSampleReply[] =
    "apiversion: 3\n"
    "func: fetch_best_for_domain\n"
    "module: SSL\n"
    "result:\n"
    "  data:\n"
    "    crt: |\n"
    "      -----BEGIN CERTIFICATE-----\n"
    "      MIIBcert\n"
    "      -----END CERTIFICATE-----\n"
    "    key: |-\n"
    "      -----BEGIN PRIVATE KEY-----\n"
    "      MIIEkey\n"
    "      -----END PRIVATE KEY-----\n";
inline constexpr char kSampleCrt[] =
    "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";
inline constexpr char kSampleKey[] = "-----BEGIN PRIVATE KEY-----\nMIIEkey\n-----END PRIVATE KEY-----";

// The reply as the panel gives it: every key the record takes and the ones
// around it that it skips, cab, crt and key as clipped literal blocks of PEM.
// Each body holds the PEM's inner lines, each ended by a line feed and
// already indented for the block (six blanks).
inline std::string fullReply(const std::string& cab_body, const std::string& crt_body,
                             const std::string& key_body) {
  return "---\n"
         "apiversion: 3\n"
         "func: fetch_best_for_domain\n"
         "module: SSL\n"
         "result:\n"
         "  data:\n"
         "    cab: |\n"
         "      -----BEGIN CERTIFICATE-----\n" +
         cab_body +
         "      -----END CERTIFICATE-----\n"
         "    crt: |\n"
         "      -----BEGIN CERTIFICATE-----\n" +
         crt_body +
         "      -----END CERTIFICATE-----\n"
         "    crt_origin: AutoSSL\n"
         "    domain: example.com\n"
         "    ip: 192.0.2.10\n"
         "    key: |\n"
         "      -----BEGIN RSA PRIVATE KEY-----\n" +
         key_body +
         "      -----END RSA PRIVATE KEY-----\n"
         "  errors: ~\n"
         "  messages: ~\n"
         "  metadata: {}\n"
         "  status: 1\n"
         "  warnings: ~\n";
}

// `lines` indented lines of 64 base64-looking characters, the same for the
// same seed on every run.
inline std::string pemBody(size_t lines, unsigned seed) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  body.reserve(lines * 71);
  for (size_t i = 0; i < lines; ++i) {
    body += "      ";
    for (int j = 0; j < 64; ++j) {
      seed = seed * 1103515245u + 12345u;
      body += kAlphabet[(seed >> 16) % 64];
    }
    body += '\n';
  }
  return body;
}

// fullReply exactly `size` bytes long (at least about 4 KiB), with a CA
// bundle and a key of realistic sizes and the certificate taking the rest.
inline std::string fullReplyOfSize(size_t size) {
  const std::string cab = pemBody(24, 1), key = pemBody(25, 2);
  const size_t frame = fullReply(cab, "", key).size();
  constexpr size_t kLineBytes = 6 + 64 + 1;
  const size_t room = size > frame ? size - frame : 0;
  std::string crt = pemBody(room / kLineBytes, 3);
  // A shorter last line makes the size exact, as a real PEM's often is.
  const size_t rest = room % kLineBytes;
  if (rest > 7) crt += "      " + std::string(rest - 7, 'Q') + "\n";
  else crt += std::string(rest, '\n');
  return fullReply(cab, crt, key);
}

#endif  // SSLPULL_SAMPLE_REPLY_H_
