// Replies built to hurt a decoder, shared by the tests and the benchmarks.
#ifndef SSLPULL_HOSTILE_REPLIES_H_
#define SSLPULL_HOSTILE_REPLIES_H_

#include <string>

// Nine maps, each merging the one before nine times: about 600 bytes that
// stand for 9^9 merged maps, the last merged into the record's data.
inline std::string aliasBomb() {
  std::string reply = "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}\n";
  for (int level = 1; level <= 9; ++level) {
    std::string name = std::to_string(level);
    std::string previous = std::to_string(level - 1);
    reply.append("m").append(name).append(": &m").append(name).append(" {<<: [");
    for (int i = 0; i < 9; ++i) reply.append(i ? ", *m" : "*m").append(previous);
    reply.append("]}\n");
  }
  return reply + "result:\n  data:\n    <<: *m9\n";
}

#endif  // SSLPULL_HOSTILE_REPLIES_H_
