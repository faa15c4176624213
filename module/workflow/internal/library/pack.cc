// Build tool: packs an installed script library into the zip that the program carries and writes
// the header with the version and the digest the installed "node_modules" will have.
//
// Usage: pack_library SOURCE_DIR OUTPUT_ZIP OUTPUT_HEADER
// The zip holds "package.json", "package-lock.json" and "node_modules", every directory before
// what it holds, entries sorted by name. Links are stored as what they point to, so the archive
// holds directories and regular files only.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module/workflow/internal/library/digest.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "pack_library: " << what << "\n";
  std::exit(1);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) Die("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Packer {
 public:
  explicit Packer(const std::string& out) : a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    if (archive_write_open_filename(a_, out.c_str()) != ARCHIVE_OK) Die(archive_error_string(a_));
  }
  ~Packer() {
    archive_write_close(a_);
    archive_write_free(a_);
  }

  // Adds `path` under `name`.
  void Add(const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) Die("cannot stat " + path.string());
    archive_entry* e = archive_entry_new();
    archive_entry_set_mtime(e, 1577836800, 0);  // fixed, so that builds are alike
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_pathname(e, (name + "/").c_str());
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      Write(e, "");
      archive_entry_free(e);
      std::vector<fs::path> children;
      for (const auto& c : fs::directory_iterator(path)) children.push_back(c.path());
      std::sort(children.begin(), children.end());
      for (const auto& c : children) Add(c, name + "/" + c.filename().string());
      return;
    }
    if (!S_ISREG(st.st_mode)) Die("neither directory nor file: " + path.string());
    std::string data = ReadFile(path);
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, (st.st_mode & 0111) ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    Write(e, data);
    archive_entry_free(e);
  }

 private:
  void Write(archive_entry* e, const std::string& data) {
    if (archive_write_header(a_, e) != ARCHIVE_OK) Die(archive_error_string(a_));
    if (!data.empty() &&
        archive_write_data(a_, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      Die(archive_error_string(a_));
    }
  }

  archive* a_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Die("usage: pack_library SOURCE_DIR OUTPUT_ZIP OUTPUT_HEADER");
  const fs::path src(argv[1]);
  {
    Packer packer(argv[2]);
    packer.Add(src / "package.json", "package.json");
    packer.Add(src / "package-lock.json", "package-lock.json");
    packer.Add(src / "node_modules", "node_modules");
  }
  auto pkg = nlohmann::json::parse(ReadFile(src / "node_modules" / "ovrant-wot" / "package.json"));
  const std::string version = pkg.at("version").get<std::string>();
  // Links are packed as what they point to, and extracted as such.
  std::string failure;
  const std::string digest =
      veyra::module::workflow::library::TreeDigest((src / "node_modules").string(), true, failure);
  if (digest.empty()) Die(failure);

  std::ofstream h(argv[3]);
  h << "// Generated at build time by pack_library; not edited by hand.\n"
    << "#pragma once\n\n"
    << "namespace veyra::module::workflow::library::builtin {\n\n"
    << "inline constexpr const char* kVersion = \"" << version << "\";\n"
    << "inline constexpr const char* kDigest = \"" << digest << "\";\n\n"
    << "}  // namespace veyra::module::workflow::library::builtin\n";
  if (!h) Die(std::string("cannot write ") + argv[3]);
  return 0;
}
