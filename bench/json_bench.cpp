// Reads JSON documents from a file (each preceded by its length as a
// decimal line) and prints how fast the reader parses them into values,
// in MB/s over the given number of rounds.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE ROUNDS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::string> docs;
  size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    size_t n = std::stoul(line);
    std::string doc(n, '\0');
    in.read(doc.data(), static_cast<std::streamsize>(n));
    total += n;
    docs.push_back(std::move(doc));
  }
  int rounds = std::atoi(argv[2]);
  size_t members = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& d : docs) {
      auto v = quendal::json::parse(d);
      if (!v.ok()) {
        std::cerr << v.error().message << "\n";
        return 1;
      }
      members += v->as_object().size();
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(total) * rounds / secs / 1e6);
  return members == 0 ? 1 : 0;
}
