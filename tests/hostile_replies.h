// Replies built to hurt a decoder, shared by the tests and the benchmarks.
#ifndef SSLPULL_HOSTILE_REPLIES_H_
#define SSLPULL_HOSTILE_REPLIES_H_

#include <stddef.h>
#include <stdio.h>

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

// `count` flow sequences, each `depth` deep, side by side in one under a key
// the record skips, before a reply that holds a key: 300 of 9000 deep make
// 5.4 MB.
inline std::string nestedSequences(size_t count, size_t depth) {
  std::string one = std::string(depth, '[') + std::string(depth, ']');
  std::string reply = "x: [";
  reply.reserve(count * (one.size() + 2) + 64);
  for (size_t i = 0; i < count; ++i) reply.append(i ? ", " : "").append(one);
  return reply + "]\nresult:\n  data:\n    key: k\n";
}

// The record's data with `count` small keys it skips before its key, one a
// line: 3 million make 47 MB.
inline std::string manyKeys(size_t count) {
  std::string reply = "result:\n  data:\n";
  reply.reserve(count * 17 + 64);
  char line[32];
  for (size_t i = 0; i < count; ++i) {
    snprintf(line, sizeof line, "    k%08zu: v\n", i);
    reply += line;
  }
  return reply + "    key: k\n";
}

#endif  // SSLPULL_HOSTILE_REPLIES_H_
