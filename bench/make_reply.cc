// Prints the panel's reply in its full shape, SIZE bytes long, for the panel
// benchmark (run_bench.sh) to serve through the stand-in.
//
//   make_reply SIZE
#include <stdio.h>
#include <stdlib.h>

#include "sample_reply.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_reply SIZE\n");
    return 2;
  }
  const std::string reply = fullReplyOfSize(strtoull(argv[1], nullptr, 10));
  return fwrite(reply.data(), 1, reply.size(), stdout) == reply.size() ? 0 : 1;
}
