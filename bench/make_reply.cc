// Prints the panel's answer, in its full shape, around a certificate, its key
// and its chain read from PEM files, for the panel benchmark (run_bench.sh) to
// serve through the stand-in.
//
//   make_reply [--ignored BYTES] [--key-after BYTES] [--nested COUNT DEPTH]
//              [--many-keys COUNT] [--many-ips COUNT] [--flow-ips COUNT]
//              DOMAIN CRT KEY CAB
//
// DOMAIN is the answer's own domain field; CRT, KEY and CAB are PEM files,
// each given as a literal block, as the panel sends them. With --ignored, the
// statusmsg field, one the record skips, is a literal block of BYTES bytes or
// a little more (lines of 64 base64-looking characters) in place of its usual
// word: a huge answer whose size is in a field that must still be read and
// parsed, while its certificate stays one the check can read. With
// --key-after, as many bytes of such lines follow the key in its own field
// (an answer the check refuses). With --nested,
// the answer's first key is one the record skips, holding COUNT flow
// sequences side by side, each DEPTH deep (an answer the decoder refuses for
// its nesting); with --many-keys, result.data ends with COUNT small keys the
// record skips ("    k00000000: v", one a line); with --many-ips, with COUNT
// repetitions of a field the record reads ("    ip: v"), each of which it
// keeps until the last wins; with --flow-ips, with the ip field holding a
// flow mapping of COUNT such keys without values ("{ip,ip,...}": three
// bytes for two nodes kept, the densest shape there is; an answer the
// decoder refuses, the field being no text).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sample_reply.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "make_reply: %s\n", what.c_str());
  exit(1);
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) fail(std::string("cannot read ") + path);
  return text.str();
}

// At least `bytes` bytes of lines of 64 characters, the same on every run.
std::string padding(size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(bytes + 65);
  unsigned seed = 3;
  while (text.size() < bytes) {
    for (int j = 0; j < 64; ++j) {
      seed = seed * 1103515245u + 12345u;
      text += kAlphabet[(seed >> 16) % 64];
    }
    text += '\n';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  std::string statusmsg = "Ativo";
  std::string before, extra_keys, key_after;
  for (;;) {
    if (arg + 1 < argc && strcmp(argv[arg], "--ignored") == 0) {
      statusmsg = literalBlock(padding(strtoull(argv[arg + 1], nullptr, 10)));
      arg += 2;
    } else if (arg + 2 < argc && strcmp(argv[arg], "--nested") == 0) {
      const size_t count = strtoull(argv[arg + 1], nullptr, 10);
      const size_t depth = strtoull(argv[arg + 2], nullptr, 10);
      const std::string one = std::string(depth, '[') + std::string(depth, ']');
      before = "x: [";
      for (size_t i = 0; i < count; ++i) before.append(i ? ", " : "").append(one);
      before += "]\n";
      arg += 3;
    } else if (arg + 1 < argc && strcmp(argv[arg], "--key-after") == 0) {
      key_after = padding(strtoull(argv[arg + 1], nullptr, 10));
      arg += 2;
    } else if (arg + 1 < argc && strcmp(argv[arg], "--many-keys") == 0) {
      const size_t count = strtoull(argv[arg + 1], nullptr, 10);
      char line[32];
      for (size_t i = 0; i < count; ++i) {
        snprintf(line, sizeof line, "    k%08zu: v\n", i);
        extra_keys += line;
      }
      arg += 2;
    } else if (arg + 1 < argc && strcmp(argv[arg], "--many-ips") == 0) {
      const size_t count = strtoull(argv[arg + 1], nullptr, 10);
      for (size_t i = 0; i < count; ++i) extra_keys += "    ip: v\n";
      arg += 2;
    } else if (arg + 1 < argc && strcmp(argv[arg], "--flow-ips") == 0) {
      const size_t count = strtoull(argv[arg + 1], nullptr, 10);
      extra_keys = "    ip: {";
      for (size_t i = 0; i < count; ++i) extra_keys += i ? ",ip" : "ip";
      extra_keys += "}\n";
      arg += 2;
    } else {
      break;
    }
  }
  if (argc - arg != 4) {
    fprintf(stderr,
            "usage: make_reply [--ignored BYTES] [--key-after BYTES] [--nested COUNT DEPTH] "
            "[--many-keys COUNT] [--many-ips COUNT] [--flow-ips COUNT] "
            "DOMAIN CRT KEY CAB\n");
    return 2;
  }
  const std::string domain = argv[arg];
  const std::string crt = readFile(argv[arg + 1]), key = readFile(argv[arg + 2]),
                    cab = readFile(argv[arg + 3]);
  // result.data as the panel lays it out, its keys in their order.
  std::string reply = panelAnswer(
      "\n"
      "    cab: " +
          literalBlock(cab) +
          "\n"
          "    crt: " +
          literalBlock(crt) +
          "\n"
          "    crt_origin: AutoSSL\n"
          "    domain: " +
          domain +
          "\n"
          "    ip: 192.0.2.10\n"
          "    key: " +
          literalBlock(key + key_after) +
          "\n"
          "    key_origin: AutoSSL\n"
          "    searched_users:\n"
          "      - conta\n"
          "    status: 1\n"
          "    statusmsg: " +
          statusmsg +
          "\n"
          "    user: conta\n" +
          extra_keys,
      " ~", 1);
  // After the document's "---", among the top-level keys.
  reply.insert(reply.find('\n') + 1, before);
  return fwrite(reply.data(), 1, reply.size(), stdout) == reply.size() ? 0 : 1;
}
