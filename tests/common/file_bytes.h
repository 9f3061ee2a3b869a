// file_bytes.h: a whole file's bytes read and written in one call, for test fixtures.
#ifndef QKCORE_TESTS_COMMON_FILE_BYTES_H_
#define QKCORE_TESTS_COMMON_FILE_BYTES_H_

#include <fstream>
#include <iterator>
#include <string>

namespace qktest {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's bytes (creating it with the process's umask).
inline void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_FILE_BYTES_H_
