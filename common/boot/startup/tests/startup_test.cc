/*
 * Checks which permissions PrepareDataDirectory changes and which it leaves alone. The tests build
 * a real tree in a temporary directory, open it to everyone, call the function and read the modes
 * back from disk. Starting from the widest modes makes both outcomes visible: below the top, a
 * narrowed entry shows 0600 or 0700, an untouched one still 0666 or 0777. The second test moves
 * the working directory of the whole process and puts it back at its end.
 */
#include "common/boot/startup/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace veyra::boot {
namespace {

namespace fs = std::filesystem;

// lstat reads the entry itself, so a link would not be judged by its target. On failure the zeroed
// struct gives 0, which matches no expected mode.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Makes every entry of `files` below `top` (a name ending in "/" a directory), every one and
// `top` itself open to everyone, as a `chmod -R a+rwX` leaves them.
void MakeWide(const fs::path& top, const std::vector<std::string>& files) {
  for (const auto& name : files) {
    const fs::path p = top / name;
    if (name.ends_with('/')) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
  }
  // Modes are set after creation because the umask may narrow those given at creation. The
  // iterator does not yield `top`, hence its own call.
  fs::permissions(top, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms(0666));
  }
}

TEST(PrepareDataDirectory, NarrowsWhatTheServerMakesAndLeavesAnOperatorsFiles) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  MakeWide(data, {
                     // The server's.
                     "history.db",
                     "history.db-lock",
                     "history.wal.0",
                     "history.wal.1",
                     "influx-queue.0",
                     "influx-deletions.json",
                     "influx-deletions.json.tmp-a1b2c3",
                     "appdesigner/1/media/0",
                     "appdesigner/templates/",
                     "workflows/7.disk",
                     "workflows/.probe/",
                     "workflows/.trash/3/held",
                     // Where the library and the scripts keep their own modes.
                     "workflows/node_modules/pkg/index.js",
                     "workflows/package.json",
                     "workflows/package-lock.json",
                     "workflows/12/script.js",
                     // An operator's.
                     "config.yml",
                     "notes/todo.txt",
                     "history.db.bak",
                     "history.wal.2",
                 });
  ASSERT_TRUE(PrepareDataDirectory(data.string(), Logger()));

  EXPECT_EQ(Mode(data), 0711u);
  // 7.disk is narrowed because it is not all digits; 12 is, so it counts as a script's own
  // directory. history.db.bak stays wide because only ".tmp-" may follow a known name.
  const std::map<std::string, unsigned> want = {
      {"history.db", 0600},
      {"history.db-lock", 0600},
      {"history.wal.0", 0600},
      {"history.wal.1", 0600},
      {"influx-queue.0", 0600},
      {"influx-deletions.json", 0600},
      {"influx-deletions.json.tmp-a1b2c3", 0600},
      {"appdesigner", 0700},
      {"appdesigner/1", 0700},
      {"appdesigner/1/media", 0700},
      {"appdesigner/1/media/0", 0600},
      {"appdesigner/templates", 0700},
      {"workflows", 0700},
      {"workflows/7.disk", 0600},
      {"workflows/.probe", 0700},
      {"workflows/.trash", 0700},
      {"workflows/.trash/3", 0777},
      {"workflows/.trash/3/held", 0666},
      {"workflows/node_modules", 0777},
      {"workflows/node_modules/pkg/index.js", 0666},
      {"workflows/package.json", 0666},
      {"workflows/package-lock.json", 0666},
      {"workflows/12", 0777},
      {"workflows/12/script.js", 0666},
      {"config.yml", 0666},
      {"notes", 0777},
      {"notes/todo.txt", 0666},
      {"history.db.bak", 0666},
      {"history.wal.2", 0666},
  };
  std::map<std::string, unsigned> got;
  for (const auto& [name, mode] : want) got[name] = Mode(data / name);
  EXPECT_EQ(got, want);
}

TEST(PrepareDataDirectory, LeavesTheWorkingDirectoryAsItIsUnderAnyName) {
  testing::TempDir tmp;
  // In another data directory history.db and appdesigner would be narrowed, so their modes show
  // whether the call stopped early.
  MakeWide(tmp.path(), {"config.yml", "history.db", "appdesigner/1/media/0"});
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The empty name returns at once; the others are recognised by device and inode number. The
  // "../" form depends on the chdir above.
  for (const std::string& name :
       {std::string(), std::string("."), std::string("./"), tmp.path().string(),
        std::string("../") + tmp.path().filename().string()}) {
    EXPECT_TRUE(PrepareDataDirectory(name, Logger())) << name;
    EXPECT_EQ(Mode(tmp.path()), 0777u) << name;
    EXPECT_EQ(Mode(tmp.path() / "config.yml"), 0666u) << name;
    EXPECT_EQ(Mode(tmp.path() / "history.db"), 0666u) << name;
    EXPECT_EQ(Mode(tmp.path() / "appdesigner/1/media/0"), 0666u) << name;
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace veyra::boot
