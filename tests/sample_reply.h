// Sample replies of the panel, for the tests and the benchmarks, all in the
// layout the panel answers with: the sample with the three files it must give
// (a real certificate, its key and its chain, made as the tests run), failed
// calls, and the full reply of a given content or size (PEM-looking text that
// is no certificate: for the decoder and its benchmarks).
#ifndef SSLPULL_SAMPLE_REPLY_H_
#define SSLPULL_SAMPLE_REPLY_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "test_certificates.h"

// The panel's answer around result.data: `data` is the YAML that follows the
// key "data:" (" ~\n", or a line feed and the mapping's lines, indented by
// four blanks), `errors` what follows "errors:", and `status` the call's.
inline std::string panelAnswer(const std::string& data, const std::string& errors, int status) {
  return "---\n"
         "apiversion: 3\n"
         "func: fetch_best_for_domain\n"
         "module: SSL\n"
         "result:\n"
         "  data:" +
         data + "  errors:" + errors +
         "\n"
         "  messages: ~\n"
         "  metadata:\n"
         "    transformed: 1\n"
         "  status: " +
         std::to_string(status) +
         "\n"
         "  warnings: ~\n";
}

// The reply around the three texts the program takes, each given as the
// YAML value that follows its key ("~", or a block scalar with its lines
// indented by six blanks). Around them stand the keys the record skips, as
// the panel sends them.
inline std::string panelReply(const std::string& cab, const std::string& crt,
                              const std::string& key) {
  return panelAnswer(
      "\n"
      "    cab: " +
          cab +
          "\n"
          "    crt: " +
          crt +
          "\n"
          "    crt_origin: AutoSSL\n"
          "    domain: example.com\n"
          "    ip: 192.0.2.10\n"
          "    key: " +
          key +
          "\n"
          "    key_origin: AutoSSL\n"
          "    searched_users:\n"
          "      - conta\n"
          "    status: 1\n"
          "    statusmsg: Ativo\n"
          "    user: conta\n",
      " ~", 1);
}

// A PEM text of the given label as a literal block scalar with the given
// header ("|" keeps one final line feed, "|-" none). The body holds the PEM's
// inner lines, each indented by six blanks and ended by a line feed; the
// block's own last line feed is left to panelReply.
inline std::string pemBlock(const std::string& header, const std::string& label,
                            const std::string& body) {
  return header + "\n      -----BEGIN " + label + "-----\n" + body + "      -----END " + label +
         "-----";
}

// A PEM text as panelReply takes it: a literal block scalar, "|" for a text
// that ends with one line feed (clipped: it is kept) or "|-" for one that
// ends with none (stripped), each of its lines indented by six blanks.
inline std::string literalBlock(const std::string& text) {
  std::string block = !text.empty() && text.back() == '\n' ? "|" : "|-";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    block += "\n      " + text.substr(at, end - at);
    at = end + 1;
  }
  return block;
}

// The reply that carries a test certificate, its chain (null when it has
// none) and its key, each text as it is.
inline std::string certificateReply(const TestCertificate& certificate) {
  return panelReply(certificate.chain.empty() ? "~" : literalBlock(certificate.chain),
                    literalBlock(certificate.crt), literalBlock(certificate.key));
}

// The sample, from sampleCertificate(): its chain and its certificate as
// clipped literal blocks (one final line feed kept), its key as a stripped
// one (none), so that the files show both endings.
inline std::string sampleCab() { return sampleCertificate().chain; }
inline std::string sampleCrt() { return sampleCertificate().crt; }
inline std::string sampleKey() {
  std::string key = sampleCertificate().key;
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}
inline std::string sampleReply() {
  return panelReply(literalBlock(sampleCab()), literalBlock(sampleCrt()),
                    literalBlock(sampleKey()));
}

// A call the panel refused: status 0, its reasons under errors, no data.
inline const std::string kRefusedReply =
    panelAnswer(" ~\n", "\n    - 'The domain \"d\" does not belong to this account.'", 0);
// A call that succeeded and found nothing: data is an empty mapping.
inline const std::string kNothingFoundReply = panelAnswer(" {}\n", " ~", 1);

// The reply with cab, crt and key as clipped literal blocks of PEM, each body
// as for pemBlock.
inline std::string fullReply(const std::string& cab_body, const std::string& crt_body,
                             const std::string& key_body) {
  return panelReply(pemBlock("|", "CERTIFICATE", cab_body), pemBlock("|", "CERTIFICATE", crt_body),
                    pemBlock("|", "RSA PRIVATE KEY", key_body));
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
  if (rest > 7)
    crt += "      " + std::string(rest - 7, 'Q') + "\n";
  else
    crt += std::string(rest, '\n');
  return fullReply(cab, crt, key);
}

// PEM texts one after the other, as the program joins them into the full
// chain and the single PEM file: a line feed put between two where the first
// lacks its own.
inline std::string joinedPem(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) {
    if (!all.empty() && all.back() != '\n') all += '\n';
    all += text;
  }
  return all;
}

#endif  // SSLPULL_SAMPLE_REPLY_H_
