/*
 * Feeds a directory tree into one SHA-256 context and returns the result as text. TreeDigest sets
 * up the context and starts the recursion; Add writes a record for an entry and then, for a
 * directory, those of its children. Packer and installer must produce the same byte stream, so a
 * change to the record layout or the order changes the digest.
 */
#include "module/workflow/internal/library/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace veyra::module::workflow::library {
namespace {

namespace fs = std::filesystem;

using Hash = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void Put(EVP_MD_CTX* h, std::string_view bytes) { EVP_DigestUpdate(h, bytes.data(), bytes.size()); }

// Adds the entry `path` (named `rel`) and what it holds; false with `failure` set on an error.
bool Add(EVP_MD_CTX* h, const fs::path& path, const std::string& rel, bool follow,
         std::string& failure) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    failure = "stat " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // The explicit length 2 keeps the NUL in the tag, and the NUL after the name marks where it
    // ends.
    Put(h, std::string("d\0", 2) + rel + '\0');
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      failure = "read " + path.string() + ": " + ec.message();
      return false;
    }
    // The order in which a directory yields its names is unspecified; without the sort equal trees
    // could differ.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!Add(h, path / n, rel.empty() ? n : rel + "/" + n, follow, failure)) return false;
    }
    return true;
  }
  // Such an entry adds only its tag and name and is not opened, so a FIFO cannot block the walk.
  if (!S_ISREG(st.st_mode)) {
    Put(h, std::string("o\0", 2) + rel + '\0');
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Put(h, std::string("f\0", 2) + rel + '\0');
  // The size goes in before the content, as raw bytes in the machine's byte order.
  Put(h, std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    failure = "open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    Put(h, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string TreeDigest(const std::string& dir, bool follow_links, std::string& failure) {
  Hash h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) != 1) {
    failure = "sha256 unavailable";
    return "";
  }
  // The root's relative name is empty, so its children get bare names such as "ovrant-wot", not
  // "/ovrant-wot".
  if (!Add(h.get(), dir, "", follow_links, failure)) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(h.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf gives "a", then "f".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace veyra::module::workflow::library
