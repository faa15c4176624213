// Numbered releases of the app designer next to the raw rate of their bundle format, in one run:
//   - "Release" of an app whose model uses 10 images of about 200 KB and that has a sample, from
//     4 concurrent clients, each on an app of its own (a transaction on the SQLite database, the
//     bundle streamed from the stored files into gzip level 9 around ustar, synced and renamed);
//   - the same entries (the three JSON entries, the 10 images, the sample), held in memory,
//     written into a gzip level 9 ustar archive by libarchive and zlib, into memory, by 4
//     threads and by one.
// The images are noise, so the compressor works as hard as it can.
#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "module/appdesigner/internal/repository/repository.h"
#include "module/appdesigner/internal/storage/bundle.h"
#include "module/appdesigner/internal/storage/tests/pictures.h"
#include "platform/sql/testing/scratch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ad = veyra::module::appdesigner;
namespace pictures = ad::storage::testing;

constexpr int kClients = 4;
constexpr int kImages = 10;

struct World {
  std::unique_ptr<veyra::sql::testing::ScratchDatabase> scratch;
  fs::path dir;
  std::shared_ptr<veyra::database::Connector> db;
  std::unique_ptr<ad::repository::Repository> repo;
  std::vector<uint64_t> apps;
  ad::storage::Sources raw;
};
World* world = nullptr;

// A PNG of noise of about 200 KB.
std::string NoisePng(std::mt19937& rng) {
  const int edge = 226;
  std::vector<unsigned char> px(edge * edge * 4);
  for (auto& b : px) b = static_cast<unsigned char>(rng());
  std::string out;
  stbi_write_png_to_func(pictures::AppendTo, &out, edge, edge, 4, px.data(), edge * 4);
  return out;
}

bool SetUp() {
  world = new World;
  veyra::boot::MutableConfig().Internal.SingleTenancy = true;
  world->scratch = std::make_unique<veyra::sql::testing::ScratchDatabase>("sqlite");
  world->db = veyra::database::testing::Migrated(*world->scratch);
  if (!world->db) return false;
  world->dir = world->scratch->dir();
  auto store =
      std::make_shared<ad::storage::BlobStore>(world->dir.string(), veyra::Context::Background());
  veyra::boot::Registry registry;
  world->repo = std::make_unique<ad::repository::Repository>(
      world->db, store, registry.FindService("appservice.grpc"),
      veyra::url::Parse("http://h:1").value());

  std::mt19937 rng(7);
  std::vector<std::string> images;
  for (int i = 0; i < kImages; ++i) images.push_back(NoisePng(rng));
  const std::string sample = pictures::Jpeg(1000, 500);
  for (int c = 0; c < kClients; ++c) {
    ad::AppRequest request;
    request.App.Name = "benchApp" + std::to_string(c);
    request.Type = "Empty";
    request.Model = R"({"pages":[{"name":"main","widgets":[]}]})";
    if (!world->repo->CreateApp(request, 1)) return false;
    uint64_t app = 0;
    auto found = world->db->Simple([&](veyra::sql::Tx& tx) -> veyra::Status {
      auto row = tx.QueryOne("SELECT id FROM web_apps WHERE name = ?", {request.App.Name});
      if (!row) return veyra::Fail(row.error());
      app = (*row)["id"].Uint();
      return veyra::Ok();
    });
    if (!found) return false;
    std::vector<std::string> used;
    for (const auto& image : images) {
      auto r = world->repo->AddResource(app, {pictures::File(image), "image"});
      if (!r) return false;
      used.push_back(r->ID);
    }
    if (!world->repo->UpdateSample(app, {pictures::File(sample), ""})) return false;
    if (!world->repo->UpdateModel(app, {request.Model, true, false, used})) return false;
    world->apps.push_back(app);
  }

  // The same entries for the raw archive: a release's JSON entries, the images, the sample.
  ad::BundleRequest request;
  request.Bundle.Type = "Release";
  request.Bundle.App = ad::AppDescriptor{"benchApp0", "", "", 1, 2, 0, "id"};
  request.Bundle.Release = ad::ReleaseDescriptor{1, "v", "", "", 0};
  request.Model = R"({"pages":[{"name":"main","widgets":[]}]})";
  request.Resources = std::vector<ad::ResourceDescriptor>(kImages);
  auto sources = ad::storage::ToSources(request);
  if (!sources) return false;
  world->raw = *sources;
  for (int i = 0; i < kImages; ++i) {
    world->raw.push_back(ad::storage::TextSource("res/" + std::to_string(i + 1), images[i]));
  }
  world->raw.push_back(ad::storage::TextSource("sample", sample));
  return true;
}

void BM_Release(benchmark::State& state) {
  const uint64_t app = world->apps[state.thread_index()];
  for (auto _ : state) {
    auto r = world->repo->AddRelease(app, {"Release", "v", "", ""});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Each release is a file of about 2 MB: the count is bounded so the run stays small on disk.
BENCHMARK(BM_Release)->Threads(kClients)->UseRealTime()->Iterations(25);

void BM_RawBundle(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    out.reserve(3 << 20);
    auto st = ad::storage::CreateTar(
        [&out](std::string_view chunk) -> veyra::Status {
          out.append(chunk);
          return veyra::Ok();
        },
        world->raw);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawBundle)->Threads(kClients)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawBundle)->Threads(1)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scratch database takes its directory, and the files below it, when it goes.
  world->repo.reset();
  world->db.reset();
  world->scratch.reset();
  return 0;
}
